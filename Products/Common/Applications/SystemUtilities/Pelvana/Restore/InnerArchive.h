// The inner archive of restore files ("bootRestore.zip") as validation checks it and the
// installation writes it: exactly the bytes the checksum covers, and its file list read with
// every length checked before JUCE's zip reader sees it. Validation refuses what the install
// could not write safely or whole (not a zip archive, zip64, a damaged or oversized file
// list, names reaching outside the volume) before the instrument is booted; the install reads
// the same list again to write the entries in the archive's byte order.
#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Calliven::Common
{
/** One file-list record of the inner archive, in the list's order (the order of JUCE's
    entries for the same bytes). */
struct InnerArchiveEntry
{
    std::string mName;              // the stored name, byte for byte (a NUL stays in)
    int64_t mLocalHeaderOffset = 0; // where the entry's data starts in the archive
    int64_t mUncompressedSize = 0;
    int64_t mCompressedSize = 0;    // the bytes read from behind the local header
    uint32_t mCrc32 = 0;            // the listed CRC-32 of the uncompressed data
    bool mDeflated = false;         // else stored
};

struct InnerArchiveScan
{
    /** Empty when the archive can be installed; else the translated reason. */
    juce::String mProblem;
    std::vector<InnerArchiveEntry> mEntries;
};

/** Largest file list the install reads into memory (JUCE's reader reads it whole). */
constexpr int64_t kMaxInnerArchiveDirectoryBytes = int64_t(64) << 20;

/** The index of the first image entry whose name ends with "bootRestore.zip"; -1: none. */
int FindInnerArchiveEntry(const juce::ZipFile& image);

/** Exactly the first `uncompressedSize` bytes of the image's entry `index` (the bytes the
    checksum covers; anything the entry holds beyond them is never read), or null when the
    entry cannot be opened. Reads through `image`, which must outlive the stream. */
std::unique_ptr<juce::InputStream> OpenInnerArchiveBytes(juce::ZipFile& image, int index);

/** Longest part of an entry name between separators, in bytes: the longest name a file or
    folder can have on the instrument's volume. */
constexpr size_t kMaxEntryNamePartBytes = 255;

/** Reads the end record and the file list of the archive in `archive` (its whole length)
    and checks them: one end record reaching exactly to the end, no zip64 records or sizes, a
    file list inside the archive and at most kMaxInnerArchiveDirectoryBytes long, every record
    whole, stored or deflated and not encrypted, every name inside the volume
    (IsEntryNameInsideVolume) with no part longer than kMaxEntryNamePartBytes, no name both a
    file's and a folder's (case folded, as on FAT), every entry's local header in place and
    its data before the file list, not overlapping another entry's.

    With checkData, the same forward pass over the entries also reads each entry's data: a
    deflated entry must be one whole deflate stream that ends exactly at its listed
    compressed size (an empty file may have no compressed bytes at all), a stored entry's two listed sizes must agree, and every entry's data must
    come to its listed uncompressed size and CRC-32. The install writes what passes without
    finding a fault half-way. abortFlag, when given, is polled between chunks of the data;
    set, the scan ends with a problem and the caller checks the flag. Any thread. */
InnerArchiveScan ScanInnerArchive(juce::InputStream& archive, bool checkData = false,
                                  const std::atomic<bool>* abortFlag = nullptr);

/** True when an archive entry name stays below the folder it is written to: not empty, not
    absolute ("/x", "\x", "C:..."), no NUL, no ".." component
    (with "/" or "\" as separator). "~" has no meaning here: "~/x" is a folder named "~". */
bool IsEntryNameInsideVolume(const std::string& name);

/** The entries' indices in the order their data lies in the archive (by local header
    offset), so that reading them never seeks backwards. */
std::vector<int> GetByteOrder(const std::vector<InnerArchiveEntry>& entries);
} // namespace Calliven::Common
