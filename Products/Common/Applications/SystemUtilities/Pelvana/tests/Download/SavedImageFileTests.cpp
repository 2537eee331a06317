// Saving downloaded images and loading saved ones: the file name taken from the remote address
// stays a plain name inside the chosen folder, a save writes exactly the served bytes, and a
// failed save (including one that fails only when the last buffered bytes reach the disk)
// reports failure and leaves an earlier file of that name untouched.
#include "Network/HttpDownload.h"
#include "Network/RemoteAddressPolicy.h"
#include "Restore/SavedImageFile.h"

#include "LoopbackHttpServer.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cstdlib>

using Calliven::Common::HttpDownload;
using Calliven::Common::RemoteAddressPolicy;
using Calliven::Common::SavedImageFile;
using Calliven::Testing::LoopbackHttpServer;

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
            EXPECT_EQ(target.getFullPathName(), "/tmp/images/" + juce::String(c.name));
        else
            EXPECT_EQ(target, juce::File());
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
    ASSERT_TRUE(SavedImageFile::Write(target, block.getData(), block.getSize()));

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
    EXPECT_FALSE(SavedImageFile::Write(juce::File(), bytes.data(), bytes.size()));
    EXPECT_FALSE(SavedImageFile::Write(mFolder.getChildFile("missing/Image.zip"), bytes.data(), bytes.size()));

    const auto folderInTheWay = mFolder.getChildFile("Image.zip");
    ASSERT_TRUE(folderInTheWay.getChildFile("inside.txt").create());
    EXPECT_FALSE(SavedImageFile::Write(folderInTheWay, bytes.data(), bytes.size()));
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
    EXPECT_TRUE(SavedImageFile::Write(first, big.data(), big.size()));
    const auto filler = LoopbackHttpServer::MakeBody(16 << 10, 3);
    mountPoint.getChildFile("filler").replaceWithData(filler.data(), filler.size());

    EXPECT_FALSE(SavedImageFile::Write(first, "tiny", 4));
    EXPECT_TRUE(ReadAll(first) == big) << "the earlier file was damaged";
    const auto tooBig = LoopbackHttpServer::MakeBody(200 << 10);
    EXPECT_FALSE(SavedImageFile::Write(mountPoint.getChildFile("second.zip"), tooBig.data(), tooBig.size()));
    EXPECT_FALSE(mountPoint.getChildFile("second.zip").exists());

    umount2(mountPoint.getFullPathName().toRawUTF8(), MNT_DETACH);
}

TEST_F(SavedImageFileTest, ReadLoadsWholeFilesAndRefusesTheRest)
{
    const auto image = mFolder.getChildFile("Image.zip");
    const auto bytes = LoopbackHttpServer::MakeBody(70000);
    ASSERT_TRUE(image.replaceWithData(bytes.data(), bytes.size()));
    const auto empty = mFolder.getChildFile("Empty.zip");
    ASSERT_TRUE(empty.create());

    juce::MemoryBlock block("stale", 5);
    EXPECT_TRUE(SavedImageFile::Read(image, block));
    EXPECT_TRUE(std::string(static_cast<const char*>(block.getData()), block.getSize()) == bytes);
    EXPECT_TRUE(SavedImageFile::Read(empty, block));
    EXPECT_EQ(block.getSize(), 0u);

    for (const auto& file : {juce::File(), mFolder, mFolder.getChildFile("missing.zip")})
    {
        SCOPED_TRACE(file.getFullPathName());
        juce::MemoryBlock refused("stale", 5);
        EXPECT_FALSE(SavedImageFile::Read(file, refused));
        EXPECT_EQ(refused.getSize(), 0u);
    }
}
