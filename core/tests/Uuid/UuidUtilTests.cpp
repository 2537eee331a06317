// Storage paths by UUID and the 16-byte form of UUIDs in messages.
#include "Util/UuidUtil.h"

#include <gtest/gtest.h>

namespace
{
using Calliven::UuidUtil;
using Calliven::VellUuid;

// A failed copy is reported but does not stop the test, and the UUID is returned all the same, so
// callers must pass exactly 16 bytes.
Poco::UUID FromBytes(const std::string& bytes)
{
    Poco::UUID uuid;
    EXPECT_TRUE(UuidUtil::CopyFromBytes(bytes, uuid));
    return uuid;
}

TEST(UuidUtilTests, HashedFilePathsOfTheTable)
{
    struct Case
    {
        const char* label;
        Poco::UUID uuid;
        const char* hash;
        const char* path;
    };
    // The expected hashes equal the low byte of the sum of the 16 bytes, as two uppercase hex
    // digits: 16 x 0x11 = 0x110 gives 10, and 16 x 0xFF = 0xFF0 gives F0. In the typed row the
    // four letters add up to 403 and the fields to 2 + 6 + 2 + 1 + 5 = 16, so 419 = 0x1A3 gives
    // A3.
    const Case cases[] = {
        {"null", Poco::UUID::null(), "00", "Sounds/00/00000000-0000-0000-0000-000000000000"},
        {"sixteen 0x11", FromBytes(std::string(16, '\x11')), "10",
         "Sounds/10/11111111-1111-1111-1111-111111111111"},
        {"sixteen 0xFF", FromBytes(std::string(16, '\xFF')), "F0",
         "Sounds/F0/ffffffff-ffff-ffff-ffff-ffffffffffff"},
        {"typed", VellUuid(2, 6, 258, 5), "A3", "Sounds/A3/56656c6c-0200-0000-0006-020105000000"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        std::string bytes;
        UuidUtil::CopyToBytes(c.uuid, bytes);
        EXPECT_EQ(UuidUtil::GetUuid8BitHashString(bytes), c.hash);
        const Poco::Path path = UuidUtil::GetFilePathWithHashForUuid(Poco::Path("Sounds"), c.uuid);
        EXPECT_EQ(path.toString(Poco::Path::PATH_UNIX), c.path);
        EXPECT_EQ(UuidUtil::GetUuidFromFilePath(path), c.uuid);
    }
    // Without a base the hash folder is relative to the working folder.
    EXPECT_EQ(UuidUtil::GetFilePathWithHashForUuid(Poco::Path(), Poco::UUID::null())
                  .toString(Poco::Path::PATH_UNIX),
              "00/00000000-0000-0000-0000-000000000000");
}

TEST(UuidUtilTests, CollectionFoldersByTypeVendorAndBank)
{
    const Poco::Path base("/data/Internal/Collections/", Poco::Path::PATH_UNIX);
    struct Case
    {
        VellUuid uuid;
        const char* folder;
    };
    // The folder is the type name, then the vendor as two and the bank as four uppercase hex
    // digits: bank 258 is 0x0102, so vendor 2 gives 02-0102. Types 1 and 4 share the Sample
    // folder, and type 9 lands in Unknown.
    const Case cases[] = {
        {VellUuid(2, 6, 258, 5), "/data/Internal/Collections/Program/02-0102/"},
        {VellUuid(0, 1, 0, 0), "/data/Internal/Collections/Sample/00-0000/"},
        {VellUuid(0, 4, 0xABCD, 0), "/data/Internal/Collections/Sample/00-ABCD/"},
        {VellUuid(1, 5, 0xFFFF, 0), "/data/Internal/Collections/Performance/01-FFFF/"},
        {VellUuid(255, 9, 16, 0), "/data/Internal/Collections/Unknown/FF-0010/"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(UuidUtil::GetFolderPathForCollectionUuid(base, c.uuid).toString(Poco::Path::PATH_UNIX),
                  c.folder);
    }
    EXPECT_EQ(UuidUtil::GetFilePathForCollectionUuid(base, VellUuid(2, 6, 258, 5))
                  .toString(Poco::Path::PATH_UNIX),
              "/data/Internal/Collections/Program/02-0102/56656c6c-0200-0000-0006-020105000000");
}

TEST(UuidUtilTests, MakerUuidNeedsMagicAndZeroBytesSixAndSeven)
{
    EXPECT_TRUE(UuidUtil::IsVellUuid(VellUuid(2, 6, 258, 5)));
    std::string bytes;
    UuidUtil::CopyToBytes(VellUuid(2, 6, 258, 5), bytes);
    // From here one byte changes at a time, and bytes 6 and 7 are put back before the next change,
    // so that each refusal has a single cause. Byte 5 keeps its 1 to the end.
    bytes[5] = 1;  // byte 5 is not checked
    EXPECT_TRUE(UuidUtil::IsVellUuid(FromBytes(bytes)));
    bytes[6] = 1;
    EXPECT_FALSE(UuidUtil::IsVellUuid(FromBytes(bytes)));
    bytes[6] = 0;
    bytes[7] = 1;
    EXPECT_FALSE(UuidUtil::IsVellUuid(FromBytes(bytes)));
    bytes[7] = 0;
    // The magic is case-sensitive: a lowercase first letter is enough to refuse the UUID.
    bytes[0] = 'v';
    EXPECT_FALSE(UuidUtil::IsVellUuid(FromBytes(bytes)));
    EXPECT_FALSE(UuidUtil::IsVellUuid(Poco::UUID::null()));
}

TEST(UuidUtilTests, ByteConversionsRejectWrongLengthsAndNull)
{
    Poco::UUID uuid = VellUuid::Effect(1);
    for (size_t length : {0u, 15u, 17u})
    {
        SCOPED_TRACE(length);
        // The UUID is refilled with a non-null value before each length, so the null seen
        // afterwards proves that the failed copy cleared it and did not just leave it alone.
        uuid = VellUuid::Effect(1);
        EXPECT_FALSE(UuidUtil::CopyFromBytes(std::string(length, '\x22'), uuid));
        EXPECT_TRUE(uuid.isNull());
    }

    // The old text shows that the output is emptied even when the call returns false.
    std::string bytes = "left over";
    EXPECT_FALSE(UuidUtil::CopyToBytesIfNotNull(Poco::UUID::null(), bytes));
    EXPECT_TRUE(bytes.empty());
    EXPECT_TRUE(UuidUtil::CopyToBytesIfNotNull(VellUuid::Effect(1), bytes));
    // The length 16 must be given, because a string built from the literal alone would end at the
    // first zero byte. Type 8 sits in byte 9 and index 1 in byte 12.
    EXPECT_EQ(bytes, std::string("Vell\0\0\0\0\0\x08\0\0\x01\0\0\0", 16));
}

TEST(UuidUtilTests, FileNamesThatAreNoUuidGiveNull)
{
    // These are a name of another form, a folder without a file name, an empty path, and a UUID
    // whose last group has 11 digits instead of 12.
    for (const char* name : {"Sounds/10/readme.txt", "Sounds/10/", "", "x/56656c6c-0200-0000-0006-02010500000"})
    {
        SCOPED_TRACE(name);
        EXPECT_TRUE(UuidUtil::GetUuidFromFilePath(Poco::Path(name)).isNull());
        EXPECT_TRUE(UuidUtil::GetUuidFromFileText(name).isNull());
    }
    // The text and the path read the same name.
    for (const char* name : {"56656c6c-0200-0000-0006-020105000000", "Sounds/10/56656c6c-0200-0000-0006-020105000000",
                             "/a/b/56656c6c-0200-0000-0006-020105000000"})
    {
        SCOPED_TRACE(name);
        EXPECT_FALSE(UuidUtil::GetUuidFromFileText(name).isNull());
        EXPECT_EQ(UuidUtil::GetUuidFromFileText(name), UuidUtil::GetUuidFromFilePath(Poco::Path(name)));
    }
}
} // namespace
