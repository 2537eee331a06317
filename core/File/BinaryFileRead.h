// An unbuffered file stream for reading, over a POSIX descriptor with 64-bit offsets. A
// failed open may be retried when the installed error handler asks for it (a product can
// wait for removable storage that way); by default it is not.
#pragma once

#include "File/DataStreamReadBase.h"

#include <string>

namespace Calliven
{
class BinaryFileRead : public DataStreamReadBase
{
public:
    class ErrorHandler
    {
    public:
        virtual ~ErrorHandler() = default;

        /** Asked after a failed open; true opens again. Called on the opening thread. */
        virtual bool BinaryFileReadShouldRetryOpen(BinaryFileRead* reader, const std::string& path) = 0;
    };

    /** The handler every reader asks; by default one that always answers false. Set it
        before readers run on other threads. */
    static ErrorHandler* mErrorHandler;

    BinaryFileRead() = default;
    ~BinaryFileRead() override;

    BinaryFileRead(const BinaryFileRead&) = delete;
    BinaryFileRead& operator=(const BinaryFileRead&) = delete;

    /** Closes any open file, then opens path for reading and records its size. False when it
        cannot be opened (after the handler's retries). */
    bool Open(const std::string& path);

    /** As Open, but a FIFO at the path does not hold the open until a writer comes: it opens
        at once and is refused, as it cannot seek (FileUtil::OpenBinaryReadNoWait). For files a
        user may have changed since they were looked at. */
    bool OpenWithoutWaiting(const std::string& path);

    void Close() override;

    /** The size recorded at open; 0 when closed. */
    int64_t GetSize() const override { return mSize; }

    bool Seek(int64_t offset, int origin) override;
    int64_t Tell() const override;

    /** True when exactly size bytes were read; short reads from the system are continued. */
    bool Read(void* buffer, size_t size) override;

    /** The whole file from its start, as long as the size recorded at open. False when it
        cannot be read whole (or that much memory cannot be had). */
    bool ReadEntireFile(std::string& bytes);

    /** The open descriptor (-1 when closed), for callers that issue their own read calls at
        the current position. */
    int GetFileDescriptor() const { return mFd; }

private:
    bool OpenWith(const std::string& path, int (*open)(const std::string&));

    int mFd = -1;
    int64_t mSize = 0;
};
} // namespace Calliven
