// POSIX file writing for the restore: plain write(2) of whole chunks, each file's data written
// out and waited for before close (so a device error names the file), the file times set only
// after close (a later write would otherwise move them again), and one sync of the whole volume
// (data, metadata, the device's cache) once all files are written: the data is on the device
// before it is verified and before the user is told to cut power. One volume sync in place of a
// cache flush per file keeps a restore of many files as fast as unpacking them and syncing.
#include "Restore/RestoreFileWriter.h"

#include "Restore/Md5Text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace Calliven::Common
{
RestoreFileWriter::~RestoreFileWriter()
{
    if (mDescriptor >= 0)
        ::close(mDescriptor);
}

bool RestoreFileWriter::Open(int folder, const std::string& name)
{
    mFolder = folder;
    mName = name;
    mDescriptor = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    return mDescriptor >= 0;
}

bool RestoreFileWriter::Write(const void* data, size_t size)
{
    const auto* bytes = static_cast<const char*>(data);
    const off_t start = mWritten;
    const size_t length = size;
    while (size > 0)
    {
        const ssize_t written = ::write(mDescriptor, bytes, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        size -= static_cast<size_t>(written);
        mWritten += written;
    }
    // Start writing the chunk to the device now rather than all of it at the end, so the device
    // works while the next chunks are read.
    ::sync_file_range(mDescriptor, start, static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
    return true;
}

bool RestoreFileWriter::Finish(int64_t timeMs)
{
    bool ok = ::sync_file_range(mDescriptor, 0, 0,
                                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                    SYNC_FILE_RANGE_WAIT_AFTER) == 0;
    ok = ::close(mDescriptor) == 0 && ok;
    mDescriptor = -1;
    if (ok && timeMs != 0)
    {
        timespec times[2];
        times[0].tv_sec = static_cast<time_t>(timeMs / 1000);
        times[0].tv_nsec = static_cast<long>((timeMs % 1000) * 1000000);
        if (times[0].tv_nsec < 0)
        {
            times[0].tv_sec -= 1;
            times[0].tv_nsec += 1000000000L;
        }
        times[1] = times[0];
        ::utimensat(mFolder, mName.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    return ok;
}

bool SyncVolume(const std::string& mountPath)
{
    const int descriptor = ::open(mountPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    const bool ok = ::syncfs(descriptor) == 0;
    ::close(descriptor);
    return ok;
}

bool ComputeFileMD5(int folder, const std::string& name, int64_t size, std::string& digest, bool& opened,
                    const std::function<void(uint64_t bytes)>& progress)
{
    const int descriptor = ::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    opened = descriptor >= 0;
    if (!opened)
        return false;
    // Drop the file's pages from the cache so that the reads below reach the device.
    ::posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED);
    ::posix_fadvise(descriptor, 0, 0, POSIX_FADV_SEQUENTIAL);

    Md5Text md5;
    std::vector<char> buffer(131072);
    bool ok = true;
    while (size > 0 && ok)
    {
        const size_t want = static_cast<size_t>(std::min<int64_t>(size, static_cast<int64_t>(buffer.size())));
        size_t got = 0;
        while (got < want)
        {
            const ssize_t count = ::read(descriptor, buffer.data() + got, want - got);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                break;
            got += static_cast<size_t>(count);
        }
        if (got < want)
            ok = false;
        md5.Update(buffer.data(), got);
        if (progress)
            progress(got);
        size -= static_cast<int64_t>(got);
    }
    ::close(descriptor);
    if (ok)
        digest = md5.Finish();
    return ok;
}

VolumeFolder& VolumeFolder::operator=(VolumeFolder&& other) noexcept
{
    if (this != &other)
    {
        if (mDescriptor >= 0)
            ::close(mDescriptor);
        mDescriptor = other.mDescriptor;
        other.mDescriptor = -1;
    }
    return *this;
}

VolumeFolder::~VolumeFolder()
{
    if (mDescriptor >= 0)
        ::close(mDescriptor);
}

VolumeFolder VolumeFolder::OpenRoot(const std::string& path)
{
    return VolumeFolder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

VolumeFolder VolumeFolder::OpenBelow(const VolumeFolder& root, const std::vector<std::string>& components,
                                     bool create)
{
    VolumeFolder current(::dup(root.Get()));
    for (const std::string& component : components)
    {
        if (!current.IsOpen())
            break;
        const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int next = ::openat(current.Get(), component.c_str(), flags);
        if (next < 0 && errno == ENOENT && create)
        {
            if (::mkdirat(current.Get(), component.c_str(), 0755) != 0 && errno != EEXIST)
                return VolumeFolder();
            next = ::openat(current.Get(), component.c_str(), flags);
        }
        current = VolumeFolder(next);
    }
    return current;
}

std::vector<std::string> SplitEntryPath(const std::string& name, bool includeLast)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= name.size())
    {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        std::string part = name.substr(start, end - start);
        if (!part.empty() && part != ".")
            parts.push_back(std::move(part));
        start = end + 1;
    }
    if (!includeLast && !parts.empty())
        parts.pop_back();
    return parts;
}
} // namespace Calliven::Common
