// Calliven::ListenerList: a thread-safe list of listener pointers with deferred clean-up.
// Listeners are called synchronously on the notifying thread with the list's mutex released,
// so a callback may add or remove listeners (its own entry included) or notify again.
// Removals during a notification leave a null entry that is compacted when the outermost
// notification ends, or by an Add once they are as many as the listeners: notifications that
// overlap without a pause (several notifying threads) do not let every listener that comes
// and goes leave an entry that each later call walks. Removal waits while another thread is
// inside the removed listener's callback, so a listener may be destroyed right after it has
// left. The list does not own its listeners.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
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

    // Waits until removals waiting for a callback of the last notification have returned.
    ~ListenerList()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mCallEnded.wait(lock, [this] { return mNumWaitingRemovals == 0; });
    }

    // Appends the listener unless it is already in the list (null is ignored). Any thread.
    // A listener added during a notification is not called by that notification.
    void Add(L* listener)
    {
        if (listener == nullptr)
            return;
        std::lock_guard<std::mutex> lock(mMutex);
        if (std::find(mListeners.begin(), mListeners.end(), listener) != mListeners.end())
            return;
        if (mNumNullEntries > 0 && mNumNullEntries * 2 >= mListeners.size())
            Compact();
        mListeners.push_back(listener);
    }

    // Removes the listener; unknown listeners are ignored. Any thread. Outside a notification
    // the entry is erased; during one it becomes null so that the running loops skip it, and
    // the list is compacted later (see the top of this file). Returns once no other thread
    // is inside a callback of this listener; the calling thread's own callbacks (a listener
    // leaving from inside its callback, or one removing another) are not waited for. So do not
    // remove a listener while holding a lock that its callback takes, unless that lock is
    // passed as callerLock: it is then released while waiting and taken again before return.
    void Remove(L* listener)
    {
        std::unique_lock<std::mutex> none;
        Remove(listener, none);
    }

    void Remove(L* listener, std::unique_lock<std::mutex>& callerLock)
    {
        if (listener == nullptr)
            return;
        std::unique_lock<std::mutex> lock(mMutex);
        auto it = std::find(mListeners.begin(), mListeners.end(), listener);
        if (it != mListeners.end())
        {
            if (mNotificationDepth > 0)
            {
                *it = nullptr;
                ++mNumNullEntries;
            }
            else
            {
                mListeners.erase(it);
            }
        }
        if (!IsCalledOnAnotherThread(listener))
            return;
        const bool relock = callerLock.owns_lock();
        if (relock)
            callerLock.unlock();
        ++mNumWaitingRemovals;
        mCallEnded.wait(lock, [&] { return !IsCalledOnAnotherThread(listener); });
        if (--mNumWaitingRemovals == 0)
            mCallEnded.notify_all(); // a destructor may wait for the last waiting removal
        // The list is not touched after this: the callback's notification may have been the
        // owner's last, and the owner may go as soon as the mutex is free.
        lock.unlock();
        if (relock)
            callerLock.lock();
    }

    // Calls f(listener) for every listener present when the call starts and not removed
    // meanwhile, in list order, on the calling thread, with the mutex released around each
    // call. Notifications may nest and may run on several threads at once.
    template <typename Function>
    void Notify(Function&& f)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        ++mNotificationDepth;
        // This loop's entry in the chain of running calls (on the stack: no allocation), with
        // its place in the entries present when it started.
        RunningCall call{nullptr, std::this_thread::get_id(), mRunningCalls, 0, mListeners.size()};
        mRunningCalls = &call;
        try
        {
            // The place is read with the mutex held: a compaction meanwhile moves it with the
            // entries, so it still names the same listener or null.
            while (call.position < call.end)
            {
                L* listener = mListeners[call.position++];
                if (listener == nullptr)
                    continue;
                call.listener = listener;
                lock.unlock();
                f(listener);
                lock.lock();
                EndCall(call);
            }
        }
        catch (...)
        {
            if (!lock.owns_lock())
                lock.lock();
            EndCall(call);
            EndNotification(call);
            throw;
        }
        EndNotification(call);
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
    // A notification loop's current callee and thread, the index of its next entry and the end
    // of the entries present when it started; the loops running at a time form a chain through
    // their stack frames, guarded by mMutex.
    struct RunningCall
    {
        L* listener;
        std::thread::id thread;
        RunningCall* next;
        size_t position;
        size_t end;
    };

    bool IsCalledOnAnotherThread(const L* listener) const
    {
        const std::thread::id self = std::this_thread::get_id();
        for (const RunningCall* call = mRunningCalls; call != nullptr; call = call->next)
            if (call->listener == listener && call->thread != self)
                return true;
        return false;
    }

    // With mMutex held: the callback of call has returned.
    void EndCall(RunningCall& call)
    {
        call.listener = nullptr;
        if (mNumWaitingRemovals > 0)
            mCallEnded.notify_all();
    }

    // With mMutex held: unlinks the loop and compacts after the outermost notification.
    void EndNotification(RunningCall& call)
    {
        RunningCall** link = &mRunningCalls;
        while (*link != &call)
            link = &(*link)->next;
        *link = call.next;
        if (--mNotificationDepth == 0 && mNumNullEntries > 0)
            Compact();
    }

    // With mMutex held: erases the null entries; the place and end of each running loop move
    // with the entries, to the first one kept at or after them.
    void Compact()
    {
        size_t kept = 0;
        for (size_t i = 0; i <= mListeners.size(); ++i)
        {
            for (RunningCall* call = mRunningCalls; call != nullptr; call = call->next)
            {
                if (call->position == i)
                    call->position = kept;
                if (call->end == i)
                    call->end = kept;
            }
            if (i < mListeners.size() && mListeners[i] != nullptr)
                mListeners[kept++] = mListeners[i];
        }
        mListeners.resize(kept);
        mNumNullEntries = 0;
    }

    std::vector<L*> mListeners;
    int mNotificationDepth = 0;
    size_t mNumNullEntries = 0;
    RunningCall* mRunningCalls = nullptr;
    int mNumWaitingRemovals = 0;
    std::condition_variable mCallEnded;
    mutable std::mutex mMutex;
};

} // namespace Calliven
