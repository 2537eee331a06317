// Loop of the engine's sub-rate thread.
#include "Engine/SubrateThread.h"

#include "Engine/EditTransactionFifo.h"

#include "Threading/SequentialFence.h"
#include "Threading/WaitClock.h"
#include "Util/Thread.h"

#include <chrono>
#include <thread>

namespace Calliven
{
SubrateThread::SubrateThread(SubrateTransactionFifo& fifo, int ticksPerSecond)
    : EngineThread("SubrateThread"), mFifo(fifo), mTicksPerSecond(ticksPerSecond > 0 ? ticksPerSecond : kTicksPerSecond)
{
}

SubrateThread::~SubrateThread()
{
    Stop();
}

bool SubrateThread::Start()
{
    if (IsThreadRunning())
        return false;
    mFifo.SetShuttingDown(false);
    mFifo.ClearStalled();
    bool started = false;
    try
    {
        started = StartThread();
    }
    catch (...)
    {
        // No thread was made (none to stop): callers run their own tasks again, and those that
        // queued for it since the shutdown was cleared are served here.
        ShutQueueDown();
        throw;
    }
    if (started)
        return true;
    // No thread to wait for: callers run their own tasks again.
    mFifo.SetShuttingDown(true);
    return false;
}

void SubrateThread::Stop()
{
    if (!IsThreadRunning())
        return;
    // The thread ends its tick first: a caller's task runs in the caller only once no tick can
    // run beside it. Until then callers queue and wait as before.
    StopThread();
    ShutQueueDown();
}

void SubrateThread::ShutQueueDown()
{
    mFifo.SetShuttingDown(true);
    // Callers that queued before the flag was set still wait for their entries (some of them
    // without limit): every one is taken, also after a given-up task that holds the consumer's
    // part meanwhile has ended.
    while (!mFifo.IsEmpty())
        if (mFifo.ProcessPendingTransactions() == 0)
            std::this_thread::yield();
}

void SubrateThread::Tick()
{
    // Counted before the tick reads anything of the engine's objects (WaitForTicksInProgress).
    mTicksBegun.fetch_add(1, std::memory_order_seq_cst);
    // Whatever the tick's work asks of the queue is served here or refused, never waited for:
    // this thread is its consumer, inside a tick's work.
    const SubrateTransactionFifo::ConsumerThreadScope consumer(mFifo);
    const SubrateTransactionFifo::TickWorkScope tickWork(mFifo);
    // Whatever a waiter wrote before it read the count (a pause raised, a block detached, a
    // kind swapped in) is seen by this tick, however its readers load it.
    SequentialFence();
    mFifo.ProcessPendingTransactions();
    if (mTickHandler)
        mTickHandler();
    mTickCount.fetch_add(1, std::memory_order_acq_rel);
}

bool SubrateThread::WaitForTicksInProgress(int timeoutMilliseconds) const
{
    // Pairs with the fence after a tick counts its beginning: either that tick sees every write
    // made before this wait, or the count read here includes it and it is waited for.
    SequentialFence();
    const std::uint32_t begun = mTicksBegun.load(std::memory_order_seq_cst);
    auto ended = [this, begun] {
        return static_cast<std::int32_t>(mTickCount.load(std::memory_order_acquire) - begun) >= 0;
    };
    if (ended())
        return true;
    const long long deadline = WaitClock::NowNanoseconds() + timeoutMilliseconds * 1000000LL;
    // The rest of one tick's work, not a tick period: spin politely.
    while (!ended())
    {
        if (timeoutMilliseconds > 0 && WaitClock::NowNanoseconds() >= deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

void SubrateThread::Run()
{
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::nanoseconds(1000000000LL / mTicksPerSecond);
    auto next = Clock::now();
    const SubrateTransactionFifo::ConsumerThreadScope consumer(mFifo);
    // From the first tick on, the edit tasks this thread posts go into the lock-free engine
    // ring; the edit thread still runs what it holds after the thread ended.
    if (mEditFifo != nullptr)
        mEditFifo->SetEngineThreadID(Thread::GetCurrentThreadID());
    while (!ShouldStop())
    {
        Tick();
        next += period;
        const auto now = Clock::now();
        // After a long hold-up start afresh instead of racing to catch up.
        if (now - next > 10 * period)
            next = now;
        std::this_thread::sleep_until(next);
    }
    if (mEditFifo != nullptr)
        mEditFifo->ClearEngineThreadID();
}
} // namespace Calliven
