// The engine's edit thread: runs the tasks queued on an EditTransactionFifo.
//
// Started, it wakes at least once per millisecond (at once after Wake) and runs whatever
// the queue holds. Without starting it, Pump runs the queued tasks on the calling thread,
// which makes tests and single-threaded tools deterministic.
#pragma once

#include "Engine/EditTransactionFifo.h"
#include "Engine/EngineThread.h"

#include "Threading/WaitClock.h"

namespace Calliven
{
class EditThread : public EngineThread
{
public:
    explicit EditThread(EditTransactionFifo& fifo);
    ~EditThread() override;

    /** Runs the tasks queued so far on the calling thread; returns how many ran. Only while
        the thread is not started (the queue has one consumer). */
    int Pump();

    /** Makes a started thread look at the queue now. Any thread. */
    void Wake() { mWake.set(); }

protected:
    void Run() override;
    void HandleStopRequested() override { mWake.set(); }

private:
    EditTransactionFifo& mFifo;
    WakeUpEvent mWake;
};
} // namespace Calliven
