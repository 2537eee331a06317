// Deletions of stored sounds that are killed part way or meet a file that cannot be removed:
// each is whole or never happened once the library opens again, rows and files agree, and a
// rebuild from the files never brings a deleted sound back.
#include "SoundLibraryTestSupport.h"
#include "Util/FileUtil.h"
#include "Util/UuidUtil.h"

#include <gtest/gtest.h>

#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Calliven
{
namespace
{
using Record = SoundLibraryBase::Record;

Poco::UUID DeletedUuid(int i)
{
    char text[40];
    std::snprintf(text, sizeof(text), "%08x-9dad-41d1-80b4-%012d", 0x20000000u + unsigned(i) * 0x01010101u,
                  i);
    return Poco::UUID(text);
}

// The call-step hook given back however the scope ends.
class ScopedStepHook
{
  public:
    explicit ScopedStepHook(void (*hook)(SoundLibrary::CallStep)) : mSaved(SoundLibrary::sCallStepHook)
    {
        SoundLibrary::sCallStepHook = hook;
    }
    ~ScopedStepHook() { SoundLibrary::sCallStepHook = mSaved; }
    ScopedStepHook(const ScopedStepHook&) = delete;
    ScopedStepHook& operator=(const ScopedStepHook&) = delete;

  private:
    void (*mSaved)(SoundLibrary::CallStep);
};

// The steps a deletion has reached, and the one at which a child kills itself (0: none).
int sSteps = 0;
int sKillAtStep = 0;

void CountSteps(SoundLibrary::CallStep)
{
    if (++sSteps == sKillAtStep)
        ::raise(SIGKILL);
}

class KilledDeleteTest : public ::testing::Test
{
  protected:
    void SetUp() override { FileSystem::GetInstance()->SetRootPath(Poco::Path(Root() + "/")); }
    void TearDown() override
    {
        Close();
        FileSystem::GetInstance()->SetRootPath(Poco::Path());
    }

    std::string Root() const { return mBase + "/Root"; }
    // Puts back the library a test copied aside before its first case.
    void RestoreRoot(const std::string& pristine) const
    {
        std::filesystem::remove_all(Root());
        std::filesystem::copy(pristine, Root(), std::filesystem::copy_options::recursive);
    }
    // The hidden names an interrupted call leaves beside a stored file: the copy a killed
    // import staged and the file a killed deletion set aside.
    struct WorkFiles
    {
        std::string staged;
        std::string aside;
    };
    static WorkFiles WorkFilesBeside(const std::string& stored)
    {
        const std::filesystem::path storedPath(stored);
        const std::string name = storedPath.filename().string();
        return {(storedPath.parent_path() / ("." + name + ".999999.3.tmp")).string(),
                (storedPath.parent_path() / ("." + name + ".999999.1.del")).string()};
    }
    // Leaves them: the staged copy, and the stored file set aside when setAside.
    static void LeaveWorkFiles(const std::string& stored, const WorkFiles& files, bool setAside)
    {
        std::filesystem::copy_file(stored, files.staged);
        if (setAside)
        {
            ASSERT_EQ(::rename(stored.c_str(), files.aside.c_str()), 0);
        }
    }
    // Moves the root to a tmpfs of its own where the process may mount one: a library on the
    // disk of the machine waits on every other program's writes at each flush.
    void UseTmpfs(int kilobytes)
    {
        mTmpfs.emplace(kilobytes);
        if (!mTmpfs->IsMounted())
            return;
        mBase = *mTmpfs / "Base";
        std::filesystem::create_directories(mBase);
        FileSystem::GetInstance()->SetRootPath(Poco::Path(Root() + "/"));
    }
    SoundLibrary& Open()
    {
        SoundLibrary* library = SoundLibrary::GetInstance();
        EXPECT_TRUE(library->SetUp());
        return *library;
    }
    static void Close() { delete SoundLibrary::GetInstanceIfExists(); }

    // Stores count sounds in a new library, closes it and copies its tree beside it, for each
    // round of a test to start again from; returns the copy's path.
    std::string StoreSoundsAndKeepACopy(int count)
    {
        const std::string pristine = mBase + "/Pristine";
        {
            SoundLibrary& library = Open();
            StoreSounds(library, 0, count);
            Close();
        }
        std::filesystem::copy(Root(), pristine, std::filesystem::copy_options::recursive);
        return pristine;
    }

    // Stores count sounds of small files, numbered from first; their rows follow in order.
    static void StoreSounds(SoundLibrary& library, int first, int count)
    {
        ASSERT_TRUE(SoundLibraryTestSupport::ImportNumberedSounds(library, DeletedUuid, first, count, 200));
    }

    // The UUIDs of the rows.
    static std::set<std::string> RowUuids(SoundLibrary& library)
    {
        SoundLibraryBase::RowIds all;
        all.AddRange({1, 1000000});
        google::protobuf::RepeatedPtrField<Record> records;
        library.ReadRecords(all, records);
        std::set<std::string> uuids;
        for (const Record& record : records)
        {
            Poco::UUID uuid;
            UuidUtil::CopyFromBytes(record.info().uuid(), uuid);
            uuids.insert(uuid.toString());
        }
        return uuids;
    }

    // Rows without a file, files without a row, and hidden files left below the library
    // (through links to folders), as text: the first ten and how many there are.
    std::string Disagreements(SoundLibrary& library) const
    {
        const std::set<std::string> rows = RowUuids(library);
        std::set<std::string> files;
        std::vector<std::string> found;
        const std::string sounds = library.GetSoundFilePath().toString();
        if (std::filesystem::exists(sounds))
            for (const auto& entry : std::filesystem::recursive_directory_iterator(
                     sounds, std::filesystem::directory_options::follow_directory_symlink))
            {
                const std::string name = entry.path().filename().string();
                if (name[0] == '.')
                    found.push_back("hidden file left: " + entry.path().string());
                else if (entry.is_regular_file())
                    files.insert(name);
            }
        for (const std::string& row : rows)
            if (files.count(row) == 0)
                found.push_back("row without file " + row);
        for (const std::string& file : files)
            if (rows.count(file) == 0)
                found.push_back("file without row " + file);
        std::string text;
        for (std::size_t i = 0; i < found.size() && i < 10; ++i)
            text += found[i] + "\n";
        if (found.size() > 10)
            text += "... " + std::to_string(found.size()) + " in all\n";
        return text;
    }

    // Where the library keeps its sounds, collections and database, as an open library names
    // them (opened and closed again).
    struct LibraryPlaces
    {
        std::string sounds;
        std::string collections;
        std::string database;
    };
    LibraryPlaces PlacesOfTheLibrary()
    {
        SoundLibrary& library = Open();
        LibraryPlaces places{library.GetSoundFilePath().toString(), library.GetCollectionPath().toString(),
                             library.GetDatabaseFilePath().toString()};
        Close();
        return places;
    }

    // A dry-run rebuild, which is to say that an interrupted call is pending, then the
    // rebuild, which is to succeed; its result.
    static SoundLibraryBase::ImportResult RebuildAfterADryRunFindsACallPending(SoundLibrary& library)
    {
        SoundLibraryBase::ImportOption dryRun;
        dryRun.dry_run = true;
        SoundLibraryBase::ImportResult counted;
        library.RebuildDatabase(dryRun, counted);
        EXPECT_TRUE(counted.interrupted_call_pending) << counted.failure_text;
        SoundLibraryBase::ImportOption option;
        SoundLibraryBase::ImportResult result;
        EXPECT_TRUE(library.RebuildDatabase(option, result)) << result.failure_text;
        return result;
    }

    // Every one of count sounds has its row and its file, in library and again once it is
    // closed and opened anew; closed after.
    void ExpectEverySoundNowAndAtTheNextOpen(SoundLibrary& library, std::size_t count)
    {
        EXPECT_EQ(RowUuids(library).size(), count);
        EXPECT_EQ(Disagreements(library), "");
        Close();
        SoundLibrary& reopened = Open();
        EXPECT_EQ(RowUuids(reopened).size(), count);
        EXPECT_EQ(Disagreements(reopened), "");
        Close();
    }

    // Kills a deletion of rows in another process at its step killAt (steps 1 to n set the n
    // files aside, the next journals them right before the commit) while this process has the
    // library open, so that no start has finished what it left since. The library stays open.
    void KillADeletionWhileOpenHere(const SoundLibraryBase::RowIds& rows, int killAt)
    {
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            ::close(go[1]);
            // Opens only once the parent has: its start then recovers nothing either.
            char byte = 0;
            if (::read(go[0], &byte, 1) != 1)
                ::_exit(4);
            SoundLibrary* library = SoundLibrary::GetInstance();
            if (!library->SetUp())
                ::_exit(3);
            sSteps = 0;
            sKillAtStep = killAt;
            SoundLibrary::sCallStepHook = CountSteps;
            library->DeleteSounds(rows);
            ::_exit(0);
        }
        ::close(go[0]);
        Open();
        const bool told = ::write(go[1], "g", 1) == 1;
        ::close(go[1]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(told);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended with " << status;
    }

    // Makes the process's next flush fail: a file written in place since the last flush is now
    // a socket (unflushable), which cannot be opened to flush it (ENXIO), and one written after
    // it is gone, so that a look-up that finds it gone (ENOENT) is the flush's last error.
    void PlantUnflushableWrittenFile(std::string& unflushable) const
    {
        unflushable = Root() + "/Internal/A-unflushable";
        const std::string gone = Root() + "/Internal/B-gone";
        for (const std::string& path : {unflushable, gone})
            ASSERT_TRUE(FileSystem::GetInstance()->WriteFile(Poco::Path(path), 0, "bytes")) << path;
        ASSERT_EQ(::unlink(unflushable.c_str()), 0);
        ASSERT_EQ(::unlink(gone.c_str()), 0);
        const int socketFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(socketFd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(unflushable.size(), sizeof(address.sun_path));
        std::strcpy(address.sun_path, unflushable.c_str());
        const int bound = ::bind(socketFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
        const int error = errno;
        ::close(socketFd);
        ASSERT_EQ(bound, 0) << std::strerror(error);
    }

    // Every entry below the root with its size, one a line: what a call changed on disk.
    std::string TreeListing() const
    {
        std::set<std::string> lines;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(Root()))
            lines.insert(entry.path().string() +
                         (entry.is_regular_file() ? " " + std::to_string(entry.file_size()) : std::string()));
        std::string text;
        for (const std::string& line : lines)
            text += line + "\n";
        return text;
    }

    FileTestSupport::TemporaryFolder mFolder;
    std::string mBase = mFolder.GetPath();
    // Unmounted after TearDown has closed the library.
    std::optional<FileTestSupport::SmallTmpfs> mTmpfs;
};

// A deletion of 3,000 sounds (beside 20 that stay) in a child process killed at 50 points drawn
// over every step of its run: each file set aside, the journal, the commit, each removal and the
// end. At the next open a deletion killed before its commit is undone and one killed after it is
// finished; rows and files agree, and a rebuild from the files finds the same sounds.
TEST_F(KilledDeleteTest, ADeletionKilledAnywhereIsWholeOrUndoneAndNeverComesBack)
{
    constexpr int kDeleted = 3000;
    constexpr int kKept = 20;
    UseTmpfs(128 * 1024);
    const std::string pristine = mBase + "/Pristine";
    {
        SoundLibrary& library = Open();
        StoreSounds(library, 0, kDeleted);
        StoreSounds(library, kDeleted, kKept);
        Close();
    }
    std::filesystem::copy(Root(), pristine, std::filesystem::copy_options::recursive);
    const auto restore = [&]
    {
        RestoreRoot(pristine);
    };
    SoundLibraryBase::RowIds deleted;
    deleted.AddRange({1, kDeleted + 1});

    // An uninterrupted deletion: how many steps it reports, and which of them is its commit.
    int steps = 0;
    int committedAt = 0;
    {
        SoundLibrary& library = Open();
        static int* sCommittedAt = nullptr;
        sCommittedAt = &committedAt;
        sSteps = 0;
        sKillAtStep = 0;
        ScopedStepHook hook(
            [](SoundLibrary::CallStep step)
            {
                CountSteps(step);
                if (step == SoundLibrary::CallStep::Committed)
                    *sCommittedAt = sSteps;
            });
        std::string failure;
        ASSERT_TRUE(library.DeleteSounds(deleted, failure)) << failure;
        steps = sSteps;
        EXPECT_EQ(RowUuids(library).size(), std::size_t(kKept));
        EXPECT_EQ(Disagreements(library), "");
        Close();
    }
    ASSERT_EQ(steps, 2 * kDeleted + 3);

    const unsigned seed = std::random_device{}();
    std::cout << "kill points drawn with seed " << seed << "\n";
    RecordProperty("seed", std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> point(1, steps);
    for (int round = 0; round < 50; ++round)
    {
        const int killAt = point(random);
        SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round) +
                     ", killed at step " + std::to_string(killAt) + " of " + std::to_string(steps));
        restore();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            SoundLibrary* library = SoundLibrary::GetInstance();
            if (!library->SetUp())
                ::_exit(3);
            sSteps = 0;
            sKillAtStep = killAt;
            SoundLibrary::sCallStepHook = CountSteps;
            library->DeleteSounds(deleted);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended with " << status;

        SoundLibrary& library = Open();
        const std::size_t rows = RowUuids(library).size();
        EXPECT_EQ(rows, std::size_t(killAt < committedAt ? kDeleted + kKept : kKept));
        EXPECT_EQ(Disagreements(library), "");
        // Once committed, the deleted sounds are gone from the files too: a rebuild finds none.
        if (!HasFailure() && killAt >= committedAt)
        {
            const std::set<std::string> before = RowUuids(library);
            SoundLibraryBase::ImportOption option;
            SoundLibraryBase::ImportResult result;
            ASSERT_TRUE(library.RebuildDatabase(option, result));
            EXPECT_EQ(RowUuids(library), before);
        }
        Close();
        if (HasFailure())
            break;
    }
}

// A hash folder that refuses its files' removal (immutable as root, which permissions do not
// stop; without write permission otherwise): the deletion fails with the place and its cause,
// every row keeps its file, none is left under a hidden name, and listeners hear nothing. Once
// the folder gives way the same deletion removes everything.
TEST_F(KilledDeleteTest, AFileThatCannotBeRemovedFailsTheWholeDeletionWithItsCause)
{
    constexpr int kSounds = 600;
    SoundLibrary& library = Open();
    StoreSounds(library, 0, kSounds);
    SoundLibraryTestSupport::RecordingLibraryListener listener;
    library.mListeners.Add(&listener);
    // The folder of a sound in the middle of the deletion's order.
    const std::string pinned = library.GetFilePathForUuid(DeletedUuid(kSounds / 2)).parent().toString();
    const bool asRoot = ::geteuid() == 0;
    const auto pin = [&](bool on)
    {
        if (asRoot)
            return std::system(("chattr " + std::string(on ? "+i" : "-i") + " '" + pinned + "' 2>/dev/null")
                                   .c_str()) == 0;
        return ::chmod(pinned.c_str(), on ? 0555 : 0755) == 0;
    };
    if (!pin(true))
        GTEST_SKIP() << "the file system of " << pinned << " cannot make a folder immutable";
    SoundLibraryBase::RowIds all;
    all.AddRange({1, kSounds + 1});
    std::string failure;
    const bool deleted = library.DeleteSounds(all, failure);
    pin(false);

    EXPECT_FALSE(deleted);
    EXPECT_EQ(failure.rfind(pinned, 0), 0u) << failure;
    EXPECT_NE(
        failure.find(std::string(": the file cannot be removed: ") + std::strerror(asRoot ? EPERM : EACCES)),
        std::string::npos)
        << failure;
    EXPECT_EQ(RowUuids(library).size(), std::size_t(kSounds));
    EXPECT_EQ(Disagreements(library), "");
    EXPECT_EQ(listener.GetLines(), std::vector<std::string>{});

    EXPECT_TRUE(library.DeleteSounds(all, failure)) << failure;
    EXPECT_EQ(RowUuids(library).size(), 0u);
    EXPECT_EQ(Disagreements(library), "");
    library.mListeners.Remove(&listener);
}
// A deletion in another process is killed before its commit (after its first file was set
// aside, half of them, all of them, and once its removals are journalled) while this process
// has the library open, so no start has recovered since. A rebuild here, once it has the
// library alone, finishes what the deletion left first: every row whose deletion did not
// commit is still there with its file, and still so at the next open.
TEST_F(KilledDeleteTest, ARebuildInAProcessThatHadTheLibraryOpenKeepsADeletionThatNeverCommitted)
{
    constexpr int kSounds = 300;
    UseTmpfs(64 * 1024);
    const std::string pristine = StoreSoundsAndKeepACopy(kSounds);
    SoundLibraryBase::RowIds all;
    all.AddRange({1, kSounds + 1});
    // Steps 1 to kSounds set files aside; the next is the journal, right before the commit.
    for (const int killAt : {1, kSounds / 2, kSounds, kSounds + 1})
    {
        SCOPED_TRACE("killed at step " + std::to_string(killAt));
        RestoreRoot(pristine);
        ASSERT_NO_FATAL_FAILURE(KillADeletionWhileOpenHere(all, killAt));
        SoundLibrary& library = *SoundLibrary::GetInstance();
        SoundLibraryBase::ImportOption option;
        SoundLibraryBase::ImportResult result;
        ASSERT_TRUE(library.RebuildDatabase(option, result)) << result.failure_text;
        ExpectEverySoundNowAndAtTheNextOpen(library, kSounds);
        if (HasFailure())
            break;
    }
}

// Makes every rename of this process fail with error from now on, as a full file system fails
// one that must grow its folder (or reserve room for it) while a removal still goes through;
// false where the kernel refuses the filter.
bool FailEveryRename(int error)
{
#if defined(__x86_64__)
    constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (std::uint32_t(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A deletion killed after it set every file aside, before its commit, while another process
// had the library open; that process then cannot rename (a full disk) when it finishes what the
// deletion left, by a start with the library alone or by a rebuild. The files whose rows stay
// cannot be put back then, and must not go: they stay set aside, a rebuild is refused with the
// cause, and the next start that can rename puts every one back.
TEST_F(KilledDeleteTest, ASetAsideFileThatCannotBePutBackStaysForALaterStart)
{
    constexpr int kSounds = 20;
    const std::string pristine = StoreSoundsAndKeepACopy(kSounds);
    SoundLibraryBase::RowIds all;
    all.AddRange({1, kSounds + 1});
    for (const bool rebuild : {false, true})
    {
        SCOPED_TRACE(rebuild ? "a rebuild" : "a start");
        RestoreRoot(pristine);
        // The child is the process that had the library open; its exit status says what it saw.
        enum : int
        {
            kDone = 0,
            kNotOpened = 10,
            kDeletionNotKilled,
            kNoFilter,
            kRebuildNotRefused,
            kCauseNotNamed,
        };
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            if (!SoundLibrary::GetInstance()->SetUp())
                ::_exit(kNotOpened);
            const pid_t deleter = ::fork();
            if (deleter == 0)
            {
                SoundLibrary* library = SoundLibrary::GetInstance();
                if (!library->SetUp())
                    ::_exit(kNotOpened);
                sSteps = 0;
                sKillAtStep = kSounds;
                SoundLibrary::sCallStepHook = CountSteps;
                library->DeleteSounds(all);
                ::_exit(kDone);
            }
            int status = 0;
            if (deleter < 0 || ::waitpid(deleter, &status, 0) != deleter || !WIFSIGNALED(status))
                ::_exit(kDeletionNotKilled);
            if (!FailEveryRename(ENOSPC))
                ::_exit(kNoFilter);
            if (rebuild)
            {
                SoundLibraryBase::ImportOption option;
                SoundLibraryBase::ImportResult result;
                if (SoundLibrary::GetInstance()->RebuildDatabase(option, result))
                    ::_exit(kRebuildNotRefused);
                if (result.failure_text.find(std::strerror(ENOSPC)) == std::string::npos)
                    ::_exit(kCauseNotNamed);
            }
            else
            {
                Close();
                if (!SoundLibrary::GetInstance()->SetUp())
                    ::_exit(kNotOpened);
            }
            ::_exit(kDone);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        if (WEXITSTATUS(status) == kNoFilter)
            GTEST_SKIP() << "the kernel refuses a system-call filter here";
        EXPECT_EQ(WEXITSTATUS(status), kDone);

        SoundLibrary& library = Open();
        EXPECT_EQ(RowUuids(library).size(), std::size_t(kSounds));
        EXPECT_EQ(Disagreements(library), "");
        Close();
        if (HasFailure())
            break;
    }
}

// As above, but the database is damaged too before the rebuild: a quarter of it overwritten (it
// still opens, and its UUID index answers that rows it holds are not there) or cut to half its
// size (it no longer opens). Its rows can no longer tell which deletion committed: neither the
// open's recovery nor the rebuild's removes a file a deletion set aside on their word; every
// such file comes back to its place before the damaged file goes aside, and the rows are
// rebuilt from the files. No sound that was in the library before the deletion is lost or left
// without its row, now or at the next open. A dry run before the rebuild moves no file and says
// that an interrupted call is pending.
TEST_F(KilledDeleteTest, ARebuildOfADamagedDatabaseKeepsEverySoundOfADeletionThatNeverCommitted)
{
    struct Damage
    {
        const char* name;
        bool opens;
        void (*apply)(const std::string& database);
    };
    const Damage damages[] = {
        {"with its second quarter overwritten", true,
         [](const std::string& database)
         {
             const int fd = ::open(database.c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_GE(fd, 0) << std::strerror(errno);
             const auto size = std::filesystem::file_size(database);
             const std::string garbage(size / 4, 'x');
             EXPECT_EQ(::pwrite(fd, garbage.data(), garbage.size(), off_t(size / 4)),
                       ssize_t(garbage.size()));
             ::close(fd);
         }},
        {"cut to half its size", false,
         [](const std::string& database)
         { std::filesystem::resize_file(database, std::filesystem::file_size(database) / 2); }},
    };
    constexpr int kSounds = 300;
    UseTmpfs(64 * 1024);
    const std::string pristine = StoreSoundsAndKeepACopy(kSounds);
    SoundLibraryBase::RowIds all;
    all.AddRange({1, kSounds + 1});
    for (const Damage& damage : damages)
    {
        for (const int killAt : {1, kSounds / 2, kSounds + 1})
        {
            SCOPED_TRACE(std::string("the database ") + damage.name + ", killed at step " +
                         std::to_string(killAt));
            RestoreRoot(pristine);
            ASSERT_NO_FATAL_FAILURE(KillADeletionWhileOpenHere(all, killAt));
            // The last close writes the database's journal back into its file, which is then
            // damaged; the next open, which may fail on it, finds the set-aside files as the kill
            // left them.
            const std::string database = SoundLibrary::GetInstance()->GetDatabaseFilePath().toString();
            Close();
            ASSERT_FALSE(std::filesystem::exists(database + "-wal"));
            ASSERT_NO_FATAL_FAILURE(damage.apply(database));
            SoundLibrary& library = *SoundLibrary::GetInstance();
            library.SetUp();
            ASSERT_EQ(library.HasDatabase(), damage.opens);

            // A dry run first: it moves nothing, and says that its counts are of the files
            // before the set-aside ones are settled.
            const std::string before = TreeListing();
            SoundLibraryBase::ImportOption dryRun;
            dryRun.dry_run = true;
            SoundLibraryBase::ImportResult counted;
            library.RebuildDatabase(dryRun, counted);
            EXPECT_TRUE(counted.interrupted_call_pending) << counted.failure_text;
            EXPECT_EQ(TreeListing(), before);

            SoundLibraryBase::ImportOption option;
            SoundLibraryBase::ImportResult result;
            ASSERT_TRUE(library.RebuildDatabase(option, result)) << result.failure_text;
            EXPECT_EQ(result.damaged_database_moved_to, database + ".damaged-1");
            ExpectEverySoundNowAndAtTheNextOpen(library, kSounds);
            if (HasFailure())
                break;
        }
        if (HasFailure())
            break;
    }
}

// The hash folder of the first sound moved elsewhere below the root, a link in its place: a
// deletion sets that sound's file aside through the link, and is killed right after (before its
// commit) while this process has the library open. The next start, and a rebuild whether the
// database reads or is damaged, put the file back at its place: no sound is lost, and a dry run
// before the rebuild says that an interrupted call is pending.
TEST_F(KilledDeleteTest, AFileSetAsideInALinkedHashFolderComesBackAtAStartAndBeforeEveryRebuild)
{
    enum class Then
    {
        Start,
        Rebuild,
        RebuildDamaged,
    };
    const std::pair<const char*, Then> cases[] = {
        {"the next start", Then::Start},
        {"a rebuild", Then::Rebuild},
        {"a rebuild of the database cut to half its size", Then::RebuildDamaged},
    };
    constexpr int kSounds = 40;
    const std::string pristine = StoreSoundsAndKeepACopy(kSounds);
    SoundLibraryBase::RowIds all;
    all.AddRange({1, kSounds + 1});
    for (const auto& [name, then] : cases)
    {
        SCOPED_TRACE(name);
        RestoreRoot(pristine);
        // The deletion sets its files aside in row order: the first is this sound's.
        std::string stored;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(Root()))
            if (entry.path().filename() == DeletedUuid(0).toString())
                stored = entry.path().string();
        ASSERT_FALSE(stored.empty());
        const std::filesystem::path hashFolder = std::filesystem::path(stored).parent_path();
        const std::filesystem::path moved = std::filesystem::path(Root()) / "Elsewhere" / hashFolder.filename();
        std::filesystem::create_directories(moved.parent_path());
        std::filesystem::rename(hashFolder, moved);
        std::filesystem::create_directory_symlink(moved, hashFolder);

        ASSERT_NO_FATAL_FAILURE(KillADeletionWhileOpenHere(all, 1));
        ASSERT_FALSE(std::filesystem::exists(stored));
        SoundLibrary* library = SoundLibrary::GetInstance();
        if (then == Then::Start)
        {
            Close();
            library = &Open();
        }
        else
        {
            if (then == Then::RebuildDamaged)
            {
                const std::string database = library->GetDatabaseFilePath().toString();
                Close();
                std::filesystem::resize_file(database, std::filesystem::file_size(database) / 2);
                library = SoundLibrary::GetInstance();
                library->SetUp();
                ASSERT_FALSE(library->HasDatabase());
            }
            RebuildAfterADryRunFindsACallPending(*library);
        }
        EXPECT_TRUE(std::filesystem::is_regular_file(stored));
        ExpectEverySoundNowAndAtTheNextOpen(*library, kSounds);
        if (HasFailure())
            break;
    }
}

// A deletion killed right after it set the first sound's file aside, before its commit; then an
// entry no call saves takes that file's place (a link that leads nowhere, a link to a folder, a
// folder). The next start keeps the set-aside file, the only copy of a sound whose row stays,
// as it cannot be put back; once the place is cleared, the next start puts it back.
TEST_F(KilledDeleteTest, ASetAsideFileWhosePlaceHoldsAnEntryNoCallSavesIsKept)
{
    constexpr int kSounds = 4;
    const std::string pristine = StoreSoundsAndKeepACopy(kSounds);
    SoundLibraryBase::RowIds all;
    all.AddRange({1, kSounds + 1});
    struct Case
    {
        const char* name;
        std::function<void(const std::string& place)> make;
    };
    const std::string elsewhere = Root() + "/Elsewhere";
    const Case cases[] = {
        {"a link that leads nowhere",
         [&](const std::string& place) { std::filesystem::create_symlink(Root() + "/Gone", place); }},
        {"a link to a folder",
         [&](const std::string& place)
         {
             std::filesystem::create_directories(elsewhere);
             std::filesystem::create_directory_symlink(elsewhere, place);
         }},
        {"a folder", [](const std::string& place) { std::filesystem::create_directory(place); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        RestoreRoot(pristine);
        const std::string uuid = DeletedUuid(0).toString();
        std::string stored;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(Root()))
            if (entry.path().filename() == uuid)
                stored = entry.path().string();
        ASSERT_FALSE(stored.empty());
        ASSERT_NO_FATAL_FAILURE(KillADeletionWhileOpenHere(all, 1));
        Close();
        c.make(stored);
        const auto setAside = [&]
        {
            std::vector<std::string> found;
            std::string original;
            for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(stored).parent_path()))
                if (FileUtil::IsSetAsideName(entry.path().filename().string(), original) && original == uuid)
                    found.push_back(entry.path().string());
            return found;
        };
        ASSERT_EQ(setAside().size(), 1u);

        Open();
        Close();
        EXPECT_EQ(setAside().size(), 1u);
        std::filesystem::remove(stored);
        SoundLibrary& library = Open();
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(stored)));
        EXPECT_EQ(setAside().size(), 0u);
        EXPECT_EQ(RowUuids(library).size(), std::size_t(kSounds));
        EXPECT_EQ(Disagreements(library), "");
        Close();
        std::filesystem::remove_all(elsewhere);
        if (HasFailure())
            break;
    }
}

// A file a deletion set aside in a collection's vendor and bank folder reached through a link to
// a folder elsewhere below the root (at the collection type's folder or at the bank folder
// itself): a dry run of a rebuild of the damaged database says an interrupted call is pending,
// and the rebuild puts the file back at its place before the damaged file moves.
TEST_F(KilledDeleteTest, AFileSetAsideInALinkedCollectionFolderComesBackBeforeADamagedRebuild)
{
    const std::string pristine = StoreSoundsAndKeepACopy(4);
    struct Case
    {
        const char* name;
        const char* linked; // below the collections' folder
    };
    const Case cases[] = {
        {"a link at the collection type's folder", "Sample"},
        {"a link at the vendor and bank folder", "Sample/01-0002"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        RestoreRoot(pristine);
        const auto [sounds, collections, database] = PlacesOfTheLibrary();
        const std::string bank = collections + "Sample/01-0002";
        const std::string linked = collections + c.linked;
        const std::string elsewhere = Root() + "/Elsewhere/" + std::filesystem::path(linked).filename().string();
        std::filesystem::create_directories(bank);
        std::filesystem::create_directories(std::filesystem::path(elsewhere).parent_path());
        std::filesystem::rename(linked, elsewhere);
        std::filesystem::create_directory_symlink(elsewhere, linked);
        const std::string place = bank + "/" + DeletedUuid(99).toString();
        const std::string aside = bank + "/." + DeletedUuid(99).toString() + ".999999.1.del";
        std::ofstream(aside) << "a collection's bytes";

        std::filesystem::resize_file(database, std::filesystem::file_size(database) / 2);
        SoundLibrary* library = SoundLibrary::GetInstance();
        library->SetUp();
        ASSERT_FALSE(library->HasDatabase());
        const SoundLibraryBase::ImportResult result = RebuildAfterADryRunFindsACallPending(*library);
        EXPECT_FALSE(result.damaged_database_moved_to.empty()) << result.failure_text;
        EXPECT_TRUE(std::filesystem::is_regular_file(place));
        EXPECT_FALSE(std::filesystem::exists(aside));
        Close();
        if (HasFailure())
            break;
    }
}

// A link from where no call writes (beside the hash folders, inside one, beside the collection
// types, at a hash or vendor and bank folder's name spelt in lower case) to a folder elsewhere below the root, in which another writer is writing a file right
// now (its hidden temporary file open), or a hash folder linked to the root itself, which holds
// that folder: the start's recovery and a dry-run rebuild take nothing there for an
// interrupted call of the library (calls write only in the linked folder itself), nor in a
// folder a hash folder links to where the writer is writing (its file is being written, so no
// killed call left it), and the writer's file takes its place.
TEST_F(KilledDeleteTest, TheRecoveryLeavesAFolderLinkedFromWhereNoCallWrites)
{
    const std::string pristine = StoreSoundsAndKeepACopy(4);
    const std::string elsewhere = Root() + "/Elsewhere";
    const std::string written = elsewhere + "/notes.bin";
    const auto freeHashFolder = [](const std::string& sounds, const std::string&)
    {
        for (int hash = 0; hash < 256; ++hash)
        {
            char name[3];
            std::snprintf(name, sizeof(name), "%02X", hash);
            if (!std::filesystem::exists(sounds + "/" + name))
                return sounds + "/" + name;
        }
        return std::string();
    };
    struct Case
    {
        const char* name;
        // The link's path below the library's folders (given the sounds' and collections').
        std::function<std::string(const std::string&, const std::string&)> link;
        // Where it leads: the folder written in, or the root.
        bool toTheRoot = false;
    };
    const Case cases[] = {
        {"a link beside the hash folders",
         [](const std::string& sounds, const std::string&) { return sounds + "/Mine"; }},
        {"a link inside a hash folder",
         [](const std::string& sounds, const std::string&) {
             for (const auto& entry : std::filesystem::directory_iterator(sounds))
                 if (entry.is_directory())
                     return entry.path().string() + "/Mine";
             return std::string();
         }},
        {"a link beside the collection types",
         [](const std::string&, const std::string& collections) { return collections + "/Mine"; }},
        // Calls name hash, vendor and bank folders with upper-case hex digits: on a file system
        // that tells case apart, none writes through a name in lower case.
        {"a vendor and bank folder's name in lower case",
         [](const std::string&, const std::string& collections) {
             std::filesystem::create_directories(collections + "/Sample");
             return collections + "/Sample/0a-000b";
         }},
        {"a hash folder's name in lower case",
         [](const std::string& sounds, const std::string&) {
             for (int hash = 0xA0; hash < 256; ++hash)
             {
                 char lower[3];
                 char upper[3];
                 std::snprintf(lower, sizeof(lower), "%02x", hash);
                 std::snprintf(upper, sizeof(upper), "%02X", hash);
                 if (!std::filesystem::exists(sounds + "/" + upper) && !std::filesystem::exists(sounds + "/" + lower))
                     return sounds + "/" + lower;
             }
             return std::string();
         }},
        {"a hash folder linked to the root", freeHashFolder, true},
        // Calls write there, but the writer's file is open and locked: no killed call's.
        {"a hash folder linked to the folder written in", freeHashFolder},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        RestoreRoot(pristine);
        const auto [sounds, collections, database] = PlacesOfTheLibrary();
        std::filesystem::create_directories(collections);
        std::filesystem::create_directories(elsewhere);
        const std::string link = c.link(sounds, collections);
        ASSERT_FALSE(link.empty());
        std::filesystem::create_directory_symlink(c.toTheRoot ? Root() : elsewhere, link);

        std::string temporary;
        const int fd = FileUtil::CreateTemporaryFileBeside(written, temporary);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_TRUE(FileUtil::WriteAll(fd, "kept", 4));
        SoundLibrary& library = Open();
        SoundLibraryBase::ImportOption dryRun;
        dryRun.dry_run = true;
        SoundLibraryBase::ImportResult counted;
        library.RebuildDatabase(dryRun, counted);
        EXPECT_FALSE(counted.interrupted_call_pending);
        EXPECT_TRUE(std::filesystem::exists(temporary)) << temporary;
        EXPECT_TRUE(FileUtil::ReplaceFile(fd, temporary, written)) << std::strerror(errno);
        std::ifstream in(written);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
        EXPECT_EQ(RowUuids(library).size(), 4u);
        Close();
        std::filesystem::remove(link);
        std::filesystem::remove_all(elsewhere);
        if (HasFailure())
            break;
    }
}

// Calls hook with the text of every line the library logs while it lives: a test's way into a
// walk between two of its steps.
class LibraryLogHook
{
  public:
    explicit LibraryLogHook(std::function<void(const std::string&)> hook)
        : mLogger(Poco::Logger::get("Calliven.SoundLibrary")), mPrevious(mLogger.getChannel()),
          mLevel(mLogger.getLevel())
    {
        mLogger.setChannel(new Channel(std::move(hook)));
        mLogger.setLevel(Poco::Message::PRIO_INFORMATION);
    }
    ~LibraryLogHook()
    {
        mLogger.setChannel(mPrevious);
        mLogger.setLevel(mLevel);
    }
    LibraryLogHook(const LibraryLogHook&) = delete;
    LibraryLogHook& operator=(const LibraryLogHook&) = delete;

  private:
    class Channel : public Poco::Channel
    {
      public:
        explicit Channel(std::function<void(const std::string&)> hook) : mHook(std::move(hook)) {}
        void log(const Poco::Message& message) override { mHook(message.getText()); }

      private:
        std::function<void(const std::string&)> mHook;
    };
    Poco::Logger& mLogger;
    Poco::Channel::Ptr mPrevious;
    int mLevel;
};

// A hash folder swapped for a link to a folder outside the root while the start's recovery
// walks the folders listed before it: the recovery, which met it listed as a folder, never goes
// through the link, and the hidden files out there named like those a killed call leaves stay
// as they are; the stale file it met before the swap is gone, and no sound is lost.
TEST_F(KilledDeleteTest, AHashFolderSwappedForALinkOutOfTheRootDuringTheRecoveryIsNotWalked)
{
    const std::string pristine = StoreSoundsAndKeepACopy(40);
    std::string sounds;
    {
        SoundLibrary& library = Open();
        sounds = library.GetSoundFilePath().toString();
        Close();
    }
    // In the listing's own order, which the walk follows.
    std::vector<std::string> hashFolders;
    for (const auto& entry : std::filesystem::directory_iterator(sounds))
        if (entry.is_directory())
            hashFolders.push_back(entry.path().string());
    ASSERT_GE(hashFolders.size(), 2u);
    const std::string stale = hashFolders.front() + "/.stale.999999.3.tmp";
    const std::string swapped = hashFolders.back();
    const std::string keptAside = mBase + "/SwappedHashFolder";
    const std::string outside = mBase + "/Outside";
    std::filesystem::create_directories(outside);
    const std::vector<std::string> outsideFiles = {outside + "/.notes.999999.3.tmp", outside + "/.notes.999999.1.del"};
    for (const std::string& path : {stale, outsideFiles[0], outsideFiles[1]})
        std::ofstream(path) << "bytes";

    bool swappedOnce = false;
    {
        LibraryLogHook hook(
            [&](const std::string& line)
            {
                if (swappedOnce || line.find(stale) == std::string::npos)
                    return;
                swappedOnce = true;
                std::filesystem::rename(swapped, keptAside);
                std::filesystem::create_directory_symlink(outside, swapped);
            });
        Open();
    }
    EXPECT_TRUE(swappedOnce);
    EXPECT_FALSE(std::filesystem::exists(stale));
    for (const std::string& path : outsideFiles)
        EXPECT_TRUE(std::filesystem::exists(path)) << path;
    Close();
    std::filesystem::remove(swapped);
    std::filesystem::rename(keptAside, swapped);
    SoundLibrary& reopened = Open();
    EXPECT_EQ(RowUuids(reopened).size(), 40u);
    EXPECT_EQ(Disagreements(reopened), "");
}

// A dry-run rebuild in a process that had the library open while a deletion was killed, before
// its commit (its rows all there, some or all files set aside) and after it (rows gone, some
// set-aside files not yet removed): it changes no file and no row, and says that an
// interrupted call is pending, so its counts are of the files before that call is settled.
// Once a rebuild has settled it, a dry run says nothing of the kind and counts what the
// rebuild counted.
TEST_F(KilledDeleteTest, ADryRunRebuildChangesNothingAndSaysAnInterruptedCallIsPending)
{
    constexpr int kSounds = 300;
    UseTmpfs(64 * 1024);
    const std::string pristine = StoreSoundsAndKeepACopy(kSounds);
    SoundLibraryBase::RowIds all;
    all.AddRange({1, kSounds + 1});
    // Before the commit: the first file set aside, half, all, journalled; after it: the commit
    // and the first of its removals.
    struct Case
    {
        int killAt;
        std::size_t rowsLeft;
    };
    for (const Case& kill : {Case{1, kSounds}, Case{kSounds / 2, kSounds}, Case{kSounds + 1, kSounds},
                             Case{kSounds + 3, 0}, Case{kSounds + 4, 0}})
    {
        SCOPED_TRACE("killed at step " + std::to_string(kill.killAt));
        RestoreRoot(pristine);
        ASSERT_NO_FATAL_FAILURE(KillADeletionWhileOpenHere(all, kill.killAt));
        SoundLibrary& library = *SoundLibrary::GetInstance();
        ASSERT_EQ(RowUuids(library).size(), kill.rowsLeft);
        const std::string before = TreeListing();

        SoundLibraryBase::ImportOption dryRun;
        dryRun.dry_run = true;
        SoundLibraryBase::ImportResult counted;
        ASSERT_TRUE(library.RebuildDatabase(dryRun, counted)) << counted.failure_text;
        EXPECT_TRUE(counted.interrupted_call_pending) << counted.num_files_imported << " files counted";
        EXPECT_EQ(TreeListing(), before);
        EXPECT_EQ(RowUuids(library).size(), kill.rowsLeft);

        SoundLibraryBase::ImportOption option;
        SoundLibraryBase::ImportResult rebuilt;
        ASSERT_TRUE(library.RebuildDatabase(option, rebuilt)) << rebuilt.failure_text;
        EXPECT_FALSE(rebuilt.interrupted_call_pending);
        EXPECT_EQ(RowUuids(library).size(), kill.rowsLeft);
        EXPECT_EQ(Disagreements(library), "");
        SoundLibraryBase::ImportResult again;
        ASSERT_TRUE(library.RebuildDatabase(dryRun, again)) << again.failure_text;
        EXPECT_FALSE(again.interrupted_call_pending);
        EXPECT_EQ(again.num_files_imported, rebuilt.num_files_imported);
        Close();
        if (HasFailure())
            break;
    }
}

// A database cut to half its size (it no longer opens, so there is no journal to finish) with
// a file a killed import staged: the rebuild keeps that file (a start with the library alone
// removes it once the rebuilt database opens), so a dry run before it says that nothing is
// pending. A file a deletion set aside beside it is pending: the rebuild puts it back first.
TEST_F(KilledDeleteTest, ADryRunRebuildOfADatabaseThatDoesNotOpenReportsOnlyWhatTheRebuildSettles)
{
    constexpr int kSounds = 300;
    UseTmpfs(64 * 1024);
    std::string database;
    std::string stored;
    {
        SoundLibrary& library = Open();
        StoreSounds(library, 0, kSounds);
        database = library.GetDatabaseFilePath().toString();
        stored = library.GetFilePathForUuid(DeletedUuid(kSounds / 2)).toString();
        Close();
    }
    ASSERT_TRUE(std::filesystem::is_regular_file(stored));
    const auto [staged, aside] = WorkFilesBeside(stored);
    long pid = 0;
    std::string original;
    ASSERT_TRUE(FileUtil::IsWorkFileName(std::filesystem::path(staged).filename().string(), pid));
    ASSERT_TRUE(FileUtil::IsSetAsideName(std::filesystem::path(aside).filename().string(), original));
    std::filesystem::copy_file(stored, staged);
    ASSERT_FALSE(std::filesystem::exists(database + "-wal"));
    std::filesystem::resize_file(database, std::filesystem::file_size(database) / 2);
    SoundLibrary& library = *SoundLibrary::GetInstance();
    library.SetUp();
    ASSERT_FALSE(library.HasDatabase());

    SoundLibraryBase::ImportOption dryRun;
    dryRun.dry_run = true;
    const std::string before = TreeListing();
    SoundLibraryBase::ImportResult onlyStaged;
    EXPECT_FALSE(library.RebuildDatabase(dryRun, onlyStaged));
    EXPECT_FALSE(onlyStaged.interrupted_call_pending) << onlyStaged.failure_text;
    EXPECT_EQ(TreeListing(), before);

    ASSERT_EQ(::rename(stored.c_str(), aside.c_str()), 0);
    const std::string withAside = TreeListing();
    SoundLibraryBase::ImportResult setAside;
    EXPECT_FALSE(library.RebuildDatabase(dryRun, setAside));
    EXPECT_TRUE(setAside.interrupted_call_pending) << setAside.failure_text;
    EXPECT_EQ(TreeListing(), withAside);

    SoundLibraryBase::ImportOption option;
    SoundLibraryBase::ImportResult result;
    ASSERT_TRUE(library.RebuildDatabase(option, result)) << result.failure_text;
    EXPECT_EQ(RowUuids(library).size(), std::size_t(kSounds));
    EXPECT_TRUE(std::filesystem::exists(stored));
    EXPECT_FALSE(std::filesystem::exists(aside));
    EXPECT_TRUE(std::filesystem::exists(staged)) << "the rebuild is expected to keep the staged file";
    Close();
    SoundLibrary& reopened = Open();
    EXPECT_EQ(RowUuids(reopened).size(), std::size_t(kSounds));
    EXPECT_EQ(Disagreements(reopened), "");
}

// A database that still opens but whose journal of renames does not read: its table's first
// page overwritten (the file is then damaged, and the rebuild moves it aside) or the table
// replaced by one without the columns a journal has (the file is whole, and the rebuild is
// refused). With the journal unread, a file a killed import staged may be one a committed
// call's entry names: no recovery removes it, the rebuild's included, so it is not pending; a
// file a deletion set aside comes back before a damaged file goes aside, so that one is. A dry
// run's pending line is true exactly when the rebuild after it settled one of those files.
TEST_F(KilledDeleteTest, ADryRunRebuildWithAJournalThatDoesNotReadReportsOnlyWhatTheRebuildSettles)
{
    constexpr int kSounds = 300;
    UseTmpfs(64 * 1024);
    // The import's entries stay until the next call: the copy has a journal with 300 of them.
    const std::string pristine = StoreSoundsAndKeepACopy(kSounds);
    std::string database;
    std::string stored;
    {
        SoundLibrary& library = Open();
        database = library.GetDatabaseFilePath().toString();
        stored = library.GetFilePathForUuid(DeletedUuid(kSounds / 2)).toString();
        Close();
    }
    struct Case
    {
        const char* name;
        bool pageOverwritten;
        bool withSetAside;
        bool pending;
    };
    const Case cases[] = {
        {"the journal's first page overwritten, a staged file", true, false, false},
        {"the journal's first page overwritten, a staged and a set-aside file", true, true, true},
        {"the journal without its columns, a staged file", false, false, false},
        {"the journal without its columns, a staged and a set-aside file", false, true, false},
    };
    for (const Case& one : cases)
    {
        SCOPED_TRACE(one.name);
        RestoreRoot(pristine);
        ASSERT_FALSE(std::filesystem::exists(database + "-wal"));
        if (one.pageOverwritten)
        {
            sqlite3* handle = nullptr;
            ASSERT_EQ(sqlite3_open_v2(database.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
            long long page = 0;
            long long pageSize = 0;
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(handle,
                                   "SELECT rootpage, (SELECT page_size FROM pragma_page_size) "
                                   "FROM sqlite_master WHERE name='FileRenameJournal'",
                                   -1, &statement, nullptr) == SQLITE_OK &&
                sqlite3_step(statement) == SQLITE_ROW)
            {
                page = sqlite3_column_int64(statement, 0);
                pageSize = sqlite3_column_int64(statement, 1);
            }
            sqlite3_finalize(statement);
            sqlite3_close(handle);
            ASSERT_GT(page, 1) << "the journal is expected in the copy";
            ASSERT_GT(pageSize, 0);
            const int fd = ::open(database.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            const std::string garbage(std::size_t(pageSize), 'x');
            EXPECT_EQ(::pwrite(fd, garbage.data(), garbage.size(), off_t((page - 1) * pageSize)),
                      ssize_t(garbage.size()));
            ::close(fd);
        }
        else
        {
            // Another opener's hold keeps the start from finishing the journal first.
            const std::string internal = Root() + "/Internal";
            const int otherOpener = ::open(internal.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(otherOpener, 0);
            ASSERT_EQ(::flock(otherOpener, LOCK_SH), 0);
            SoundLibrary& opened = Open();
            ::close(otherOpener);
            SQLiteSession& session = opened.GetSoundDatabase().GetSession();
            session.Execute("DROP TABLE FileRenameJournal");
            session.Execute("CREATE TABLE FileRenameJournal(Process INTEGER, Call INTEGER, Origin TEXT, "
                            "Destination TEXT)");
            Close();
        }
        const auto [staged, aside] = WorkFilesBeside(stored);
        ASSERT_NO_FATAL_FAILURE(LeaveWorkFiles(stored, {staged, aside}, one.withSetAside));
        SoundLibrary& library = *SoundLibrary::GetInstance();
        library.SetUp();
        ASSERT_TRUE(library.HasDatabase());
        ASSERT_TRUE(std::filesystem::exists(staged)) << "the start is expected to keep the staged file";
        ASSERT_EQ(std::filesystem::exists(aside), one.withSetAside);

        const std::string before = TreeListing();
        SoundLibraryBase::ImportOption dryRun;
        dryRun.dry_run = true;
        SoundLibraryBase::ImportResult counted;
        library.RebuildDatabase(dryRun, counted);
        EXPECT_EQ(TreeListing(), before);

        SoundLibraryBase::ImportOption option;
        SoundLibraryBase::ImportResult result;
        EXPECT_EQ(library.RebuildDatabase(option, result), one.pageOverwritten) << result.failure_text;
        EXPECT_EQ(result.damaged_database_moved_to.empty(), !one.pageOverwritten);
        const bool settled =
            !std::filesystem::exists(staged) || std::filesystem::exists(aside) != one.withSetAside;
        EXPECT_EQ(settled, one.pending) << "the rebuild " << (settled ? "settled" : "kept") << " the files";
        EXPECT_EQ(counted.interrupted_call_pending, settled) << counted.failure_text;
        Close();
        if (HasFailure())
            break;
    }
}

// A damaged database whose journal of renames still reads but cannot be dropped (the count
// and first page of its free list, in the header, name a page past the file's end, so no page
// can be freed). A start finishes the entries but, the journal kept, keeps a file a killed
// import staged. The rebuild's recovery finishes them too and the journal goes aside with the
// file, so nothing could later finish a staged file: it is removed, and a dry run before says
// so, as it does of a file a deletion set aside (which comes back).
TEST_F(KilledDeleteTest, ADryRunRebuildWithAJournalThatCannotBeDroppedReportsOnlyWhatTheRebuildSettles)
{
    constexpr int kSounds = 300;
    UseTmpfs(64 * 1024);
    const std::string pristine = StoreSoundsAndKeepACopy(kSounds);
    std::string database;
    std::string stored;
    {
        SoundLibrary& library = Open();
        database = library.GetDatabaseFilePath().toString();
        stored = library.GetFilePathForUuid(DeletedUuid(kSounds / 2)).toString();
        Close();
    }
    for (const bool withSetAside : {false, true})
    {
        SCOPED_TRACE(withSetAside ? "a staged and a set-aside file" : "a staged file");
        RestoreRoot(pristine);
        ASSERT_FALSE(std::filesystem::exists(database + "-wal"));
        {
            const int fd = ::open(database.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            const unsigned char freeList[8] = {0x0f, 0xff, 0xff, 0xff, 0, 0, 0, 1};
            EXPECT_EQ(::pwrite(fd, freeList, sizeof freeList, 32), ssize_t(sizeof freeList));
            ::close(fd);
        }
        const auto [staged, aside] = WorkFilesBeside(stored);
        ASSERT_NO_FATAL_FAILURE(LeaveWorkFiles(stored, {staged, aside}, withSetAside));
        SoundLibrary& library = *SoundLibrary::GetInstance();
        library.SetUp();
        ASSERT_TRUE(library.HasDatabase());
        ASSERT_TRUE(std::filesystem::exists(staged)) << "the start is expected to keep the staged file";

        const std::string before = TreeListing();
        SoundLibraryBase::ImportOption dryRun;
        dryRun.dry_run = true;
        SoundLibraryBase::ImportResult counted;
        library.RebuildDatabase(dryRun, counted);
        EXPECT_EQ(TreeListing(), before);

        SoundLibraryBase::ImportOption option;
        SoundLibraryBase::ImportResult result;
        EXPECT_TRUE(library.RebuildDatabase(option, result)) << result.failure_text;
        EXPECT_FALSE(result.damaged_database_moved_to.empty());
        const bool settled = !std::filesystem::exists(staged) || std::filesystem::exists(aside) != withSetAside;
        EXPECT_FALSE(std::filesystem::exists(staged)) << "the rebuild is expected to remove the staged file";
        EXPECT_TRUE(settled);
        EXPECT_EQ(counted.interrupted_call_pending, settled) << counted.failure_text;
        if (withSetAside)
        {
            EXPECT_TRUE(std::filesystem::exists(stored)) << "the set-aside file is expected back";
        }
        Close();
        if (HasFailure())
            break;
    }
}

// A journal of renames this build cannot read (written by another program without the columns
// it reads) cannot be finished, so a rebuild is refused: its failure names why, and every row
// and file stays.
TEST_F(KilledDeleteTest, ARebuildRefusedForAnUnfinishableJournalSaysWhy)
{
    constexpr int kSounds = 20;
    SoundLibrary& library = Open();
    StoreSounds(library, 0, kSounds);
    // The import's own entries stay until the next call's commit: the table is there already.
    SQLiteSession& session = library.GetSoundDatabase().GetSession();
    session.Execute("DROP TABLE IF EXISTS FileRenameJournal");
    session.Execute(
        "CREATE TABLE FileRenameJournal(Process INTEGER, Call INTEGER, Origin TEXT, Destination TEXT)");
    const std::string before = TreeListing();

    SoundLibraryBase::ImportOption option;
    SoundLibraryBase::ImportResult result;
    EXPECT_FALSE(library.RebuildDatabase(option, result));
    EXPECT_EQ(result.failure, SoundLibraryBase::ImportFailure::DatabaseError);
    EXPECT_EQ(result.failure_text.rfind(library.GetDatabaseFilePath().toString() + ": ", 0), 0u)
        << result.failure_text;
    EXPECT_NE(result.failure_text.find("the journal of renames cannot be read"), std::string::npos)
        << result.failure_text;
    EXPECT_NE(result.failure_text.find("no such column: Source"), std::string::npos) << result.failure_text;
    EXPECT_NE(result.failure_text.find("the library is not rebuilt"), std::string::npos)
        << result.failure_text;
    EXPECT_EQ(RowUuids(library).size(), std::size_t(kSounds));
    EXPECT_EQ(TreeListing(), before);
}

// The recovery a rebuild runs first cannot flush the library's files: a file written in place
// since the last flush is now a socket that cannot be opened to flush it (ENXIO), and one
// written after it is gone, whose look-up (ENOENT) is the last error of the flush. The rebuild
// is refused with the cause of the failing flush itself, nothing changes, and with the socket
// gone the same rebuild goes through.
TEST_F(KilledDeleteTest, ARebuildWhoseRecoveryCannotFlushSaysWhyFromTheFailingFlush)
{
    constexpr int kSounds = 20;
    SoundLibrary& library = Open();
    // The import's own entries stay in the journal until the next call: the recovery flushes.
    StoreSounds(library, 0, kSounds);
    std::string unflushable;
    ASSERT_NO_FATAL_FAILURE(PlantUnflushableWrittenFile(unflushable));
    const std::string before = TreeListing();

    SoundLibraryBase::ImportOption option;
    SoundLibraryBase::ImportResult result;
    EXPECT_FALSE(library.RebuildDatabase(option, result));
    EXPECT_EQ(result.failure, SoundLibraryBase::ImportFailure::WriteFailed) << result.failure_text;
    EXPECT_NE(result.failure_text.find(": the library's files cannot be flushed: " +
                                       std::string(std::strerror(ENXIO))),
              std::string::npos)
        << result.failure_text;
    EXPECT_NE(result.failure_text.find("the library is not rebuilt"), std::string::npos)
        << result.failure_text;
    EXPECT_EQ(RowUuids(library).size(), std::size_t(kSounds));
    EXPECT_EQ(TreeListing(), before);

    // The process's later flushes no longer meet the socket either.
    ASSERT_EQ(::unlink(unflushable.c_str()), 0);
    SoundLibraryBase::ImportResult rebuilt;
    EXPECT_TRUE(library.RebuildDatabase(option, rebuilt)) << rebuilt.failure_text;
    EXPECT_EQ(RowUuids(library).size(), std::size_t(kSounds));
    EXPECT_EQ(Disagreements(library), "");
}

// A deletion whose flush before its commit fails (see PlantUnflushableWrittenFile) names the
// cause of the failing flush itself, not what a later look-up left in errno; it deletes
// nothing and puts every file it set aside back. With the socket gone it goes through.
TEST_F(KilledDeleteTest, ADeletionWhoseFlushFailsSaysWhyFromTheFailingFlush)
{
    constexpr int kSounds = 20;
    SoundLibrary& library = Open();
    StoreSounds(library, 0, kSounds);
    std::string unflushable;
    ASSERT_NO_FATAL_FAILURE(PlantUnflushableWrittenFile(unflushable));
    const std::string before = TreeListing();
    SoundLibraryBase::RowIds all;
    all.AddRange({1, kSounds + 1});

    std::string failure;
    EXPECT_FALSE(library.DeleteSounds(all, failure));
    EXPECT_NE(
        failure.find(": the library's files could not be flushed: " + std::string(std::strerror(ENXIO))),
        std::string::npos)
        << failure;
    EXPECT_EQ(RowUuids(library).size(), std::size_t(kSounds));
    EXPECT_EQ(Disagreements(library), "");
    EXPECT_EQ(TreeListing(), before);

    ASSERT_EQ(::unlink(unflushable.c_str()), 0);
    EXPECT_TRUE(library.DeleteSounds(all, failure)) << failure;
    EXPECT_EQ(RowUuids(library).size(), 0u);
    EXPECT_EQ(Disagreements(library), "");
}

// The recovery a rebuild runs first finishes the journal but cannot drop it: the disk filled
// up, and the drop must grow the database's journal. The rebuild is refused with that cause
// and the journal stays for a later start; with room again the same rebuild goes through.
TEST_F(KilledDeleteTest, ARebuildWhoseRecoveryCannotDropTheFinishedJournalSaysWhy)
{
    constexpr int kSounds = 20;
    UseTmpfs(4 * 1024);
    if (!mTmpfs->IsMounted())
        GTEST_SKIP() << "needs a tmpfs of its own to fill (run as root)";
    {
        SoundLibrary& library = Open();
        StoreSounds(library, 0, kSounds);
        // The last close takes the database's journal away: the drop must grow it anew.
        Close();
    }
    // Another opener's hold keeps this start from finishing the import's journal itself.
    const std::string internal = Root() + "/Internal";
    const int otherOpener = ::open(internal.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(otherOpener, 0);
    ASSERT_EQ(::flock(otherOpener, LOCK_SH), 0);
    SoundLibrary& library = Open();
    ::close(otherOpener);
    SQLiteSession& session = library.GetSoundDatabase().GetSession();
    int journals = 0;
    session.ExecuteInto("SELECT count(*) FROM sqlite_master WHERE name='FileRenameJournal'", journals);
    ASSERT_EQ(journals, 1);
    const std::string filler = mBase + "/Filler";
    {
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const std::string block(64 * 1024, 'f');
        while (::write(fd, block.data(), block.size()) > 0)
        {
        }
        ::close(fd);
    }

    SoundLibraryBase::ImportOption option;
    SoundLibraryBase::ImportResult result;
    const bool rebuilt = library.RebuildDatabase(option, result);
    std::filesystem::remove(filler);
    EXPECT_FALSE(rebuilt);
    EXPECT_EQ(result.failure, SoundLibraryBase::ImportFailure::NoSpace) << result.failure_text;
    EXPECT_EQ(result.failure_text.rfind(library.GetDatabaseFilePath().toString() +
                                            ": the finished journal of renames cannot be dropped: ",
                                        0),
              0u)
        << result.failure_text;
    EXPECT_NE(result.failure_text.find("database or disk is full"), std::string::npos) << result.failure_text;
    EXPECT_NE(result.failure_text.find("the library is not rebuilt"), std::string::npos)
        << result.failure_text;
    session.ExecuteInto("SELECT count(*) FROM sqlite_master WHERE name='FileRenameJournal'", journals);
    EXPECT_EQ(journals, 1);
    EXPECT_EQ(RowUuids(library).size(), std::size_t(kSounds));
    EXPECT_EQ(Disagreements(library), "");

    SoundLibraryBase::ImportResult again;
    EXPECT_TRUE(library.RebuildDatabase(option, again)) << again.failure_text;
    session.ExecuteInto("SELECT count(*) FROM sqlite_master WHERE name='FileRenameJournal'", journals);
    EXPECT_EQ(journals, 0);
    EXPECT_EQ(RowUuids(library).size(), std::size_t(kSounds));
    EXPECT_EQ(Disagreements(library), "");
}

// The file that fills the test's tmpfs right before a deletion commits; empty: none.
std::string sFillerPath;

void FillTheDiskOnceJournalled(SoundLibrary::CallStep step)
{
    if (step != SoundLibrary::CallStep::Journalled || sFillerPath.empty())
        return;
    FILE* filler = std::fopen(sFillerPath.c_str(), "wb");
    if (filler == nullptr)
        return;
    static const std::vector<char> block(64 * 1024, 'f');
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0)
    {
    }
    std::fclose(filler);
}

// The disk fills right before a deletion's commit (its files set aside, its removals
// journalled), so the commit cannot write the database's journal: the call fails naming the
// cause, every row keeps its file, and no hidden name stays. With room again the same deletion
// goes through.
TEST_F(KilledDeleteTest, ADeletionWhoseCommitFindsTheDiskFullSaysWhyAndKeepsEverySound)
{
    constexpr int kSounds = 300;
    UseTmpfs(16 * 1024);
    if (!mTmpfs->IsMounted())
        GTEST_SKIP() << "needs a tmpfs of its own to fill (run as root)";
    {
        SoundLibrary& library = Open();
        StoreSounds(library, 0, kSounds);
        // The last close takes the database's journal away: the deletion's commit must grow it.
        Close();
    }
    SoundLibrary& library = Open();
    SoundLibraryBase::RowIds all;
    all.AddRange({1, kSounds + 1});
    std::string failure;
    bool deleted = false;
    {
        sFillerPath = mBase + "/Filler";
        ScopedStepHook hook(FillTheDiskOnceJournalled);
        deleted = library.DeleteSounds(all, failure);
        std::filesystem::remove(sFillerPath);
        sFillerPath.clear();
    }

    EXPECT_FALSE(deleted);
    EXPECT_EQ(failure.rfind(
                  library.GetDatabaseFilePath().toString() + ": the deletion could not be committed: ", 0),
              0u)
        << failure;
    EXPECT_NE(failure.find("database or disk is full"), std::string::npos) << failure;
    EXPECT_EQ(RowUuids(library).size(), std::size_t(kSounds));
    EXPECT_EQ(Disagreements(library), "");

    EXPECT_TRUE(library.DeleteSounds(all, failure)) << failure;
    EXPECT_EQ(RowUuids(library).size(), 0u);
    EXPECT_EQ(Disagreements(library), "");
}

// The database and its journal made immutable right before a deletion's commit (as root, which
// permissions do not stop): SQLite reports only an I/O error, and the call names the system's
// cause behind it. Every row keeps its file, no hidden name stays, and once the files give way
// the same deletion goes through.
TEST_F(KilledDeleteTest, ADeletionWhoseCommitMeetsAnImmutableDatabaseSaysWhy)
{
    constexpr int kSounds = 20;
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make the database immutable";
    SoundLibrary& library = Open();
    StoreSounds(library, 0, kSounds);
    const std::string database = library.GetDatabaseFilePath().toString();
    const auto pin = [&database](bool on) {
        return std::system(("chattr " + std::string(on ? "+i" : "-i") + " '" + database + "' '" + database +
                            "-wal' 2>/dev/null")
                               .c_str()) == 0;
    };
    if (!pin(true) || !pin(false))
        GTEST_SKIP() << "the file system of " << database << " cannot make a file immutable";
    SoundLibraryBase::RowIds all;
    all.AddRange({1, kSounds + 1});
    std::string failure;
    bool deleted = false;
    {
        static std::function<void()> sPin;
        sPin = [&pin] { pin(true); };
        ScopedStepHook hook([](SoundLibrary::CallStep step) {
            if (step == SoundLibrary::CallStep::Journalled && sPin)
                std::exchange(sPin, nullptr)();
        });
        deleted = library.DeleteSounds(all, failure);
        sPin = nullptr;
    }
    pin(false);

    EXPECT_FALSE(deleted);
    EXPECT_EQ(failure.rfind(database + ": the deletion could not be committed: ", 0), 0u) << failure;
    EXPECT_NE(failure.find(std::strerror(EPERM)), std::string::npos) << failure;
    EXPECT_EQ(RowUuids(library).size(), std::size_t(kSounds));
    EXPECT_EQ(Disagreements(library), "");

    EXPECT_TRUE(library.DeleteSounds(all, failure)) << failure;
    EXPECT_EQ(RowUuids(library).size(), 0u);
    EXPECT_EQ(Disagreements(library), "");
}

// A database written by another program may hold two rows of one UUID (no constraint stops
// the sqlite3 shell): deleting one of them leaves the file the other row still names.
TEST_F(KilledDeleteTest, DeletingOneOfTwoRowsOfAUuidKeepsTheFileTheOtherNames)
{
    SoundLibrary& library = Open();
    StoreSounds(library, 0, 2);
    SQLiteSession& session = library.GetSoundDatabase().GetSession();
    session.Execute("CREATE TEMP TABLE Twin AS SELECT * FROM Sounds WHERE ID=1");
    session.Execute("UPDATE Twin SET ID=NULL");
    session.Execute("INSERT INTO Sounds SELECT * FROM Twin");
    session.Execute("DROP TABLE Twin");
    long long twin = 0;
    session.ExecuteInto("SELECT max(ID) FROM Sounds", twin);
    ASSERT_GT(twin, 2);
    const std::string file = library.GetFilePathForUuid(DeletedUuid(0)).toString();

    for (const long long row : {1LL, twin})
    {
        SCOPED_TRACE(row);
        SoundLibraryBase::RowIds one;
        one.AddRange({row, row + 1});
        std::string failure;
        EXPECT_TRUE(library.DeleteSounds(one, failure)) << failure;
        EXPECT_EQ(std::filesystem::exists(file), row == 1) << file;
        EXPECT_EQ(Disagreements(library), "");
    }
}
} // namespace
} // namespace Calliven
