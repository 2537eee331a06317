// Producers, consumer and stall handling of the sub-rate task queue.
#include "Engine/SubrateTransactionFifo.h"

#include "Util/Thread.h"


#include <algorithm>

namespace Calliven
{
SubrateTransactionFifo::SubrateTransactionFifo(int timeoutMilliseconds) : mTimeoutMilliseconds(timeoutMilliseconds)
{
    for (auto& slot : mSlots)
        slot.store(nullptr);
}

SubrateTransactionFifo::~SubrateTransactionFifo() = default;

void SubrateTransactionFifo::ClearStalled()
{
    std::lock_guard<std::mutex> producer(mProducerMutex);
    std::lock_guard<std::mutex> stall(mStallMutex);
    mStalled.store(false, std::memory_order_release);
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
        task();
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
    std::lock_guard<std::mutex> stall(mStallMutex);
    mStalled.store(true, std::memory_order_release);
    task();
}

void SubrateTransactionFifo::AddTransactionAndWaitForCompletion(const std::function<void()>& task)
{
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
            task();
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
                task();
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
        std::lock_guard<std::mutex> stall(mStallMutex);
        // The consumer holds the stall mutex from taking an entry until it signals, so
        // either the task has run by now or its entry is still in slot w.
        if (!completion.tryWait(0))
        {
            mStalled.store(true, std::memory_order_release);
            mSlots[w].exchange(nullptr);
            task();
            return;
        }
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
        std::lock_guard<std::mutex> stall(mStallMutex);
        if (!IsEmpty())
        {
            mStalled.store(true, std::memory_order_release);
            while (mReadIndex.load() != mWriteIndex.load())
            {
                const int r = mReadIndex.load();
                SubrateTransaction* pending = mSlots[r].exchange(nullptr);
                mReadIndex.exchange(Next(r));
                if (pending != nullptr)
                    pending->RunAndSignal();
            }
        }
    }

    task();
}

int SubrateTransactionFifo::ProcessPendingTransactions()
{
    int ran = 0;
    int r = mReadIndex.load();
    int n = mWriteIndex.load() - r;
    if (n < 0)
        n += kMaxSlotIndex + 1;
    for (; n > 0; --n)
    {
        // Held from taking the entry until its completion is signalled, so a caller that
        // timed out never runs the same task as well.
        std::lock_guard<std::mutex> stall(mStallMutex);
        r = mReadIndex.load();
        if (r == mWriteIndex.load())
            break; // a drain took them meanwhile
        SubrateTransaction* pending = mSlots[r].exchange(nullptr);
        mReadIndex.exchange(Next(r));
        if (pending != nullptr)
        {
            pending->RunAndSignal();
            ++ran;
        }
    }
    return ran;
}
} // namespace Calliven
