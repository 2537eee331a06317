#include "Bank/Loading/BackgroundLoader.h"

#include "Bank/Loading/VdqManager.h"
#include "Engine/Context.h"
#include "Engine/DelayedActivationBase.h"
#include "Util/Thread.h"

#include <algorithm>
#include <pthread.h>

namespace Calliven
{
BackgroundLoader::BackgroundLoader(Context* context) : EngineThread("BackgroundLoader"), mContext(context) {}

BackgroundLoader::~BackgroundLoader()
{
    Stop();
}

void BackgroundLoader::Start()
{
    mStopping.store(false, std::memory_order_release);
    StartThread();
}

void BackgroundLoader::Stop()
{
    mStopping.store(true, std::memory_order_release);
    {
        std::lock_guard<std::recursive_mutex> lock(mRequestMutex);
        if (mCurrent != nullptr)
            mCancel.store(true, std::memory_order_release);
        mQueue.clear();
    }
    StopThread();
}

std::deque<BackgroundLoader::LoadRequest>::iterator BackgroundLoader::FindRequest(PoolObject* object)
{
    for (auto it = mQueue.begin(); it != mQueue.end(); ++it)
        if (it->mObject == object)
            return it;
    return mQueue.end();
}

bool BackgroundLoader::AddLoadRequest(PoolObject* object, LoadPriority priority)
{
    if (object == nullptr || !IsThreadRunning() || priority == kNone || IsStopping() ||
        object->GetStatus() == PoolObject::kLoaded)
        return true;
    const bool onLoaderThread = pthread_equal(GetThreadID(), pthread_self()) != 0;
    std::unique_lock<std::recursive_mutex> lock(mRequestMutex);
    const PoolObject::Status status = object->GetStatus();

    if (priority == kImmediate || (onLoaderThread && priority != kBackground))
    {
        // Listed while it runs, so that the object's destruction on another thread cancels it
        // or waits for its end instead of freeing what it still uses.
        CallerLoadEntry entry{object, object->GetPool(), pthread_self(), status == PoolObject::kLoading};
        mCallerLoads.push_back(&entry);
        if (entry.mWaiting)
        {
            lock.unlock();
            for (int i = 0; i < kMaxImmediateWaitPolls && !entry.mCancel.load(std::memory_order_acquire) &&
                            object->GetStatus() == PoolObject::kLoading;
                 ++i)
                entry.mWakeUp.tryWait(kWaitPollMilliseconds);
            lock.lock();
            EraseCallerLoad(&entry);
            // Only a destruction cancels a waiting entry, and it goes on once the entry has left
            // the list: from here on the object may be gone.
            return !entry.mCancel.load(std::memory_order_acquire);
        }
        object->SetStatus(PoolObject::kLoading);
        auto it = FindRequest(object);
        if (it != mQueue.end())
            mQueue.erase(it);
        lock.unlock();
        // An immediate load has its own cancel, which only the object's destruction sets; a
        // nested load on the loader thread shares the loader's.
        const bool kept = DoBackgroundLoadAndStealDyingObjectsIfNecessary(
            object, priority, priority == kImmediate ? &entry.mCancel : &mCancel);
        // The load left the list at its end: a destruction that cancelled it may free the
        // object as soon as that happened.
        return kept && !entry.mCancel.load(std::memory_order_acquire);
    }

    if (status == PoolObject::kLoading)
        return true;
    auto it = FindRequest(object);
    if (priority == kUrgent)
    {
        std::int32_t count = 1;
        if (it != mQueue.end())
        {
            count = it->mCount + 1;
            mQueue.erase(it);
        }
        mQueue.push_front({object, kUrgent, count});
    }
    else if (it != mQueue.end())
    {
        ++it->mCount;
    }
    else
    {
        mQueue.push_back({object, priority, 1});
    }
    lock.unlock();
    mWakeUp.set();
    return true;
}

void BackgroundLoader::CancelLoadRequest(PoolObject* object, bool all)
{
    WithdrawOrCancel(object, all, false);
}

void BackgroundLoader::CancelLoadRequestAndDelete(PoolObject* object, bool all)
{
    WithdrawOrCancel(object, all, true);
}

void BackgroundLoader::WithdrawOrCancel(PoolObject* object, bool all, bool markForDelete)
{
    {
        std::lock_guard<std::recursive_mutex> lock(mRequestMutex);
        // Marked under the lock the end of a load takes: marked outside it, a load that was
        // cancelled before could end in between and delete the object under this caller.
        if (markForDelete)
            object->SetDeleteAfterCancel(true);
        if (mCurrent == object)
        {
            mCancel.store(true, std::memory_order_release);
            return;
        }
        auto it = FindRequest(object);
        if (it != mQueue.end() && (all || --it->mCount <= 0))
            mQueue.erase(it);
        if (!object->IsDeleteAfterCancel())
            return;
        object->SetDeleteAfterCancel(false);
        if (object->GetStatus() == PoolObject::kLoading)
        {
            // Loading, yet not as the loader thread's current load: an immediate (or nested)
            // load, which only the object's destruction cancels. It carries out the delete
            // when it ends.
            mDeleteAfterImmediateLoad.push_back(object);
            return;
        }
        // A request of another requester may still be queued: the loader thread leaves it
        // until the delete is over (the object's destructor withdraws it), instead of
        // loading an object that is being destroyed under the context's lock.
        mDeleting.push_back({object, object->GetPool(), pthread_self()});
    }
    RunDeferredDelete(object);
}

void BackgroundLoader::RunDeferredDelete(PoolObject* object)
{
    {
        std::lock_guard<SharedRecursiveMutex> lock(mContext->GetLock());
        object->DoDeleteAfterCancel();
    }
    {
        std::lock_guard<std::recursive_mutex> lock(mRequestMutex);
        EraseDeleting(object);
    }
    mWakeUp.set();
}

void BackgroundLoader::CancelCallerLoad(CallerLoadEntry* entry)
{
    entry->mCancel.store(true, std::memory_order_release);
    entry->mWakeUp.set();
}

bool BackgroundLoader::IsBeingDeleted(const PoolObject* object) const
{
    for (const DeletingEntry& entry : mDeleting)
        if (entry.mObject == object)
            return true;
    return false;
}

void BackgroundLoader::EraseDeleting(const PoolObject* object)
{
    for (auto it = mDeleting.begin(); it != mDeleting.end(); ++it)
        if (it->mObject == object)
        {
            mDeleting.erase(it);
            return;
        }
}

void BackgroundLoader::EraseCallerLoad(const CallerLoadEntry* entry)
{
    auto it = std::find(mCallerLoads.begin(), mCallerLoads.end(), entry);
    if (it != mCallerLoads.end())
        mCallerLoads.erase(it);
}

void BackgroundLoader::CancelAllLoadRequestsForDestructingObject(PoolObject* object)
{
    const pthread_t self = pthread_self();
    const bool onLoaderThread = pthread_equal(GetThreadID(), self) != 0;
    for (;;)
    {
        {
            std::lock_guard<std::recursive_mutex> lock(mRequestMutex);
            object->SetDeleteAfterCancel(false);
            auto handed = std::find(mDeleteAfterImmediateLoad.begin(), mDeleteAfterImmediateLoad.end(), object);
            if (handed != mDeleteAfterImmediateLoad.end())
                mDeleteAfterImmediateLoad.erase(handed);
            CancelLoadRequest(object, true);
            // Loads in other calling threads are cancelled; a load in this very thread (the
            // object destroyed from inside its own load) is left alone.
            bool callerLoadRuns = false;
            for (CallerLoadEntry* entry : mCallerLoads)
                if (entry->mObject == object && pthread_equal(entry->mThread, self) == 0)
                {
                    CancelCallerLoad(entry);
                    callerLoadRuns = true;
                }
            // Done once no other thread loads the object or waits for its load: waiting only a
            // bounded time would let a load go on using a destroyed object.
            if ((mCurrent != object || onLoaderThread) && !callerLoadRuns)
                return;
        }
        Thread::Sleep(1);
    }
}

void BackgroundLoader::WaitForLoadsOfDestructingPool(DynamicObjectPoolBase* pool)
{
    const pthread_t self = pthread_self();
    const bool onLoaderThread = pthread_equal(GetThreadID(), self) != 0;
    for (;;)
    {
        {
            std::lock_guard<std::recursive_mutex> lock(mRequestMutex);
            // Objects that left the pool still reach their context through it when they are
            // destroyed: their loads and deferred deletes end while the pool exists.
            bool busy = mCurrent != nullptr && !onLoaderThread && mCurrent->GetPool() == pool;
            for (CallerLoadEntry* entry : mCallerLoads)
            {
                if (entry->mPool != pool || pthread_equal(entry->mThread, self) != 0)
                    continue;
                // An object handed to its immediate load for deletion goes anyway.
                if (std::find(mDeleteAfterImmediateLoad.begin(), mDeleteAfterImmediateLoad.end(), entry->mObject) !=
                    mDeleteAfterImmediateLoad.end())
                    CancelCallerLoad(entry);
                busy = true;
            }
            for (const DeletingEntry& entry : mDeleting)
                if (entry.mPool == pool && pthread_equal(entry.mThread, self) == 0)
                    busy = true;
            if (!busy)
                return;
        }
        Thread::Sleep(1);
    }
}

bool BackgroundLoader::StealAllDyingObjects()
{
    bool stolen = false;
    auto steal = [this, &stolen] {
        std::lock_guard<std::recursive_mutex> lock(DelayedActivationBase::sRealTimeResourceAllocationMutex);
        stolen = mContext->GetVdqManager().StealAllDyingObjects();
    };
    // The sub-rate queue would wait for itself when the loading thread is the sub-rate thread
    // (an immediate load during voice set-up).
    if (mContext->IsSubrateThread())
        steal();
    else
        mContext->GetSubrateTransactionFifo()->AddTransactionAndWaitBetweenTicks(steal);
    return stolen;
}

bool BackgroundLoader::DoBackgroundLoadAndStealDyingObjectsIfNecessary(PoolObject* object, LoadPriority priority,
                                                                       std::atomic<bool>* cancel)
{
    auto isCancelled = [cancel] { return cancel != nullptr && cancel->load(std::memory_order_acquire); };
    PoolObject::Status result = object->DoBackgroundLoad(cancel);
    bool cancelled = isCancelled();
    // A cancelled load neither steals nor retries: a destruction may be waiting for its end.
    if (result == PoolObject::kOutOfMemory && !cancelled && (priority == kUrgent || priority == kImmediate) &&
        StealAllDyingObjects())
    {
        Thread::Sleep(kRetryAfterStealMilliseconds);
        result = object->DoBackgroundLoad(cancel);
        cancelled = isCancelled();
    }
    {
        std::lock_guard<std::recursive_mutex> lock(mRequestMutex);
        // A cancel is set under this mutex while the object is current: looking again here
        // lets a cancel that came after the load still win, and leaving current together
        // with the status lets every later cancel carry out its deferred delete itself.
        cancelled = cancelled || isCancelled();
        if (mCurrent == object)
            mCurrent = nullptr;
        // The status is stored below under this lock before a waiting destruction may go on.
        for (CallerLoadEntry* entry : mCallerLoads)
            if (entry->mObject == object && !entry->mWaiting && pthread_equal(entry->mThread, pthread_self()) != 0)
            {
                EraseCallerLoad(entry);
                break;
            }
        bool deleteNow = false;
        auto handed = std::find(mDeleteAfterImmediateLoad.begin(), mDeleteAfterImmediateLoad.end(), object);
        if (handed != mDeleteAfterImmediateLoad.end())
        {
            mDeleteAfterImmediateLoad.erase(handed);
            deleteNow = true;
        }
        if (!cancelled)
            object->SetStatus(result);
        else if (deleteNow || !object->IsDeleteAfterCancel())
            object->SetStatus(PoolObject::kCancelled);
        else
            deleteNow = true;
        if (!deleteNow)
            return true;
        object->SetDeleteAfterCancel(false);
        mDeleting.push_back({object, object->GetPool(), pthread_self()});
    }
    RunDeferredDelete(object);
    return false;
}

void BackgroundLoader::Run()
{
    while (!ShouldStop())
    {
        mWakeUp.tryWait(100);
        while (!ShouldStop())
        {
            LoadRequest request;
            {
                std::lock_guard<std::recursive_mutex> lock(mRequestMutex);
                auto it = mQueue.begin();
                while (it != mQueue.end() && IsBeingDeleted(it->mObject))
                    ++it;
                if (it == mQueue.end())
                    break;
                request = *it;
                mQueue.erase(it);
                mCurrent = request.mObject;
                mCancel.store(false, std::memory_order_release);
                request.mObject->SetStatus(PoolObject::kLoading);
            }
            DoBackgroundLoadAndStealDyingObjectsIfNecessary(request.mObject, request.mPriority, &mCancel);
            std::lock_guard<std::recursive_mutex> lock(mRequestMutex);
            mCurrent = nullptr;
        }
    }
}

std::deque<BackgroundLoader::LoadRequest> BackgroundLoader::GetQueue() const
{
    std::lock_guard<std::recursive_mutex> lock(mRequestMutex);
    return mQueue;
}

PoolObject* BackgroundLoader::GetCurrentObject() const
{
    std::lock_guard<std::recursive_mutex> lock(mRequestMutex);
    return mCurrent;
}

std::vector<BackgroundLoader::CallerLoad> BackgroundLoader::GetCallerLoads() const
{
    std::lock_guard<std::recursive_mutex> lock(mRequestMutex);
    std::vector<CallerLoad> loads;
    for (const CallerLoadEntry* entry : mCallerLoads)
        loads.push_back({entry->mObject, entry->mWaiting, entry->mCancel.load(std::memory_order_acquire)});
    return loads;
}
} // namespace Calliven
