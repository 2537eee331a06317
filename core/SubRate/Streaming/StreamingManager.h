// Calliven::StreamingManager: the engine's fixed set of streaming buffers (one per engine
// Context), handed out to voices whose sample is longer than what is held in memory.
//
// A single voice-side thread (sub-rate) claims and frees buffers; the streaming side moves
// them on through their state words (StreamingBuffer). The in-use count is kept in two
// atomics with one writer each (the voice side's claims less its direct frees, and the
// streaming side's finished frees), so a prepare, or the free of a buffer the streaming side
// never took, costs the voice side one locked instruction (the wake of a prepare, the state
// exchange of a free); the free of a streaming buffer takes two (the exchange and the wake).
// The scan for a free buffer takes no lock and nothing here allocates after construction.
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
        counted; the streaming side has nothing to do for it and is not woken); a streaming one
        is left to the streaming side to finish (free requested, streaming side woken).
        A buffer that is already free or already requested (a second free) is left alone. */
    void FreeBuffer(StreamingBuffer* buffer);

    int GetNumBuffers() const { return static_cast<int>(mBuffers.size()); }
    StreamingBuffer& GetBuffer(int index) { return *mBuffers[static_cast<std::size_t>(index)]; }
    /** Buffers prepared and not yet free again (a free the streaming side has still to finish
        counts). On the voice side exact but for a free the streaming side has just finished
        and not yet counted. Elsewhere the two counts are read one after the other,
        so buffers that went through a whole prepare and free between the reads can leave the
        figure off by as many, even below 0 or above the number of buffers. */
    std::int32_t GetNumBuffersInUse() const
    {
        // Both counts only grow (or step back by one) and wrap around; their difference modulo
        // 2^32 is the count, however long the instrument has been playing.
        return static_cast<std::int32_t>(mNumClaimed.load(std::memory_order_acquire) -
                                         mNumFinishedByStreaming.load(std::memory_order_acquire));
    }
    /** The streaming side raises this count (fetch_add) when it has finished a requested free
        (3 -> 0); it is the only writer. */
    std::atomic<std::uint32_t>& GetFinishedFreesCounter() { return mNumFinishedByStreaming; }
    /** Set whenever a buffer is prepared or a streaming one is handed back; the streaming side
        clears it. */
    std::atomic<std::uint8_t>& GetWakeFlag() { return mWake; }

    // The voice side's bookkeeping of buffers (voice-side thread only, like the voice pool that
    // keeps it): buffers the sounding voices hold, and those a steal has committed to give back.
    std::int32_t GetNumBuffersHeldByVoices() const { return mNumHeldByVoices; }
    std::int32_t GetNumBuffersBeingFreed() const { return mNumBeingFreed; }
    void AddBuffersHeldByVoices(std::int32_t count) { mNumHeldByVoices = SaturatedSum(mNumHeldByVoices, count); }
    void AddBuffersBeingFreed(std::int32_t count) { mNumBeingFreed = SaturatedSum(mNumBeingFreed, count); }

private:
    /** a + b within 0 .. INT32_MAX. */
    static std::int32_t SaturatedSum(std::int32_t a, std::int32_t b)
    {
        const std::int64_t sum = std::int64_t(a) + b;
        return static_cast<std::int32_t>(sum < 0 ? 0 : (sum > INT32_MAX ? INT32_MAX : sum));
    }

    void Wake();
    /** Lowers the scan start to a buffer the voice side has handed back. */
    void NoteHandedBack(const StreamingBuffer& buffer);

    std::vector<std::unique_ptr<StreamingBuffer>> mBuffers;
    /** The lowest buffer that may be free (voice side only). */
    int mFirstMaybeFree = 0;
    /** Prepares less direct frees of prepared buffers; written by the voice side only, so a
        relaxed load and a store count without a locked instruction. Unsigned, so that the counts
        wrap around after 2^32 prepares instead of overflowing. */
    std::atomic<std::uint32_t> mNumClaimed{0};
    std::atomic<std::uint32_t> mNumFinishedByStreaming{0};
    std::atomic<std::uint8_t> mWake{0};
    std::int32_t mNumHeldByVoices = 0;
    std::int32_t mNumBeingFreed = 0;
};
} // namespace Calliven
