// Imports, duplicates and deletions of the sound library on several threads at once, on one
// real SQLite file: each call's transaction keeps its rows apart, and afterwards every row
// has its stored file and every stored file its row.
#include "DatabaseTestSupport.h"
#include "FileWorkersForTests.h"
#include "SoundLibraryTestSupport.h"
#include "Database/SoundDatabaseViewBase.h"
#include "Util/UuidUtil.h"

#include "../Support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace Calliven
{
namespace
{
using namespace VellProtocolMessage::SoundDatabase;
using SoundLibraryTestSupport::MakeObjectImage;
using SoundLibraryTestSupport::SoundLibraryTest;

std::string Image(int thread, int i)
{
    VellProtocolMessage::ObjectInfo info;
    char text[37];
    std::snprintf(text, sizeof(text), "6ba7b810-9dad-41d1-80b4-%06d%06d", thread, i);
    UuidUtil::CopyToBytes(Poco::UUID(text), *info.mutable_uuid());
    info.set_name("Sound " + std::to_string(thread) + "/" + std::to_string(i));
    return MakeObjectImage("Program", info);
}

// With the calls' file work on their own threads, and with two file workers writing their new
// files, flushing and putting them in place for all of them.
class SeveralCallsTest : public SoundLibraryTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(SeveralCallsTest, ImportsDuplicatesAndDeletionsOnSeveralThreadsKeepRowsAndFilesTogether)
{
    FileTestSupport::FileWorkersForTests workers(GetParam());
    constexpr int kImporters = 3;
    constexpr int kRounds = 20;
    constexpr int kPerRound = 5;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kImporters; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round)
            {
                std::vector<std::string> buffers;
                for (int i = 0; i < kPerRound; ++i)
                    buffers.push_back(Image(t, round * kPerRound + i));
                SoundLibraryBase::ImportResult result;
                if (!mLibrary->ImportFromBuffers(buffers, {}, result, 0) || result.num_records_imported != kPerRound)
                    ++failures;
            }
        });
    // One thread duplicates and deletes whatever rows exist meanwhile.
    threads.emplace_back([&] {
        for (int round = 0; round < kRounds; ++round)
        {
            SoundLibraryBase::RowIds rows;
            mLibrary->GetIdsMatchingDataTypes({DATA_TYPE_PROGRAM}, rows);
            if (rows.IsEmpty())
                continue;
            const long long last = rows.GetRange(rows.GetNumRanges() - 1).GetEnd() - 1;
            SoundLibraryBase::DuplicateResult duplicates;
            mLibrary->DuplicateSounds({last}, {}, duplicates, 0);
            SoundLibraryBase::RowIds first;
            first.AddRange({rows.GetRange(0).GetStart(), rows.GetRange(0).GetStart() + 1});
            if (!mLibrary->DeleteSounds(first))
                ++failures;
        }
    });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);

    // Every row's file exists, and every stored file belongs to a row.
    SoundLibraryBase::RowIds all;
    mLibrary->GetIdsMatchingDataTypes({}, all);
    google::protobuf::RepeatedPtrField<SoundLibraryBase::Record> records;
    ASSERT_TRUE(mLibrary->ReadRecords(all, records));
    std::set<std::string> expected;
    for (const auto& record : records)
    {
        Poco::UUID uuid;
        UuidUtil::CopyFromBytes(record.info().uuid(), uuid);
        expected.insert(mLibrary->GetFilePathForUuid(uuid).toString());
    }
    std::set<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Internal("SoundLibrary/Sounds")))
        if (!entry.is_directory())
            found.insert(entry.path().string());
    EXPECT_EQ(found, expected);
    EXPECT_GE(records.size(), kImporters * kRounds * kPerRound - kRounds);
}

INSTANTIATE_TEST_SUITE_P(Workers, SeveralCallsTest, ::testing::Values(0, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 0 ? std::string("OnTheCallingThreads")
                                                    : std::to_string(info.param) + "FileWorkers";
                         });

// A view reads pages on one thread while a folder import commits on another: every page read
// succeeds and, once the import has committed, the view counts every imported row.
TEST_F(SoundLibraryTest, AViewPagesWhileAFolderIsImported)
{
    constexpr int kFiles = 60;
    const std::string source = mFolder.GetPath() + "/Source";
    std::filesystem::create_directories(source + "/Sub");
    for (int i = 0; i < kFiles; ++i)
        FileTestSupport::WriteWholeFile(source + (i % 2 == 0 ? "/Sub/" : "/") + std::to_string(i) + ".prog",
                                        Image(7, i));
    std::unique_ptr<SoundDatabaseViewBase> view(mLibrary->CreateView());
    ASSERT_NE(view, nullptr);
    std::atomic<bool> done{false};
    std::atomic<int> pages{0};
    std::thread reader([&] {
        while (!done.load())
        {
            SoundDatabaseViewBase::Records records;
            const int count = view->CountResults();
            view->ReadRecords(records, std::min(count, 10), 0);
            pages.fetch_add(1);
        }
    });
    // The import begins once the reader is paging, however late its thread starts.
    if (!Testing::WaitUntil([&] { return pages.load() > 0; }))
    {
        done = true;
        reader.join();
        FAIL() << "the reader read no page";
    }
    SoundLibraryBase::ImportOption option;
    option.path = Poco::Path(source);
    SoundLibraryBase::ImportResult result;
    const bool imported = mLibrary->ImportFilesFromFolder(option, result);
    done = true;
    reader.join();
    EXPECT_TRUE(imported);
    EXPECT_EQ(result.num_files_imported, kFiles);
    EXPECT_GT(pages.load(), 0);
    EXPECT_EQ(view->CountResults(), kFiles);
}

// A call started on another thread while a dry-run rebuild looks for what interrupted calls
// left (CallStep::LookingForInterruptedCalls), and what each side has reached.
struct CallDuringLook
{
    std::function<bool()> call;
    std::recursive_mutex* session = nullptr;
    std::thread thread;
    std::atomic<bool> called{false};
    // The call reached Journalled: its files wait under hidden names (staged, or set aside by
    // a deletion) while it holds the session.
    std::atomic<bool> staged{false};
    // The session was held when the call's thread began: the call waits for it.
    std::atomic<bool> foundSessionHeld{false};
    std::atomic<bool> looked{false};
    std::atomic<bool> waitRanOut{false};
};
CallDuringLook* sCallDuringLook = nullptr;

void StartACallDuringTheLook(SoundLibrary::CallStep step)
{
    CallDuringLook* race = sCallDuringLook;
    if (race == nullptr)
        return;
    if (step == SoundLibrary::CallStep::LookingForInterruptedCalls && !race->thread.joinable())
    {
        race->thread = std::thread([race] {
            if (!race->session->try_lock())
            {
                race->foundSessionHeld = true;
                race->session->lock();
            }
            race->called = race->call();
            race->session->unlock();
        });
        // The look goes on once the call has its files under hidden names, or cannot begin.
        if (!Testing::WaitUntil([&] { return race->staged.load() || race->foundSessionHeld.load(); }))
            race->waitRanOut = true;
    }
    else if (step == SoundLibrary::CallStep::LookedForInterruptedCalls)
    {
        race->looked = true;
    }
    else if (step == SoundLibrary::CallStep::Journalled)
    {
        race->staged = true;
        // Held mid-way until the look is over.
        if (!Testing::WaitUntil([&] { return race->looked.load(); }))
            race->waitRanOut = true;
    }
}

// A dry-run rebuild looks for what interrupted calls left as a rebuild's recovery does, while
// no call of this library runs: an import or a deletion another thread starts just before the
// look waits until the look is over (were it let in, it would be held there with its files
// staged or set aside). The dry run does not say that a call is pending, nothing waits on the
// other for ever, and the call goes through.
TEST_F(SoundLibraryTest, ADryRunRebuildDoesNotTakeACallRunningOnAnotherThreadForAnInterruptedOne)
{
    SoundLibraryBase::ImportResult stored;
    ASSERT_TRUE(mLibrary->ImportFromBuffers({Image(8, 1)}, {}, stored, 0));
    SoundLibraryBase::RowIds storedRows;
    mLibrary->GetIdsMatchingDataTypes({DATA_TYPE_PROGRAM}, storedRows);
    ASSERT_EQ(storedRows.GetNumValues(), 1);
    struct Case
    {
        const char* name;
        std::function<bool()> call;
        int rowsAfter;
    };
    const Case cases[] = {
        {"an import",
         [&] {
             SoundLibraryBase::ImportResult result;
             return mLibrary->ImportFromBuffers({Image(8, 2)}, {}, result, 0) &&
                    result.num_records_imported == 1;
         },
         2},
        {"a deletion", [&] { return mLibrary->DeleteSounds(storedRows); }, 1},
    };
    std::recursive_mutex* session = mLibrary->GetSoundDatabase().GetSession().Lock().mutex();
    void (*const savedHook)(SoundLibrary::CallStep) = SoundLibrary::sCallStepHook;
    SoundLibrary::sCallStepHook = StartACallDuringTheLook;
    for (const Case& one : cases)
    {
        SCOPED_TRACE(one.name);
        CallDuringLook race;
        race.call = one.call;
        race.session = session;
        sCallDuringLook = &race;
        SoundLibraryBase::ImportOption dryRun;
        dryRun.dry_run = true;
        SoundLibraryBase::ImportResult counted;
        bool ran = false;
        try
        {
            ran = mLibrary->RebuildDatabase(dryRun, counted);
        }
        catch (const std::exception& e)
        {
            ADD_FAILURE() << e.what();
        }
        // Joined however the dry run ended: the thread may be running the call.
        if (race.thread.joinable())
            race.thread.join();
        sCallDuringLook = nullptr;
        EXPECT_TRUE(ran) << counted.failure_text;
        EXPECT_FALSE(counted.interrupted_call_pending)
            << (race.staged ? "the call's files were under hidden names during the look" : "");
        EXPECT_TRUE(race.called);
        EXPECT_FALSE(race.waitRanOut);

        SoundLibraryBase::RowIds rows;
        mLibrary->GetIdsMatchingDataTypes({DATA_TYPE_PROGRAM}, rows);
        EXPECT_EQ(rows.GetNumValues(), one.rowsAfter);
        SoundLibraryBase::ImportResult after;
        EXPECT_TRUE(mLibrary->RebuildDatabase(dryRun, after)) << after.failure_text;
        EXPECT_FALSE(after.interrupted_call_pending);
        EXPECT_EQ(after.num_files_imported, one.rowsAfter);
    }
    SoundLibrary::sCallStepHook = savedHook;
}
} // namespace
} // namespace Calliven
