// Pauses one holder object's sub-rate processing around an edit.
//
// A typed holder keeps a SubratePauser. While the pause is in force (counted on the
// sub-rate thread and reported up the holder's parent chain), the edit runs on the calling
// thread, marked as inside the pause (SubratePauseScope); a nested pause on the same holder
// runs its task directly.
#pragma once

#include "Engine/Context.h"
#include "Engine/SubratePauseScope.h"
#include "Object/ServerObject.h"

#include <atomic>
#include <functional>

namespace Calliven
{
template <typename T>
class SubratePauser
{
public:
    explicit SubratePauser(T* owner) : mOwner(owner) {}

    /** Runs the task on the calling thread with the owner's sub-rate processing paused.
        Runs it at once when a pause is already in force, when the owner has no parent, or
        when the parent can be edited without pausing. onPause (if any) runs in the sub-rate
        task that begins the pause, only when there is one. Edit side. */
    void PauseSubrateWhileRunningTask(const std::function<void()>& task,
                                      const std::function<void()>& onPause = nullptr)
    {
        auto* parent = dynamic_cast<ServerObject*>(mOwner->GetParentObject());
        if (mPauseCount.load() != 0 || parent == nullptr || parent->CanPerformEditWithoutPausingSubrate())
        {
            task();
            return;
        }
        RunOnSubrateThread([this, &onPause] {
            mPauseCount.fetch_add(1);
            mOwner->HandleChildSubratePauseCountChange(+1);
            if (onPause)
                onPause();
        });
        try
        {
            const SubratePauseScope scope(mOwner);
            task();
        }
        catch (...)
        {
            Resume();
            throw;
        }
        Resume();
    }

    int GetPauseCount() const { return mPauseCount.load(); }

private:
    void Resume()
    {
        RunOnSubrateThread([this] {
            mPauseCount.fetch_sub(1);
            mOwner->HandleChildSubratePauseCountChange(-1);
        });
    }

    void RunOnSubrateThread(const std::function<void()>& task)
    {
        Context* context = mOwner->GetContext();
        if (context != nullptr)
            context->GetSubrateTransactionFifo()->AddTransactionAndWaitBetweenTicks(task);
        else
            task();
    }

    T* mOwner;
    std::atomic<int> mPauseCount{0};
};
} // namespace Calliven
