// Small-file reading and moving aside with POSIX calls; see SmallFile.h. The type is checked
// with stat() before anything is opened (opening a pipe or a device can wait or act), and again
// on the open descriptor, so a file swapped in between is refused too.
#include "SmallFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace Calliven::Platform
{
namespace
{
const char* DescribeType(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a named pipe";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

SmallFileContents Failure(SmallFileStatus status, std::string detail)
{
    SmallFileContents result;
    result.status = status;
    result.detail = std::move(detail);
    return result;
}

SmallFileContents Classify(const struct stat& info, size_t maxBytes)
{
    if (!S_ISREG(info.st_mode))
        return Failure(SmallFileStatus::NotRegularFile, DescribeType(info.st_mode));
    if (info.st_size < 0 || static_cast<uint64_t>(info.st_size) > maxBytes)
    {
        auto result = Failure(SmallFileStatus::TooLarge, {});
        result.size = static_cast<uint64_t>(info.st_size);
        return result;
    }
    return {SmallFileStatus::Read, {}, {}, 0};
}

class Descriptor
{
public:
    explicit Descriptor(int fd) noexcept : mFd(fd) {}
    ~Descriptor()
    {
        if (mFd >= 0)
            ::close(mFd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const noexcept { return mFd; }

private:
    int mFd;
};
} // namespace

SmallFileContents ReadSmallRegularFile(const std::string& path, size_t maxBytes)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
    {
        if (errno == ENOENT)
            return Failure(SmallFileStatus::Missing, {});
        return Failure(SmallFileStatus::Unreadable, std::strerror(errno));
    }
    if (auto verdict = Classify(info, maxBytes); verdict.status != SmallFileStatus::Read)
        return verdict;

    // O_NONBLOCK: should a pipe have replaced the file since stat(), the open does not wait.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.Get() < 0)
        return Failure(errno == ENOENT ? SmallFileStatus::Missing : SmallFileStatus::Unreadable,
                       errno == ENOENT ? std::string() : std::strerror(errno));
    if (::fstat(file.Get(), &info) != 0)
        return Failure(SmallFileStatus::Unreadable, std::strerror(errno));
    if (auto verdict = Classify(info, maxBytes); verdict.status != SmallFileStatus::Read)
        return verdict;

    // The file may grow while it is read: read one byte past the limit to notice.
    SmallFileContents result;
    result.status = SmallFileStatus::Read;
    result.bytes.resize(static_cast<size_t>(info.st_size) + 1);
    size_t total = 0;
    for (;;)
    {
        if (total == result.bytes.size())
        {
            if (total > maxBytes)
                break;
            result.bytes.resize(std::min(maxBytes + 1, total * 2 + 1));
        }
        const ssize_t got = ::read(file.Get(), result.bytes.data() + total, result.bytes.size() - total);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return Failure(SmallFileStatus::Unreadable, std::strerror(errno));
        if (got == 0)
            break;
        total += static_cast<size_t>(got);
    }
    if (total > maxBytes)
    {
        auto tooLarge = Failure(SmallFileStatus::TooLarge, {});
        tooLarge.size = total;
        return tooLarge;
    }
    result.bytes.resize(total);
    return result;
}

std::string MoveAside(const std::string& path, const std::string& suffix, std::string* reason)
{
    constexpr int kMaxAttempts = 100;
    int lastError = 0;
    for (int attempt = 1; attempt <= kMaxAttempts; ++attempt)
    {
        const std::string target = path + suffix + (attempt == 1 ? std::string() : "-" + std::to_string(attempt));
        // RENAME_NOREPLACE: an earlier moved-aside file is never overwritten.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
            return target;
        lastError = errno;
        if (lastError == EINVAL || lastError == ENOSYS)
        {
            // A file system without RENAME_NOREPLACE: check, then rename (both in our own folder).
            struct stat existing {};
            if (::lstat(target.c_str(), &existing) == 0)
                continue;
            if (::rename(path.c_str(), target.c_str()) == 0)
                return target;
            lastError = errno;
            break;
        }
        if (lastError != EEXIST)
            break;
    }
    if (reason != nullptr)
        *reason = std::strerror(lastError);
    return {};
}
} // namespace Calliven::Platform
