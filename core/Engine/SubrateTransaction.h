// One task waiting to run on the sub-rate thread.
//
// Both the completion signal and the task live on the stack of the caller, which stays
// blocked until the completion is signalled (or it withdraws the entry after a time-out),
// so the queue only ever holds addresses of objects that outlive their slot.
#pragma once

#include <semaphore.h>

#include <cerrno>
#include <ctime>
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

    /** Waits for the signal up to the time given (0: only looks); true when it came. */
    bool tryWait(long milliseconds)
    {
        if (milliseconds <= 0)
            return sem_trywait(&mSemaphore) == 0;
        timespec deadline{};
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += milliseconds / 1000;
        deadline.tv_nsec += (milliseconds % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L)
        {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        for (;;)
        {
            if (sem_timedwait(&mSemaphore, &deadline) == 0)
                return true;
            if (errno != EINTR)
                return false;
        }
    }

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
