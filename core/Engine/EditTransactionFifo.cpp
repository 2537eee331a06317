// Producers and the consumer of the edit thread's task rings.
#include "Engine/EditTransactionFifo.h"

#include "Util/Thread.h"

#include "Object/ObjectMap.h"
#include "Object/ServerObject.h"

#include <algorithm>

namespace Calliven
{
thread_local std::shared_ptr<EditTransactionFifo::ThreadFifo> EditTransactionFifo::mThreadFifo;

EditTransactionFifo::EditTransactionFifo(Context* context) : mContext(context) {}

EditTransactionFifo::~EditTransactionFifo()
{
    // Threads still registered keep their ring alive but stop pushing into it.
    std::lock_guard<std::mutex> lock(mThreadFifosMutex);
    for (auto& fifo : mThreadFifos)
        fifo->mOwner.store(nullptr, std::memory_order_release);
}

void EditTransactionFifo::AddWriteTransaction(ServerObject* object, std::function<void()>&& task)
{
    Push(EditTransaction{mContext, object != nullptr ? object->GetObjectID() : 0, std::move(task)});
}

bool EditTransactionFifo::AddWriteTransactionForObjectID(std::uint64_t objectID, std::function<void()>&& task)
{
    return Push(EditTransaction{mContext, objectID, std::move(task)});
}

void EditTransactionFifo::SetEngineThreadID(pthread_t id)
{
    mEngineThreadID.store(id, std::memory_order_release);
    mHasEngineThread.store(true, std::memory_order_release);
}

void EditTransactionFifo::ClearEngineThreadID()
{
    mHasEngineThread.store(false, std::memory_order_release);
}

bool EditTransactionFifo::Push(EditTransaction&& transaction)
{
    bool queued;
    if (mHasEngineThread.load(std::memory_order_acquire)
        && pthread_equal(mEngineThreadID.load(std::memory_order_acquire), Thread::GetCurrentThreadID()))
        queued = mEngineFifo.Push(std::move(transaction));
    else if (mThreadFifo != nullptr && mThreadFifo->mOwner.load(std::memory_order_acquire) == this)
        queued = mThreadFifo->mRing.Push(std::move(transaction));
    else
        queued = mLockingFifo.Push(std::move(transaction));

    if (!queued)
        mNumDropped.fetch_add(1, std::memory_order_relaxed);
    return queued;
}

void EditTransactionFifo::RegisterCallingThreadFifo()
{
    if (mThreadFifo != nullptr && mThreadFifo->mOwner.load(std::memory_order_acquire) == this)
        return;
    auto fifo = std::make_shared<ThreadFifo>();
    fifo->mOwner.store(this, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(mThreadFifosMutex);
        mThreadFifos.push_back(fifo);
    }
    mThreadFifo = std::move(fifo);
}

void EditTransactionFifo::UnregisterCallingThreadFifo()
{
    if (mThreadFifo == nullptr || mThreadFifo->mOwner.load(std::memory_order_acquire) != this)
        return;
    // The ring stays listed until the edit thread has run what it holds; it only stops
    // taking new tasks. The edit thread drops it once it is empty.
    mThreadFifo->mOwner.store(nullptr, std::memory_order_release);
    mThreadFifo = nullptr;
}

bool EditTransactionFifo::Run(EditTransaction& transaction)
{
    if (transaction.mObjectID != 0)
    {
        CurrentObjectMap* map = CurrentObjectMap::GetExistingInstance();
        if (map == nullptr)
            return false;
        // Published under the map's lock: whoever withdraws the id afterwards (under the same
        // lock) sees that its task runs and waits for it to finish.
        std::lock_guard<std::recursive_mutex> lock(map->GetMutex());
        const ServerObject* object = map->Get(transaction.mObjectID);
        if (object == nullptr || object->IsWithdrawnFromEditTasks())
            return false;
        mRunningThreadID.store(Thread::GetCurrentThreadID(), std::memory_order_relaxed);
        mRunningObjectID.store(transaction.mObjectID, std::memory_order_seq_cst);
    }
    struct FinishRunning
    {
        EditTransactionFifo& mFifo;
        bool mActive;
        ~FinishRunning()
        {
            if (!mActive)
                return;
            {
                std::lock_guard<std::mutex> lock(mFifo.mRunningMutex);
                mFifo.mRunningObjectID.store(0, std::memory_order_seq_cst);
            }
            mFifo.mTaskFinished.notify_all();
        }
    } finish{*this, transaction.mObjectID != 0};

    if (transaction.mRunInlineTask != nullptr)
        transaction.mRunInlineTask(transaction.mInlineTask);
    else if (transaction.mTask)
        transaction.mTask();
    return true;
}

void EditTransactionFifo::WaitUntilNoTaskRunsFor(const std::vector<std::uint64_t>& objectIDs)
{
    const auto runsOneOfThem = [this, &objectIDs] {
        const std::uint64_t running = mRunningObjectID.load(std::memory_order_seq_cst);
        return running != 0 && std::find(objectIDs.begin(), objectIDs.end(), running) != objectIDs.end();
    };
    if (!runsOneOfThem())
        return;
    // A task that deletes objects, its own among them, must not wait for itself.
    if (pthread_equal(mRunningThreadID.load(std::memory_order_relaxed), Thread::GetCurrentThreadID()))
        return;
    std::unique_lock<std::mutex> lock(mRunningMutex);
    mTaskFinished.wait(lock, [&] { return !runsOneOfThem(); });
}

namespace
{
// Runs what is queued now, not more: a task that queues another one must not keep the
// caller here.
template <class Ring, class RunTask>
int DrainQueuedNow(Ring& ring, RunTask run)
{
    int ran = 0;
    for (int n = ring.GetNumEntries(); n > 0; --n)
    {
        EditTransaction transaction;
        if (!ring.Pop(transaction))
            break;
        ran += run(transaction) ? 1 : 0;
    }
    return ran;
}
} // namespace

int EditTransactionFifo::Drain(LockFreeRing& ring)
{
    return DrainQueuedNow(ring, [this](EditTransaction& transaction) { return Run(transaction); });
}

int EditTransactionFifo::Drain(LockingRing& ring)
{
    return DrainQueuedNow(ring, [this](EditTransaction& transaction) { return Run(transaction); });
}

int EditTransactionFifo::ProcessPendingTransactions()
{
    int ran = Drain(mEngineFifo);
    // A copy of the list, so that tasks may register or withdraw private rings meanwhile;
    // the shared pointers keep withdrawn rings alive until we are done with them.
    std::vector<std::shared_ptr<ThreadFifo>> fifos;
    {
        std::lock_guard<std::mutex> lock(mThreadFifosMutex);
        fifos = mThreadFifos;
    }
    bool anyWithdrawn = false;
    for (auto& fifo : fifos)
    {
        ran += Drain(fifo->mRing);
        anyWithdrawn = anyWithdrawn || fifo->mOwner.load(std::memory_order_acquire) != this;
    }
    if (anyWithdrawn)
    {
        std::lock_guard<std::mutex> lock(mThreadFifosMutex);
        mThreadFifos.erase(std::remove_if(mThreadFifos.begin(), mThreadFifos.end(),
                                          [this](const std::shared_ptr<ThreadFifo>& f) {
                                              return f->mOwner.load(std::memory_order_acquire) != this
                                                  && f->mRing.IsEmpty();
                                          }),
                           mThreadFifos.end());
    }
    ran += Drain(mLockingFifo);
    return ran;
}

bool EditTransactionFifo::HasPendingTransactions() const
{
    if (!mEngineFifo.IsEmpty() || !mLockingFifo.IsEmpty())
        return true;
    std::lock_guard<std::mutex> lock(mThreadFifosMutex);
    return std::any_of(mThreadFifos.begin(), mThreadFifos.end(),
                       [](const std::shared_ptr<ThreadFifo>& f) { return !f->mRing.IsEmpty(); });
}
} // namespace Calliven
