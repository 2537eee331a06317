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

#include <cstring>
#include <functional>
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
// Calls RunRestoreCommand in-process and judges it by exit status, by the text on its two streams
// and by what the USB simulator recorded. Tests write images into a temporary folder and pass
// their paths to Run, which hands over the abort flag and an environment of pointers to fixture
// members. One test follows a whole restore to a real mount, one table covers the exit statuses,
// and one damages zip fields byte by byte. The simulator is shared through Get(), so it is reset
// around each test and before each table row.
class RestoreCommandTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        LibusbSimulator::Get().Reset();
        // createTempFile picks an unused name ending in this text but creates nothing, so the
        // folder has to be made before WriteFile can use it.
        mFolder = juce::File::createTempFile("pelvana-command");
        ASSERT_TRUE(mFolder.createDirectory().wasOk());
        // The environment keeps addresses of fixture members. They are declared before it and so
        // outlive it.
        mEnvironment.mOut = &mOut;
        mEnvironment.mErr = &mErr;
        mEnvironment.mSleeper = &mSleeper;
        mEnvironment.mSettings.mBootFiles = &mBootFiles.GetSet();
    }

    void TearDown() override
    {
        // The simulator can still hold a callback that captures this fixture, so it is reset while
        // the fixture's members exist.
        LibusbSimulator::Get().Reset();
        mFolder.deleteRecursively();
    }

    // Returns the full path, ready to be a command argument. Writing a name again replaces the
    // whole content, which the loops rely on when they reuse "reference" and "hostile.zip".
    std::string WriteFile(const std::string& name, const juce::MemoryBlock& data)
    {
        const juce::File file = mFolder.getChildFile(name);
        file.replaceWithData(data.getData(), data.getSize());
        return file.getFullPathName().toStdString();
    }

    // The arguments leave out the program name: an empty list is a call without an image. Output
    // piles up in mOut and mErr over several calls, so a loop clears the stream it checks.
    int Run(const std::vector<std::string>& arguments)
    {
        return RunRestoreCommand(arguments, mAbort, mEnvironment);
    }

    StandInBootFiles mBootFiles;
    VirtualSleeper mSleeper;
    juce::File mFolder;
    std::ostringstream mOut;
    std::ostringstream mErr;
    // Atomic because it is the command's stop signal: the cancel case sets it from a simulator
    // callback while Run is still under way.
    std::atomic<bool> mAbort{false};
    RestoreCommandEnvironment mEnvironment;
};

// md5sum prints 32 hex digits and then the file name. Keeping the first 32 characters lets files
// at different paths compare equal.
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
    // Leaves the test as skipped, not failed, on a machine where the loop volume cannot be set up.
    if (!volume.IsReady())
        GTEST_SKIP() << "loop volume unavailable: " << volume.GetSkipReason();

    const std::vector<TestEntry> entries = {{"overlays/", ""},
                                            {"overlays/system.img", Testing::MakeTestBytes(1 << 20, 7)},
                                            {"cmdline.txt", "console=serial0,115200 root=/dev/mmcblk0p2\n"}};
    // Both archives come from the same entries: the image is what the command reads, the plain
    // archive is what unzip reads later as an independent reference.
    const std::string image = WriteFile("image.zip", Testing::BuildRestoreImage(entries));
    const std::string inner = WriteFile("bootRestore.zip", Testing::BuildZip(entries));

    SimulatedDevice device;
    device.mProductId = 0x2711;
    device.mRequests = {{0, "config.txt"}, {0, "start4.elf"}, {1, "start4.elf"}, {2, ""}};
    LibusbSimulator::Get().AddDevice(device);
    mEnvironment.mSettings.mVolume.mListVolumes = volume.MountAfterTheBootStarts();

    // An assertion, since the checks below make sense only after a successful run; both streams
    // are printed to explain a failure.
    ASSERT_EQ(Run({image}), RestoreCommandSucceeded) << mOut.str() << mErr.str();
    EXPECT_THAT(mOut.str(), HasSubstr("Product: Test Instrument"));
    EXPECT_THAT(mOut.str(), HasSubstr("mount disk is " + volume.GetDevice()));
    EXPECT_THAT(mOut.str(), HasSubstr("Restore complete."));
    EXPECT_TRUE(LibusbSimulator::Get().GetRecord().mProtocolErrors.empty());
    EXPECT_EQ(LibusbSimulator::Get().GetRecord().GetServedFile("start4.elf").size(),
              mBootFiles.Get(3).size());

    // Must come before Mount() below, after which the volume would be mounted by the test itself.
    EXPECT_FALSE(volume.IsMounted()) << "the volume is still mounted after the restore";
    ASSERT_TRUE(volume.Mount());
    EXPECT_TRUE(juce::File(volume.GetMountPoint() + "/overlays").isDirectory());
    for (const std::string name : {"overlays/system.img", "cmdline.txt"})
    {
        SCOPED_TRACE(name);
        std::string unzipped;
        // With -p, unzip writes just the entry's bytes to standard output, so the captured text is
        // the file content.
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
        // Runs after the reset of the row, which would otherwise undo it. A nullptr in the table
        // becomes an empty function and is skipped.
        std::function<void()> mPrepare;
        int mStatus;
        const char* mError;
    };
    // Files of the rows are written while the table is built, before the first run. "--help" is a
    // single argument, as an image path is, yet must give the usage text; a missing file gives the
    // same status with another message. The cancel row sets the flag to lists > 2: still false on
    // device lists 1 and 2, true on the third.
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
        // The order matters: clear what the previous row left, then prepare. Otherwise the failing
        // USB start of one row would also end the cancel row, and old error text could satisfy the
        // check.
        LibusbSimulator::Get().Reset();
        mAbort = false;
        mErr.str("");
        if (c.mPrepare)
            c.mPrepare();
        EXPECT_EQ(Run(c.mArguments), c.mStatus);
        EXPECT_THAT(mErr.str(), HasSubstr(c.mError));
    }
}

// Offset of the file-list record of `name` in the zip archive `zip`.
size_t FindListRecord(const juce::MemoryBlock& zip, const std::string& name)
{
    const auto* bytes = static_cast<const uint8_t*>(zip.getData());
    // A record has 46 fixed bytes and then the name, so the bound keeps all reads inside the
    // archive: "a.txt" needs 51 bytes. The name length at offset 28 is compared too, so that a
    // longer name with the same beginning does not match.
    for (size_t at = 0; at + 46 + name.size() <= zip.getSize(); ++at)
        if (bytes[at] == 0x50 && bytes[at + 1] == 0x4b && bytes[at + 2] == 0x01 && bytes[at + 3] == 0x02
            && size_t(bytes[at + 28] | (bytes[at + 29] << 8)) == name.size()
            && std::memcmp(bytes + at + 46, name.data(), name.size()) == 0)
            return at;
    // Marks the test as failed without leaving the function, which still has to return an offset.
    ADD_FAILURE() << "no file-list record for " << name;
    return 0;
}

// Zip fields are little-endian: bytes 00 7d 00 00 give 0x7d00, which is 32000. Each byte is
// widened before its shift, so the top one cannot overflow a signed int.
uint32_t Read32(const juce::MemoryBlock& zip, size_t at)
{
    const auto* bytes = static_cast<const uint8_t*>(zip.getData()) + at;
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

// The inverse of Read32: the lowest byte goes first, so 31999 (0x7cff) is stored as ff 7c 00 00.
void Write32(juce::MemoryBlock& zip, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        static_cast<uint8_t*>(zip.getData())[at + size_t(i)] = uint8_t(value >> (8 * i));
}

// An inner archive of "a.txt" and "b/c.txt", deflated unless stored, changed by `change`.
juce::MemoryBlock HostileInnerArchive(bool stored, const std::function<void(juce::MemoryBlock&)>& change)
{
    // The long run of one letter deflates well, so the two listed sizes of "a.txt" differ when it
    // is deflated and are equal when it is stored.
    juce::MemoryBlock inner = Testing::BuildZip(
        {{"a.txt", std::string(30000, 'a') + Testing::MakeTestBytes(2000, 1)}, {"b/c.txt", "second file"}}, stored);
    change(inner);
    return inner;
}

// Faults the install met only while writing, after the instrument had been booted into its
// USB mode: every one must be refused by the validation, before any USB step.
TEST_F(RestoreCommandTest, DamagedInnerArchivesAreRefusedBeforeAnyUsbStep)
{
    const std::string prefix = "Failed validation: bootRestore.zip ";
    // Returns a change that adds delta to one field of the file-list record and leaves the local
    // header alone. The sum is made in 64 bits so that a negative delta works: 32000 with -1
    // becomes 31999.
    const auto changeField = [](const char* name, size_t field, int64_t delta) {
        return [name, field, delta](juce::MemoryBlock& zip) {
            const size_t record = FindListRecord(zip, name);
            Write32(zip, record + field, uint32_t(int64_t(Read32(zip, record + field)) + delta));
        };
    };
    // Offsets inside a file-list record, as the zip format lays it out.
    constexpr size_t kCrc = 16, kCompressedSize = 20, kUncompressedSize = 24;
    // Overwrites the first byte of the deflate stream. In 0xff the lowest bit marks a final block
    // and the next two are 11, the block type deflate reserves.
    const auto firstDeflateByte = [](uint8_t value) {
        return [value](juce::MemoryBlock& zip) {
            // "a.txt" is the first entry: its data follows its 30-byte local header and name.
            const auto* bytes = static_cast<const uint8_t*>(zip.getData());
            // Name length is at offset 26 and extra-field length at 28. For "a.txt" without an
            // extra field the data starts at 30 + 5 = 35.
            const size_t data = 30 + size_t(bytes[26] | (bytes[27] << 8)) + size_t(bytes[28] | (bytes[29] << 8));
            static_cast<uint8_t*>(zip.getData())[data] = value;
        };
    };
    const struct
    {
        const char* name;
        juce::MemoryBlock inner;
        std::string message;
    } rows[] = {
        {"listed size one byte short", HostileInnerArchive(false, changeField("a.txt", kUncompressedSize, -1)),
         "holds a file whose data differs from its listed size: a.txt"},
        {"listed size one byte long", HostileInnerArchive(false, changeField("b/c.txt", kUncompressedSize, 1)),
         "holds a file whose data differs from its listed size: b/c.txt"},
        {"stored entry whose two sizes differ", HostileInnerArchive(true, changeField("a.txt", kUncompressedSize, -10)),
         "holds a file whose data differs from its listed size: a.txt"},
        {"listed compressed size short of the stream",
         HostileInnerArchive(false, changeField("a.txt", kCompressedSize, -5)),
         "holds a file whose compressed data is damaged: a.txt"},
        {"deflate data with a reserved block type", HostileInnerArchive(false, firstDeflateByte(0xff)),
         "holds a file whose compressed data is damaged: a.txt"},
        {"listed checksum wrong", HostileInnerArchive(false, changeField("b/c.txt", kCrc, 1)),
         "holds a file whose data differs from its listed checksum: b/c.txt"},
        {"stored data changed under its checksum", HostileInnerArchive(true, changeField("a.txt", kCrc, 1)),
         "holds a file whose data differs from its listed checksum: a.txt"},
        {"a file name part of 256 bytes", Testing::BuildZip({{std::string(256, 'n') + ".txt", "x"}}),
         "holds a name part longer than 255 bytes: " + std::string(256, 'n') + ".txt"},
        {"a folder name part of 256 bytes", Testing::BuildZip({{"d/" + std::string(256, 'f') + "/x.txt", "x"}}),
         "holds a name part longer than 255 bytes: d/" + std::string(256, 'f') + "/x.txt"},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        LibusbSimulator::Get().Reset();
        mErr.str("");
        // The damaged archive is wrapped in a fresh image, so the fault lies in the inner archive,
        // as the prefix of the message says.
        const std::string image = WriteFile("hostile.zip", Testing::BuildRestoreImageAround(row.inner));
        EXPECT_EQ(Run({image}), RestoreCommandFailed);
        EXPECT_THAT(mErr.str(), HasSubstr(prefix + row.message));
        const auto record = LibusbSimulator::Get().GetRecord();
        // No device list and no boot message since the reset of this row: the refusal came before
        // USB was touched.
        EXPECT_EQ(record.mDeviceLists, 0);
        EXPECT_TRUE(record.mBootMessages.empty());
    }
}
} // namespace
