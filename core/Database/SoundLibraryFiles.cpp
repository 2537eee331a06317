// Placing files into the library: copy, move and write with progress. Each copy or write
// goes through one 131072-byte buffer into a temporary file beside the destination that
// replaces it only when complete; progress items live under the engine context's lock.
// CheckMD5 reads a stored file the same way.
#include "Database/SoundLibrary.h"

#include "Engine/Context.h"
#include "File/BinaryFileRead.h"
#include "File/BinaryFileWrite.h"
#include "Progress/ProgressItem.h"
#include "Util/FileUtil.h"
#include "md5.h"

#include <Poco/Timestamp.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <sys/stat.h>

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

void CreateParentFolders(const Poco::Path& destination)
{
    Poco::Path parent(destination);
    parent.makeParent();
    if (parent.depth() > 0 || parent.isAbsolute())
        Poco::File(parent).createDirectories();
}

bool IsSameFile(const std::string& a, const std::string& b)
{
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}
} // namespace

bool SoundLibrary::CopyOrMoveFile(const ImportOption& option, CopyOption copyOption, const Poco::Path& destination,
                                  const Poco::File& source)
{
    switch (copyOption)
    {
    case Move:
        return MoveFile(destination, source);
    case Copy:
        return CopyFileWithProgress(option.context, destination, source, option.progress_item);
    case InPlace:
    default:
        return true;
    }
}

bool SoundLibrary::CopyFileWithProgress(Context* context, const Poco::Path& destination, const Poco::File& source,
                                        ProgressItem* parentProgress)
{
    try
    {
        const std::string destinationText = destination.toString();
        CreateParentFolders(destination);
        // Truncating the destination would empty the source before it is read.
        if (IsSameFile(source.path(), destinationText))
            return true;
        struct stat sourceStat;
        if (::stat(source.path().c_str(), &sourceStat) != 0)
            return false;

        BinaryFileRead input;
        BinaryFileWrite output;
        if (!input.Open(source.path()) || !output.Open(destinationText, true))
            return false;
        DiscardUnlessClosed unfinished(output);
        const std::int64_t size = input.GetSize();
        CopyProgress progress(context, size);
        std::vector<char> buffer(kCopyBufferBytes);
        for (std::int64_t remaining = size; remaining > 0;)
        {
            const std::int64_t chunk = std::min<std::int64_t>(remaining, kCopyBufferBytes);
            if (!input.Read(buffer.data(), static_cast<size_t>(chunk)) ||
                !output.Write(buffer.data(), static_cast<size_t>(chunk)))
                return false;
            remaining -= chunk;
            progress.Advance(chunk, parentProgress);
        }
        input.Close();
        if (!output.Close())
            return false;
        return ::chmod(FileUtil::GetPendingPath(destinationText).c_str(), sourceStat.st_mode & 0777) == 0;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

bool SoundLibrary::MoveFile(const Poco::Path& destination, const Poco::File& source)
{
    try
    {
        const std::string destinationText = destination.toString();
        CreateParentFolders(destination);
        // A link is never moved in: the library would hold a link whose target later writes
        // of the stored sound replace. Its target's bytes are copied and the link removed.
        struct stat sourceStat;
        if (::lstat(source.path().c_str(), &sourceStat) != 0)
            return false;
        const bool regular = S_ISREG(sourceStat.st_mode);
        if (regular && FileUtil::IsFlushDeferred())
        {
            // Within one file system the move waits with the other renames for the flush that
            // puts the source's data on disk; until then the source stays where it is.
            struct stat folderStat;
            if (::stat(destination.parent().toString().c_str(), &folderStat) != 0)
                return false;
            if (sourceStat.st_dev == folderStat.st_dev)
            {
                FileUtil::DeferRename(source.path(), destinationText);
                return true;
            }
        }
        else if (regular)
        {
            if (::rename(source.path().c_str(), destinationText.c_str()) == 0)
                return true;
            if (errno != EXDEV)
                return false;
        }
        // Another file system (a USB stick, a tmpfs) or a link: copy, flushed and renamed by the
        // replace at once, keep the modification time, then remove the source.
        const FileUtil::ScopedImmediateFlush immediate;
        const Poco::Timestamp modified = source.getLastModified();
        if (!CopyFileWithProgress(nullptr, destination, source, nullptr))
            return false;
        Poco::File(destinationText).setLastModified(modified);
        // The source goes only once its copy is on disk, even while flushes are deferred.
        if (!FileUtil::FlushFileAndFolder(destinationText))
            return false;
        return ::unlink(source.path().c_str()) == 0;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

bool SoundLibrary::WriteFileWithProgress(Context* context, const Poco::Path& destination, const std::string& buffer)
{
    try
    {
        CreateParentFolders(destination);
        BinaryFileWrite output;
        if (!output.Open(destination.toString(), true))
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
        if (!input.Open(path.toString()))
            return false;
        const std::int64_t size = input.GetSize();
        CopyProgress progress(context, size, "Checking files");
        std::vector<char> buffer(kCopyBufferBytes);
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
