// One task waiting to run on the sub-rate thread.
//
// Both the completion signal and the task live on the stack of the caller, which stays
// blocked until the completion is signalled (or it withdraws the entry after a time-out),
// so the queue only ever holds addresses of objects that outlive their slot.
#pragma once

#include "Threading/WaitClock.h"

#include <semaphore.h>

#include <cerrno>
#include <exception>
#include <functional>

namespace Calliven
{
/** Signalled once when the task has run. Signalling takes no lock (an atomic count and, only
    when the caller sleeps already, a wake-up), so the sub-rate thread may signal on its tick. */
class SubrateTransactionCompletion
{
public:
    SubrateTransactionCompletion() { sem_init(&mSemaphore, 0, 0); }
    ~SubrateTransactionCompletion() { sem_destroy(&mSemaphore); }

    SubrateTransactionCompletion(const SubrateTransactionCompletion&) = delete;
    SubrateTransactionCompletion& operator=(const SubrateTransactionCompletion&) = delete;

    /** Signals; once per completion. Any thread. */
    void set() { sem_post(&mSemaphore); }

    /** Waits for the signal without limit. */
    void wait()
    {
        while (sem_wait(&mSemaphore) != 0 && errno == EINTR)
        {
        }
    }

    /** Waits for the signal up to the time given, on the wait clock (0: only looks); true
        when it came. */
    bool tryWait(long milliseconds) { return WaitClock::WaitOnSemaphore(mSemaphore, milliseconds); }

private:
    sem_t mSemaphore;
};

struct SubrateTransaction
{
    SubrateTransaction(SubrateTransactionCompletion* completion, const std::function<void()>* task)
        : mCompletion(completion), mTask(task)
    {
    }

    /** Runs the task, keeps what it threw for the waiting caller, then signals. */
    void RunAndSignal()
    {
        try
        {
            (*mTask)();
        }
        catch (...)
        {
            mException = std::current_exception();
        }
        mCompletion->set();
    }

    SubrateTransactionCompletion* mCompletion;
    const std::function<void()>* mTask;
    std::exception_ptr mException;
};
} // namespace Calliven
