// Producers, consumer and stall handling of the sub-rate task queue.
#include "Engine/SubrateTransactionFifo.h"

#include "Util/Thread.h"

#include <Poco/Logger.h>

#include <algorithm>
#include <cassert>
#include <string>
#include <thread>

namespace Calliven
{
namespace
{
/** The queue whose task this thread is running now (as the consumer or in its caller). */
thread_local const SubrateTransactionFifo* tRunningTaskOf = nullptr;
/** Whether that task runs with no tick beside it (on the consumer, or while shutting down). */
thread_local bool tRunningBetweenTicks = false;
/** The queue whose consumer's part this thread holds while it runs a given-up task. */
thread_local const SubrateTransactionFifo* tConsumingOf = nullptr;
/** The queue whose producer mutex this thread holds for a whole drain. */
thread_local const SubrateTransactionFifo* tProducerOf = nullptr;
/** The queue whose consumer this thread is (the sub-rate thread for its life, a caller of Tick
    for the tick's). */
thread_local const SubrateTransactionFifo* tConsumerOf = nullptr;
/** The queue whose tick's work this thread runs now (SubrateThread::Tick). */
thread_local const SubrateTransactionFifo* tTickWorkOf = nullptr;
/** Tasks this thread has put into a ring. */
thread_local std::uint64_t tTasksQueued = 0;

/** Sets a thread-local value for the scope's lifetime. */
template <typename T>
class ThreadValueScope
{
public:
    ThreadValueScope(T& value, T now) : mValue(value), mPrevious(value) { mValue = now; }
    ~ThreadValueScope() { mValue = mPrevious; }
    ThreadValueScope(const ThreadValueScope&) = delete;
    ThreadValueScope& operator=(const ThreadValueScope&) = delete;

private:
    T& mValue;
    T mPrevious;
};

/** Marks the thread as running a task of the queue for the scope's lifetime. */
class RunningTaskScope
{
public:
    RunningTaskScope(const SubrateTransactionFifo* fifo, bool betweenTicks)
        : mFifo(tRunningTaskOf, fifo), mBetweenTicks(tRunningBetweenTicks, betweenTicks)
    {
    }

private:
    ThreadValueScope<const SubrateTransactionFifo*> mFifo;
    ThreadValueScope<bool> mBetweenTicks;
};

/** Runs the task in this thread, marked as running a task of the queue. */
void RunTaskOf(const SubrateTransactionFifo* fifo, const std::function<void()>& task, bool betweenTicks)
{
    RunningTaskScope scope(fifo, betweenTicks);
    task();
}

/** A request of the consumer thread that can neither run nor wait: a programming error, stopped
    in checked builds, logged and thrown in every build (never a silent hang). */
[[noreturn]] void RefuseSubrateRequest(const char* what)
{
    Poco::Logger::get("Calliven.Engine").error(std::string("Sub-rate request refused: ") + what);
    assert(!"a sub-rate request that can neither run nor wait");
    throw SubrateRequestRefused(what);
}
} // namespace

SubrateTransactionFifo::SubrateTransactionFifo(int timeoutMilliseconds) : mTimeoutMilliseconds(timeoutMilliseconds)
{
    for (auto& slot : mSlots)
        slot.store(nullptr);
}

SubrateTransactionFifo::~SubrateTransactionFifo() = default;

std::uint64_t SubrateTransactionFifo::GetNumTasksQueuedByThisThread()
{
    return tTasksQueued;
}

void SubrateTransactionFifo::ClearStalled()
{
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
    ThreadValueScope<const SubrateTransactionFifo*> consuming(tConsumingOf, this);
    RunTaskOf(this, task, false);
}

void SubrateTransactionFifo::SetShuttingDown(bool shuttingDown)
{
    if (!shuttingDown)
    {
        // Cleared under the mutex: a drain that holds it meanwhile runs as while shutting down
        // (no caller can queue for a thread that has not started yet), and a caller that sees
        // the flag cleared queues only after the drain, for the thread about to start.
        std::lock_guard<std::mutex> producer(mProducerMutex);
        mShuttingDown.store(false, std::memory_order_release);
        return;
    }
    // Set before the mutex is taken: a drain that holds it waiting for queued tasks sees the
    // flag and ends. A producer checks the flag under the mutex and queues before releasing it;
    // the tasks a drain's own tasks queue meanwhile are run here, as the consumer (no sub-rate
    // thread runs any more), so the drain ends and gives the mutex back.
    mShuttingDown.store(true, std::memory_order_release);
    std::unique_lock<std::mutex> producer(mProducerMutex, std::try_to_lock);
    while (!producer.owns_lock())
    {
        if (ProcessPendingTransactions() == 0)
            std::this_thread::yield();
        producer.try_lock();
    }
}

void SubrateTransactionFifo::ConsumerThreadScope::Enter(const SubrateTransactionFifo* fifo)
{
    mPrevious = tConsumerOf;
    tConsumerOf = fifo;
}

void SubrateTransactionFifo::ConsumerThreadScope::Leave()
{
    tConsumerOf = mPrevious;
}

void SubrateTransactionFifo::TickWorkScope::Enter(const SubrateTransactionFifo* fifo)
{
    mPrevious = tTickWorkOf;
    tTickWorkOf = fifo;
}

void SubrateTransactionFifo::TickWorkScope::Leave()
{
    tTickWorkOf = mPrevious;
}

bool SubrateTransactionFifo::IsConsumerThread() const
{
    return tConsumerOf == this;
}

bool SubrateTransactionFifo::ProcessFunctionIfShuttingDownOrStalled(const std::function<void()>& task)
{
    if (mShuttingDown.load(std::memory_order_acquire))
    {
        std::unique_lock<std::mutex> producer(mProducerMutex, std::defer_lock);
        if (tProducerOf != this)
            producer.lock();
        RunTaskOf(this, task, true);
        return true;
    }
    if (mStalled.load(std::memory_order_acquire))
    {
        // Given-up tasks exclude each other and the sub-rate thread's batch by the consumer's
        // part, not by the producer mutex: one that asks for a task that must run between
        // ticks can still queue it.
        RunConsuming(task);
        return true;
    }
    return false;
}

void SubrateTransactionFifo::AddTransactionAndWaitForCompletion(const std::function<void()>& task)
{
    Add(task, false);
}

void SubrateTransactionFifo::AddTransactionAndWaitBetweenTicks(const std::function<void()>& task)
{
    Add(task, true);
}

void SubrateTransactionFifo::Add(const std::function<void()>& task, bool betweenTicks)
{
    // Asked from inside one of our own tasks (one edit that releases more on the way): the
    // caller is where the task would run anyway, and queueing would wait for itself. Only a
    // task that must not run beside a tick is queued from a task that does.
    if (tRunningTaskOf == this && (!betweenTicks || tRunningBetweenTicks))
    {
        task();
        return;
    }
    // The consumer outside its tasks would wait for itself.
    if (tConsumerOf == this)
    {
        RunOnConsumer(task, betweenTicks);
        return;
    }
    if (!betweenTicks && ProcessFunctionIfShuttingDownOrStalled(task))
        return;

    // A given-up task that queues this one lets the sub-rate thread (or a drain) take the
    // consumer's part while it waits, from before it takes the producer mutex: a drain takes
    // the two the other way round, and the sub-rate thread must be free to empty a full ring.
    // Only a task that must run between ticks gets here from inside a given-up task.
    const bool wasConsuming = tConsumingOf == this;
    if (wasConsuming)
        EndConsuming();
    struct Resume
    {
        SubrateTransactionFifo& mFifo;
        bool mConsume;
        ~Resume()
        {
            if (mConsume)
                mFifo.BeginConsumingWaiting();
        }
    } resume{*this, wasConsuming};

    SubrateTransactionCompletion completion;
    SubrateTransaction transaction(&completion, &task);
    const int timeout = betweenTicks ? 0 : mTimeoutMilliseconds.load();
    int w = 0;
    {
        // A drain holds the mutex for its whole task; a task it runs queues under its hold.
        std::unique_lock<std::mutex> producer(mProducerMutex, std::defer_lock);
        if (tProducerOf != this)
            producer.lock();
        // No tick runs once the queue shuts down; a drain or a timed-out caller may have given
        // up on the sub-rate thread while we waited for the mutex.
        auto ranElsewhere = [&] {
            if (mShuttingDown.load(std::memory_order_acquire))
            {
                RunTaskOf(this, task, true);
                return true;
            }
            if (!betweenTicks && mStalled.load(std::memory_order_acquire))
            {
                if (producer.owns_lock())
                    producer.unlock();
                RunConsuming(task);
                return true;
            }
            return false;
        };
        if (ranElsewhere())
            return;

        w = mWriteIndex.load();
        int waited = 0;
        while (Next(w) == mReadIndex.load())
        {
            // A ring that stays full for the whole time-out means the sub-rate thread does
            // not answer: an ordinary edit gives up on it as a timed-out wait does.
            if (timeout > 0 && waited >= timeout)
            {
                mStalled.store(true, std::memory_order_release);
                if (producer.owns_lock())
                    producer.unlock();
                RunConsuming(task);
                return;
            }
            Thread::Sleep(1);
            ++waited;
            if (ranElsewhere())
                return;
        }
        if (betweenTicks)
            mBetweenTicksQueued.fetch_add(1);
        mSlots[w].exchange(&transaction);
        mWriteIndex.exchange(Next(w));
        ++tTasksQueued;
    }

    struct Unqueued
    {
        SubrateTransactionFifo& mFifo;
        bool mBetweenTicks;
        ~Unqueued()
        {
            if (mBetweenTicks)
                mFifo.mBetweenTicksQueued.fetch_sub(1);
        }
    } unqueued{*this, betweenTicks};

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

void SubrateTransactionFifo::RunOnConsumer(const std::function<void()>& task, bool betweenTicks)
{
    struct End
    {
        SubrateTransactionFifo& mFifo;
        ~End() { mFifo.EndConsuming(); }
    };
    if (tTickWorkOf == this)
    {
        // In the middle of the tick's work (the smoother's walk of its list, the engine's
        // control-rate work): what swaps or frees what a tick reads must not run here, and
        // nothing here may wait for the consumer's part, since a given-up task that holds it
        // may wait for this very tick to end.
        if (betweenTicks)
            RefuseSubrateRequest("a task between ticks asked inside the sub-rate thread's tick work");
        // An ordinary edit may run beside a tick: here it runs holding the consumer's part, as a
        // given-up task does, so that no other given-up task runs beside it.
        if (mConsuming.exchange(true, std::memory_order_acquire))
            RefuseSubrateRequest("an ordinary task asked inside the sub-rate thread's tick work while a task "
                                 "given up on that thread holds the consumer's part");
        const End end{*this};
        RunTaskOf(this, task, false);
        return;
    }
    // Between ticks: the task runs as the batch would run it, never beside a drain's task (which
    // holds the producer mutex) nor beside a given-up task (which holds the consumer's part).
    // The mutex is only tried, running the queued tasks between the tries: its holder may wait
    // for this thread to take what it queued (a drain's task that queues, a producer at a full
    // ring). The part is then waited for: a holder never waits for this thread while it holds
    // it (a given-up task gives it up before it queues; a drain, the only one to hold both, is
    // over while this thread holds the mutex), and no tick runs whose end it could wait for.
    std::unique_lock<std::mutex> producer(mProducerMutex, std::defer_lock);
    if (tProducerOf != this)
        while (!producer.try_lock())
            if (ProcessPendingTransactions() == 0)
                std::this_thread::yield();
    BeginConsumingWaiting();
    const End end{*this};
    RunTaskOf(this, task, true);
}

void SubrateTransactionFifo::DrainFifoAndPreventAddingNewTransactionsWhileProcessing(const std::function<void()>& task)
{
    std::lock_guard<std::mutex> producer(mProducerMutex);
    ThreadValueScope<const SubrateTransactionFifo*> holdsProducer(tProducerOf, this);
    mDraining.store(true, std::memory_order_release);
    struct EndDraining
    {
        std::atomic<bool>& mDraining;
        ~EndDraining() { mDraining.store(false, std::memory_order_release); }
    } endDraining{mDraining};

    const int looks = std::max(mTimeoutMilliseconds.load(), 1);
    for (int i = 0; i < looks; ++i)
    {
        if (IsEmpty() || mStalled.load(std::memory_order_acquire) || mShuttingDown.load(std::memory_order_acquire))
            break;
        Thread::Sleep(1);
    }
    // A queued task that swaps or frees is never run here beside a tick: its sub-rate thread
    // is waited for as long as it takes.
    while (!IsEmpty() && mBetweenTicksQueued.load() > 0 && !mShuttingDown.load(std::memory_order_acquire))
        Thread::Sleep(1);

    if (!IsEmpty())
    {
        // Takes the consumer's part: the sub-rate thread skips its tasks meanwhile.
        const bool shuttingDown = mShuttingDown.load(std::memory_order_acquire);
        RunConsuming([this, shuttingDown] {
            if (IsEmpty())
                return;
            if (!shuttingDown)
                mStalled.store(true, std::memory_order_release);
            while (mReadIndex.load() != mWriteIndex.load())
            {
                const int r = mReadIndex.load();
                SubrateTransaction* pending = mSlots[r].exchange(nullptr);
                mReadIndex.exchange(Next(r));
                if (pending != nullptr)
                {
                    RunningTaskScope scope(this, shuttingDown);
                    pending->RunAndSignal();
                }
            }
        });
    }

    RunTaskOf(this, task, mShuttingDown.load(std::memory_order_acquire));
}

int SubrateTransactionFifo::ProcessPendingTransactions()
{
    // Never waits: while a drain or a caller that gave up on this thread runs tasks, they
    // are left for the next tick.
    if (mConsuming.exchange(true, std::memory_order_acquire))
        return 0;
    // The sub-rate thread answers again: ordinary edits wait for it from now on. No given-up
    // task runs while this thread holds the consumer's part.
    if (mStalled.load(std::memory_order_relaxed))
        mStalled.store(false, std::memory_order_release);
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
            RunningTaskScope scope(this, true);
            pending->RunAndSignal();
            ++ran;
        }
    }
    EndConsuming();
    return ran;
}
} // namespace Calliven
