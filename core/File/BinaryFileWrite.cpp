// Unbuffered writing of files over POSIX descriptors, replacing truncated files whole.
#include "File/BinaryFileWrite.h"

#include "Util/FileUtil.h"

#include <sys/stat.h>
#include <unistd.h>

namespace Calliven
{
// Writes either in place or into a temporary file, and a non-empty mTemporaryPath tells the two
// apart until the file is closed. A failed write sets mFailed, which later successful writes do
// not clear, and Close reads it to choose between replacing the old file and deleting the new one.
// Destruction drops the result of Close, so a caller that must know whether the file was kept
// calls Close itself.
BinaryFileWrite::~BinaryFileWrite()
{
    Close();
}

bool BinaryFileWrite::Open(const std::string& path, bool truncate)
{
    Close();
    mPath = path;
    mFailed = false;
    mTemporaryPath.clear();
    mFd = truncate ? FileUtil::CreateTemporaryFileBeside(path, mTemporaryPath)
                   : FileUtil::OpenBinaryWrite(path, false);
    return mFd >= 0;
}

bool BinaryFileWrite::Close()
{
    if (mFd < 0)
        return true;
    const int fd = mFd;
    mFd = -1;
    if (mTemporaryPath.empty())
        return ::close(fd) == 0 && !mFailed;
    if (mFailed)
    {
        ::close(fd);
        ::unlink(mTemporaryPath.c_str());
        return false;
    }
    return FileUtil::ReplaceFile(fd, mTemporaryPath, mPath);
}

void BinaryFileWrite::Discard()
{
    // Marking the file as failed makes Close take its deleting path.
    mFailed = true;
    Close();
}

bool BinaryFileWrite::Seek(int64_t offset, int origin)
{
    const int whence = origin == SeekFromStart ? SEEK_SET : origin == SeekFromCurrent ? SEEK_CUR : SEEK_END;
    return mFd >= 0 && ::lseek(mFd, static_cast<off_t>(offset), whence) >= 0;
}

int64_t BinaryFileWrite::Tell() const
{
    return mFd >= 0 ? static_cast<int64_t>(::lseek(mFd, 0, SEEK_CUR)) : -1;
}

bool BinaryFileWrite::SetPermissions(std::uint32_t mode)
{
    // The mask drops the file type bits that a stat mode carries: 0100644 becomes 0644.
    return mFd >= 0 && ::fchmod(mFd, static_cast<mode_t>(mode & 07777)) == 0;
}

bool BinaryFileWrite::Write(const void* buffer, size_t size)
{
    if (mFd < 0)
        return false;
    if (!FileUtil::WriteAll(mFd, buffer, size))
    {
        mFailed = true;
        return false;
    }
    return true;
}
} // namespace Calliven
