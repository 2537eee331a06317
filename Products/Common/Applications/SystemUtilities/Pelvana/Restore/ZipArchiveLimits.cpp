// Detection of zip64 archives and entries that JUCE's zip reader would misread.
#include "ZipArchiveLimits.h"

#include <algorithm>
#include <vector>

namespace Calliven::Common
{
namespace
{
constexpr uint32_t kEndOfCentralDirectory = 0x06054b50;
constexpr uint32_t kZip64Locator = 0x07064b50;
constexpr int kEndRecordSize = 22;
constexpr int kLocatorSize = 20;
constexpr int kMaxCommentSize = 65535;

uint32_t ReadLittleEndian32(const unsigned char* p) noexcept
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

uint16_t ReadLittleEndian16(const unsigned char* p) noexcept
{
    return uint16_t(p[0] | (p[1] << 8));
}
} // namespace

bool HasZip64Records(juce::InputStream& stream)
{
    const int64_t total = stream.getTotalLength();
    if (total < kEndRecordSize)
        return false;

    // The end record sits within the last 22 + 65535 bytes; the zip64 locator, when present,
    // lies right before it.
    const int64_t tailSize = std::min<int64_t>(total, kEndRecordSize + kMaxCommentSize + kLocatorSize);
    const int64_t tailStart = total - tailSize;
    std::vector<unsigned char> tail(static_cast<size_t>(tailSize));
    if (!stream.setPosition(tailStart) || stream.read(tail.data(), static_cast<int>(tailSize)) != tailSize)
        return false;

    // Search backwards, as the reader does, and judge the record it would use.
    for (int64_t i = tailSize - kEndRecordSize; i >= 0; --i)
    {
        const unsigned char* record = tail.data() + i;
        if (ReadLittleEndian32(record) != kEndOfCentralDirectory)
            continue;
        if (i >= kLocatorSize && ReadLittleEndian32(record - kLocatorSize) == kZip64Locator)
            return true;
        return ReadLittleEndian16(record + 8) == 0xffff || ReadLittleEndian16(record + 10) == 0xffff
            || ReadLittleEndian32(record + 12) == 0xffffffffu || ReadLittleEndian32(record + 16) == 0xffffffffu;
    }
    return false;
}

bool HasZip64Records(const char* data, int64_t size)
{
    if (data == nullptr || size <= 0)
        return false;
    juce::MemoryInputStream stream(data, static_cast<size_t>(size), false);
    return HasZip64Records(stream);
}

bool IsEntryBeyondZipReader(const juce::ZipFile::ZipEntry& entry) noexcept
{
    return entry.uncompressedSize >= int64_t(0xffffffff);
}

juce::String GetZip64NotSupportedMessage()
{
    return TRANS("The restore image uses the zip64 format (4 GiB or more), which cannot be read");
}
} // namespace Calliven::Common
