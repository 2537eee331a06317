// The engine context's shared recursive lock.
//
// An exclusive lock over a shared timed mutex that remembers its owner thread and a
// recursion count: taking it again on the owning thread only counts up, other threads wait.
// It meets the standard Lockable requirements, so std::lock_guard and std::unique_lock work.
#pragma once

#include <pthread.h>

#include <atomic>
#include <shared_mutex>

namespace Calliven
{
class SharedRecursiveMutex
{
public:
    SharedRecursiveMutex() = default;
    SharedRecursiveMutex(const SharedRecursiveMutex&) = delete;
    SharedRecursiveMutex& operator=(const SharedRecursiveMutex&) = delete;

    /** Takes the lock, or counts up when the caller already holds it. Any thread. */
    void lock();

    /** As lock() but never waits; false when another thread holds it. */
    bool try_lock();

    /** Counts down; the last release by the owner frees the lock. Owner thread only. */
    void unlock();

    /** True when the calling thread holds the lock. */
    bool IsLockedByCurrentThread() const;

    /** How often the owner has taken the lock (0 when free). Meaningful on the owner. */
    int GetRecursionCount() const { return mRecursionCount; }

private:
    std::shared_timed_mutex mMutex;
    std::atomic<pthread_t> mOwner{};
    std::atomic<bool> mHasOwner{false};
    int mRecursionCount = 0;
};
} // namespace Calliven
