// The maker's structured 16-byte UUID: the magic "Vell", who made the object (vendor), what
// kind of collection it belongs to (type), its bank and its index. Built-in voice models and
// effect algorithms, and every collection and object of a collection, are named by one.
// Other objects carry random UUIDs; UuidUtil tells the two apart.
#pragma once

#include <Poco/UUID.h>

#include <array>
#include <cstdint>
#include <string>

namespace Calliven
{
class VellUuid
{
public:
    static constexpr int kNumBytes = 16;

    // Vendor ids (byte 4).
    static constexpr uint8_t kVendorVell = 0;
    static constexpr uint8_t kVendorQav = 1;
    static constexpr uint8_t kVendorUser = 2;
    static constexpr uint8_t kVendorUnknown = 255;

    // Object and collection types (byte 9) that name a collection folder of their own;
    // types 1 to 4 are the sample collections.
    static constexpr uint8_t kTypePerformance = 5;
    static constexpr uint8_t kTypeProgram = 6;
    static constexpr uint8_t kTypeVoiceModel = 7;
    static constexpr uint8_t kTypeEffect = 8;

    /** The magic and zero in every other byte. */
    VellUuid();

    /** The magic, the vendor in byte 4, the type in byte 9, the bank little-endian in bytes
        10-11 and the index little-endian in bytes 12-15; bytes 5-8 zero. */
    VellUuid(uint8_t vendorId, uint8_t type, uint16_t bankNumber, int32_t index);

    /** Takes the 16 bytes of any UUID in order, whether or not they carry the magic (check
        with UuidUtil::IsVellUuid first where that matters). */
    explicit VellUuid(const Poco::UUID& uuid);

    /** The built-in voice model with this index: vendor 0, type 7, bank 0. */
    static VellUuid VoiceModel(int32_t index);

    /** The built-in effect algorithm with this index: vendor 0, type 8, bank 0. */
    static VellUuid Effect(int32_t index);

    uint8_t GetVendorId() const { return mBytes[4]; }
    uint8_t GetType() const { return mBytes[9]; }
    uint16_t GetBankNumber() const;
    int32_t GetIndex() const;

    void SetVendorId(uint8_t vendorId) { mBytes[4] = vendorId; }
    void SetType(uint8_t type) { mBytes[9] = type; }
    void SetBankNumber(uint16_t bankNumber);
    void SetIndex(int32_t index);

    /** The 16 bytes in order. */
    const std::array<uint8_t, kNumBytes>& GetBytes() const { return mBytes; }

    /** The UUID of the same 16 bytes in order; its text is the 8-4-4-4-12 lower-case hex. */
    operator Poco::UUID() const;

    bool operator==(const VellUuid& other) const { return mBytes == other.mBytes; }
    bool operator!=(const VellUuid& other) const { return mBytes != other.mBytes; }

    /** "Vell" for 0, "QAV" for 1, "User" for 2, "Unknown" for any other id. */
    static std::string GetVendorName(int vendorId);

    /** The id of a vendor name, compared exactly (case-sensitive); 255 for any other name. */
    static uint8_t GetVendorIdentifier(const std::string& vendorName);

    /** "Sample" for 1 to 4, "Performance" 5, "Program" 6, "VoiceModel" 7, "Effect" 8,
        "Unknown" for any other type. */
    static std::string GetCollectionTypeName(int type);

private:
    std::array<uint8_t, kNumBytes> mBytes;
};
} // namespace Calliven
