// Owner tracking of the engine context's shared recursive lock.
#include "Threading/SharedRecursiveMutex.h"

#include "Util/Thread.h"

namespace Calliven
{
bool SharedRecursiveMutex::IsLockedByCurrentThread() const
{
    // unlock() leaves the old id in mOwner, so the id counts only while the flag is set.
    return mHasOwner.load(std::memory_order_acquire)
        && pthread_equal(mOwner.load(std::memory_order_acquire), Thread::GetCurrentThreadID());
}

void SharedRecursiveMutex::lock()
{
    if (IsLockedByCurrentThread())
    {
        // A plain int suffices because only the thread holding mMutex changes it.
        ++mRecursionCount;
        return;
    }
    mMutex.lock();
    // The owner is stored before the flag; reversed, a previous owner could see the flag set
    // beside its own stale id and enter without the mutex.
    mOwner.store(Thread::GetCurrentThreadID(), std::memory_order_release);
    mHasOwner.store(true, std::memory_order_release);
    mRecursionCount = 1;
}

bool SharedRecursiveMutex::try_lock()
{
    if (IsLockedByCurrentThread())
    {
        ++mRecursionCount;
        return true;
    }
    if (!mMutex.try_lock())
        return false;
    mOwner.store(Thread::GetCurrentThreadID(), std::memory_order_release);
    mHasOwner.store(true, std::memory_order_release);
    mRecursionCount = 1;
    return true;
}

void SharedRecursiveMutex::unlock()
{
    if (--mRecursionCount > 0)
        return;
    mRecursionCount = 0;
    // Cleared while mMutex is still held; afterwards it could erase the next owner's flag.
    mHasOwner.store(false, std::memory_order_release);
    mMutex.unlock();
}
} // namespace Calliven
