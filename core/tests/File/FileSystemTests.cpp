// The platform file system on a real disk folder: listing, counting, sizes, deleting, offset
// writes and reads in place (large offsets, concurrent writers, no descriptor left), paths
// confined to the root, the defaults and collections paths, and writes that fail on a full
// tmpfs without harming the file.
#include "File/FileSystem.h"
#include "FileWorkersForTests.h"
#include "TemporaryFolder.h"
#include "Util/FileUtil.h"
#include "../Support/WaitUntil.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <fcntl.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace
{
using Calliven::FileNode;
using Calliven::FileSystem;
using Calliven::FileUtil;
using namespace FileTestSupport;

/** The bytes this process has handed to write calls so far (wchar of /proc/self/io). */
uint64_t BytesWrittenByThisProcess()
{
    std::ifstream io("/proc/self/io");
    std::string field;
    uint64_t value = 0;
    while (io >> field >> value)
        if (field == "wchar:")
            return value;
    ADD_FAILURE() << "no wchar in /proc/self/io";
    return 0;
}

// The listing as indented text, entries sorted by name, names relative to root.
void Dump(const std::vector<FileNode>& nodes, const std::string& root, int depth, std::ostringstream& out)
{
    std::vector<const FileNode*> sorted;
    for (const auto& node : nodes)
        sorted.push_back(&node);
    std::sort(sorted.begin(), sorted.end(), [](const FileNode* a, const FileNode* b) { return a->name < b->name; });
    for (const FileNode* node : sorted)
    {
        out << std::string(static_cast<size_t>(depth) * 2, ' ') << node->name.substr(root.size() + 1);
        if (node->isFolder)
            out << "/\n";
        else
            out << " " << node->size << "\n";
        Dump(node->children, root, depth + 1, out);
    }
}

std::string Dump(const std::vector<FileNode>& nodes, const std::string& root)
{
    std::ostringstream out;
    Dump(nodes, root, 0, out);
    return out.str();
}

/** Makes folder the file system's root for the scope. */
class RootedAt
{
public:
    explicit RootedAt(const std::string& folder) : mSaved(FileSystem::GetInstance()->GetRootPath())
    {
        FileSystem::GetInstance()->SetRootPath(Poco::Path(folder));
    }
    ~RootedAt() { FileSystem::GetInstance()->SetRootPath(mSaved); }

private:
    Poco::Path mSaved;
};

class FileSystemTests : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // root: a.txt (3), b.bin (5), empty/, sub/c.txt (1), sub/deeper/d.txt (4)
        WriteWholeFile(mRoot / "a.txt", "abc");
        WriteWholeFile(mRoot / "b.bin", "12345");
        Poco::File(mRoot / "empty").createDirectories();
        Poco::File(mRoot / "sub/deeper").createDirectories();
        WriteWholeFile(mRoot / "sub/c.txt", "c");
        WriteWholeFile(mRoot / "sub/deeper/d.txt", "dddd");
    }

    FileSystem& mFileSystem = *FileSystem::GetInstance();
    TemporaryFolder mRoot;
    RootedAt mRootedAt{mRoot.GetPath()};
};

TEST_F(FileSystemTests, ListingsFlatRecursiveAndFoldersOnly)
{
    std::vector<FileNode> flat;
    ASSERT_TRUE(mFileSystem.GetFileList(Poco::Path(mRoot.GetPath()), flat, false));
    EXPECT_EQ(Dump(flat, mRoot.GetPath()), "a.txt 3\nb.bin 5\nempty/\nsub/\n");

    std::vector<FileNode> recursive;
    ASSERT_TRUE(mFileSystem.GetFileList(Poco::Path(mRoot.GetPath()), recursive, true));
    EXPECT_EQ(Dump(recursive, mRoot.GetPath()),
              "a.txt 3\nb.bin 5\nempty/\nsub/\n  sub/c.txt 1\n  sub/deeper/\n    sub/deeper/d.txt 4\n");

    // Folders only at the first level, everything below them.
    std::vector<FileNode> folders;
    ASSERT_TRUE(mFileSystem.GetFileOrFolderList(Poco::Path(mRoot.GetPath()), folders, true, true));
    EXPECT_EQ(Dump(folders, mRoot.GetPath()),
              "empty/\nsub/\n  sub/c.txt 1\n  sub/deeper/\n    sub/deeper/d.txt 4\n");

    std::vector<FileNode> foldersFlat;
    ASSERT_TRUE(mFileSystem.GetFileOrFolderList(Poco::Path(mRoot.GetPath()), foldersFlat, false, true));
    EXPECT_EQ(Dump(foldersFlat, mRoot.GetPath()), "empty/\nsub/\n");

    // A folder given relative to the root lists names relative to the root too.
    std::vector<FileNode> relative;
    ASSERT_TRUE(mFileSystem.GetFileList(Poco::Path("sub"), relative, true));
    EXPECT_EQ(Dump(relative, "sub"), "c.txt 1\ndeeper/\n  deeper/d.txt 4\n");
}

TEST_F(FileSystemTests, ListingAFileOrAMissingPathFailsAndLeavesTheListAlone)
{
    for (const std::string& path : {mRoot / "a.txt", mRoot / "missing", mRoot / "missing/deeper"})
    {
        SCOPED_TRACE(path);
        std::vector<FileNode> list(1);
        list[0].name = "kept";
        EXPECT_FALSE(mFileSystem.GetFileList(Poco::Path(path), list, true));
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].name, "kept");
    }
}

TEST_F(FileSystemTests, LinkedFoldersAreListedButNotEntered)
{
    // A link back to the root would make a listing that follows it endless.
    ASSERT_EQ(::symlink(mRoot.GetPath().c_str(), (mRoot / "sub/loop").c_str()), 0);
    std::vector<FileNode> list;
    ASSERT_TRUE(mFileSystem.GetFileList(Poco::Path(mRoot / "sub"), list, true));
    const std::string dump = Dump(list, mRoot.GetPath() + "/sub");
    EXPECT_EQ(dump, "c.txt 1\ndeeper/\n  deeper/d.txt 4\nloop/\n");
    EXPECT_EQ(FileUtil::CountFilesInPath(Poco::Path(mRoot / "sub"), true), 4);
    uint64_t size = 0;
    EXPECT_TRUE(mFileSystem.GetFolderSize(Poco::Path(mRoot / "sub"), true, size));
    EXPECT_EQ(size, 5u);
}

TEST(FileUtilTests, CountFilesCountsFilesAtAnyDepthAndFirstLevelFolders)
{
    TemporaryFolder root;
    WriteWholeFile(root / "one", "1");
    WriteWholeFile(root / "two", "2");
    Poco::File(root / "sub/deeper").createDirectories();
    WriteWholeFile(root / "sub/x", "");
    WriteWholeFile(root / "sub/y", "");
    WriteWholeFile(root / "sub/deeper/z", "");
    // Two files and a folder holding three: 5, or 6 with the folder counted (the folder
    // below the first level is never counted).
    EXPECT_EQ(FileUtil::CountFilesInPath(Poco::Path(root.GetPath()), false), 5);
    EXPECT_EQ(FileUtil::CountFilesInPath(Poco::Path(root.GetPath()), true), 6);
    EXPECT_EQ(FileUtil::CountFilesInPath(Poco::Path(root / "missing"), true), 0);
}

// A folder that cannot be opened raises what a directory iterator raises for it, taken as its
// path is written: a relative path whose first folder is named "~" is never the home folder's.
TEST(FileUtilTests, ListingAFolderThatCannotBeOpenedRaisesForThatFolder)
{
    TemporaryFolder home;
    Poco::File(home / "missing").createDirectories();
    WriteWholeFile(home / "missing/f", "");
    struct RestoredHome
    {
        const char* text = std::getenv("HOME");
        std::string saved = text != nullptr ? text : "";
        ~RestoredHome()
        {
            if (text != nullptr)
                ::setenv("HOME", saved.c_str(), 1);
            else
                ::unsetenv("HOME");
        }
    } restored;
    ASSERT_EQ(::setenv("HOME", home.GetPath().c_str(), 1), 0);
    ASSERT_FALSE(std::filesystem::exists("~"));
    EXPECT_THROW(FileUtil::ListFolder(home / "gone"), Poco::FileNotFoundException);
    EXPECT_THROW(FileUtil::ListFolder("~/missing"), Poco::FileNotFoundException);
    EXPECT_THROW(FileUtil::ListFolder(home / "missing/f"), Poco::OpenFileException);
}

// Entries that are no plain file or folder: a dangling link counts nothing and the entries
// listed after it still count; a link to a file and a pipe count as files, a link to a folder
// as a folder that is not entered. The count per folder agrees.
TEST(FileUtilTests, CountFilesGoesOnPastEntriesThatAreNoPlainFileOrFolder)
{
    TemporaryFolder root;
    for (int i = 0; i < 20; ++i)
        WriteWholeFile(root / ("f" + std::to_string(i)), "");
    Poco::File(root / "sub").createDirectories();
    WriteWholeFile(root / "sub/x", "");
    ASSERT_EQ(::symlink((root / "gone").c_str(), (root / "dangling").c_str()), 0);
    ASSERT_EQ(::symlink((root / "f0").c_str(), (root / "filelink").c_str()), 0);
    ASSERT_EQ(::symlink((root / "sub").c_str(), (root / "folderlink").c_str()), 0);
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    // 20 files, the pipe, the file link and sub/x; with the two folders 25.
    EXPECT_EQ(FileUtil::CountFilesInPath(Poco::Path(root.GetPath()), false), 23);
    EXPECT_EQ(FileUtil::CountFilesInPath(Poco::Path(root.GetPath()), true), 25);
    std::unordered_map<std::string, int> counts;
    FileUtil::CountFilesPerFolder(Poco::Path(root.GetPath()), counts);
    EXPECT_EQ(counts[root.GetPath()], 25);
    EXPECT_EQ(counts[root / "sub"], 1);
    EXPECT_EQ(counts.count(root / "folderlink"), 0u);
}

TEST_F(FileSystemTests, FolderAndFileSizes)
{
    uint64_t size = 99;
    ASSERT_TRUE(mFileSystem.GetFolderSize(Poco::Path(mRoot.GetPath()), false, size));
    EXPECT_EQ(size, 8u);
    ASSERT_TRUE(mFileSystem.GetFolderSize(Poco::Path(mRoot.GetPath()), true, size));
    EXPECT_EQ(size, 13u);
    ASSERT_TRUE(mFileSystem.GetFolderSize(Poco::Path(mRoot / "empty"), true, size));
    EXPECT_EQ(size, 0u);

    size = 99;
    EXPECT_FALSE(mFileSystem.GetFolderSize(Poco::Path(mRoot / "a.txt"), true, size));
    EXPECT_FALSE(mFileSystem.GetFolderSize(Poco::Path(mRoot / "missing"), true, size));
    EXPECT_EQ(size, 99u);

    ASSERT_TRUE(mFileSystem.GetFileSize(Poco::Path(mRoot / "b.bin"), size));
    EXPECT_EQ(size, 5u);
    EXPECT_FALSE(mFileSystem.GetFileSize(Poco::Path(mRoot / "sub"), size));
    EXPECT_FALSE(mFileSystem.GetFileSize(Poco::Path(mRoot / "missing"), size));
}

TEST_F(FileSystemTests, DeletingFilesAndFolders)
{
    EXPECT_FALSE(mFileSystem.DeleteFile(Poco::Path(mRoot / "sub"), false));
    EXPECT_TRUE(Poco::File(mRoot / "sub/deeper/d.txt").exists());

    EXPECT_TRUE(mFileSystem.DeleteFile(Poco::Path(mRoot / "empty"), false));
    EXPECT_TRUE(mFileSystem.DeleteFile(Poco::Path(mRoot / "a.txt"), false));
    EXPECT_TRUE(mFileSystem.DeleteFile(Poco::Path(mRoot / "sub"), true));
    EXPECT_FALSE(mFileSystem.DeleteFile(Poco::Path(mRoot / "missing"), true));
    EXPECT_EQ(ListNames(mRoot.GetPath()), "b.bin;");
}

TEST_F(FileSystemTests, OffsetWritesLeaveAZeroGapAndReadsCheckTheFileLength)
{
    const Poco::Path path(mRoot / "new/folder/data.bin");
    ASSERT_TRUE(mFileSystem.WriteFile(path, 0, "abcd"));  // folders are created
    ASSERT_TRUE(mFileSystem.WriteFile(path, 10, "XY"));
    EXPECT_EQ(ReadWholeFile(path.toString()), std::string("abcd\0\0\0\0\0\0XY", 12));
    ASSERT_TRUE(mFileSystem.WriteFile(path, 1, "Q"));  // inside: the rest stays
    EXPECT_EQ(ReadWholeFile(path.toString()), std::string("aQcd\0\0\0\0\0\0XY", 12));
    EXPECT_EQ(ListNames(mRoot / "new/folder"), "data.bin;");  // no file left beside it

    std::string bytes = "untouched";
    EXPECT_TRUE(mFileSystem.ReadFile(path, 10, 2, bytes));
    EXPECT_EQ(bytes, "XY");
    EXPECT_TRUE(mFileSystem.ReadFile(path, 12, 0, bytes));
    EXPECT_EQ(bytes, "");

    WriteWholeFile(mRoot / "fifty", std::string(50, 'f'));
    struct Case
    {
        int64_t offset;
        int64_t size;
    };
    for (const Case c : {Case{0, 100}, Case{49, 2}, Case{51, 0}, Case{-1, 1}, Case{0, -1},
                         Case{0, int64_t(1) << 62}, Case{int64_t(1) << 62, int64_t(1) << 62}})
    {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.size));
        bytes = "untouched";
        EXPECT_FALSE(mFileSystem.ReadFile(Poco::Path(mRoot / "fifty"), c.offset, c.size, bytes));
        EXPECT_EQ(bytes, "untouched");
    }
    EXPECT_FALSE(mFileSystem.ReadFile(Poco::Path(mRoot / "missing"), 0, 1, bytes));
}

TEST_F(FileSystemTests, WritesInPlaceAtOffsetsFrom2GiBAndKeepTheFileMode)
{
    const Poco::Path path(mRoot / "a.txt");
    EXPECT_FALSE(mFileSystem.WriteFile(path, -1, "x"));
    EXPECT_EQ(ReadWholeFile(path.toString()), "abc");

    ASSERT_EQ(::chmod(path.toString().c_str(), 0640), 0);
    struct stat before;
    ASSERT_EQ(::stat(path.toString().c_str(), &before), 0);
    ASSERT_TRUE(mFileSystem.WriteFile(path, 3, "def"));
    struct stat after;
    ASSERT_EQ(::stat(path.toString().c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file itself is written, not a copy";
    EXPECT_EQ(ReadWholeFile(path.toString()), "abcdef");

    // A sparse file with one byte past 2 GiB: the offset is not cut to 32 bits.
    const Poco::Path sparse(mRoot / "sparse.bin");
    const int64_t far = int64_t(1) << 31;
    ASSERT_TRUE(mFileSystem.WriteFile(sparse, 0, "head"));
    ASSERT_TRUE(mFileSystem.WriteFile(sparse, far, "Z"));
    uint64_t size = 0;
    ASSERT_TRUE(mFileSystem.GetFileSize(sparse, size));
    EXPECT_EQ(size, static_cast<uint64_t>(far) + 1);
    std::string bytes;
    ASSERT_TRUE(mFileSystem.ReadFile(sparse, far - 1, 2, bytes));
    EXPECT_EQ(bytes, std::string("\0Z", 2));
    ASSERT_TRUE(mFileSystem.ReadFile(sparse, 0, 4, bytes));
    EXPECT_EQ(bytes, "head");
}

TEST_F(FileSystemTests, WritesWithoutFreeDescriptorsFailOrKeepTheRestOfTheFile)
{
    const std::string path = mRoot / "kept.bin";
    const std::string previous(1000, 'k');
    WriteWholeFile(path, previous);

    // Fill the descriptor table; try with none free, then with exactly one free (enough for
    // the file itself, not for a second look at it). The calls go through a plain reference
    // taken first: with no descriptor free, the undefined-behaviour sanitizer cannot look at
    // the fixture's dynamic type on a member access (it probes memory through a pipe).
    FileSystem& fileSystem = mFileSystem;
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> held;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        held.push_back(fd);
    const bool withNone = fileSystem.WriteFile(Poco::Path(path), 500, "NONE");
    ::close(held.back());
    held.pop_back();
    const bool withOne = fileSystem.WriteFile(Poco::Path(path), 0, "twelve bytes");
    for (const int fd : held)
        ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_FALSE(withNone);
    EXPECT_TRUE(withOne);
    EXPECT_EQ(ReadWholeFile(path), "twelve bytes" + previous.substr(12));
}

// Short of descriptors the write falls back to opening by path, where a folder on the way
// swapped for a link would have a new file made outside the root before any check: that way
// never creates a file, even below the root.
TEST_F(FileSystemTests, WithOneFreeDescriptorAMissingFileIsNeverCreatedByItsPath)
{
    const std::string path = mRoot / "missing.bin";
    FileSystem& fileSystem = mFileSystem;
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> held;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        held.push_back(fd);
    ::close(held.back());
    held.pop_back();
    const bool written = fileSystem.WriteFile(Poco::Path(path), 0, "new");
    for (const int fd : held)
        ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_FALSE(written);
    struct stat info;
    EXPECT_NE(::lstat(path.c_str(), &info), 0) << "made by its path";
}

TEST_F(FileSystemTests, ChunkedWritesLandInPlaceAndWritersAtOtherOffsetsAreKept)
{
    // 32 MiB in 64 KiB chunks, as a remote client uploads a file.
    const Poco::Path big(mRoot / "big.bin");
    const std::string chunk(64 * 1024, 'c');
    const uint64_t writtenBefore = BytesWrittenByThisProcess();
    for (int64_t offset = 0; offset < 32 * 1024 * 1024; offset += static_cast<int64_t>(chunk.size()))
        ASSERT_TRUE(mFileSystem.WriteFile(big, offset, chunk));
    // Each chunk lands in place: the file's bytes are written once. Rewriting the file per
    // chunk would write 8 GiB. (How fast the upload is: FileSystemWriteBenchmark.)
    const uint64_t written = BytesWrittenByThisProcess() - writtenBefore;
    EXPECT_GE(written, 32u * 1024 * 1024);
    EXPECT_LT(written, 2u * 32 * 1024 * 1024);
    uint64_t size = 0;
    ASSERT_TRUE(mFileSystem.GetFileSize(big, size));
    EXPECT_EQ(size, 32u * 1024 * 1024);

    // Two writers at disjoint offsets of one file: both sets of bytes stay.
    const Poco::Path shared(mRoot / "shared.bin");
    constexpr int kChunks = 200;
    auto writer = [&](char letter, int first) {
        for (int i = first; i < kChunks; i += 2)
            EXPECT_TRUE(mFileSystem.WriteFile(shared, i * 100, std::string(100, letter)));
    };
    std::thread even(writer, 'e', 0);
    std::thread odd(writer, 'o', 1);
    even.join();
    odd.join();
    const std::string content = ReadWholeFile(shared.toString());
    ASSERT_EQ(content.size(), static_cast<size_t>(kChunks) * 100);
    for (int i = 0; i < kChunks; ++i)
        EXPECT_EQ(content.substr(static_cast<size_t>(i) * 100, 100), std::string(100, i % 2 == 0 ? 'e' : 'o'))
            << "chunk " << i;
}

TEST_F(FileSystemTests, SynchronizeAfterWrittenFilesWereRemovedOrRenamedStillSucceeds)
{
    // Written files wait for the next Synchronize to be flushed; one that is gone by then
    // holds nothing to flush and is no failure, and the files still there keep their bytes.
    ASSERT_TRUE(mFileSystem.WriteFile(Poco::Path(mRoot / "kept.bin"), 0, "kept"));
    ASSERT_TRUE(mFileSystem.WriteFile(Poco::Path(mRoot / "kept.bin"), 4, " too"));
    ASSERT_TRUE(mFileSystem.WriteFile(Poco::Path(mRoot / "removed.bin"), 0, "gone"));
    ASSERT_TRUE(mFileSystem.WriteFile(Poco::Path(mRoot / "sub/moved.bin"), 0, "moved"));
    ASSERT_TRUE(mFileSystem.DeleteFile(Poco::Path(mRoot / "removed.bin"), false));
    ASSERT_EQ(::rename((mRoot / "sub/moved.bin").c_str(), (mRoot / "sub/elsewhere.bin").c_str()), 0);
    EXPECT_TRUE(mFileSystem.Synchronize());
    EXPECT_EQ(ReadWholeFile(mRoot / "kept.bin"), "kept too");
    EXPECT_EQ(ReadWholeFile(mRoot / "sub/elsewhere.bin"), "moved");
    EXPECT_TRUE(mFileSystem.Synchronize()) << "nothing left to flush";
}

TEST_F(FileSystemTests, WhatSynchronizeCouldNotFlushIsReportedAndStaysToBeFlushed)
{
    // With no descriptor free neither the written file nor the internal folder can be opened
    // to be flushed: Synchronize fails, and so does every later one until the file could be
    // flushed, never reporting a file on disk that is not. The calls go through a plain
    // reference (see above).
    FileSystem& fileSystem = mFileSystem;
    Poco::File(fileSystem.GetInternalRootPath()).createDirectories();
    const auto synchronizeWithNoDescriptorFree = [&fileSystem](int times) {
        std::vector<bool> results;
        struct rlimit saved;
        EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        struct rlimit low = saved;
        low.rlim_cur = 64;
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        std::vector<int> held;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            held.push_back(fd);
        for (int i = 0; i < times; ++i)
            results.push_back(fileSystem.Synchronize());
        for (const int fd : held)
            ::close(fd);
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
        return results;
    };

    ASSERT_TRUE(fileSystem.WriteFile(Poco::Path(mRoot / "upload.bin"), 0, "chunk"));
    EXPECT_EQ(synchronizeWithNoDescriptorFree(2), (std::vector<bool>{false, false}))
        << "the second call must not forget the file the first could not flush";
    EXPECT_TRUE(fileSystem.Synchronize());
    EXPECT_EQ(ReadWholeFile(mRoot / "upload.bin"), "chunk");

    // Nothing written since: the internal folder alone cannot be flushed either.
    EXPECT_EQ(synchronizeWithNoDescriptorFree(1), std::vector<bool>{false});
    EXPECT_TRUE(fileSystem.Synchronize());
}

TEST_F(FileSystemTests, AWrittenFileSwappedForAFifoFailsTheFlushAtOnceWithItsOwnCause)
{
    // A file written in place is a FIFO by the time of the flush: opening it to flush must not
    // wait for a writer that never comes. The flush fails with the cause of the call that
    // failed (a FIFO cannot be flushed), keeps the path for the next call, and succeeds once
    // the FIFO is gone.
    const std::string fifo = mRoot / "upload.bin";
    ASSERT_TRUE(mFileSystem.WriteFile(Poco::Path(fifo), 0, "chunk"));
    ASSERT_EQ(::unlink(fifo.c_str()), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    FileSystem& fileSystem = mFileSystem;
    std::atomic<bool> done{false};
    bool flushed = true;
    int error = 0;
    std::thread flusher([&] {
        flushed = fileSystem.Synchronize(&error);
        done = true;
    });
    const bool ended = Calliven::Testing::WaitUntil([&] { return done.load(); });
    // A writer lets a waiting open through, so the thread ends before the test does.
    const int writer = ended ? -1 : ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    flusher.join();
    if (writer >= 0)
        ::close(writer);
    // A flush that waited would wait again below, with no writer to let it through.
    ASSERT_TRUE(ended) << "the flush waits on the FIFO";
    EXPECT_FALSE(flushed);
    EXPECT_EQ(error, EINVAL) << std::strerror(error);
    EXPECT_FALSE(fileSystem.Synchronize()) << "the path stays to be flushed";
    ASSERT_EQ(::unlink(fifo.c_str()), 0);
    EXPECT_TRUE(fileSystem.Synchronize());
}

TEST_F(FileSystemTests, PathsOutsideTheRootAreRefused)
{
    TemporaryFolder outside;
    WriteWholeFile(outside / "secret", "secret");
    const std::string escape = "../" + Poco::Path(outside.GetPath()).getFileName() + "/secret";
    for (const std::string& path : {escape, std::string("sub/../../") + escape.substr(3), outside / "secret",
                                    std::string("/etc/passwd"), mRoot / "sub/../../x", std::string("../"),
                                    mRoot.GetPath() + "x/secret"})
    {
        SCOPED_TRACE(path);
        std::string bytes = "untouched";
        EXPECT_FALSE(mFileSystem.ReadFile(Poco::Path(path), 0, 1, bytes));
        EXPECT_EQ(bytes, "untouched");
        EXPECT_FALSE(mFileSystem.WriteFile(Poco::Path(path), 0, "x"));
        EXPECT_FALSE(mFileSystem.DeleteFile(Poco::Path(path), true));
        std::vector<FileNode> list;
        EXPECT_FALSE(mFileSystem.GetFileList(Poco::Path(Poco::Path(path).parent()), list, true));
        EXPECT_TRUE(list.empty());
        uint64_t size = 99;
        EXPECT_FALSE(mFileSystem.GetFileSize(Poco::Path(path), size));
        EXPECT_FALSE(mFileSystem.GetFolderSize(Poco::Path(Poco::Path(path).parent()), true, size));
        EXPECT_EQ(size, 99u);
    }
    EXPECT_EQ(ReadWholeFile(outside / "secret"), "secret");
    EXPECT_EQ(ListNames(outside.GetPath()), "secret;");
    EXPECT_FALSE(mFileSystem.DeleteFile(Poco::Path(mRoot.GetPath()), true)) << "the root itself stays";
    EXPECT_FALSE(mFileSystem.DeleteFile(Poco::Path(""), true));

    // Relative paths lie below the root; ".." that stays inside is fine.
    ASSERT_TRUE(mFileSystem.WriteFile(Poco::Path("sub/deeper/../new.txt"), 0, "new"));
    EXPECT_EQ(ReadWholeFile(mRoot / "sub/new.txt"), "new");
    std::string bytes;
    ASSERT_TRUE(mFileSystem.ReadFile(Poco::Path("./a.txt"), 0, 3, bytes));
    EXPECT_EQ(bytes, "abc");
    EXPECT_TRUE(mFileSystem.DeleteFile(Poco::Path("sub/new.txt"), false));
}

TEST_F(FileSystemTests, LinksBelowTheRootThatLeadOutsideAreRefused)
{
    // A folder link and a file link inside the root, both leading out of it (as a restored
    // archive may hold them).
    TemporaryFolder outside;
    WriteWholeFile(outside / "secret", "secret");
    ASSERT_EQ(::symlink(outside.GetPath().c_str(), (mRoot / "out").c_str()), 0);
    ASSERT_EQ(::symlink((outside / "secret").c_str(), (mRoot / "secret-link").c_str()), 0);
    ASSERT_EQ(::symlink((outside / "missing").c_str(), (mRoot / "dangling").c_str()), 0);
    for (const std::string& path : {std::string("out/secret"), mRoot / "out/secret", std::string("out/new"),
                                    std::string("out/deeper/new"), std::string("secret-link"), std::string("dangling")})
    {
        SCOPED_TRACE(path);
        std::string bytes = "untouched";
        EXPECT_FALSE(mFileSystem.ReadFile(Poco::Path(path), 0, 1, bytes));
        EXPECT_EQ(bytes, "untouched");
        EXPECT_FALSE(mFileSystem.WriteFile(Poco::Path(path), 0, "x"));
        uint64_t size = 99;
        EXPECT_FALSE(mFileSystem.GetFileSize(Poco::Path(path), size));
        EXPECT_EQ(size, 99u);
    }
    EXPECT_FALSE(mFileSystem.DeleteFile(Poco::Path("out/secret"), false));
    std::vector<FileNode> list;
    EXPECT_FALSE(mFileSystem.GetFileList(Poco::Path("out"), list, true));
    uint64_t size = 99;
    EXPECT_FALSE(mFileSystem.GetFolderSize(Poco::Path("out"), true, size));
    EXPECT_EQ(ReadWholeFile(outside / "secret"), "secret");
    EXPECT_EQ(ListNames(outside.GetPath()), "secret;");

    // The links themselves lie below the root: removing one leaves what it leads to.
    EXPECT_TRUE(mFileSystem.DeleteFile(Poco::Path("secret-link"), false));
    EXPECT_EQ(ReadWholeFile(outside / "secret"), "secret");

    // A link that stays inside the root is followed as before.
    ASSERT_EQ(::symlink("sub", (mRoot / "inside").c_str()), 0);
    ASSERT_TRUE(mFileSystem.WriteFile(Poco::Path("inside/via-link.txt"), 0, "in"));
    EXPECT_EQ(ReadWholeFile(mRoot / "sub/via-link.txt"), "in");
}

// The walk down to a place's folder steps only down: a place below the root's real place by its
// text whose "." or ".." entries lead back up is refused, and nothing is made or touched
// outside the root.
TEST_F(FileSystemTests, AConfinedFolderIsNeverReachedByStepsBackUp)
{
    TemporaryFolder outside;
    char real[PATH_MAX];
    ASSERT_NE(::realpath(mRoot.GetPath().c_str(), real), nullptr);
    const std::string root = real;
    const std::string back = "/sub/../../" + Poco::Path(outside.GetPath()).getFileName();
    const std::string away = Poco::Path(outside.GetPath()).parent().toString();
    // Climbs from the root to the outside folder's parent, whatever lies between.
    std::string up;
    for (std::size_t depth = Poco::Path(root).depth() + 1; depth > 0; --depth)
        up += "/..";
    // The system calls end a name at its first NUL: "..\0" would be taken for a folder below.
    const std::string dotDot("/..\0", 4);
    for (const std::string& place : {root + back + "/made/x", root + back + "/x", root + up + away + "/x",
                                     root + "/sub/..", root + "/sub/.", root + "/./sub/x", root + dotDot + "/x",
                                     root + "/sub" + dotDot + dotDot + "/x", root + dotDot, root + "/sub" + dotDot})
    {
        SCOPED_TRACE(::testing::PrintToString(place));
        std::string name;
        errno = 0;
        const int folder = mFileSystem.OpenConfinedFolder(place, name, true);
        if (folder >= 0)
            ::close(folder);
        EXPECT_LT(folder, 0);
        EXPECT_EQ(errno, EPERM);
    }
    EXPECT_EQ(ListNames(outside.GetPath()), "");
}

// A folder opened from its parent's descriptor is the one the walk from the root would open,
// made where the walk would make it: a link or a file at the entry is refused as the walk
// refuses it, an entry that steps back up or a parent taken for another folder gives EPERM, and
// a parent moved out of the root, or swapped for a link, has nothing looked up or made in it.
TEST_F(FileSystemTests, AFolderOpenedFromItsParentIsTheOneTheWalkFromTheRootOpens)
{
    TemporaryFolder outside;
    char real[PATH_MAX];
    ASSERT_NE(::realpath(mRoot.GetPath().c_str(), real), nullptr);
    const std::string root = real;
    std::filesystem::create_directory_symlink(root + "/sub/deeper", root + "/sub/inner");
    std::string place;
    bool confined = false;
    ASSERT_TRUE(mFileSystem.GetConfinedWritePlace(root + "/sub/x", place, confined));
    std::string name;
    const int parent = mFileSystem.OpenConfinedFolder(root + "/sub/x", name, false);
    ASSERT_GE(parent, 0);

    struct Case
    {
        std::string parentPlace;
        std::string entry;
        bool create;
        int error; // 0: opens
        bool made;
    };
    const Case cases[] = {
        {root + "/sub", "deeper", false, 0, false},
        {root + "/sub", "made", true, 0, true},
        {root + "/sub", "made", true, 0, false},
        {root + "/sub", "missing", false, ENOENT, false},
        {root + "/sub", "c.txt", true, ENOTDIR, false},
        // As the walk's last step opens a link: O_NOFOLLOW with O_DIRECTORY.
        {root + "/sub", "inner", true, ENOTDIR, false},
        {root + "/sub", "..", true, EPERM, false},
        {root + "/sub", ".", true, EPERM, false},
        {root + "/sub", "", true, EPERM, false},
        {root + "/sub", "deeper/x", true, EPERM, false},
        {root + "/sub", std::string("x\0y", 3), true, EPERM, false},
        // The descriptor is not the folder its text names.
        {root + "/empty", "made2", true, EPERM, false},
        {root, "made3", true, EPERM, false},
        {outside.GetPath(), "made4", true, EPERM, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::PrintToString(c.parentPlace + " " + c.entry));
        bool made = !c.made;
        errno = 0;
        const int folder = mFileSystem.OpenConfinedSubfolder(parent, c.parentPlace, c.entry, c.create, &made);
        const int error = folder >= 0 ? 0 : errno;
        if (folder >= 0)
        {
            struct stat opened;
            struct stat walked;
            ASSERT_EQ(::fstat(folder, &opened), 0);
            ASSERT_EQ(::stat((root + "/sub/" + c.entry).c_str(), &walked), 0);
            EXPECT_EQ(opened.st_ino, walked.st_ino);
            ::close(folder);
        }
        EXPECT_EQ(error, c.error) << std::strerror(error);
        EXPECT_EQ(made, c.made);
    }
    EXPECT_EQ(ListNames(root + "/sub"), "c.txt;deeper;inner;made;");
    EXPECT_EQ(ListNames(root), "a.txt;b.bin;empty;sub;");

    // The parent moved out of the root, then a link put at its name: neither is looked in.
    ASSERT_EQ(::rename((root + "/sub").c_str(), (outside / "sub").c_str()), 0);
    for (const bool linked : {false, true})
    {
        SCOPED_TRACE(linked ? "swapped for a link" : "moved out");
        if (linked)
            std::filesystem::create_directory_symlink(outside / "sub", root + "/sub");
        errno = 0;
        bool made = true;
        EXPECT_LT(mFileSystem.OpenConfinedSubfolder(parent, root + "/sub", "new", true, &made), 0);
        EXPECT_EQ(errno, EPERM);
        EXPECT_FALSE(made);
        EXPECT_LT(mFileSystem.OpenConfinedSubfolder(parent, root + "/sub", "deeper", false), 0);
    }
    EXPECT_EQ(ListNames(outside / "sub"), "c.txt;deeper;inner;made;");
    ::close(parent);
}

// A folder the user may search but not read lets the walk through it, as the system's own
// lookups do: below it a folder opens whether it is there already or is made by the walk, and
// only the last folder, which is read, must be readable. Run by another user than root, who
// may read any folder.
TEST_F(FileSystemTests, AConfinedFolderBelowAFolderThatCanOnlyBeSearchedOpensAsTheSystemWould)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user is taken on by root";
    char real[PATH_MAX];
    ASSERT_NE(::realpath(mRoot.GetPath().c_str(), real), nullptr);
    const std::string root = real;
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    Poco::File(root + "/locked/open").createDirectories();
    ASSERT_EQ(::chmod((root + "/locked").c_str(), 0711), 0);
    ASSERT_EQ(::chmod((root + "/locked/open").c_str(), 0777), 0);
    struct Case
    {
        std::string place;
        bool create;
        int error; // 0: opens
    };
    const Case cases[] = {
        {root + "/locked/open/x", false, 0},
        {root + "/locked/open/made/x", true, 0},
        {root + "/locked/open/missing/x", false, ENOENT},
        {root + "/locked/x", false, EACCES},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.place);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
                ::_exit(100);
            std::string name;
            errno = 0;
            const int folder = mFileSystem.OpenConfinedFolder(c.place, name, c.create);
            ::_exit(folder >= 0 ? 0 : (errno > 0 && errno < 100 ? errno : 99));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.error) << std::strerror(WEXITSTATUS(status));
    }
    EXPECT_TRUE(std::filesystem::is_directory(root + "/locked/open/made"));
}

TEST_F(FileSystemTests, NamesWithANulCharacterAreRefused)
{
    // The system calls end a name at its first NUL: "..\0x" below the root would reach the
    // root's parent, which the check by name takes for an entry of the root.
    Poco::File(mRoot / "jail").createDirectories();
    WriteWholeFile(mRoot / "jail/inside.txt", "in");
    RootedAt jailed(mRoot / "jail");
    const std::string dotDot("..\0x", 4);
    for (const std::string& path : {dotDot, dotDot + "/a.txt", std::string("inside.txt\0", 11),
                                    mRoot / "jail/" + dotDot})
    {
        SCOPED_TRACE(::testing::PrintToString(path));
        std::vector<FileNode> list;
        EXPECT_FALSE(mFileSystem.GetFileList(Poco::Path(path), list, false));
        EXPECT_TRUE(list.empty());
        uint64_t size = 99;
        EXPECT_FALSE(mFileSystem.GetFolderSize(Poco::Path(path), true, size));
        EXPECT_FALSE(mFileSystem.GetFileSize(Poco::Path(path), size));
        std::string bytes;
        EXPECT_FALSE(mFileSystem.ReadFile(Poco::Path(path), 0, 1, bytes));
        EXPECT_FALSE(mFileSystem.WriteFile(Poco::Path(path), 0, "x"));
        EXPECT_FALSE(mFileSystem.DeleteFile(Poco::Path(path), true));
    }
    EXPECT_EQ(ReadWholeFile(mRoot / "a.txt"), "abc") << "the root's parent is left alone";
    EXPECT_EQ(ReadWholeFile(mRoot / "jail/inside.txt"), "in");
}

TEST(FileSystemFullDiskTests, AWriteThatDoesNotFitLeavesTheFileUnchanged)
{
    SmallTmpfs disk(64);
    if (!disk.IsMounted())
        GTEST_SKIP() << "mounting a tmpfs needs root";
    RootedAt rooted(disk / "");
    FileSystem& fileSystem = *FileSystem::GetInstance();

    const std::string previous(40 * 1024, 'p');
    const Poco::Path path(disk / "sound.bin");
    ASSERT_TRUE(fileSystem.WriteFile(path, 0, previous));

    // Room is reserved before writing: growing past the disk fails with no byte changed.
    EXPECT_FALSE(fileSystem.WriteFile(path, 30 * 1024, std::string(40 * 1024, 'n')));
    EXPECT_EQ(ReadWholeFile(path.toString()), previous);
    EXPECT_EQ(ListNames(disk / ""), "sound.bin;");

    // Overwriting in place needs no room beside the file.
    EXPECT_TRUE(fileSystem.WriteFile(path, 0, std::string(40 * 1024, 'n')));
    EXPECT_EQ(ReadWholeFile(path.toString()), std::string(40 * 1024, 'n'));
}

TEST(FileSystemPathTests, DefaultsAndCollectionsPathsFollowTheRoot)
{
    FileSystem& fileSystem = *FileSystem::GetInstance();
    const Poco::Path savedRoot = fileSystem.GetRootPath();

    fileSystem.SetRootPath(Poco::Path());
    EXPECT_EQ(fileSystem.GetInternalRootPath().toString(), "");
    EXPECT_EQ(fileSystem.GetCollectionsPath().toString(), "");
    EXPECT_EQ(fileSystem.GetDefaultsFilePathForType("User", "Program").toString(), "Defaults/User/Program.defaults");
    EXPECT_EQ(fileSystem.GetDefaultsPath("Factory").toString(), "Defaults/Factory/");

    fileSystem.SetRootPath(Poco::Path("/data/"));
    EXPECT_EQ(fileSystem.GetInternalRootPath().toString(), "/data/Internal/");
    EXPECT_EQ(fileSystem.GetCollectionsPath().toString(), "/data/Internal/Collections/");
    EXPECT_EQ(fileSystem.GetDefaultsFilePathForType("Factory", "MidiSync").toString(),
              "/data/Internal/Defaults/Factory/MidiSync.defaults");

    fileSystem.SetRootPath(savedRoot);
}

TEST(FileSystemPathTests, TheInstanceIsOneAndIsReplacedAfterDeletion)
{
    FileSystem* first = FileSystem::GetInstance();
    EXPECT_EQ(FileSystem::GetInstance(), first);
    int64_t bytes = 0;
    EXPECT_FALSE(first->GetAvailableUserStorageSpace(bytes, 0));  // no product in tests
    EXPECT_TRUE(first->Synchronize());
    delete first;
    FileSystem* second = FileSystem::GetInstance();
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(second->GetRootPath().toString(), "");
}
// A write below the root lands below the folder the root leads to now: through plain, missing
// and inner linked folders; never through a folder linked out; and after the link to the root
// is changed, below its new folder, where reads by name look.
TEST(FileSystemConfinementTests, AWritePlaceFollowsTheRootAndNeverLeavesIt)
{
    TemporaryFolder folder;
    const std::string base = folder.GetPath();
    for (const char* made : {"A/sub/deeper", "B/sub", "Outside"})
        std::filesystem::create_directories(base + "/" + made);
    std::filesystem::create_directory_symlink(base + "/A", base + "/Root");
    std::filesystem::create_directory_symlink(base + "/A/sub/deeper", base + "/A/sub/inner");
    std::filesystem::create_directory_symlink(base + "/Outside", base + "/A/sub/out");
    RootedAt rooted(base + "/Root/");
    const FileSystem& fileSystem = *FileSystem::GetInstance();

    struct Case
    {
        std::string path;
        bool allowed;
        std::string place;
    };
    const Case cases[] = {
        {base + "/Root/sub/x", true, base + "/A/sub/x"},
        {base + "/Root/new/deeper/x", true, base + "/A/new/deeper/x"},
        {base + "/A/sub/x", true, base + "/A/sub/x"},
        {base + "/Root/sub/inner/x", true, base + "/A/sub/deeper/x"},
        {base + "/Root/sub/out/x", false, ""},
        {base + "/Root/sub/out/missing/x", false, ""},
        {base + "/Root/../Outside/x", true, base + "/Root/../Outside/x"}, // not below the root: left as given
    };
    for (int round = 0; round < 2; ++round)
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.path);
            std::string place;
            bool confined = false;
            ASSERT_EQ(fileSystem.GetConfinedWritePlace(c.path, place, confined), c.allowed);
            if (c.allowed)
            {
                EXPECT_EQ(place, c.place);
            }
        }

    std::string place;
    bool confined = false;
    std::filesystem::remove(base + "/Root");
    std::filesystem::create_directory_symlink(base + "/B", base + "/Root");
    ASSERT_TRUE(fileSystem.GetConfinedWritePlace(base + "/Root/sub/x", place, confined));
    EXPECT_TRUE(confined);
    EXPECT_EQ(place, base + "/B/sub/x");
}

// Within a call the folders already looked up, and their parents, are remembered: every place
// still resolves as the full resolution gives it, in the order a call meets them. A link beside
// a remembered folder is followed within the root or refused, and the root's own parent is
// never taken for a folder below it.
TEST(FileSystemConfinementTests, ACallsRememberedFoldersResolveAsTheFullResolution)
{
    TemporaryFolder folder;
    const std::string base = folder.GetPath();
    for (const char* made : {"A/sub/deeper", "A/other", "Outside"})
        std::filesystem::create_directories(base + "/" + made);
    std::filesystem::create_directory_symlink(base + "/A", base + "/Root");
    std::filesystem::create_directory_symlink(base + "/A/other", base + "/A/sub/inner");
    std::filesystem::create_directory_symlink(base + "/Outside", base + "/A/sub/out");
    RootedAt rooted(base + "/Root/");
    const FileSystem& fileSystem = *FileSystem::GetInstance();

    FileUtil::ScopedDeferredFlush call;
    for (const std::string& path :
         {base + "/Root/x", base + "/Outside/x", base + "/x", base + "/Root/sub/inner/x", base + "/Root/sub/x",
          base + "/Root/sub/out/x", base + "/Root/new/x", base + "/Root/sub/deeper/x", base + "/A/sub/y"})
    {
        SCOPED_TRACE(path);
        std::string expected;
        bool expectedConfined = false;
        const bool allowed = fileSystem.GetConfinedWritePlace(path, expected, expectedConfined);
        std::string place;
        bool confined = false;
        ASSERT_EQ(FileUtil::ResolveWritePlace(path, place, &confined), allowed);
        EXPECT_EQ(confined, expectedConfined);
        if (allowed && expectedConfined)
        {
            EXPECT_EQ(place, expected);
        }
    }
}

// Within a call, a place whose text holds a NUL is refused as the full resolution refuses it,
// also beside folders the call remembered: the system calls would end the name at the NUL, and
// "..\0" would lead from the root to its parent. A file beside the root is neither removed nor
// changed, and nothing is staged there.
TEST(FileSystemConfinementTests, ACallRefusesAPlaceWhoseTextHoldsANul)
{
    TemporaryFolder folder;
    const std::string base = folder.GetPath();
    std::filesystem::create_directories(base + "/Root/sub");
    WriteWholeFile(base + "/beside", "beside");
    ::chmod((base + "/beside").c_str(), 0644);
    RootedAt rooted(base + "/Root/");
    FileWorkersForTests workers(2);
    const std::string root = base + "/Root";
    const std::string dotDot("..\0", 3);

    FileUtil::ScopedDeferredFlush call;
    // The root and its folder "sub" are remembered by the call.
    std::string place;
    bool confined = false;
    ASSERT_TRUE(FileUtil::ResolveWritePlace(root + "/sub/x", place, &confined));
    ASSERT_TRUE(FileUtil::ResolveWritePlace(root + "/x", place, &confined));
    for (const std::string& path : {root + "/" + dotDot + "/beside", root + "/sub/" + dotDot + "/" + dotDot + "/beside",
                                    root + "/" + dotDot, root + "/sub/" + dotDot, root + "/sub/x" + dotDot.substr(2),
                                    root + "/other" + dotDot.substr(2) + "/x"})
    {
        SCOPED_TRACE(::testing::PrintToString(path));
        std::string expected;
        bool expectedConfined = false;
        ASSERT_FALSE(FileSystem::GetInstance()->GetConfinedWritePlace(path, expected, expectedConfined));
        errno = 0;
        EXPECT_FALSE(FileUtil::ResolveWritePlace(path, place, &confined)) << place;
        EXPECT_EQ(errno, EPERM);
        EXPECT_FALSE(FileUtil::RemoveAtWritePlace(path));
        EXPECT_FALSE(FileUtil::SetModeAtWritePlace(path, 0600));
        const std::string bytes = "staged";
        EXPECT_FALSE(FileUtil::StageNewFileInBackground(path, bytes.data(), bytes.size(), 0644));
    }
    struct stat info;
    ASSERT_EQ(::stat((base + "/beside").c_str(), &info), 0) << "the file beside the root is still there";
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat(base.c_str(), &info), 0);
    EXPECT_NE(info.st_mode & 0777, 0600u) << "the root's parent keeps its mode";
    FileUtil::DiscardPendingRenames();
    EXPECT_EQ(ListNames(base), "Root;beside;");
    EXPECT_EQ(ListNames(root), "sub;");
    EXPECT_EQ(ReadWholeFile(base + "/beside"), "beside");
}

// A call short of descriptors, whose every kept folder holds files it staged, still gives back
// those that stayed where they were: with no descriptor to spare to look, the folder's own
// name tells. Its next folder is opened, and its staged files are put in place.
TEST(FileSystemConfinementTests, ACallShortOfDescriptorsGivesBackTheFoldersOfItsStagedFilesThatStayed)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own checks need descriptors this test takes";
#endif
    TemporaryFolder folder;
    const std::string root = folder / "Root";
    const RootedAt rooted(root + "/");
    {
        FileUtil::ScopedDeferredFlush call;
        // Walking to a new folder takes two descriptors: two kept folders give them back.
        for (const char* kept : {"a", "c"})
        {
            std::filesystem::create_directories(root + "/" + kept);
            std::string temporary;
            const int fd = FileUtil::CreateTemporaryFileBeside(root + "/" + kept + "/f", temporary);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(FileUtil::ReplaceFile(fd, temporary, root + "/" + kept + "/f"));
        }
        int other = -1;
        {
            TakenDescriptors descriptors;
            ASSERT_TRUE(descriptors.Any());
            std::string name;
            other = FileUtil::OpenWritePlaceFolder(root + "/b/x", name, true);
            if (other < 0)
                ADD_FAILURE() << std::strerror(errno);
        }
        if (other >= 0)
            ::close(other);
        std::string failed;
        int error = 0;
        ASSERT_TRUE(FileUtil::CanRunPendingRenames(failed)) << failed;
        ASSERT_TRUE(FileUtil::PublishPendingRenames(failed, error)) << failed << ": " << std::strerror(error);
    }
    EXPECT_EQ(ListNames(root + "/a"), "f;");
    EXPECT_EQ(ListNames(root + "/c"), "f;");
}

// A call short of descriptors gives back the folders it keeps open, but not one it has set
// aside because it moved out of the root, nor one that moved away before the call noticed,
// also when the shortage comes as the call ends (or when a call ends, short of nothing,
// without having looked): the files the call staged there are still removed through it when
// its renames are dropped, so none stays where the folder went.
TEST(FileSystemConfinementTests, ACallShortOfDescriptorsStillRemovesWhatItStagedInAFolderMovedAway)
{
    enum class Shortage
    {
        AfterTheCallSetTheFolderAside,
        BeforeTheCallNoticed,
        AsTheCallEnds,
        // None: the call ends without looking at its renames.
        None,
    };
    for (const Shortage shortage :
         {Shortage::AfterTheCallSetTheFolderAside, Shortage::BeforeTheCallNoticed, Shortage::AsTheCallEnds,
          Shortage::None})
    {
        SCOPED_TRACE(shortage == Shortage::AfterTheCallSetTheFolderAside ? "after the call set the folder aside"
                     : shortage == Shortage::BeforeTheCallNoticed      ? "before the call noticed the move"
                     : shortage == Shortage::AsTheCallEnds             ? "as the call ends"
                                                                       : "none, the call ends unlooked");
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizers' own checks need the descriptors the other cases take.
        if (shortage != Shortage::None)
            continue;
#endif
        TemporaryFolder folder;
        const std::string root = folder / "Root";
        const std::string moved = folder / "Moved";
        std::filesystem::create_directories(root + "/a");
        const RootedAt rooted(root + "/");
        std::optional<TakenDescriptors> takenAsTheCallEnds;
        {
            FileUtil::ScopedDeferredFlush call;
            std::string temporary;
            const int fd = FileUtil::CreateTemporaryFileBeside(root + "/a/f", temporary);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(FileUtil::ReplaceFile(fd, temporary, root + "/a/f"));
            ASSERT_TRUE(FileUtil::CreateWritePlaceFolders(root + "/c/x"));
            ASSERT_EQ(::rename((root + "/a").c_str(), moved.c_str()), 0);
            std::string failed;
            if (shortage == Shortage::AfterTheCallSetTheFolderAside)
            {
                EXPECT_FALSE(FileUtil::CanRunPendingRenames(failed));
            }
            if (shortage == Shortage::None)
            {
            }
            else if (shortage == Shortage::AsTheCallEnds)
            {
                // The call ends without looking at its renames: they are dropped with no
                // descriptor to spare.
                takenAsTheCallEnds.emplace();
                ASSERT_TRUE(takenAsTheCallEnds->Any());
            }
            else
            {
                {
                    // The next folder cannot be opened: the call gives back what it keeps and
                    // tries again.
                    TakenDescriptors descriptors;
                    ASSERT_TRUE(descriptors.Any());
                    std::string name;
                    const int other = FileUtil::OpenWritePlaceFolder(root + "/b/x", name, true);
                    descriptors.GiveBack();
                    if (other >= 0)
                        ::close(other);
                }
                EXPECT_FALSE(FileUtil::CanRunPendingRenames(failed));
            }
        }
        takenAsTheCallEnds.reset();
        EXPECT_EQ(ListNames(moved), "");
    }
}
} // namespace
