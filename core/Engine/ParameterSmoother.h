// Calliven::ParameterSmoother: moves up to 64 sounding parameters gradually to new values.
//
// Lives in a context and works on its sub-rate thread: ServerObject::SetValue queues
// StartValueSmoother there, each Process step writes interim integer values into the
// parameters without notifications, and reaching, replacing or cancelling a target queues the
// ObjectValueChanged notification for the edit thread. The speed depends on the jump relative
// to the parameter's range. A slot remembers its object's id as well as its pointer and uses
// the object only while the object map still lists that id, holding the map's lock (taken
// without waiting); a server object leaves the map under that lock when destroyed, so the
// smoother never touches an object that has been destroyed. An object deleted through its
// parent (RemoveChildObject with deleteChildren, DeleteChildObjects) has the smoothing of its
// whole subtree stopped before any of its destructors runs, so the smoother never writes into
// a half-destroyed object either; code that deletes an attached object otherwise must call
// ServerObject::CancelSmoothingOfSubtree first.
#pragma once

#include "Object/Object.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace Calliven
{
class Context;
class ServerObject;

namespace AdaptiveParameterSmootherGangDetail
{
constexpr float BreakpointSet[2] = {0.2f, 0.35f};
constexpr float CoeffBSet[3] = {0.0975f, 0.1719f, 0.75f};
} // namespace AdaptiveParameterSmootherGangDetail

class ParameterSmoother
{
public:
    static constexpr int kNumSlots = 64;

    struct Slot
    {
        float mTargetValue = 0.0f;
        float mCoefficient = 1.0f;
        double mCurrentValue = 0.0;
        float mRange = 0.0f;
    };

    struct SlotTarget
    {
        ServerObject* object = nullptr;
        std::uint64_t objectID = 0;
        Object::ChangeType changeType = Object::Internal;
    };

    explicit ParameterSmoother(Context* context);
    ~ParameterSmoother();

    ParameterSmoother(const ParameterSmoother&) = delete;
    ParameterSmoother& operator=(const ParameterSmoother&) = delete;

    /** Starts (or retargets) smoothing the object toward targetValue. With all 64 slots busy
        the newest slot is taken over after its parameter is set to its target. Sub-rate
        thread. */
    void StartValueSmoother(ServerObject* object, int targetValue, Object::ChangeType changeType);

    /** Ends the slot's glide on value: stores it in the slot's parameter and, when it is the
        target, queues the completion notification. Returns false, having written nothing, when
        another thread holds the object map; true when written or the parameter is gone. The
        slot is not released. Sub-rate thread. */
    bool SendSmootherValueToParameter(int slot, int value);

    /** Stops every smoother of a descendant of ancestor (all of them for null). With
        applyTarget, each parameter is set to its target and notified once on the edit
        thread; without, it keeps its last interim value silently. Sub-rate thread. */
    void CancelSmoothersForDescendants(const ServerObject* ancestor, bool applyTarget);

    /** Stops the smoothers of top and of every descendant of top silently. False when some
        slot could not be looked at (the object map was busy): call again on a later tick.
        Sub-rate thread (the edit side asks for it through ServerObject before it deletes an
        object). */
    bool CancelSmoothersOfSubtree(const ServerObject* top);

    /** One smoothing step: every active slot moves toward its target by its coefficient;
        slots that reach it are released. Sub-rate thread (each tick). */
    void Process();

    /** The target the object glides to, when one of the running smoothers moves it; false
        (target untouched) when none does. Sub-rate thread. */
    bool GetTargetValue(const ServerObject* object, int& target) const;

    /** Number of running smoothers. Any thread. */
    int GetNumActiveSmoothers() const { return mNumActiveSmoothers.load(std::memory_order_acquire); }

    // Inspection for tests and diagnostics; sub-rate thread.
    const Slot& GetSlot(int index) const { return mSlots[index]; }
    const SlotTarget& GetSlotTarget(int index) const { return mSlotTargets[index]; }
    const std::vector<int>& GetActiveSlots() const { return mActiveSlots; }

    /** The coefficient for a jump of d (relative to the range; NaN takes the fastest). */
    static float GetCoefficientForRelativeJump(float d);

private:
    enum class Liveness
    {
        Alive,
        Gone,
        Busy, ///< the object map is locked by another thread: try again on a later tick
    };
    /** Runs f(object) when the slot's object is still alive, holding the object map's lock
        (taken without waiting). */
    template <typename F>
    Liveness WithLiveObject(int slot, F&& f);
    /** Stops the smoothers below ancestor (and of ancestor itself with includeAncestor). */
    bool CancelSmoothers(const ServerObject* ancestor, bool includeAncestor, bool applyTarget);
    /** Frees the slot at this place of the active list. */
    void Release(int activeIndex);
    void QueueReachedTarget(const SlotTarget& target);

    Slot mSlots[kNumSlots];
    SlotTarget mSlotTargets[kNumSlots];
    std::vector<int> mActiveSlots;
    std::vector<int> mFreeSlots;
    std::atomic<int> mNumActiveSmoothers{0};
    Context* mContext;
};
} // namespace Calliven
