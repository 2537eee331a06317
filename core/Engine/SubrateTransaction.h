// One task waiting to run on the sub-rate thread.
//
// Both the completion signal and the task live on the stack of the caller, which stays
// blocked until the completion is signalled (or it withdraws the entry after a time-out),
// so the queue only ever holds addresses of objects that outlive their slot.
#pragma once

#include <Poco/Semaphore.h>

#include <exception>
#include <functional>

namespace Calliven
{
/** Signalled once when the task has run; created with count 0 and maximum 1. */
class SubrateTransactionCompletion : public Poco::Semaphore
{
public:
    SubrateTransactionCompletion() : Poco::Semaphore(0, 1) {}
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
