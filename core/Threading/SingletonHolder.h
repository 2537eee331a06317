// The instance pointer of a process-wide singleton that is created on first use.
//
// Creation is serialised; a call made while the instance is being created (from its own
// constructor, on the creating thread) gets null instead of recursing. The singleton's
// destructor calls Forget so that a later GetOrCreate makes a new instance. Forget takes no
// lock: destructors run under the shutdown registry's lock, which creation takes after ours.
#pragma once

#include <atomic>
#include <mutex>

namespace Calliven
{
template <typename T>
class SingletonHolder
{
public:
    /** The instance; made by create() when there is none. Null during creation. Any thread. */
    template <typename Create>
    T* GetOrCreate(Create create)
    {
        if (T* existing = mInstance.load(std::memory_order_acquire))
            return existing;
        std::lock_guard<std::recursive_mutex> lock(mCreationMutex);
        if (T* existing = mInstance.load(std::memory_order_acquire))
            return existing;
        if (mCreating)
            return nullptr;
        mCreating = true;
        T* created = nullptr;
        try
        {
            created = create();
        }
        catch (...)
        {
            mCreating = false;
            throw;
        }
        mCreating = false;
        mInstance.store(created, std::memory_order_release);
        return created;
    }

    /** The instance when it exists, without creating it. Any thread. */
    T* Get() const { return mInstance.load(std::memory_order_acquire); }

    /** Clears the pointer when it still points to the instance. For its destructor. */
    void Forget(T* instance) { mInstance.compare_exchange_strong(instance, nullptr); }

private:
    std::atomic<T*> mInstance{nullptr};
    std::recursive_mutex mCreationMutex;
    bool mCreating = false;
};
} // namespace Calliven
