// Unbuffered reading of files over POSIX descriptors.
#include "File/BinaryFileRead.h"

#include "Util/FileUtil.h"

#include <new>
#include <stdexcept>
#include <unistd.h>

namespace Calliven
{
namespace
{
// Reads files through a bare descriptor, where mFd of -1 means closed. Both ways of opening run
// through one loop that differs only in the function that opens the path, and a failure there asks
// the shared handler whether to try again. The size recorded at that point later decides how much
// a whole-file read asks for.
class NoRetryErrorHandler : public BinaryFileRead::ErrorHandler
{
public:
    bool BinaryFileReadShouldRetryOpen(BinaryFileRead*, const std::string&) override { return false; }
};

NoRetryErrorHandler sNoRetryErrorHandler;

int GetWhence(int origin)
{
    return origin == DataStreamReadBase::SeekFromStart     ? SEEK_SET
           : origin == DataStreamReadBase::SeekFromCurrent ? SEEK_CUR
                                                           : SEEK_END;
}
} // namespace

BinaryFileRead::ErrorHandler* BinaryFileRead::mErrorHandler = &sNoRetryErrorHandler;

BinaryFileRead::~BinaryFileRead()
{
    Close();
}

bool BinaryFileRead::Open(const std::string& path)
{
    return OpenWith(path, FileUtil::OpenBinaryRead);
}

bool BinaryFileRead::OpenWithoutWaiting(const std::string& path)
{
    return OpenWith(path, FileUtil::OpenBinaryReadNoWait);
}

bool BinaryFileRead::OpenWith(const std::string& path, int (*open)(const std::string&))
{
    Close();
    for (;;)
    {
        mFd = open(path);
        if (mFd >= 0)
        {
            // Seeking to the end yields the size and also refuses what cannot seek, such as a
            // FIFO; the second seek puts reading back at the start.
            const off_t end = ::lseek(mFd, 0, SEEK_END);
            if (end >= 0 && ::lseek(mFd, 0, SEEK_SET) == 0)
            {
                mSize = end;
                return true;
            }
            Close();
        }
        // A file that opened but could not seek comes here too. The loop has no limit of its own,
        // so the handler must answer false at some point.
        if (mErrorHandler == nullptr || !mErrorHandler->BinaryFileReadShouldRetryOpen(this, path))
            return false;
    }
}

void BinaryFileRead::Close()
{
    if (mFd >= 0)
        ::close(mFd);
    mFd = -1;
    mSize = 0;
}

bool BinaryFileRead::Seek(int64_t offset, int origin)
{
    return mFd >= 0 && ::lseek(mFd, static_cast<off_t>(offset), GetWhence(origin)) >= 0;
}

int64_t BinaryFileRead::Tell() const
{
    return mFd >= 0 ? static_cast<int64_t>(::lseek(mFd, 0, SEEK_CUR)) : -1;
}

bool BinaryFileRead::Read(void* buffer, size_t size)
{
    if (mFd < 0)
        return false;
    return FileUtil::ReadAll(mFd, buffer, size) == static_cast<int64_t>(size);
}

bool BinaryFileRead::ReadEntireFile(std::string& bytes)
{
    if (!Seek(0, SeekFromStart))
        return false;
    try
    {
        bytes.resize(static_cast<size_t>(mSize));
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    catch (const std::length_error&)
    {
        return false;
    }
    // If the file has shrunk since it was opened, the count falls short and the result is false,
    // with bytes already resized.
    return Read(bytes.empty() ? nullptr : &bytes[0], bytes.size());
}
} // namespace Calliven
