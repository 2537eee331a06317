// Calliven::PoolObject: a block of sample data loaded from disk on demand, possibly in the
// background, and dropped again; the base of everything the background loader loads.
//
// A pool object keeps its load status, tells its load-status listeners when a load ends,
// feeds the listeners' progress items with the bytes read while a load runs, and reads files
// in chunks that honour a cancel flag. An object of a dynamic object pool reaches its engine
// context and pool name through the pool and can be suggested to the context's pool manager.
//
// Lock order of sample loading (take them in this order, never the other way round):
//   1. the background loader's request mutex (recursive),
//   2. PoolObject::sStatusMutex,
//   3. either a pool object's listener-list mutex or a load-status listener's own mutex, never
//      both at once, except a listener detaching itself, which takes its own mutex first.
// The engine context's shared recursive lock is taken before a listener-list mutex (progress
// reports) and around deferred deletes, never under the request mutex.
#pragma once

#include "Util/ListenerList.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace Calliven
{
class BinaryFileRead;
class Context;
class DynamicObjectPoolBase;
class DynamicObjectPoolManager;
class ProgressItem;

class PoolObject
{
public:
    enum Status : std::int32_t
    {
        kUnloaded = 0,
        kLoading = 1,
        kLoaded = 2,
        kOutOfMemory = 3,
        kReadFailed = 4,
        kCancelled = 5,
    };

    static constexpr int kReadChunkBytes = 8192;

    /** Observer of loading pool objects: a user of sample data passes one when it asks for
        data. It is told when a watched object fails to load and when none of its watched
        objects is loading any more. A watched object may be destroyed on another thread while
        a listener is destroyed; destroy a listener only while no watched object changes its
        status on another thread (that notice detaches the listener before calling it). */
    class LoadStatusListener
    {
    public:
        /** progressItem (may be null, not owned) receives the bytes loaded for the watched
            objects. */
        explicit LoadStatusListener(ProgressItem* progressItem = nullptr) : mProgressItem(progressItem) {}
        /** Leaves the listener lists of the objects still watched; no callback. */
        virtual ~LoadStatusListener();

        LoadStatusListener(const LoadStatusListener&) = delete;
        LoadStatusListener& operator=(const LoadStatusListener&) = delete;

        /** The watched list has just become empty. Called on the thread that ended the load,
            or on the thread of a listener that began watching just after (see
            TellLateListenerOfLoad). */
        virtual void HandleLoadingFinished() = 0;
        /** A watched object ended its load with status 3 or 4. */
        virtual void HandleLoadFailed(PoolObject* object, Status status) = 0;
        /** Called before a load of object is requested: enters the object in the watched
            list and this listener in the object's listener list (each once) and adds the
            object's size to load to the watch counter. */
        virtual void StartListeningToLoadingPoolObject(PoolObject* object);

        /** The caller holds GetMutex(): detaches listener and object from each other; an
            emptied watched list resets the watch counter and shows 100 on the progress item. */
        void StopListeningToLoadingPoolObjectUnlocked(PoolObject* object);

        std::mutex& GetMutex() { return mMutex; }
        ProgressItem* GetProgressItem() const { return mProgressItem; }
        /** Snapshots, taken under the listener's mutex. */
        std::vector<PoolObject*> GetWatchedObjects() const;
        std::int32_t GetWatchCounter() const;

    private:
        friend class PoolObject;

        mutable std::mutex mMutex;
        ProgressItem* mProgressItem;
        std::vector<PoolObject*> mWatched;
        std::int32_t mWatchCounter = 0;
    };

    PoolObject() = default;
    /** Leaves the pool manager's suggestions, withdraws every load request for the object
        (cancelling immediate loads of it in other threads and waiting until no thread loads
        it) and leaves the watched lists of its listeners without calling them. Not on the
        sub-rate thread nor under the context's lock, which those loads may wait for (see
        BackgroundLoader.h). A subclass whose DoBackgroundLoad may be running calls
        BackgroundLoader::CancelAllLoadRequestsForDestructingObject(this) first thing in its own
        destructor, while its part of the object still exists. */
    virtual ~PoolObject();

    PoolObject(const PoolObject&) = delete;
    PoolObject& operator=(const PoolObject&) = delete;

    virtual void HandlePoolObjectInitialized() {}
    /** The pool's name and engine context (null without a pool). */
    virtual const char* GetPoolName() const;
    virtual Context* GetContext() const;
    /** Deletes the object from its pool (DynamicObjectPoolBase::DeleteObjectFromPool). */
    virtual void DeleteFromPool();
    /** Loads the data, watching cancel (may be null); returns 2, 3, 4 or 5. */
    virtual Status DoBackgroundLoad(std::atomic<bool>* cancel) = 0;
    virtual int GetSizeToLoadBytes() { return 0; }
    /** The deferred delete of a cancelled object marked delete-after-cancel; by default
        deletes the object. Called with the context's shared recursive lock held. */
    virtual void DoDeleteAfterCancel() { delete this; }

    /** Stores the status; statuses 2 to 5 tell every listener and detach it (failures 3 and 4
        through HandleLoadFailed, then HandleLoadingFinished for an emptied watched list). */
    void SetStatus(Status status);
    Status GetStatus() const { return Status(mStatus.load(std::memory_order_acquire)); }

    /** For a listener that began watching after its caller had looked at the status: when
        the object is loaded and the listener still watches it, the load ended before the
        listener arrived and nothing will tell it any more, so it is told and detached as
        SetStatus(kLoaded) would have done. Takes sStatusMutex unless called from a listener's
        callback of a status change on this thread, which holds it. */
    void TellLateListenerOfLoad(LoadStatusListener* listener);

    /** Adds bytes to the progress item of every listener, under the context's lock. */
    void NotifyLoadedBytes(int bytes);

    /** Reads size bytes at the file's position into destination in chunks of 8192 bytes, one
        read call each, reporting every chunk through NotifyLoadedBytes. True when every byte
        was read and cancel (may be null) is clear. */
    bool ReadFileWithProgress(BinaryFileRead& file, char* destination, int size, std::atomic<bool>* cancel);
    /** The same with any progress function. A cancel found set (before a chunk, after the
        last one, or at a failed read) reports the bytes not read once, so a total reaches its
        end; a failed read without cancel reports nothing more. Allocates nothing. */
    static bool ReadFileToSharedMemoryWithProgress(BinaryFileRead& file, char* destination, int size,
                                                   const std::function<void(int)>& progress,
                                                   std::atomic<bool>* cancel);

    DynamicObjectPoolBase* GetPool() const { return mPool; }
    void SetPool(DynamicObjectPoolBase* pool) { mPool = pool; }
    std::int64_t GetID() const { return mID; }
    void SetID(std::int64_t id) { mID = id; }

    std::atomic<std::int32_t>& GetUseCount() { return mUseCount; }
    bool IsDeleteAfterCancel() const { return mDeleteAfterCancel.load(std::memory_order_acquire); }
    void SetDeleteAfterCancel(bool value) { mDeleteAfterCancel.store(value, std::memory_order_release); }

    size_t GetNumListeners() const
    {
        const auto* listeners = mListeners.load(std::memory_order_acquire);
        return listeners != nullptr ? listeners->GetNumListeners() : 0;
    }
    bool HasListener(const LoadStatusListener* listener) const
    {
        const auto* listeners = mListeners.load(std::memory_order_acquire);
        return listeners != nullptr && listeners->Contains(listener);
    }

    /** Serialises every status change together with the notifications it causes. */
    static std::mutex sStatusMutex;

protected:
    /** For subclasses whose data is in memory from the start (status 2). */
    void InitStatus(Status status) { mStatus.store(status, std::memory_order_release); }

private:
    friend class DynamicObjectPoolManager;
    using ListenerListType = ListenerList<LoadStatusListener>;

    /** The listener list, made by the first listener to arrive. Any thread. */
    ListenerListType& GetOrMakeListeners();
    /** Under sStatusMutex: detaches the listener and tells it of the end of the load (status
        2 to 5), and that it finished when it watches nothing else. */
    void TellListenerOfEnd(LoadStatusListener* listener, Status status);

    DynamicObjectPoolBase* mPool = nullptr;
    std::int64_t mID = -1;
    std::atomic<std::int32_t> mUseCount{0};
    std::atomic<std::int32_t> mStatus{kUnloaded};
    // Made on the first listener's arrival and kept until the object goes: a bank holds
    // hundreds of thousands of objects, few of which are ever watched, and each would carry
    // and destroy a mutex and a condition variable for nothing.
    std::atomic<ListenerListType*> mListeners{nullptr};
    // Links of the pool manager's suggestion list, guarded by the context's shared lock.
    PoolObject* mOlder = nullptr;
    PoolObject* mNewer = nullptr;
    // Last, so that a subclass's small members fill the padding after it (the start caches of
    // a bank number in the hundreds of thousands).
    std::atomic<bool> mDeleteAfterCancel{false};
};
} // namespace Calliven
