// The synthesis cost budget: reservations, allocations, frees and steals of fixed cost.
#include "Engine/SystemCost.h"

#include "Engine/AudioThreadManager.h"
#include "Engine/Context.h"
#include "Engine/DelayedActivationBase.h"

#include <algorithm>
#include <climits>

namespace Calliven
{
// Recursive, so a thread that already holds it can lock it again further down the same allocation
// path.
std::recursive_mutex DelayedActivationBase::sRealTimeResourceAllocationMutex;

namespace
{
/** x minus c, never below 0 (and never past the int range on the way). */
int SystemCostSubtract(int x, int c)
{
    // Subtracting in 64 bits keeps the intermediate exact: 5 minus 8 is clamped from -3 to 0.
    const long long result = static_cast<long long>(x) - c;
    return static_cast<int>(std::clamp<long long>(result, 0, INT_MAX));
}

// x plus c, held at the ends of the int range, since signed overflow would be undefined.
int SystemCostAdd(int x, int c)
{
    const long long result = static_cast<long long>(x) + c;
    return static_cast<int>(std::clamp<long long>(result, INT_MIN, INT_MAX));
}
} // namespace

void SystemCost::NoteFixedCostChanged()
{
    // A budget without a context still keeps its figures; it only has nobody to notify.
    if (mContext != nullptr)
        mContext->GetAudioThreadManager().SetFixedCostChanged();
}

bool SystemCost::ReserveFixedSynthesisCost(int c, bool force, bool* needsSteal, const char* /*label*/)
{
    // Wide arithmetic: the figures are ints, their sums need not be.
    const auto fixedInUse = [this, c] {
        // Evaluated afresh at each call, so the second call below sees what the stealer has booked
        // meanwhile. With 80 allocated, 10 reserved, nothing being stolen and c = 30 it gives 120.
        return static_cast<long long>(mFixedCostAllocated) + c + mFixedCostReserved - mFixedCostBeingStolen;
    };
    if (mStealDyingObjectsForFixedCost)
    {
        const long long over = fixedInUse() - mFixedCostCapacity;
        if (over > 0)
        {
            // With a capacity of 100 the example is over by 20, so 20 is asked for; once the
            // stealer books 20 as being stolen, the sum is 100 and fits.
            if (mContext != nullptr)
                if (DyingObjectStealer* stealer = mContext->GetDyingObjectStealer())
                    stealer->StealDyingObjectsForFixedCost(static_cast<int>(std::min<long long>(over, INT_MAX)), 0);
            // Without a context or stealer nothing was freed, so an unforced request ends here,
            // before any figure has changed.
            if (fixedInUse() > mFixedCostCapacity && !force)
                return false;
        }
    }

    // The total check below adds c itself; taking the updated reservation there would count c
    // twice.
    const int reservedBefore = mFixedCostReserved;
    mFixedCostReserved = SystemCostAdd(mFixedCostReserved, c);
    NoteFixedCostChanged();
    // Cost being stolen is not deducted here, as it stays allocated until freed. In the example 40
    // reserved exceeds 100 - 80 = 20, so needsSteal is set although the request passed.
    if (static_cast<long long>(mFixedCostReserved) > static_cast<long long>(mFixedCostCapacity) - mFixedCostAllocated
        && needsSteal != nullptr)
        *needsSteal = true;

    // Here stolen cost does count as gone. With voice cost 50, the example's fixed figures and a
    // total capacity of 140: 50 + 80 + 10 + 30 - 20 - 140 = 10 to steal.
    const long long excess = static_cast<long long>(mVoiceCostAllocated) + mVoiceCostPending - mVoiceCostBeingStolen
                             + mFixedCostAllocated + reservedBefore + c - mFixedCostBeingStolen - mTotalCostCapacity;
    // Going over the total budget never refuses the reservation; it only asks for voices and
    // reports through needsSteal.
    if (excess > 0)
    {
        if (mContext != nullptr)
            if (VoiceCostStealer* stealer = mContext->GetVoiceCostStealer())
                stealer->StealCost(static_cast<int>(std::min<long long>(excess, INT_MAX)));
        if (needsSteal != nullptr)
            *needsSteal = true;
    }
    return true;
}

void SystemCost::AllocateFixedSynthesisCost(int c, bool fromReservation, const char* /*label*/)
{
    mFixedCostAllocated = SystemCostAdd(mFixedCostAllocated, c);
    // Moving c from reserved to allocated leaves their sum unchanged, so a reservation is not
    // charged twice.
    if (fromReservation)
        mFixedCostReserved = SystemCostSubtract(mFixedCostReserved, c);
}

void SystemCost::CancelFixedSynthesisCostReservation(int c, const char* /*label*/)
{
    mFixedCostReserved = SystemCostSubtract(mFixedCostReserved, c);
    mFixedCostBeingStolen = SystemCostSubtract(mFixedCostBeingStolen, c);
}

void SystemCost::FreeFixedSynthesisCost(int c, const char* /*label*/)
{
    // For a stolen object both figures drop together: 80 allocated with 20 being stolen becomes 60
    // and 0, so the difference the budget check uses stays 60.
    mFixedCostAllocated = SystemCostSubtract(mFixedCostAllocated, c);
    mFixedCostBeingStolen = SystemCostSubtract(mFixedCostBeingStolen, c);
    NoteFixedCostChanged();
}

void SystemCost::StealFixedCost(const AllocatedCost& cost)
{
    // The allocated figure stays as it is until FreeFixedSynthesisCost; only the stolen figure
    // offsets it until then.
    mFixedCostBeingStolen = SystemCostAdd(mFixedCostBeingStolen, cost.mFixedSynthesisCost);
    mOtherCostBeingStolen = SystemCostAdd(mOtherCostBeingStolen, cost.mOtherCost);
}

void SystemCost::AllocateVoiceCost(int c)
{
    mVoiceCostAllocated = SystemCostAdd(mVoiceCostAllocated, c);
}

void SystemCost::StealVoiceCost(int c)
{
    mVoiceCostBeingStolen = SystemCostAdd(mVoiceCostBeingStolen, c);
    mTotalVoiceCostStolen += c;
}

void SystemCost::StealVoiceVectorCost(int c)
{
    mVoiceCostBeingStolen = SystemCostAdd(mVoiceCostBeingStolen, c);
    mTotalVoiceVectorCostStolen += c;
}

void SystemCost::EndVoiceCostSteal(int c)
{
    // Must be tested before the subtraction, which stops at 0 and would hide the mismatch.
    if (c > mVoiceCostBeingStolen)
        ++mNumMismatchedVoiceCostNotices;
    mVoiceCostBeingStolen = SystemCostSubtract(mVoiceCostBeingStolen, c);
}

void SystemCost::FreeVoiceCost(int c, bool wasStolen)
{
    if (c > mVoiceCostAllocated)
        ++mNumMismatchedVoiceCostNotices;
    mVoiceCostAllocated = SystemCostSubtract(mVoiceCostAllocated, c);
    // The stolen figure is checked separately, so one free can count two mismatched notices.
    if (wasStolen)
        EndVoiceCostSteal(c);
}
} // namespace Calliven
