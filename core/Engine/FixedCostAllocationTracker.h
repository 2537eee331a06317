// Fixed-cost trackers: a member of every object that costs a fixed amount while it is active
// (program patches, common modulators), recording whether its cost is reserved or allocated.
// FixedSynthesisCostAllocationTracker books against the context's SystemCost. The callers hold
// DelayedActivationBase::sRealTimeResourceAllocationMutex around every call.
#pragma once

#include "Engine/SystemCost.h"

namespace Calliven
{
class Context;

class FixedCostAllocationTrackerBase
{
public:
    enum State
    {
        StateNone = 0,
        StateReserved = 1,
        StateAllocated = 2,
    };

    /** label: the owner's class name, for diagnostics; not copied. */
    explicit FixedCostAllocationTrackerBase(const char* label) : mLabel(label) {}
    virtual ~FixedCostAllocationTrackerBase() = default;

    virtual AllocatedCost GetFixedCost() const = 0;
    virtual bool DoReserve(Context* context, int cost, bool force, bool* needsSteal) = 0;
    virtual bool DoCanAllocate(Context* context) const = 0;
    virtual void DoAllocate(Context* context) = 0;
    virtual void DoCancelReservation(Context* context) = 0;
    virtual void DoFree(Context* context) = 0;

    /** DoAllocate, then the state is allocated. */
    void AllocateFixedCost(Context* context);
    /** A reservation is cancelled, an allocation freed, nothing else; then state and cost
        are 0. */
    void FreeFixedCost(Context* context);

    /** Where the owner records a successful reservation and its cost. */
    void SetReserved(int cost)
    {
        mState = StateReserved;
        mCost = cost;
    }

    const char* GetLabel() const { return mLabel; }
    int GetState() const { return mState; }
    int GetCost() const { return mCost; }

protected:
    const char* mLabel;
    int mState = StateNone;
    int mCost = 0;
};

class FixedSynthesisCostAllocationTracker : public FixedCostAllocationTrackerBase
{
public:
    using FixedCostAllocationTrackerBase::FixedCostAllocationTrackerBase;

    /** {0, cost, 0, 0}. */
    AllocatedCost GetFixedCost() const override;
    bool DoReserve(Context* context, int cost, bool force, bool* needsSteal) override;
    /** The cost fits into the fixed budget not yet allocated. */
    bool DoCanAllocate(Context* context) const override;
    void DoAllocate(Context* context) override;
    void DoCancelReservation(Context* context) override;
    void DoFree(Context* context) override;
};
} // namespace Calliven
