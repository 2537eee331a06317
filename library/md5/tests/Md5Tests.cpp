/*
 * Checks the MD5 functions against published digests, against each other's results for differently
 * split input, and against the md5sum command. DigestOf runs a whole Init, Update, Final sequence
 * on a local context and returns hex text, so expected values compare as plain strings. The tests
 * for null pointers and for clearing drive a context by hand, because they need calls or a view of
 * the context that DigestOf does not offer. The file test also needs a shell, md5sum and a
 * writable temporary directory.
 */
#include "md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace
{
// High half of each byte first, in lower case as md5sum prints it: 0xd4 becomes "d4". The array
// reference makes the compiler reject a buffer that is not 16 bytes.
std::string ToHex(const unsigned char (&digest)[16])
{
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : digest)
    {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// Feeds the pieces in order, then whatever is left in one last update. The pieces must not add up
// to more than data.size(), or the unsigned remainder wraps: {1, 63, 64, 65} takes 193 of 1000
// bytes and leaves 807.
std::string DigestOf(const std::vector<unsigned char>& data, const std::vector<size_t>& pieces = {})
{
    MD5_CTX ctx;
    MD5_Init(&ctx);
    size_t offset = 0;
    for (size_t piece : pieces)
    {
        MD5_Update(&ctx, data.data() + offset, piece);
        offset += piece;
    }
    MD5_Update(&ctx, data.data() + offset, data.size() - offset);
    unsigned char digest[16];
    MD5_Final(digest, &ctx);
    return ToHex(digest);
}

std::vector<unsigned char> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::vector<unsigned char> RandomBytes(size_t count, unsigned seed)
{
    std::mt19937 generator(seed);
    std::vector<unsigned char> data(count);
    for (auto& byte : data)
        byte = static_cast<unsigned char>(generator());
    return data;
}

// Returns the first 32 characters of the output, which are the digest. If the command cannot start
// or prints nothing, the result is empty and the caller's comparison fails.
std::string RunMd5sum(const std::filesystem::path& file)
{
    const std::string command = "md5sum '" + file.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return {};
    char line[64] = {};
    const size_t got = std::fread(line, 1, 32, pipe);
    pclose(pipe);
    return std::string(line, got);
}
} // namespace

TEST(Md5, MatchesTheRfc1321TestSuite)
{
    const struct
    {
        const char* input;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(DigestOf(Bytes(c.input)), c.digest);
    }
}

TEST(Md5, SplitUpdatesGiveTheSameDigestAsOnePiece)
{
    const auto data = RandomBytes(1000, 7);
    const std::string whole = DigestOf(data);
    // Lengths around the 64-byte block edge: {55, 1, 8} ends exactly on it after three updates,
    // {65} leaves one byte pending.
    const std::vector<std::vector<size_t>> splits = {
        {0, 0, 1}, {1}, {55}, {56}, {63}, {64}, {65}, {1, 63, 64, 65}, {55, 1, 8}, {63, 1, 0, 64, 129}, {999},
    };
    for (const auto& pieces : splits)
    {
        std::string label;
        for (size_t piece : pieces)
            label += std::to_string(piece) + " ";
        SCOPED_TRACE(label);
        EXPECT_EQ(DigestOf(data, pieces), whole);
    }
}

TEST(Md5, PaddingNeedsASecondBlockFrom56BytesOn)
{
    // 55 bytes leave room for the 0x80 byte and the length; 56 do not.
    EXPECT_EQ(DigestOf(std::vector<unsigned char>(55, 'a')), "ef1772b6dff9a122358552954ad0df65");
    EXPECT_EQ(DigestOf(std::vector<unsigned char>(56, 'a')), "3b0c8ac703f828b04c6c197006d17218");
    // The data fills its block here, so the padding takes a block of its own.
    EXPECT_EQ(DigestOf(std::vector<unsigned char>(64, 'a')), "014842d480b571495a4a0363793f7367");
}

TEST(Md5, EmptyUpdatesFromANullPointerChangeNothing)
{
    // Callers hand over empty buffers as (nullptr, 0), also in the middle of a block.
    MD5_CTX ctx;
    MD5_Init(&ctx);
    MD5_Update(&ctx, nullptr, 0);
    MD5_Update(&ctx, "abc", 3);
    MD5_Update(&ctx, nullptr, 0);
    unsigned char digest[16];
    MD5_Final(digest, &ctx);
    EXPECT_EQ(ToHex(digest), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5, FinalClearsTheWholeContext)
{
    MD5_CTX ctx;
    MD5_Init(&ctx);
    MD5_Update(&ctx, "some bytes", 10);
    unsigned char digest[16];
    MD5_Final(digest, &ctx);

    const auto* raw = reinterpret_cast<const unsigned char*>(&ctx);
    for (size_t i = 0; i < sizeof(ctx); ++i)
        ASSERT_EQ(raw[i], 0) << "byte " << i;
}

TEST(Md5, FileDigestsEqualMd5sum)
{
    const auto folder = std::filesystem::temp_directory_path() / ("md5-files-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    // The large file is read in many uneven pieces. The sanitizer trees (time factor 4) hash a
    // quarter of it: the same uneven reads and paths, in seconds rather than a minute.
    const size_t sizes[] = {0, 55, 56, 63, 64, 65, (size_t(100) << 20) / PELVANA_TEST_TIME_FACTOR};
    for (size_t size : sizes)
    {
        SCOPED_TRACE(size);
        const auto data = RandomBytes(size, static_cast<unsigned>(size));
        const auto file = folder / ("file-" + std::to_string(size));
        // The temporary stream closes at the end of this statement, so the bytes are on file
        // before md5sum opens it.
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());

        // Feed the file in uneven reads, as a reader of a stream would.
        EXPECT_EQ(DigestOf(data, {size / 3, size / 7}), RunMd5sum(file));
    }
    // Reached after mismatches too, since EXPECT_EQ does not leave the test.
    std::filesystem::remove_all(folder);
}
