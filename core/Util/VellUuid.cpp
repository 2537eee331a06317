// The maker's structured UUID: byte layout, vendor and collection-type names.
#include "Util/VellUuid.h"

namespace Calliven
{
namespace
{
// Single characters, so there is no terminating zero to spill into byte 4, the vendor.
// UuidUtil::IsVellUuid compares with its own "Vell" literal, so the two must change together.
constexpr uint8_t kMagic[4] = {'V', 'e', 'l', 'l'};
}

VellUuid::VellUuid() : mBytes{}
{
    for (int i = 0; i < 4; ++i)
        mBytes[static_cast<size_t>(i)] = kMagic[i];
}

// Delegating to the default constructor writes the magic and zeroes bytes 5 to 8, of which
// UuidUtil::IsVellUuid requires 6 and 7 to be zero.
VellUuid::VellUuid(uint8_t vendorId, uint8_t type, uint16_t bankNumber, int32_t index)
    : VellUuid()
{
    SetVendorId(vendorId);
    SetType(type);
    SetBankNumber(bankNumber);
    SetIndex(index);
}

VellUuid::VellUuid(const Poco::UUID& uuid) : mBytes{}
{
    uuid.copyTo(reinterpret_cast<char*>(mBytes.data()));
}

VellUuid VellUuid::VoiceModel(int32_t index)
{
    return VellUuid(kVendorVell, kTypeVoiceModel, 0, index);
}

VellUuid VellUuid::Effect(int32_t index)
{
    return VellUuid(kVendorVell, kTypeEffect, 0, index);
}

uint16_t VellUuid::GetBankNumber() const
{
    // Low byte first: bytes 02 01 read as 0x0102, the reverse of SetBankNumber.
    return static_cast<uint16_t>(mBytes[10] | (mBytes[11] << 8));
}

int32_t VellUuid::GetIndex() const
{
    // Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or
    // more would be shifted into the sign bit.
    const uint32_t value = static_cast<uint32_t>(mBytes[12]) | (static_cast<uint32_t>(mBytes[13]) << 8)
                           | (static_cast<uint32_t>(mBytes[14]) << 16)
                           | (static_cast<uint32_t>(mBytes[15]) << 24);
    // Restores negative indices: FF FF FF FF comes back as -1.
    return static_cast<int32_t>(value);
}

void VellUuid::SetBankNumber(uint16_t bankNumber)
{
    // Split by shifts rather than copied from memory, so the stored order does not depend on the
    // processor's byte order.
    mBytes[10] = static_cast<uint8_t>(bankNumber & 0xFF);
    mBytes[11] = static_cast<uint8_t>(bankNumber >> 8);
}

void VellUuid::SetIndex(int32_t index)
{
    // Shifting the unsigned form keeps the bit pattern of negative values: -2 is stored as FE FF
    // FF FF.
    const uint32_t value = static_cast<uint32_t>(index);
    for (int i = 0; i < 4; ++i)
        mBytes[static_cast<size_t>(12 + i)] = static_cast<uint8_t>((value >> (8 * i)) & 0xFF);
}

VellUuid::operator Poco::UUID() const
{
    Poco::UUID uuid;
    uuid.copyFrom(reinterpret_cast<const char*>(mBytes.data()));
    return uuid;
}

std::string VellUuid::GetVendorName(int vendorId)
{
    // Ids 3 to 255 all become "Unknown", which GetVendorIdentifier maps to 255, so an id such as 3
    // does not survive the round trip through its name.
    switch (vendorId)
    {
        case kVendorVell: return "Vell";
        case kVendorQav: return "QAV";
        case kVendorUser: return "User";
        default: return "Unknown";
    }
}

uint8_t VellUuid::GetVendorIdentifier(const std::string& vendorName)
{
    if (vendorName == "Vell")
        return kVendorVell;
    if (vendorName == "QAV")
        return kVendorQav;
    if (vendorName == "User")
        return kVendorUser;
    return kVendorUnknown;
}

std::string VellUuid::GetCollectionTypeName(int type)
{
    // UuidUtil::GetFolderPathForCollectionUuid uses these names as folder names, so changing one
    // changes where that type's files are looked for.
    switch (type)
    {
        case 1:
        case 2:
        case 3:
        case 4: return "Sample";
        case kTypePerformance: return "Performance";
        case kTypeProgram: return "Program";
        case kTypeVoiceModel: return "VoiceModel";
        case kTypeEffect: return "Effect";
        default: return "Unknown";
    }
}
} // namespace Calliven
