// The file workers and the staged writes they run for a call: files staged on them are whole,
// named and in place as the calling thread's own would be, renames shared out between them
// keep each place's newest file, a write that fails there fails the call's renames with its
// cause and leaves nothing, a task that cannot be queued runs on the posting thread, and a
// forked child runs work of its own.
#include "File/FileSystem.h"
#include "FailingWorkerAllocations.h"
#include "FileWorkersForTests.h"
#include "TemporaryFolder.h"
#include "Util/FileUtil.h"
#include "Util/FileWorkers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
using Calliven::FileSystem;
using Calliven::FileUtil;
using Calliven::FileWorkers;
using Calliven::FileWorkGroup;

std::string ReadWhole(const std::string& path)
{
    std::ifstream input(path, std::ios::binary);
    std::stringstream text;
    text << input.rdbuf();
    return text.str();
}

std::string Content(int i)
{
    return "file " + std::to_string(i) + " " + std::string(static_cast<size_t>(100 + i), char('a' + i % 26));
}

// Files whose name marks them as staged or kept work files, below folder.
std::vector<std::string> WorkFiles(const std::string& folder)
{
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    {
        long pid = 0;
        if (FileUtil::IsWorkFileName(entry.path().filename().string(), pid))
            found.push_back(entry.path().string());
    }
    return found;
}

// Waits for child to end (killed when it outlives the time limit); whether it ended by itself.
// The exit status of the child, or -1 (the failure added) when it did not end within the
// time limit (it is killed then) or ended by a signal.
int ChildExitStatus(pid_t child)
{
    // The child's descriptor becomes readable when it ends.
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    if (handle >= 0)
    {
        pollfd ending{handle, POLLIN, 0};
        int ready;
        do
            ready = ::poll(&ending, 1, 20000 * PELVANA_TEST_TIME_FACTOR);
        while (ready < 0 && errno == EINTR);
        ::close(handle);
    }
    int status = 0;
    // Without a child descriptor (an old kernel) the wait has no limit.
    const pid_t ended = ::waitpid(child, &status, handle >= 0 ? WNOHANG : 0);
    if (ended == 0)
    {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        ADD_FAILURE() << "the child's wait for its work never ended";
        return -1;
    }
    if (!WIFEXITED(status))
    {
        ADD_FAILURE() << "the child ended by signal " << WTERMSIG(status);
        return -1;
    }
    return WEXITSTATUS(status);
}

// Posts eight tasks and waits for them; whether every one ran.
bool PostedWorkRuns()
{
    std::atomic<int> ran{0};
    {
        FileWorkGroup group;
        for (int i = 0; i < 8; ++i)
        {
            group.Post([&ran, &group] {
                ++ran;
                group.Done();
            });
        }
    }
    return ran == 8;
}

// Keeps the process's file size limit and what the signal a write past it raises does; both as
// they were again when it goes.
struct FileSizeLimit
{
    rlimit previous{};
    void (*handler)(int) = SIG_DFL;
    FileSizeLimit()
    {
        ::getrlimit(RLIMIT_FSIZE, &previous);
        handler = std::signal(SIGXFSZ, SIG_IGN);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, handler);
    }
};

// The place of the call's first staged write that failed, which must have failed for its size
// (the limit is put back first).
std::string FirstFailedPlace(const FileSizeLimit& limits)
{
    std::string failed;
    int error = 0;
    const bool any = FileUtil::TakeBackgroundWriteFailure(failed, error);
    ::setrlimit(RLIMIT_FSIZE, &limits.previous);
    EXPECT_TRUE(any);
    EXPECT_EQ(error, EFBIG);
    return failed;
}

// The bytes of this process in memory.
long long ResidentBytes()
{
    std::ifstream statm("/proc/self/statm");
    long long size = 0;
    long long resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

class FileWorkersTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        FileSystem::GetInstance()->SetRootPath(Poco::Path(mRoot + "/"));
        std::filesystem::create_directories(mRoot);
    }
    void TearDown() override { FileSystem::GetInstance()->SetRootPath(Poco::Path()); }

    // Stages count files named f<i> in folder (the first walks to it and keeps it open for the
    // call); whether each went to the workers.
    bool StageFiles(const std::string& folder, int count, std::uint32_t mode = 0640)
    {
        bool all = true;
        for (int i = 0; i < count; ++i)
        {
            const std::string content = Content(i);
            all = FileUtil::StageNewFileInBackground(folder + "/f" + std::to_string(i), content.data(),
                                                     content.size(), mode) &&
                  all;
        }
        return all;
    }

    FileTestSupport::TemporaryFolder mFolder;
    std::string mRoot = mFolder / "Root";
};

// Every machine has file workers, one or two cores included: a call that writes its files
// itself takes a lock and a mode change per file and walks to each file's folder again.
TEST(FileWorkersCount, EveryMachineHasTwoToFourWorkers)
{
    struct Case
    {
        int cores;
        int workers;
    };
    for (const Case& c : {Case{0, 2}, Case{1, 2}, Case{2, 2}, Case{3, 2}, Case{4, 3}, Case{5, 4}, Case{64, 4}})
        EXPECT_EQ(FileWorkers::CountForCores(c.cores), c.workers) << c.cores << " cores";
    EXPECT_GE(FileWorkers::GetCount(), 2);
}

// Staged on the workers, published by them (more than enough renames to share out): every file
// is whole, has its mode, and no staged name is left.
TEST_F(FileWorkersTest, FilesStagedOnTheWorkersArePublishedWholeWithTheirMode)
{
    const std::vector<std::string> folders{mRoot + "/a", mRoot + "/b/c", mRoot + "/d"};
    {
        FileUtil::ScopedDeferredFlush call;
        for (const std::string& folder : folders)
            ASSERT_TRUE(StageFiles(folder, 150));
        // The newest content of a staged place is its whole staged file.
        const std::string staged = FileUtil::GetPendingPath(folders[0] + "/f7");
        EXPECT_NE(staged, folders[0] + "/f7");
        EXPECT_EQ(ReadWhole(staged), Content(7));
        std::string failed;
        ASSERT_TRUE(FileUtil::CanRunPendingRenames(failed)) << failed;
        int error = 0;
        ASSERT_TRUE(FileUtil::PublishPendingRenames(failed, error)) << failed << ": " << error;
    }
    for (const std::string& folder : folders)
        for (int i = 0; i < 150; ++i)
        {
            SCOPED_TRACE(folder + "/f" + std::to_string(i));
            const std::string place = folder + "/f" + std::to_string(i);
            EXPECT_EQ(ReadWhole(place), Content(i));
            struct stat info;
            ASSERT_EQ(::stat(place.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0640u);
        }
    EXPECT_EQ(WorkFiles(mRoot), std::vector<std::string>{});
}

// The mode each staged file is published with, whether its create mode less the umask gives it
// or it must be set afterwards: a mode the umask would cut, a folder whose default ACL would
// cut it (umask ignored there), and the mode of a new file; one call under each umask, in that
// order, so a umask changed between two calls is the one the later call's files meet.
TEST_F(FileWorkersTest, FilesStagedOnTheWorkersGetTheirModeWhateverTheUmaskOrAFoldersDefaultAcl)
{
    struct RestoreUmask
    {
        mode_t mask;
        ~RestoreUmask() { ::umask(mask); }
    } restore{::umask(022)};
    // A default ACL of the owner's bits only (user::rwx, group::---, other::---), as the kernel
    // stores it: version 2, then tag, permissions and id of each entry.
    const auto entry = [](std::uint16_t tag, std::uint16_t perm) {
        std::string bytes(8, '\0');
        std::memcpy(&bytes[0], &tag, 2);
        std::memcpy(&bytes[2], &perm, 2);
        const std::uint32_t id = 0xffffffffu;
        std::memcpy(&bytes[4], &id, 4);
        return bytes;
    };
    const std::uint32_t version = 2;
    std::string acl(reinterpret_cast<const char*>(&version), 4);
    acl += entry(0x01, 7) + entry(0x04, 0) + entry(0x20, 0);

    struct Case
    {
        std::string folder;
        std::uint32_t mode;
        mode_t expected;
    };
    for (const mode_t umask : {mode_t(022), mode_t(077), mode_t(0), mode_t(027)})
    {
        std::ostringstream name;
        name << mRoot << "/umask" << std::oct << umask;
        const std::string base = name.str();
        SCOPED_TRACE(base);
        const std::string aclFolder = base + "/acl";
        std::filesystem::create_directories(aclFolder);
        const bool hasAcl =
            ::setxattr(aclFolder.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) == 0;
        std::vector<Case> cases{{base + "/plain", 0640, 0640},
                                {base + "/cut", 0666, 0666},
                                {base + "/private", 0600, 0600},
                                {base + "/new", FileUtil::kNewFileMode, mode_t(0666 & ~umask)}};
        if (hasAcl)
            cases.push_back({aclFolder, 0644, 0644});
        else
            std::cout << "the file system of " << aclFolder << " takes no default ACL: that case is left out\n";
        ::umask(umask);
        {
            FileUtil::ScopedDeferredFlush call;
            for (const Case& c : cases)
                ASSERT_TRUE(StageFiles(c.folder, 40, c.mode)) << c.folder;
            std::string failed;
            ASSERT_TRUE(FileUtil::CanRunPendingRenames(failed)) << failed;
            int error = 0;
            ASSERT_TRUE(FileUtil::PublishPendingRenames(failed, error)) << failed << ": " << error;
        }
        for (const Case& c : cases)
            for (int i = 0; i < 40; ++i)
            {
                const std::string place = c.folder + "/f" + std::to_string(i);
                SCOPED_TRACE(place);
                struct stat info;
                ASSERT_EQ(::stat(place.c_str(), &info), 0);
                EXPECT_EQ(info.st_mode & 0777, c.expected);
                EXPECT_EQ(ReadWhole(place), Content(i));
            }
    }
}

// Memory runs out as the staged writes' batches and the renames' shares join the queue (the
// first post only, or every one): each task that cannot be queued is done by the calling
// thread, and the call places every file whole, instead of waiting for a task nobody has.
TEST_F(FileWorkersTest, FilesStagedWhenTheirTasksCannotBeQueuedAreAllPlaced)
{
    for (const int failing : {1, 1000})
    {
        SCOPED_TRACE(std::to_string(failing) + " posts failing");
        const std::vector<std::string> folders{mRoot + "/" + std::to_string(failing) + "/a",
                                               mRoot + "/" + std::to_string(failing) + "/b"};
        FileTestSupport::ReturnsWithinTimeLimit([&] {
            FileTestSupport::FailingFilePostsForTests failingPosts(failing);
            FileUtil::ScopedDeferredFlush call;
            for (const std::string& folder : folders)
                ASSERT_TRUE(StageFiles(folder, 60));
            std::string failed;
            ASSERT_TRUE(FileUtil::CanRunPendingRenames(failed)) << failed;
            int error = 0;
            ASSERT_TRUE(FileUtil::PublishPendingRenames(failed, error)) << failed << ": " << error;
        });
        for (const std::string& folder : folders)
            for (int i = 0; i < 60; ++i)
                ASSERT_EQ(ReadWhole(folder + "/f" + std::to_string(i)), Content(i)) << folder << "/f" << i;
    }
    EXPECT_EQ(WorkFiles(mRoot), std::vector<std::string>{});
}

// Memory runs out on the workers as they look at the call's renames before its commit, or run
// them after it (each worker a share of the folders): the renames there fail with ENOMEM and
// the call is told, instead of a worker's task throwing, which ends the process.
TEST_F(FileWorkersTest, RenamesThatFindNoMemoryOnTheWorkersFailTheCall)
{
    for (const bool committed : {false, true})
    {
        SCOPED_TRACE(committed ? "the renames run" : "the look before the commit");
        std::vector<std::string> folders;
        for (const char* name : {"a", "b", "c", "d", "e", "f"})
            folders.push_back(mRoot + (committed ? "/run/" : "/look/") + name);
        FileTestSupport::ReturnsWithinTimeLimit([&] {
            FileUtil::ScopedDeferredFlush call;
            for (const std::string& folder : folders)
                ASSERT_TRUE(StageFiles(folder, 20));
            std::string failed;
            if (committed)
            {
                ASSERT_TRUE(FileUtil::CanRunPendingRenames(failed)) << failed;
            }
            FileTestSupport::FailingWorkerAllocations noMemory;
            if (!committed)
            {
                EXPECT_FALSE(FileUtil::CanRunPendingRenames(failed));
                EXPECT_NE(failed, "");
                return;
            }
            int error = 0;
            EXPECT_FALSE(FileUtil::PublishPendingRenames(failed, error));
            EXPECT_EQ(error, ENOMEM) << failed;
        });
    }
}

// What the workers do not take: a place that holds a file, a place with a pending rename, a
// folder that leads out of the root, and any write outside a call.
TEST_F(FileWorkersTest, OnlyNewPlacesBelowTheRootGoToTheWorkers)
{
    std::filesystem::create_directories(mRoot + "/held");
    std::ofstream(mRoot + "/held/old") << "old";
    std::filesystem::create_directories(mFolder / "Outside");
    std::filesystem::create_directory_symlink(mFolder / "Outside", mRoot + "/out");
    const std::string bytes = "new";
    EXPECT_FALSE(FileUtil::StageNewFileInBackground(mRoot + "/held/new", bytes.data(), bytes.size(), 0644));
    {
        FileUtil::ScopedDeferredFlush call;
        EXPECT_FALSE(FileUtil::StageNewFileInBackground(mRoot + "/held/old", bytes.data(), bytes.size(), 0644));
        EXPECT_FALSE(FileUtil::StageNewFileInBackground(mRoot + "/out/new", bytes.data(), bytes.size(), 0644));
        EXPECT_TRUE(FileUtil::StageNewFileInBackground(mRoot + "/held/new", bytes.data(), bytes.size(), 0644));
        EXPECT_FALSE(FileUtil::StageNewFileInBackground(mRoot + "/held/new", bytes.data(), bytes.size(), 0644));
        // Not committed: the staged file goes with the call.
    }
    EXPECT_FALSE(std::filesystem::exists(mRoot + "/held/new"));
    EXPECT_EQ(ReadWhole(mRoot + "/held/old"), "old");
    EXPECT_TRUE(std::filesystem::is_empty(mFolder / "Outside"));
    EXPECT_EQ(WorkFiles(mRoot), std::vector<std::string>{});
}

// A replacement goes to the workers only for a regular file below the root within a call, once
// a call: a link (never followed), a folder, a place with a pending rename and a place outside
// the root are the calling thread's. A replaced file keeps its mode, whatever the umask takes;
// its staged file is the place's newest content until the call ends, and goes with it when not
// committed.
TEST_F(FileWorkersTest, AReplacedFileGoesToTheWorkersOnlyWhereTheCallingThreadWouldReplaceIt)
{
    std::filesystem::create_directories(mRoot + "/held/folder");
    std::ofstream(mRoot + "/held/old") << "old";
    std::ofstream(mRoot + "/held/other") << "other";
    ASSERT_EQ(::chmod((mRoot + "/held/old").c_str(), 0604), 0);
    std::filesystem::create_symlink(mRoot + "/held/other", mRoot + "/held/link");
    std::filesystem::create_directories(mFolder / "Outside");
    std::ofstream(mFolder / "Outside/old") << "outside";
    std::filesystem::create_directory_symlink(mFolder / "Outside", mRoot + "/out");
    const std::string bytes = "new";
    EXPECT_FALSE(FileUtil::StageReplacementInBackground(mRoot + "/held/old", bytes.data(), bytes.size()))
        << "outside a call";
    const mode_t umask = ::umask(077);
    for (const bool committed : {false, true})
    {
        SCOPED_TRACE(committed ? "committed" : "not committed");
        {
            FileUtil::ScopedDeferredFlush call;
            EXPECT_FALSE(FileUtil::StageReplacementInBackground(mRoot + "/held/link", bytes.data(), bytes.size()));
            EXPECT_FALSE(FileUtil::StageReplacementInBackground(mRoot + "/held/folder", bytes.data(), bytes.size()));
            EXPECT_FALSE(FileUtil::StageReplacementInBackground(mRoot + "/out/old", bytes.data(), bytes.size()));
            EXPECT_FALSE(FileUtil::StageNewFileInBackground(mRoot + "/held/old", bytes.data(), bytes.size(), 0644))
                << "a new file's stage replaces nothing";
            ASSERT_TRUE(FileUtil::StageReplacementInBackground(mRoot + "/held/old", bytes.data(), bytes.size()));
            EXPECT_FALSE(FileUtil::StageReplacementInBackground(mRoot + "/held/old", bytes.data(), bytes.size()))
                << "a place with a pending rename";
            EXPECT_TRUE(FileUtil::StageReplacementInBackground(mRoot + "/held/new", bytes.data(), bytes.size()))
                << "a place that holds nothing";
            const std::string staged = FileUtil::GetPendingPath(mRoot + "/held/old");
            EXPECT_NE(staged, mRoot + "/held/old");
            EXPECT_EQ(ReadWhole(staged), "new") << "the newest content is the whole staged file";
            EXPECT_EQ(ReadWhole(mRoot + "/held/old"), "old");
            if (committed)
            {
                ASSERT_TRUE(FileUtil::CommitPendingRenames());
                FileUtil::FinishPendingRenames(true);
            }
        }
        EXPECT_EQ(ReadWhole(mRoot + "/held/old"), committed ? "new" : "old");
        EXPECT_EQ(std::filesystem::exists(mRoot + "/held/new"), committed);
        struct stat info;
        ASSERT_EQ(::stat((mRoot + "/held/old").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0604u);
        EXPECT_EQ(ReadWhole(mRoot + "/held/other"), "other");
        EXPECT_TRUE(std::filesystem::is_symlink(mRoot + "/held/link"));
        EXPECT_EQ(ReadWhole(mFolder / "Outside/old"), "outside");
        EXPECT_EQ(WorkFiles(mRoot), std::vector<std::string>{});
    }
    ::umask(umask);
}

// A file its user may not write is not replaced on the workers (the calling thread's write
// refuses it, as opening it would); one beside it that the user may write is.
TEST_F(FileWorkersTest, AFileTheUserMayNotWriteIsNotReplacedOnTheWorkers)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer cannot start threads in a child forked from a process with threads";
#endif
    std::filesystem::create_directories(mRoot + "/shared");
    // Anyone may reach the folder and add files to it: only the file's own mode stands in the way.
    for (const std::string& folder : {mFolder.GetPath(), mRoot, mRoot + "/shared"})
        ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    std::ofstream(mRoot + "/shared/locked") << "locked";
    std::ofstream(mRoot + "/shared/open") << "open";
    ASSERT_EQ(::chmod((mRoot + "/shared/locked").c_str(), 0444), 0);
    ASSERT_EQ(::chmod((mRoot + "/shared/open").c_str(), 0666), 0);
    const int status = FileTestSupport::RunAsUnprivilegedUser([&] {
        const std::string bytes = "new";
        FileUtil::ScopedDeferredFlush call;
        const bool locked =
            FileUtil::StageReplacementInBackground(mRoot + "/shared/locked", bytes.data(), bytes.size());
        const bool open = FileUtil::StageReplacementInBackground(mRoot + "/shared/open", bytes.data(), bytes.size());
        const bool committed = !locked && open && FileUtil::CommitPendingRenames();
        FileUtil::FinishPendingRenames(committed);
        return committed;
    });
    if (status == 2)
        GTEST_SKIP() << "changing to an unprivileged user needs root";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadWhole(mRoot + "/shared/locked"), "locked");
    EXPECT_EQ(ReadWhole(mRoot + "/shared/open"), "new");
}

// A replacement that fails on the workers and again on the calling thread (a file larger than
// the process may write) fails the call's renames with its place: the replaced file stays.
TEST_F(FileWorkersTest, AReplacementThatFailsOnTheWorkersLeavesTheFileItWouldReplace)
{
    std::filesystem::create_directories(mRoot + "/held");
    std::ofstream(mRoot + "/held/old") << "old";
    FileSizeLimit limits;
    {
        FileUtil::ScopedDeferredFlush call;
        const std::string big(200, 'b');
        rlimit small = limits.previous;
        small.rlim_cur = 50;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        ASSERT_TRUE(FileUtil::StageReplacementInBackground(mRoot + "/held/old", big.data(), big.size()));
        const std::string failed = FirstFailedPlace(limits);
        EXPECT_EQ(failed, std::filesystem::canonical(mRoot + "/held").string() + "/old");
        std::string blocked;
        EXPECT_FALSE(FileUtil::CanRunPendingRenames(blocked));
        EXPECT_EQ(blocked, failed);
        EXPECT_FALSE(FileUtil::CommitPendingRenames());
    }
    EXPECT_EQ(ReadWhole(mRoot + "/held/old"), "old");
    EXPECT_EQ(WorkFiles(mRoot), std::vector<std::string>{});
}

// A relative place is the one below the working folder of the moment: within a call, the
// folder looked up for one never serves the same text after the working folder changed.
TEST_F(FileWorkersTest, RelativePlacesFollowTheWorkingFolderWithinACall)
{
    std::filesystem::create_directories(mRoot + "/one");
    std::filesystem::create_directories(mRoot + "/two");
    struct WorkingFolderBack
    {
        const std::filesystem::path before = std::filesystem::current_path();
        ~WorkingFolderBack() { std::filesystem::current_path(before); }
    } back;
    {
        FileUtil::ScopedDeferredFlush call;
        std::filesystem::current_path(mRoot + "/one");
        const std::string first = "first";
        EXPECT_TRUE(FileUtil::StageNewFileInBackground("sub/f", first.data(), first.size(), 0644));
        std::filesystem::current_path(mRoot + "/two");
        const std::string second = "second";
        EXPECT_TRUE(FileUtil::StageNewFileInBackground("sub/f", second.data(), second.size(), 0644));
        std::filesystem::current_path(back.before);
        ASSERT_TRUE(FileUtil::CommitPendingRenames());
        FileUtil::FinishPendingRenames(true);
    }
    EXPECT_EQ(ReadWhole(mRoot + "/one/sub/f"), "first");
    EXPECT_EQ(ReadWhole(mRoot + "/two/sub/f"), "second");
    EXPECT_EQ(WorkFiles(mRoot), std::vector<std::string>{});
}

// A folder the call made holds only its staged files until its renames run; then a place there
// holds a file like any other, and the next write to it is the calling thread's.
TEST_F(FileWorkersTest, APlaceInAFolderTheCallMadeHoldsAFileOnceItsRenamesRan)
{
    const std::string bytes = "new";
    FileUtil::ScopedDeferredFlush call;
    EXPECT_TRUE(FileUtil::StageNewFileInBackground(mRoot + "/made/a", bytes.data(), bytes.size(), 0644));
    EXPECT_TRUE(FileUtil::StageNewFileInBackground(mRoot + "/made/b", bytes.data(), bytes.size(), 0644));
    ASSERT_TRUE(FileUtil::CommitPendingRenames());
    EXPECT_EQ(ReadWhole(mRoot + "/made/a"), "new");
    EXPECT_FALSE(FileUtil::StageNewFileInBackground(mRoot + "/made/a", bytes.data(), bytes.size(), 0644));
    EXPECT_TRUE(FileUtil::StageNewFileInBackground(mRoot + "/made/c", bytes.data(), bytes.size(), 0644));
}

// A work file's name holds the id of the process that made it, also in a child forked after
// the parent named its own: the child's names are never those a process given the parent's id
// could make.
TEST_F(FileWorkersTest, AForkedChildNamesItsWorkFilesWithItsOwnProcessId)
{
    // The process id in the name of a temporary file made beside place, or -1.
    const auto namedFor = [](const std::string& place) {
        std::string temporary;
        const int fd = FileUtil::CreateTemporaryFileBeside(place, temporary);
        if (fd < 0)
            return -1L;
        ::close(fd);
        long pid = -1;
        const bool named = FileUtil::IsWorkFileName(std::filesystem::path(temporary).filename().string(), pid);
        ::unlink(temporary.c_str());
        return named ? pid : -1L;
    };
    EXPECT_EQ(namedFor(mRoot + "/parent"), static_cast<long>(::getpid()));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(namedFor(mRoot + "/child") == static_cast<long>(::getpid()) ? 0 : 1);
    EXPECT_EQ(ChildExitStatus(child), 0);
    EXPECT_EQ(namedFor(mRoot + "/parent"), static_cast<long>(::getpid()));
}

// The folders a call makes beside one another are made from their parent, kept open once walked
// to: a parent moved out of the root, or swapped for a link to where it went, never has a folder
// made in it. The next folder is then made below the root as the walk from the root makes it,
// or refused where the walk meets the link, and nothing the call staged stays outside.
TEST_F(FileWorkersTest, NoFolderIsMadeInAKeptParentThatLeftTheRoot)
{
    const std::string outside = mFolder / "Outside";
    const std::string bytes = "new";
    const auto stage = [&](const std::string& place) {
        return FileUtil::StageNewFileInBackground(place, bytes.data(), bytes.size(), 0644);
    };
    for (const bool linked : {false, true})
    {
        SCOPED_TRACE(linked ? "swapped for a link" : "moved out");
        std::filesystem::remove_all(mRoot + "/lib");
        std::filesystem::remove_all(outside);
        std::filesystem::create_directories(outside);
        {
            FileUtil::ScopedDeferredFlush call;
            ASSERT_TRUE(stage(mRoot + "/lib/a/f"));
            ASSERT_TRUE(stage(mRoot + "/lib/b/f"));
            ASSERT_EQ(::rename((mRoot + "/lib").c_str(), (outside + "/lib").c_str()), 0);
            if (linked)
                std::filesystem::create_directory_symlink(outside + "/lib", mRoot + "/lib");
            EXPECT_EQ(stage(mRoot + "/lib/c/f"), !linked);
            std::string name;
            errno = 0;
            const int folder = FileUtil::OpenWritePlaceFolder(mRoot + "/lib/d/x", name, true);
            const int error = errno;
            if (folder >= 0)
                ::close(folder);
            EXPECT_EQ(folder >= 0, !linked);
            if (linked)
            {
                EXPECT_TRUE(error == ENOTDIR || error == ELOOP) << std::strerror(error);
            }
            EXPECT_EQ(FileTestSupport::ListNames(outside + "/lib"), "a;b;");
            if (!linked)
            {
                EXPECT_EQ(FileTestSupport::ListNames(mRoot + "/lib"), "c;d;");
            }
        }
        EXPECT_EQ(WorkFiles(mFolder.GetPath()), std::vector<std::string>{});
    }
}

// The look before the commit at many files staged in several kept folders (shared out between
// the workers and the calling thread): a staged file gone or a folder at a place stops it, and
// it names the first such place in the call's order, whichever thread looked at it. A folder
// the call made is listed once, one that was there before looked at file by file: both tell
// the same, and a link at a place (to a folder too) is replaced by the rename, so it stops
// nothing.
TEST_F(FileWorkersTest, TheLookBeforeTheCommitNamesTheCallsFirstPlaceThatCannotBeRenamedInto)
{
    enum class Harm
    {
        StagedFileGone,
        FolderAtThePlace,
        LinkToAFolderAtThePlace
    };
    struct Damage
    {
        int folder;
        int file;
        Harm harm;
    };
    struct Case
    {
        const char* name;
        std::vector<Damage> damage;
        int failedFolder; // -1: the renames can all run
        int failedFile;
        bool folderThereBefore = false; // the third folder was there before the call
    };
    const std::vector<Case> cases{
        {"nothing harmed", {}, -1, 0},
        {"a staged file of the last folder gone", {{3, 140, Harm::StagedFileGone}}, 3, 140},
        {"a folder at a place of the second folder", {{1, 3, Harm::FolderAtThePlace}}, 1, 3},
        {"the first of two in one folder", {{2, 90, Harm::FolderAtThePlace}, {2, 4, Harm::StagedFileGone}}, 2, 4},
        {"the earlier folder's, also when it comes later in the folder",
         {{3, 0, Harm::StagedFileGone}, {0, 149, Harm::FolderAtThePlace}},
         0,
         149},
        {"links to a folder at places",
         {{0, 7, Harm::LinkToAFolderAtThePlace}, {2, 8, Harm::LinkToAFolderAtThePlace}},
         -1,
         0,
         true},
        {"a staged file gone from a folder that was there before", {{2, 120, Harm::StagedFileGone}}, 2, 120, true},
        {"a folder at a place of a folder that was there before", {{2, 5, Harm::FolderAtThePlace}}, 2, 5, true},
        {"a made folder's place earlier in the call than the older folder's",
         {{2, 9, Harm::FolderAtThePlace}, {1, 10, Harm::StagedFileGone}},
         1,
         10,
         true},
    };
    for (std::size_t c = 0; c < cases.size(); ++c)
    {
        const Case& test = cases[c];
        SCOPED_TRACE(test.name);
        const std::string top = mRoot + "/case" + std::to_string(c);
        const std::vector<std::string> folders{top + "/a", top + "/b/c", top + "/d", top + "/e"};
        if (test.folderThereBefore)
        {
            ASSERT_TRUE(std::filesystem::create_directories(folders[2]));
        }
        FileUtil::ScopedDeferredFlush call;
        for (const std::string& folder : folders)
            ASSERT_TRUE(StageFiles(folder, 150));
        for (const Damage& damage : test.damage)
        {
            const std::string place = folders[size_t(damage.folder)] + "/f" + std::to_string(damage.file);
            if (damage.harm == Harm::StagedFileGone)
            {
                ASSERT_EQ(::unlink(FileUtil::GetPendingPath(place).c_str()), 0) << place;
            }
            else if (damage.harm == Harm::FolderAtThePlace)
            {
                ASSERT_TRUE(std::filesystem::create_directory(place)) << place;
            }
            else
            {
                ASSERT_EQ(::symlink(folders[size_t(damage.folder)].c_str(), place.c_str()), 0) << place;
            }
        }
        std::string failed;
        if (test.failedFolder < 0)
        {
            EXPECT_TRUE(FileUtil::CanRunPendingRenames(failed)) << failed;
            continue;
        }
        EXPECT_FALSE(FileUtil::CanRunPendingRenames(failed));
        EXPECT_EQ(failed, std::filesystem::canonical(folders[size_t(test.failedFolder)]).string() + "/f" +
                              std::to_string(test.failedFile));
    }
}

// The look before the commit finds each folder the call keeps (here three beside one another,
// their parent looked at once for all) where the walk down from the root leads, or sets it
// aside: a folder or its parent moved out of the root, with a link to where it went or a new
// folder left at its name, stops the call at its first place there, and nothing the call
// staged is put in place or stays outside the root.
TEST_F(FileWorkersTest, TheLookBeforeTheCommitSetsAsideAKeptFolderTheWalkNoLongerLeadsTo)
{
    enum class Change
    {
        None,
        FolderSwappedForALink,
        FolderSwappedForANewFolder,
        ParentSwappedForALink,
        ParentSwappedForANewOneWithTheSameFolders
    };
    struct Case
    {
        const char* name;
        Change change;
        const char* firstFailed; // the folder of the first place that cannot be renamed into, or none
    };
    const std::vector<Case> cases{
        {"nothing moved", Change::None, nullptr},
        {"a folder swapped for a link", Change::FolderSwappedForALink, "b"},
        {"a folder swapped for a new one", Change::FolderSwappedForANewFolder, "b"},
        {"the parent swapped for a link", Change::ParentSwappedForALink, "a"},
        {"the parent swapped for a new one with the same folders", Change::ParentSwappedForANewOneWithTheSameFolders,
         "a"},
    };
    const std::string outside = mFolder / "Outside";
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.name);
        const std::string lib = mRoot + "/lib";
        std::filesystem::remove_all(lib);
        std::filesystem::remove_all(outside);
        std::filesystem::create_directories(outside);
        const std::string realLib = std::filesystem::canonical(mRoot).string() + "/lib";
        {
            FileUtil::ScopedDeferredFlush call;
            for (const char* folder : {"a", "b", "c"})
                ASSERT_TRUE(StageFiles(lib + "/" + folder, 30));
            // Written before the change, so that the workers write nothing outside after it.
            std::string writeFailed;
            int error = 0;
            ASSERT_FALSE(FileUtil::TakeBackgroundWriteFailure(writeFailed, error)) << writeFailed;
            switch (test.change)
            {
            case Change::None:
                break;
            case Change::FolderSwappedForALink:
            case Change::FolderSwappedForANewFolder:
                ASSERT_EQ(::rename((lib + "/b").c_str(), (outside + "/b").c_str()), 0);
                if (test.change == Change::FolderSwappedForALink)
                {
                    std::filesystem::create_directory_symlink(outside + "/b", lib + "/b");
                }
                else
                {
                    std::filesystem::create_directory(lib + "/b");
                }
                break;
            case Change::ParentSwappedForALink:
            case Change::ParentSwappedForANewOneWithTheSameFolders:
                ASSERT_EQ(::rename(lib.c_str(), (outside + "/lib").c_str()), 0);
                if (test.change == Change::ParentSwappedForALink)
                {
                    std::filesystem::create_directory_symlink(outside + "/lib", lib);
                }
                else
                {
                    for (const char* folder : {"a", "b", "c"})
                        std::filesystem::create_directories(lib + "/" + folder);
                }
                break;
            }
            std::string failed;
            if (test.firstFailed == nullptr)
            {
                ASSERT_TRUE(FileUtil::CanRunPendingRenames(failed)) << failed;
                ASSERT_TRUE(FileUtil::PublishPendingRenames(failed, error)) << failed << ": " << std::strerror(error);
            }
            else
            {
                EXPECT_FALSE(FileUtil::CanRunPendingRenames(failed));
                EXPECT_EQ(failed, realLib + "/" + test.firstFailed + "/f0");
            }
        }
        EXPECT_EQ(WorkFiles(mFolder.GetPath()), std::vector<std::string>{});
        if (test.firstFailed == nullptr)
        {
            for (const char* folder : {"a", "b", "c"})
                for (int i = 0; i < 30; ++i)
                    EXPECT_EQ(ReadWhole(lib + "/" + folder + "/f" + std::to_string(i)), Content(i)) << folder << i;
            continue;
        }
        // No file was put in place, where the folders went or at their names.
        for (const std::string& top : {outside, lib})
        {
            if (!std::filesystem::exists(top))
                continue;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(top))
                EXPECT_FALSE(entry.is_regular_file()) << entry.path();
        }
    }
}

// Each write fails on the workers and again when the call looks at its renames (files larger
// than the process may write): the renames cannot run, the first failure's place and errno are
// told, and the call leaves no staged file. Also when the workers find no memory meanwhile:
// keeping a write that failed takes none there.
TEST_F(FileWorkersTest, AWriteThatFailsOnTheWorkersFailsTheCallsRenamesWithItsCause)
{
    for (const bool workersShortOfMemory : {false, true})
    {
        SCOPED_TRACE(workersShortOfMemory ? "no memory on the workers" : "memory enough");
        const std::string folder = mRoot + (workersShortOfMemory ? "/short/big" : "/big");
        FileSizeLimit limits;
        {
            FileUtil::ScopedDeferredFlush call;
            ASSERT_TRUE(FileUtil::CreateWritePlaceFolders(folder + "/first"));
            std::optional<FileTestSupport::FailingWorkerAllocations> noMemory;
            if (workersShortOfMemory)
                noMemory.emplace();
            rlimit small = limits.previous;
            small.rlim_cur = 50;
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
            ASSERT_TRUE(StageFiles(folder, 20, 0644));
            const std::string failed = FirstFailedPlace(limits);
            EXPECT_EQ(failed, std::filesystem::canonical(folder).string() + "/f0");
            noMemory.reset();
            std::string blocked;
            EXPECT_FALSE(FileUtil::CanRunPendingRenames(blocked));
            EXPECT_EQ(blocked, failed);
        }
        EXPECT_EQ(WorkFiles(mRoot), std::vector<std::string>{});
        for (int i = 0; i < 20; ++i)
            EXPECT_FALSE(std::filesystem::exists(folder + "/f" + std::to_string(i))) << i;
    }
}

// The disk refuses every write of a call that stages many large files (here each is larger
// than the process may write): the files that failed on the workers are not all kept in memory
// until the call next looks at its renames, and the call fails with the first one's cause and
// leaves nothing.
TEST_F(FileWorkersTest, WritesThatFailOnTheWorkersAreNotAllKeptInMemory)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers keep freed memory for a while";
#endif
    const std::string folder = mRoot + "/refused";
    const std::string content(std::size_t(1) << 20, 'x');
    FileSizeLimit limits;
    {
        FileUtil::ScopedDeferredFlush call;
        ASSERT_TRUE(FileUtil::CreateWritePlaceFolders(folder + "/first"));
        const long long before = ResidentBytes();
        rlimit small = limits.previous;
        small.rlim_cur = 50;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        long long most = before;
        for (int i = 0; i < 128; ++i)
        {
            ASSERT_TRUE(FileUtil::StageNewFileInBackground(folder + "/f" + std::to_string(i), content.data(),
                                                           content.size(), 0644));
            most = std::max(most, ResidentBytes());
        }
        EXPECT_LT(most - before, 48LL << 20);
        const std::string failed = FirstFailedPlace(limits);
        EXPECT_EQ(failed, std::filesystem::canonical(folder).string() + "/f0");
    }
    EXPECT_EQ(WorkFiles(mRoot), std::vector<std::string>{});
}

// Every descriptor the process may open is taken while the workers write, so each of their
// writes fails: the calling thread gives back the folders the call keeps open and writes the
// files itself, as it does its own when short of descriptors, and the call places them all.
TEST_F(FileWorkersTest, WritesThatFailForWantOfDescriptorsAreDoneByTheCallingThread)
{
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour checks of this tree look at memory through a pipe: with no
    // descriptor left they take every object they check for a bad one.
    GTEST_SKIP() << "the sanitizers' own checks need descriptors this test takes";
#endif
    const std::string folder = mRoot + "/short";
    {
        FileUtil::ScopedDeferredFlush call;
        // Folders the call keeps, which it can give back.
        for (const char* other : {"a", "b", "c", "d"})
            ASSERT_TRUE(FileUtil::CreateWritePlaceFolders(mRoot + "/" + other + "/first"));
        ASSERT_TRUE(FileUtil::CreateWritePlaceFolders(folder + "/first"));
        FileTestSupport::TakenDescriptors descriptors;
        ASSERT_TRUE(descriptors.Any());
        ASSERT_TRUE(StageFiles(folder, 20, 0644));
        std::string failed;
        int error = 0;
        const bool writeFailed = FileUtil::TakeBackgroundWriteFailure(failed, error);
        descriptors.GiveBack();
        EXPECT_FALSE(writeFailed) << failed << ": " << std::strerror(error);
        ASSERT_TRUE(FileUtil::CanRunPendingRenames(failed)) << failed;
        ASSERT_TRUE(FileUtil::PublishPendingRenames(failed, error)) << failed << ": " << std::strerror(error);
    }
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(ReadWhole(folder + "/f" + std::to_string(i)), Content(i)) << i;
    EXPECT_EQ(WorkFiles(mRoot), std::vector<std::string>{});
}

// Memory runs out as every other task joins the queue: those run on the posting thread before
// the post returns, the others on the workers, and the wait for them all ends.
TEST(FileWorkersPostTest, ATaskThatCannotBeQueuedRunsOnThePostingThread)
{
    FileTestSupport::ReturnsWithinTimeLimit([] {
        const std::thread::id self = std::this_thread::get_id();
        std::vector<std::thread::id> ranOn(8);
        {
            FileWorkGroup group;
            for (std::size_t i = 0; i < ranOn.size(); ++i)
            {
                FileTestSupport::FailingFilePostsForTests failing(i % 2 == 0 ? 1 : 0);
                group.Post([&ranOn, &group, i] {
                    ranOn[i] = std::this_thread::get_id();
                    group.Done();
                });
                if (i % 2 == 0)
                {
                    EXPECT_EQ(ranOn[i], self) << i; // before the post returned
                }
            }
        }
        for (std::size_t i = 0; i < ranOn.size(); ++i)
            EXPECT_EQ(ranOn[i] == self, i % 2 == 0) << i;
    });
}

// Several threads post many short tasks at once, so that posts meet workers that were woken
// but are not running yet and workers going back to wait: every task runs and every wait
// ends (a wake-up lost between a post and a waiting worker would leave a task queued).
TEST(FileWorkersPostTest, ShortTasksPostedFromSeveralThreadsAtOnceAllRun)
{
    FileTestSupport::ReturnsWithinTimeLimit([] {
        constexpr int kPosters = 4;
        constexpr int kTasks = 5000;
        std::atomic<int> ran{0};
        std::vector<std::thread> posters;
        for (int p = 0; p < kPosters; ++p)
            posters.emplace_back([&ran] {
                FileWorkGroup group;
                for (int i = 0; i < kTasks; ++i)
                {
                    group.Post([&ran, &group] {
                        ran.fetch_add(1, std::memory_order_relaxed);
                        group.Done();
                    });
                    // Now and then the poster waits, so the workers run dry and wait again.
                    if (i % 97 == 0)
                        group.Wait();
                }
            });
        for (std::thread& poster : posters)
            poster.join();
        EXPECT_EQ(ran.load(), kPosters * kTasks);
    });
}

// A child forked after the parent's workers started has none of their threads: its own work
// still runs, and its wait ends.
TEST(FileWorkersForkTest, AForkedChildRunsItsOwnWork)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer cannot start threads in a child forked from a process with threads";
#endif
    {
        FileWorkGroup started;
        started.Post([&started] { started.Done(); });
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(PostedWorkRuns() ? 0 : 1);
    EXPECT_EQ(ChildExitStatus(child), 0);
}

// The machine gives the process no thread any more (here its address space has no room for
// one more stack): work posted runs on the posting thread, and the wait for it ends, instead
// of waiting for a task no thread will ever take.
TEST(FileWorkersForkTest, WorkRunsOnThePostingThreadWhenNoWorkerCanStart)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers need address space of their own a limit on it would take";
#endif
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // A child has no workers of its parent's; its first post starts them.
        try
        {
            std::ifstream status("/proc/self/status");
            std::string line;
            long long kib = -1;
            while (std::getline(status, line))
                if (line.rfind("VmSize:", 0) == 0)
                    kib = std::stoll(line.substr(7));
            if (kib <= 0)
                ::_exit(3);
            const rlimit room{static_cast<rlim_t>(kib + 1024) * 1024, RLIM_INFINITY};
            if (::setrlimit(RLIMIT_AS, &room) != 0)
                ::_exit(3);
            // Stacks set aside by threads that ended (the parent's too) are taken by threads
            // that never end, until no new one can start.
            bool full = false;
            for (int i = 0; i < 256 && !full; ++i)
            {
                try
                {
                    std::thread([] {
                        for (;;)
                            ::pause();
                    }).detach();
                }
                catch (const std::system_error&)
                {
                    full = true;
                }
            }
            if (!full)
                ::_exit(3);
            ::_exit(PostedWorkRuns() ? 0 : 1);
        }
        catch (...)
        {
            ::_exit(2);
        }
    }
    const int status = ChildExitStatus(child);
    if (status == 3)
        GTEST_SKIP() << "the child could still start a thread";
    EXPECT_EQ(status, 0);
}
} // namespace
