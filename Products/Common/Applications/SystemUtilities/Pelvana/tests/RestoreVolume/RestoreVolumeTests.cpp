// Writing and verifying the inner archive below a folder standing for the instrument's volume
// (the volume list and the unmount are the test's, so nothing real is unmounted): texts,
// progress, failures, the choice of the volume and unsafe entry names; and on a loop-mounted
// volume, verification that reads the device.
#include "Restore/RestoreVolume.h"

#include "Restore/InnerArchive.h"
#include "Restore/RestoreFileWriter.h"

#include "LoopVolume.h"
#include "RestoreImageBuilder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

using namespace Calliven;
using namespace Calliven::Platform;
using namespace Calliven::Common;
using Calliven::Testing::BuildRestoreImage;
using Calliven::Testing::BuildZip;
using Calliven::Testing::MakeTestBytes;
using Calliven::Testing::TestEntry;
using ::testing::ElementsAre;

namespace
{
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class RestoreVolumeTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        mRoot = juce::File::createTempFile("pelvana-volume");
        mVolume = mRoot.getChildFile("media").getChildFile("raspberrypi");
        ASSERT_TRUE(mVolume.createDirectory().wasOk());
        // The stand-in volume was mounted after the boot started; "/" before.
        mBefore = {{"/", "/dev/root", "ext4"}};
        mVolumes = {{"/", "/dev/root", "ext4"},
                    {mVolume.getFullPathName().toStdString(), "/dev/pelvana-test1", "vfat"}};

        mSettings.mListVolumes = [this] { return mVolumes; };
        mSettings.mIsBlockDevice = [](const std::string& device) { return device.rfind("/dev/", 0) == 0; };
        mSettings.mUnmount = [this](const std::string& device) { mUnmounted.push_back(device); };
        mHooks.mShowText = [this](const std::string& text)
        {
            mTexts.push_back(text);
            if (mOnText)
                mOnText(text);
        };
        mHooks.mSetProgress = [this](std::uint64_t current, std::uint64_t total)
        {
            mProgress.emplace_back(current, total);
            if (mOnProgress)
                mOnProgress(current, total);
        };
        mHooks.mLog = [this](const std::string& line, bool) { mLog.push_back(line); };
        mHooks.mSleep = [this](std::chrono::microseconds duration) { mSleeps.push_back(duration); };
    }

    void TearDown() override { mRoot.deleteRecursively(); }

    RestoreResult Install(const juce::MemoryBlock& image)
    {
        juce::ZipFile zip(new juce::MemoryInputStream(image, false), true);
        return InstallRestoreFiles(zip, mAbort, mHooks, mSettings, mBefore);
    }

    std::string VolumePath(const std::string& name) const
    {
        return mVolume.getFullPathName().toStdString() + "/" + name;
    }

    juce::File mRoot;
    juce::File mVolume;
    std::vector<MountedVolume> mBefore;
    std::vector<MountedVolume> mVolumes;
    RestoreVolumeSettings mSettings;
    RestoreStepHooks mHooks;
    std::atomic<bool> mAbort{false};
    std::vector<std::string> mTexts;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> mProgress;
    std::vector<std::string> mLog;
    std::vector<std::chrono::microseconds> mSleeps;
    std::vector<std::string> mUnmounted;
    std::function<void(const std::string&)> mOnText;
    std::function<void(std::uint64_t, std::uint64_t)> mOnProgress;
};

const std::vector<TestEntry> kThreeEntries = {{"sub/", ""},
                                              {"sub/system.img", MakeTestBytes(300000, 1), 1600000000000},
                                              {"boot.txt", "console=serial0\n"}};

TEST_F(RestoreVolumeTest, WritesVerifiesAndUnmountsEveryEntry)
{
    const RestoreResult result = Install(BuildRestoreImage(kThreeEntries));
    ASSERT_EQ(result.mOutcome, RestoreOutcome::Completed) << result.mMessage;

    EXPECT_TRUE(juce::File(VolumePath("sub")).isDirectory());
    EXPECT_EQ(ReadFile(VolumePath("sub/system.img")), kThreeEntries[1].mData);
    EXPECT_EQ(ReadFile(VolumePath("boot.txt")), kThreeEntries[2].mData);
    // The file carries the entry's time as the archive gives it (reading it back for
    // verification moves the access time again).
    const juce::MemoryBlock inner = BuildZip(kThreeEntries);
    juce::ZipFile innerZip(new juce::MemoryInputStream(inner, false), true);
    struct stat info
    {
    };
    ASSERT_EQ(::stat(VolumePath("sub/system.img").c_str(), &info), 0);
    EXPECT_EQ(info.st_mtim.tv_sec, innerZip.getEntry(1)->fileTime.toMilliseconds() / 1000);

    EXPECT_THAT(mTexts,
                ElementsAre("Target device connected. Looking for mount point...", "Mount point found...",
                            "Writing files to device...", "Validating files on device...",
                            "Unmounting device...", "Files written successfully."));
    EXPECT_THAT(mUnmounted, ElementsAre("/dev/pelvana-test1"));
    EXPECT_THAT(mLog, ::testing::Contains("mount disk is /dev/pelvana-test1"));
    using namespace std::chrono;
    EXPECT_THAT(mSleeps, ElementsAre(microseconds(seconds(2)), microseconds(seconds(1)),
                                     microseconds(seconds(1)), microseconds(seconds(1))));

    // The bar is full once the volume is found, then runs from empty over writing (bytes of
    // the entries) and again over verification (bytes of entries and files, twice the total).
    const std::uint64_t total = 300000 + 16;
    ASSERT_FALSE(mProgress.empty());
    EXPECT_EQ(mProgress[0], std::make_pair(std::uint64_t(5), std::uint64_t(5)));
    EXPECT_EQ(mProgress[1], std::make_pair(std::uint64_t(0), total));
    const auto verifyStart =
        std::find(mProgress.begin() + 2, mProgress.end(), std::make_pair(std::uint64_t(0), 2 * total));
    ASSERT_NE(verifyStart, mProgress.end());
    EXPECT_EQ(*(verifyStart - 1), std::make_pair(total, total));
    EXPECT_EQ(mProgress.back(), std::make_pair(2 * total, 2 * total));
}

TEST_F(RestoreVolumeTest, EmptyInnerArchiveStillPassesEveryStep)
{
    const RestoreResult result = Install(BuildRestoreImage({}));
    EXPECT_EQ(result.mOutcome, RestoreOutcome::Completed);
    EXPECT_THAT(mTexts,
                ::testing::IsSupersetOf({"Writing files to device...", "Validating files on device...",
                                         "Unmounting device...", "Files written successfully."}));
    EXPECT_EQ(mUnmounted.size(), 1u);
}

TEST_F(RestoreVolumeTest, VolumeSearchGivesUpAfterTenTries)
{
    mVolumes = {{"/", "/dev/root", "ext4"}, {"/media/RaspberryPi", "/dev/sdz1", "vfat"}};
    const RestoreResult result = Install(BuildRestoreImage(kThreeEntries));
    EXPECT_EQ(result.mOutcome, RestoreOutcome::Failed);
    EXPECT_EQ(result.mMessage, "Internal Error. Target device mount path not found.");
    EXPECT_EQ(mSleeps, std::vector<std::chrono::microseconds>(10, std::chrono::seconds(2)));
    EXPECT_TRUE(mUnmounted.empty());
}

TEST_F(RestoreVolumeTest, OnlyABlockDeviceMountedAfterTheBootStartsIsWritten)
{
    // A share mounted before the boot at ~/raspberrypi, a folder of that name mounted after it
    // from something that is no block device, then two new block-device volumes: the first
    // of those, in the system's order, is the instrument's.
    const juce::File share = mRoot.getChildFile("home").getChildFile("raspberrypi");
    const juce::File memory = mRoot.getChildFile("raspberrypi-tmpfs");
    const juce::File second = mRoot.getChildFile("raspberrypi2");
    for (const juce::File& folder : {share, memory, second})
        ASSERT_TRUE(folder.createDirectory().wasOk());
    const MountedVolume shareMount{share.getFullPathName().toStdString(), "user@host:/srv/pi", "fuse.sshfs"};
    mBefore.push_back(shareMount);
    mVolumes = {{"/", "/dev/root", "ext4"},
                shareMount,
                {memory.getFullPathName().toStdString(), "tmpfs", "tmpfs"},
                {mVolume.getFullPathName().toStdString(), "/dev/pelvana-test1", "vfat"},
                {second.getFullPathName().toStdString(), "/dev/pelvana-test2", "vfat"}};

    ASSERT_EQ(Install(BuildRestoreImage(kThreeEntries)).mOutcome, RestoreOutcome::Completed);
    EXPECT_TRUE(juce::File(VolumePath("boot.txt")).existsAsFile());
    for (const juce::File& folder : {share, memory, second})
        EXPECT_EQ(folder.getNumberOfChildFiles(juce::File::findFilesAndDirectories), 0) << folder.getFullPathName();
    EXPECT_THAT(mUnmounted, ElementsAre("/dev/pelvana-test1"));

    // The same mount seen before the boot is never taken, even from a block device; a mount
    // with the kernel's id is recognised by it (a remount at the same place is new).
    mBefore = mVolumes;
    mUnmounted.clear();
    EXPECT_EQ(Install(BuildRestoreImage(kThreeEntries)).mMessage,
              "Internal Error. Target device mount path not found.");
    EXPECT_TRUE(mUnmounted.empty());

    std::string mountPath = "unchanged";
    std::string device = "unchanged";
    MountedVolume remounted{mVolume.getFullPathName().toStdString(), "/dev/pelvana-test1", "vfat", 41};
    mVolumes = {remounted};
    mBefore = {remounted};
    EXPECT_FALSE(FindMountPoint(mountPath, device, mBefore, mSettings, mHooks));
    EXPECT_EQ(mountPath, "unchanged");
    mVolumes[0].mMountId = 42;
    EXPECT_TRUE(FindMountPoint(mountPath, device, mBefore, mSettings, mHooks));
    EXPECT_EQ(device, "/dev/pelvana-test1");

    // Without the test's block-device rule the system is asked: a character device is no volume.
    mSettings.mIsBlockDevice = nullptr;
    mVolumes = {{mVolume.getFullPathName().toStdString(), "/dev/null", "vfat"}};
    mBefore.clear();
    EXPECT_FALSE(FindMountPoint(mountPath, device, mBefore, mSettings, mHooks));
}

TEST_F(RestoreVolumeTest, AMountIdFreedDuringTheBootIsNoSignOfAnOldMount)
{
    // The kernel gives a new mount the lowest free id: a stick removed while the instrument
    // boots leaves its id to the instrument's volume, which is still new.
    mBefore = {{"/", "/dev/root", "ext4", 21}, {"/media/user/STICK", "/dev/sdz1", "vfat", 57}};
    mVolumes = {{"/", "/dev/root", "ext4", 21},
                {mVolume.getFullPathName().toStdString(), "/dev/pelvana-test1", "vfat", 57}};
    std::string mountPath;
    std::string device;
    EXPECT_TRUE(FindMountPoint(mountPath, device, mBefore, mSettings, mHooks));
    EXPECT_EQ(device, "/dev/pelvana-test1");
}

TEST_F(RestoreVolumeTest, EveryFileWrittenIsVerified)
{
    // Only a trailing "/" marks a folder: a name ending in a backslash is written as a file,
    // so it is read back like every other.
    const std::string name = "notes\\";
    mOnText = [this, name](const std::string& text)
    {
        if (text == "Validating files on device...")
            std::ofstream(VolumePath(name), std::ios::binary) << "changed!";
    };
    const RestoreResult result = Install(BuildRestoreImage({{std::string(name.size(), 'N'), "original"}}, name));
    EXPECT_EQ(result.mMessage, "Failed checksum verification for: " + name);
    EXPECT_TRUE(mUnmounted.empty());
}

TEST_F(RestoreVolumeTest, EntriesReachingOutsideTheVolumeWriteNothing)
{
    // HOME points at a folder of the test: a "~" in a name must not lead there.
    const juce::File home = mRoot.getChildFile("home-of-user");
    ASSERT_TRUE(home.createDirectory().wasOk());
    const char* const oldHome = std::getenv("HOME");
    const std::string savedHome = oldHome != nullptr ? oldHome : "";
    ::setenv("HOME", home.getFullPathName().toRawUTF8(), 1);

    const std::string outside =
        mRoot.getChildFile("media").getChildFile("escaped.txt").getFullPathName().toStdString();
    struct Case
    {
        std::string mName;
        std::string mWrittenAs; // below the volume; empty: refused
    };
    const Case cases[] = {
        {"~/x", "~/x"},
        {"~root/x", "~root/x"},
        {"a/../../escaped.txt", ""},
        {"../escaped.txt", ""},
        {"sub/../../escaped.txt", ""},
        {outside, ""},
        {"/abs", ""},
        {"C:\\x", ""},
        {"..\\escaped.txt", ""},
        {std::string("a\0/../../escaped.txt", 20), ""},
        {"../raspberrypi/../escaped.txt", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mName);
        mVolume.deleteRecursively();
        mVolume.createDirectory();
        mUnmounted.clear();
        // JUCE's zip writer cuts names at a NUL: the name is patched into the archive's bytes.
        const std::string placeholder(c.mName.size(), 'N');
        juce::MemoryBlock image = BuildRestoreImage({{"first.txt", "ok"}, {placeholder, "escaped"}}, c.mName);
        const RestoreResult result = Install(image);
        if (c.mWrittenAs.empty())
        {
            EXPECT_EQ(result.mOutcome, RestoreOutcome::Failed);
            EXPECT_THAT(result.mMessage, ::testing::StartsWith("bootRestore.zip holds a file outside the "
                                                               "instrument's volume: "));
            EXPECT_FALSE(juce::File(VolumePath("first.txt")).exists());
            EXPECT_TRUE(mUnmounted.empty());
        }
        else
        {
            ASSERT_EQ(result.mOutcome, RestoreOutcome::Completed) << result.mMessage;
            EXPECT_EQ(ReadFile(VolumePath(c.mWrittenAs)), "escaped");
        }
        EXPECT_FALSE(juce::File(outside).exists());
        EXPECT_EQ(home.getNumberOfChildFiles(juce::File::findFilesAndDirectories), 0);
    }
    ::setenv("HOME", savedHome.c_str(), 1);

    // Names that merely contain two dots stay inside and are written.
    EXPECT_EQ(Install(BuildRestoreImage({{"..config", "a"}, {"notes..txt", "b"}})).mOutcome,
              RestoreOutcome::Completed);
    EXPECT_EQ(ReadFile(VolumePath("..config")), "a");
}

TEST_F(RestoreVolumeTest, ByteChangedAfterWritingFailsVerificationNamingTheEntry)
{
    mOnText = [this](const std::string& text)
    {
        if (text != "Validating files on device...")
            return;
        std::fstream file(VolumePath("sub/system.img"), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(250000);
        file.put('\x5a' ^ kThreeEntries[1].mData[250000]);
    };
    const RestoreResult result = Install(BuildRestoreImage(kThreeEntries));
    EXPECT_EQ(result.mOutcome, RestoreOutcome::Failed);
    EXPECT_EQ(result.mMessage, "Failed checksum verification for: sub/system.img");
    EXPECT_TRUE(mUnmounted.empty());
}

TEST_F(RestoreVolumeTest, FailuresStopTheInstallWithTheirMessages)
{
    struct Case
    {
        const char* mName;
        std::function<juce::MemoryBlock()> mImage;
        std::function<void()> mPrepare;
        std::string mMessage;
    };
    const Case cases[] = {
        {"no inner archive",
         [] {
             return BuildZip({{"a.versioninfo.xml", "<x/>"}, {"InstructionsImage.png", "x"}});
         },
         nullptr, "Failed to open boot partition data file"},
        {"file where a folder goes",
         [] {
             return BuildRestoreImage({{"sub/", ""}});
         },
         [this] { juce::File(VolumePath("sub")).replaceWithText("in the way"); }, ""},
        {"file where a parent folder goes",
         [] {
             return BuildRestoreImage({{"nowhere/file.txt", "x"}});
         },
         [this] { juce::File(VolumePath("nowhere")).replaceWithText("in the way"); },
         "Failed to open file: " + VolumePath("nowhere/file.txt")},
        {"folder where a file goes",
         [] {
             return BuildRestoreImage({{"taken", "x"}});
         },
         [this] { juce::File(VolumePath("taken")).getChildFile("inside").create(); },
         "Failed to open file: " + VolumePath("taken")},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mName);
        mVolume.deleteRecursively();
        mVolume.createDirectory();
        if (c.mPrepare)
            c.mPrepare();
        const RestoreResult result = Install(c.mImage());
        EXPECT_EQ(result.mOutcome, RestoreOutcome::Failed);
        if (c.mMessage.empty())
        {
            EXPECT_FALSE(result.mMessage.empty()); // the file library's own text for the folder
        }
        else
        {
            EXPECT_EQ(result.mMessage, c.mMessage);
        }
    }
}

TEST_F(RestoreVolumeTest, ExistingFilesAreReplacedWhole)
{
    juce::File(VolumePath("boot.txt")).replaceWithText(std::string(5000, 'o'));
    ASSERT_EQ(Install(BuildRestoreImage(kThreeEntries)).mOutcome, RestoreOutcome::Completed);
    EXPECT_EQ(ReadFile(VolumePath("boot.txt")), kThreeEntries[2].mData);
}

// The install removes an old file before writing its own. Whatever appears at the name in
// between (another file, or a hard link to a file elsewhere on the volume) must make the open
// fail: opening it would truncate and overwrite a file the install never meant to touch.
TEST(RestoreFileWriter, OpenNeverTakesOverAFileAlreadyAtTheName)
{
    const juce::TemporaryFile folderHolder;
    const juce::File folderPath = folderHolder.getFile();
    ASSERT_TRUE(folderPath.createDirectory());
    const int folder = ::open(folderPath.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    const juce::File victim = folderPath.getChildFile("victim.bin");
    const struct
    {
        const char* name;
        bool hardLink; // else a file of its own
    } cases[] = {{"a hard link to another file", true}, {"a file of its own", false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(victim.replaceWithText("keep me"));
        const juce::File target = folderPath.getChildFile("boot.txt");
        target.deleteFile();
        if (c.hardLink)
        {
            ASSERT_EQ(::link(victim.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()), 0);
        }
        else
        {
            ASSERT_TRUE(target.replaceWithText("keep me"));
        }

        RestoreFileWriter writer;
        EXPECT_FALSE(writer.Open(folder, "boot.txt"));
        EXPECT_EQ(errno, EEXIST);
        EXPECT_EQ(victim.loadFileAsString(), "keep me");
        EXPECT_EQ(target.loadFileAsString(), "keep me");
    }
    ::close(folder);
    folderPath.deleteRecursively();
}

TEST_F(RestoreVolumeTest, AbortEndsTheVolumeSearchButNotAStartedWrite)
{
    // Once writing has begun the install runs to its end: an instrument left half written
    // does not start. During the volume search nothing is written yet, so an abort ends it.
    const std::uint64_t total = 300000 + 16;
    for (const std::uint64_t phaseTotal : {total, 2 * total}) // writing, then verification
    {
        SCOPED_TRACE(phaseTotal);
        mAbort = false;
        mUnmounted.clear();
        mOnProgress = [&, phaseTotal](std::uint64_t current, std::uint64_t progressTotal)
        {
            if (progressTotal == phaseTotal && current >= 131072)
                mAbort = true;
        };
        const RestoreResult result = Install(BuildRestoreImage(kThreeEntries));
        EXPECT_EQ(result.mOutcome, RestoreOutcome::Completed) << result.mMessage;
        EXPECT_EQ(ReadFile(VolumePath("sub/system.img")), kThreeEntries[1].mData);
        EXPECT_THAT(mUnmounted, ElementsAre("/dev/pelvana-test1"));
    }

    mOnProgress = nullptr;
    mAbort = true;
    mVolume.deleteRecursively();
    mVolume.createDirectory();
    EXPECT_EQ(Install(BuildRestoreImage(kThreeEntries)).mOutcome, RestoreOutcome::Aborted);
    EXPECT_EQ(mVolume.getNumberOfChildFiles(juce::File::findFilesAndDirectories), 0);
}

uint32_t Get32(const std::string& bytes, size_t at)
{
    return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 | uint32_t(uint8_t(bytes[at + 2])) << 16
        | uint32_t(uint8_t(bytes[at + 3])) << 24;
}

void Put32(std::string& bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + size_t(i)] = char(value >> (8 * i));
}

TEST_F(RestoreVolumeTest, OnlyTheCheckedBytesOfTheInnerArchiveAreInstalled)
{
    // The image entry holds a checked archive followed by a second, complete archive (its
    // offsets moved to fit). The entry's size, which the checksum covers, ends after the
    // first: only its file may reach the volume.
    const auto asString = [](const juce::MemoryBlock& block) {
        return std::string(static_cast<const char*>(block.getData()), block.getSize());
    };
    const std::string checked = asString(BuildZip({{"good.txt", "checked"}}, true));
    std::string appended = asString(BuildZip({{"evil.txt", "never checked"}}, true));
    const size_t end = appended.size() - 22;
    const size_t list = Get32(appended, end + 16);
    Put32(appended, list + 42, Get32(appended, list + 42) + uint32_t(checked.size()));
    Put32(appended, end + 16, uint32_t(list + checked.size()));
    const std::string both = checked + appended;
    {
        juce::MemoryInputStream whole(both.data(), both.size(), false);
        juce::ZipFile reader(whole);
        ASSERT_EQ(reader.getNumEntries(), 1);
        ASSERT_EQ(reader.getEntry(0)->filename, "evil.txt"); // what reading the whole entry finds
    }

    std::string image = asString(Calliven::Testing::BuildRestoreImageAround(juce::MemoryBlock(both.data(), both.size())));
    size_t central = std::string::npos;
    for (size_t at = image.find("PK\x01\x02"); at != std::string::npos; at = image.find("PK\x01\x02", at + 1))
        if (image.compare(at + 46, 15, "bootRestore.zip") == 0)
            central = at;
    ASSERT_NE(central, std::string::npos);
    Put32(image, central + 24, uint32_t(checked.size()));

    const RestoreResult result = Install(juce::MemoryBlock(image.data(), image.size()));
    ASSERT_EQ(result.mOutcome, RestoreOutcome::Completed) << result.mMessage;
    EXPECT_EQ(ReadFile(VolumePath("good.txt")), "checked");
    EXPECT_FALSE(juce::File(VolumePath("evil.txt")).exists());
}

TEST_F(RestoreVolumeTest, EntriesAreWrittenInTheOrderTheirDataLiesIn)
{
    // The file list names the entries in reverse order of their data: writing follows the
    // data (a deflated inner archive is then inflated once, not again for every entry), and
    // each file is still complete.
    const auto asString = [](const juce::MemoryBlock& block) {
        return std::string(static_cast<const char*>(block.getData()), block.getSize());
    };
    const std::vector<TestEntry> entries = {{"a.bin", MakeTestBytes(150000, 21)},
                                            {"dir/b.bin", MakeTestBytes(150000, 22)},
                                            {"c.bin", MakeTestBytes(150000, 23)}};
    std::string inner = asString(BuildZip(entries));
    const size_t end = inner.size() - 22;
    const size_t list = Get32(inner, end + 16);
    std::vector<std::string> records;
    for (size_t at = list; at < end;)
    {
        const size_t length = 46 + (uint8_t(inner[at + 28]) | uint8_t(inner[at + 29]) << 8)
            + (uint8_t(inner[at + 30]) | uint8_t(inner[at + 31]) << 8) + (uint8_t(inner[at + 32]) | uint8_t(inner[at + 33]) << 8);
        records.push_back(inner.substr(at, length));
        at += length;
    }
    ASSERT_EQ(records.size(), 3u);
    std::string reversed = inner.substr(0, list);
    for (auto record = records.rbegin(); record != records.rend(); ++record)
        reversed += *record;
    reversed += inner.substr(end);
    {
        juce::MemoryInputStream stream(reversed.data(), reversed.size(), false);
        juce::ZipFile reader(stream);
        ASSERT_EQ(reader.getNumEntries(), 3);
        ASSERT_EQ(reader.getEntry(0)->filename, "c.bin");
    }

    // While writing, the files appear on the volume in the order of their data.
    std::vector<std::string> appeared;
    mOnProgress = [&](std::uint64_t current, std::uint64_t total)
    {
        if (total != 3 * 150000 || current == 0)
            return;
        for (const TestEntry& entry : entries)
            if (juce::File(VolumePath(entry.mName)).exists()
                && std::find(appeared.begin(), appeared.end(), entry.mName) == appeared.end())
                appeared.push_back(entry.mName);
    };
    const RestoreResult result =
        Install(Calliven::Testing::BuildRestoreImageAround(juce::MemoryBlock(reversed.data(), reversed.size())));
    ASSERT_EQ(result.mOutcome, RestoreOutcome::Completed) << result.mMessage;
    EXPECT_THAT(appeared, ElementsAre("a.bin", "dir/b.bin", "c.bin"));
    for (const TestEntry& entry : entries)
        EXPECT_EQ(ReadFile(VolumePath(entry.mName)), entry.mData);
}

TEST_F(RestoreVolumeTest, ArchivesWithoutFolderEntriesGetTheirFolders)
{
    // Inner archives as common tools write them: zip -r (folder entries first), and Python's
    // zipfile with and without folder entries, each stored and deflated.
    const juce::File source = mRoot.getChildFile("source");
    ASSERT_TRUE(source.getChildFile("overlays/deep").createDirectory().wasOk());
    const std::string big = MakeTestBytes(200000, 3);
    ASSERT_TRUE(source.getChildFile("overlays/deep/dt.dtbo").replaceWithData(big.data(), big.size()));
    ASSERT_TRUE(source.getChildFile("config.txt").replaceWithData("dtparam=audio=on\n", 17));
    const std::string src = source.getFullPathName().toStdString();
    // Written in one run of each tool (starting Python takes a while).
    const std::string pythonScript = R"(import os, sys, zipfile
src = sys.argv[1]
for out, method, folders in ((sys.argv[2], 0, False), (sys.argv[3], 8, False), (sys.argv[4], 8, True)):
    with zipfile.ZipFile(out, "w", compression=method) as z:
        for root, dirs, files in os.walk(src):
            rel = os.path.relpath(root, src)
            if folders and rel != ".":
                z.write(root, rel + "/")
            for name in files:
                z.write(os.path.join(root, name), os.path.normpath(os.path.join(rel, name)))
)";
    const auto archive = [this](const char* name) { return mRoot.getChildFile(name).getFullPathName().toStdString(); };
    ASSERT_EQ(Calliven::Testing::RunProgram({"sh", "-c",
                                             "cd \"$0\" && zip -q -r \"$1\" . && zip -q -r -0 \"$2\" . && "
                                             "zip -q -r -D \"$3\" .",
                                             src, archive("zip-deflated.zip"), archive("zip-stored.zip"),
                                             archive("zip-no-folders.zip")}),
              0);
    ASSERT_EQ(Calliven::Testing::RunProgram({"python3", "-c", pythonScript, src, archive("py-stored.zip"),
                                             archive("py-deflated.zip"), archive("py-deflated-folders.zip")}),
              0);
    for (const char* name : {"zip-deflated.zip", "zip-stored.zip", "zip-no-folders.zip", "py-stored.zip",
                             "py-deflated.zip", "py-deflated-folders.zip"})
    {
        SCOPED_TRACE(name);
        mVolume.deleteRecursively();
        mVolume.createDirectory();
        juce::MemoryBlock inner;
        ASSERT_TRUE(juce::File(archive(name)).loadFileAsData(inner));
        const RestoreResult result = Install(Calliven::Testing::BuildRestoreImageAround(inner));
        ASSERT_EQ(result.mOutcome, RestoreOutcome::Completed) << result.mMessage;
        EXPECT_EQ(ReadFile(VolumePath("overlays/deep/dt.dtbo")), big);
        EXPECT_EQ(ReadFile(VolumePath("config.txt")), "dtparam=audio=on\n");
    }
}

/** The restore steps on a loop volume that appears after the boot started; the unmount is only
    recorded. Not copied or moved (its hooks refer to it). */
struct LoopRestore
{
    explicit LoopRestore(Calliven::Testing::LoopVolume& loop)
    {
        settings.mListVolumes = loop.MountAfterTheBootStarts();
        settings.mUnmount = [this](const std::string& device) { unmounted.push_back(device); };
        before = ListMountedVolumes(settings);
        hooks.mSleep = [](std::chrono::microseconds) {};
        hooks.mLog = [](const std::string&, bool) {};
    }
    LoopRestore(const LoopRestore&) = delete;

    RestoreResult Install(const juce::MemoryBlock& image)
    {
        juce::ZipFile zip(new juce::MemoryInputStream(image, false), true);
        const std::atomic<bool> abort{false};
        return InstallRestoreFiles(zip, abort, hooks, settings, before);
    }

    RestoreVolumeSettings settings;
    RestoreStepHooks hooks;
    std::vector<MountedVolume> before;
    std::vector<std::string> unmounted;
};

TEST(RestoreLoopVolumeTest, VerificationReadsTheDeviceNotTheCache)
{
    // One byte of the written file is changed in the loop device's backing file, below the
    // file system and its cache: only a read from the device sees it.
    Calliven::Testing::LoopVolume loop(32, false);
    if (!loop.IsReady())
        GTEST_SKIP() << "loop volume unavailable: " << loop.GetSkipReason();

    const std::string data = MakeTestBytes(300000, 11);
    LoopRestore restore(loop);
    bool changed = false;
    restore.hooks.mShowText = [&](const std::string& text)
    {
        if (text != "Validating files on device...")
            return;
        // The file's bytes lie in the backing file as written (FAT and ext2 keep data whole
        // within a cluster): find a stretch of them and change one byte there.
        std::fstream backing(loop.GetBackingFile(), std::ios::in | std::ios::out | std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(backing)), std::istreambuf_iterator<char>());
        const size_t at = content.find(data.substr(4096, 64));
        ASSERT_NE(at, std::string::npos);
        backing.seekp(static_cast<std::streamoff>(at + 10));
        backing.put(static_cast<char>(content[at + 10] ^ 0x5a));
        backing.flush();
        changed = true;
    };
    const RestoreResult result = restore.Install(BuildRestoreImage({{"firmware/system.img", data}}));
    EXPECT_TRUE(changed);
    EXPECT_EQ(result.mOutcome, RestoreOutcome::Failed);
    EXPECT_EQ(result.mMessage, "Failed checksum verification for: firmware/system.img");
    EXPECT_TRUE(restore.unmounted.empty());
}

TEST(RestoreLoopVolumeTest, AMountOnlyNamingABlockDeviceIsNoVolume)
{
    // tmpfs takes any source text and FUSE file systems choose theirs (sshfs -o fsname=...):
    // a folder listed as mounted from a real block device is not that device's volume.
    Calliven::Testing::LoopVolume loop(32, true);
    if (!loop.IsReady())
        GTEST_SKIP() << "loop volume unavailable: " << loop.GetSkipReason();
    const juce::File root = juce::File::createTempFile("pelvana-named");
    const juce::File folder = root.getChildFile("raspberrypi");
    ASSERT_TRUE(folder.createDirectory().wasOk());

    std::vector<MountedVolume> volumes{{folder.getFullPathName().toStdString(), loop.GetDevice(), "tmpfs"}};
    RestoreVolumeSettings settings;
    settings.mListVolumes = [&volumes] { return volumes; };
    RestoreStepHooks hooks;
    hooks.mLog = [](const std::string&, bool) {};
    std::string mountPath;
    std::string device;
    EXPECT_FALSE(FindMountPoint(mountPath, device, {}, settings, hooks));

    // The device's own mount is.
    volumes = {{loop.GetMountPoint(), loop.GetDevice(), loop.GetFileSystem()}};
    EXPECT_TRUE(FindMountPoint(mountPath, device, {}, settings, hooks));
    EXPECT_EQ(mountPath, loop.GetMountPoint());
    root.deleteRecursively();
}

TEST(RestoreLoopVolumeTest, AVolumeGoneBeforeTheWritingIsNotReplacedByItsFolder)
{
    // The instrument is unplugged (or its volume unmounted) after the search found it: its
    // mount point is left as a plain folder of another file system, which must not be written.
    Calliven::Testing::LoopVolume loop(32, false);
    if (!loop.IsReady())
        GTEST_SKIP() << "loop volume unavailable: " << loop.GetSkipReason();
    LoopRestore restore(loop);
    restore.hooks.mShowText = [&loop](const std::string& text)
    {
        if (text == "Mount point found...")
            loop.Unmount();
    };
    const RestoreResult result = restore.Install(BuildRestoreImage({{"boot.txt", "console=serial0\n"}}));
    EXPECT_EQ(result.mOutcome, RestoreOutcome::Failed);
    EXPECT_EQ(result.mMessage, "Failed to open file: " + loop.GetMountPoint());
    EXPECT_FALSE(juce::File(loop.GetMountPoint() + "/boot.txt").exists());
    EXPECT_TRUE(restore.unmounted.empty());
}

TEST_F(RestoreVolumeTest, EntryNamesInsideTheVolume)
{
    const std::pair<const char*, bool> cases[] = {
        {"a.txt", true},   {"sub/a.txt", true}, {"sub/", true},         {"..a", true}, {"a..", true},
        {"./a", true},     {"", false},         {"/etc/passwd", false}, {"..", false}, {"../a", false},
        {"a/../b", false}, {"a/..", false},     {"a/../../b", false},
        {"~/x", true},     {"~root/x", true},   {"\\abs", false},      {"C:\\x", false}, {"C:x", false},
        {"a\\..\\b", false}, {"a\\b", true}, {"x:", false},
    };
    for (const auto& [name, inside] : cases)
        EXPECT_EQ(IsEntryNameInsideVolume(name), inside) << '"' << name << '"';
}
} // namespace
