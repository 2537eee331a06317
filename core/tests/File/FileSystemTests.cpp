// The platform file system on a real disk folder: listing, counting, sizes, deleting, offset
// writes and reads, the defaults and collections paths, and writes that fail on a full
// tmpfs without harming the previous file.
#include "File/FileSystem.h"
#include "TemporaryFolder.h"
#include "Util/FileUtil.h"

#include <Poco/File.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using Calliven::FileNode;
using Calliven::FileSystem;
using Calliven::FileUtil;
using namespace FileTestSupport;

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

TEST_F(FileSystemTests, WriteRefusesOffsetsFrom2GiBAndKeepsTheFileMode)
{
    const Poco::Path path(mRoot / "a.txt");
    EXPECT_FALSE(mFileSystem.WriteFile(path, int64_t(1) << 31, "x"));
    EXPECT_FALSE(mFileSystem.WriteFile(path, -1, "x"));
    EXPECT_FALSE(mFileSystem.WriteFile(Poco::Path(mRoot / "b"), int64_t(1) << 31, "x"));
    EXPECT_EQ(ReadWholeFile(path.toString()), "abc");
    EXPECT_FALSE(Poco::File(mRoot / "b").exists());

    ASSERT_EQ(::chmod(path.toString().c_str(), 0640), 0);
    ASSERT_TRUE(mFileSystem.WriteFile(path, 3, "def"));
    struct stat status;
    ASSERT_EQ(::stat(path.toString().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(ReadWholeFile(path.toString()), "abcdef");
}

TEST(FileSystemFullDiskTests, AFailedWriteLeavesThePreviousFileWhole)
{
    SmallTmpfs disk(64);
    if (!disk.IsMounted())
        GTEST_SKIP() << "mounting a tmpfs needs root";
    FileSystem& fileSystem = *FileSystem::GetInstance();

    const std::string previous(40 * 1024, 'p');
    const Poco::Path path(disk / "sound.bin");
    ASSERT_TRUE(fileSystem.WriteFile(path, 0, previous));

    // The new content does not fit beside the old one: the write fails, the old file stays
    // and nothing is left beside it.
    EXPECT_FALSE(fileSystem.WriteFile(path, 0, std::string(40 * 1024, 'n')));
    EXPECT_EQ(ReadWholeFile(path.toString()), previous);
    EXPECT_FALSE(fileSystem.WriteFile(path, 30 * 1024, std::string(40 * 1024, 'n')));
    EXPECT_EQ(ReadWholeFile(path.toString()), previous);
    EXPECT_EQ(ListNames(disk / ""), "sound.bin;");

    // A file whose copy fits beside it can still be changed.
    const Poco::Path small(disk / "small.bin");
    ASSERT_TRUE(fileSystem.WriteFile(small, 0, std::string(4096, 's')));
    EXPECT_TRUE(fileSystem.WriteFile(small, 0, "new"));
    EXPECT_EQ(ReadWholeFile(small.toString()).substr(0, 4), "news");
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
} // namespace
