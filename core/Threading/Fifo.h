// Fixed-size rings between threads, one consumer each.
//
// The second template argument is the highest slot index, so a ring of <E, 255> has 256
// slots of which at most 255 hold entries: one slot always stays empty to tell a full ring
// from an empty one. Producers publish a slot by exchanging the write index after the slot
// is filled, so the consumer never sees a half-written entry. Nothing allocates on push.
#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <utility>

namespace Calliven
{
/** One producer thread, one consumer thread, no lock. */
template <typename E, int MaxIndex>
class SingleProducerSingleConsumerLockFreeFifo
{
public:
    static constexpr int kNumSlots = MaxIndex + 1;
    static constexpr int kCapacity = MaxIndex;

    static constexpr int Next(int i) { return i == MaxIndex ? 0 : i + 1; }

    /** Moves the element into the ring; false (element left untouched) when the ring is
        full. Producer thread only. */
    bool Push(E&& element)
    {
        const int w = mWriteIndex.load(std::memory_order_relaxed);
        if (Next(w) == mReadIndex.load(std::memory_order_acquire))
            return false;
        mSlots[w] = std::move(element);
        mWriteIndex.exchange(Next(w), std::memory_order_seq_cst);
        return true;
    }

    /** Moves the oldest element out; false when the ring is empty. Consumer thread only. */
    bool Pop(E& out)
    {
        const int r = mReadIndex.load(std::memory_order_relaxed);
        if (r == mWriteIndex.load(std::memory_order_acquire))
            return false;
        out = std::move(mSlots[r]);
        mSlots[r] = E();
        mReadIndex.exchange(Next(r), std::memory_order_seq_cst);
        return true;
    }

    bool IsEmpty() const
    {
        return mReadIndex.load(std::memory_order_acquire) == mWriteIndex.load(std::memory_order_acquire);
    }

    /** Entries waiting now (a snapshot when other threads push or pop). */
    int GetNumEntries() const
    {
        const int n = mWriteIndex.load(std::memory_order_acquire) - mReadIndex.load(std::memory_order_acquire);
        return n < 0 ? n + kNumSlots : n;
    }

private:
    std::array<E, kNumSlots> mSlots{};
    std::atomic<int> mReadIndex{0};
    std::atomic<int> mWriteIndex{0};
};

/** Any number of producer threads (serialised by a mutex), one consumer thread. */
template <typename E, int MaxIndex>
class LockingMultiProducerSingleConsumerFifo
{
public:
    static constexpr int kCapacity = MaxIndex;

    /** As the single-producer Push, under the producer mutex. Any thread. */
    bool Push(E&& element)
    {
        std::lock_guard<std::mutex> lock(mProducerMutex);
        return mRing.Push(std::move(element));
    }

    /** Consumer thread only. */
    bool Pop(E& out) { return mRing.Pop(out); }

    bool IsEmpty() const { return mRing.IsEmpty(); }
    int GetNumEntries() const { return mRing.GetNumEntries(); }

private:
    SingleProducerSingleConsumerLockFreeFifo<E, MaxIndex> mRing;
    std::mutex mProducerMutex;
};
} // namespace Calliven
