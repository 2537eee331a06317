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

void BackgroundLoader::AddLoadRequest(PoolObject* object, LoadPriority priority)
{
    if (object == nullptr || !IsThreadRunning() || priority == kNone || IsStopping() ||
        object->GetStatus() == PoolObject::kLoaded)
        return;
    const bool onLoaderThread = pthread_equal(GetThreadID(), pthread_self()) != 0;
    std::unique_lock<std::recursive_mutex> lock(mRequestMutex);
    const PoolObject::Status status = object->GetStatus();

    if (priority == kImmediate || (onLoaderThread && priority != kBackground))
    {
        if (status == PoolObject::kLoading)
        {
            lock.unlock();
            for (int i = 0; i < kMaxImmediateWaitPolls && object->GetStatus() == PoolObject::kLoading; ++i)
                Thread::Sleep(kWaitPollMilliseconds);
            return;
        }
        object->SetStatus(PoolObject::kLoading);
        auto it = FindRequest(object);
        if (it != mQueue.end())
            mQueue.erase(it);
        lock.unlock();
        std::atomic<bool> localCancel{false};
        DoBackgroundLoadAndStealDyingObjectsIfNecessary(object, priority,
                                                        priority == kImmediate ? &localCancel : &mCancel);
        return;
    }

    if (status == PoolObject::kLoading)
        return;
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
            // Loading, yet not by the loader thread: an immediate load in another thread,
            // which cannot be cancelled. It carries out the delete when it ends.
            mDeleteAfterImmediateLoad.push_back(object);
            return;
        }
        // A request of another requester may still be queued: the loader thread leaves it
        // until the delete is over (the object's destructor withdraws it), instead of
        // loading an object that is being destroyed under the context's lock.
        mDeleting.push_back(object);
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
        mDeleting.erase(std::find(mDeleting.begin(), mDeleting.end(), object));
    }
    mWakeUp.set();
}

void BackgroundLoader::CancelAllLoadRequestsForDestructingObject(PoolObject* object)
{
    const bool onLoaderThread = pthread_equal(GetThreadID(), pthread_self()) != 0;
    for (;;)
    {
        {
            std::lock_guard<std::recursive_mutex> lock(mRequestMutex);
            object->SetDeleteAfterCancel(false);
            auto handed = std::find(mDeleteAfterImmediateLoad.begin(), mDeleteAfterImmediateLoad.end(), object);
            if (handed != mDeleteAfterImmediateLoad.end())
                mDeleteAfterImmediateLoad.erase(handed);
            CancelLoadRequest(object, true);
            // Done once the loader thread has left the object's load: waiting only a bounded
            // time would let the loader go on using a destroyed object.
            if (mCurrent != object || onLoaderThread)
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
        mContext->GetSubrateTransactionFifo()->AddTransactionAndWaitForCompletion(steal);
    return stolen;
}

void BackgroundLoader::DoBackgroundLoadAndStealDyingObjectsIfNecessary(PoolObject* object, LoadPriority priority,
                                                                       std::atomic<bool>* cancel)
{
    auto isCancelled = [cancel] { return cancel != nullptr && cancel->load(std::memory_order_acquire); };
    PoolObject::Status result = object->DoBackgroundLoad(cancel);
    bool cancelled = isCancelled();
    if (result == PoolObject::kOutOfMemory && (priority == kUrgent || priority == kImmediate) &&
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
            return;
        object->SetDeleteAfterCancel(false);
        mDeleting.push_back(object);
    }
    RunDeferredDelete(object);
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
                while (it != mQueue.end() &&
                       std::find(mDeleting.begin(), mDeleting.end(), it->mObject) != mDeleting.end())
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
} // namespace Calliven
