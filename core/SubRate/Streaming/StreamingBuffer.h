// Calliven::StreamingBuffer: one slot through which a voice plays the part of a sample that is
// not held in memory, and Calliven::StreamingDataSource, what a buffer reads of the sample's
// data source.
//
// A buffer's state word is shared with the streaming side: 0 free, 1 prepared, 2 streaming,
// 3 free requested. The voice side moves it 0 -> 1 (after writing the request), 1 -> 0 and
// 2 -> 3; the streaming side 1 -> 2 and 3 -> 0. The request is written only while the buffer
// is free, and published by the release store of state 1. Nothing here allocates after
// construction.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace Calliven
{
/** What a streaming buffer reads of a sample's data source. */
class StreamingDataSource
{
public:
    /** The open file of the data, or -1 when it cannot be read. */
    virtual int GetFileHandle() const = 0;
    virtual int GetSampleSizeBytes() const = 0;
    virtual int GetNumChannels() const = 0;
    /** 1 for mu-law. */
    virtual int GetCompressionType() const = 0;

protected:
    ~StreamingDataSource() = default;
};

class StreamingBuffer
{
public:
    enum State : std::int32_t
    {
        kFree = 0,
        kPrepared = 1,
        kStreaming = 2,
        kFreeRequested = 3,
    };

    /** A free buffer with a data area of capacityBytes (at least 0); index: its place in its
        manager's vector (-1: none). */
    explicit StreamingBuffer(int capacityBytes, int index = -1);
    StreamingBuffer(const StreamingBuffer&) = delete;
    StreamingBuffer& operator=(const StreamingBuffer&) = delete;

    /** Stores a request while the buffer is free: zeroes the reading positions and the fill
        counter, and notes whether the whole loop region fits in the data area. */
    void Prepare(const StreamingDataSource* source, int startFrame, int endFrame, bool loop, int loopStartFrame,
                 bool flag);

    std::atomic<std::int32_t>& GetState() { return mState; }
    std::int32_t LoadState() const { return mState.load(std::memory_order_acquire); }

    int GetCapacityBytes() const { return mCapacityBytes; }
    int GetIndex() const { return mIndex; }
    char* GetData() const { return mData.get(); }
    std::atomic<std::int32_t>& GetFillCount() { return mFillCount; }
    int GetReadPosition(int index) const { return mReadPositions[index & 1]; }

    const StreamingDataSource* GetSource() const { return mSource; }
    int GetFileHandle() const { return mFileHandle; }
    int GetCurrentFrame() const { return mCurrentFrame; }
    void SetCurrentFrame(int frame) { mCurrentFrame = frame; }
    int GetStartFrame() const { return mStartFrame; }
    int GetEndFrame() const { return mEndFrame; }
    int GetLoopStartFrame() const { return mLoopStartFrame; }
    bool GetLoop() const { return mLoop; }
    bool GetFlag() const { return mFlag; }
    bool IsCompressed() const { return mCompressed; }
    bool GetLoopFits() const { return mLoopFits; }

    /** Whether a loop region of these frames fits in capacityBytes (for any int values,
        without overflow; a region of no frames or a negative size fits). */
    static bool DoesLoopFit(int endFrame, int loopStartFrame, int sampleSizeBytes, int numChannels,
                            int capacityBytes);

private:
    const int mCapacityBytes;
    const int mIndex;
    int mReadPositions[2] = {};
    std::atomic<std::int32_t> mFillCount{0};
    std::atomic<std::int32_t> mState{kFree};
    std::unique_ptr<char[]> mData;

    const StreamingDataSource* mSource = nullptr;
    int mFileHandle = -1;
    int mCurrentFrame = 0;
    int mStartFrame = 0;
    int mEndFrame = 0;
    int mLoopStartFrame = 0;
    bool mLoop = false;
    bool mFlag = false;
    bool mCompressed = false;
    bool mLoopFits = false;
    std::int16_t mPending = 0;
};
} // namespace Calliven
