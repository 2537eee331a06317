// Loop of the engine's edit thread.
#include "Engine/EditThread.h"

namespace Calliven
{
EditThread::EditThread(EditTransactionFifo& fifo) : EngineThread("EditThread"), mFifo(fifo) {}

EditThread::~EditThread()
{
    StopThread();
}

int EditThread::Pump()
{
    return mFifo.ProcessPendingTransactions();
}

void EditThread::Run()
{
    while (!ShouldStop())
    {
        mFifo.ProcessPendingTransactions();
        // Producers push without signalling (the engine thread must not make system calls),
        // so the queue is polled; Wake shortens the wait.
        mWake.tryWait(1);
    }
    // What was queued before the stop still runs.
    mFifo.ProcessPendingTransactions();
}
} // namespace Calliven
