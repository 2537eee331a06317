// The engine's sub-rate (control-rate) thread: 750 ticks per second.
//
// Each tick first runs the tasks waiting on the SubrateTransactionFifo, then the tick
// handler (the control-rate processing the engine installs). Start clears the queue's
// stalled and shutting-down states; Stop lets the thread end its tick, then marks the queue
// shutting down, so callers run their own tasks from then on (never beside a tick), and
// releases whatever was still queued. Without starting the thread, Tick drives it by hand.
//
// Each tick is counted when it begins and when it ends. An editor that has raised a flag the
// tick reads (with sequentially consistent atomics) can then wait for the tick in progress,
// if any, to end (WaitForTicksInProgress): every later tick sees the flag. This never waits
// for a tick to come, only for the work of one that runs already.
#pragma once

#include "Engine/SubrateTransactionFifo.h"
#include "Engine/EngineThread.h"

#include <atomic>
#include <cstdint>
#include <functional>

namespace Calliven
{
class EditTransactionFifo;

class SubrateThread : public EngineThread
{
public:
    static constexpr int kTicksPerSecond = 750;

    explicit SubrateThread(SubrateTransactionFifo& fifo, int ticksPerSecond = kTicksPerSecond);
    ~SubrateThread() override;

    /** The control-rate work run once per tick after the queued tasks; set before Start.
        Runs on the sub-rate thread (or the caller of Tick). */
    void SetTickHandler(std::function<void()> handler) { mTickHandler = std::move(handler); }

    /** The edit queue whose engine ring the thread posts into while it runs (null: none);
        set before Start. Owner thread. */
    void SetEditTransactionFifo(EditTransactionFifo* fifo) { mEditFifo = fifo; }

    /** Clears the queue's stalled and shutting-down states and starts ticking; false when
        already running. When the thread cannot be made, leaves the queue shutting down (callers
        run their own tasks), the object stopped and startable again, and rethrows
        (std::system_error). Owner thread. */
    bool Start();

    /** Stops the thread (it ends the tick it is in; callers meanwhile queue and wait), then
        marks the queue shutting down and runs what was still queued on the calling thread,
        releasing those callers. Owner thread. */
    void Stop();

    /** One tick on the calling thread: queued tasks, then the tick handler. Only while the
        thread is not started. The whole tick is the tick's work (TickWorkScope): a request of
        the queue from there runs in place or is refused, never waited for. */
    void Tick();

    /** Ticks run since construction. Any thread. */
    std::uint32_t GetTickCount() const { return mTickCount.load(std::memory_order_acquire); }
    /** Ticks begun since construction: one more than GetTickCount while a tick runs. Any
        thread. */
    std::uint32_t GetTicksBegun() const { return mTicksBegun.load(std::memory_order_seq_cst); }

    /** Returns once every tick that had begun at the call has ended, so that what the tick
        did there happens before what the caller does next, and a value the caller stored
        before the call (sequentially consistent) is seen by every later tick's
        sequentially consistent load. Returns at once while no tick runs; false when the
        tick in progress did not end within timeoutMilliseconds (0: without limit). Any
        thread but one inside a tick (that tick would wait for itself). */
    bool WaitForTicksInProgress(int timeoutMilliseconds) const;

protected:
    void Run() override;

private:
    /** Shuts the queue down (callers run their own tasks) and runs, as its consumer, every task
        still queued, so that no caller waits for a thread that no longer runs or never came.
        Owner thread, with no sub-rate thread running. */
    void ShutQueueDown();

    SubrateTransactionFifo& mFifo;
    EditTransactionFifo* mEditFifo = nullptr;
    const int mTicksPerSecond;
    std::function<void()> mTickHandler;
    std::atomic<std::uint32_t> mTickCount{0};
    std::atomic<std::uint32_t> mTicksBegun{0};
};
} // namespace Calliven
