#include "SubRate/Streaming/StreamingManager.h"

namespace Calliven
{
StreamingManager::StreamingManager(int numBuffers, int capacityBytes)
{
    mBuffers.reserve(static_cast<std::size_t>(numBuffers > 0 ? numBuffers : 0));
    for (int i = 0; i < numBuffers; ++i)
        mBuffers.push_back(std::make_unique<StreamingBuffer>(capacityBytes, i));
}

void StreamingManager::Wake()
{
    // Always the exchange, also when the flag looks set: a plain read of it may come before the
    // buffer's new state is visible (a store may pass a later load) and see a flag that the
    // streaming side is just taking, which then scans without seeing this buffer and sleeps.
    // The exchange orders the state before it, so the streaming side's next take of the flag
    // sees the state.
    mWake.exchange(1, std::memory_order_acq_rel);
}

StreamingBuffer* StreamingManager::PrepareBuffer(const StreamingDataSource* source, int startFrame, int endFrame,
                                                 bool loop, int loopStartFrame, bool flag)
{
    if (source == nullptr || source->GetFileHandle() == -1)
        return nullptr;
    // Every buffer below mFirstMaybeFree is held by a voice, so the scan from there finds the
    // first free buffer in vector order. A buffer whose free the streaming side has still to
    // finish is not held: the next scan starts no later than the first of those.
    const int count = GetNumBuffers();
    int firstPending = -1;
    for (int i = mFirstMaybeFree; i < count; ++i)
    {
        StreamingBuffer& buffer = *mBuffers[static_cast<std::size_t>(i)];
        const std::int32_t state = buffer.LoadState();
        if (state == StreamingBuffer::kFreeRequested && firstPending < 0)
            firstPending = i;
        if (state != StreamingBuffer::kFree)
            continue;
        buffer.Prepare(source, startFrame, endFrame, loop, loopStartFrame, flag);
        // Only this side leaves state 0, so publishing the request with a release store is
        // enough for the streaming side's acquiring exchange 1 -> 2.
        buffer.GetState().store(StreamingBuffer::kPrepared, std::memory_order_release);
        mNumClaimed.store(mNumClaimed.load(std::memory_order_relaxed) + 1u, std::memory_order_release);
        Wake();
        mFirstMaybeFree = firstPending >= 0 ? firstPending : i + 1;
        return &buffer;
    }
    mFirstMaybeFree = firstPending >= 0 ? firstPending : count;
    return nullptr;
}

void StreamingManager::FreeBuffer(StreamingBuffer* buffer)
{
    if (buffer == nullptr)
        return;
    std::atomic<std::int32_t>& state = buffer->GetState();
    std::int32_t current = state.load(std::memory_order_acquire);
    for (;;)
    {
        // The exchange is tried only from the state just seen; when the streaming side moved the
        // buffer in between, it fails, reports the new state and the step is chosen again.
        if (current == StreamingBuffer::kStreaming)
        {
            if (state.compare_exchange_strong(current, StreamingBuffer::kFreeRequested, std::memory_order_acq_rel))
            {
                NoteHandedBack(*buffer);
                Wake();
                return;
            }
        }
        else if (current == StreamingBuffer::kPrepared)
        {
            // The streaming side never took it: nothing for it to do, so it is not woken.
            if (state.compare_exchange_strong(current, StreamingBuffer::kFree, std::memory_order_acq_rel))
            {
                mNumClaimed.store(mNumClaimed.load(std::memory_order_relaxed) - 1u, std::memory_order_release);
                NoteHandedBack(*buffer);
                return;
            }
        }
        else
        {
            // Free or already requested: a second free of the same buffer changes nothing
            // (retrying would wait for ever).
            return;
        }
    }
}

void StreamingManager::NoteHandedBack(const StreamingBuffer& buffer)
{
    const int index = buffer.GetIndex();
    if (index >= 0 && index < mFirstMaybeFree)
        mFirstMaybeFree = index;
}
} // namespace Calliven
