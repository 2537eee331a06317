// Calliven::StreamingManager: the engine's fixed set of streaming buffers (one per engine
// Context), handed out to voices whose sample is longer than what is held in memory.
//
// A single voice-side thread (sub-rate) claims and frees buffers; the streaming side moves
// them on through their state words (StreamingBuffer). The in-use count and the wake flag are
// atomics; the scan for a free buffer takes no lock and nothing here allocates after
// construction.
#pragma once

#include "SubRate/Streaming/StreamingBuffer.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace Calliven
{
class StreamingManager
{
public:
    /** The data area of each buffer of an engine. */
    static constexpr int kDefaultBufferCapacityBytes = 64 * 1024;

    StreamingManager(int numBuffers, int capacityBytes);
    StreamingManager(const StreamingManager&) = delete;
    StreamingManager& operator=(const StreamingManager&) = delete;

    /** Prepares the first free buffer (in order) for the request, marks it prepared, counts it
        and wakes the streaming side. Null when the source is missing or cannot be read (file
        handle -1) or when every buffer is in use. */
    StreamingBuffer* PrepareBuffer(const StreamingDataSource* source, int startFrame, int endFrame, bool loop,
                                   int loopStartFrame, bool flag);
    /** Gives back a buffer the caller holds: a prepared buffer is free at once (and no longer
        counted); a streaming one is left to the streaming side to finish (free requested).
        A buffer that is already free or already requested (a second free) is left alone. */
    void FreeBuffer(StreamingBuffer* buffer);

    int GetNumBuffers() const { return static_cast<int>(mBuffers.size()); }
    StreamingBuffer& GetBuffer(int index) { return *mBuffers[static_cast<std::size_t>(index)]; }
    std::int32_t GetNumBuffersInUse() const { return mNumInUse.load(std::memory_order_acquire); }
    /** The streaming side lowers the count when it has finished a requested free (3 -> 0). */
    std::atomic<std::int32_t>& GetNumInUseCounter() { return mNumInUse; }
    /** Set whenever a buffer is prepared or freed; the streaming side clears it. */
    std::atomic<std::uint8_t>& GetWakeFlag() { return mWake; }

private:
    void Wake();
    /** Lowers the scan start to a buffer the voice side has handed back. */
    void NoteHandedBack(const StreamingBuffer& buffer);

    std::vector<std::unique_ptr<StreamingBuffer>> mBuffers;
    /** The lowest buffer that may be free (voice side only). */
    int mFirstMaybeFree = 0;
    std::atomic<std::int32_t> mNumInUse{0};
    std::atomic<std::uint8_t> mWake{0};
};
} // namespace Calliven
