#include "Bank/Loading/PoolObject.h"

#include "Bank/Loading/BackgroundLoader.h"
#include "Bank/Loading/DynamicObjectPool.h"
#include "Engine/Context.h"
#include "File/BinaryFileRead.h"
#include "Progress/ProgressItem.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <unistd.h>

namespace Calliven
{
std::mutex PoolObject::sStatusMutex;

namespace
{
// Status changes this thread is inside (sStatusMutex held): their listeners' callbacks may
// use other objects.
thread_local int tStatusChangeDepth = 0;

struct StatusChangeScope
{
    StatusChangeScope() { ++tStatusChangeDepth; }
    ~StatusChangeScope() { --tStatusChangeDepth; }
};

void EraseFirst(std::vector<PoolObject*>& objects, PoolObject* object)
{
    auto it = std::find(objects.begin(), objects.end(), object);
    if (it != objects.end())
        objects.erase(it);
}
} // namespace

// --- LoadStatusListener -------------------------------------------------------------------------

PoolObject::LoadStatusListener::~LoadStatusListener()
{
    // While the mutex is held, a watched object's farewell cannot pass this listener, so the
    // object lives. A removal that waits for a callback on another thread (which takes the
    // mutex) releases the mutex meanwhile; the object's list outlives that wait.
    std::unique_lock<std::mutex> lock(mMutex);
    while (!mWatched.empty())
    {
        PoolObject* object = mWatched.back();
        mWatched.pop_back();
        // Watched objects have their list: it is made before the object enters mWatched.
        object->mListeners.load(std::memory_order_acquire)->Remove(this, lock);
    }
}

void PoolObject::LoadStatusListener::StartListeningToLoadingPoolObject(PoolObject* object)
{
    if (object == nullptr)
        return;
    ListenerListType& listeners = object->GetOrMakeListeners();
    // Listener first, then the object's list: the order of a listener detaching itself.
    std::lock_guard<std::mutex> lock(mMutex);
    if (std::find(mWatched.begin(), mWatched.end(), object) == mWatched.end())
    {
        mWatched.push_back(object);
        mWatchCounter += object->GetSizeToLoadBytes();
    }
    listeners.Add(this);
}

void PoolObject::LoadStatusListener::StopListeningToLoadingPoolObjectUnlocked(PoolObject* object)
{
    if (auto* listeners = object->mListeners.load(std::memory_order_acquire))
        listeners->Remove(this);
    EraseFirst(mWatched, object);
    if (!mWatched.empty())
        return;
    mWatchCounter = 0;
    if (mProgressItem != nullptr)
        mProgressItem->SetValue(ParameterValue(std::int32_t(100)), Object::InternalImmediate);
}

std::vector<PoolObject*> PoolObject::LoadStatusListener::GetWatchedObjects() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mWatched;
}

std::int32_t PoolObject::LoadStatusListener::GetWatchCounter() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mWatchCounter;
}

// --- PoolObject ---------------------------------------------------------------------------------

PoolObject::~PoolObject()
{
    Context* context = mPool != nullptr ? mPool->GetContext() : nullptr;
    if (context != nullptr)
    {
        context->GetDynamicObjectPoolManager().RemoveSuggestion(this);
        // A deferred delete may leave requests behind (one of two requesters withdrew): no
        // queued request may outlive the object.
        context->GetBackgroundLoader().CancelAllLoadRequestsForDestructingObject(this);
    }
    ListenerListType* listeners = mListeners.load(std::memory_order_acquire);
    if (listeners == nullptr)
        return;
    listeners->Notify([this](LoadStatusListener* listener) {
        std::lock_guard<std::mutex> lock(listener->mMutex);
        EraseFirst(listener->mWatched, this);
    });
    // Waits for removals still waiting for a callback of the last notification.
    delete listeners;
}

PoolObject::ListenerListType& PoolObject::GetOrMakeListeners()
{
    ListenerListType* listeners = mListeners.load(std::memory_order_acquire);
    if (listeners != nullptr)
        return *listeners;
    auto made = std::make_unique<ListenerListType>();
    // Two first listeners at once: one list wins, the other is dropped unused.
    if (mListeners.compare_exchange_strong(listeners, made.get(), std::memory_order_acq_rel,
                                           std::memory_order_acquire))
        return *made.release();
    return *listeners;
}

const char* PoolObject::GetPoolName() const
{
    return mPool != nullptr ? mPool->GetName() : "";
}

Context* PoolObject::GetContext() const
{
    return mPool != nullptr ? mPool->GetContext() : nullptr;
}

void PoolObject::DeleteFromPool()
{
    if (mPool != nullptr)
        mPool->DeleteObjectFromPool(this);
}

void PoolObject::SetStatus(Status status)
{
    std::lock_guard<std::mutex> statusLock(sStatusMutex);
    mStatus.store(status, std::memory_order_release);
    ListenerListType* listeners = mListeners.load(std::memory_order_acquire);
    if (status < kLoaded || listeners == nullptr)
        return;
    StatusChangeScope scope;
    listeners->Notify([this, status](LoadStatusListener* listener) { TellListenerOfEnd(listener, status); });
}

void PoolObject::TellLateListenerOfLoad(LoadStatusListener* listener)
{
    if (listener == nullptr)
        return;
    // Under the status mutex no other notification runs: a listener still in the list of a
    // loaded object arrived after the one that told the others. A callback of a status change
    // on this thread holds the mutex already.
    std::unique_lock<std::mutex> statusLock(sStatusMutex, std::defer_lock);
    if (tStatusChangeDepth == 0)
        statusLock.lock();
    if (GetStatus() == kLoaded && HasListener(listener))
    {
        StatusChangeScope scope;
        TellListenerOfEnd(listener, kLoaded);
    }
}

void PoolObject::TellListenerOfEnd(LoadStatusListener* listener, Status status)
{
    {
        std::lock_guard<std::mutex> lock(listener->mMutex);
        listener->StopListeningToLoadingPoolObjectUnlocked(this);
    }
    if (status == kOutOfMemory || status == kReadFailed)
        listener->HandleLoadFailed(this, status);
    bool finished;
    {
        std::lock_guard<std::mutex> lock(listener->mMutex);
        finished = listener->mWatched.empty();
    }
    if (finished)
        listener->HandleLoadingFinished();
}

void PoolObject::NotifyLoadedBytes(int bytes)
{
    ListenerListType* listeners = mListeners.load(std::memory_order_acquire);
    if (listeners == nullptr)
        return;
    auto notify = [listeners, bytes] {
        listeners->Notify([bytes](LoadStatusListener* listener) {
            if (listener->mProgressItem != nullptr)
                listener->mProgressItem->IncrementCurrentProgressValue(bytes);
        });
    };
    Context* context = GetContext();
    if (context == nullptr)
    {
        notify();
        return;
    }
    std::lock_guard<SharedRecursiveMutex> lock(context->GetLock());
    notify();
}

bool PoolObject::ReadFileWithProgress(BinaryFileRead& file, char* destination, int size, std::atomic<bool>* cancel)
{
    return ReadFileToSharedMemoryWithProgress(
        file, destination, size, [this](int bytes) { NotifyLoadedBytes(bytes); }, cancel);
}

bool PoolObject::ReadFileToSharedMemoryWithProgress(BinaryFileRead& file, char* destination, int size,
                                                    const std::function<void(int)>& progress,
                                                    std::atomic<bool>* cancel)
{
    auto cancelled = [cancel] { return cancel != nullptr && cancel->load(std::memory_order_acquire); };
    int remaining = size > 0 ? size : 0;
    if (remaining == 0)
    {
        if (!cancelled())
            return true;
        // Nothing to read is nothing left: a negative size must not take bytes off a total.
        progress(0);
        return false;
    }
    const int fd = file.GetFileDescriptor();
    while (remaining > 0)
    {
        if (cancelled())
            break;
        const int chunk = std::min(remaining, kReadChunkBytes);
        ssize_t got;
        do
            got = ::read(fd, destination, size_t(chunk));
        while (got < 0 && errno == EINTR);
        if (got != chunk)
        {
            if (cancelled())
                break;
            return false;
        }
        progress(chunk);
        destination += chunk;
        remaining -= chunk;
    }
    if (!cancelled())
        return true;
    progress(remaining);
    return false;
}
} // namespace Calliven
