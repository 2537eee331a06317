// What JUCE's zip reader cannot represent. It reads the classic 32-bit size and offset
// fields only, so an archive with zip64 records (4 GiB or more, or more than 65535 entries)
// would come out with wrapped or saturated sizes. These checks let the restore steps
// refuse such archives with a clear message instead.
#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace Calliven::Common
{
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
