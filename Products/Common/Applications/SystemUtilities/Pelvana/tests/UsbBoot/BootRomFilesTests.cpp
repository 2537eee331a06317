// The in-memory boot-file streams (read, seek and close behaviour over the C library's custom
// stream hook), the choice of file by name and chip family, and the firmware embedding.
#include "Restore/BootRomFiles.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

using namespace Calliven::Common;

namespace Calliven::Common
{
// The definition lives outside this source, so this declaration must keep its exact signature and
// namespace or the test stops linking. It returns a reference, and the embedding test below holds
// it without copying the set.
const BootFileSet& GetStandInBootFiles();
}

namespace
{
struct StreamCloser
{
    // A unique_ptr skips its deleter when it holds null, so a refused file, which comes back as a
    // null stream, never reaches fclose.
    void operator()(FILE* file) const { std::fclose(file); }
};
using Stream = std::unique_ptr<FILE, StreamCloser>;

TEST(BootRomFilesTest, SeeksFollowTheInMemoryFileRules)
{
    const unsigned char bytes[100] = {};
    struct Case
    {
        int64_t mStartAt;
        int64_t mOffset;
        int mOrigin;
        bool mAccepted;
        int64_t mPosition;
    };
    // The file is 100 bytes long, so positions 0 to 100 are legal. A target below 0 is pulled up
    // to 0 from SEEK_SET and SEEK_CUR (50 - 80 = -30 gives 0), but refused from SEEK_END (100 -
    // 101 = -1 gives -1).
    const Case cases[] = {
        {50, -5, SEEK_SET, true, 0},    // before the start from the start: position 0
        {50, 100, SEEK_SET, true, 100}, // exactly the end
        {50, 101, SEEK_SET, false, 50}, // beyond the end: refused, position kept
        {50, -80, SEEK_CUR, true, 0},   // before the start from here: position 0
        {50, 51, SEEK_CUR, false, 50},   {50, 0, SEEK_END, true, 100},
        {50, -100, SEEK_END, true, 0},   {50, 1, SEEK_END, false, 50}, // past the end from the end: refused
        {50, -101, SEEK_END, false, 50}, // before the start from the end: refused
        {50, 0, 7, false, 50},           // unknown origin
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << c.mOffset << " from origin " << c.mOrigin);
        // A new file for each case keeps one seek from moving the start of the next. A refused
        // seek must both return -1 and leave the position at 50, hence the two checks.
        rpi_boot_memfile file{c.mStartAt, 100, bytes};
        EXPECT_EQ(SeekBootMemoryFile(&file, c.mOffset, c.mOrigin), c.mAccepted ? c.mPosition : -1);
        EXPECT_EQ(file.position, c.mPosition);
    }
}

TEST(BootRomFilesTest, StreamsReadTheWholeArraySeekToLearnTheSizeAndRefuseWrites)
{
    // 70000 is more than 16 bits can hold, so a size or position cut to 16 bits would show. The
    // pattern starts with 0, which the last check of this test relies on.
    std::vector<unsigned char> bytes(70000);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(i * 7);
    Stream stream(OpenBootFileStream(bytes.data(), static_cast<int64_t>(bytes.size())));
    ASSERT_NE(stream, nullptr);

    ASSERT_EQ(std::fseek(stream.get(), 0, SEEK_END), 0);
    EXPECT_EQ(std::ftell(stream.get()), 70000);
    ASSERT_EQ(std::fseek(stream.get(), 0, SEEK_SET), 0);
    // The buffer has ten bytes more than the file, so the read must stop at the end of the data by
    // itself: 70000, not 70010. The spare bytes are then dropped so that the two vectors can be
    // compared.
    std::vector<unsigned char> read(bytes.size() + 10);
    EXPECT_EQ(std::fread(read.data(), 1, read.size(), stream.get()), bytes.size());
    read.resize(bytes.size());
    EXPECT_EQ(read, bytes);
    EXPECT_EQ(std::fwrite("z", 1, 1, stream.get()), 0u);
    // The stream has met its end and a refused write by now. Seeking back must make it readable
    // again: fgetc gives the first byte, 0, where a failure would give EOF, which is negative.
    std::fseek(stream.get(), 0, SEEK_SET);
    EXPECT_EQ(std::fgetc(stream.get()), 0);
}

TEST(BootRomFilesTest, OnlyTheCurrentChipsTwoFilesAreServed)
{
    // Each array repeats its own number, so the first byte read tells which file was served. None
    // starts with 0, which leaves 0 free to mean that no stream is expected.
    static const unsigned char data[4][3] = {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}};
    const BootFileSet files{{{"bootcode.bin", data[0], 3},
                             {"start.elf", data[1], 3},
                             {"bootcode4.bin", data[2], 3},
                             {"start4.elf", data[3], 3}}};
    struct Case
    {
        const char* mName;
        bool mBcm2711;
        int mExpectedFirstByte; // 0: no stream
    };
    const Case cases[] = {
        {"bootcode.bin", false, 1},
        {"start.elf", false, 2},
        {"bootcode4.bin", false, 0},
        {"start4.elf", false, 0},
        {"bootcode.bin", true, 0},
        {"start.elf", true, 0},
        {"bootcode4.bin", true, 3},
        {"start4.elf", true, 4},
        {"Start.elf", false, 0},
        {"start.elf ", false, 0},
        {"", false, 0},
        {"../start.elf", false, 0},
        {"start..elf", false, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << '"' << c.mName << "\" bcm2711=" << c.mBcm2711);
        std::vector<std::string> log;
        Stream stream(rpi_boot_check_file(c.mName, c.mBcm2711, files,
                                          [&](const std::string& line) { log.push_back(line); }));
        if (c.mExpectedFirstByte == 0)
        {
            EXPECT_EQ(stream, nullptr);
            // Two dots anywhere in the name are logged as a denial, so "start..elf" counts
            // although it names no parent folder. The other refusals must leave the log empty.
            const bool traversal = std::string(c.mName).find("..") != std::string::npos;
            EXPECT_EQ(
                log,
                traversal
                    ? std::vector<
                          std::string>{"Denying request for filename containing .. to prevent path traversal"}
                    : std::vector<std::string>{});
            continue;
        }
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(std::fgetc(stream.get()), c.mExpectedFirstByte);
        EXPECT_EQ(log, std::vector<std::string>{std::string("Loading embedded: ") + c.mName});
    }
}

TEST(BootRomFilesTest, FirmwareFolderIsEmbeddedByteForByte)
{
    const BootFileSet& files = GetStandInBootFiles();
    EXPECT_TRUE(GetMissingBootFiles(files).empty());
    for (const BootFile& file : files.mFiles)
    {
        SCOPED_TRACE(file.mName);
        std::ifstream in(std::string(STANDIN_FIRMWARE_DIR) + "/" + file.mName, std::ios::binary);
        const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A folder or file that cannot be opened also reads as an empty string, so this stops the
        // test before it compares against nothing.
        ASSERT_FALSE(expected.empty());
        ASSERT_NE(file.mData, nullptr);
        // The explicit size keeps zero bytes inside the firmware in the comparison; without it the
        // string would end at the first one.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.mData), file.mSize), expected);
    }
}
} // namespace
