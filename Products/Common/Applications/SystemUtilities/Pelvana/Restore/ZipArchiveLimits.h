// What JUCE's zip reader cannot represent. It reads the classic 32-bit size and offset
// fields only, so an archive with zip64 records (4 GiB or more, or more than 65535 entries)
// would come out with wrapped or saturated sizes. These checks let the restore steps
// refuse such archives with a clear message instead.
#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace Calliven::Common
{
constexpr uint32_t kZipEndRecordSignature = 0x06054b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr int kZipEndRecordSize = 22;
constexpr int kZip64LocatorSize = 20;
constexpr int kZipMaxCommentSize = 65535;

/** Little-endian fields of zip records. */
inline uint32_t ReadZipField32(const unsigned char* p) noexcept
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline uint16_t ReadZipField16(const unsigned char* p) noexcept
{
    return uint16_t(p[0] | (p[1] << 8));
}

/** True when the end record at `record`, which has `before` readable bytes ahead of it, is
    preceded by a zip64 locator or has saturated 32-bit or 16-bit fields. */
bool IsZip64EndRecord(const unsigned char* record, int64_t before) noexcept;

/** True when the archive in `stream` (read from its end; the position is changed) has a
    zip64 end-of-central-directory record or saturated 32-bit directory fields. A stream
    that is no zip archive at all gives false. Any thread. */
bool HasZip64Records(juce::InputStream& stream);

/** The same for an archive held in memory. */
bool HasZip64Records(const char* data, int64_t size);

/** True when the reader's entry carries a saturated size (0xffffffff): the real size is in a
    zip64 field that the reader ignores. */
bool IsEntryBeyondZipReader(const juce::ZipFile::ZipEntry& entry) noexcept;

/** The user-visible reason (translated) for an archive or entry refused by the checks above. */
juce::String GetZip64NotSupportedMessage();
} // namespace Calliven::Common
