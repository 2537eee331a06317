// Saving downloaded images and loading saved ones: the file name taken from the remote address
// stays a plain name inside the chosen folder, a save writes exactly the served bytes, a
// failed save (including one that fails only when the last buffered bytes reach the disk)
// reports failure and leaves an earlier file of that name untouched, a stopped save leaves no
// file at all, and a file that cannot be an image is refused before any memory is taken.
#include "Network/HttpDownload.h"
#include "Network/RemoteAddressPolicy.h"
#include "Restore/SavedImageFile.h"

#include "LoopbackHttpServer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

using Calliven::Common::HttpDownload;
using Calliven::Common::RemoteAddressPolicy;
using Calliven::Common::SavedImageFile;
using Calliven::Testing::LoopbackHttpServer;
using Outcome = SavedImageFile::Outcome;

namespace
{
class SavedImageFileTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(mFolder.createDirectory()); }
    void TearDown() override { mFolder.deleteRecursively(); }

    juce::File mFolder = juce::File::createTempFile("saved-image-test");
};

std::string ReadAll(const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData(block);
    return std::string(static_cast<const char*>(block.getData()), block.getSize());
}
} // namespace

TEST(SavedImageFileName, LastPathSegmentWithoutQueryOrFragment)
{
    const juce::File folder("/tmp/images");
    struct Case
    {
        const char* address;
        const char* name;
        bool usable;
    };
    const Case cases[] = {
        {"https://h.example/a/b/Image-1.0.zip", "Image-1.0.zip", true},
        {"https://h.example/a/Image.zip?token=1/2&x=/..", "Image.zip", true},
        {"https://h.example/a/Image.zip#part/..", "Image.zip", true},
        {"no-slash-at-all.zip", "no-slash-at-all.zip", true},
        {"https://h.example/a/%2e%2e", "%2e%2e", true}, // kept literally: never decoded into ".."
        {"https://h.example/a/", "", false},
        {"https://h.example/a/.", ".", false},
        {"https://h.example/a/..", "..", false},
        {"https://h.example/a/..?x=1", "..", false},
        {"https://h.example/~", "~", false},            // the framework would read it as the home folder
        {"https://h.example/~root", "~root", false},
        {"", "", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(SavedImageFile::GetFileNameForAddress(c.address), juce::String(c.name));
        const auto target = SavedImageFile::GetSaveTarget(folder, c.address);
        if (c.usable)
        {
            EXPECT_EQ(target.getFullPathName(), "/tmp/images/" + juce::String(c.name));
        }
        else
        {
            EXPECT_EQ(target, juce::File());
        }
    }
}

TEST_F(SavedImageFileTest, DownloadedImageIsSavedByteIdenticalOverAnEarlierFile)
{
    RemoteAddressPolicy::SetLoopbackHttpAllowed(true);
    LoopbackHttpServer server;
    const auto body = LoopbackHttpServer::MakeBody(3 << 20, 7);
    server.Set("/images/Restore-2.0.zip", {200, body});

    HttpDownload download;
    juce::MemoryBlock block;
    const auto address = server.GetUrl("/images/Restore-2.0.zip?session=abc");
    ASSERT_TRUE(download.Run(address, {}, block).IsSuccess());
    RemoteAddressPolicy::SetLoopbackHttpAllowed(false);

    // An earlier, longer file of the same name must end up holding exactly the new bytes.
    const auto target = SavedImageFile::GetSaveTarget(mFolder, address);
    ASSERT_EQ(target, mFolder.getChildFile("Restore-2.0.zip"));
    ASSERT_TRUE(target.replaceWithText(juce::String::repeatedString("old", 2 << 20)));
    ASSERT_EQ(SavedImageFile::Write(target, block.getData(), block.getSize()), Outcome::Done);

    const auto served = mFolder.getChildFile("served.bin");
    ASSERT_TRUE(served.replaceWithData(body.data(), body.size()));
    const auto command = "cmp -s '" + served.getFullPathName() + "' '" + target.getFullPathName() + "'";
    EXPECT_EQ(std::system(command.toRawUTF8()), 0) << command;
    EXPECT_EQ(mFolder.getNumberOfChildFiles(juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles), 2);
    EXPECT_EQ(mFolder.getNumberOfChildFiles(juce::File::findFilesAndDirectories), 2); // no temporary left
}

TEST_F(SavedImageFileTest, WriteFailuresAreReportedAndKeepTheEarlierFile)
{
    const std::string bytes = "image bytes";
    EXPECT_EQ(SavedImageFile::Write(juce::File(), bytes.data(), bytes.size()), Outcome::Failed);
    EXPECT_EQ(SavedImageFile::Write(mFolder.getChildFile("missing/Image.zip"), bytes.data(), bytes.size()), Outcome::Failed);

    const auto folderInTheWay = mFolder.getChildFile("Image.zip");
    ASSERT_TRUE(folderInTheWay.getChildFile("inside.txt").create());
    EXPECT_EQ(SavedImageFile::Write(folderInTheWay, bytes.data(), bytes.size()), Outcome::Failed);
    EXPECT_TRUE(folderInTheWay.getChildFile("inside.txt").existsAsFile());
}

TEST_F(SavedImageFileTest, FullDiskFailsTheSaveEvenWhenOnlyTheLastBufferedBytesFail)
{
    // A real small tmpfs: the first image fills it; a second save of a few bytes (all still in
    // the write buffer until the end) must then fail at its final flush.
    const auto mountPoint = mFolder.getChildFile("small");
    ASSERT_TRUE(mountPoint.createDirectory());
    if (mount("tmpfs", mountPoint.getFullPathName().toRawUTF8(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root";

    const auto first = mountPoint.getChildFile("first.zip");
    const auto big = LoopbackHttpServer::MakeBody(48 << 10);
    EXPECT_EQ(SavedImageFile::Write(first, big.data(), big.size()), Outcome::Done);
    const auto filler = LoopbackHttpServer::MakeBody(16 << 10, 3);
    mountPoint.getChildFile("filler").replaceWithData(filler.data(), filler.size());

    EXPECT_EQ(SavedImageFile::Write(first, "tiny", 4), Outcome::Failed);
    EXPECT_TRUE(ReadAll(first) == big) << "the earlier file was damaged";
    const auto tooBig = LoopbackHttpServer::MakeBody(200 << 10);
    EXPECT_EQ(SavedImageFile::Write(mountPoint.getChildFile("second.zip"), tooBig.data(), tooBig.size()), Outcome::Failed);
    EXPECT_FALSE(mountPoint.getChildFile("second.zip").exists());

    umount2(mountPoint.getFullPathName().toRawUTF8(), MNT_DETACH);
}

TEST_F(SavedImageFileTest, ReadLoadsWholeFilesWithProgressUpToTheTotal)
{
    const auto image = mFolder.getChildFile("Image.zip");
    const auto bytes = LoopbackHttpServer::MakeBody((3 << 20) + 12345);
    ASSERT_TRUE(image.replaceWithData(bytes.data(), bytes.size()));
    const auto empty = mFolder.getChildFile("Empty.zip");
    ASSERT_TRUE(empty.create());

    juce::MemoryBlock block("stale", 5);
    std::vector<juce::int64> reported;
    EXPECT_EQ(SavedImageFile::Read(image, block,
                                   [&](juce::int64 done, juce::int64 total) {
                                       EXPECT_EQ(total, juce::int64(bytes.size()));
                                       reported.push_back(done);
                                   }),
              Outcome::Done);
    EXPECT_TRUE(std::string(static_cast<const char*>(block.getData()), block.getSize()) == bytes);
    ASSERT_GE(reported.size(), 4u); // pieces of at most 1 MiB
    EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
    EXPECT_EQ(reported.back(), juce::int64(bytes.size()));
    EXPECT_EQ(SavedImageFile::Read(empty, block), Outcome::Done);
    EXPECT_EQ(block.getSize(), 0u);
}

// Peak resident memory of this process in bytes.
static juce::int64 PeakResidentBytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return juce::int64(usage.ru_maxrss) * 1024;
}

TEST_F(SavedImageFileTest, FilesThatCannotBeImagesAreRefusedBeforeAnyByteIsRead)
{
    // Sparse files take no disk space: a file of 5 GiB costs nothing until it is read.
    const auto sparse = [this](const char* name, juce::int64 size) {
        const auto file = mFolder.getChildFile(name);
        const int fd = open(file.getFullPathName().toRawUTF8(), O_CREAT | O_WRONLY, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, off_t(size)), 0);
        close(fd);
        return file;
    };
    const auto pipe = mFolder.getChildFile("pipe.zip");
    ASSERT_EQ(mkfifo(pipe.getFullPathName().toRawUTF8(), 0644), 0); // opened, it would wait for a writer

    struct Case
    {
        juce::File file;
        Outcome expected;
    };
    const Case cases[] = {
        {juce::File(), Outcome::Missing},
        {mFolder.getChildFile("missing.zip"), Outcome::Missing},
        {mFolder, Outcome::NotARegularFile},
        {pipe, Outcome::NotARegularFile},
        {juce::File("/dev/zero"), Outcome::NotARegularFile},
        {sparse("four.zip", SavedImageFile::kMaxImageBytes + 1), Outcome::TooLarge},
        {sparse("five.zip", juce::int64(5) << 30), Outcome::TooLarge},
    };
    const auto peakBefore = PeakResidentBytes();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.file.getFullPathName());
        EXPECT_EQ(SavedImageFile::Check(c.file), c.expected);
        juce::MemoryBlock refused("stale", 5);
        int progressCalls = 0;
        EXPECT_EQ(SavedImageFile::Read(c.file, refused, [&](juce::int64, juce::int64) { ++progressCalls; }),
                  c.expected);
        EXPECT_EQ(refused.getSize(), 0u);
        EXPECT_EQ(progressCalls, 0);
    }
    // Not one of the refused gigabytes was taken, let alone touched.
    EXPECT_LT(PeakResidentBytes() - peakBefore, juce::int64(64) << 20);

    // The largest image is still one: the check passes (it is not read here, 4 GiB of memory).
    EXPECT_EQ(SavedImageFile::Check(sparse("largest.zip", SavedImageFile::kMaxImageBytes)), Outcome::Done);
}

TEST_F(SavedImageFileTest, StopEndsAReadOrAWriteBetweenPiecesAndLeavesNothing)
{
    const auto bytes = LoopbackHttpServer::MakeBody(8 << 20, 9);
    const auto image = mFolder.getChildFile("Image.zip");
    ASSERT_TRUE(image.replaceWithData(bytes.data(), bytes.size()));

    int polls = 0;
    const auto stopAtSecondPoll = [&polls] { return ++polls >= 2; };
    juce::MemoryBlock block;
    EXPECT_EQ(SavedImageFile::Read(image, block, {}, stopAtSecondPoll), Outcome::Stopped);
    EXPECT_EQ(block.getSize(), 0u);

    // A stopped save leaves neither the target nor its hidden temporary file, at any point up
    // to the replacement, and an earlier file of that name stays as it was.
    const auto saveFolder = mFolder.getChildFile("saved");
    ASSERT_TRUE(saveFolder.createDirectory());
    const auto earlier = saveFolder.getChildFile("Earlier.zip");
    ASSERT_TRUE(earlier.replaceWithText("earlier"));
    for (const int stopAt : {1, 2, 8, 9})
    {
        SCOPED_TRACE(stopAt);
        polls = 0;
        const auto stop = [&polls, stopAt] { return ++polls >= stopAt; };
        EXPECT_EQ(SavedImageFile::Write(saveFolder.getChildFile("New.zip"), bytes.data(), bytes.size(), {}, stop),
                  Outcome::Stopped);
        EXPECT_EQ(SavedImageFile::Write(earlier, bytes.data(), bytes.size(), {}, stop), Outcome::Stopped);
        EXPECT_EQ(earlier.loadFileAsString(), "earlier");
        EXPECT_EQ(saveFolder.getNumberOfChildFiles(juce::File::findFilesAndDirectories), 1);
    }
}
