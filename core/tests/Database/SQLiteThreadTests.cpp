// Several threads on one shared session: two writers whose transactions commit or roll back
// while a third thread reads, sessions requested while another thread releases the last
// handle of the same file, and files opened and closed inside another session's transaction.
// Run in the sanitizer build too.
#include "DatabaseTestSupport.h"
#include "TemporaryFolder.h"

#include "../Support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace Calliven
{
namespace
{
using namespace DatabaseTestSupport;
using FileTestSupport::TemporaryFolder;

// Remembers which key each added row id was announced with.
struct AddedRows : SQLiteDatabase::Listener
{
    void SQLiteDatabaseRecordsAdded(SQLiteDatabase* table, const SparseSet<long long>& rows) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        ids.push_back(rows.GetRange(0).GetStart());
        (void)table;
    }
    std::mutex mutex;
    std::vector<long long> ids;
};

TEST(SQLiteThreads, TransactionsOfTwoWritersStayApartWhileAThirdThreadReads)
{
    TemporaryFolder folder;
    const std::string file = folder / "threads.db";
    TestTable table;
    table.OpenTable(file, false, true);
    constexpr int kWrites = 1000;
    constexpr int kBatch = 100;

    // Writer A commits every batch; writer B commits even batches and rolls back odd ones.
    std::atomic<int> wrongIds{0};
    // The reader reads between the batches however the threads are scheduled: each writer
    // begins every batch only once the reader has read again since its previous one.
    std::atomic<int> reads{0};
    std::atomic<bool> readerFellBehind{false};
    auto writer = [&](const std::string& prefix, bool rollBackOddBatches) {
        int readsSeen = 0;
        for (int batch = 0; batch < kWrites / kBatch; ++batch)
        {
            if (!Testing::WaitUntil([&] { return reads.load() > readsSeen; }))
                readerFellBehind = true;
            readsSeen = reads.load();
            SQLiteDatabase::ScopedTransaction transaction(&table);
            for (int i = 0; i < kBatch; ++i)
            {
                const std::string key = prefix + std::to_string(batch) + "-" + std::to_string(i);
                table.WriteRecord(MakeRecord(key, key, batch));
                // The transaction sees its own uncommitted row.
                TestRecord stored;
                if (!table.ReadRecordWithKey(ColumnKey, key, stored))
                    ++wrongIds;
            }
            transaction.mCommit = !(rollBackOddBatches && batch % 2 == 1);
            if (transaction.End() != transaction.mCommit)
                ++wrongIds;
        }
    };
    std::atomic<bool> writing{true};
    std::atomic<int> readErrors{0};
    std::thread reader([&] {
        while (writing)
        {
            try
            {
                std::vector<TestRecord> records;
                SparseSet<long long> all;
                all.AddRange({1, 1LL << 40});
                table.ReadRecords(all, records);
                int count = 0;
                table.GetSession().ExecuteInto("SELECT count(*) FROM Sounds", count);
                ++reads;
            }
            catch (...)
            {
                ++readErrors;
            }
        }
    });
    std::thread a(writer, "A", false);
    std::thread b(writer, "B", true);
    a.join();
    b.join();
    writing = false;
    reader.join();

    EXPECT_EQ(wrongIds, 0);
    EXPECT_EQ(readErrors, 0);
    EXPECT_FALSE(readerFellBehind) << "the reader read nothing between two batches";
    EXPECT_GE(reads, kWrites / kBatch);
    EXPECT_EQ(RunShell(file, "SELECT count(*) FROM Sounds WHERE Key LIKE 'A%'"), "1000\n");
    EXPECT_EQ(RunShell(file, "SELECT count(*) FROM Sounds WHERE Key LIKE 'B%'"), "500\n");
    EXPECT_EQ(RunShell(file, "SELECT count(*) FROM Sounds WHERE Key LIKE 'B%' AND Kind % 2 = 1"), "0\n");
}

// Writes outside any transaction are never taken into, nor rolled back with, the transaction
// that another thread holds open at the same time.
TEST(SQLiteThreads, APlainWriteSurvivesAnotherThreadsRollback)
{
    TemporaryFolder folder;
    const std::string file = folder / "plain.db";
    TestTable table;
    table.OpenTable(file, false, true);
    std::atomic<bool> rollingBack{true};
    std::atomic<int> failures{0};
    std::thread b([&] {
        for (int batch = 0; batch < 20; ++batch)
        {
            SQLiteDatabase::ScopedTransaction transaction(&table);
            for (int i = 0; i < 20; ++i)
                table.WriteRecord(MakeRecord("B" + std::to_string(batch) + "-" + std::to_string(i), "B"));
            std::this_thread::yield();
            if (transaction.End()) // mCommit stays false: rolled back
                ++failures;
        }
        rollingBack = false;
    });
    int plainWrites = 0;
    try
    {
        while (rollingBack || plainWrites < 50)
            table.WriteRecord(MakeRecord("C" + std::to_string(plainWrites++), "C"));
    }
    catch (...)
    {
        ++failures;
    }
    b.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(RunShell(file, "SELECT count(*) FROM Sounds WHERE Key LIKE 'C%'"), std::to_string(plainWrites) + "\n");
    EXPECT_EQ(RunShell(file, "SELECT count(*) FROM Sounds WHERE Key LIKE 'B%'"), "0\n");
}

TEST(SQLiteThreads, EachWriteReadsBackItsOwnRowId)
{
    TemporaryFolder folder;
    const std::string file = folder / "ids.db";
    TestTable table;
    table.OpenTable(file, false, true);
    AddedRows added;
    table.AddListener(&added);
    auto writer = [&](const std::string& prefix) {
        for (int i = 0; i < 150; ++i)
            table.WriteRecord(MakeRecord(prefix + std::to_string(i), prefix));
    };
    std::thread a(writer, "A");
    std::thread b(writer, "B");
    a.join();
    b.join();
    table.RemoveListener(&added);

    // Every announced id is a distinct row, so no write announced another's row.
    std::sort(added.ids.begin(), added.ids.end());
    EXPECT_EQ(std::adjacent_find(added.ids.begin(), added.ids.end()), added.ids.end());
    ASSERT_EQ(added.ids.size(), 300u);
    EXPECT_EQ(added.ids.front(), 1);
    EXPECT_EQ(added.ids.back(), 300);
}

TEST(SQLiteThreads, ASessionRequestedWhileTheLastHandleGoesIsAlwaysLive)
{
    TemporaryFolder folder;
    const std::string file = folder / "registry.db";
    std::atomic<int> failures{0};
    auto user = [&] {
        for (int i = 0; i < 200; ++i)
        {
            SQLiteSession::Handle session = SQLiteSession::GetInstanceForFile(Poco::Path(file));
            if (!session)
            {
                ++failures;
                continue;
            }
            int one = 0;
            session->ExecuteInto("SELECT 1", one);
            if (one != 1)
                ++failures;
        }
    };
    std::thread a(user);
    std::thread b(user);
    a.join();
    b.join();
    EXPECT_EQ(failures, 0);
}

// A thread that holds one file's session (a transaction) opens and closes another file's
// session, while a second thread opens and closes sessions of files of its own: the registry
// of sessions is taken under a session's lock, so it must never take a session's lock itself.
TEST(SQLiteThreads, OpeningAndClosingFilesWhileHoldingAnotherSessionKeepsOneLockOrder)
{
    TemporaryFolder folder;
    const std::string held = folder / "held.db";
    const std::string other = folder / "other.db";
    std::atomic<int> failures{0};
    std::thread opener([&] {
        for (int i = 0; i < 20; ++i)
        {
            SQLiteSession::Handle session =
                SQLiteSession::GetInstanceForFile(Poco::Path(folder / ("opened" + std::to_string(i) + ".db")));
            int one = 0;
            session->ExecuteInto("SELECT 1", one);
            if (one != 1)
                ++failures;
        }
    });
    SQLiteSession::Handle session = SQLiteSession::GetInstanceForFile(Poco::Path(held));
    session->Execute("CREATE TABLE t (v INTEGER)");
    for (int i = 0; i < 20; ++i)
    {
        session->BeginTransaction();
        session->Execute("INSERT INTO t VALUES (?)", SQLiteSession::Extraction(), {static_cast<long long>(i)});
        {
            // Opened and, with its last handle, closed again inside the transaction.
            SQLiteSession::Handle second = SQLiteSession::GetInstanceForFile(Poco::Path(other));
            int one = 0;
            second->ExecuteInto("SELECT 1", one);
            if (one != 1)
                ++failures;
        }
        session->EndTransaction(true);
    }
    opener.join();
    EXPECT_EQ(failures, 0);
    long long rows = 0;
    session->ExecuteInto("SELECT COUNT(*) FROM t", rows);
    EXPECT_EQ(rows, 20);
}
} // namespace
} // namespace Calliven
