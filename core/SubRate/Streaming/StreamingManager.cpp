#include "SubRate/Streaming/StreamingManager.h"

namespace Calliven
{
StreamingManager::StreamingManager(int numBuffers, int capacityBytes)
{
    mBuffers.reserve(static_cast<std::size_t>(numBuffers > 0 ? numBuffers : 0));
    for (int i = 0; i < numBuffers; ++i)
        mBuffers.push_back(std::make_unique<StreamingBuffer>(capacityBytes));
}

StreamingBuffer* StreamingManager::PrepareBuffer(const StreamingDataSource* source, int startFrame, int endFrame,
                                                 bool loop, int loopStartFrame, bool flag)
{
    if (source == nullptr || source->GetFileHandle() == -1)
        return nullptr;
    for (const std::unique_ptr<StreamingBuffer>& buffer : mBuffers)
    {
        if (buffer->LoadState() != StreamingBuffer::kFree)
            continue;
        buffer->Prepare(source, startFrame, endFrame, loop, loopStartFrame, flag);
        buffer->GetState().exchange(StreamingBuffer::kPrepared, std::memory_order_acq_rel);
        mNumInUse.fetch_add(1, std::memory_order_acq_rel);
        mWake.exchange(1, std::memory_order_acq_rel);
        return buffer.get();
    }
    return nullptr;
}

void StreamingManager::FreeBuffer(StreamingBuffer* buffer)
{
    if (buffer == nullptr)
        return;
    std::atomic<std::int32_t>& state = buffer->GetState();
    for (;;)
    {
        std::int32_t expected = StreamingBuffer::kStreaming;
        if (state.compare_exchange_strong(expected, StreamingBuffer::kFreeRequested, std::memory_order_acq_rel))
        {
            mWake.exchange(1, std::memory_order_acq_rel);
            return;
        }
        expected = StreamingBuffer::kPrepared;
        if (state.compare_exchange_strong(expected, StreamingBuffer::kFree, std::memory_order_acq_rel))
        {
            mNumInUse.fetch_sub(1, std::memory_order_acq_rel);
            mWake.exchange(1, std::memory_order_acq_rel);
            return;
        }
        // Free or already requested: a second free of the same buffer changes nothing (retrying
        // would wait for ever). Otherwise the streaming side moved it between the two attempts.
        if (expected == StreamingBuffer::kFree || expected == StreamingBuffer::kFreeRequested)
            return;
    }
}
} // namespace Calliven
