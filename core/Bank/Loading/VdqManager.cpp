/*
 * Steals dying sounds from a list kept in arrival order and books what they held into the context.
 * Each stealing call takes the real-time allocation mutex, adds up a sound's figures in a local
 * Sums, has its voices released if a request is passed, and then calls Steal, which removes the
 * sound from the list through the manager. The sums reach the context in one booking at the end of
 * the call. Steal locks the same mutex again inside these calls, so the mutex has to be recursive.
 */
#include "Bank/Loading/VdqManager.h"

#include "Engine/Context.h"
#include "Engine/DelayedActivationBase.h"
#include "Engine/SystemPreferences.h"

#include <algorithm>
#include <cassert>

namespace Calliven
{
void VdqStateMachine::StartDyingHold()
{
    mState.store(kDyingHold, std::memory_order_release);
    mHoldTicks.store(std::uint32_t(mContext->GetSystemPreferences().GetVdqHoldTicks()), std::memory_order_release);
}

void VdqStateMachine::Steal()
{
    const std::int32_t state = GetState();
    if (state == kIgnored || state == kIgnoredFinal)
        return;
    {
        std::lock_guard<std::recursive_mutex> lock(DelayedActivationBase::sRealTimeResourceAllocationMutex);
        mContext->GetVdqManager().RemoveDyingObject(this);
    }
    // The mark is the negated remaining count, but at most -1: 5 remaining gives -5, while 1 or 0
    // gives -1.
    const std::int32_t remaining = GetRemaining();
    const std::int32_t mark = std::min(-remaining, std::int32_t(-1));
    if (state == kStolen)
    {
        // A repeated steal can only lower the mark: -3 stays -3 when the new one is -1. The
        // release stamp keeps its value.
        mStealMark.store(std::min(GetStealMark(), mark), std::memory_order_release);
    }
    else
    {
        mState.store(kStolen, std::memory_order_release);
        mStealMark.store(mark, std::memory_order_release);
        if (remaining == 0)
            mReleaseStamp.store(mContext->GetTimeStamp() + 1, std::memory_order_release);
    }
    // Stored last with release order, so a thread that sees IsStolen() true also sees the state,
    // mark and stamp written above.
    mStolen.store(true, std::memory_order_release);
}

void VdqManager::AddDyingObject(VdqStateMachine* object)
{
    // Steal returns early in these two states and would leave the object listed.
    assert(object->GetState() != VdqStateMachine::kIgnored && object->GetState() != VdqStateMachine::kIgnoredFinal);
    mDyingObjects.push_back(object);
}

void VdqManager::RemoveDyingObject(VdqStateMachine* object)
{
    // Absence is normal, since Steal calls this without checking whether the object is listed.
    // Erasing keeps the others in order, so the front stays the earliest added.
    auto it = std::find(mDyingObjects.begin(), mDyingObjects.end(), object);
    if (it != mDyingObjects.end())
        mDyingObjects.erase(it);
}

void VdqManager::Sums::Add(const VdqStateMachine& object)
{
    mCost += object.GetAllocatedCost();
    mAmountA += object.GetHeldAmountA();
    mAmountB += object.GetHeldAmountB();
    mPatchSlots += object.GetHeldPatchSlots();
}

void VdqManager::StealFront(Sums& sums, VoiceStealingContext* request)
{
    VdqStateMachine* object = mDyingObjects.front();
    // Read before StealVoices and Steal run, so the sums hold what the object reported while still
    // unstolen by this call.
    sums.Add(*object);
    if (request != nullptr)
        object->StealVoices(*request);
    object->Steal();
    // Steal leaves an object in state 0 or 5 on the list; such an entry breaks the list's
    // invariant, and taking it off here keeps the stealing loops finite.
    if (!mDyingObjects.empty() && mDyingObjects.front() == object)
    {
        assert(!"an object in state 0 or 5 was on the dying list");
        mDyingObjects.erase(mDyingObjects.begin());
    }
}

void VdqManager::Book(const Sums& sums)
{
    mContext->GetSystemCost().StealFixedCost(sums.mCost);
    mContext->GetStolenAmountA().fetch_add(sums.mAmountA, std::memory_order_relaxed);
    mContext->GetStolenAmountB().fetch_add(sums.mAmountB, std::memory_order_relaxed);
    mContext->GetPatchSlotsAwaitingRelease().fetch_add(sums.mPatchSlots, std::memory_order_relaxed);
}

bool VdqManager::StealAllDyingObjects()
{
    std::lock_guard<std::recursive_mutex> lock(DelayedActivationBase::sRealTimeResourceAllocationMutex);
    const bool any = !mDyingObjects.empty();
    Sums sums;
    while (!mDyingObjects.empty())
        StealFront(sums, nullptr);
    Book(sums);
    return any;
}

VdqStateMachine* VdqManager::FirstHoldingNotBeingStolen() const
{
    for (VdqStateMachine* object : mDyingObjects)
    {
        // Sounds in state 1 or 2 are passed over and stay listed after the walk.
        const VdqStateMachine::State state = object->GetState();
        if ((state == VdqStateMachine::kDyingHold || state == VdqStateMachine::kStolen) &&
            !object->mVoicesBeingStolen)
            return object;
    }
    return nullptr;
}

AllocatedCost VdqManager::StealDyingHoldingObjects(VoiceStealingContext& request)
{
    std::lock_guard<std::recursive_mutex> lock(DelayedActivationBase::sRealTimeResourceAllocationMutex);
    // Stealing takes each sound off the list, so the walk starts from the front again after
    // each one; nothing is copied, so nothing is allocated however deep steals nest.
    Sums sums;
    while (VdqStateMachine* object = FirstHoldingNotBeingStolen())
    {
        // Without this flag a nested call on this thread, which the recursive mutex lets in, would
        // pick the same sound again.
        object->mVoicesBeingStolen = true;
        sums.Add(*object);
        object->StealVoices(request);
        object->mVoicesBeingStolen = false;
        object->Steal();
        // Steal leaves only a sound in state 0 or 5 on the list (which the list must not hold);
        // taking it off keeps the walk finite.
        if (auto it = std::find(mDyingObjects.begin(), mDyingObjects.end(), object);
            it != mDyingObjects.end())
        {
            assert(!"an object in state 0 or 5 was on the dying list");
            mDyingObjects.erase(it);
        }
    }
    Book(sums);
    // Covers this call's sounds only; a nested steal books and returns its own.
    return sums.mCost;
}

void VdqManager::StealDyingObjectsForFixedCost(int fixedCost, int otherCost)
{
    std::lock_guard<std::recursive_mutex> lock(DelayedActivationBase::sRealTimeResourceAllocationMutex);
    VoiceStealingContext request;
    request.mMessage = MidiMessage(0x90, 1, 0, 64);
    Sums sums;
    do
    {
        if (mDyingObjects.empty())
            break;
        // The body runs before the test, so one sound goes even when both costs are 0. With
        // fixedCost 100, otherCost 0 and sounds of 60 fixed cost each, the sum goes 60, then 120,
        // and two are stolen.
        StealFront(sums, fixedCost != 0 ? &request : nullptr);
    } while (sums.mCost.mOtherCost < otherCost || sums.mCost.mFixedSynthesisCost < fixedCost);
    Book(sums);
}
} // namespace Calliven
