// The page's real installation after Start: the USB boot against the simulated instrument
// (in place of libusb) and the volume steps on a folder standing in for the mounted volume,
// with virtual time, from the click on Start to "Done".
#include "InstallPageFixtures.h"

#include "LibusbSimulator.h"
#include "Restore/UsbBootInstall.h"
#include "StandInBootFiles.h"

#include <gtest/gtest.h>

#include <memory>

using namespace Calliven::Common;
using namespace Calliven::Common::Testing;
using Calliven::Testing::LibusbSimulator;
using Calliven::Testing::SimulatedDevice;
using Calliven::Testing::StandInBootFiles;

namespace
{
// Fixture that wires a page to the USB install. SetUp builds the image and replaces the page's
// install procedure. Each test then fills mVolumes, adds a device or leaves either out, and drives
// the page through s.
class UsbBootInstall : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The simulator is one shared instance, so it is reset here and in TearDown to keep
        // devices and counts from leaking between tests.
        LibusbSimulator::Get().Reset();
        mRoot = juce::File::createTempFile("pelvana-install-page");
        mVolume = mRoot.getChildFile("media").getChildFile("raspberrypi");
        // A failed assertion here ends SetUp and skips the test body, but TearDown still runs.
        ASSERT_TRUE(mVolume.createDirectory().wasOk());

        mInner = BuildZip({ { "boot/", juce::MemoryBlock(), 0 },
                            { "boot/config.txt", PatternBytes(3000, 7), 6 },
                            { "kernel.img", PatternBytes(200000, 8), 0 } });
        ImageRecipe recipe;
        recipe.innerArchive = mInner;
        // The MD5 is taken over the finished inner archive, so mInner must be built before the
        // version info.
        recipe.info = DefaultVersionInfo(Md5Hex(mInner.getData(), mInner.getSize()));
        s.goodImage = recipe.BuildImage();

        s.page.SetInstallProcedure([this](juce::ZipFile& image, RestoreWorker& worker) {
            UsbRestoreSettings settings;
            settings.mBootFiles = &mBootFiles.GetSet();
            // The volume appears after the boot started: the first listing is taken before it.
            settings.mVolume.mListVolumes = [this, listings = std::make_shared<int>(0)] {
                return (*listings)++ == 0 ? std::vector<Calliven::Platform::MountedVolume> {} : mVolumes;
            };
            settings.mVolume.mIsBlockDevice = [](const std::string&) { return true; };
            settings.mVolume.mUnmount = [this](const std::string& device) { mUnmounted.push_back(device); };
            return RunUsbBootInstall(image, worker, settings);
        });
    }

    void TearDown() override
    {
        LibusbSimulator::Get().Reset();
        // mVolume lies two levels below mRoot, so deleting the root removes everything the install
        // wrote.
        mRoot.deleteRecursively();
    }

    void AddInstrument()
    {
        SimulatedDevice device;
        device.mProductId = 0x2763;
        // Holding the device back for 3 lists makes the install poll for it rather than find it at
        // once.
        device.mAppearAfterLists = 3;
        LibusbSimulator::Get().AddDevice(device);
    }

    StandInBootFiles mBootFiles;
    juce::File mRoot, mVolume;
    juce::MemoryBlock mInner;
    std::vector<Calliven::Platform::MountedVolume> mVolumes;
    std::vector<std::string> mUnmounted;
    PageScenario s;
};
} // namespace

TEST_F(UsbBootInstall, StartBootsWritesVerifiesAndShowsDone)
{
    mVolumes = { { mVolume.getFullPathName().toStdString(), "/dev/pelvana-test1", "vfat" } };
    AddInstrument();
    s.ReachReady();
    s.ClickStart();
    ASSERT_TRUE(s.Settled(InstallState::InstallComplete)) << s.page.GetMessageLabel().getText();

    EXPECT_EQ(s.page.GetCancelButton().getButtonText(), "Done");
    EXPECT_TRUE(s.page.GetCancelButton().isVisible());
    EXPECT_EQ(s.page.GetInstructionsEditor().getText(), "Unplug the Pelvana Synth.");
    EXPECT_EQ(mUnmounted, std::vector<std::string> { "/dev/pelvana-test1" });
    juce::MemoryBlock kernel, config;
    ASSERT_TRUE(mVolume.getChildFile("kernel.img").loadFileAsData(kernel));
    // The expected bytes are regenerated with the arguments used in SetUp, so both places must
    // change together.
    EXPECT_EQ(kernel, PatternBytes(200000, 8));
    ASSERT_TRUE(mVolume.getChildFile("boot/config.txt").loadFileAsData(config));
    EXPECT_EQ(config, PatternBytes(3000, 7));
    EXPECT_TRUE(LibusbSimulator::Get().GetRecord().mProtocolErrors.empty());
    // The volume search's 2 s waits ran on the virtual clock.
    EXPECT_GE(s.fast.GetTotalSleptMilliseconds(), 2000);
}

TEST_F(UsbBootInstall, MissingVolumeFailsAfterTheDeviceWasFound)
{
    // mVolumes stays empty, so every listing is empty: the boot has its device, but the volume
    // search finds nothing.
    AddInstrument();
    s.ReachReady();
    s.ClickStart();
    ASSERT_TRUE(s.Settled(InstallState::InstallFailed));
    EXPECT_EQ(s.page.GetMessageLabel().getText(), "Internal Error. Target device mount path not found.");
    EXPECT_TRUE(s.page.GetCancelButton().isVisible());
    EXPECT_FALSE(s.page.GetStartButton().isVisible());
}

TEST_F(UsbBootInstall, CancelEndsTheDeviceSearchQuietly)
{
    s.ReachReady();
    s.ClickStart();
    // No device was added, so the search keeps listing. Waiting for a third list ensures that
    // Cancel lands inside the search, not before it.
    ASSERT_TRUE(PumpUntil([&] { return LibusbSimulator::Get().GetRecord().mDeviceLists > 2; }));
    s.ClickCancel();
    // A cancelled install stays in Transferring instead of moving to InstallFailed, and finished
    // receives a single false.
    ASSERT_TRUE(s.Settled(InstallState::Transferring));
    EXPECT_EQ(s.finished, std::vector<bool> { false });
    EXPECT_EQ(s.page.GetMessageLabel().getText(), "Waiting for USB Boot Device...");
    const auto record = LibusbSimulator::Get().GetRecord();
    // Equal counts show that each libusb init was matched by an exit, even on the cancelled path.
    EXPECT_EQ(record.mInits, record.mExits);
}
