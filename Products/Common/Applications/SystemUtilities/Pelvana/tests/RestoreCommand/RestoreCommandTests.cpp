// pelvana-restore end to end: boot of a simulated instrument, then the product finds the
// loop-mounted volume, writes, verifies and really unmounts it by its /dev/loopN device; the
// volume mounted again holds exactly what `unzip -p` gives for each entry.
#include "RestoreCommand.h"

#include "LibusbSimulator.h"
#include "LoopVolume.h"
#include "RestoreImageBuilder.h"
#include "StandInBootFiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

using namespace Calliven;
using namespace Calliven::Platform;
using namespace Calliven::Common;
using Calliven::Testing::LibusbSimulator;
using Calliven::Testing::LoopVolume;
using Calliven::Testing::RunProgram;
using Calliven::Testing::SimulatedDevice;
using Calliven::Testing::StandInBootFiles;
using Calliven::Testing::TestEntry;
using ::testing::HasSubstr;

namespace
{
class RestoreCommandTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        LibusbSimulator::Get().Reset();
        mFolder = juce::File::createTempFile("pelvana-command");
        ASSERT_TRUE(mFolder.createDirectory().wasOk());
        mEnvironment.mOut = &mOut;
        mEnvironment.mErr = &mErr;
        mEnvironment.mSleeper = &mSleeper;
        mEnvironment.mSettings.mBootFiles = &mBootFiles.GetSet();
    }

    void TearDown() override
    {
        LibusbSimulator::Get().Reset();
        mFolder.deleteRecursively();
    }

    std::string WriteFile(const std::string& name, const juce::MemoryBlock& data)
    {
        const juce::File file = mFolder.getChildFile(name);
        file.replaceWithData(data.getData(), data.getSize());
        return file.getFullPathName().toStdString();
    }

    int Run(const std::vector<std::string>& arguments)
    {
        return RunRestoreCommand(arguments, mAbort, mEnvironment);
    }

    StandInBootFiles mBootFiles;
    VirtualSleeper mSleeper;
    juce::File mFolder;
    std::ostringstream mOut;
    std::ostringstream mErr;
    std::atomic<bool> mAbort{false};
    RestoreCommandEnvironment mEnvironment;
};

std::string Md5Sum(const std::string& path)
{
    std::string output;
    EXPECT_EQ(RunProgram({"md5sum", path}, &output), 0) << path;
    return output.substr(0, 32);
}

TEST_F(RestoreCommandTest, WholeRestoreOntoALoopMountedVolume)
{
    // Mounted once the boot has started, as the instrument's volume appears.
    LoopVolume volume(32, false);
    if (!volume.IsReady())
        GTEST_SKIP() << "loop volume unavailable: " << volume.GetSkipReason();

    const std::vector<TestEntry> entries = {{"overlays/", ""},
                                            {"overlays/system.img", Testing::MakeTestBytes(1 << 20, 7)},
                                            {"cmdline.txt", "console=serial0,115200 root=/dev/mmcblk0p2\n"}};
    const std::string image = WriteFile("image.zip", Testing::BuildRestoreImage(entries));
    const std::string inner = WriteFile("bootRestore.zip", Testing::BuildZip(entries));

    SimulatedDevice device;
    device.mProductId = 0x2711;
    device.mRequests = {{0, "config.txt"}, {0, "start4.elf"}, {1, "start4.elf"}, {2, ""}};
    LibusbSimulator::Get().AddDevice(device);
    mEnvironment.mSettings.mVolume.mListVolumes = volume.MountAfterTheBootStarts();

    ASSERT_EQ(Run({image}), RestoreCommandSucceeded) << mOut.str() << mErr.str();
    EXPECT_THAT(mOut.str(), HasSubstr("Product: Test Instrument"));
    EXPECT_THAT(mOut.str(), HasSubstr("mount disk is " + volume.GetDevice()));
    EXPECT_THAT(mOut.str(), HasSubstr("Restore complete."));
    EXPECT_TRUE(LibusbSimulator::Get().GetRecord().mProtocolErrors.empty());
    EXPECT_EQ(LibusbSimulator::Get().GetRecord().GetServedFile("start4.elf").size(),
              mBootFiles.Get(3).size());

    EXPECT_FALSE(volume.IsMounted()) << "the volume is still mounted after the restore";
    ASSERT_TRUE(volume.Mount());
    EXPECT_TRUE(juce::File(volume.GetMountPoint() + "/overlays").isDirectory());
    for (const std::string name : {"overlays/system.img", "cmdline.txt"})
    {
        SCOPED_TRACE(name);
        std::string unzipped;
        ASSERT_EQ(RunProgram({"unzip", "-p", inner, name}, &unzipped), 0);
        const std::string reference =
            WriteFile("reference", juce::MemoryBlock(unzipped.data(), unzipped.size()));
        EXPECT_EQ(Md5Sum(volume.GetMountPoint() + "/" + name), Md5Sum(reference));
    }
}

TEST_F(RestoreCommandTest, OutcomesBecomeExitStatusesAndMessages)
{
    const std::string image = WriteFile("image.zip", Testing::BuildRestoreImage({{"a.txt", "a"}}));
    struct Case
    {
        const char* mName;
        std::vector<std::string> mArguments;
        std::function<void()> mPrepare;
        int mStatus;
        const char* mError;
    };
    const Case cases[] = {
        {"no image", {}, nullptr, RestoreCommandUsage, "usage: pelvana-restore IMAGE.zip"},
        {"two images", {image, image}, nullptr, RestoreCommandUsage, "usage:"},
        {"an option", {"--help"}, nullptr, RestoreCommandUsage, "usage:"},
        {"unreadable image",
         {mFolder.getFullPathName().toStdString() + "/none.zip"},
         nullptr,
         RestoreCommandUsage,
         "cannot read"},
        {"invalid image",
         {WriteFile("invalid.zip",
                    Testing::BuildZip({{"a.versioninfo.xml", "<UsbBootVersionInfo product=\"P\"/>"},
                                       {"bootRestore.zip", "x"}}))},
         nullptr,
         RestoreCommandFailed,
         "Failed validation: Invalid VersionInfo"},
        {"USB library fails",
         {image},
         [] { LibusbSimulator::Get().SetInitFails(true); },
         RestoreCommandFailed,
         "Internal Error. USB Boot Mode Failure."},
        {"cancelled while waiting",
         {image},
         [this] { LibusbSimulator::Get().SetOnDeviceList([this](int lists) { mAbort = lists > 2; }); },
         RestoreCommandAborted,
         "aborted"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mName);
        LibusbSimulator::Get().Reset();
        mAbort = false;
        mErr.str("");
        if (c.mPrepare)
            c.mPrepare();
        EXPECT_EQ(Run(c.mArguments), c.mStatus);
        EXPECT_THAT(mErr.str(), HasSubstr(c.mError));
    }
}
} // namespace
