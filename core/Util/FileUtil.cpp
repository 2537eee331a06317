// File descriptors, complete reads and writes, counting files and replacing files whole.
#include "Util/FileUtil.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/Exception.h>
#include <Poco/File.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Calliven
{
namespace
{
std::string GetFolderOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes until every byte is out: at the descriptor's position when offset is negative,
// else at offset. Short writes and interruptions continue.
bool WriteLoop(int fd, const void* data, size_t size, int64_t offset)
{
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0)
    {
        const ssize_t written = offset < 0 ? ::write(fd, bytes, size)
                                           : ::pwrite(fd, bytes, size, static_cast<off_t>(offset));
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (written == 0)
            return false;
        bytes += written;
        size -= static_cast<size_t>(written);
        if (offset >= 0)
            offset += written;
    }
    return true;
}

// Makes a completed rename durable; a failure here does not undo the replacement.
void SyncFolder(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
    {
        ::fsync(fd);
        ::close(fd);
    }
}
} // namespace

int FileUtil::OpenBinaryWrite(const std::string& path, bool truncate)
{
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    if (truncate)
        flags |= O_TRUNC;
    int fd;
    do
        fd = ::open(path.c_str(), flags, 0666);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int FileUtil::OpenBinaryRead(const std::string& path)
{
    int fd;
    do
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int FileUtil::CountFilesInPath(const Poco::Path& folder, bool countFolders)
{
    int count = 0;
    try
    {
        const Poco::DirectoryIterator end;
        for (Poco::DirectoryIterator it(folder); it != end; ++it)
        {
            if (it->isDirectory())
            {
                if (countFolders)
                    ++count;
                // A linked folder may lead back to an ancestor; counting stops at links.
                if (!it->isLink())
                    count += CountFilesInPath(it.path(), false);
            }
            else
            {
                ++count;
            }
        }
    }
    catch (const Poco::Exception&)
    {
    }
    return count;
}

bool FileUtil::WriteAll(int fd, const void* data, size_t size)
{
    return WriteLoop(fd, data, size, -1);
}

bool FileUtil::WriteAllAt(int fd, const void* data, size_t size, int64_t offset)
{
    return offset >= 0 && WriteLoop(fd, data, size, offset);
}

int64_t FileUtil::ReadAll(int fd, void* data, size_t size)
{
    auto* bytes = static_cast<char*>(data);
    int64_t total = 0;
    while (size > 0)
    {
        const ssize_t got = ::read(fd, bytes, size);
        if (got < 0)
        {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (got == 0)
            break;
        bytes += got;
        size -= static_cast<size_t>(got);
        total += got;
    }
    return total;
}

bool FileUtil::ResolveLinks(const std::string& path, std::string& target)
{
    target = path;
    // As many links as the kernel follows in one lookup.
    for (int depth = 0; depth < 40; ++depth)
    {
        struct stat info;
        if (::lstat(target.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            return true;
        std::vector<char> buffer(static_cast<size_t>(info.st_size > 0 ? info.st_size : 255) + 1);
        const ssize_t length = ::readlink(target.c_str(), buffer.data(), buffer.size());
        if (length < 0 || static_cast<size_t>(length) >= buffer.size())
            return false;
        const std::string link(buffer.data(), static_cast<size_t>(length));
        target = !link.empty() && link[0] == '/' ? link : GetFolderOf(target) + "/" + link;
    }
    errno = ELOOP;
    return false;
}

int FileUtil::CreateTemporaryFileBeside(const std::string& requestedPath, std::string& temporaryPath)
{
    static std::atomic<unsigned> sCounter{0};
    temporaryPath.clear();
    std::string path;
    if (!ResolveLinks(requestedPath, path))
        return -1;
    // The rename would replace a file its user may not write; refuse as opening it would.
    if (::faccessat(AT_FDCWD, path.c_str(), F_OK, AT_EACCESS) == 0
        && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
        return -1;
    const size_t slash = path.find_last_of('/');
    const std::string folder = GetFolderOf(path);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        char suffix[48];
        std::snprintf(suffix, sizeof(suffix), ".%ld.%u.tmp", static_cast<long>(::getpid()), sCounter.fetch_add(1));
        temporaryPath = folder + "/." + name + suffix;
        const int fd = ::open(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0)
            return fd;
        if (errno != EEXIST && errno != EINTR)
            break;
    }
    temporaryPath.clear();
    return -1;
}

namespace
{
thread_local int sDeferredFlushDepth = 0;
} // namespace

FileUtil::ScopedDeferredFlush::ScopedDeferredFlush()
{
    ++sDeferredFlushDepth;
}

FileUtil::ScopedDeferredFlush::~ScopedDeferredFlush()
{
    --sDeferredFlushDepth;
}

bool FileUtil::IsFlushDeferred()
{
    return sDeferredFlushDepth > 0;
}

bool FileUtil::FlushFileAndFolder(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    SyncFolder(GetFolderOf(path));
    return ok;
}

bool FileUtil::ReplaceFile(int fd, const std::string& temporaryPath, const std::string& requestedPath)
{
    std::string path;
    bool ok = ResolveLinks(requestedPath, path);
    struct stat existing;
    if (::stat(path.c_str(), &existing) == 0)
        ok = ::fchmod(fd, existing.st_mode & 07777) == 0 && ok;
    const bool deferred = IsFlushDeferred();
    if (!deferred)
        ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temporaryPath.c_str(), path.c_str()) == 0)
    {
        if (!deferred)
            SyncFolder(GetFolderOf(path));
        return true;
    }
    ::unlink(temporaryPath.c_str());
    return false;
}
} // namespace Calliven
