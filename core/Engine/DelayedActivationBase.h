// Calliven::DelayedActivationBase: the base of objects activated on the real-time side.
//
// Such an object (a program patch, a common modulator) becomes active some time after it is
// asked to: IsActivationDelayComplete is polled until it answers true, then CompleteActivation
// runs; Deactivate ends the active period. The activation state (what the owner reads as
// activating or active) and a flag are kept here; Deactivate resets both.
//
// The static recursive mutex serialises real-time resource allocation: voice stealing, patch
// slots and the fixed-cost accounting of SystemCost. The callers of the fixed-cost trackers
// and of SystemCost hold it around every reservation, allocation, free and steal.
#pragma once

#include <atomic>
#include <mutex>

namespace Calliven
{
class DelayedActivationBase
{
public:
    virtual ~DelayedActivationBase() = default;

    /** Takes what the object needs to run, then it is active. */
    virtual void CompleteActivation() = 0;
    /** Gives back what the object holds; the state is 0 and the flag clear afterwards. */
    virtual void Deactivate() = 0;
    /** Whether the object may now be activated (it may take resources while answering). */
    virtual bool IsActivationDelayComplete() = 0;

    /** Set by the activation machinery; owners read 2 and 3 as active. Any thread. */
    int GetActivationState() const { return mActivationState.load(); }
    void SetActivationState(int state) { mActivationState.store(state); }
    bool GetActivationFlag() const { return mActivationFlag.load(); }
    void SetActivationFlag(bool flag) { mActivationFlag.store(flag); }

    static std::recursive_mutex sRealTimeResourceAllocationMutex;

protected:
    std::atomic<int> mActivationState{0};
    std::atomic<bool> mActivationFlag{false};
};
} // namespace Calliven
