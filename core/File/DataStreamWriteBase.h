// Interface of writable byte streams that the storage layer writes through.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Calliven
{
class DataStreamWriteBase
{
public:
    /** Where a seek offset counts from: 0 the start, 1 the current position, any other value
        the end. */
    enum SeekOrigin
    {
        SeekFromStart = 0,
        SeekFromCurrent = 1,
        SeekFromEnd = 2,
    };

    virtual ~DataStreamWriteBase() = default;

    /** Ends the stream; false when what was written could not be completed. */
    virtual bool Close() = 0;

    /** True when the position moved. */
    virtual bool Seek(int64_t offset, int origin) = 0;

    /** The position, or -1 when closed. */
    virtual int64_t Tell() const = 0;

    /** True when all size bytes were written. */
    virtual bool Write(const void* buffer, size_t size) = 0;
};
} // namespace Calliven
