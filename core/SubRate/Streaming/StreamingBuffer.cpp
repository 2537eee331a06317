#include "SubRate/Streaming/StreamingBuffer.h"

#include <algorithm>

namespace Calliven
{
StreamingBuffer::StreamingBuffer(int capacityBytes, int index)
    : mCapacityBytes(std::max(0, capacityBytes)), mIndex(index), mData(new char[static_cast<std::size_t>(mCapacityBytes)])
{
}

bool StreamingBuffer::DoesLoopFit(int endFrame, int loopStartFrame, int sampleSizeBytes, int numChannels,
                                  int capacityBytes)
{
    // The product of three int values can pass even 64 bits, so it is never formed: the frame
    // count is compared with what the capacity holds of frames of this size.
    const std::int64_t frames = std::int64_t(endFrame) - loopStartFrame + 1;
    const std::int64_t bytesPerFrame = std::int64_t(sampleSizeBytes) * numChannels;
    if (frames == 0 || bytesPerFrame == 0 || (frames < 0) != (bytesPerFrame < 0))
        return true; // no bytes, or a negative size
    if (capacityBytes < 0)
        return false;
    const std::uint64_t magnitudeFrames = static_cast<std::uint64_t>(frames < 0 ? -frames : frames);
    const std::uint64_t magnitudePerFrame = static_cast<std::uint64_t>(bytesPerFrame < 0 ? -bytesPerFrame : bytesPerFrame);
    return magnitudeFrames <= static_cast<std::uint64_t>(capacityBytes) / magnitudePerFrame;
}

void StreamingBuffer::Prepare(const StreamingDataSource* source, int startFrame, int endFrame, bool loop,
                              int loopStartFrame, bool flag)
{
    mReadPositions[0] = 0;
    mReadPositions[1] = 0;
    // The buffer is free, so the streaming side does not touch the counter now.
    mFillCount.store(0, std::memory_order_relaxed);
    mSource = source;
    mFileHandle = source != nullptr ? source->GetFileHandle() : -1;
    mCurrentFrame = startFrame;
    mStartFrame = startFrame;
    mEndFrame = endFrame;
    mLoopStartFrame = loopStartFrame;
    mLoop = loop;
    mFlag = flag;
    mCompressed = source != nullptr && source->GetCompressionType() == 1;
    mLoopFits = source != nullptr && DoesLoopFit(endFrame, loopStartFrame, source->GetSampleSizeBytes(),
                                                 source->GetNumChannels(), mCapacityBytes);
    mPending = 0;
}
} // namespace Calliven
