// Calliven::CodedStreamOutput / CodedStreamInput over protobuf's zero-copy file and string
// streams.

#include "Storage/CodedStream.h"

#include "Util/FileUtil.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message_lite.h>

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>

#include <algorithm>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace Calliven
{
namespace io = google::protobuf::io;

// --- CodedStreamOutput ------------------------------------------------------------------------

CodedStreamOutput::CodedStreamOutput() = default;

CodedStreamOutput::~CodedStreamOutput()
{
    Release();
}

void CodedStreamOutput::Release()
{
    mCoded.reset();
    mSink.reset();
    if (mOwnsFd && mFd >= 0)
        ::close(mFd);
    mFd = -1;
    mOwnsFd = false;
}

bool CodedStreamOutput::DoOpen(const std::string& path, std::int64_t offset, bool truncate, bool createFolders)
{
    Release();
    mFailed = false;
    try
    {
        Poco::Path file(path);
        Poco::Path parent = file.parent();
        if (file.depth() > 0 || file.isAbsolute())
        {
            Poco::File folder(parent);
            if (createFolders)
            {
                if (!parent.toString().empty())
                    folder.createDirectories();
            }
            else if (!parent.toString().empty() && !(folder.exists() && folder.isDirectory()))
                return false;
        }
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
    const int fd = FileUtil::OpenBinaryWrite(path, truncate && offset == 0);
    if (fd < 0)
        return false;
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
    {
        ::close(fd);
        return false;
    }
    OpenDescriptor(fd, true);
    return true;
}

void CodedStreamOutput::OpenDescriptor(int fd, bool owns)
{
    Release();
    mFailed = false;
    mFd = fd;
    mOwnsFd = owns;
    mSink = std::make_unique<io::FileOutputStream>(fd);
    mCoded = std::make_unique<io::CodedOutputStream>(mSink.get());
}

void CodedStreamOutput::Open(std::string* output)
{
    Release();
    mFailed = false;
    mSink = std::make_unique<io::StringOutputStream>(output);
    mCoded = std::make_unique<io::CodedOutputStream>(mSink.get());
}

void CodedStreamOutput::WriteSizedMessage(const google::protobuf::MessageLite& message)
{
    const size_t size = message.ByteSizeLong();
    if (size > static_cast<size_t>(INT_MAX))
    {
        mFailed = true;
        return;
    }
    mCoded->WriteLittleEndian32(static_cast<std::uint32_t>(size));
    message.SerializeWithCachedSizes(mCoded.get());
}

void CodedStreamOutput::WriteSizedMessage(const std::string& bytes)
{
    if (bytes.size() > static_cast<size_t>(INT_MAX))
    {
        mFailed = true;
        return;
    }
    mCoded->WriteLittleEndian32(static_cast<std::uint32_t>(bytes.size()));
    mCoded->WriteRaw(bytes.data(), static_cast<int>(bytes.size()));
}

void CodedStreamOutput::WriteRaw(const void* data, int size)
{
    mCoded->WriteRaw(data, size);
}

bool CodedStreamOutput::Flush()
{
    if (mCoded == nullptr)
        return false;
    mCoded->Trim();
    bool ok = !mCoded->HadError() && !mFailed;
    if (mFd >= 0)
        ok = static_cast<io::FileOutputStream*>(mSink.get())->Flush() && ok;
    return ok;
}

bool CodedStreamOutput::Truncate(std::int64_t length)
{
    if (mFd < 0 || !Flush())
        return false;
    return ::ftruncate(mFd, static_cast<off_t>(length)) == 0;
}

bool CodedStreamOutput::Close()
{
    if (mCoded == nullptr)
        return false;
    bool ok = Flush();
    mCoded.reset();
    mSink.reset();
    if (mOwnsFd && mFd >= 0)
        ok = ::close(mFd) == 0 && ok;
    mFd = -1;
    mOwnsFd = false;
    return ok;
}

// --- CodedStreamInput -------------------------------------------------------------------------

CodedStreamInput::CodedStreamInput() = default;

CodedStreamInput::~CodedStreamInput()
{
    Close();
}

void CodedStreamInput::Close()
{
    mCoded.reset();
    mFileStream.reset();
    if (mOwnsFd && mFd >= 0)
        ::close(mFd);
    mFd = -1;
    mOwnsFd = false;
    mFileSize = 0;
    mStartOffset = 0;
}

bool CodedStreamInput::Open(const std::string& path, std::int64_t offset)
{
    Close();
    const int fd = FileUtil::OpenBinaryRead(path);
    if (fd < 0)
        return false;
    struct stat info;
    if (::fstat(fd, &info) != 0 || offset < 0 || ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
    {
        ::close(fd);
        return false;
    }
    mFd = fd;
    mOwnsFd = true;
    mFileSize = info.st_size;
    mStartOffset = offset;
    mFileStream = std::make_unique<io::FileInputStream>(fd);
    mCoded = std::make_unique<io::CodedInputStream>(mFileStream.get());
    mCoded->SetTotalBytesLimit(INT_MAX);
    const std::int64_t remaining = std::max<std::int64_t>(0, mFileSize - offset);
    mCoded->PushLimit(static_cast<int>(std::min(remaining, kMaxReadBytes)));
    return true;
}

bool CodedStreamInput::OpenBuffer(const void* data, std::size_t length)
{
    Close();
    const int size = static_cast<int>(std::min<std::size_t>(length, static_cast<std::size_t>(kMaxReadBytes)));
    mFileSize = size;
    mCoded = std::make_unique<io::CodedInputStream>(static_cast<const std::uint8_t*>(data), size);
    mCoded->PushLimit(size);
    return true;
}

std::int64_t CodedStreamInput::GetPosition() const
{
    return mCoded == nullptr ? 0 : mStartOffset + mCoded->CurrentPosition();
}

std::int64_t CodedStreamInput::GetBytesRemaining() const
{
    return mCoded == nullptr ? 0 : std::max(0, mCoded->BytesUntilLimit());
}

bool CodedStreamInput::ReadLength(std::uint32_t& length)
{
    if (mCoded == nullptr || GetBytesRemaining() < 4)
        return false;
    if (!mCoded->ReadLittleEndian32(&length))
        return false;
    // Checked before anything is allocated or parsed: a damaged length must not make the
    // reader reserve or skip past what the file holds.
    return static_cast<std::int64_t>(length) <= GetBytesRemaining();
}

bool CodedStreamInput::ReadSizedMessage(google::protobuf::MessageLite& message, std::uint32_t* length)
{
    std::uint32_t size = 0;
    if (!ReadLength(size))
        return false;
    if (length != nullptr)
        *length = size;
    const auto limit = mCoded->PushLimit(static_cast<int>(size));
    const bool ok = message.ParseFromCodedStream(mCoded.get()) && mCoded->BytesUntilLimit() == 0;
    mCoded->PopLimit(limit);
    return ok;
}

bool CodedStreamInput::ReadSizedMessage(std::string& bytes, std::uint32_t* length)
{
    std::uint32_t size = 0;
    if (!ReadLength(size))
        return false;
    if (length != nullptr)
        *length = size;
    return mCoded->ReadString(&bytes, static_cast<int>(size));
}

bool CodedStreamInput::SkipSizedMessage(std::uint32_t* length)
{
    std::uint32_t size = 0;
    if (!ReadLength(size) || size > static_cast<std::uint32_t>(INT_MAX))
        return false;
    if (length != nullptr)
        *length = size;
    return mCoded->Skip(static_cast<int>(size));
}

bool CodedStreamInput::Skip(std::int64_t count)
{
    if (mCoded == nullptr || count < 0 || count > GetBytesRemaining())
        return false;
    return mCoded->Skip(static_cast<int>(count));
}

bool CodedStreamInput::ReadRaw(void* data, int size)
{
    if (mCoded == nullptr || size < 0 || size > GetBytesRemaining())
        return false;
    return mCoded->ReadRaw(data, size);
}
} // namespace Calliven
