// Writing and verifying the inner archive below a folder standing for the instrument's volume
// (the volume list and the unmount are the test's, so nothing real is unmounted): texts,
// progress, failures and unsafe entry names.
#include "Restore/RestoreVolume.h"

#include "RestoreImageBuilder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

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
        mVolumes = {{"/", "/dev/root", "ext4"},
                    {mVolume.getFullPathName().toStdString(), "/dev/pelvana-test1", "vfat"}};

        mSettings.mListVolumes = [this] { return mVolumes; };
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
        return InstallRestoreFiles(zip, mAbort, mHooks, mSettings);
    }

    std::string VolumePath(const std::string& name) const
    {
        return mVolume.getFullPathName().toStdString() + "/" + name;
    }

    juce::File mRoot;
    juce::File mVolume;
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

TEST_F(RestoreVolumeTest, FirstMatchingVolumeInTheSystemsOrderIsUsed)
{
    const juce::File second = mRoot.getChildFile("raspberrypi2");
    ASSERT_TRUE(second.createDirectory().wasOk());
    mVolumes.insert(mVolumes.begin(), {second.getFullPathName().toStdString(), "/dev/pelvana-test0", "vfat"});
    ASSERT_EQ(Install(BuildRestoreImage(kThreeEntries)).mOutcome, RestoreOutcome::Completed);
    EXPECT_TRUE(second.getChildFile("boot.txt").existsAsFile());
    EXPECT_FALSE(juce::File(VolumePath("boot.txt")).exists());
    EXPECT_THAT(mUnmounted, ElementsAre("/dev/pelvana-test0"));
}

TEST_F(RestoreVolumeTest, EntriesReachingOutsideTheVolumeWriteNothing)
{
    const std::string outside =
        mRoot.getChildFile("media").getChildFile("escaped.txt").getFullPathName().toStdString();
    const std::vector<std::string> names = {"../escaped.txt", "sub/../../escaped.txt", outside,
                                            "a/b/../../../escaped.txt", "../raspberrypi/../escaped.txt"};
    for (const std::string& name : names)
    {
        SCOPED_TRACE(name);
        mTexts.clear();
        mUnmounted.clear();
        const RestoreResult result = Install(BuildRestoreImage({{"first.txt", "ok"}, {name, "escaped"}}));
        EXPECT_EQ(result.mOutcome, RestoreOutcome::Failed);
        EXPECT_EQ(result.mMessage, "Failed to open file: " + VolumePath(name));
        EXPECT_FALSE(juce::File(outside).exists());
        EXPECT_TRUE(mUnmounted.empty());
    }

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
        {"missing parent folder",
         [] {
             return BuildRestoreImage({{"nowhere/file.txt", "x"}});
         },
         nullptr, "Failed to open file: " + VolumePath("nowhere/file.txt")},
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
            EXPECT_FALSE(result.mMessage.empty()); // the file library's own text for the folder
        else
            EXPECT_EQ(result.mMessage, c.mMessage);
    }
}

TEST_F(RestoreVolumeTest, ExistingFilesAreReplacedWhole)
{
    juce::File(VolumePath("boot.txt")).replaceWithText(std::string(5000, 'o'));
    ASSERT_EQ(Install(BuildRestoreImage(kThreeEntries)).mOutcome, RestoreOutcome::Completed);
    EXPECT_EQ(ReadFile(VolumePath("boot.txt")), kThreeEntries[2].mData);
}

TEST_F(RestoreVolumeTest, AbortStopsWritingAndVerifying)
{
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
        EXPECT_EQ(result.mOutcome, RestoreOutcome::Aborted);
        EXPECT_EQ(juce::File(VolumePath("boot.txt")).exists(), phaseTotal != total);
        EXPECT_TRUE(mUnmounted.empty());
    }
}

TEST_F(RestoreVolumeTest, EntryNamesInsideTheVolume)
{
    const std::pair<const char*, bool> cases[] = {
        {"a.txt", true},   {"sub/a.txt", true}, {"sub/", true},         {"..a", true}, {"a..", true},
        {"./a", true},     {"", false},         {"/etc/passwd", false}, {"..", false}, {"../a", false},
        {"a/../b", false}, {"a/..", false},     {"a/../../b", false},
    };
    for (const auto& [name, inside] : cases)
        EXPECT_EQ(IsEntryNameInsideVolume(name), inside) << '"' << name << '"';
}
} // namespace
