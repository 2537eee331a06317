// Placing files into the library: copy, move and write with progress. Each copy or write
// goes through one 131072-byte buffer into a temporary file beside the destination that
// replaces it only when complete; progress items live under the engine context's lock.
// CheckMD5 reads a stored file the same way.
#include "Database/SoundLibrary.h"

#include "Engine/Context.h"
#include "File/BinaryFileRead.h"
#include "File/BinaryFileWrite.h"
#include "Progress/ProgressItem.h"
#include "Storage/StorableObjectBase.h"
#include "Util/FileUtil.h"
#include "Util/FileWorkers.h"
#include "md5.h"

#include <Poco/Exception.h>
#include <Poco/Timestamp.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Calliven
{
namespace
{
// The "Copying file" item of one copy or write: shown only above the threshold and while a
// context is given. Totals beyond the integer range count in units of 2^shift bytes.
class CopyProgress
{
public:
    CopyProgress(Context* context, std::int64_t total, const char* text = "Copying file") : mContext(context)
    {
        if (context == nullptr || total <= SoundLibrary::kProgressThresholdBytes)
            return;
        while ((total >> mShift) > INT_MAX)
            ++mShift;
        std::lock_guard<SharedRecursiveMutex> lock(context->GetLock());
        mItem = std::make_unique<GlobalProgressItem>(context, text, static_cast<int>(total >> mShift));
    }

    ~CopyProgress()
    {
        if (mItem == nullptr)
            return;
        std::lock_guard<SharedRecursiveMutex> lock(mContext->GetLock());
        mItem.reset();
    }

    // After a chunk: the own item shows the bytes done; the parent grows by the chunk's
    // kibibytes rounded up.
    void Advance(std::int64_t chunk, ProgressItem* parent)
    {
        mDone += chunk;
        if (mItem == nullptr && parent == nullptr)
            return;
        std::unique_lock<SharedRecursiveMutex> lock;
        if (mContext != nullptr)
            lock = std::unique_lock<SharedRecursiveMutex>(mContext->GetLock());
        if (mItem != nullptr)
            mItem->SetCurrentProgressValue(static_cast<int>(mDone >> mShift));
        if (parent != nullptr)
            parent->IncrementCurrentProgressValue(static_cast<int>((chunk + 1023) / 1024));
    }

private:
    Context* mContext;
    std::unique_ptr<GlobalProgressItem> mItem;
    int mShift = 0;
    std::int64_t mDone = 0;
};

// Drops a write that did not reach Close, on every way out (a failed chunk, an exception):
// the previous destination then stays as it was. After a Close it does nothing.
class DiscardUnlessClosed
{
public:
    explicit DiscardUnlessClosed(BinaryFileWrite& file) : mFile(file) {}
    ~DiscardUnlessClosed() { mFile.Discard(); }
    DiscardUnlessClosed(const DiscardUnlessClosed&) = delete;
    DiscardUnlessClosed& operator=(const DiscardUnlessClosed&) = delete;

private:
    BinaryFileWrite& mFile;
};

// Whether Poco::Path reads the text as it is written (its toString gives it back): no "~" to
// expand, no empty, "." or ".." folder to drop or step back through, no folder ending in ":"
// (which it may read as a device). The last entry is a name, kept as written.
bool IsInPathForm(const std::string& text)
{
    if (!text.empty() && text[0] == '~' && (text.size() == 1 || text[1] == '/'))
        return false;
    std::size_t start = !text.empty() && text[0] == '/' ? 1 : 0;
    for (std::size_t end; (end = text.find('/', start)) != std::string::npos; start = end + 1)
    {
        const std::size_t length = end - start;
        if (length == 0 || (length == 1 && text[start] == '.') || (length == 2 && text.compare(start, 2, "..") == 0) ||
            text[end - 1] == ':')
            return false;
    }
    return true;
}

// Creates the destination's missing folders. Throws when a write there is refused (a folder
// on the way below the root leads out of it, also one swapped for a link meanwhile): below the
// root they are made walking down from it without following links, so nothing is created
// outside the root. A parent that is a folder already needs nothing made and is not walked
// here: the file written into it next walks down to its own folder the same way.
void CreateParentFolders(const std::string& destination)
{
    // Within a call the folder was most likely walked to already and is kept open: reaching
    // it costs less than looking its path up. The parent is looked at with its trailing "/".
    struct stat parentInfo;
    const std::string::size_type slash = destination.find_last_of('/');
    if (!FileUtil::IsFlushDeferred() &&
        ::lstat(slash == std::string::npos ? "." : destination.substr(0, slash + 1).c_str(), &parentInfo) == 0 &&
        S_ISDIR(parentInfo.st_mode))
        return;
    if (!FileUtil::CreateWritePlaceFolders(destination))
        throw Poco::FileAccessDeniedException("a folder on the way cannot be made or leads out of the root",
                                              destination);
}

void CreateParentFolders(const Poco::Path& destination)
{
    CreateParentFolders(destination.toString());
}

// Whether the file a write of path replaces is that file: below the root a link at path is
// such a file itself (a write replaces it), never the file it names.
// Whether two paths name one entry: their folders resolved, their last names equal.
bool IsSameName(const std::string& a, const std::string& b)
{
    const auto canonical = [](const std::string& path) {
        const std::string::size_type slash = path.find_last_of('/');
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        char* real = ::realpath(folder.c_str(), nullptr);
        if (real == nullptr)
            return std::string();
        std::string text(real);
        std::free(real);
        return text + "/" + path.substr(slash == std::string::npos ? 0 : slash + 1);
    };
    const std::string first = canonical(a);
    return !first.empty() && first == canonical(b);
}

// Whether the entry name of the open folder is the entry at path: the folder is the one path's
// folder leads to now (device and inode) and the names are equal. A walk's source is judged by
// the folder the walk opened, which is where its removal goes, whatever its path names by now.
bool IsSameEntry(int folder, const std::string& name, const std::string& path)
{
    const std::string::size_type slash = path.find_last_of('/');
    if (path.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, name) != 0)
        return false;
    struct stat opened;
    struct stat named;
    return ::fstat(folder, &opened) == 0 &&
           ::stat(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash).c_str(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

bool IsFileAt(const std::string& path, std::uint64_t device, std::uint64_t inode)
{
    std::string place;
    struct stat info;
    return FileUtil::ResolveWritePlace(path, place) && ::lstat(place.c_str(), &info) == 0 && static_cast<std::uint64_t>(info.st_dev) == device &&
           static_cast<std::uint64_t>(info.st_ino) == inode;
}

// Writes the bytes over a destination that already holds exactly them with the same permission
// bits (a stored sound imported again): no moment of the write can leave the file other than
// it was, so it needs no temporary, no rename and nothing to restore. False, nothing written,
// when the file differs, cannot be opened for writing, or a replacement of it is pending. A
// file with a second name (a hard link) is never written over: it is replaced like a changed
// file, so the other name keeps its own file; a symbolic link also goes the changed file's way.
bool RewriteUnchangedFile(const std::string& destination, const SoundLibrary::FileImage& source)
{
    const std::size_t size = source.bytes.size();
    const auto unchanged = [&](const struct stat& info) {
        return S_ISREG(info.st_mode) && info.st_nlink == 1 && static_cast<std::uint64_t>(info.st_size) == size &&
               (info.st_mode & 0777) == (source.mode & 0777);
    };
    if (FileUtil::GetPendingPath(destination) != destination)
        return false;
    // Looked at and opened in its folder, reached without following links below the root.
    std::string name;
    const int folder = FileUtil::OpenWritePlaceFolder(destination, name);
    if (folder < 0)
        return false;
    struct stat existing;
    int fd = -1;
    if (::fstatat(folder, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && unchanged(existing))
        fd = ::openat(folder, name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    ::close(folder);
    if (fd < 0)
        return false;
    // The file opened is the one looked at (not swapped in between).
    struct stat opened;
    bool same = ::fstat(fd, &opened) == 0 && opened.st_dev == existing.st_dev && opened.st_ino == existing.st_ino &&
                unchanged(opened);
    if (same)
    {
        std::string current(size, '\0');
        same = FileUtil::ReadAll(fd, current.data(), size) == static_cast<std::int64_t>(size) &&
               current == source.bytes;
    }
    const bool written = same && FileUtil::WriteAllAt(fd, source.bytes.data(), size, 0);
    return ::close(fd) == 0 && written;
}

// Gives the file at path (its folder reached without following links below the root) the
// modification time; as a copy's time it is kept when it cannot be set.
void SetModified(const std::string& path, const Poco::Timestamp& modified)
{
    const Poco::Timestamp::TimeVal microseconds = modified.epochMicroseconds();
    FileUtil::SetModificationTimeAtWritePlace(path, microseconds / 1000000,
                                              static_cast<long>(microseconds % 1000000) * 1000);
}

// The copy's buffer: one chunk of at most kCopyBufferBytes, no larger than the whole copy.
std::vector<char> MakeCopyBuffer(std::int64_t size)
{
    return std::vector<char>(static_cast<std::size_t>(
        std::min<std::int64_t>(std::max<std::int64_t>(size, 0), SoundLibrary::kCopyBufferBytes)));
}

// Writes size bytes, chunk by chunk from next(chunk) (null: failed), as the destination's new
// content, then gives it the mode's permission bits: on the open file when no file was found at
// the destination (nothing replaced takes its bits over), else once it replaces that file.
template <typename NextChunk>
bool WriteCopy(Context* context, const std::string& destination, std::uint32_t mode, std::int64_t size,
               ProgressItem* parentProgress, NextChunk next, bool destinationIsNew = false)
{
    BinaryFileWrite output;
    if (!output.Open(destination, true))
        return false;
    DiscardUnlessClosed unfinished(output);
    CopyProgress progress(context, size);
    for (std::int64_t remaining = size; remaining > 0;)
    {
        const std::int64_t chunk = std::min<std::int64_t>(remaining, SoundLibrary::kCopyBufferBytes);
        const char* data = next(static_cast<std::size_t>(chunk));
        if (data == nullptr || !output.Write(data, static_cast<std::size_t>(chunk)))
            return false;
        remaining -= chunk;
        progress.Advance(chunk, parentProgress);
    }
    if (destinationIsNew)
        return output.SetPermissions(mode & 0777) && output.Close();
    if (!output.Close())
        return false;
    return FileUtil::SetModeAtWritePlace(FileUtil::GetPendingPath(destination), mode & 0777);
}
// A source opened once for reading, without waiting on a pipe, and taken only while it is a
// regular file and, when device or inode is given, the very file its caller looked at: what is
// read through it is that file, whatever is renamed under its name meanwhile. Its descriptor
// is closed with it.
struct PinnedSource
{
    int fd = -1;
    struct stat status
    {
    };

    PinnedSource() = default;
    PinnedSource(const PinnedSource&) = delete;
    PinnedSource& operator=(const PinnedSource&) = delete;
    ~PinnedSource()
    {
        if (fd >= 0)
            ::close(fd);
    }

    // False with errno; EXDEV when the file opened is not a regular file or not the one given.
    bool Open(const std::string& path, std::uint64_t device, std::uint64_t inode)
    {
        fd = FileUtil::OpenBinaryReadNoWait(path);
        if (fd < 0 || ::fstat(fd, &status) != 0)
            return false;
        if (!S_ISREG(status.st_mode) ||
            ((device != 0 || inode != 0) && (static_cast<std::uint64_t>(status.st_dev) != device ||
                                             static_cast<std::uint64_t>(status.st_ino) != inode)))
        {
            errno = EXDEV;
            return false;
        }
        return true;
    }
};
} // namespace

bool SoundLibrary::CopyOrMoveFile(const ImportOption& option, CopyOption copyOption, const Poco::Path& destination,
                                  const Poco::File& source, int sourceFolder,
                                  std::shared_ptr<const FileUtil::WalkedFolder> walked, std::uint64_t device,
                                  std::uint64_t inode)
{
    switch (copyOption)
    {
    case Move:
        return MoveFile(destination, source, sourceFolder, std::move(walked), device, inode);
    case Copy:
        return CopyFileWithProgress(option.context, destination, source, option.progress_item, device, inode);
    case InPlace:
    default:
        return true;
    }
}

bool SoundLibrary::CopyFileWithProgress(Context* context, const Poco::Path& destination, const Poco::File& source,
                                        ProgressItem* parentProgress, std::uint64_t device, std::uint64_t inode)
{
    try
    {
        const std::string destinationText = destination.toString();
        CreateParentFolders(destination);
        // Read through one descriptor: the file looked at is the file copied, whatever is
        // renamed under its name meanwhile.
        PinnedSource pinned;
        if (!pinned.Open(source.path(), device, inode))
            return false;
        const struct stat& sourceStat = pinned.status;
        // Truncating the destination would empty the source before it is read.
        if (IsFileAt(destinationText, static_cast<std::uint64_t>(sourceStat.st_dev),
                     static_cast<std::uint64_t>(sourceStat.st_ino)))
            return true;
        BinaryFileRead input;
        if (!input.Open("/proc/self/fd/" + std::to_string(pinned.fd)))
            return false;
        std::vector<char> buffer = MakeCopyBuffer(input.GetSize());
        return WriteCopy(context, destinationText, static_cast<std::uint32_t>(sourceStat.st_mode), input.GetSize(),
                         parentProgress, [&](std::size_t chunk) -> const char* {
                             return input.Read(buffer.data(), chunk) ? buffer.data() : nullptr;
                         });
    }
    catch (const std::exception&)
    {
        return false;
    }
}

namespace
{
// ReadFileImage from the open file, which it closes.
bool ReadOpenFileImage(int fd, std::size_t maxBytes, std::optional<SoundLibrary::FileImage>& image)
{
    using FileImage = SoundLibrary::FileImage;
    // Closed also when the bytes find no memory.
    struct Closer
    {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // The size is the open file's: a file grown since an earlier look is not read here.
    struct stat info;
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0;
    if (ok && static_cast<std::uint64_t>(info.st_size) <= maxBytes)
    {
        FileImage& read = image.emplace();
        read.bytes.resize(static_cast<std::size_t>(info.st_size));
        const std::int64_t got = FileUtil::ReadAll(fd, read.bytes.data(), read.bytes.size());
        ok = got >= 0;
        read.bytes.resize(ok ? static_cast<std::size_t>(got) : 0);
        read.device = static_cast<std::uint64_t>(info.st_dev);
        read.inode = static_cast<std::uint64_t>(info.st_ino);
        read.mode = static_cast<std::uint32_t>(info.st_mode);
        if (!ok)
            image.reset();
    }
    return ok;
}

// Files read ahead to a task, and how many at most are read or on their way ahead of the next
// one taken.
constexpr std::size_t kReadAheadBatch = 16;
constexpr std::size_t kReadAheadFiles = 64;
} // namespace

bool SoundLibrary::ReadFileImage(const std::string& path, std::size_t maxBytes, std::optional<FileImage>& image)
{
    image.reset();
    const int fd = FileUtil::OpenBinaryReadNoWait(path);
    return fd >= 0 && ReadOpenFileImage(fd, maxBytes, image);
}

SoundLibrary::FilesReadAhead::FilesReadAhead(const std::vector<Poco::File>& files)
    : mFiles(files), mReads(std::min(files.size(), kReadAheadFiles + kReadAheadBatch)),
      mEnded(files.size(), false)
{
    if (FileWorkers::GetCount() > 0 && files.size() > 1)
        PostUpTo(kReadAheadFiles);
}

SoundLibrary::FilesReadAhead::~FilesReadAhead()
{
    mGroup.Wait();
}

void SoundLibrary::FilesReadAhead::PostUpTo(std::size_t end)
{
    end = std::min(end, mFiles.size());
    while (mPosted < end)
    {
        const std::size_t first = mPosted;
        const std::size_t last = std::min(first + kReadAheadBatch, mFiles.size());
        std::function<void()> task = [this, first, last] {
            for (std::size_t i = first; i < last; ++i)
            {
                std::optional<Read>& slot = mReads[i % mReads.size()];
                try
                {
                    // A collection file is imported from its path, not from bytes read ahead.
                    if (IsCollectionFileUuid(UuidUtil::GetUuidFromFileText(mFiles[i].path())))
                        continue;
                    // A pipe put in a file's place since the listing is not waited on.
                    const int fd = FileUtil::OpenBinaryReadNoWait(mFiles[i].path());
                    std::optional<FileImage> image;
                    if (fd >= 0 &&
                        ReadOpenFileImage(fd, static_cast<std::size_t>(kProgressThresholdBytes), image) && image)
                    {
                        Read& read = slot.emplace();
                        read.image = std::move(*image);
                        read.payload_read =
                            StorableObjectBase::ReadFirstPayloadTypeFromBuffer(read.image.bytes, read.payload_type);
                        // The object message is read as the object readers read it, here on
                        // the workers: a file whose message alone is damaged is no sound file.
                        read.info_read = read.payload_read &&
                                         StorableObjectBase::ReadObjectInfoFromBuffer(
                                             read.image.bytes, read.info, nullptr, &GetImportedPayloadCheck());
                        // Why a type or metadata could not be read, for the import's cause.
                        if (!read.info_read)
                            read.info_error = StorableObjectBase::GetLastReadError();
                        // The digest an import compares a later file of the same sound with.
                        if (read.info_read)
                            CheckBufferMD5(read.image.bytes, read.digest);
                    }
                }
                catch (const std::bad_alloc&)
                {
                    // No memory for the read: the calling thread reads the file itself, and
                    // fails the way it fails there.
                    slot.reset();
                }
            }
            {
                std::lock_guard<std::mutex> lock(mMutex);
                for (std::size_t i = first; i < last; ++i)
                    mEnded[i] = true;
            }
            mReadEnded.notify_all();
            // The last the task touches of its owner.
            mGroup.Done();
        };
        // Counted once made; a task the queue cannot take runs here.
        mGroup.Post(std::move(task));
        mPosted = last;
    }
}

std::optional<SoundLibrary::FilesReadAhead::Read> SoundLibrary::FilesReadAhead::Take(const std::string& path)
{
    if (mNext >= mFiles.size() || mFiles[mNext].path() != path)
        return std::nullopt;
    const std::size_t index = mNext++;
    if (index >= mPosted)
        return std::nullopt;
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mReadEnded.wait(lock, [&] { return mEnded[index]; });
    }
    // The posts below reach at most kReadAheadFiles + kReadAheadBatch - 1 files further on: no
    // file on its way shares a slot with one not taken yet.
    std::optional<Read>& slot = mReads[index % mReads.size()];
    std::optional<Read> read = std::move(slot);
    slot.reset();
    PostUpTo(mNext + kReadAheadFiles);
    return read;
}

bool SoundLibrary::CopyFileWithProgress(Context* context, const std::string& destination, const FileImage& source,
                                        ProgressItem* parentProgress)
{
    try
    {
        // The place the destination's path names: below, the text goes to the system as it is,
        // which would resolve "..", "~" and the like otherwise than the path does.
        const std::string destinationText =
            IsInPathForm(destination) ? destination : Poco::Path(destination).toString();
        // A new file in a folder the call keeps open is written by a file worker.
        if (FileUtil::StageNewFileInBackground(destinationText, source.bytes.data(), source.bytes.size(),
                                               source.mode))
        {
            CopyProgress(context, static_cast<std::int64_t>(source.bytes.size()))
                .Advance(static_cast<std::int64_t>(source.bytes.size()), parentProgress);
            return true;
        }
        CreateParentFolders(destinationText);
        // The file a write replaces: below the root a link at the place is such a file itself,
        // whatever it names, and is replaced. A file rewritten in place is written through its
        // path: that path must stay below the root (its folder may not have been walked above).
        std::string place;
        bool confined = false;
        struct stat existing;
        bool exists;
        if (FileUtil::IsFlushDeferred() && FileUtil::ResolveWritePlace(destinationText, place, &confined) && confined)
        {
            // Looked at in its folder, which the call keeps open.
            std::string name;
            const int folder = FileUtil::OpenWritePlaceFolder(destinationText, name);
            if (folder < 0)
                return false;
            exists = ::fstatat(folder, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
            ::close(folder);
        }
        else
        {
            exists = ::lstat(destinationText.c_str(), &existing) == 0;
            if (exists &&
                (!FileUtil::ResolveWritePlace(destinationText, place) || ::lstat(place.c_str(), &existing) != 0))
                return false;
        }
        if (exists)
        {
            if (static_cast<std::uint64_t>(existing.st_dev) == source.device &&
                static_cast<std::uint64_t>(existing.st_ino) == source.inode)
                return true;
            if (RewriteUnchangedFile(destinationText, source))
            {
                CopyProgress(context, static_cast<std::int64_t>(source.bytes.size()))
                    .Advance(static_cast<std::int64_t>(source.bytes.size()), parentProgress);
                return true;
            }
        }
        std::size_t offset = 0;
        return WriteCopy(context, destinationText, source.mode, static_cast<std::int64_t>(source.bytes.size()),
                         parentProgress,
                         [&](std::size_t chunk) {
                             const char* data = source.bytes.data() + offset;
                             offset += chunk;
                             return data;
                         },
                         !exists);
    }
    catch (const std::exception&)
    {
        return false;
    }
}

bool SoundLibrary::MoveFile(const Poco::Path& destination, const Poco::File& walkedSource, int sourceFolder,
                            std::shared_ptr<const FileUtil::WalkedFolder> walked, std::uint64_t device,
                            std::uint64_t inode)
{
    try
    {
        // A walk's file is taken from the folder the walk opened: the kernel's name of that
        // folder's descriptor leads to it whatever its path leads to now. Its path must still
        // lead to the same file, or the bytes its row was made from may be another file's.
        const std::string sourceName = Poco::Path(walkedSource.path()).getFileName();
        const Poco::File source(sourceFolder >= 0 ? "/proc/self/fd/" + std::to_string(sourceFolder) + "/" + sourceName
                                                  : walkedSource.path());
        struct stat sourceStat;
        if (::lstat(source.path().c_str(), &sourceStat) != 0)
            return false;
        if (sourceFolder >= 0)
        {
            struct stat named;
            if (::lstat(walkedSource.path().c_str(), &named) != 0 || named.st_dev != sourceStat.st_dev ||
                named.st_ino != sourceStat.st_ino)
            {
                errno = EXDEV;
                return false;
            }
        }
        // The file the caller read its row from: another renamed under its name since would be
        // stored with a row made of other bytes (and, linked in, stay a second name of a file
        // the tree keeps).
        if (device != 0 || inode != 0)
        {
            struct stat read = sourceStat;
            if (S_ISLNK(sourceStat.st_mode) && ::stat(source.path().c_str(), &read) != 0)
                return false;
            if (static_cast<std::uint64_t>(read.st_dev) != device || static_cast<std::uint64_t>(read.st_ino) != inode)
            {
                errno = EXDEV;
                return false;
            }
        }
        CreateParentFolders(destination);
        // Below the root a link at the place is replaced, never followed.
        std::string destinationText;
        if (!FileUtil::ResolveWritePlace(destination.toString(), destinationText))
            return false;
        // A link is never moved in: the library would hold a link whose target later writes
        // of the stored sound replace. Its target's bytes are copied and the link removed.
        const bool regular = S_ISREG(sourceStat.st_mode);
        // The source is already the stored file (a move of the library's own files, or a name
        // a start left on a moved file): it is never staged over itself, which would leave the
        // staged name and remove the place's. Only another name of it goes.
        struct stat placeStat;
        if (regular && ::lstat(destinationText.c_str(), &placeStat) == 0 && placeStat.st_dev == sourceStat.st_dev &&
            placeStat.st_ino == sourceStat.st_ino)
        {
            if (sourceFolder >= 0 ? IsSameEntry(sourceFolder, sourceName, destinationText)
                                  : IsSameName(walkedSource.path(), destinationText))
                return true;
            if (FileUtil::IsFlushDeferred())
            {
                FileUtil::DeferRemoval(walked, walkedSource.path(), static_cast<std::uint64_t>(sourceStat.st_dev),
                                       static_cast<std::uint64_t>(sourceStat.st_ino), destinationText);
                return true;
            }
        }
        if (regular && FileUtil::IsFlushDeferred())
        {
            // Within one file system the source gets a second, temporary name beside its place,
            // staged like a copy: it waits with the other renames for the flush that puts its
            // data on disk, and the source's own name goes once the files are in place. Until
            // then the source stays where it is, and a start finishing an interrupted call
            // only ever renames files staged inside the library.
            // A source whose folder refuses its removal (no write permission, an immutable
            // folder) would stay as a second name of the stored file, so that a change to it
            // changed the library's file: it is copied instead.
            const std::string sourceText = source.path();
            const std::string::size_type slash = sourceText.find_last_of('/');
            const std::string sourceFolder =
                slash == std::string::npos ? "." : slash == 0 ? "/" : sourceText.substr(0, slash);
            if (::faccessat(AT_FDCWD, sourceFolder.c_str(), W_OK | X_OK, AT_EACCESS) == 0 &&
                FileUtil::DeferLinkedRename(sourceText, destinationText, static_cast<std::uint64_t>(sourceStat.st_dev),
                                            static_cast<std::uint64_t>(sourceStat.st_ino)))
            {
                FileUtil::DeferRemoval(walked, walkedSource.path(), static_cast<std::uint64_t>(sourceStat.st_dev),
                                       static_cast<std::uint64_t>(sourceStat.st_ino), destinationText);
                return true;
            }
        }
        else if (regular)
        {
            if (FileUtil::RenameIntoWritePlace(source.path(), destinationText))
                return true;
            if (errno != EXDEV)
                return false;
        }
        // Another file system (a USB stick, a tmpfs) or a link: copy, keep the modification
        // time, then remove the source. While the call's files wait for its commit, the copy
        // waits with them and the source goes only after they are in place: a call that does
        // not commit leaves it, and a stored file it would replace, as they were.
        // The copy reads the file looked at above (a link's target when the caller read it),
        // opened once: one renamed under the name meanwhile is neither copied nor removed.
        // Without a file named by the caller, a regular source is the file looked at above.
        const bool expected = device != 0 || inode != 0;
        PinnedSource pinned;
        if (!pinned.Open(source.path(),
                         expected ? device : regular ? static_cast<std::uint64_t>(sourceStat.st_dev) : 0,
                         expected ? inode : regular ? static_cast<std::uint64_t>(sourceStat.st_ino) : 0))
            return false;
        const Poco::File pinnedSource("/proc/self/fd/" + std::to_string(pinned.fd));
        const Poco::Timestamp modified = pinnedSource.getLastModified();
        if (FileUtil::IsFlushDeferred())
        {
            if (!CopyFileWithProgress(nullptr, destination, pinnedSource, nullptr))
                return false;
            SetModified(FileUtil::GetPendingPath(destinationText), modified);
            FileUtil::DeferRemoval(walked, walkedSource.path(), static_cast<std::uint64_t>(sourceStat.st_dev),
                                        static_cast<std::uint64_t>(sourceStat.st_ino));
            return true;
        }
        if (!CopyFileWithProgress(nullptr, destination, pinnedSource, nullptr))
            return false;
        SetModified(destinationText, modified);
        // The source goes only once its copy is on disk.
        if (!FileUtil::FlushFileAndFolder(destinationText))
            return false;
        return ::unlink(source.path().c_str()) == 0;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

bool SoundLibrary::WriteFileWithProgress(Context* context, const std::string& destination, const std::string& buffer)
{
    try
    {
        // As CopyFileWithProgress from an image: the place the destination's path names.
        const std::string destinationText =
            IsInPathForm(destination) ? destination : Poco::Path(destination).toString();
        // A new file in a folder the call keeps open is written by a file worker.
        if (FileUtil::StageNewFileInBackground(destinationText, buffer.data(), buffer.size(),
                                               FileUtil::kNewFileMode))
        {
            CopyProgress(context, static_cast<std::int64_t>(buffer.size()))
                .Advance(static_cast<std::int64_t>(buffer.size()), nullptr);
            return true;
        }
        CreateParentFolders(destinationText);
        BinaryFileWrite output;
        if (!output.Open(destinationText, true))
            return false;
        DiscardUnlessClosed unfinished(output);
        const std::int64_t size = static_cast<std::int64_t>(buffer.size());
        CopyProgress progress(context, size);
        for (std::int64_t done = 0; done < size;)
        {
            const std::int64_t chunk = std::min<std::int64_t>(size - done, kCopyBufferBytes);
            if (!output.Write(buffer.data() + done, static_cast<size_t>(chunk)))
                return false;
            done += chunk;
            progress.Advance(chunk, nullptr);
        }
        return output.Close();
    }
    catch (const std::exception&)
    {
        return false;
    }
}

bool SoundLibrary::CheckMD5(Context* context, const Poco::Path& path, MD5Hash& hash)
{
    MD5_CTX md5;
    MD5_Init(&md5);
    BinaryFileRead input;
    try
    {
        if (!input.OpenWithoutWaiting(path.toString()))
            return false;
        const std::int64_t size = input.GetSize();
        CopyProgress progress(context, size, "Checking files");
        std::vector<char> buffer = MakeCopyBuffer(size);
        for (std::int64_t remaining = size; remaining > 0;)
        {
            const std::int64_t chunk = std::min<std::int64_t>(remaining, kCopyBufferBytes);
            if (!input.Read(buffer.data(), static_cast<size_t>(chunk)))
                return false;
            MD5_Update(&md5, buffer.data(), static_cast<unsigned long>(chunk));
            remaining -= chunk;
            progress.Advance(chunk, nullptr);
        }
        input.Close();
        MD5_Final(hash.bytes.data(), &md5);
        return true;
    }
    catch (const std::exception&)
    {
        MD5_Final(hash.bytes.data(), &md5);
        return false;
    }
}
} // namespace Calliven
