// Fixed-cost trackers over the context's synthesis cost budget.
#include "Engine/FixedCostAllocationTracker.h"

#include "Engine/Context.h"

namespace Calliven
{
// Books one owner's fixed cost against the context's SystemCost and keeps state and cost in step
// with it. DoReserve only asks the budget; the owner then records success with SetReserved, whose
// mCost the later allocate, cancel and free calls all hand back to the budget.
void FixedCostAllocationTrackerBase::AllocateFixedCost(Context* context)
{
    DoAllocate(context);
    mState = StateAllocated;
}

void FixedCostAllocationTrackerBase::FreeFixedCost(Context* context)
{
    if (mState == StateReserved)
        DoCancelReservation(context);
    else if (mState == StateAllocated)
        DoFree(context);
    // Cleared only after the calls above, which still read mCost; a second call then finds
    // StateNone and gives nothing back twice.
    mState = StateNone;
    mCost = 0;
}

AllocatedCost FixedSynthesisCostAllocationTracker::GetFixedCost() const
{
    AllocatedCost cost;
    cost.mFixedSynthesisCost = mCost;
    return cost;
}

bool FixedSynthesisCostAllocationTracker::DoReserve(Context* context, int cost, bool force, bool* needsSteal)
{
    // Uses the cost argument, since mCost is not set until SetReserved.
    return context != nullptr && context->GetSystemCost().ReserveFixedSynthesisCost(cost, force, needsSteal, mLabel);
}

bool FixedSynthesisCostAllocationTracker::DoCanAllocate(Context* context) const
{
    if (context == nullptr)
        return false;
    const SystemCost& budget = context->GetSystemCost();
    // Widened so the subtraction cannot overflow int: with capacity 100 and 90 allocated, a cost
    // of 10 fits and 11 does not.
    return static_cast<long long>(mCost)
           <= static_cast<long long>(budget.GetFixedCostCapacity()) - budget.GetFixedCostAllocated();
}

void FixedSynthesisCostAllocationTracker::DoAllocate(Context* context)
{
    if (context != nullptr)
        context->GetSystemCost().AllocateFixedSynthesisCost(mCost, true, mLabel);
}

void FixedSynthesisCostAllocationTracker::DoCancelReservation(Context* context)
{
    if (context != nullptr)
        context->GetSystemCost().CancelFixedSynthesisCostReservation(mCost, mLabel);
}

void FixedSynthesisCostAllocationTracker::DoFree(Context* context)
{
    if (context != nullptr)
        context->GetSystemCost().FreeFixedSynthesisCost(mCost, mLabel);
}
} // namespace Calliven
