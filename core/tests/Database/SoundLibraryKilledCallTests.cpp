// Library calls that change stored files with their rows (tag edits, info updates, metadata
// edits, engine objects written as sounds), each run in a child process killed at a point
// spread over the calls' run: the next start leaves every row agreeing with its file, and no
// temporary or replaced-file copy behind. Two writers of one UUID in two processes: files
// change in the order their rows commit, and a writer waits for the other's files; a reader or
// an edit in another process waits for them too. Where the publish lock lies. Openers of a new
// root killed at each step of making the database, two makers at once, and a maker still
// working while another opener starts.
#include "DatabaseObjectTestSupport.h"
#include "DatabaseTestSupport.h"
#include "SoundLibraryTestSupport.h"
#include "Storage/StorableObjectBase.h"
#include "Util/UuidUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Calliven
{
namespace
{
using VellProtocolMessage::SoundDatabase::COLUMN_RATING;
using Record = SoundLibraryBase::Record;

constexpr int kSounds = 24;

Poco::UUID KilledUuid(int i)
{
    const std::string n = std::to_string(i);
    return Poco::UUID("5b1e0c3a-9dad-41d1-80b4-" + std::string(12 - n.size(), '0') + n);
}

std::string JoinTags(const VellProtocolMessage::ObjectInfo& info)
{
    std::string text;
    for (const std::string& tag : info.tag())
        text += tag + ";";
    return text;
}

// Shortens the publish lock's wait, and sets the hook of the call steps, for one scope; both
// are given back however the scope ends (a failed assertion returns early), so later tests of
// the process wait and run as usual.
class ScopedCallSettings
{
public:
    explicit ScopedCallSettings(int waitMilliseconds, void (*hook)(SoundLibrary::CallStep) = nullptr)
        : mSavedWait(SoundLibrary::sPublishLockWaitMilliseconds), mSavedHook(SoundLibrary::sCallStepHook)
    {
        SoundLibrary::sPublishLockWaitMilliseconds = waitMilliseconds;
        SoundLibrary::sCallStepHook = hook;
    }
    ~ScopedCallSettings()
    {
        SoundLibrary::sPublishLockWaitMilliseconds = mSavedWait;
        SoundLibrary::sCallStepHook = mSavedHook;
    }
    ScopedCallSettings(const ScopedCallSettings&) = delete;
    ScopedCallSettings& operator=(const ScopedCallSettings&) = delete;

private:
    int mSavedWait;
    void (*mSavedHook)(SoundLibrary::CallStep);
};

// The publish lock's file of a library folder, as a holder outside the library opens it.
std::string PublishLockFile(const std::string& libraryFolder)
{
    return libraryFolder + "/" + SoundLibrary::PublishLock::kFileName;
}

int HoldLockFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

class KilledCallTest : public ::testing::Test
{
protected:
    void SetUp() override { FileSystem::GetInstance()->SetRootPath(Poco::Path(mFolder.GetPath() + "/Root/")); }
    void TearDown() override
    {
        delete SoundLibrary::GetInstanceIfExists();
        FileSystem::GetInstance()->SetRootPath(Poco::Path());
    }

    SoundLibrary& Open()
    {
        SoundLibrary* library = SoundLibrary::GetInstance();
        EXPECT_TRUE(library->SetUp());
        return *library;
    }
    static void Close() { delete SoundLibrary::GetInstanceIfExists(); }

    // Sounds with files large enough that flushing and placing take a good part of a call.
    void StoreSounds(SoundLibrary& library)
    {
        ASSERT_TRUE(SoundLibraryTestSupport::ImportNumberedSounds(library, KilledUuid, 0, kSounds, 40000));
    }

    // Every row's stored file holds the row's name, tags and rating; the hidden work files of
    // calls (temporaries, kept copies of replaced files) are gone. What disagrees, as text.
    std::string Disagreements(SoundLibrary& library) const
    {
        std::string text;
        SoundLibraryBase::RowIds all;
        all.AddRange({1, 1000000});
        google::protobuf::RepeatedPtrField<Record> records;
        library.ReadRecords(all, records);
        for (const Record& record : records)
        {
            Poco::UUID uuid;
            UuidUtil::CopyFromBytes(record.info().uuid(), uuid);
            VellProtocolMessage::ObjectInfo file;
            if (!StorableObjectBase::ReadObjectInfoFromFile(library.GetFilePathForUuid(uuid).toString(), file))
            {
                text += "row without a readable file: " + record.info().name() + "\n";
                continue;
            }
            if (file.name() != record.info().name() || JoinTags(file) != JoinTags(record.info()) ||
                file.rating() != record.info().rating())
                text += "row " + record.info().name() + " [" + JoinTags(record.info()) + "] " +
                        std::to_string(record.info().rating()) + " against file " + file.name() + " [" +
                        JoinTags(file) + "] " + std::to_string(file.rating()) + "\n";
        }
        for (const auto& entry : std::filesystem::recursive_directory_iterator(mFolder.GetPath() + "/Root"))
        {
            const std::string extension = entry.path().extension().string();
            if (extension == ".tmp" || extension == ".old")
                text += "work file left: " + entry.path().string() + "\n";
        }
        return text;
    }

    FileTestSupport::TemporaryFolder mFolder;
};

// One round of every kind of call over all sounds; round tells the values apart.
void RunCalls(SoundLibrary& library, Context& context, int round)
{
    SoundLibraryBase::RowIds all;
    all.AddRange({1, kSounds + 1});
    std::vector<std::string> added{"tag" + std::to_string(round)};
    std::vector<std::string> removed{"tag" + std::to_string(round - 1)};
    library.AddTag(all, added);
    library.RemoveTag(all, removed);
    std::vector<VellProtocolMessage::ObjectInfo> infos;
    for (int i = 0; i < kSounds; ++i)
    {
        Record record;
        if (!library.ReadRecord(KilledUuid(i), record))
            continue;
        record.mutable_info()->set_name("Sound" + std::to_string(i) + " round " + std::to_string(round));
        infos.push_back(record.info());
    }
    SoundLibraryBase::RowIds changed;
    library.UpdateObjectInfos(infos, changed, 0);
    Record example;
    example.mutable_info()->set_rating(static_cast<unsigned>(round % 5));
    library.UpdateMetadata(all, {COLUMN_RATING}, example);
    DatabaseObjectTestSupport::StoredSoundRoot root(context);
    DatabaseObjectTestSupport::StoredSound sound("Sound");
    root.AddChildObject(&sound);
    sound.SetSoundName("Engine " + std::to_string(round));
    sound.mData = std::string(40000, 'e');
    sound.WriteToDatabase(0, nullptr);
}

// The pipe a child tells its parent through, a byte for each commit step its calls reach.
int sStepPipe = -1;

void ReportStep(SoundLibrary::CallStep)
{
    const char byte = 's';
    if (::write(sStepPipe, &byte, 1) != 1)
        ::_exit(5);
}

TEST_F(KilledCallTest, AKilledEditIsFinishedOrUndoneAtTheNextStart)
{
    {
        SoundLibrary& library = Open();
        StoreSounds(library);
        Context context;
        RunCalls(library, context, 1);
        ASSERT_EQ(Disagreements(library), "");
        Close();
    }
    // Each round kills the child once its calls have reached a chosen number of commit steps
    // (about two rounds of calls' worth at most): the kill falls inside the work that follows.
    std::mt19937 random(20261215);
    std::uniform_int_distribution<int> point(0, 24);
    for (int round = 0; round < 8; ++round)
    {
        SCOPED_TRACE(round);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            ::close(ready[0]);
            SoundLibrary* library = SoundLibrary::GetInstance();
            if (!library->SetUp())
                ::_exit(3);
            Context context;
            if (::write(ready[1], "r", 1) != 1)
                ::_exit(4);
            sStepPipe = ready[1];
            SoundLibrary::sCallStepHook = ReportStep;
            for (int calls = 2;; ++calls)
                RunCalls(*library, context, calls + 100 * round);
        }
        ::close(ready[1]);
        // The child has opened the library and started its calls: the kill falls among them.
        pollfd started{ready[0], POLLIN, 0};
        ASSERT_EQ(::poll(&started, 1, 60000 * PELVANA_TEST_TIME_FACTOR), 1);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        for (int steps = point(random); steps > 0; --steps)
        {
            ASSERT_EQ(::poll(&started, 1, 60000 * PELVANA_TEST_TIME_FACTOR), 1) << "the child's calls stopped";
            ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        }
        ::kill(child, SIGKILL);
        ::close(ready[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with " << status;

        SoundLibrary& library = Open();
        EXPECT_EQ(Disagreements(library), "");
        Close();
    }
}
// The step and the how-manieth time it is reached at which a child stops itself.
SoundLibrary::CallStep sKillStep = SoundLibrary::CallStep::Journalled;
int sKillAtHit = 0;

void KillAtStep(SoundLibrary::CallStep step)
{
    if (step == sKillStep && --sKillAtHit == 0)
        ::raise(SIGKILL);
}

// Each step of a call's commit (journalled but not committed, committed but not placed, placed
// but the journal not cleared), reached by calls of each kind in turn: the next start leaves
// rows and files agreeing and no work file behind.
TEST_F(KilledCallTest, ACallKilledAtEachStepOfItsCommitIsFinishedOrUndone)
{
    {
        SoundLibrary& library = Open();
        StoreSounds(library);
        Close();
    }
    const std::pair<SoundLibrary::CallStep, const char*> steps[] = {
        {SoundLibrary::CallStep::Journalled, "journalled"},
        {SoundLibrary::CallStep::Committed, "committed"},
        {SoundLibrary::CallStep::Published, "published"},
    };
    int round = 0;
    for (const auto& [step, stepName] : steps)
    {
        // The first call of a round (a tag added) and a later one (a metadata edit).
        for (const int hit : {1, 4})
        {
            SCOPED_TRACE(std::string(stepName) + " at hit " + std::to_string(hit));
            ++round;
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0)
            {
                SoundLibrary* library = SoundLibrary::GetInstance();
                if (!library->SetUp())
                    ::_exit(3);
                sKillStep = step;
                sKillAtHit = hit;
                SoundLibrary::sCallStepHook = KillAtStep;
                Context context;
                for (int calls = 0; calls < 3; ++calls)
                    RunCalls(*library, context, 1000 + 10 * round + calls);
                ::_exit(0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
                << "the child never reached the step: " << status;

            SoundLibrary& library = Open();
            EXPECT_EQ(Disagreements(library), "");
            Close();
        }
    }
}

std::string SharedUuidImage(const std::string& name)
{
    VellProtocolMessage::ObjectInfo info;
    UuidUtil::CopyToBytes(KilledUuid(900), *info.mutable_uuid());
    info.set_name(name);
    info.set_last_modified_unix_time(1000);
    return SoundLibraryTestSupport::MakeObjectImage("Program", info, name, 40000);
}

// The second writer (a child process) reports through this pipe that its commit found the
// publish lock held.
int sBusyPipe = -1;

void ReportPublishLockBusy(SoundLibrary::CallStep step)
{
    if (step == SoundLibrary::CallStep::PublishLockBusy && ::write(sBusyPipe, "b", 1) != 1)
        ::_exit(5);
}

// The first writer, once committed and before its renames, lets the second one go and goes on
// when that one has ended (its pipe closes) or reports that it waits for the publish lock.
int sGoPipe = -1;
int sSecondReport = -1;
bool sSecondWaited = false;

void HoldAfterCommit(SoundLibrary::CallStep step)
{
    if (step != SoundLibrary::CallStep::Committed || sGoPipe < 0)
        return;
    if (::write(sGoPipe, "g", 1) != 1)
        return;
    ::close(sGoPipe);
    sGoPipe = -1;
    pollfd report{sSecondReport, POLLIN, 0};
    char byte = 0;
    sSecondWaited = ::poll(&report, 1, 60000 * PELVANA_TEST_TIME_FACTOR) == 1 && ::read(sSecondReport, &byte, 1) == 1;
}

// Starts the second process: it opens a library of its own, says so, waits for the first
// writer's go (HoldAfterCommit) and ends with what call returns, reporting a busy publish lock
// through the report pipe. The first writer's side of the pipes is set up for HoldAfterCommit.
// False, with the child's status in failure, when the child could not open the library.
bool StartSecondProcess(const std::function<int(SoundLibrary&)>& call, pid_t& child, std::string& failure)
{
    int go[2];
    int report[2];
    if (::pipe(go) != 0 || ::pipe(report) != 0)
    {
        failure = "no pipe";
        return false;
    }
    child = ::fork();
    if (child < 0)
    {
        failure = "no fork";
        return false;
    }
    if (child == 0)
    {
        ::close(go[1]);
        ::close(report[0]);
        SoundLibrary* library = SoundLibrary::GetInstance();
        if (!library->SetUp())
            ::_exit(3);
        if (::write(report[1], "r", 1) != 1)
            ::_exit(5);
        char byte = 0;
        if (::read(go[0], &byte, 1) != 1)
            ::_exit(4);
        sBusyPipe = report[1];
        SoundLibrary::sCallStepHook = ReportPublishLockBusy;
        ::_exit(call(*library));
    }
    ::close(go[0]);
    ::close(report[1]);
    pollfd opened{report[0], POLLIN, 0};
    char ready = 0;
    if (::poll(&opened, 1, 60000 * PELVANA_TEST_TIME_FACTOR) != 1 || ::read(report[0], &ready, 1) != 1)
    {
        ::close(go[1]); // the child reads no byte and ends
        ::close(report[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        failure = "the second process could not open the library: " + std::to_string(status);
        return false;
    }
    sGoPipe = go[1];
    sSecondReport = report[0];
    sSecondWaited = false;
    return true;
}

// Lets the second process end (it reads no go byte when the first writer never committed) and
// returns its wait status.
int FinishSecondProcess(pid_t child)
{
    if (sGoPipe >= 0)
        ::close(sGoPipe);
    sGoPipe = -1;
    int status = 0;
    if (::waitpid(child, &status, 0) != child)
        status = -1;
    ::close(sSecondReport);
    sSecondReport = -1;
    return status;
}

// Two writers of one UUID in two processes: the first commits its row, and the second commits
// its own row for the UUID before the first has put its file in place. The second one's commit
// must wait for those renames, or the first one's older file lands over the second one's and
// the place holds bytes its row does not describe.
TEST_F(KilledCallTest, ASecondWritersFileIsNeverReplacedByTheFirstOnesLaterRename)
{
    pid_t child = 0;
    std::string failure;
    ASSERT_TRUE(StartSecondProcess(
        [](SoundLibrary& library)
        {
            SoundLibraryBase::ImportOption option;
            SoundLibraryBase::ImportResult result;
            return library.ImportFromBuffer(SharedUuidImage("Second"), option, result) ? 0 : 1;
        },
        child, failure))
        << failure; // the second writer has opened the library (and made its database) first
    SoundLibrary& library = Open();
    SoundLibrary::sCallStepHook = HoldAfterCommit;
    SoundLibraryBase::ImportOption option;
    SoundLibraryBase::ImportResult result;
    const bool first = library.ImportFromBuffer(SharedUuidImage("First"), option, result);
    SoundLibrary::sCallStepHook = nullptr;
    const int status = FinishSecondProcess(child);
    EXPECT_TRUE(first) << result.failure_text;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the second writer failed: " << status;
    EXPECT_TRUE(sSecondWaited) << "the second writer committed while the first one's files were not in place";
    Record record;
    ASSERT_TRUE(library.ReadRecord(KilledUuid(900), record));
    EXPECT_EQ(record.info().name(), "Second");
    EXPECT_EQ(Disagreements(library), "");
}

// Another process reads a row the writer has just committed, before the writer has put the
// row's file in place: each read that goes from rows to their files, and each edit that reads
// the stored file it rewrites, must wait for those renames (reporting that it waits), then find
// the file the row describes; an edit that went on would base its file on what was there
// before, and its later rename would leave a file its row does not describe.
TEST_F(KilledCallTest, AnotherProcessNeverReadsACommittedRowWithoutItsFile)
{
    struct Case
    {
        const char* name;
        bool (*read)(SoundLibrary& library, Context& context, long long row);
    };
    const Case cases[] = {
        {"export",
         [](SoundLibrary& library, Context&, long long row) {
             std::string bytes;
             VellProtocolMessage::ObjectInfo info;
             return library.ExportToBuffer(row, &bytes, false) &&
                    StorableObjectBase::ReadObjectInfoFromBuffer(bytes, info) && info.name() == "Written";
         }},
        {"storage size",
         [](SoundLibrary& library, Context&, long long row) {
             SoundLibraryBase::RowIds rows;
             rows.AddRange({row, row + 1});
             std::uint64_t bytes = 0;
             return library.GetStorageSize(rows, &bytes) && bytes > 40000;
         }},
        {"load into an object",
         [](SoundLibrary&, Context& context, long long row) {
             DatabaseObjectTestSupport::StoredSoundRoot root(context);
             DatabaseObjectTestSupport::StoredSound sound("Sound");
             root.AddChildObject(&sound);
             return sound.LoadFromDatabase(row, true) && sound.mData.size() == 40000;
         }},
        {"metadata edit",
         [](SoundLibrary& library, Context&, long long row) {
             SoundLibraryBase::RowIds rows;
             rows.AddRange({row, row + 1});
             Record example;
             example.mutable_info()->set_rating(3);
             return library.UpdateMetadata(rows, {COLUMN_RATING}, example);
         }},
        {"duplicate",
         [](SoundLibrary& library, Context&, long long row) {
             SoundLibraryBase::DuplicateOption option;
             SoundLibraryBase::DuplicateResult result;
             return library.DuplicateSounds({row}, option, result, 0) && result.failed_id.empty() &&
                    result.result_id.size() == 1;
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Close(); // the child opens a library of its own
        pid_t child = 0;
        std::string failure;
        ASSERT_TRUE(StartSecondProcess(
            [&c](SoundLibrary& library)
            {
                Context context;
                // The row the writer has just committed: the newest of its type.
                SoundLibraryBase::RowIds rows;
                library.GetIdsMatchingDataTypes({VellProtocolMessage::SoundDatabase::DATA_TYPE_EFFECT}, rows);
                if (rows.IsEmpty())
                    return 6;
                const long long row = rows.GetRange(rows.GetNumRanges() - 1).GetEnd() - 1;
                return c.read(library, context, row) ? 0 : 1;
            },
            child, failure))
            << failure;
        SoundLibrary& library = Open();
        Context context;
        DatabaseObjectTestSupport::StoredSoundRoot root(context);
        DatabaseObjectTestSupport::StoredSound sound("Sound");
        root.AddChildObject(&sound);
        sound.SetSoundName("Written");
        sound.mData = std::string(40000, 'w');
        {
            ScopedCallSettings settings(SoundLibrary::sPublishLockWaitMilliseconds, HoldAfterCommit);
            EXPECT_NE(sound.WriteToDatabase(0, nullptr), 0);
        }
        const int status = FinishSecondProcess(child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reader failed: " << status;
        EXPECT_TRUE(sSecondWaited) << "the reader did not wait for the writer's renames";
        EXPECT_EQ(Disagreements(library), "");
    }
}

// The row of the stored sound with this UUID, for a deletion (a failure of the test, and no
// row, when there is none).
SoundLibraryBase::RowIds RowOf(SoundLibrary& library, const Poco::UUID& uuid)
{
    SoundLibraryBase::RowIds row;
    Record record;
    if (!library.ReadRecord(uuid, record))
        ADD_FAILURE() << "no row for " << uuid.toString();
    else
        row.AddRange({record.id(), record.id() + 1});
    return row;
}

// The publish lock held by a writer that never lets it go, the hook its first busy report is
// given: a call that finds it held waits rather than failing at once, so one released while it
// waits lets the call commit; one held past the wait rolls the call back, with the cause in its
// result, and a deletion keeps its rows and files.
int sHeldPublishLock = -1;

void ReleaseHeldLockWhenBusy(SoundLibrary::CallStep step)
{
    if (step == SoundLibrary::CallStep::PublishLockBusy && sHeldPublishLock >= 0)
    {
        ::close(sHeldPublishLock);
        sHeldPublishLock = -1;
    }
}

TEST_F(KilledCallTest, ACallFindingThePublishLockHeldWaitsAndRollsBackOnlyPastItsWait)
{
    struct Case
    {
        const char* name;
        void (*hook)(SoundLibrary::CallStep);
        bool committed;
    };
    const Case cases[] = {
        {"released while the call waits", ReleaseHeldLockWhenBusy, true},
        {"held past the wait", nullptr, false},
    };
    SoundLibrary& library = Open();
    StoreSounds(library);
    const std::string folder = Poco::Path(library.GetDatabaseFilePath()).parent().toString() + "SoundLibrary";
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        sHeldPublishLock = HoldLockFile(PublishLockFile(folder));
        ASSERT_GE(sHeldPublishLock, 0);
        ScopedCallSettings settings(200, c.hook);

        SoundLibraryBase::ImportOption option;
        SoundLibraryBase::ImportResult result;
        const bool imported = library.ImportFromBuffer(SharedUuidImage(c.name), option, result);
        Record record;
        const bool stored = library.ReadRecord(KilledUuid(900), record);
        // A stored sound of its own for each case.
        const Poco::UUID deletedUuid = KilledUuid(static_cast<int>(&c - cases));
        const bool deleted = library.DeleteSounds(RowOf(library, deletedUuid));
        Record kept;
        const bool deletedKept = library.ReadRecord(deletedUuid, kept) &&
                                 std::filesystem::exists(library.GetFilePathForUuid(deletedUuid).toString());

        if (sHeldPublishLock >= 0)
            ::close(sHeldPublishLock);
        sHeldPublishLock = -1;
        EXPECT_EQ(imported, c.committed) << result.failure_text;
        EXPECT_EQ(stored, c.committed);
        EXPECT_EQ(std::filesystem::exists(library.GetFilePathForUuid(KilledUuid(900)).toString()), c.committed);
        EXPECT_EQ(deleted, c.committed);
        EXPECT_EQ(deletedKept, !c.committed);
        if (!c.committed)
        {
            EXPECT_EQ(result.failure, SoundLibraryBase::ImportFailure::DatabaseBusy);
            EXPECT_NE(result.failure_text.find(folder), std::string::npos) << result.failure_text;
        }
        EXPECT_EQ(Disagreements(library), "");
        if (stored)
        {
            SoundLibraryBase::RowIds added;
            added.AddRange({record.id(), record.id() + 1});
            ASSERT_TRUE(library.DeleteSounds(added));
        }
    }
}

// The library's folder replaced by a link to where its files now are: a link below the root
// leads the publish lock to that real folder, so every writer locks the same one; a link out
// of the root never lets the lock reach the folder outside (a holder there cannot stall the
// library's writers), and the call is refused with its rows kept.
bool sPublishLockReportedBusy = false;

void NotePublishLockBusy(SoundLibrary::CallStep step)
{
    if (step == SoundLibrary::CallStep::PublishLockBusy)
        sPublishLockReportedBusy = true;
}

TEST_F(KilledCallTest, ThePublishLockFollowsALinkedLibraryFolderOnlyBelowTheRoot)
{
    struct Case
    {
        const char* name;
        bool belowRoot;
    };
    const Case cases[] = {
        {"a link below the root", true},
        {"a link out of the root", false},
    };
    SoundLibrary& library = Open();
    StoreSounds(library);
    const std::string internal = Poco::Path(library.GetDatabaseFilePath()).parent().toString();
    const std::string folder = internal + "SoundLibrary";
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string target = c.belowRoot ? internal + "Moved" : mFolder.GetPath() + "/Outside";
        ASSERT_EQ(::rename(folder.c_str(), target.c_str()), 0) << std::strerror(errno);
        ASSERT_EQ(::symlink(target.c_str(), folder.c_str()), 0) << std::strerror(errno);
        const int held = HoldLockFile(PublishLockFile(target));
        ASSERT_GE(held, 0);
        sPublishLockReportedBusy = false;
        ScopedCallSettings settings(200, NotePublishLockBusy);

        const Poco::UUID deletedUuid = KilledUuid(static_cast<int>(&c - cases));
        const bool deleted = library.DeleteSounds(RowOf(library, deletedUuid));
        Record kept;

        ::close(held);
        EXPECT_EQ(sPublishLockReportedBusy, c.belowRoot);
        EXPECT_FALSE(deleted);
        EXPECT_TRUE(library.ReadRecord(deletedUuid, kept));
        ASSERT_EQ(::unlink(folder.c_str()), 0);
        ASSERT_EQ(::rename(target.c_str(), folder.c_str()), 0);
        EXPECT_EQ(Disagreements(library), "");
    }
}

// Reads find the publish lock's file through the folder they last walked to; the library's
// folder replaced by a copy since (a new lock file at the library's path), a read must wait
// for a writer holding the new file, not lock the old one and go on.
TEST_F(KilledCallTest, AReadWaitsOnTheLockFileTheLibrarysPathNamesNow)
{
    SoundLibrary& library = Open();
    StoreSounds(library);
    Record record;
    ASSERT_TRUE(library.ReadRecord(KilledUuid(1), record));
    std::string exported;
    ASSERT_TRUE(library.ExportToBuffer(record.id(), &exported, false));
    const std::string folder = library.GetLibraryPath().toString();
    const std::string old = mFolder.GetPath() + "/OldLibrary";
    ASSERT_EQ(::rename(folder.c_str(), old.c_str()), 0) << std::strerror(errno);
    std::filesystem::copy(old, folder, std::filesystem::copy_options::recursive);
    const int held = HoldLockFile(PublishLockFile(folder));
    ASSERT_GE(held, 0);
    sPublishLockReportedBusy = false;
    {
        ScopedCallSettings settings(200, NotePublishLockBusy);
        EXPECT_FALSE(library.ExportToBuffer(record.id(), &exported, false));
        EXPECT_TRUE(sPublishLockReportedBusy);
    }
    ::close(held);
    EXPECT_TRUE(library.ExportToBuffer(record.id(), &exported, false));
}

// The library's folder made a link to the folder of the database, below the root. Every
// opener holds that folder's opener lock shared, and the publish lock must not share a lock
// with it: calls and reads go on at once, with no wait for a busy lock.
TEST_F(KilledCallTest, ALibraryFolderLinkedToTheDatabasesFolderNeverWaitsForTheOpenerLock)
{
    SoundLibrary& library = Open();
    StoreSounds(library);
    const std::string internal = Poco::Path(library.GetDatabaseFilePath()).parent().toString();
    const std::string folder = internal + "SoundLibrary";
    ASSERT_EQ(::rename((folder + "/Sounds").c_str(), (internal + "Sounds").c_str()), 0) << std::strerror(errno);
    std::filesystem::remove_all(folder);
    ASSERT_EQ(::symlink(".", folder.c_str()), 0) << std::strerror(errno);
    sPublishLockReportedBusy = false;
    ScopedCallSettings settings(200, NotePublishLockBusy);

    SoundLibraryBase::ImportOption option;
    SoundLibraryBase::ImportResult result;
    EXPECT_TRUE(library.ImportFromBuffer(SharedUuidImage("Linked"), option, result)) << result.failure_text;
    Record record;
    ASSERT_TRUE(library.ReadRecord(KilledUuid(900), record));
    std::string exported;
    EXPECT_TRUE(library.ExportToBuffer(record.id(), &exported, false));
    EXPECT_TRUE(library.DeleteSounds(RowOf(library, KilledUuid(0))));
    EXPECT_FALSE(sPublishLockReportedBusy);
    EXPECT_EQ(Disagreements(library), "");
}

// Something other than a regular file at the publish lock's name (a link to a file outside the
// root, a dangling link, a fifo, a folder): no call opens or locks it or what it leads to. Calls
// that place files fail with the lock file's name and what is wrong with it; reads go on.
TEST_F(KilledCallTest, ALockFileThatIsNoRegularFileRefusesWritesByNameAndKeepsReads)
{
    const std::string outside = mFolder.GetPath() + "/Outside";
    const std::string missing = mFolder.GetPath() + "/Missing";
    FileTestSupport::WriteWholeFile(outside, "outside");
    const struct
    {
        const char* name;
        std::function<int(const std::string&)> make;
    } cases[] = {
        {"link out of the root", [&](const std::string& file) { return ::symlink(outside.c_str(), file.c_str()); }},
        {"dangling link", [&](const std::string& file) { return ::symlink(missing.c_str(), file.c_str()); }},
        {"fifo", [](const std::string& file) { return ::mkfifo(file.c_str(), 0666); }},
        {"folder", [](const std::string& file) { return ::mkdir(file.c_str(), 0777); }},
    };
    SoundLibrary& library = Open();
    StoreSounds(library);
    Record record;
    ASSERT_TRUE(library.ReadRecord(KilledUuid(1), record));
    std::string folder = library.GetLibraryPath().toString();
    folder.pop_back(); // the trailing "/"
    const std::string file = PublishLockFile(folder);
    // Whoever holds the outside file's lock never stalls the library.
    const int heldOutside = HoldLockFile(outside);
    ASSERT_GE(heldOutside, 0);
    ScopedCallSettings settings(200, nullptr);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::unlink(file.c_str()), 0) << std::strerror(errno);
        ASSERT_EQ(c.make(file), 0) << std::strerror(errno);

        SoundLibraryBase::ImportOption option;
        SoundLibraryBase::ImportResult result;
        EXPECT_FALSE(library.ImportFromBuffer(SharedUuidImage("Refused"), option, result));
        EXPECT_EQ(result.failure, SoundLibraryBase::ImportFailure::WriteFailed); // no wait helps
        EXPECT_NE(result.failure_text.find(file + ": the library's lock file is a link, a folder or another kind of "
                                                  "file, not a regular file"),
                  std::string::npos)
            << result.failure_text;
        std::string exported;
        EXPECT_TRUE(library.ExportToBuffer(record.id(), &exported, false));
        EXPECT_FALSE(std::filesystem::exists(missing));
        EXPECT_EQ(FileTestSupport::ReadWholeFile(outside), "outside");

        std::filesystem::remove(file);
        FileTestSupport::WriteWholeFile(file, "");
    }
    ::close(heldOutside);
    EXPECT_EQ(Disagreements(library), "");
}

// Two processes opening a new root at the same moment: both make the database's table if they
// find it missing, and the second creation must not fail the second opener.
TEST_F(KilledCallTest, TwoProcessesOpeningANewRootAtOnceBothSucceed)
{
    for (int round = 0; round < 12; ++round)
    {
        SCOPED_TRACE(round);
        const std::string root = mFolder.GetPath() + "/New" + std::to_string(round) + "/";
        int start[2];
        ASSERT_EQ(::pipe(start), 0);
        pid_t children[2];
        for (pid_t& child : children)
        {
            child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0)
            {
                ::close(start[1]);
                char byte = 0;
                // Both wait here until the parent closes its end, then open together.
                if (::read(start[0], &byte, 1) != 0)
                    ::_exit(4);
                FileSystem::GetInstance()->SetRootPath(Poco::Path(root));
                ::_exit(SoundLibrary::GetInstance()->SetUp() ? 0 : 1);
            }
        }
        ::close(start[0]);
        ::close(start[1]);
        for (const pid_t child : children)
        {
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "an opener failed: " << status;
        }
    }
}

// The hidden files a making of the database left in root (named after the database's file).
std::vector<std::string> NewDatabaseFilesIn(const std::string& root)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root))
        if (entry.path().filename().string().rfind(".SoundDatabase.db.", 0) == 0)
            names.push_back(entry.path().filename().string());
    return names;
}

// The folder of the database below the current root.
std::string DatabaseFolder()
{
    std::string folder = FileSystem::GetInstance()->GetInternalRootPath().toString();
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

bool IsEntryAt(const std::string& path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

// The step of a database's making at which a child stops itself.
SQLiteDatabase::NewFileStep sKillAtNewFileStep = SQLiteDatabase::NewFileStep::Made;

void KillAtNewFileStep(SQLiteDatabase::NewFileStep step)
{
    if (step == sKillAtNewFileStep)
        ::raise(SIGKILL);
}

// An opener of a new root killed at each step of making the database: the database's path
// holds nothing or the whole file, and the next opener opens a library that takes sounds, with
// no hidden file of the killed making left.
TEST_F(KilledCallTest, AnOpenerKilledWhileMakingTheDatabaseLeavesNoneOrAWholeOne)
{
    using Step = SQLiteDatabase::NewFileStep;
    const std::pair<Step, const char*> steps[] = {
        {Step::Made, "made"},       {Step::TableCreated, "table created"}, {Step::Built, "built"},
        {Step::Flushed, "flushed"}, {Step::Placed, "placed"},              {Step::FolderFlushed, "folder flushed"},
    };
    int round = 0;
    for (const auto& [step, stepName] : steps)
    {
        SCOPED_TRACE(stepName);
        const std::string root = mFolder.GetPath() + "/Killed" + std::to_string(++round);
        FileSystem::GetInstance()->SetRootPath(Poco::Path(root + "/"));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            sKillAtNewFileStep = step;
            SQLiteDatabase::sNewFileStepHook = KillAtNewFileStep;
            SoundLibrary::GetInstance()->SetUp();
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child never reached the step: " << status;
        const bool placed = step == Step::Placed || step == Step::FolderFlushed;
        EXPECT_EQ(IsEntryAt(DatabaseFolder() + "/SoundDatabase.db"), placed);
        EXPECT_EQ(NewDatabaseFilesIn(DatabaseFolder()).size(), placed ? 0u : 1u);

        SoundLibrary& library = Open();
        ASSERT_TRUE(library.HasDatabase());
        EXPECT_TRUE(SoundLibraryTestSupport::ImportNumberedSounds(library, KilledUuid, 0, 2, 100));
        Record record;
        EXPECT_TRUE(library.ReadRecord(KilledUuid(1), record));
        Close();
        EXPECT_EQ(NewDatabaseFilesIn(DatabaseFolder()), std::vector<std::string>());
    }
}

// Pipes between the makers in the children and the test: a byte on sMakerReport once the
// built file is flushed, then a wait for sMakerGo to close; a byte on sMakerPlaced when the
// rename placed it; a byte on sMakerReport once the file is built, then that wait.
int sMakerReport = -1;
int sMakerGo = -1;
int sMakerPlaced = -1;
SQLiteDatabase::NewFileStep sMakerWaitStep = SQLiteDatabase::NewFileStep::Flushed;

void HoldMakerAtStep(SQLiteDatabase::NewFileStep step)
{
    if (step == SQLiteDatabase::NewFileStep::Placed && ::write(sMakerPlaced, "p", 1) != 1)
        ::_exit(5);
    if (step != sMakerWaitStep)
        return;
    char byte = 0;
    if (::write(sMakerReport, "f", 1) != 1 || ::read(sMakerGo, &byte, 1) != 0)
        ::_exit(6);
}

// Reads count bytes from fd, each within the hang guard; false when the writers ended first.
bool ReadBytes(int fd, int count)
{
    pollfd ready{fd, POLLIN, 0};
    for (char byte = 0; count > 0; --count)
        if (::poll(&ready, 1, 60000 * PELVANA_TEST_TIME_FACTOR) != 1 || ::read(fd, &byte, 1) != 1)
            return false;
    return true;
}

// Two openers of a new root both build the database and are held with it flushed under its
// hidden name, then let go together: one file is placed, the other maker opens that one, and
// both openers' sounds are in it.
TEST_F(KilledCallTest, TwoOpenersMakingTheDatabaseAtOnceShareTheOnePlaced)
{
    const std::string root = mFolder.GetPath() + "/Makers";
    FileSystem::GetInstance()->SetRootPath(Poco::Path(root + "/"));
    int report[2];
    int go[2];
    int placed[2];
    ASSERT_EQ(::pipe(report), 0);
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(placed), 0);
    pid_t children[2];
    for (int i = 0; i < 2; ++i)
    {
        children[i] = ::fork();
        ASSERT_GE(children[i], 0);
        if (children[i] == 0)
        {
            ::close(go[1]);
            sMakerReport = report[1];
            sMakerGo = go[0];
            sMakerPlaced = placed[1];
            sMakerWaitStep = SQLiteDatabase::NewFileStep::Flushed;
            SQLiteDatabase::sNewFileStepHook = HoldMakerAtStep;
            SoundLibrary* library = SoundLibrary::GetInstance();
            if (!library->SetUp())
                ::_exit(3);
            ::_exit(SoundLibraryTestSupport::ImportNumberedSounds(*library, KilledUuid, 10 + i, 1, 100) ? 0 : 4);
        }
    }
    ::close(report[1]);
    ::close(go[0]);
    ::close(placed[1]);
    const bool bothBuilt = ReadBytes(report[0], 2);
    ::close(go[1]); // both go on
    for (const pid_t child : children)
    {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "an opener failed: " << status;
    }
    EXPECT_TRUE(bothBuilt) << "the makers were not both held with their files built";
    int numPlaced = 0;
    for (char byte = 0; ::read(placed[0], &byte, 1) == 1;)
        ++numPlaced;
    ::close(report[0]);
    ::close(placed[0]);
    EXPECT_EQ(numPlaced, 1);

    SoundLibrary& library = Open();
    Record record;
    EXPECT_TRUE(library.ReadRecord(KilledUuid(10), record));
    EXPECT_TRUE(library.ReadRecord(KilledUuid(11), record));
    Close();
    EXPECT_EQ(NewDatabaseFilesIn(DatabaseFolder()), std::vector<std::string>());
}

// A maker held with its file built while another opener of the same root makes, places and
// opens its own database: that opener does not have the library alone, so the maker's hidden
// file stays; let go, the maker finds the placed database, opens it and removes its own file.
TEST_F(KilledCallTest, AnOpenerNeverRemovesTheFileOfAMakerStillWorking)
{
    const std::string root = mFolder.GetPath() + "/Working";
    FileSystem::GetInstance()->SetRootPath(Poco::Path(root + "/"));
    int report[2];
    int go[2];
    int placed[2];
    ASSERT_EQ(::pipe(report), 0);
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(placed), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        ::close(go[1]);
        sMakerReport = report[1];
        sMakerGo = go[0];
        sMakerPlaced = placed[1];
        sMakerWaitStep = SQLiteDatabase::NewFileStep::Built;
        SQLiteDatabase::sNewFileStepHook = HoldMakerAtStep;
        SoundLibrary* library = SoundLibrary::GetInstance();
        if (!library->SetUp())
            ::_exit(3);
        ::_exit(SoundLibraryTestSupport::ImportNumberedSounds(*library, KilledUuid, 20, 1, 100) ? 0 : 4);
    }
    ::close(report[1]);
    ::close(go[0]);
    ::close(placed[1]);
    const bool built = ReadBytes(report[0], 1);
    std::vector<std::string> whileWorking;
    if (built)
    {
        SoundLibrary& library = Open();
        EXPECT_TRUE(SoundLibraryTestSupport::ImportNumberedSounds(library, KilledUuid, 21, 1, 100));
        Close();
        whileWorking = NewDatabaseFilesIn(DatabaseFolder());
    }
    ::close(go[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(built) << "the maker was not held with its file built: " << status;
    EXPECT_EQ(whileWorking.size(), 1u) << "the working maker's file was removed";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the maker failed: " << status;
    char byte = 0;
    EXPECT_NE(::read(placed[0], &byte, 1), 1) << "the maker placed its file over the database";
    ::close(report[0]);
    ::close(placed[0]);

    SoundLibrary& library = Open();
    Record record;
    EXPECT_TRUE(library.ReadRecord(KilledUuid(20), record));
    EXPECT_TRUE(library.ReadRecord(KilledUuid(21), record));
    Close();
    EXPECT_EQ(NewDatabaseFilesIn(DatabaseFolder()), std::vector<std::string>());
}
} // namespace
} // namespace Calliven
