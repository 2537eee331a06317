// Producers, consumer and stall handling of the sub-rate task queue.
#include "Engine/SubrateTransactionFifo.h"

#include "Util/Thread.h"


#include <algorithm>
#include <thread>

namespace Calliven
{
namespace
{
/** The queue whose task this thread is running now (as the consumer or in its caller). */
thread_local const SubrateTransactionFifo* tRunningTaskOf = nullptr;

/** Marks the thread as running a task of the queue for the scope's lifetime. */
class RunningTaskScope
{
public:
    explicit RunningTaskScope(const SubrateTransactionFifo* fifo) : mPrevious(tRunningTaskOf) { tRunningTaskOf = fifo; }
    ~RunningTaskScope() { tRunningTaskOf = mPrevious; }
    RunningTaskScope(const RunningTaskScope&) = delete;
    RunningTaskScope& operator=(const RunningTaskScope&) = delete;

private:
    const SubrateTransactionFifo* mPrevious;
};

/** Runs the task in this thread, marked as running a task of the queue. */
void RunTaskOf(const SubrateTransactionFifo* fifo, const std::function<void()>& task)
{
    RunningTaskScope scope(fifo);
    task();
}
} // namespace

SubrateTransactionFifo::SubrateTransactionFifo(int timeoutMilliseconds) : mTimeoutMilliseconds(timeoutMilliseconds)
{
    for (auto& slot : mSlots)
        slot.store(nullptr);
}

SubrateTransactionFifo::~SubrateTransactionFifo() = default;

void SubrateTransactionFifo::ClearStalled()
{
    std::lock_guard<std::mutex> producer(mProducerMutex);
    mStalled.store(false, std::memory_order_release);
}

void SubrateTransactionFifo::BeginConsumingWaiting()
{
    while (mConsuming.exchange(true, std::memory_order_acquire))
        std::this_thread::yield();
}

void SubrateTransactionFifo::EndConsuming()
{
    mConsuming.store(false, std::memory_order_release);
}

void SubrateTransactionFifo::RunConsuming(const std::function<void()>& task)
{
    BeginConsumingWaiting();
    struct End
    {
        SubrateTransactionFifo& mFifo;
        ~End() { mFifo.EndConsuming(); }
    } end{*this};
    RunTaskOf(this, task);
}

void SubrateTransactionFifo::SetShuttingDown(bool shuttingDown)
{
    mShuttingDown.store(shuttingDown, std::memory_order_release);
    // A producer checks the flag under the producer mutex and queues before releasing it.
    std::lock_guard<std::mutex> producer(mProducerMutex);
}

bool SubrateTransactionFifo::ProcessFunctionIfShuttingDownOrStalled(const std::function<void()>& task)
{
    if (mShuttingDown.load(std::memory_order_acquire))
    {
        std::lock_guard<std::mutex> producer(mProducerMutex);
        RunTaskOf(this, task);
        return true;
    }
    if (mStalled.load(std::memory_order_acquire))
    {
        std::lock_guard<std::mutex> producer(mProducerMutex);
        RunStalled(task);
        return true;
    }
    return false;
}

void SubrateTransactionFifo::RunStalled(const std::function<void()>& task)
{
    mStalled.store(true, std::memory_order_release);
    RunConsuming(task);
}

void SubrateTransactionFifo::AddTransactionAndWaitForCompletion(const std::function<void()>& task)
{
    // Asked from inside one of our own tasks (one edit that releases more on the way): the
    // caller is where the task would run anyway, and queueing would wait for itself.
    if (tRunningTaskOf == this)
    {
        task();
        return;
    }
    if (ProcessFunctionIfShuttingDownOrStalled(task))
        return;

    SubrateTransactionCompletion completion;
    SubrateTransaction transaction(&completion, &task);
    const int timeout = mTimeoutMilliseconds.load();
    int w = 0;
    {
        std::unique_lock<std::mutex> producer(mProducerMutex);
        // A drain or a timed-out caller may have given up on the sub-rate thread while we
        // waited for the mutex.
        if (mShuttingDown.load(std::memory_order_acquire))
        {
            RunTaskOf(this, task);
            return;
        }
        if (mStalled.load(std::memory_order_acquire))
        {
            RunStalled(task);
            return;
        }

        w = mWriteIndex.load();
        int waited = 0;
        while (Next(w) == mReadIndex.load())
        {
            // A ring that stays full for the whole time-out means the sub-rate thread does
            // not answer: give up on it as a timed-out wait does.
            if (timeout > 0 && waited >= timeout)
            {
                RunStalled(task);
                return;
            }
            Thread::Sleep(1);
            ++waited;
            if (mShuttingDown.load(std::memory_order_acquire))
            {
                RunTaskOf(this, task);
                return;
            }
            if (mStalled.load(std::memory_order_acquire))
            {
                RunStalled(task);
                return;
            }
        }
        mSlots[w].exchange(&transaction);
        mWriteIndex.exchange(Next(w));
    }

    if (timeout == 0)
        completion.wait();
    else if (!completion.tryWait(timeout))
    {
        // Whoever takes the entry out of its slot runs it: the consumer, or we withdraw it
        // here. Only our own entry is taken back (the slot may hold a later one by now).
        SubrateTransaction* expected = &transaction;
        if (mSlots[w].compare_exchange_strong(expected, nullptr))
        {
            mStalled.store(true, std::memory_order_release);
            RunConsuming(task);
            return;
        }
        // The consumer has taken it and runs it now.
        completion.wait();
    }
    if (transaction.mException)
        std::rethrow_exception(transaction.mException);
}

void SubrateTransactionFifo::DrainFifoAndPreventAddingNewTransactionsWhileProcessing(const std::function<void()>& task)
{
    std::lock_guard<std::mutex> producer(mProducerMutex);

    const int looks = std::max(mTimeoutMilliseconds.load(), 1);
    for (int i = 0; i < looks; ++i)
    {
        if (IsEmpty() || mStalled.load(std::memory_order_acquire) || mShuttingDown.load(std::memory_order_acquire))
            break;
        Thread::Sleep(1);
    }

    if (!IsEmpty())
    {
        // Takes the consumer's part: the sub-rate thread skips its tasks meanwhile.
        RunConsuming([this] {
            if (IsEmpty())
                return;
            mStalled.store(true, std::memory_order_release);
            while (mReadIndex.load() != mWriteIndex.load())
            {
                const int r = mReadIndex.load();
                SubrateTransaction* pending = mSlots[r].exchange(nullptr);
                mReadIndex.exchange(Next(r));
                if (pending != nullptr)
                {
                    RunningTaskScope scope(this);
                    pending->RunAndSignal();
                }
            }
        });
    }

    RunTaskOf(this, task);
}

int SubrateTransactionFifo::ProcessPendingTransactions()
{
    // Never waits: while a drain or a caller that gave up on this thread runs tasks, they
    // are left for the next tick.
    if (mConsuming.exchange(true, std::memory_order_acquire))
        return 0;
    int ran = 0;
    int r = mReadIndex.load();
    int n = mWriteIndex.load() - r;
    if (n < 0)
        n += kMaxSlotIndex + 1;
    for (; n > 0; --n)
    {
        r = mReadIndex.load();
        // Taken out of the slot before it runs, so a caller that timed out meanwhile finds
        // it gone and waits for it instead of running it as well.
        SubrateTransaction* pending = mSlots[r].exchange(nullptr);
        mReadIndex.exchange(Next(r));
        if (pending != nullptr)
        {
            RunningTaskScope scope(this);
            pending->RunAndSignal();
            ++ran;
        }
    }
    EndConsuming();
    return ran;
}
} // namespace Calliven
