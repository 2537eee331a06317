// Interface of readable byte streams (files, memory) that the storage layer reads through.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Calliven
{
class DataStreamReadBase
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

    virtual ~DataStreamReadBase() = default;

    virtual void Close() = 0;

    /** The stream's size in bytes. */
    virtual int64_t GetSize() const = 0;

    /** True when the position moved. */
    virtual bool Seek(int64_t offset, int origin) = 0;

    /** The position, or -1 when closed. */
    virtual int64_t Tell() const = 0;

    /** True when exactly size bytes were read into buffer. */
    virtual bool Read(void* buffer, size_t size) = 0;
};
} // namespace Calliven
