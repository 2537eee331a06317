// Calliven::ListenerList: a thread-safe list of listener pointers with deferred clean-up.
// Listeners are called synchronously on the notifying thread with the list's mutex released,
// so a callback may add or remove listeners (its own entry included) or notify again.
// Removals during a notification leave a null entry that is compacted when the outermost
// notification ends. The list does not own its listeners.
#pragma once

#include <algorithm>
#include <mutex>
#include <vector>

namespace Calliven
{

template <typename L>
class ListenerList
{
public:
    ListenerList() = default;
    ListenerList(const ListenerList&) = delete;
    ListenerList& operator=(const ListenerList&) = delete;

    // Appends the listener unless it is already in the list (null is ignored). Any thread.
    // A listener added during a notification is not called by that notification.
    void Add(L* listener)
    {
        if (listener == nullptr)
            return;
        std::lock_guard<std::mutex> lock(mMutex);
        if (std::find(mListeners.begin(), mListeners.end(), listener) != mListeners.end())
            return;
        mListeners.push_back(listener);
    }

    // Removes the listener; unknown listeners are ignored. Any thread. Outside a notification
    // the entry is erased; during one it becomes null so that the running loops skip it and
    // the list is compacted when the outermost notification ends. A callback already running
    // on another thread for this listener is not waited for.
    void Remove(L* listener)
    {
        if (listener == nullptr)
            return;
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = std::find(mListeners.begin(), mListeners.end(), listener);
        if (it == mListeners.end())
            return;
        if (mNotificationDepth > 0)
        {
            *it = nullptr;
            mCleanUpPending = true;
        }
        else
        {
            mListeners.erase(it);
        }
    }

    // Calls f(listener) for every listener present when the call starts and not removed
    // meanwhile, in list order, on the calling thread, with the mutex released around each
    // call. Notifications may nest and may run on several threads at once.
    template <typename Function>
    void Notify(Function&& f)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        ++mNotificationDepth;
        const size_t count = mListeners.size();
        for (size_t i = 0; i < count; ++i)
        {
            // Entries are only nulled (never erased) while the depth is above 0, so index i
            // still names the same listener or null.
            L* listener = mListeners[i];
            if (listener == nullptr)
                continue;
            lock.unlock();
            f(listener);
            lock.lock();
        }
        if (--mNotificationDepth == 0 && mCleanUpPending)
        {
            mListeners.erase(std::remove(mListeners.begin(), mListeners.end(), nullptr),
                             mListeners.end());
            mCleanUpPending = false;
        }
    }

    // Calls the member function with the given arguments on every listener (see Notify).
    template <typename... Params, typename... Args>
    void Call(void (L::*member)(Params...), Args&&... args)
    {
        Notify([&](L* listener) { (listener->*member)(args...); });
    }

    // True when the listener is in the list (and not removed during a running notification).
    bool Contains(const L* listener) const
    {
        if (listener == nullptr)
            return false;
        std::lock_guard<std::mutex> lock(mMutex);
        return std::find(mListeners.begin(), mListeners.end(), listener) != mListeners.end();
    }

    // The number of listeners, not counting entries removed during a running notification.
    size_t GetNumListeners() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return size_t(std::count_if(mListeners.begin(), mListeners.end(),
                                    [](const L* l) { return l != nullptr; }));
    }

    bool IsEmpty() const { return GetNumListeners() == 0; }

    // The raw entry count, null entries of a running notification included (for tests).
    size_t GetNumEntries() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mListeners.size();
    }

private:
    std::vector<L*> mListeners;
    int mNotificationDepth = 0;
    bool mCleanUpPending = false;
    mutable std::mutex mMutex;
};

} // namespace Calliven
