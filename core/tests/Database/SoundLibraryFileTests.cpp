// Tests of placing files into the library: copies and writes around the progress threshold
// (compared with md5sum), parent progress by kibibytes, permissions, in-place and same-file
// copies, failures under a file-size limit that leave the previous destination whole, and
// moves within and across file systems (a tmpfs mount).
#include "DatabaseTestSupport.h"
#include "Engine/Context.h"
#include "File/FileSystem.h"
#include "Progress/ProgressItem.h"
#include "SoundLibraryTestSupport.h"
#include "Util/FileUtil.h"
#include "../Support/FileSizeLimit.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

namespace Calliven
{
namespace
{
using DatabaseTestSupport::RunCommand;
using FileTestSupport::ListNames;
using FileTestSupport::ReadWholeFile;
using FileTestSupport::TemporaryFolder;
using FileTestSupport::WriteWholeFile;
using SoundLibraryTestSupport::Bytes;
using SoundLibraryTestSupport::Md5;
using SoundLibraryTestSupport::ProgressWatch;

// Returns the permission bits with setuid, setgid and sticky (mask 07777), following a symbolic
// link to its target. A failed stat gives 0, so a missing file fails a comparison with the nonzero
// modes expected below instead of stopping the test.
mode_t Mode(const std::string& path)
{
    struct stat s;
    return ::stat(path.c_str(), &s) == 0 ? (s.st_mode & 07777) : 0;
}

// Both sides of the threshold are tried, each size with its own source and destination name.
// Nothing here makes "Sounds/A0", so the first case also shows that the copy creates missing
// folders.
TEST(SoundLibraryFileTests, CopiesAreExactAndShowProgressOnlyAbove100000Bytes)
{
    TemporaryFolder folder;
    Context context;
    struct Case
    {
        size_t size;
        std::vector<std::string> progress;
        // Kibibytes the copy adds to its parent, with a started one counted whole: 1 byte gives 1,
        // 100000 bytes (97.66 KiB) give 98, 262144 give exactly 256 and one byte more gives 257.
        // The parent advances below the threshold too, where no item of its own is shown.
        int parentKibibytes;
    };
    const Case cases[] = {
        {0, {}, 0},
        {1, {}, 1},
        {100000, {}, 98},
        {100001, {"added Copying file 100001", "deleted at 100"}, 98},
        {2 * 131072, {"added Copying file 262144", "deleted at 100"}, 256},
        {2 * 131072 + 1, {"added Copying file 262145", "deleted at 100"}, 257},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.size);
        const std::string source = folder / ("source" + std::to_string(c.size));
        const std::string destination = folder / ("Sounds/A0/copy" + std::to_string(c.size));
        WriteWholeFile(source, Bytes(c.size));
        // Parent and watch are made anew for each case, so the value and the lines checked below
        // come from this one copy.
        ProgressItem parent("Import", 1000000);
        ProgressWatch watch(context);
        ASSERT_TRUE(SoundLibrary::CopyFileWithProgress(&context, Poco::Path(destination), Poco::File(source), &parent));
        EXPECT_EQ(Md5(destination), Md5(source));
        EXPECT_EQ(ReadWholeFile(destination).size(), c.size);
        EXPECT_EQ(watch.mLines, c.progress);
        EXPECT_EQ(parent.GetCurrentProgressValue(), c.parentKibibytes);
    }
    // Every item added was taken away again and the context's lock is not left held by this
    // thread, whatever the size copied.
    EXPECT_EQ(context.GetProgressObject()->GetNumChildObjects(), 0);
    EXPECT_FALSE(context.GetLock().IsLockedByCurrentThread());
}

TEST(SoundLibraryFileTests, CopiesTakeTheSourcesPermissionsAndReplaceAnOlderFile)
{
    TemporaryFolder folder;
    // Once 0444 has been copied, a user other than root could not write over the destination, so
    // each round ends by making it writable and removing the source.
    for (mode_t mode : {0751, 0644, 0444, 0600})
    {
        SCOPED_TRACE(mode);
        WriteWholeFile(folder / "source", "new content");
        ASSERT_EQ(::chmod((folder / "source").c_str(), mode), 0);
        // The old content has 24 characters and the new one 11, so a copy that wrote over it
        // without cutting the rest would leave a tail. Its mode 0666 equals none of the modes
        // tried, so bits kept from the old file would show.
        WriteWholeFile(folder / "destination", "older and longer content");
        ASSERT_EQ(::chmod((folder / "destination").c_str(), 0666), 0);
        ASSERT_TRUE(SoundLibrary::CopyFileWithProgress(nullptr, Poco::Path(folder / "destination"),
                                                       Poco::File(folder / "source"), nullptr));
        EXPECT_EQ(ReadWholeFile(folder / "destination"), "new content");
        EXPECT_EQ(Mode(folder / "destination"), mode);
        ::chmod((folder / "destination").c_str(), 0644);
        ::unlink((folder / "source").c_str());
    }
    // The source was unlinked in the last round, so any second name here would be something a copy
    // left behind.
    EXPECT_EQ(ListNames(folder.GetPath()), "destination;");
}

// A copy from a file read whole takes the source's permission bits whether it lands in a new
// folder, beside other files as a new file, or over an older file (which would otherwise hand
// its own bits on), also inside a deferral whose renames wait for the commit.
TEST(SoundLibraryFileTests, CopiesOfAFileReadWholeTakeTheSourcesPermissionsNewOrReplacing)
{
    for (const bool deferred : {false, true})
    {
        for (mode_t mode : {0751, 0644, 0444, 0600})
        {
            SCOPED_TRACE(std::string(deferred ? "deferred, " : "at once, ") + std::to_string(mode));
            TemporaryFolder folder;
            WriteWholeFile(folder / "source", "new content");
            ASSERT_EQ(::chmod((folder / "source").c_str(), mode), 0);
            std::optional<SoundLibrary::FileImage> image;
            // A file larger than the limit (here 1048576 bytes) also returns true but leaves the
            // image empty, so has_value is checked before the image is used.
            ASSERT_TRUE(SoundLibrary::ReadFileImage(folder / "source", 1 << 20, image));
            ASSERT_TRUE(image.has_value());
            // Only "Sounds/7F" is made beforehand; "Sounds/00" is left for the copy to create.
            Poco::File(folder / "Sounds/7F").createDirectories();
            WriteWholeFile(folder / "Sounds/7F/older", "older and longer content");
            ASSERT_EQ(::chmod((folder / "Sounds/7F/older").c_str(), 0666), 0);
            {
                // Held in an optional so that one body serves both rounds: the deferral exists
                // only when emplaced, and it ends with this block, before the files are checked.
                std::optional<FileUtil::ScopedDeferredFlush> deferral;
                if (deferred)
                    deferral.emplace();
                for (const char* place : {"Sounds/00/new", "Sounds/7F/new", "Sounds/7F/older"})
                    ASSERT_TRUE(
                        SoundLibrary::CopyFileWithProgress(nullptr, folder / place, *image, nullptr))
                        << place;
                if (deferred)
                {
                    // The contents are flushed before the renames are committed, so that no
                    // destination name comes to stand for bytes not yet on the disk. The renames
                    // are finished while the deferral is still in force.
                    ASSERT_TRUE(FileSystem::GetInstance()->Synchronize());
                    ASSERT_TRUE(FileUtil::CommitPendingRenames());
                    FileUtil::FinishPendingRenames(true);
                }
            }
            for (const char* place : {"Sounds/00/new", "Sounds/7F/new", "Sounds/7F/older"})
            {
                SCOPED_TRACE(place);
                EXPECT_EQ(ReadWholeFile(folder / place), "new content");
                EXPECT_EQ(Mode(folder / place), mode);
            }
            // Exactly the two expected names: neither a temporary file nor a kept copy of the
            // replaced one stays beside them.
            EXPECT_EQ(ListNames(folder / "Sounds/7F"), "new;older;");
        }
    }
}

// A copy from an image, or a write of bytes, given its destination as text lands where the
// text's path names, as a copy given the path does: a ".." folder steps back by name, not
// through the link before it, and "." and empty folders are dropped, at once or inside a
// deferral.
TEST(SoundLibraryFileTests, ACopyOrWriteGivenItsDestinationAsTextLandsWhereItsPathNames)
{
    for (const bool deferred : {false, true})
    {
        SCOPED_TRACE(deferred ? "deferred" : "at once");
        TemporaryFolder folder;
        WriteWholeFile(folder / "source", "new content");
        std::optional<SoundLibrary::FileImage> image;
        ASSERT_TRUE(SoundLibrary::ReadFileImage(folder / "source", 1 << 20, image));
        ASSERT_TRUE(image.has_value());
        // "link/.." is the folder itself by name, but "elsewhere" to the system.
        Poco::File(folder / "elsewhere/deep").createDirectories();
        // This folder has to exist: a path resolved through the link would then succeed and leave
        // its file here, where the last check finds it, instead of merely failing for want of a
        // folder.
        Poco::File(folder / "elsewhere/Sounds").createDirectories();
        ASSERT_EQ(::symlink((folder / "elsewhere/deep").c_str(), (folder / "link").c_str()), 0);
        {
            std::optional<FileUtil::ScopedDeferredFlush> deferral;
            if (deferred)
                deferral.emplace();
            // By name "link/../Sounds/new" is "Sounds/new" in the temporary folder; the system
            // would follow the link to "elsewhere/deep", step up to "elsewhere" and reach
            // "elsewhere/Sounds/new". The second text comes down to "Sounds/7F/new".
            for (const char* text : {"link/../Sounds/new", "Sounds/./7F//new"})
                EXPECT_TRUE(SoundLibrary::CopyFileWithProgress(nullptr, folder / text, *image, nullptr)) << text;
            // A write of bytes made here reads its text the same way.
            for (const char* text : {"link/../Sounds/written", "Sounds/./7F//written"})
                EXPECT_TRUE(SoundLibrary::WriteFileWithProgress(nullptr, folder / text, "written")) << text;
            if (deferred)
            {
                ASSERT_TRUE(FileSystem::GetInstance()->Synchronize());
                ASSERT_TRUE(FileUtil::CommitPendingRenames());
                FileUtil::FinishPendingRenames(true);
            }
        }
        EXPECT_EQ(ReadWholeFile(folder / "Sounds/new"), "new content");
        EXPECT_EQ(ReadWholeFile(folder / "Sounds/7F/new"), "new content");
        EXPECT_EQ(ReadWholeFile(folder / "Sounds/written"), "written");
        EXPECT_EQ(ReadWholeFile(folder / "Sounds/7F/written"), "written");
        EXPECT_EQ(ListNames(folder / "Sounds"), "7F;new;written;");
        EXPECT_EQ(ListNames(folder / "elsewhere/Sounds"), "");
    }
}

// A copy that opened its destination for writing first would empty its own source when both are
// one file, so such a copy must report success without writing.
TEST(SoundLibraryFileTests, InPlaceAndCopiesOntoTheSameFileTouchNothing)
{
    TemporaryFolder folder;
    const std::string source = folder / "source";
    WriteWholeFile(source, Bytes(300000));
    const std::string md5 = Md5(source);
    // A modification time far in the past makes any later write visible, even one that puts back
    // the same bytes.
    struct utimbuf times{1000000000, 1000000000};
    ASSERT_EQ(::utime(source.c_str(), &times), 0);
    ASSERT_EQ(::symlink(source.c_str(), (folder / "symbolic").c_str()), 0);
    ASSERT_EQ(::link(source.c_str(), (folder / "hard").c_str()), 0);

    SoundLibrary::ImportOption option;
    // In place means the file stays where it is: the call succeeds, and not even the folder of the
    // destination it was given is created.
    EXPECT_TRUE(SoundLibrary::CopyOrMoveFile(option, SoundLibrary::InPlace, Poco::Path(folder / "elsewhere/x"),
                                             Poco::File(source)));
    EXPECT_FALSE(Poco::File(folder / "elsewhere").exists());

    // Four names of one file. The hard link has a path unrelated to the source's and is no link to
    // resolve, so comparing paths alone would not recognise it.
    for (const std::string& destination : std::initializer_list<std::string>{source, folder / "symbolic", folder / "hard", folder / "./source"})
    {
        SCOPED_TRACE(destination);
        EXPECT_TRUE(SoundLibrary::CopyFileWithProgress(nullptr, Poco::Path(destination), Poco::File(source), nullptr));
        EXPECT_EQ(Md5(source), md5);
    }
    struct stat s;
    ASSERT_EQ(::stat(source.c_str(), &s), 0);
    EXPECT_EQ(s.st_mtime, 1000000000);
    EXPECT_EQ(ListNames(folder.GetPath()), "hard;source;symbolic;");
}

TEST(SoundLibraryFileTests, AFailedCopyOrWriteLeavesThePreviousDestinationWhole)
{
    TemporaryFolder folder;
    WriteWholeFile(folder / "source", Bytes(400000));
    WriteWholeFile(folder / "destination", "previous content");
    const std::string before = Md5(folder / "destination");

    // The source needs twice the 200000 bytes allowed, so the copy fails only after part of it
    // could be written. The result 1 stands for the callable having returned false.
    EXPECT_EQ(Testing::RunUnderFileSizeLimit(200000, [&] {
        return SoundLibrary::CopyFileWithProgress(nullptr, Poco::Path(folder / "destination"),
                                                  Poco::File(folder / "source"), nullptr);
    }), 1) << "the copy says it failed";
    EXPECT_EQ(Md5(folder / "destination"), before);
    EXPECT_EQ(Testing::RunUnderFileSizeLimit(200000, [&] {
        Context context;
        return SoundLibrary::WriteFileWithProgress(&context, folder / "destination", Bytes(300000));
    }), 1) << "the write says it failed";
    EXPECT_EQ(Md5(folder / "destination"), before);
    EXPECT_EQ(ListNames(folder.GetPath()), "destination;source;"); // no temporary file

    // A source that opens but cannot be read (a folder), a missing source, a destination
    // folder that cannot be made.
    Poco::File(folder / "Folder").createDirectories();
    EXPECT_FALSE(SoundLibrary::CopyFileWithProgress(nullptr, Poco::Path(folder / "destination"),
                                                    Poco::File(folder / "Folder"), nullptr));
    EXPECT_FALSE(SoundLibrary::CopyFileWithProgress(nullptr, Poco::Path(folder / "destination"),
                                                    Poco::File(folder / "missing"), nullptr));
    // "source" is a regular file, so no folder of that name can be made to hold "below".
    EXPECT_FALSE(SoundLibrary::CopyFileWithProgress(nullptr, Poco::Path(folder / "source/below"),
                                                    Poco::File(folder / "destination"), nullptr));
    EXPECT_EQ(Md5(folder / "destination"), before);
    EXPECT_EQ(ListNames(folder.GetPath()), "Folder;destination;source;");
}

// An observer of the progress that throws part-way: the copy or write reports false and
// the previous destination stays as it was (the half-written file never replaces it).
TEST(SoundLibraryFileTests, AnExceptionPartWayLeavesThePreviousDestinationWhole)
{
    // Listens first to the context's progress object and then, through ChildAdded, to each item
    // added below it, as the value changes of a copy are reported by its own item.
    struct ThrowingWatch : Object::Listener
    {
        void ChildAdded(Object* parent, int index, int) override
        {
            parent->GetMutableChildObject(index)->AddListener(this);
        }
        void ObjectValueChanged(Object*, Object::ChangeType) override
        {
            // Compared for equality, so it throws once: changes reported later, such as while the
            // item is being taken away, pass quietly.
            if (++mChanges == 2)
                throw std::runtime_error("observer failed");
        }
        int mChanges = 0;
    };
    TemporaryFolder folder;
    WriteWholeFile(folder / "source", Bytes(400000));
    WriteWholeFile(folder / "destination", "previous content");
    const std::string before = Md5(folder / "destination");
    Context context;
    ThrowingWatch watch;
    context.GetProgressObject()->AddListener(&watch);
    EXPECT_FALSE(SoundLibrary::CopyFileWithProgress(&context, Poco::Path(folder / "destination"),
                                                    Poco::File(folder / "source"), nullptr));
    EXPECT_EQ(Md5(folder / "destination"), before);
    // Without this reset the count would already be at 2 or beyond, the watch would not throw
    // again, and the write would succeed.
    watch.mChanges = 0;
    EXPECT_FALSE(SoundLibrary::WriteFileWithProgress(&context, folder / "destination", Bytes(300000)));
    EXPECT_EQ(Md5(folder / "destination"), before);
    EXPECT_EQ(ListNames(folder.GetPath()), "destination;source;"); // no temporary file
    // The watch is destroyed before the context, being declared after it, so it must be taken off
    // the list while it still exists.
    context.GetProgressObject()->RemoveListener(&watch);
    // The exception must also have taken the copy's progress item away and released the lock on
    // its way out.
    EXPECT_EQ(context.GetProgressObject()->GetNumChildObjects(), 0);
    EXPECT_FALSE(context.GetLock().IsLockedByCurrentThread());
}

TEST(SoundLibraryFileTests, WritesAreExactAndShowProgressOnlyAbove100000Bytes)
{
    TemporaryFolder folder;
    Context context;
    // The last size is 393221 bytes, three times 131072 and 5 more, so a write that dropped a
    // short remainder would be caught.
    for (size_t size : {size_t(0), size_t(100000), size_t(100001), size_t(3 * 131072 + 5)})
    {
        SCOPED_TRACE(size);
        ProgressWatch watch(context);
        const std::string destination = folder / ("Sounds/" + std::to_string(size));
        ASSERT_TRUE(SoundLibrary::WriteFileWithProgress(&context, destination, Bytes(size)));
        EXPECT_EQ(ReadWholeFile(destination), Bytes(size));
        // A write shows the same item text as a copy, "Copying file" with the size in bytes, and
        // exactly 100000 bytes still show none.
        const std::vector<std::string> expected =
            size > 100000 ? std::vector<std::string>{"added Copying file " + std::to_string(size), "deleted at 100"}
                          : std::vector<std::string>{};
        EXPECT_EQ(watch.mLines, expected);
    }
}

TEST(SoundLibraryFileTests, MovesRenameCreateFoldersAndReportRefusals)
{
    TemporaryFolder folder;
    WriteWholeFile(folder / "source", "moved");
    SoundLibrary::ImportOption option;
    // Neither "new" nor "new/folder" exists yet; the move makes both before it places the file.
    ASSERT_TRUE(SoundLibrary::CopyOrMoveFile(option, SoundLibrary::Move, Poco::Path(folder / "new/folder/target"),
                                             Poco::File(folder / "source")));
    EXPECT_EQ(ReadWholeFile(folder / "new/folder/target"), "moved");
    EXPECT_FALSE(Poco::File(folder / "source").exists());
    // The first move took the source away, so this one has nothing to move and must say so by
    // returning false.
    EXPECT_FALSE(SoundLibrary::MoveFile(Poco::Path(folder / "target"), Poco::File(folder / "source")));

    WriteWholeFile(folder / "copied", "copy me");
    option.context = nullptr;
    ASSERT_TRUE(SoundLibrary::CopyOrMoveFile(option, SoundLibrary::Copy, Poco::Path(folder / "copy/target"),
                                             Poco::File(folder / "copied")));
    EXPECT_EQ(ReadWholeFile(folder / "copy/target"), "copy me");
    EXPECT_TRUE(Poco::File(folder / "copied").exists());
}

// A rename cannot cross file systems, so the move has to copy the bytes and then remove the
// source. Mode and modification time, which a rename would keep by itself, must be carried over
// explicitly.
TEST(SoundLibraryFileTests, AMoveFromAnotherFileSystemCopiesAndRemovesTheSource)
{
    FileTestSupport::SmallTmpfs stick(2048);
    if (!stick.IsMounted())
        GTEST_SKIP() << "mounting a tmpfs needs root";
    TemporaryFolder folder;
    const std::string source = stick / "sound";
    WriteWholeFile(source, Bytes(500000));
    // Taken before the move, since the source is gone afterwards.
    const std::string md5 = Md5(source);
    ASSERT_EQ(::chmod(source.c_str(), 0640), 0);
    struct utimbuf times{1000000000, 1000000000};
    // Set after the content is written, because writing would bring the time back to now.
    ASSERT_EQ(::utime(source.c_str(), &times), 0);

    const std::string destination = folder / "Sounds/7F/sound";
    ASSERT_TRUE(SoundLibrary::MoveFile(Poco::Path(destination), Poco::File(source)));
    EXPECT_FALSE(Poco::File(source).exists());
    EXPECT_EQ(Md5(destination), md5);
    EXPECT_EQ(Mode(destination), 0640u);
    struct stat s;
    ASSERT_EQ(::stat(destination.c_str(), &s), 0);
    EXPECT_EQ(s.st_mtime, 1000000000);
    // Only the finished file is in the folder, with no temporary name from the copying beside it.
    EXPECT_EQ(ListNames(folder / "Sounds/7F"), "sound;");
}
} // namespace
} // namespace Calliven
