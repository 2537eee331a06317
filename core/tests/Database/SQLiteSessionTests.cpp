// Tests of the shared SQLite sessions: one session per file whatever the path's form, the file
// closed and the connector unregistered with the last handle, WAL mode, row-set batching (read
// from SQLite's own statement trace), single-value extraction, transaction misuse, and the busy
// time-out against another process that holds the file's write lock.
#include "DatabaseTestSupport.h"
#include "TemporaryFolder.h"

#include <Poco/Data/SQLite/SQLiteException.h>
#include <Poco/Data/SessionFactory.h>
#include <Poco/DateTime.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/Tuple.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <dirent.h>
#include <thread>
#include <unistd.h>

namespace Calliven
{
namespace
{
using namespace DatabaseTestSupport;
using FileTestSupport::TemporaryFolder;

// True when the process has the file open (a link in /proc/self/fd points at it).
bool IsFileOpen(const std::string& path)
{
    DIR* dir = ::opendir("/proc/self/fd");
    bool open = false;
    while (dirent* entry = ::readdir(dir))
    {
        char target[PATH_MAX];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof(target));
        open = open || (n > 0 && std::string(target, size_t(n)) == path);
    }
    ::closedir(dir);
    return open;
}

bool IsConnectorRegistered()
{
    try
    {
        Poco::Data::SessionFactory::instance().create("SQLite", ":memory:");
        return true;
    }
    catch (const Poco::NotFoundException&)
    {
        return false;
    }
}

TEST(SQLiteSession, RelativeAndAbsolutePathShareOneSessionUntilTheLastHandleGoes)
{
    TemporaryFolder folder;
    const std::string file = folder / "sounds.db";
    char previous[PATH_MAX];
    ASSERT_NE(::getcwd(previous, sizeof(previous)), nullptr);
    ASSERT_EQ(::chdir(folder.GetPath().c_str()), 0);
    SQLiteSession::Handle relative = SQLiteSession::GetInstanceForFile(Poco::Path("sounds.db"));
    ASSERT_EQ(::chdir(previous), 0);
    SQLiteSession::Handle absolute = SQLiteSession::GetInstanceForFile(Poco::Path(file));

    EXPECT_EQ(relative.get(), absolute.get());
    EXPECT_EQ(relative->GetPath().toString(), file);
    relative->Execute("CREATE TABLE t(x)");
    EXPECT_TRUE(IsFileOpen(file));
    EXPECT_TRUE(IsConnectorRegistered());
    EXPECT_EQ(RunShell(file, "PRAGMA journal_mode"), "wal\n");

    relative.reset();
    EXPECT_TRUE(IsFileOpen(file));
    absolute.reset();
    EXPECT_FALSE(IsFileOpen(file));
    EXPECT_FALSE(IsConnectorRegistered());

    // A later request opens a new connection and registers the connector again.
    SQLiteSession::Handle again = SQLiteSession::GetInstanceForFile(Poco::Path(file));
    EXPECT_TRUE(IsConnectorRegistered());
    int count = -1;
    again->ExecuteInto("SELECT count(*) FROM t", count);
    EXPECT_EQ(count, 0);
}

// Kept statements: a table of values with NULLs between them read through a kept statement
// and through a statement built per call must agree row for row (POCO's extractor remembers
// NULL columns of an earlier row unless told to forget), also after the statement ran before
// and after the table was dropped and made again.
TEST(SQLiteSessionKept, KeptReadsGiveTheRowsAStatementBuiltPerCallGives)
{
    TemporaryFolder folder;
    SQLiteSession::Handle session = SQLiteSession::GetInstanceForFile(Poco::Path(folder / "kept.db"));
    const auto fill = [&] {
        session->Execute("DROP TABLE IF EXISTS t");
        session->Execute("CREATE TABLE t(k INTEGER, x TEXT, n INTEGER)");
        session->Execute("INSERT INTO t VALUES(1, NULL, 7), (1, 'b', NULL), (2, 'c', 9), (1, NULL, NULL), (1, 'e', 5)");
    };
    fill();
    for (int pass = 0; pass < 3; ++pass)
    {
        SCOPED_TRACE("pass " + std::to_string(pass));
        if (pass == 2)
            fill(); // a new table under the same name: the kept statement is prepared again
        for (const char* column : {"x", "n"})
        {
            SCOPED_TRACE(column);
            const std::string sql = std::string("SELECT ") + column + " FROM t WHERE k=? ORDER BY rowid";
            std::vector<std::string> kept{"left over"};
            std::vector<std::string> built;
            session->ExecuteIntoKept(sql, kept, {1LL});
            session->ExecuteInto(sql, built, {1LL});
            EXPECT_EQ(kept, built);
            EXPECT_EQ(kept.size(), 4u);
        }
        std::vector<long long> none{5};
        session->ExecuteIntoKept("SELECT n FROM t WHERE x=?", none, {std::string("missing")});
        EXPECT_TRUE(none.empty());
    }
}

// A kept statement that fails raises POCO's exception of the error and is left reset: the
// session's transaction still commits, the same statement runs again, and the file closes
// with the last handle (a statement left open would keep the connection).
TEST(SQLiteSessionKept, AFailingKeptStatementLeavesTheSessionUsableAndTheFileClosesWithTheLastHandle)
{
    TemporaryFolder folder;
    const std::string file = folder / "kept.db";
    SQLiteSession::Handle session = SQLiteSession::GetInstanceForFile(Poco::Path(file));
    session->Execute("CREATE TABLE t(k INTEGER PRIMARY KEY, x TEXT)");
    const std::string insert = "INSERT INTO t(k, x) VALUES(?, ?)";
    using Row = Poco::Tuple<long long, std::string>;
    session->BeginTransaction();
    session->ExecuteKept("SAVEPOINT Kept");
    session->ExecuteUsingKept(insert, Row(1, "one"));
    EXPECT_THROW(session->ExecuteUsingKept(insert, Row(1, "again")),
                 Poco::Data::SQLite::ConstraintViolationException);
    session->ExecuteKept("RELEASE Kept");
    session->ExecuteUsingKept(insert, Row(2, "two"));
    session->EndTransaction(true);
    EXPECT_EQ(RunShell(file, "SELECT k, x FROM t ORDER BY k"), "1|one\n2|two\n");
    EXPECT_THROW(session->ExecuteKept("RELEASE NoSuchSavepoint"), Poco::Data::SQLite::SQLiteException);
    session->BeginTransaction();
    session->ExecuteUsingKept(insert, Row(3, "three"));
    session->EndTransaction(false);
    EXPECT_EQ(RunShell(file, "SELECT count(*) FROM t"), "2\n");

    EXPECT_TRUE(IsFileOpen(file));
    session.reset();
    EXPECT_FALSE(IsFileOpen(file));
}

// A kept read whose row cannot be taken (a text that is no date) ends with the extraction's
// exception in the middle of its rows. It is left reset: it holds no read transaction (which
// would keep a checkpoint from truncating the journal while another process writes), and its
// next run starts at the first row again.
TEST(SQLiteSessionKept, AKeptReadEndedByAnExceptionMidRowsHoldsNoReadTransaction)
{
    TemporaryFolder folder;
    const std::string file = folder / "kept.db";
    SQLiteSession::Handle session = SQLiteSession::GetInstanceForFile(Poco::Path(file));
    session->Execute("CREATE TABLE t(k INTEGER, d TEXT)");
    session->Execute("INSERT INTO t VALUES(1, '2001-02-03 04:05:06'), (1, 'no date'), (1, '2002-03-04 05:06:07')");
    const std::string sql = "SELECT d FROM t WHERE k=? ORDER BY rowid";
    std::vector<Poco::DateTime> dates;
    EXPECT_ANY_THROW(session->ExecuteIntoKept(sql, dates, {1LL}));

    EXPECT_EQ(RunShell(file, "INSERT INTO t VALUES(2, 'x'); PRAGMA wal_checkpoint(TRUNCATE);"), "0|0|0\n");
    session->Execute("DELETE FROM t WHERE d='no date'");
    session->ExecuteIntoKept(sql, dates, {1LL});
    ASSERT_EQ(dates.size(), 2u);
    EXPECT_EQ(dates[0].year(), 2001);
    EXPECT_EQ(dates[1].year(), 2002);
}

class SQLiteSessionRows : public ::testing::Test
{
protected:
    void SetUp() override
    {
        mSession = SQLiteSession::GetInstanceForFile(Poco::Path(mFolder / "rows.db"));
        mSession->Execute("CREATE TABLE t(x)");
        mSession->BeginTransaction();
        for (int i = 1; i <= 200; ++i)
            mSession->Execute("INSERT INTO t VALUES(1)");
        mSession->EndTransaction(true);
    }

    TemporaryFolder mFolder;
    SQLiteSession::Handle mSession;
};

TEST_F(SQLiteSessionRows, RowSetsRunAsBetweenForLongRunsAndBatchedInLists)
{
    const std::string sql = "SELECT rowid FROM t";
    {
        StatementTrace trace(*mSession);
        SparseSet<long long> rows;
        rows.AddRange({1, 4});
        rows.AddRange({10, 30});
        rows.AddRange({40, 41});
        std::vector<long long> ids;
        EXPECT_TRUE(mSession->ExecuteForRows(sql, Poco::Data::Keywords::into(ids), rows, 10, 100));
        EXPECT_EQ(trace.GetStatements(), (std::vector<std::string>{sql + " WHERE rowid BETWEEN 10 AND 29",
                                                                    sql + " WHERE rowid IN (1,2,3,40)"}));
        // One output collects the rows of every run, in the order the runs ran.
        std::vector<long long> expected;
        for (long long id = 10; id < 30; ++id)
            expected.push_back(id);
        expected.insert(expected.end(), {1, 2, 3, 40});
        EXPECT_EQ(ids, expected);
    }
    {
        StatementTrace trace(*mSession);
        SparseSet<long long> rows;
        for (long long i = 0; i < 60; ++i)
            rows.AddRange({1 + 3 * i, 3 + 3 * i});
        std::vector<long long> ids;
        mSession->ExecuteForRows(sql, Poco::Data::Keywords::into(ids), rows, 10, 100);
        const auto statements = trace.GetStatements();
        ASSERT_EQ(statements.size(), 2u);
        EXPECT_EQ(std::count(statements[0].begin(), statements[0].end(), ',') + 1, 100);
        EXPECT_EQ(std::count(statements[1].begin(), statements[1].end(), ',') + 1, 20);
        EXPECT_EQ(statements[1].substr(statements[1].size() - 9), ",178,179)");
        EXPECT_EQ(ids.size(), 120u);
    }
    {
        StatementTrace trace(*mSession);
        std::vector<long long> ids;
        EXPECT_FALSE(mSession->ExecuteForRows(sql, Poco::Data::Keywords::into(ids), SparseSet<long long>(), 10, 100));
        EXPECT_TRUE(mSession->ExecuteForRows(sql, Poco::Data::Keywords::into(ids), Range<long long>(5, 6)));
        EXPECT_EQ(trace.GetStatements(), std::vector<std::string>{sql + " WHERE rowid BETWEEN 5 AND 5"});
        EXPECT_EQ(ids, std::vector<long long>{5});
    }
}

TEST_F(SQLiteSessionRows, AHugeRunCostsOneStatementAndOnlyTheRowsThatExist)
{
    StatementTrace trace(*mSession);
    SparseSet<long long> rows;
    rows.AddRange({1, 1LL << 62});
    std::vector<long long> ids;
    mSession->ExecuteForRows("SELECT rowid FROM t", Poco::Data::Keywords::into(ids), rows, 10, 100);
    EXPECT_EQ(ids.size(), 200u);
    EXPECT_EQ(trace.GetStatements().size(), 1u);
}

TEST_F(SQLiteSessionRows, SingleValuesKeepTheirValueWithoutARowAndRefuseASecondRow)
{
    long long value = 77;
    mSession->ExecuteInto("SELECT rowid FROM t WHERE rowid > 1000", value);
    EXPECT_EQ(value, 77);
    mSession->ExecuteInto("SELECT rowid FROM t WHERE rowid = ?", value, {42LL});
    EXPECT_EQ(value, 42);
    try
    {
        mSession->ExecuteInto("SELECT rowid FROM t", value);
        FAIL() << "two rows into one value";
    }
    catch (const Poco::Data::ExtractException& e)
    {
        EXPECT_EQ(e.message(), "value already extracted");
    }
    SparseSet<long long> ids;
    mSession->ExecuteInto("SELECT rowid FROM t WHERE rowid < 5 OR rowid > 198 ORDER BY rowid", ids);
    SparseSet<long long> expected;
    expected.AddRange({1, 5});
    expected.AddRange({199, 201});
    EXPECT_EQ(ids, expected);
}

TEST_F(SQLiteSessionRows, TransactionMisuseIsRefusedAndLeavesTheSessionUsable)
{
    EXPECT_THROW(mSession->EndTransaction(true), Poco::InvalidAccessException);
    mSession->BeginTransaction();
    EXPECT_TRUE(mSession->IsInTransaction());
    EXPECT_THROW(mSession->BeginTransaction(), Poco::Exception); // SQLite refuses a nested BEGIN
    mSession->Execute("DELETE FROM t");
    mSession->EndTransaction(false);
    EXPECT_FALSE(mSession->IsInTransaction());
    int count = 0;
    mSession->ExecuteInto("SELECT count(*) FROM t", count);
    EXPECT_EQ(count, 200);

    // Another thread cannot end this thread's transaction; it waits for it, then is refused.
    mSession->BeginTransaction();
    bool refused = false;
    std::thread other([&] {
        try
        {
            mSession->EndTransaction(true);
        }
        catch (const Poco::InvalidAccessException&)
        {
            refused = true;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    mSession->EndTransaction(true);
    other.join();
    EXPECT_TRUE(refused);
}

// A sqlite3 shell (line-buffered through stdbuf, so that "locked" arrives at once) that holds
// an exclusive transaction with one written row until Release() commits it.
class LockingShell
{
public:
    explicit LockingShell(const std::string& file)
        : mProcess(Poco::Process::launch("stdbuf", {"-oL", "sqlite3", file}, &mInput, &mOutput, nullptr)), mIn(mInput),
          mOut(mOutput)
    {
        mIn << "BEGIN EXCLUSIVE;\nINSERT INTO t VALUES(2);\n.print locked\n" << std::flush;
        std::getline(mOut, mFirstLine);
    }
    ~LockingShell()
    {
        Release();
        mIn.close();
        mProcess.wait();
    }
    const std::string& GetFirstLine() const { return mFirstLine; }
    void Release()
    {
        if (!mReleased)
            mIn << "COMMIT;\n" << std::flush;
        mReleased = true;
    }

private:
    Poco::Pipe mInput;
    Poco::Pipe mOutput;
    Poco::ProcessHandle mProcess;
    Poco::PipeOutputStream mIn;
    Poco::PipeInputStream mOut;
    std::string mFirstLine;
    bool mReleased = false;
};

TEST_F(SQLiteSessionRows, AWriteWaitsTheBusyTimeOutForAnotherProcessThenFailsClearly)
{
    const std::string file = mFolder / "rows.db";
    // Every session waits 10 s for another process's lock, as SQLite itself reports it. The
    // wait below runs with 1 s on this test's own session, so the test need not sit out 10 s.
    long long busyMilliseconds = 0;
    mSession->ExecuteInto("PRAGMA busy_timeout", busyMilliseconds);
    EXPECT_EQ(busyMilliseconds, 10000);
    EXPECT_EQ(mSession->GetPocoSession().getConnectionTimeout(), 10u);
    mSession->GetPocoSession().setConnectionTimeout(1);
    mSession->ExecuteInto("PRAGMA busy_timeout", busyMilliseconds);
    ASSERT_EQ(busyMilliseconds, 1000);
    {
        LockingShell shell(file);
        ASSERT_EQ(shell.GetFirstLine(), "locked");
        const auto start = std::chrono::steady_clock::now();
        try
        {
            mSession->Execute("INSERT INTO t VALUES(3)");
            FAIL() << "the write did not wait for the lock";
        }
        catch (const Poco::Data::SQLite::SQLiteException& e)
        {
            EXPECT_NE(e.displayText().find("locked"), std::string::npos) << e.displayText();
        }
        // It waited its busy time-out (a lower bound no load can break); the 1 s set above,
        // not the 10 s, is what PRAGMA busy_timeout reported.
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_GE(seconds, 0.95);
    }
    mSession->GetPocoSession().setConnectionTimeout(10);
    {
        LockingShell shell(file);
        ASSERT_EQ(shell.GetFirstLine(), "locked");
        std::thread releaser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            shell.Release();
        });
        // Released within the busy time-out: the waiting write goes ahead (it would throw had
        // it given up).
        mSession->Execute("INSERT INTO t VALUES(3)");
        releaser.join();
    }
    int count = 0;
    mSession->ExecuteInto("SELECT count(*) FROM t WHERE x = 3", count);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(RunShell(file, "SELECT count(*) FROM t WHERE x = 2"), "2\n"); // both shells committed at the end
}
} // namespace
} // namespace Calliven
