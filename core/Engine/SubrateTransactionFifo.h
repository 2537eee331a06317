// Tasks that must run on the sub-rate (control-rate) thread, with the caller waiting.
//
// A caller queues a task and blocks until the sub-rate thread has run it between two ticks.
// Two kinds of task: an ordinary edit (AddTransactionAndWaitForCompletion) gives up on a
// sub-rate thread that does not answer within the time-out (measured on the monotonic wait
// clock): the caller runs its own task, withdraws the queued entry, and the queue counts as
// stalled, so later ordinary edits run in their callers at once. The stall ends as soon as the
// sub-rate thread takes its tasks again. A task that swaps or frees what a tick may read
// (AddTransactionAndWaitBetweenTicks) never gives up: it runs on the sub-rate thread, or in
// the caller only once no sub-rate thread runs (shutting down). While the engine shuts down
// every task runs in its caller. The ring has 256 slots (255 usable); producers are
// serialised by a mutex. The sub-rate thread takes no lock: it takes each entry out of its
// slot by an atomic exchange (a caller that timed out withdraws its entry the same way, so
// exactly one of them runs it) and signals completion without a lock. Ordinary tasks that run
// because the queue gave up on the sub-rate thread (a drain, a stalled or timed-out caller)
// hold the consumer's part meanwhile; the sub-rate thread then leaves its tasks for the next
// tick instead of waiting. No request waits for what cannot come: the consumer thread outside
// its tasks runs its own in place, between ticks under the producer mutex and the consumer's part
// (as a queued task runs), and refuses one inside its tick's work that cannot run there
// (SubrateRequestRefused); a given-up task gives the consumer's part up before it queues; and
// starting or stopping the consumer never waits for a drain that waits for it.
#pragma once

#include "Engine/SubrateTransaction.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>

namespace Calliven
{
/** A request the consumer thread asked of its own queue where it can neither run nor wait: a
    task between ticks inside the tick's work (it would run in the middle of that work), or an
    ordinary task there while another thread holds the consumer's part (waiting for it could wait
    for this very tick). The task has not run. Checked builds stop at an assertion first; every
    build logs the error. */
class SubrateRequestRefused : public std::logic_error
{
public:
    using std::logic_error::logic_error;
};

class SubrateTransactionFifo
{
public:
    static constexpr int kMaxSlotIndex = 255;
    static constexpr int kDefaultTimeoutMilliseconds = 500;

    /** timeoutMilliseconds: how long an ordinary edit waits for the sub-rate thread; 0 waits
        without limit. Tasks that must run between ticks never give up. */
    explicit SubrateTransactionFifo(int timeoutMilliseconds = kDefaultTimeoutMilliseconds);
    ~SubrateTransactionFifo();

    SubrateTransactionFifo(const SubrateTransactionFifo&) = delete;
    SubrateTransactionFifo& operator=(const SubrateTransactionFifo&) = delete;

    /** An ordinary edit: runs the task on the sub-rate thread and returns after it ran; when
        the queue is shutting down or stalled, or the sub-rate thread does not answer within
        the time-out (also while the ring stays full), runs it in the calling thread instead,
        possibly beside a tick: never for a task that swaps or frees what a tick may read.
        Exactly one of the two runs it, once. What the task throws is rethrown here. Asked
        from inside a task of this queue (on the sub-rate thread or in a caller that runs its
        task itself), runs the task there at once. Asked on the consumer thread outside its
        tasks (ConsumerThreadScope), runs it there: between ticks as a queued task runs (see
        AddTransactionAndWaitBetweenTicks); inside the tick's work (TickWorkScope) holding the
        consumer's part when it is free, as a given-up task would, and else throws
        SubrateRequestRefused without running it. Any thread. */
    void AddTransactionAndWaitForCompletion(const std::function<void()>& task);

    /** A task that swaps or frees what a tick may read: runs it on the sub-rate thread between
        two ticks and returns after it ran, waiting as long as that takes (never giving up,
        whatever the time-out or a stall); in the calling thread only while the queue is
        shutting down (no tick runs). Asked from inside a task of this queue that runs between
        ticks, runs it there at once; from inside one that runs beside ticks, queues it like
        any caller (a given-up task gives the consumer's part up from before it queues until
        its task has run, so the sub-rate thread or a drain can go on meanwhile). Asked on the
        consumer thread outside its tasks and outside a tick (ConsumerThreadScope without
        TickWorkScope), runs it there as a queued task would run: once it holds the producer
        mutex (running the queued tasks meanwhile, so a drain or a producer at a full ring that
        holds the mutex goes on) and then the consumer's part (every holder gives it up before
        it waits for this thread), so no drain's task and no given-up task runs beside it.
        Inside the tick's work (TickWorkScope) it throws SubrateRequestRefused at once without
        running it: there it would run in the middle of that work. What the task throws is
        rethrown here. Any thread. */
    void AddTransactionAndWaitBetweenTicks(const std::function<void()>& task);

    /** Runs the ordinary task in the caller when the queue is shutting down (under the
        producer mutex) or stalled (holding the consumer's part), returning true; else false,
        task not run. */
    bool ProcessFunctionIfShuttingDownOrStalled(const std::function<void()>& task);

    /** Runs the task in the caller while no sub-rate task is queued or can be queued: waits
        for the sub-rate thread to empty the ring (up to the time-out, at least 1 ms; without
        limit while a queued task must run between ticks); when it does not, marks the queue
        stalled and runs the pending ordinary tasks here, in order, releasing their callers.
        Any thread except the sub-rate thread. */
    void DrainFifoAndPreventAddingNewTransactionsWhileProcessing(const std::function<void()>& task);

    /** Runs the tasks queued when the call starts, oldest first, and releases their callers;
        ends a stall (the sub-rate thread answers again). Returns the number run. Sub-rate
        thread only (the single consumer): once per tick, and while a request of its own between
        ticks waits for the producer mutex. */
    int ProcessPendingTransactions();

    /** Shutting down: every task runs in its caller. Set by the code that stops the
        sub-rate thread once it has ended (no sub-rate thread may run then), cleared when it
        starts again. Returns after every caller that queued before the change has written
        its entry, so a ProcessPendingTransactions after it sees them. Setting it runs, as the
        consumer, what is queued while a drain holds the producer mutex (a drain's tasks may
        queue between-ticks tasks), so it never waits for a drain that waits for it; clearing
        it takes the mutex first, so a drain under way ends as while shutting down. Any thread
        but one that holds the producer mutex. */
    void SetShuttingDown(bool shuttingDown);

    /** Marks the calling thread as this queue's consumer for the scope's lifetime: the
        sub-rate thread for its whole run, the caller of a tick driven by hand for that tick.
        There, requests outside the queue's tasks run in place or are refused instead of
        waiting for the thread itself. */
    class ConsumerThreadScope
    {
    public:
        explicit ConsumerThreadScope(const SubrateTransactionFifo& fifo) { Enter(&fifo); }
        ~ConsumerThreadScope() { Leave(); }
        ConsumerThreadScope(const ConsumerThreadScope&) = delete;
        ConsumerThreadScope& operator=(const ConsumerThreadScope&) = delete;

    private:
        void Enter(const SubrateTransactionFifo* fifo);
        void Leave();
        const SubrateTransactionFifo* mPrevious = nullptr;
    };

    /** Marks the calling consumer thread as inside a tick's work for the scope's lifetime: the
        whole of SubrateThread::Tick, from the count of its beginning to that of its end. */
    class TickWorkScope
    {
    public:
        explicit TickWorkScope(const SubrateTransactionFifo& fifo) { Enter(&fifo); }
        ~TickWorkScope() { Leave(); }
        TickWorkScope(const TickWorkScope&) = delete;
        TickWorkScope& operator=(const TickWorkScope&) = delete;

    private:
        void Enter(const SubrateTransactionFifo* fifo);
        void Leave();
        const SubrateTransactionFifo* mPrevious = nullptr;
    };

    /** True on the thread marked as this queue's consumer (ConsumerThreadScope). */
    bool IsConsumerThread() const;
    bool IsShuttingDown() const { return mShuttingDown.load(std::memory_order_acquire); }

    /** Stalled: every ordinary task runs in its caller. Set by a time-out; ended by the
        sub-rate thread's next batch of tasks, or by ClearStalled (called when a sub-rate
        thread starts). Any thread. */
    bool IsStalled() const { return mStalled.load(std::memory_order_acquire); }
    void ClearStalled();

    void SetTimeoutMilliseconds(int milliseconds) { mTimeoutMilliseconds.store(milliseconds); }
    int GetTimeoutMilliseconds() const { return mTimeoutMilliseconds.load(); }

    /** True while someone holds the consumer's part: the consumer's batch, a given-up task, a
        drain's run of pending tasks, or a request the consumer runs in place (a snapshot). Any
        thread. */
    bool IsConsumerPartHeld() const { return mConsuming.load(std::memory_order_acquire); }

    /** True while a drain holds the producer mutex (a snapshot). Any thread. */
    bool IsDrainUnderWay() const { return mDraining.load(std::memory_order_acquire); }

    /** True when no entry waits for the sub-rate thread (a snapshot). Any thread. */
    bool IsEmpty() const { return mReadIndex.load() == mWriteIndex.load(); }

    /** Entries between the read and write indexes, withdrawn ones included (a snapshot). */
    int GetNumQueuedTransactions() const
    {
        const int n = mWriteIndex.load() - mReadIndex.load();
        return n < 0 ? n + kMaxSlotIndex + 1 : n;
    }

    /** Tasks the calling thread has put into a ring (of any queue) since it began, each of them
        a wait for whoever takes the entry: normally the sub-rate thread's next batch (a tick),
        else another thread's drain, the owner's stop, or the caller itself after a time-out.
        Tasks it ran without queuing them (from inside a task, shutting down, stalled) are not
        counted, nor other threads' tasks. Nor are its other waits for the sub-rate thread: a
        drain (DrainFifoAndPreventAddingNewTransactionsWhileProcessing), a wait for the tick
        under way (SubrateThread::WaitForTicksInProgress), the wait for the batch under way
        before a task it runs itself, the wait for another thread's drain, and the looks at a
        full ring before a task goes in. Any thread. */
    static std::uint64_t GetNumTasksQueuedByThisThread();

    static constexpr int Next(int i) { return i == kMaxSlotIndex ? 0 : i + 1; }

private:
    void Add(const std::function<void()>& task, bool betweenTicks);
    /** The consumer's own request outside its tasks: runs it in place where that is safe, else
        refuses it (SubrateRequestRefused). Consumer thread only. */
    void RunOnConsumer(const std::function<void()>& task, bool betweenTicks);
    /** Runs the task holding the consumer's part (waiting for the consumer to finish its
        batch first). Any thread but the sub-rate thread. */
    void RunConsuming(const std::function<void()>& task);
    void BeginConsumingWaiting();
    void EndConsuming();

    std::atomic<bool> mShuttingDown{false};
    std::mutex mProducerMutex;
    std::atomic<int> mWriteIndex{0};
    std::atomic<int> mReadIndex{0};
    std::array<std::atomic<SubrateTransaction*>, kMaxSlotIndex + 1> mSlots{};
    // Held by whoever runs queued or given-up tasks: the consumer (taken without waiting) or
    // a thread that runs tasks because the queue gave up on the sub-rate thread.
    std::atomic<bool> mConsuming{false};
    std::atomic<bool> mStalled{false};
    std::atomic<bool> mDraining{false};
    // Callers of AddTransactionAndWaitBetweenTicks whose entry may still be queued; counted up
    // under the producer mutex before the entry is published.
    std::atomic<int> mBetweenTicksQueued{0};
    std::atomic<int> mTimeoutMilliseconds;
};
} // namespace Calliven
