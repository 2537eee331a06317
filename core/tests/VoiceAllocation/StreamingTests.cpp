// Streaming buffers against a test thread that plays the streaming side (1 -> 2, 3 -> 0):
// hand-out order, what a request stores, release from each state, a double free, an
// unreadable source, and a long stress run in which no buffer is lost or shared.
#include "Engine/Context.h"
#include "SubRate/Streaming/StreamingManager.h"
#include "Engine/SynthLimits.h"
#include "../Support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Calliven;

namespace
{
/** A data source whose file handle is a real temporary file (or -1 when unreadable). */
class FileSource : public StreamingDataSource
{
public:
    explicit FileSource(bool readable = true, int sampleSize = 2, int channels = 2, int compression = 0)
        : mSampleSize(sampleSize), mChannels(channels), mCompression(compression)
    {
        if (readable)
        {
            char path[] = "/tmp/streaming-source-XXXXXX";
            mHandle = mkstemp(path);
            unlink(path);
        }
    }
    ~FileSource()
    {
        if (mHandle >= 0)
            close(mHandle);
    }
    int GetFileHandle() const override { return mHandle; }
    int GetSampleSizeBytes() const override { return mSampleSize; }
    int GetNumChannels() const override { return mChannels; }
    int GetCompressionType() const override { return mCompression; }

private:
    int mHandle = -1;
    int mSampleSize;
    int mChannels;
    int mCompression;
};

TEST(StreamingManager, TheEngineHasOneBufferPerLimitAndHandsThemOutInOrder)
{
    Context context;
    StreamingManager& manager = context.GetStreamingManager();
    EXPECT_EQ(manager.GetNumBuffers(), SynthLimits::GetMaxNumStreamingBuffers());

    FileSource source;
    StreamingBuffer* first = manager.PrepareBuffer(&source, 100, 5000, true, 1000, false);
    StreamingBuffer* second = manager.PrepareBuffer(&source, 100, 5000, false, 1000, false);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, &manager.GetBuffer(0));
    EXPECT_EQ(second, &manager.GetBuffer(1));
    EXPECT_EQ(manager.GetNumBuffersInUse(), 2);
    EXPECT_EQ(first->LoadState(), StreamingBuffer::kPrepared);
    EXPECT_EQ(manager.GetWakeFlag().load(), 1);
}

TEST(StreamingManager, PrepareStoresTheRequestAndWhetherTheLoopFits)
{
    StreamingManager manager(2, 4000);
    FileSource stereo(true, 2, 2, 1);
    StreamingBuffer* buffer = manager.PrepareBuffer(&stereo, 10, 1009, true, 10, true);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->GetCurrentFrame(), 10);
    EXPECT_EQ(buffer->GetStartFrame(), 10);
    EXPECT_EQ(buffer->GetEndFrame(), 1009);
    EXPECT_EQ(buffer->GetLoopStartFrame(), 10);
    EXPECT_TRUE(buffer->GetLoop());
    EXPECT_TRUE(buffer->GetFlag());
    EXPECT_TRUE(buffer->IsCompressed());
    EXPECT_EQ(buffer->GetFileHandle(), stereo.GetFileHandle());
    EXPECT_TRUE(buffer->GetLoopFits()) << "1000 frames x 2 bytes x 2 channels = 4000 bytes";
    EXPECT_EQ(buffer->GetFillCount().load(), 0);

    EXPECT_FALSE(StreamingBuffer::DoesLoopFit(1010, 10, 2, 2, 4000));
    // A loop region whose byte size passes 2^31 does not fit (it would wrap in 32 bits).
    EXPECT_FALSE(StreamingBuffer::DoesLoopFit(0x7FFFFFF0, 0, 4, 2, 64 * 1024));
    EXPECT_FALSE(StreamingBuffer::DoesLoopFit(0x20000000, 0, 4, 2, 64 * 1024));
    // Nor does one whose byte size passes even 64 bits; a region of negative size fits.
    constexpr int kMax = std::numeric_limits<int>::max();
    constexpr int kMin = std::numeric_limits<int>::min();
    EXPECT_FALSE(StreamingBuffer::DoesLoopFit(kMax, kMin, kMax, kMax, 64 * 1024));
    EXPECT_FALSE(StreamingBuffer::DoesLoopFit(kMin, kMax, kMin, kMax, 64 * 1024));
    EXPECT_TRUE(StreamingBuffer::DoesLoopFit(kMax, kMin, kMin, kMax, 64 * 1024));
    EXPECT_TRUE(StreamingBuffer::DoesLoopFit(10, 20, 2, 2, 0));
}

TEST(StreamingManager, NoBufferForAnUnreadableSourceOrWhenAllAreInUse)
{
    StreamingManager manager(2, 1024);
    FileSource unreadable(false);
    EXPECT_EQ(manager.PrepareBuffer(&unreadable, 0, 10, false, 0, false), nullptr);
    EXPECT_EQ(manager.PrepareBuffer(nullptr, 0, 10, false, 0, false), nullptr);

    FileSource source;
    ASSERT_NE(manager.PrepareBuffer(&source, 0, 10, false, 0, false), nullptr);
    ASSERT_NE(manager.PrepareBuffer(&source, 0, 10, false, 0, false), nullptr);
    EXPECT_EQ(manager.PrepareBuffer(&source, 0, 10, false, 0, false), nullptr);
    EXPECT_EQ(manager.GetNumBuffersInUse(), 2);
}

TEST(StreamingManager, FreeingAPreparedBufferFreesItAStreamingOneIsLeftToTheStreamingSide)
{
    StreamingManager manager(2, 1024);
    FileSource source;
    StreamingBuffer* prepared = manager.PrepareBuffer(&source, 0, 10, false, 0, false);
    StreamingBuffer* streaming = manager.PrepareBuffer(&source, 0, 10, false, 0, false);
    streaming->GetState().store(StreamingBuffer::kStreaming);

    manager.GetWakeFlag().store(0);
    manager.FreeBuffer(prepared);
    EXPECT_EQ(prepared->LoadState(), StreamingBuffer::kFree);
    EXPECT_EQ(manager.GetNumBuffersInUse(), 1);
    EXPECT_EQ(manager.GetWakeFlag().load(), 0) << "the streaming side has nothing to do for a buffer it never took";

    manager.FreeBuffer(streaming);
    EXPECT_EQ(streaming->LoadState(), StreamingBuffer::kFreeRequested);
    EXPECT_EQ(manager.GetNumBuffersInUse(), 1) << "the streaming side lowers it when it finishes";
    EXPECT_EQ(manager.GetWakeFlag().load(), 1) << "the streaming side must finish the free";

    // A second free of either returns at once and changes nothing.
    manager.FreeBuffer(prepared);
    manager.FreeBuffer(streaming);
    EXPECT_EQ(prepared->LoadState(), StreamingBuffer::kFree);
    EXPECT_EQ(streaming->LoadState(), StreamingBuffer::kFreeRequested);
    EXPECT_EQ(manager.GetNumBuffersInUse(), 1);
    manager.FreeBuffer(nullptr);

    // The streaming side finishes the free; the count is both sides' together.
    streaming->GetState().store(StreamingBuffer::kFree);
    manager.GetFinishedFreesCounter().fetch_add(1);
    EXPECT_EQ(manager.GetNumBuffersInUse(), 0);
    EXPECT_NE(manager.PrepareBuffer(&source, 0, 10, false, 0, false), nullptr);
    EXPECT_EQ(manager.GetNumBuffersInUse(), 1);
}

TEST(StreamingManager, AMillionPrepareAndFreeCyclesAgainstTheStreamingSideLoseAndShareNothing)
{
    constexpr int kBuffers = 8;
    StreamingManager manager(kBuffers, 256);
    FileSource source;
    std::atomic<bool> stop{false};

    // The streaming side: starts prepared buffers (reading the request the voice side wrote and
    // moving its current frame, as streaming does) and finishes requested frees.
    std::atomic<int> badRequests{0};
    std::thread streamer([&] {
        while (!stop.load(std::memory_order_acquire))
        {
            for (int i = 0; i < kBuffers; ++i)
            {
                StreamingBuffer& buffer = manager.GetBuffer(i);
                std::atomic<std::int32_t>& state = buffer.GetState();
                std::int32_t expected = StreamingBuffer::kPrepared;
                if (state.compare_exchange_strong(expected, StreamingBuffer::kStreaming))
                {
                    if (buffer.GetEndFrame() != 2048 || buffer.GetCurrentFrame() != buffer.GetStartFrame() ||
                        buffer.GetSource() != &source)
                        badRequests.fetch_add(1);
                    buffer.SetCurrentFrame(buffer.GetStartFrame() + 1);
                    continue;
                }
                expected = StreamingBuffer::kFreeRequested;
                if (state.compare_exchange_strong(expected, StreamingBuffer::kFree))
                    manager.GetFinishedFreesCounter().fetch_add(1);
            }
        }
    });

    std::vector<StreamingBuffer*> held;
    held.reserve(kBuffers);
    bool sharedOrLost = false;
    for (int cycle = 0; cycle < 1000000; ++cycle)
    {
        if (StreamingBuffer* buffer = manager.PrepareBuffer(&source, cycle & 1023, 2048, (cycle & 1) != 0, 0, false))
        {
            for (StreamingBuffer* other : held)
                sharedOrLost |= other == buffer;
            held.push_back(buffer);
        }
        if (held.size() == kBuffers || (cycle & 3) == 0)
        {
            if (!held.empty())
            {
                manager.FreeBuffer(held.back());
                held.pop_back();
            }
        }
    }
    for (StreamingBuffer* buffer : held)
        manager.FreeBuffer(buffer);

    // The streaming side finishes the requested frees.
    const auto deadline = std::chrono::steady_clock::now() + Calliven::Testing::PatientWaitLimit();
    while (manager.GetNumBuffersInUse() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    stop.store(true, std::memory_order_release);
    streamer.join();

    EXPECT_FALSE(sharedOrLost);
    EXPECT_EQ(badRequests.load(), 0) << "the streaming side saw a request only half written";
    EXPECT_EQ(manager.GetNumBuffersInUse(), 0);
    for (int i = 0; i < kBuffers; ++i)
        EXPECT_EQ(manager.GetBuffer(i).LoadState(), StreamingBuffer::kFree) << i;
}
TEST(StreamingManager, TheStreamingSideThatWaitsForTheWakeFlagStartsAndFinishesEveryBuffer)
{
    // A streaming side that looks at the buffers only after taking the wake flag, as a
    // sleeping streaming thread does: every prepare and every free must leave it a wake-up
    // that comes after the buffer's new state, also when the flag is still set from the
    // buffer before.
    constexpr int kBuffers = 4;
    StreamingManager manager(kBuffers, 256);
    FileSource source;
    std::atomic<bool> stop{false};
    std::thread streamer([&] {
        while (!stop.load(std::memory_order_acquire))
        {
            if (manager.GetWakeFlag().exchange(0, std::memory_order_acq_rel) == 0)
            {
                std::this_thread::yield();
                continue;
            }
            for (int i = 0; i < kBuffers; ++i)
            {
                std::atomic<std::int32_t>& state = manager.GetBuffer(i).GetState();
                std::int32_t expected = StreamingBuffer::kPrepared;
                if (state.compare_exchange_strong(expected, StreamingBuffer::kStreaming))
                    continue;
                expected = StreamingBuffer::kFreeRequested;
                if (state.compare_exchange_strong(expected, StreamingBuffer::kFree))
                    manager.GetFinishedFreesCounter().fetch_add(1);
            }
        }
    });

    const auto waitFor = [](const auto& done) {
        const auto deadline = std::chrono::steady_clock::now() + Calliven::Testing::PatientWaitLimit();
        while (!done())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::yield();
        }
        return true;
    };
    bool allStarted = true;
    bool allFinished = true;
    for (int cycle = 0; cycle < 5000 && allStarted && allFinished; ++cycle)
    {
        StreamingBuffer* first = manager.PrepareBuffer(&source, 0, 2048, false, 0, false);
        // Given back at once: freed before the streaming side took it (which does not wake
        // it) or after (which does); either way it must not strand the buffers around it.
        StreamingBuffer* dropped = manager.PrepareBuffer(&source, 0, 2048, false, 0, false);
        ASSERT_NE(dropped, nullptr);
        manager.FreeBuffer(dropped);
        StreamingBuffer* second = manager.PrepareBuffer(&source, 0, 2048, false, 0, false);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        allStarted = waitFor([&] {
            return first->LoadState() == StreamingBuffer::kStreaming && second->LoadState() == StreamingBuffer::kStreaming;
        });
        manager.FreeBuffer(first);
        manager.FreeBuffer(second);
        allFinished = waitFor([&] { return manager.GetNumBuffersInUse() == 0; });
    }
    stop.store(true, std::memory_order_release);
    streamer.join();
    EXPECT_TRUE(allStarted) << "a prepared buffer was left without a wake-up";
    EXPECT_TRUE(allFinished) << "a freed buffer was left without a wake-up";
}
} // namespace
