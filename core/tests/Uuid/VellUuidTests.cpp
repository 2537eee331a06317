// The maker UUID's byte layout and its vendor and collection-type names.
#include "Util/UuidUtil.h"
#include "Util/VellUuid.h"

#include <gtest/gtest.h>

namespace
{
using Calliven::UuidUtil;
using Calliven::VellUuid;

TEST(VellUuidTests, FieldsLandInTheirBytesLittleEndian)
{
    // The values are chosen to show byte order and sign: bank 0x0102 is stored as 02 01 in bytes
    // 10 and 11, and index -2 as FE FF FF FF in bytes 12 to 15, which must read back as -2 and not
    // as a large unsigned number.
    const VellUuid uuid(2, 6, 0x0102, -2);
    const auto& b = uuid.GetBytes();
    const uint8_t expected[16] = {'V', 'e', 'l', 'l', 2, 0, 0, 0, 0, 6, 0x02, 0x01, 0xFE, 0xFF, 0xFF, 0xFF};
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(b[static_cast<size_t>(i)], expected[i]) << "byte " << i;
    EXPECT_EQ(uuid.GetVendorId(), 2);
    EXPECT_EQ(uuid.GetType(), 6);
    EXPECT_EQ(uuid.GetBankNumber(), 0x0102);
    EXPECT_EQ(uuid.GetIndex(), -2);

    // A default-constructed UUID still carries the four magic letters, so it is not the null UUID.
    const VellUuid empty;
    EXPECT_EQ(static_cast<Poco::UUID>(empty).toString(), "56656c6c-0000-0000-0000-000000000000");
}

TEST(VellUuidTests, BuiltInVoiceModelsAndEffectsDifferOnlyInType)
{
    const Poco::UUID voiceModel = VellUuid::VoiceModel(3);
    const Poco::UUID effect = VellUuid::Effect(3);
    // The fourth text group holds bytes 8 and 9, so type 7 shows as 0007. The last group starts at
    // byte 10 with the bank, which puts index 3 after two zero bytes.
    EXPECT_EQ(voiceModel.toString(), "56656c6c-0000-0000-0007-000003000000");
    EXPECT_EQ(effect.toString(), "56656c6c-0000-0000-0008-000003000000");
    EXPECT_TRUE(UuidUtil::IsVellUuid(voiceModel));
    // A round trip through Poco keeps every byte.
    EXPECT_EQ(VellUuid(effect), VellUuid::Effect(3));
}

TEST(VellUuidTests, VendorAndTypeNames)
{
    EXPECT_EQ(VellUuid::GetVendorName(0), "Vell");
    EXPECT_EQ(VellUuid::GetVendorName(1), "QAV");
    EXPECT_EQ(VellUuid::GetVendorName(2), "User");
    EXPECT_EQ(VellUuid::GetVendorName(3), "Unknown");
    EXPECT_EQ(VellUuid::GetVendorName(255), "Unknown");
    // An unrecognised name gives 255, an id whose own name is "Unknown".
    EXPECT_EQ(VellUuid::GetVendorIdentifier("User"), 2);
    EXPECT_EQ(VellUuid::GetVendorIdentifier("QAV"), 1);
    EXPECT_EQ(VellUuid::GetVendorIdentifier("user"), 255);  // case-sensitive
    EXPECT_EQ(VellUuid::GetVendorIdentifier(""), 255);

    // The position in this array is the type number. Types 1 to 4 share one name, so a type cannot
    // be recovered from its name.
    const char* const names[] = {"Unknown", "Sample", "Sample", "Sample", "Sample", "Performance",
                                 "Program", "VoiceModel", "Effect", "Unknown"};
    for (int type = 0; type < 10; ++type)
        EXPECT_EQ(VellUuid::GetCollectionTypeName(type), names[type]) << "type " << type;
}
} // namespace
