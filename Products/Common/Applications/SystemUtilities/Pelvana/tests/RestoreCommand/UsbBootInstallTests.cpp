// The USB boot page's installation procedure on the page's worker: state requests, message
// line and progress bar as the page sees them, for a completed, a cancelled and a failed run.
#include "Restore/UsbBootInstall.h"

#include "LibusbSimulator.h"
#include "LoopVolume.h"
#include "RestoreImageBuilder.h"
#include "StandInBootFiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

using namespace Calliven;
using namespace Calliven::Common;
using Calliven::Testing::LibusbSimulator;
using Calliven::Testing::SimulatedDevice;
using Calliven::Testing::StandInBootFiles;
using ::testing::ElementsAre;

namespace
{
// Runs the USB installation without a user interface: PageRecord takes the page's place and keeps
// the state requests, messages and last progress, while InstallOnlyWorker skips validation and
// calls RunUsbBootInstall. The fixture's settings offer a plain folder as the instrument's volume
// and record unmounts. Each test sets up the simulator, calls Run() and reads the record after it
// returns. The worker refers to the page, so the page is created first.
class PageRecord : public InstallPageAccess
{
  public:
    explicit PageRecord(const juce::MemoryBlock& image) : mImage(image) {}
    const char* GetImageData() const override { return static_cast<const char*>(mImage.getData()); }
    int64_t GetImageSize() const override { return static_cast<int64_t>(mImage.getSize()); }
    InstallState GetState() const override { return mState.load(); }
    // The requested state takes effect at once, so the worker's next GetState sees it. The lock
    // covers the list; the state itself is atomic and is read without it.
    void RequestState(InstallState state) override
    {
        std::lock_guard<std::mutex> lock(mLock);
        mRequests.push_back(state);
        mState = state;
    }
    void SetMessageText(const juce::String& text) override
    {
        std::lock_guard<std::mutex> lock(mLock);
        mMessages.push_back(text.toStdString());
    }
    void SetProgress(float fraction) override
    {
        std::lock_guard<std::mutex> lock(mLock);
        mLastProgress = fraction;
    }

    // A reference, not a copy: the image must outlive the page, as the fixture's does.
    const juce::MemoryBlock& mImage;
    // The starting state is not a request, so it does not show up in mRequests.
    std::atomic<InstallState> mState{InstallState::Transferring};
    std::mutex mLock;
    std::vector<InstallState> mRequests;
    std::vector<std::string> mMessages;
    // Lies outside 0 to 1, so "no progress reported" differs from a reported 0.
    float mLastProgress = -1.0f;
};

class InstallOnlyWorker : public RestoreWorker
{
  public:
    InstallOnlyWorker(PageRecord& page, RestoreSleeper& sleeper, const UsbRestoreSettings& settings)
        : RestoreWorker(page, sleeper), mSettings(settings)
    {
    }
    // Accepts the image unread, so that Run() goes straight on to DoInstall.
    juce::String DoValidateZipFile(juce::ZipFile&) override { return {}; }
    // Passes the worker itself, through which the procedure reaches the page and the abort
    // request.
    juce::String DoInstall(juce::ZipFile& image) override
    {
        return RunUsbBootInstall(image, *this, mSettings);
    }

  private:
    const UsbRestoreSettings& mSettings;
};

class UsbBootInstallTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        LibusbSimulator::Get().Reset();
        mVolume = juce::File::createTempFile("raspberrypi");
        ASSERT_TRUE(mVolume.createDirectory().wasOk());
        mSettings.mBootFiles = &mBootFiles.GetSet();
        mSettings.mVolume.mListVolumes =
            Testing::FolderAppearingAfterTheBootStarts(mVolume.getFullPathName().toStdString(), "/dev/sim0");
        // "/dev/sim0" is just a name for the folder, so the device check is answered here and the
        // unmount below is recorded instead of done. The written files therefore stay readable
        // afterwards.
        mSettings.mVolume.mIsBlockDevice = [](const std::string&) { return true; };
        mSettings.mVolume.mUnmount = [this](const std::string& device) { mUnmounted.push_back(device); };
    }
    void TearDown() override
    {
        LibusbSimulator::Get().Reset();
        mVolume.deleteRecursively();
    }

    StandInBootFiles mBootFiles;
    VirtualSleeper mSleeper;
    UsbRestoreSettings mSettings;
    juce::File mVolume;
    std::vector<std::string> mUnmounted;
    const juce::MemoryBlock mImage =
        Testing::BuildRestoreImage({{"boot/", ""}, {"boot/config.txt", "x=1\n"}});
};

TEST_F(UsbBootInstallTest, CompletedRunRequestsDeviceFoundThenInstallComplete)
{
    SimulatedDevice device;
    device.mProductId = 0x2764;
    LibusbSimulator::Get().AddDevice(device);
    PageRecord page(mImage);
    InstallOnlyWorker worker(page, mSleeper, mSettings);
    worker.Run();

    // The exact list: a repeated or additional request fails. Of the messages, the first and the
    // last are fixed.
    EXPECT_THAT(page.mRequests, ElementsAre(InstallState::DeviceFound, InstallState::InstallComplete));
    EXPECT_EQ(page.mMessages.front(), "Waiting for USB Boot Device...");
    EXPECT_EQ(page.mMessages.back(), "Files written successfully.");
    EXPECT_FLOAT_EQ(page.mLastProgress, 1.0f);
    EXPECT_TRUE(mVolume.getChildFile("boot/config.txt").existsAsFile());
    EXPECT_THAT(mUnmounted, ElementsAre("/dev/sim0"));
}

// No device is added, so the search goes on until the third device list sets the abort. A
// cancelled run must request neither success nor failure and add no message.
TEST_F(UsbBootInstallTest, CancelDuringTheSearchLeavesThePageAlone)
{
    PageRecord page(mImage);
    InstallOnlyWorker worker(page, mSleeper, mSettings);
    LibusbSimulator::Get().SetOnDeviceList(
        [&worker](int lists)
        {
            if (lists == 3)
                worker.SetAbortRequested(true);
        });
    worker.Run();
    EXPECT_TRUE(page.mRequests.empty());
    EXPECT_THAT(page.mMessages, ElementsAre("Waiting for USB Boot Device..."));
}

// The USB library fails at its start, so DeviceFound is never requested and the procedure's error
// text is the last message.
TEST_F(UsbBootInstallTest, FailureBecomesThePagesMessageAndInstallFailed)
{
    LibusbSimulator::Get().SetInitFails(true);
    PageRecord page(mImage);
    InstallOnlyWorker worker(page, mSleeper, mSettings);
    worker.Run();
    EXPECT_THAT(page.mRequests, ElementsAre(InstallState::InstallFailed));
    EXPECT_EQ(page.mMessages.back(), "Internal Error. USB Boot Mode Failure.");
}
} // namespace
