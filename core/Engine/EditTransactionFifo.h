// Fire-and-forget tasks to the engine's edit thread.
//
// Any thread queues a task for the edit thread; the call never runs the task and never
// waits. The engine thread pushes into its own lock-free ring, a thread that registered a
// private ring pushes into that one, every other thread into one ring behind a mutex. Each
// ring holds 255 tasks; a task that finds its ring full is dropped. The edit thread takes
// tasks from all rings with ProcessPendingTransactions.
//
// A task is a std::function, which allocates for anything larger than two pointers; engine
// threads queue small trivially copyable tasks with AddInlineWriteTransactionForObjectID,
// which keeps them inside the ring's slot and so never allocates.
//
// A task queued for an object id runs only while the object map lists the id (and the object
// has not been withdrawn for its deletion), and the object
// stays alive until the task has returned (the sub-rate work it waits for included): code
// that deletes a server object first withdraws its subtree's ids (ServerObject::
// FinishQueuedWorkOfSubtree), which waits here for a task of one of them that already runs.
#pragma once

#include "Threading/Fifo.h"
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

namespace Calliven
{
class Context;
class ServerObject;

/** One queued edit task: the context, the object it concerns (0 for none) and the task,
    either a function object or an inline task stored in the transaction itself. */
struct EditTransaction
{
    static constexpr std::size_t kMaxInlineTaskBytes = 32;

    Context* mContext = nullptr;
    std::uint64_t mObjectID = 0;
    std::function<void()> mTask;
    /** Runs the inline task held in mInlineTask; null when the task is mTask. */
    void (*mRunInlineTask)(const void* task) = nullptr;
    alignas(alignof(std::max_align_t)) unsigned char mInlineTask[kMaxInlineTaskBytes] = {};
};

class EditTransactionFifo
{
public:
    static constexpr int kMaxSlotIndex = 255;
    using LockFreeRing = SingleProducerSingleConsumerLockFreeFifo<EditTransaction, kMaxSlotIndex>;
    using LockingRing = LockingMultiProducerSingleConsumerFifo<EditTransaction, kMaxSlotIndex>;

    explicit EditTransactionFifo(Context* context);
    ~EditTransactionFifo();

    EditTransactionFifo(const EditTransactionFifo&) = delete;
    EditTransactionFifo& operator=(const EditTransactionFifo&) = delete;

    /** Queues the task for the edit thread on behalf of the object (null: no object). A
        full ring drops the task unrun. Any thread; never blocks for long. */
    void AddWriteTransaction(ServerObject* object, std::function<void()>&& task);

    /** As AddWriteTransaction for an object id (0: none); returns false when the task was
        dropped because its ring was full. Any thread. */
    bool AddWriteTransactionForObjectID(std::uint64_t objectID, std::function<void()>&& task);

    /** As AddWriteTransactionForObjectID for a task that travels inside the queue's slot: a
        trivially copyable function object of at most EditTransaction::kMaxInlineTaskBytes.
        Never allocates, so engine threads may queue tasks this way on their tick. */
    template <typename Task>
    bool AddInlineWriteTransactionForObjectID(std::uint64_t objectID, const Task& task)
    {
        static_assert(std::is_trivially_copyable<Task>::value && std::is_trivially_destructible<Task>::value,
                      "an inline task is copied bytewise and never destroyed");
        static_assert(sizeof(Task) <= EditTransaction::kMaxInlineTaskBytes
                          && alignof(Task) <= alignof(std::max_align_t),
                      "an inline task must fit the transaction's storage");
        EditTransaction transaction;
        transaction.mContext = mContext;
        transaction.mObjectID = objectID;
        ::new (static_cast<void*>(transaction.mInlineTask)) Task(task);
        transaction.mRunInlineTask = [](const void* stored) { (*static_cast<const Task*>(stored))(); };
        return Push(std::move(transaction));
    }

    /** Names the engine thread that pushes without any lock. Called by that thread itself
        before it first pushes (the sub-rate thread does so when it starts), ClearEngineThreadID
        when it ends. */
    void SetEngineThreadID(pthread_t id);
    void ClearEngineThreadID();

    /** Gives the calling thread a private lock-free ring into this queue (nothing when it has
        one already). The thread must call UnregisterCallingThreadFifo before it ends. */
    void RegisterCallingThreadFifo();

    /** Withdraws the calling thread's private ring; its later tasks go to the shared ring,
        and the edit thread still runs what the private ring holds. */
    void UnregisterCallingThreadFifo();

    /** Runs the tasks queued so far, oldest first per ring: the engine ring, the private
        rings, then the shared ring. A task whose object id no longer names a live object is
        skipped (its object was deleted after queueing). Returns the number of tasks run.
        Edit thread only (the single consumer). */
    int ProcessPendingTransactions();

    /** Returns once no task for any of the ids runs (nor can start: the caller has taken
        withdrawn the ids' objects under the object map's lock before). Returns at once on the edit
        thread itself, where such a task is the caller. Any thread but the sub-rate thread
        (a running task may wait for that one). */
    void WaitUntilNoTaskRunsFor(const std::vector<std::uint64_t>& objectIDs);

    /** True when any ring holds a task (a snapshot). Any thread. */
    bool HasPendingTransactions() const;

    /** Tasks dropped because their ring was full, since construction. Any thread. */
    std::uint64_t GetNumDroppedTransactions() const { return mNumDropped.load(std::memory_order_relaxed); }

    Context* GetContext() const { return mContext; }

private:
    struct ThreadFifo
    {
        std::atomic<EditTransactionFifo*> mOwner{nullptr};
        LockFreeRing mRing;
    };

    bool Push(EditTransaction&& transaction);
    int Drain(LockFreeRing& ring);
    int Drain(LockingRing& ring);
    bool Run(EditTransaction& transaction);

    Context* const mContext;
    LockFreeRing mEngineFifo;
    LockingRing mLockingFifo;
    std::atomic<bool> mHasEngineThread{false};
    std::atomic<pthread_t> mEngineThreadID{};

    // The object whose task runs now (0: none) and the thread running it; set under the object
    // map's lock, cleared under mRunningMutex, which WaitUntilNoTaskRunsFor waits on.
    std::atomic<std::uint64_t> mRunningObjectID{0};
    std::atomic<pthread_t> mRunningThreadID{};
    std::mutex mRunningMutex;
    std::condition_variable mTaskFinished;

    mutable std::mutex mThreadFifosMutex;
    std::vector<std::shared_ptr<ThreadFifo>> mThreadFifos;
    std::atomic<std::uint64_t> mNumDropped{0};

    /** The calling thread's private ring, or null. Shared with the queue, so a queue that
        goes away first leaves the thread an orphaned ring it no longer pushes into. */
    static thread_local std::shared_ptr<ThreadFifo> mThreadFifo;
};
} // namespace Calliven
