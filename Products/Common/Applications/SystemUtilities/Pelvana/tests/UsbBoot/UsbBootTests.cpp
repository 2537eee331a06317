// The boot-ROM protocol run by the product against the simulated instrument: what each chip
// family is sent, the file server's answers, and how a run ends on cancel, on a vanished or
// misbehaving device and on set-up failures.
#include "Restore/UsbBoot.h"

#include "LibusbSimulator.h"
#include "StandInBootFiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libusb.h>

#include <algorithm>
#include <thread>
#include <utility>

using namespace Calliven::Common;
using Calliven::Testing::LibusbSimulator;
using Calliven::Testing::SimulatedDevice;
using Calliven::Testing::SimulatedFileRequest;
using Calliven::Testing::SimulationRecord;
using Calliven::Testing::StandInBootFiles;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace
{
// Runs the product's boot routine against the simulator and keeps what its hooks report. Boot
// appends to the texts, steps, log and sleeps and never clears them, so a test that boots twice
// must clear those it checks again; mRecord is replaced by each Boot.
class UsbBootTest : public ::testing::Test
{
  protected:
    // The simulator is one object shared by all tests, so it is reset on both sides of each. Tests
    // also call SetUp between two runs; that resets the simulator alone, not mAbort or the
    // collected hook output.
    void SetUp() override { LibusbSimulator::Get().Reset(); }
    void TearDown() override { LibusbSimulator::Get().Reset(); }

    RestoreResult Boot(const BootFileSet* files = nullptr)
    {
        RestoreStepHooks hooks;
        hooks.mShowText = [this](const std::string& text) { mTexts.push_back(text); };
        hooks.mSetProgress = [this](std::uint64_t current, std::uint64_t total)
        {
            EXPECT_EQ(total, 5u);
            // Repeated reports of one step are folded, but a step back is kept: 0, 0, 1, 2, 1 is
            // stored as 0, 1, 2, 1.
            if (mSteps.empty() || mSteps.back() != current)
                mSteps.push_back(current);
        };
        hooks.mDeviceFound = [this] { ++mDeviceFoundCalls; };
        hooks.mLog = [this](const std::string& line, bool) { mLog.push_back(line); };
        hooks.mSleep = [this](std::chrono::microseconds duration)
        {
            // The duration is stored before the callback runs, because callbacks read
            // mSleeps.back() and mSleeps.size() and expect the current wait to be included.
            mSleeps.push_back(duration);
            if (mOnSleep)
                mOnSleep();
        };
        RestoreResult result = rpi_boot_main(mAbort, hooks, files != nullptr ? *files : mFiles.GetSet());
        // A copy, so the checks still see this run's record after the simulator has been reset.
        mRecord = LibusbSimulator::Get().GetRecord();
        return result;
    }

    int CountLog(const std::string& text) const
    {
        // Counts lines that contain the text, not lines equal to it; a line that holds it twice
        // counts once.
        return static_cast<int>(std::count_if(mLog.begin(), mLog.end(),
                                              [&](const std::string& line)
                                              { return line.find(text) != std::string::npos; }));
    }

    /** Every run must leave libusb balanced, whatever its outcome. */
    void ExpectBalancedLibrary() const
    {
        EXPECT_EQ(mRecord.mInits, mRecord.mExits);
        EXPECT_EQ(mRecord.mOpens, mRecord.mCloses);
        EXPECT_EQ(mRecord.mDeviceLists, mRecord.mDeviceListsFreed);
    }

    StandInBootFiles mFiles;
    // Callbacks raise this from inside a run to cancel it. It stays raised afterwards, so the next
    // run needs it lowered first, by the test or by a callback that assigns it on every call.
    std::atomic<bool> mAbort{false};
    std::vector<std::string> mTexts;
    std::vector<std::uint64_t> mSteps;
    int mDeviceFoundCalls = 0;
    std::vector<std::string> mLog;
    // The waits the product asked for, in order, whether or not any time really passed.
    std::vector<std::chrono::microseconds> mSleeps;
    std::function<void()> mOnSleep;
    SimulationRecord mRecord;
};

std::vector<uint8_t> BootMessageFor(size_t length)
{
    // The length goes into the first four bytes, lowest byte first, whatever the host's byte
    // order; the other 20 stay zero. For 70000 (0x11170) the message starts 70 11 01 00 in
    // hexadecimal.
    std::vector<uint8_t> message(24, 0);
    for (int i = 0; i < 4; ++i)
        message[i] = static_cast<uint8_t>(length >> (8 * i));
    return message;
}

// Each entry is a command and a name: 0 asks for a file's size, 1 for its contents, 2 ends the
// serving. Both families' names are asked for, so one script checks what a chip gets and what it
// is refused. The ending gets no answer, so eleven requests give ten answers.
const std::vector<SimulatedFileRequest> kFullScript = {
    {0, "start.elf"},    {1, "start.elf"},  {0, "start4.elf"},   {1, "start4.elf"},
    {0, "config.txt"},   {1, "config.txt"}, {0, "../start.elf"}, {0, "bootcode.bin"},
    {1, "bootcode.bin"}, {0, "START.ELF"},  {2, "done"}};

struct ChipCase
{
    uint16_t mProductId;
    int mInterfaces;
    // The serial index the device shows before it has its first stage. Index 1 means that the
    // first stage is already running, so the cases here use 0 and 3.
    uint8_t mRomSerialIndex;
};

TEST_F(UsbBootTest, EachChipFamilyReceivesExactlyItsOwnBootFiles)
{
    // 0x2711 appears with both interface counts and both serial indexes, so that the choice of
    // files is seen to follow the product ID alone.
    const ChipCase cases[] = {{0x2763, 1, 0}, {0x2764, 2, 3}, {0x2711, 1, 0}, {0x2711, 2, 3}};
    for (const ChipCase& chip : cases)
    {
        SCOPED_TRACE(::testing::Message() << std::hex << chip.mProductId << " with " << chip.mInterfaces
                                          << " interfaces, serial index " << int(chip.mRomSerialIndex));
        // Boot adds to these lists, so without clearing them the exact text, step and log counts
        // below would include the chips tested before.
        SetUp();
        mLog.clear();
        mTexts.clear();
        mSteps.clear();
        SimulatedDevice device;
        device.mProductId = chip.mProductId;
        device.mInterfaces = chip.mInterfaces;
        device.mSerialIndex = chip.mRomSerialIndex;
        device.mRequests = kFullScript;
        LibusbSimulator::Get().AddDevice(device);

        const RestoreResult result = Boot();
        ASSERT_EQ(result.mOutcome, RestoreOutcome::Completed) << result.mMessage;
        EXPECT_THAT(mRecord.mProtocolErrors, ElementsAre());
        ExpectBalancedLibrary();
        EXPECT_EQ(mRecord.mLogLevel, LIBUSB_LOG_LEVEL_NONE);

        const bool bcm2711 = chip.mProductId == 0x2711;
        // The set is ordered as first and second stage of the older chips (0 and 1), then first
        // and second stage of 0x2711 (2 and 3).
        const auto& firstStage = mFiles.Get(bcm2711 ? 2 : 0);
        const auto& secondStage = mFiles.Get(bcm2711 ? 3 : 1);
        const std::string own = bcm2711 ? "start4.elf" : "start.elf";
        const std::string other = bcm2711 ? "start.elf" : "start4.elf";
        const std::string ownBootcode = bcm2711 ? "bootcode4.bin" : "bootcode.bin";

        ASSERT_EQ(mRecord.mBootMessages.size(), 1u);
        EXPECT_EQ(mRecord.mBootMessages[0], BootMessageFor(firstStage.size()));
        ASSERT_EQ(mRecord.mFirstStages.size(), 1u);
        // Compared inside EXPECT_TRUE, so a mismatch reports false instead of printing the
        // firmware's bytes.
        EXPECT_TRUE(mRecord.mFirstStages[0] == std::vector<uint8_t>(firstStage.begin(), firstStage.end()));
        EXPECT_TRUE(mRecord.GetServedFile(own) ==
                    std::vector<uint8_t>(secondStage.begin(), secondStage.end()));

        // Answers in request order: name, announced size (0 is the zero-length answer).
        std::vector<std::pair<std::string, int64_t>> answers;
        for (const auto& answer : mRecord.mAnswers)
            answers.emplace_back(answer.mName, answer.mAnnouncedSize);
        const int64_t ownSize = static_cast<int64_t>(secondStage.size());
        const int64_t bootcodeSize = static_cast<int64_t>(firstStage.size());
        // A file of the other family is answered exactly like an unknown one, with zero length. So
        // 0x2711 gets 0 even for bootcode.bin, since its own first stage is called bootcode4.bin,
        // and START.ELF gets 0 because names are compared with their case.
        std::vector<std::pair<std::string, int64_t>> expected = {{"start.elf", bcm2711 ? 0 : ownSize},
                                                                 {"start.elf", bcm2711 ? 0 : ownSize},
                                                                 {"start4.elf", bcm2711 ? ownSize : 0},
                                                                 {"start4.elf", bcm2711 ? ownSize : 0},
                                                                 {"config.txt", 0},
                                                                 {"config.txt", 0},
                                                                 {"../start.elf", 0},
                                                                 {"bootcode.bin", bcm2711 ? 0 : bootcodeSize},
                                                                 {"bootcode.bin", bcm2711 ? 0 : bootcodeSize},
                                                                 {"START.ELF", 0}};
        EXPECT_EQ(answers, expected);
        EXPECT_TRUE(mRecord.GetServedFile(other).empty());
        EXPECT_EQ(CountLog("Denying request for filename containing .. to prevent path traversal"), 1);
        // Both families load their first stage twice. The script's size and read requests for
        // bootcode.bin together add one more load, and only for the family that owns that name: 2
        // + 1 = 3.
        EXPECT_EQ(CountLog("Loading embedded: " + ownBootcode), bcm2711 ? 2 : 3);

        // The device is found twice: first with its ROM index, then with index 1 once the first
        // stage runs. The text says bootcode.bin for both families, even where bootcode4.bin is
        // what gets sent.
        EXPECT_THAT(mTexts, ElementsAre("Waiting for USB Boot Device...",
                                        "Found serial number " + std::to_string(chip.mRomSerialIndex),
                                        "Sending bootcode.bin...", "Found serial number 1",
                                        "Waiting for boot...", "USB Boot Complete."));
        // The second 1 is the device being found again after the first stage was sent in step 2.
        // The last step reported is 4, although the total is 5.
        EXPECT_THAT(mSteps, ElementsAre(0, 1, 2, 1, 3, 4));
    }
}

TEST_F(UsbBootTest, FirstStageAlreadyRunningIsServedWithoutTheRomStage)
{
    SimulatedDevice device;
    device.mProductId = 0x2764;
    // Index 1 marks a device that already runs its first stage. The run must go straight to
    // serving files: no boot message, and no step 2 with the second find that follows it.
    device.mSerialIndex = 1;
    LibusbSimulator::Get().AddDevice(device);

    ASSERT_EQ(Boot().mOutcome, RestoreOutcome::Completed);
    EXPECT_THAT(mRecord.mProtocolErrors, ElementsAre());
    EXPECT_TRUE(mRecord.mBootMessages.empty());
    EXPECT_EQ(mRecord.GetServedFile("start.elf").size(), mFiles.Get(1).size());
    EXPECT_THAT(mSteps, ElementsAre(0, 1, 3, 4));
    EXPECT_GT(mDeviceFoundCalls, 0);
}

TEST_F(UsbBootTest, OnlyTheFirstMatchingDeviceInTheListIsUsed)
{
    // The first two devices each miss on one half of the ID: a known product from another vendor,
    // then the usual vendor with an unknown product.
    SimulatedDevice foreign;
    foreign.mVendorId = 0x1234;
    foreign.mProductId = 0x2711;
    SimulatedDevice otherProduct;
    otherProduct.mProductId = 0x2712;
    SimulatedDevice first;
    first.mProductId = 0x2763;
    first.mSerialIndex = 1;
    SimulatedDevice second;
    second.mProductId = 0x2711;
    second.mSerialIndex = 1;
    // This device has a script of its own and would boot if it were picked, so an empty start4.elf
    // below shows that the search stopped at the device before it.
    second.mRequests = {{0, "start4.elf"}, {1, "start4.elf"}, {2, ""}};
    for (const auto& device : {foreign, otherProduct, first, second})
        LibusbSimulator::Get().AddDevice(device);

    ASSERT_EQ(Boot().mOutcome, RestoreOutcome::Completed);
    // One open in all means that the devices that do not match are passed over by their
    // descriptors, without being opened.
    EXPECT_EQ(mRecord.mOpens, 1);
    EXPECT_FALSE(mRecord.GetServedFile("start.elf").empty());
    EXPECT_TRUE(mRecord.GetServedFile("start4.elf").empty());
}

TEST_F(UsbBootTest, CancelDuringTheSearchEndsQuietlyAndTheNextRunSearchesAfresh)
{
    // The simulator calls this with the number of device lists taken so far, so the cancel arrives
    // in the middle of the fifth search, and no sixth may follow.
    LibusbSimulator::Get().SetOnDeviceList(
        [this](int lists)
        {
            if (lists == 5)
                mAbort = true;
        });
    const RestoreResult result = Boot();
    EXPECT_EQ(result.mOutcome, RestoreOutcome::Aborted);
    EXPECT_TRUE(result.mMessage.empty());
    EXPECT_EQ(mRecord.mDeviceLists, 5);
    EXPECT_THAT(mTexts, ElementsAre("Waiting for USB Boot Device..."));
    EXPECT_EQ(mDeviceFoundCalls, 0);
    EXPECT_EQ(CountLog("aborting rpi boot search..."), 1);
    ExpectBalancedLibrary();

    // One wait of 50 ms between passes: at most 20 searches a second (the search used to wait
    // 0.7 ms, about 420 searches a second), a plugged device found within about 50 ms.
    EXPECT_EQ(mSleeps, std::vector<std::chrono::microseconds>(5, kDeviceSearchInterval));

    // The abort flag outlives the run and would end the next one at once, so it is lowered along
    // with the reset. The new device shows up only after some searches, which proves that the
    // second run really searches.
    LibusbSimulator::Get().Reset();
    mAbort = false;
    SimulatedDevice device;
    device.mAppearAfterLists = 3;
    LibusbSimulator::Get().AddDevice(device);
    EXPECT_EQ(Boot().mOutcome, RestoreOutcome::Completed);
}

// With real waits: at most 20 searches a second while nobody has plugged the instrument in,
// and never more than 100 ms between two searches, so a plugged device is seen within that.
TEST_F(UsbBootTest, SearchRunsAtMostTwentyTimesASecondAndNoticesADeviceWithin100Ms)
{
    using Clock = std::chrono::steady_clock;
    std::vector<Clock::time_point> lists;
    const auto start = Clock::now();
    LibusbSimulator::Get().SetOnDeviceList(
        [&](int)
        {
            lists.push_back(Clock::now());
            // Half a second of searches, and at least two however slowly they come.
            mAbort = lists.size() >= 2 && Clock::now() - start >= std::chrono::milliseconds(500);
        });
    // The waits between two searches are counted, not timed: a loaded machine wakes a sleeping
    // thread late, and that lateness is the machine's, not the search's.
    std::vector<std::pair<Clock::time_point, std::chrono::microseconds>> waits;
    // Here the waits are real. Each is noted with the time at which it begins, so that it can be
    // matched later to the gap between searches it falls in.
    mOnSleep = [&] {
        waits.emplace_back(Clock::now(), mSleeps.back());
        std::this_thread::sleep_for(mSleeps.back());
    };
    EXPECT_EQ(Boot().mOutcome, RestoreOutcome::Aborted);
    // The callback refers to the local list of waits, so it must not stay behind for a later run.
    mOnSleep = nullptr;

    // Two searches are the least that make a gap; with fewer, the division below would have no
    // time span.
    ASSERT_GE(lists.size(), 2u);
    const double seconds = std::chrono::duration<double>(lists.back() - lists.front()).count();
    // Searches are counted by the gaps between them: 11 lists over 0.5 s are 10 gaps, or 20 a
    // second. The extra half leaves room for small timing differences.
    EXPECT_LE(double(lists.size() - 1) / seconds, 20.5);
    for (size_t i = 1; i < lists.size(); ++i)
    {
        std::chrono::microseconds waited(0);
        // A wait belongs to the gap in which it began, with the later search excluded, so none is
        // counted twice. Waits are added up, so a pause split into several short sleeps is still
        // judged as a whole.
        for (const auto& [asleep, wait] : waits)
            if (asleep >= lists[i - 1] && asleep < lists[i])
                waited += wait;
        EXPECT_GT(waited.count(), 0) << "search " << i << " came without a wait";
        EXPECT_LE(waited, std::chrono::milliseconds(100)) << "the wait before search " << i;
    }
}

TEST_F(UsbBootTest, SetUpFailuresEndWithTheUsbFailureTextInsteadOfEndingTheProcess)
{
    struct Case
    {
        const char* mName;
        // Empty for the case that needs no change to the device; calling an empty std::function
        // would throw, so it is tested before use.
        std::function<void(SimulatedDevice&)> mPrepare;
        bool mInitFails;
        const char* mLogLine;
    };
    const Case cases[] = {
        {"library does not start", nullptr, true, "Failed to initialise libUSB"},
        {"access denied", [](SimulatedDevice& d) { d.mDenyAccess = true; }, false,
         "Permission to access USB device denied. Make sure you are a member of the plugdev group."},
        {"configuration unreadable", [](SimulatedDevice& d) { d.mFailConfigDescriptor = true; }, false,
         "Failed to read config descriptor"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mName);
        SetUp();
        mLog.clear();
        SimulatedDevice device;
        if (c.mPrepare)
            c.mPrepare(device);
        LibusbSimulator::Get().AddDevice(device);
        LibusbSimulator::Get().SetInitFails(c.mInitFails);

        const RestoreResult result = Boot();
        EXPECT_EQ(result.mOutcome, RestoreOutcome::Failed);
        EXPECT_EQ(result.mMessage, "Internal Error. USB Boot Mode Failure.");
        EXPECT_EQ(CountLog(c.mLogLine), 1);
        // The hint about the udev rule belongs to denied access alone; with the other failures it
        // would send the user after the wrong cause.
        EXPECT_EQ(CountLog("The udev rule 60-pelvana-usbboot.rules (installed by scripts/install-dependencies.sh) "
                           "gives the desktop user access to the instrument in USB boot mode."),
                  std::string(c.mName) == "access denied" ? 1 : 0);
        // libusb_exit must not follow a failed libusb_init, so that case expects no exit, while
        // the others must still shut the library down once.
        EXPECT_EQ(mRecord.mExits, c.mInitFails ? 0 : 1);
        EXPECT_EQ(mRecord.mOpens, mRecord.mCloses);
        EXPECT_TRUE(mRecord.mBootMessages.empty());
    }
}

TEST_F(UsbBootTest, MissingFirmwareFailsAtOnceNamingTheFiles)
{
    LibusbSimulator::Get().AddDevice(SimulatedDevice{});
    BootFileSet files = mFiles.GetSet();
    // Entries 1 and 3 are the second stages of both families. The set is a copy, so the fixture's
    // own files stay whole. Files of both families are required, whichever chip is attached, and a
    // single log line must name all that are missing.
    files.mFiles[1].mData = nullptr;
    files.mFiles[3].mData = nullptr;
    std::vector<std::pair<std::string, bool>> lines;

    RestoreStepHooks hooks;
    hooks.mLog = [&](const std::string& line, bool isError) { lines.emplace_back(line, isError); };
    const RestoreResult result = rpi_boot_main(mAbort, hooks, files);
    EXPECT_EQ(result.mOutcome, RestoreOutcome::Failed);
    EXPECT_EQ(result.mMessage, "Internal Error. USB Boot Mode Failure.");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0].first, HasSubstr("start.elf, start4.elf"));
    EXPECT_TRUE(lines[0].second);
    // The files are checked before libusb is started, so the device added above is never looked
    // at. The record is read from the simulator directly because this test does not go through
    // Boot.
    EXPECT_EQ(LibusbSimulator::Get().GetRecord().mInits, 0);
}

TEST_F(UsbBootTest, RefusedClaimsAreRetriedOnTheNextPass)
{
    SimulatedDevice device;
    // Two refusals, then success: each refusal costs one search pass and one log line, and the
    // third pass boots.
    device.mClaimFailures = 2;
    LibusbSimulator::Get().AddDevice(device);
    ASSERT_EQ(Boot().mOutcome, RestoreOutcome::Completed);
    EXPECT_EQ(CountLog("Failed to claim interface"), 2);
    EXPECT_THAT(mRecord.mProtocolErrors, ElementsAre());
    ExpectBalancedLibrary();

    // A device that never lets go of its interface keeps the search going until Cancel.
    SetUp();
    // The first run has already raised this counter. In the second it must stay 0, because a
    // device whose interface cannot be claimed does not count as found.
    mDeviceFoundCalls = 0;
    device.mClaimFailures = -1;
    LibusbSimulator::Get().AddDevice(device);
    LibusbSimulator::Get().SetOnDeviceList([this](int lists) { mAbort = lists >= 4; });
    EXPECT_EQ(Boot().mOutcome, RestoreOutcome::Aborted);
    EXPECT_EQ(mDeviceFoundCalls, 0);
    ExpectBalancedLibrary();
}

TEST_F(UsbBootTest, DeviceUnpluggedDuringTheRomStageIsSearchedForAgain)
{
    SimulatedDevice device;
    // The 24-byte boot message arrives whole, then 20000 bytes of the first stage before the
    // device vanishes. The log line below therefore reports 20000, without the message's bytes.
    device.mDisappearAfterBulkBytes = 24 + 20000;
    LibusbSimulator::Get().AddDevice(device);
    // The device does not come back, so the run would search on without end; the sixth search
    // cancels it.
    LibusbSimulator::Get().SetOnDeviceList([this](int lists) { mAbort = lists >= 6; });

    EXPECT_EQ(Boot().mOutcome, RestoreOutcome::Aborted);
    EXPECT_EQ(CountLog("Failed to read correct length, returned 20000"), 1);
    EXPECT_TRUE(mRecord.mFirstStages.empty());
    ExpectBalancedLibrary();
}

TEST_F(UsbBootTest, DeviceUnpluggedWhileServingFilesEndsTheBoot)
{
    SimulatedDevice device;
    device.mProductId = 0x2711;
    device.mRequests = {{0, "start4.elf"}, {1, "start4.elf"}, {2, ""}};
    device.mDisappearAfterBulkBytes = 24 + static_cast<int64_t>(mFiles.Get(2).size()) + 50000;
    LibusbSimulator::Get().AddDevice(device);

    // Losing the device while files are served ends the run as completed, unlike a loss in the ROM
    // stage, which starts a new search. What tells it from a full boot is the missing done line
    // and the file that was not fully served.
    EXPECT_EQ(Boot().mOutcome, RestoreOutcome::Completed);
    EXPECT_EQ(CountLog("Failed to write complete file to USB device"), 1);
    EXPECT_EQ(CountLog("Second stage boot server done"), 0);
    EXPECT_TRUE(mRecord.GetServedFile("start4.elf").empty());
    ExpectBalancedLibrary();
}

TEST_F(UsbBootTest, AFailingDeviceIsRetriedABoundedNumberOfTimesAndAbortStopsIt)
{
    SimulatedDevice device;
    device.mSerialIndex = 1;
    device.mFailingReads = -1;
    LibusbSimulator::Get().AddDevice(device);
    EXPECT_EQ(Boot().mOutcome, RestoreOutcome::Completed);
    // Ten failures in a row have nine waits between them, which makes 1 + 9 + 1 = 11. Waits of
    // other lengths, such as the search interval, are not counted.
    EXPECT_EQ(std::count(mSleeps.begin(), mSleeps.end(), std::chrono::seconds(1)),
              11); // before opening, 9 retries, after closing
    EXPECT_EQ(CountLog("Giving up after 10 failed requests in a row"), 1);
    ExpectBalancedLibrary();

    SetUp();
    mSleeps.clear();
    LibusbSimulator::Get().AddDevice(device);
    // Cancels from the fourth wait on, well before the tenth failure, so the run ends through the
    // abort and not by giving up. The count starts at 0 because the earlier sleeps were cleared.
    mOnSleep = [this] { mAbort = mSleeps.size() >= 4; };
    EXPECT_EQ(Boot().mOutcome, RestoreOutcome::Aborted);
    ExpectBalancedLibrary();
}

TEST_F(UsbBootTest, NamesFromTheDeviceAreCutAtTheirField)
{
    SimulatedDevice device;
    device.mSerialIndex = 1;
    // The names are longer than the field that holds them. In the third, start.elf begins at
    // offset 255, so a reader running past the field could mistake the tail for a real file; a
    // size of 0 shows that it did not.
    device.mRequests = {{0, std::string(300, 'a')},
                        {1, std::string(300, 'a')},
                        {0, std::string(255, 'b') + "start.elf"},
                        {7, "start.elf"}};
    LibusbSimulator::Get().AddDevice(device);

    EXPECT_EQ(Boot().mOutcome, RestoreOutcome::Completed);
    EXPECT_THAT(mRecord.mProtocolErrors, ElementsAre());
    // Four requests but three answers: command 7 is unknown, so it is logged and gets no answer.
    // The script holds no closing command either, which is why the done line must be absent.
    ASSERT_EQ(mRecord.mAnswers.size(), 3u);
    for (const auto& answer : mRecord.mAnswers)
        EXPECT_EQ(answer.mAnnouncedSize, 0);
    EXPECT_EQ(CountLog("Unknown message"), 1);
    EXPECT_EQ(CountLog("Second stage boot server done"), 0);
}
} // namespace
