// Calliven::BackgroundLoader: the engine context's "BackgroundLoader" thread and its queue of
// load requests for pool objects.
//
// Users of sample data ask for an object's data in the background (queued at the back),
// urgently (queued at the front) or at once (loaded in the calling thread). When an urgent or
// immediate load runs out of memory, every dying sound is stolen on the sub-rate thread and
// the load is tried once more after 60 ms. Requests can be withdrawn; an object marked
// delete-after-cancel is deleted (or drops its data) when the cancel takes effect.
//
// Destruction: an object may be destroyed on any thread but the one loading it and the
// sub-rate thread, and not under the context's lock: the loads it waits for may take that lock
// (a start cache allocates under it) and wait for the sub-rate thread (stealing dying sounds),
// so either would wait for itself. (A deferred delete destroys the object under that lock once
// its loads have ended: an object deleted from its pool must not be asked to load again, and
// requesters still waiting for its load need no lock.) Its destructor withdraws all its
// requests, cancels the immediate loads of it running on other threads (and the waits of
// other immediate requesters for them) and waits until every load of it has ended: the
// loader thread's, immediate ones and waiting requesters. A pool being destroyed likewise
// waits for the loads and deferred deletes of objects that left it but still point at it.
//
// Lock order: the request mutex, then PoolObject::sStatusMutex, then list or listener mutexes
// (see PoolObject.h). The request mutex is never held while a load runs, while a caller
// sleeps, or while the context's shared lock is taken.
#pragma once

#include "Bank/Loading/PoolObject.h"
#include "Engine/EngineThread.h"
#include "Threading/WaitClock.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <vector>

namespace Calliven
{
class Context;
class DynamicObjectPoolBase;

class BackgroundLoader : public EngineThread
{
public:
    enum LoadPriority : std::int32_t
    {
        kBackground = 1, ///< queued at the back; never steals dying sounds
        kUrgent = 2,     ///< queued at the front; steals dying sounds when out of memory
        kImmediate = 3,  ///< loaded in the calling thread; steals; only its object's destruction cancels it
        kNone = 4,       ///< ignored
    };

    struct LoadRequest
    {
        PoolObject* mObject = nullptr;
        LoadPriority mPriority = kBackground;
        std::int32_t mCount = 0;
    };

    static constexpr int kWaitPollMilliseconds = 20;
    static constexpr int kMaxImmediateWaitPolls = 40;
    static constexpr int kRetryAfterStealMilliseconds = 60;

    explicit BackgroundLoader(Context* context);
    ~BackgroundLoader() override;

    /** Starts the loader thread; requests are accepted from then on. Owner thread. */
    void Start();
    /** Refuses new requests, cancels the running load, drops the queue and joins the
        thread. Owner thread. */
    void Stop();

    /** Queues or performs a load. Ignored while the thread is not running or stopping, for
        priority 4 and for loaded objects. Any thread. False when the object's destruction ended
        this call's load or its wait for another thread's load (cancelled it, or left its
        deferred delete to it): the object may be gone, and the caller must not touch it again.
        True otherwise; the object then lives as long as the caller's own hold on it. */
    bool AddLoadRequest(PoolObject* object, LoadPriority priority);
    /** Withdraws one request (all with all) for the object or cancels its running background
        load; then carries out a pending deferred delete unless the running load (the loader
        thread's, or an immediate one in another thread) will when it ends. */
    void CancelLoadRequest(PoolObject* object, bool all);
    /** CancelLoadRequest for an object that is to be deleted: marks it for the deferred delete
        under the request lock, so that a load ending meanwhile either carries out the delete
        itself or leaves it to this call. The object may be gone when this returns. */
    void CancelLoadRequestAndDelete(PoolObject* object, bool all);
    /** From a pool object's destructor (not on a thread loading the object nor the sub-rate
        thread, not under the context's lock; see the top of this file): withdraws
        everything for the object, cancels its immediate loads and their waiting requesters on
        other threads, and waits until no thread loads it or waits for its load any more. */
    void CancelAllLoadRequestsForDestructingObject(PoolObject* object);
    /** From a pool's destructor: waits until no load, waiting requester or deferred delete of
        an object of the pool runs on another thread (immediate loads of objects marked for
        deletion are cancelled; other loads end on their own). */
    void WaitForLoadsOfDestructingPool(DynamicObjectPoolBase* pool);
    /** Runs one load to its end status, stealing dying sounds and retrying once when an
        urgent or immediate load runs out of memory. cancel may be null. False when the load
        ended by carrying out the object's deferred delete: the object is gone. */
    bool DoBackgroundLoadAndStealDyingObjectsIfNecessary(PoolObject* object, LoadPriority priority,
                                                         std::atomic<bool>* cancel);

    // --- inspection (snapshots under the request mutex) -------------------------------------
    std::deque<LoadRequest> GetQueue() const;
    PoolObject* GetCurrentObject() const;
    /** A load in a calling thread (an immediate one, or a requester waiting for it). */
    struct CallerLoad
    {
        PoolObject* mObject = nullptr;
        bool mWaiting = false;         ///< waits for another thread's load of the object
        bool mCancelRequested = false; ///< a destruction cancelled it and waits for its end
    };
    std::vector<CallerLoad> GetCallerLoads() const;
    bool IsStopping() const { return mStopping.load(std::memory_order_acquire); }

protected:
    void Run() override;
    void HandleStopRequested() override { mWakeUp.set(); }

private:
    /** A load (or a wait for one) in a calling thread, on that thread's stack while it runs;
        listed under the request mutex. */
    struct CallerLoadEntry
    {
        PoolObject* mObject;
        DynamicObjectPoolBase* mPool;
        pthread_t mThread;
        bool mWaiting;
        std::atomic<bool> mCancel{false};
        WakeUpEvent mWakeUp{};
    };
    /** An object whose deferred delete runs now, with the pool it had and the deleting thread. */
    struct DeletingEntry
    {
        PoolObject* mObject;
        DynamicObjectPoolBase* mPool;
        pthread_t mThread;
    };

    /** Under the request mutex: cancels and wakes the caller load. */
    static void CancelCallerLoad(CallerLoadEntry* entry);
    bool IsBeingDeleted(const PoolObject* object) const;
    void EraseDeleting(const PoolObject* object);
    void EraseCallerLoad(const CallerLoadEntry* entry);
    void WithdrawOrCancel(PoolObject* object, bool all, bool markForDelete);
    std::deque<LoadRequest>::iterator FindRequest(PoolObject* object);
    /** Steals every dying sound on the sub-rate thread (inline when called there); true
        when something was stolen. */
    bool StealAllDyingObjects();
    /** Runs the object's deferred delete under the context's lock; the object was entered
        in mDeleting under the request mutex. */
    void RunDeferredDelete(PoolObject* object);

    Context* mContext;
    WakeUpEvent mWakeUp;
    mutable std::recursive_mutex mRequestMutex;
    std::deque<LoadRequest> mQueue;
    PoolObject* mCurrent = nullptr;
    // Objects whose deferred delete runs now on some thread; their requests wait.
    std::vector<DeletingEntry> mDeleting;
    // Loads and waits running in calling threads (immediate requests, nested urgent ones).
    std::vector<CallerLoadEntry*> mCallerLoads;
    // Objects deleted from their pool during an immediate load in another thread; that load
    // deletes them when it ends.
    std::vector<PoolObject*> mDeleteAfterImmediateLoad;
    std::atomic<bool> mCancel{false};
    std::atomic<bool> mStopping{true};
};
} // namespace Calliven
