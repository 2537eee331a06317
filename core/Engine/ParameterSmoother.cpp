// Calliven::ParameterSmoother: slots, adaptive coefficients, retargeting, take-over of the
// newest slot and cancellation.

#include "Engine/ParameterSmoother.h"

#include "Engine/Context.h"
#include "Object/ObjectMap.h"
#include "Parameter/ParameterValue.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace Calliven
{
namespace
{
int GetInt32Payload(const ParameterValue& value)
{
    return value.GetType() == ParameterValue::Int32Type ? value.GetInt() : 0;
}
} // namespace

ParameterSmoother::ParameterSmoother(Context* context) : mContext(context)
{
    mActiveSlots.reserve(kNumSlots);
    mFreeSlots.reserve(kNumSlots);
    // Taken from the back: slot 0 is used first.
    for (int i = kNumSlots - 1; i >= 0; --i)
        mFreeSlots.push_back(i);
}

ParameterSmoother::~ParameterSmoother() = default;

float ParameterSmoother::GetCoefficientForRelativeJump(float d)
{
    using namespace AdaptiveParameterSmootherGangDetail;
    if (d <= BreakpointSet[0])
        return CoeffBSet[0];
    if (d <= BreakpointSet[1])
        return CoeffBSet[1];
    return CoeffBSet[2]; // also NaN, as for a zero range
}

template <typename F>
ParameterSmoother::Liveness ParameterSmoother::WithLiveObject(int slot, F&& f)
{
    const SlotTarget& target = mSlotTargets[slot];
    CurrentObjectMap* map = CurrentObjectMap::GetExistingInstance();
    if (target.object == nullptr || map == nullptr)
        return Liveness::Gone;
    std::unique_lock<std::recursive_mutex> lock(map->GetMutex(), std::try_to_lock);
    if (!lock.owns_lock())
        return Liveness::Busy;
    if (map->Get(target.objectID) != target.object)
        return Liveness::Gone;
    f(target.object);
    return Liveness::Alive;
}

void ParameterSmoother::QueueReachedTarget(const SlotTarget& target)
{
    if (mContext == nullptr || target.object == nullptr)
        return;
    // Queued by id: the edit thread skips the task when the object is gone by then.
    ServerObject* object = target.object;
    const Object::ChangeType changeType = target.changeType;
    mContext->GetEditTransactionFifo()->AddWriteTransactionForObjectID(
        target.objectID, [object, changeType] { object->NotifySmootherReachedTargetValue(changeType); });
}

void ParameterSmoother::StartValueSmoother(ServerObject* object, int targetValue, Object::ChangeType changeType)
{
    int slot = -1;
    for (int active : mActiveSlots)
        if (mSlotTargets[active].object == object)
        {
            slot = active;
            break;
        }

    if (slot >= 0)
    {
        // The change under way ends here for the listeners; the slot keeps its state.
        QueueReachedTarget(mSlotTargets[slot]);
    }
    else
    {
        if (!mFreeSlots.empty())
        {
            slot = mFreeSlots.back();
            mFreeSlots.pop_back();
            mActiveSlots.push_back(slot);
            mNumActiveSmoothers.fetch_add(1, std::memory_order_acq_rel);
        }
        else
        {
            // Every slot glides: the newest glide jumps to its end and this one takes its slot.
            // When the map is held its parameter cannot be written now, and freeing the slot
            // would leave it on a value it only passed by; this change jumps instead.
            const int newest = mActiveSlots.back();
            if (!SendSmootherValueToParameter(newest, static_cast<int>(mSlots[newest].mTargetValue)))
            {
                object->SetInterimValueFromSmoother(targetValue);
                QueueReachedTarget({object, object->GetObjectID(), changeType});
                return;
            }
            slot = newest;
        }
        Slot& s = mSlots[slot];
        const int current = GetInt32Payload(object->GetValue());
        s.mRange = static_cast<float>(GetInt32Payload(object->GetMaxValue())) -
                   static_cast<float>(GetInt32Payload(object->GetMinValue()));
        s.mTargetValue = static_cast<float>(current);
        s.mCurrentValue = static_cast<double>(current);
        s.mCoefficient = 1.0f;
        mSlotTargets[slot] = {object, object->GetObjectID(), changeType};
    }

    Slot& s = mSlots[slot];
    const float t = static_cast<float>(targetValue);
    const float d = std::fabs(t - s.mTargetValue) / s.mRange;
    s.mCoefficient = GetCoefficientForRelativeJump(d);
    s.mTargetValue = t;
}

bool ParameterSmoother::GetTargetValue(const ServerObject* object, int& target) const
{
    for (int active : mActiveSlots)
        if (mSlotTargets[active].object == object)
        {
            // As the glide ends: Process hands the target over as this integer.
            target = static_cast<int>(mSlots[active].mTargetValue);
            return true;
        }
    return false;
}

bool ParameterSmoother::SendSmootherValueToParameter(int slot, int value)
{
    const Liveness liveness =
        WithLiveObject(slot, [value](ServerObject* object) { object->SetInterimValueFromSmoother(value); });
    if (liveness == Liveness::Busy)
        return false;
    if (liveness == Liveness::Alive && static_cast<float>(value) == mSlots[slot].mTargetValue)
        QueueReachedTarget(mSlotTargets[slot]);
    return true;
}

void ParameterSmoother::Release(int activeIndex)
{
    const int slot = mActiveSlots[activeIndex];
    mActiveSlots.erase(mActiveSlots.begin() + activeIndex);
    mSlotTargets[slot] = SlotTarget();
    mFreeSlots.push_back(slot);
    mNumActiveSmoothers.fetch_sub(1, std::memory_order_acq_rel);
}

void ParameterSmoother::CancelSmoothersForDescendants(const ServerObject* ancestor, bool applyTarget)
{
    CancelSmoothers(ancestor, false, applyTarget);
}

bool ParameterSmoother::CancelSmoothersOfSubtree(const ServerObject* top)
{
    return top == nullptr || CancelSmoothers(top, true, false);
}

bool ParameterSmoother::CancelSmoothers(const ServerObject* ancestor, bool includeAncestor, bool applyTarget)
{
    bool decided = true;
    std::vector<SlotTarget> reached;
    for (size_t i = 0; i < mActiveSlots.size();)
    {
        const int slot = mActiveSlots[i];
        const SlotTarget target = mSlotTargets[slot];
        if (ancestor != nullptr)
        {
            bool inside = false;
            const Liveness liveness = WithLiveObject(slot, [&](ServerObject* object) {
                inside = (includeAncestor && object == ancestor) || object->IsDescendantOf(ancestor);
            });
            // A slot whose object is gone is dropped silently whatever the ancestor.
            if (liveness == Liveness::Gone)
            {
                Release(static_cast<int>(i));
                continue;
            }
            // Busy: another thread holds the object map, so the slot's object cannot be looked
            // at now; the pointer compare needs no lock, the rest waits for another try.
            if (liveness == Liveness::Busy)
            {
                inside = includeAncestor && target.object == ancestor;
                decided = decided && inside;
            }
            if (!inside)
            {
                ++i;
                continue;
            }
        }
        if (applyTarget && WithLiveObject(slot, [&](ServerObject* object) {
                               object->SetInterimValueFromSmoother(static_cast<int>(mSlots[slot].mTargetValue));
                           }) == Liveness::Alive)
            reached.push_back(target);
        Release(static_cast<int>(i));
    }
    if (!applyTarget || reached.empty() || mContext == nullptr)
        return decided;
    Context* context = mContext;
    mContext->GetEditTransactionFifo()->AddWriteTransactionForObjectID(reached.front().objectID, [context, reached] {
        for (const SlotTarget& target : reached)
            if (context->GetObjectByID(target.objectID).get() == target.object)
                target.object->NotifySmootherReachedTargetValue(target.changeType);
    });
    return decided;
}

void ParameterSmoother::Process()
{
    for (size_t i = 0; i < mActiveSlots.size();)
    {
        const int slot = mActiveSlots[i];
        Slot& s = mSlots[slot];
        bool reached = false;
        // One look at the map per step: the value computed is written under the same hold, so
        // a glide ends only on a step whose last value reached its parameter. A step that finds
        // the map held moves nothing and is taken again on the next tick.
        const Liveness liveness = WithLiveObject(slot, [&](ServerObject* object) {
            s.mCurrentValue += (static_cast<double>(s.mTargetValue) - s.mCurrentValue) * s.mCoefficient;
            if (std::fabs(static_cast<double>(s.mTargetValue) - s.mCurrentValue) < 0.5)
                s.mCurrentValue = s.mTargetValue;
            const int value = static_cast<int>(std::lround(s.mCurrentValue));
            object->SetInterimValueFromSmoother(value);
            reached = static_cast<float>(value) == s.mTargetValue;
        });
        if (liveness == Liveness::Gone)
        {
            Release(static_cast<int>(i));
            continue;
        }
        if (reached)
        {
            QueueReachedTarget(mSlotTargets[slot]);
            Release(static_cast<int>(i));
        }
        else
            ++i;
    }
}
} // namespace Calliven
