// Detection of zip64 archives and entries that JUCE's zip reader would misread.
#include "ZipArchiveLimits.h"

#include <algorithm>
#include <vector>

namespace Calliven::Common
{
bool IsZip64EndRecord(const unsigned char* record, int64_t before) noexcept
{
    if (before >= kZip64LocatorSize && ReadZipField32(record - kZip64LocatorSize) == kZip64LocatorSignature)
        return true;
    return ReadZipField16(record + 8) == 0xffff || ReadZipField16(record + 10) == 0xffff
        || ReadZipField32(record + 12) == 0xffffffffu || ReadZipField32(record + 16) == 0xffffffffu;
}

bool HasZip64Records(juce::InputStream& stream)
{
    const int64_t total = stream.getTotalLength();
    if (total < kZipEndRecordSize)
        return false;

    // The end record sits within the last 22 + 65535 bytes; the zip64 locator, when present,
    // lies right before it.
    const int64_t tailSize = std::min<int64_t>(total, kZipEndRecordSize + kZipMaxCommentSize + kZip64LocatorSize);
    const int64_t tailStart = total - tailSize;
    std::vector<unsigned char> tail(static_cast<size_t>(tailSize));
    if (!stream.setPosition(tailStart) || stream.read(tail.data(), static_cast<int>(tailSize)) != tailSize)
        return false;

    // Search backwards, as the reader does, and judge the record it would use.
    for (int64_t i = tailSize - kZipEndRecordSize; i >= 0; --i)
    {
        if (ReadZipField32(tail.data() + i) == kZipEndRecordSignature)
            return IsZip64EndRecord(tail.data() + i, i);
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
