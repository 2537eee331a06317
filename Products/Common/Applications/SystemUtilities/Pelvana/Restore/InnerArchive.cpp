// The inner archive's file list, read from its end record with every field bounds-checked.
// JUCE's reader trusts these fields: it reads from the recorded list offset to the end of
// the archive into memory, saturates zip64 sizes at 4 GiB and takes any method but 0 as
// deflate. The checks here leave it only archives it reads correctly.
#include "Restore/InnerArchive.h"

#include "Restore/RestoreFileWriter.h"
#include "Restore/ZipArchiveLimits.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <numeric>
#include <set>

namespace Calliven::Common
{
namespace
{
constexpr uint32_t kFileHeaderSignature = 0x02014b50;
constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr int64_t kFileHeaderSize = 46;
constexpr int64_t kLocalHeaderSize = 30;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr const char* kInnerArchiveName = "bootRestore.zip";

bool ReadAt(juce::InputStream& stream, int64_t position, std::vector<unsigned char>& bytes)
{
    if (!stream.setPosition(position))
        return false;
    size_t got = 0;
    while (got < bytes.size())
    {
        const int count = stream.read(bytes.data() + got,
                                      static_cast<int>(std::min<size_t>(bytes.size() - got, 1 << 20)));
        if (count <= 0)
            return false;
        got += static_cast<size_t>(count);
    }
    return true;
}

juce::String NotReadable()
{
    return TRANS("$filename is not a readable zip archive").replace("$filename", kInnerArchiveName);
}

juce::String DamagedList()
{
    return TRANS("$filename has a damaged or oversized file list").replace("$filename", kInnerArchiveName);
}

/** The name as the message shows it: a NUL as "\0", other bytes as they are. */
juce::String PrintableName(const std::string& name)
{
    std::string shown;
    for (char c : name)
        shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    return juce::String::fromUTF8(shown.data(), static_cast<int>(shown.size()));
}

std::string FoldCase(std::string name)
{
    for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

/** A translated message about one entry: the archive's name filled in, the entry's after it. */
juce::String EntryProblem(const juce::String& message, const std::string& name)
{
    return message.replace("$filename", kInnerArchiveName) + ": " + PrintableName(name);
}

enum class DataFault
{
    None,
    WrongSize,     // the data comes to another size than listed (or a stored entry's sizes differ)
    WrongChecksum, // the data's CRC-32 is not the listed one
    Damaged,       // not one whole deflate stream ending at the listed compressed size
    Unreadable,    // the archive's bytes could not be read
    Aborted
};

// Checks entries' data against their listed values. The buffers and the inflate state are
// made once and reused for every entry, so an archive of many small files costs no
// allocation per file.
class EntryDataChecker
{
public:
    EntryDataChecker() : mIn(kChunk), mOut(kChunk) {}
    ~EntryDataChecker()
    {
        if (mStreamReady)
            inflateEnd(&mStream);
    }
    EntryDataChecker(const EntryDataChecker&) = delete;
    EntryDataChecker& operator=(const EntryDataChecker&) = delete;

    // Reads one entry's data from the archive's current position (just behind its local
    // header); stops as soon as a fault shows, so data that inflates far beyond its listed
    // size is not inflated to its end.
    DataFault Check(juce::InputStream& archive, const InnerArchiveEntry& entry, const std::atomic<bool>* abortFlag)
    {
        int64_t remaining = entry.mCompressedSize;
        uLong crc = crc32(0L, Z_NULL, 0);
        const auto readChunk = [&]() -> int {
            const int count
                = archive.read(mIn.data(), static_cast<int>(std::min<int64_t>(remaining, int64_t(kChunk))));
            if (count > 0)
                remaining -= count;
            return count;
        };
        const auto aborted = [abortFlag] {
            return abortFlag != nullptr && abortFlag->load(std::memory_order_relaxed);
        };

        if (!entry.mDeflated)
        {
            if (entry.mCompressedSize != entry.mUncompressedSize)
                return DataFault::WrongSize;
            while (remaining > 0)
            {
                if (aborted())
                    return DataFault::Aborted;
                const int count = readChunk();
                if (count <= 0)
                    return DataFault::Unreadable;
                crc = crc32(crc, mIn.data(), static_cast<uInt>(count));
            }
            return crc == entry.mCrc32 ? DataFault::None : DataFault::WrongChecksum;
        }

        // Some writers list an empty file as deflated with no compressed bytes; the install
        // reads nothing of it and writes an empty file.
        if (entry.mCompressedSize == 0 && entry.mUncompressedSize == 0)
            return entry.mCrc32 == 0 ? DataFault::None : DataFault::WrongChecksum;

        if (!mStreamReady)
        {
            if (inflateInit2(&mStream, -MAX_WBITS) != Z_OK)
                return DataFault::Unreadable;
            mStreamReady = true;
        }
        else if (inflateReset(&mStream) != Z_OK)
            return DataFault::Unreadable;
        mStream.avail_in = 0;

        int64_t produced = 0;
        for (;;)
        {
            if (aborted())
                return DataFault::Aborted;
            if (mStream.avail_in == 0)
            {
                if (remaining == 0)
                    return DataFault::Damaged; // the stream wants more than the entry holds
                const int count = readChunk();
                if (count <= 0)
                    return DataFault::Unreadable;
                mStream.next_in = mIn.data();
                mStream.avail_in = static_cast<uInt>(count);
            }
            mStream.next_out = mOut.data();
            mStream.avail_out = static_cast<uInt>(kChunk);
            const int result = inflate(&mStream, Z_NO_FLUSH);
            const size_t made = kChunk - mStream.avail_out;
            crc = crc32(crc, mOut.data(), static_cast<uInt>(made));
            produced += static_cast<int64_t>(made);
            if (produced > entry.mUncompressedSize)
                return DataFault::WrongSize;
            if (result == Z_STREAM_END)
                break;
            // Z_BUF_ERROR only means that more input is needed; anything else is damaged data.
            if (result != Z_OK && !(result == Z_BUF_ERROR && mStream.avail_in == 0))
                return DataFault::Damaged;
        }
        if (mStream.avail_in != 0 || remaining != 0)
            return DataFault::WrongSize; // the listed compressed size goes beyond the stream
        if (produced != entry.mUncompressedSize)
            return DataFault::WrongSize;
        return crc == entry.mCrc32 ? DataFault::None : DataFault::WrongChecksum;
    }

private:
    static constexpr size_t kChunk = size_t(256) << 10;
    std::vector<unsigned char> mIn, mOut;
    z_stream mStream = {};
    bool mStreamReady = false;
};

bool HasZip64Extra(const unsigned char* extra, size_t size) noexcept
{
    size_t pos = 0;
    while (pos + 4 <= size)
    {
        const uint16_t id = ReadZipField16(extra + pos);
        const uint16_t length = ReadZipField16(extra + pos + 2);
        if (id == kZip64ExtraId)
            return true;
        pos += 4u + length;
    }
    return false;
}
} // namespace

int FindInnerArchiveEntry(const juce::ZipFile& image)
{
    for (int i = 0; i < image.getNumEntries(); ++i)
        if (const auto* entry = image.getEntry(i); entry != nullptr && entry->filename.endsWith(kInnerArchiveName))
            return i;
    return -1;
}

std::unique_ptr<juce::InputStream> OpenInnerArchiveBytes(juce::ZipFile& image, int index)
{
    const auto* entry = index >= 0 ? image.getEntry(index) : nullptr;
    juce::InputStream* stream = entry != nullptr ? image.createStreamForEntry(index) : nullptr;
    if (stream == nullptr)
        return nullptr;
    return std::make_unique<juce::SubregionStream>(stream, 0, entry->uncompressedSize, true);
}

bool IsEntryNameInsideVolume(const std::string& name)
{
    if (name.empty() || name.front() == '/' || name.front() == '\\')
        return false;
    if (name.find('\0') != std::string::npos)
        return false;
    // A drive letter ("C:x", "C:\x") names another volume on the systems that wrote it.
    if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0])))
        return false;
    size_t start = 0;
    while (start <= name.size())
    {
        size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = name.size();
        if (end - start == 2 && name.compare(start, 2, "..") == 0)
            return false;
        start = end + 1;
    }
    return true;
}

InnerArchiveScan ScanInnerArchive(juce::InputStream& archive, bool checkData, const std::atomic<bool>* abortFlag)
{
    InnerArchiveScan scan;
    const int64_t total = archive.getTotalLength();
    if (total < kZipEndRecordSize)
    {
        scan.mProblem = NotReadable();
        return scan;
    }

    // The end record JUCE's reader will use: it searches backwards from the end in 22-byte
    // steps and takes the lowest record start within the first step that holds one. That
    // record must reach exactly to the end of the archive (its comment included).
    const int64_t tailSize = std::min<int64_t>(total, kZipEndRecordSize + kZipMaxCommentSize + kZip64LocatorSize);
    const int64_t tailStart = total - tailSize;
    std::vector<unsigned char> tail(static_cast<size_t>(tailSize));
    if (!ReadAt(archive, tailStart, tail))
    {
        scan.mProblem = NotReadable();
        return scan;
    }
    int64_t endRecord = -1;
    for (int64_t step = total; step > tailStart && endRecord < 0;)
    {
        step = std::max<int64_t>(step - kZipEndRecordSize, 0);
        for (int64_t at = std::max(step, tailStart); at < step + kZipEndRecordSize && at + 4 <= total; ++at)
            if (ReadZipField32(tail.data() + (at - tailStart)) == kZipEndRecordSignature)
            {
                endRecord = at - tailStart;
                break;
            }
    }
    if (endRecord < 0 || endRecord + kZipEndRecordSize > tailSize)
    {
        scan.mProblem = NotReadable();
        return scan;
    }
    const unsigned char* record = tail.data() + endRecord;
    if (endRecord + kZipEndRecordSize + ReadZipField16(record + 20) != tailSize)
    {
        scan.mProblem = NotReadable();
        return scan;
    }
    if (IsZip64EndRecord(record, endRecord))
    {
        scan.mProblem = GetZip64NotSupportedMessage();
        return scan;
    }

    const int entryCount = ReadZipField16(record + 10);
    const int64_t listSize = ReadZipField32(record + 12);
    const int64_t listOffset = ReadZipField32(record + 16);
    const int64_t endRecordOffset = tailStart + endRecord;
    if (ReadZipField16(record + 8) != entryCount || listOffset + listSize > endRecordOffset
        || endRecordOffset - listOffset > kMaxInnerArchiveDirectoryBytes
        || listSize < int64_t(entryCount) * kFileHeaderSize)
    {
        scan.mProblem = DamagedList();
        return scan;
    }

    std::vector<unsigned char> list(static_cast<size_t>(listSize));
    if (!ReadAt(archive, listOffset, list))
    {
        scan.mProblem = DamagedList();
        return scan;
    }
    size_t pos = 0;
    for (int i = 0; i < entryCount; ++i)
    {
        const unsigned char* header = list.data() + pos;
        if (pos + kFileHeaderSize > list.size() || ReadZipField32(header) != kFileHeaderSignature)
        {
            scan.mProblem = DamagedList();
            return scan;
        }
        const size_t nameLength = ReadZipField16(header + 28);
        const size_t extraLength = ReadZipField16(header + 30);
        const size_t commentLength = ReadZipField16(header + 32);
        if (pos + kFileHeaderSize + nameLength + extraLength + commentLength > list.size())
        {
            scan.mProblem = DamagedList();
            return scan;
        }
        InnerArchiveEntry entry;
        entry.mName.assign(reinterpret_cast<const char*>(header + kFileHeaderSize), nameLength);
        entry.mUncompressedSize = ReadZipField32(header + 24);
        entry.mLocalHeaderOffset = ReadZipField32(header + 42);
        const uint32_t compressedSize = ReadZipField32(header + 20);
        if (compressedSize == 0xffffffffu || entry.mUncompressedSize == 0xffffffff
            || entry.mLocalHeaderOffset == 0xffffffff
            || HasZip64Extra(header + kFileHeaderSize + nameLength, extraLength))
        {
            scan.mProblem = GetZip64NotSupportedMessage();
            return scan;
        }
        const uint16_t flags = ReadZipField16(header + 8);
        const uint16_t method = ReadZipField16(header + 10);
        if ((flags & 1) != 0 || (method != 0 && method != 8)
            || entry.mLocalHeaderOffset + kLocalHeaderSize + int64_t(compressedSize) > listOffset)
        {
            scan.mProblem = NotReadable();
            return scan;
        }
        if (!IsEntryNameInsideVolume(entry.mName))
        {
            scan.mProblem = TRANS("$filename holds a file outside the instrument's volume")
                                .replace("$filename", kInnerArchiveName)
                            + ": " + PrintableName(entry.mName);
            return scan;
        }
        // A longer name part cannot be made on the volume: the install would stop there.
        for (const std::string& part : SplitEntryPath(entry.mName, true))
            if (part.size() > kMaxEntryNamePartBytes)
            {
                scan.mProblem = EntryProblem(TRANS("$filename holds a name part longer than 255 bytes"), entry.mName);
                return scan;
            }
        entry.mCompressedSize = compressedSize;
        entry.mCrc32 = ReadZipField32(header + 16);
        entry.mDeflated = method == 8;
        scan.mEntries.push_back(std::move(entry));
        pos += kFileHeaderSize + nameLength + extraLength + commentLength;
    }

    // A file and a folder of one name cannot both be made (FAT folds the case of names): the
    // install would stop half-way through.
    std::map<std::string, const std::string*> files;
    std::set<std::string> folders;
    for (const InnerArchiveEntry& entry : scan.mEntries)
    {
        const bool isFolder = !entry.mName.empty() && entry.mName.back() == '/';
        std::string path;
        const std::vector<std::string> parts = SplitEntryPath(entry.mName, true);
        for (size_t i = 0; i < parts.size(); ++i)
        {
            path += (i == 0 ? "" : "/") + FoldCase(parts[i]);
            if (i + 1 < parts.size() || isFolder)
                folders.insert(path);
            else
                files.emplace(path, &entry.mName);
        }
    }
    for (const auto& [path, name] : files)
        if (folders.count(path) != 0)
        {
            scan.mProblem = TRANS("$filename holds a file and a folder of the same name")
                                .replace("$filename", kInnerArchiveName)
                            + ": " + PrintableName(*name);
            scan.mEntries.clear();
            return scan;
        }

    // JUCE's reader finds each entry's data behind its local header and reads it for the
    // listed compressed size. Every local header must be there, and every entry's data must
    // lie before the file list and after the previous entry's: data reaching past the
    // archive would only be found half-way through writing to the instrument, and entries
    // sharing data would write more than the archive holds.
    int64_t previousEnd = 0;
    std::vector<unsigned char> localHeader(static_cast<size_t>(kLocalHeaderSize));
    std::unique_ptr<EntryDataChecker> dataChecker; // made at the first entry whose data is checked
    for (const int index : GetByteOrder(scan.mEntries))
    {
        const InnerArchiveEntry& entry = scan.mEntries[size_t(index)];
        if (entry.mLocalHeaderOffset < previousEnd || !ReadAt(archive, entry.mLocalHeaderOffset, localHeader)
            || ReadZipField32(localHeader.data()) != kLocalHeaderSignature)
        {
            scan.mProblem = NotReadable();
            scan.mEntries.clear();
            return scan;
        }
        const int64_t dataStart = entry.mLocalHeaderOffset + kLocalHeaderSize
            + ReadZipField16(localHeader.data() + 26) + ReadZipField16(localHeader.data() + 28);
        previousEnd = dataStart + entry.mCompressedSize;
        if (previousEnd > listOffset)
        {
            scan.mProblem = NotReadable();
            scan.mEntries.clear();
            return scan;
        }
        if (!checkData)
            continue;

        // The entries' data in byte order, inflated once: every fault the install would meet
        // while writing is found here, before the instrument is touched.
        if (!dataChecker)
            dataChecker = std::make_unique<EntryDataChecker>();
        const DataFault fault = archive.setPosition(dataStart) ? dataChecker->Check(archive, entry, abortFlag)
                                                               : DataFault::Unreadable;
        switch (fault)
        {
        case DataFault::None:
            continue;
        case DataFault::WrongSize:
            scan.mProblem = EntryProblem(TRANS("$filename holds a file whose data differs from its listed size"), entry.mName);
            break;
        case DataFault::WrongChecksum:
            scan.mProblem = EntryProblem(TRANS("$filename holds a file whose data differs from its listed checksum"),
                                         entry.mName);
            break;
        case DataFault::Damaged:
            scan.mProblem = EntryProblem(TRANS("$filename holds a file whose compressed data is damaged"), entry.mName);
            break;
        case DataFault::Unreadable:
            scan.mProblem = NotReadable();
            break;
        case DataFault::Aborted:
            scan.mProblem = "Validation cancelled";
            break;
        }
        scan.mEntries.clear();
        return scan;
    }
    return scan;
}

std::vector<int> GetByteOrder(const std::vector<InnerArchiveEntry>& entries)
{
    std::vector<int> order(entries.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&entries](int a, int b) {
        return entries[size_t(a)].mLocalHeaderOffset < entries[size_t(b)].mLocalHeaderOffset;
    });
    return order;
}
} // namespace Calliven::Common
