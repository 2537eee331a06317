// Dying sounds: sounds replaced while their notes still ring. Their sounding data stays alive
// as a dying sound (VdqStateMachine), keeps its voices until they end, is held for the
// system preferences' hold time, and then gives its resources back. The context's VdqManager
// keeps the list of dying sounds and steals them when resources run short: all of them (a
// sample load ran out of memory), those holding or stolen before (voices are stolen), or as
// many as cover a fixed synthesis cost (a reservation does not fit).
//
// Every change of the dying list and every steal runs under
// DelayedActivationBase::sRealTimeResourceAllocationMutex; the stealing operations walk the
// list without a lock of their own and their callers hold that mutex.
// Invariant: no object on the dying list is in state 0 or 5.
#pragma once

#include "Bank/Loading/VoiceStealingContext.h"
#include "Engine/SystemCost.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace Calliven
{
class Context;

class VdqStateMachine
{
public:
    enum State : std::int32_t
    {
        kIgnored = 0,
        kNoTransition = 1,
        kDying = 2,
        kDyingHold = 3,
        kStolen = 4,
        kIgnoredFinal = 5,
    };

    explicit VdqStateMachine(Context* context) : mContext(context) {}
    virtual ~VdqStateMachine() = default;

    VdqStateMachine(const VdqStateMachine&) = delete;
    VdqStateMachine& operator=(const VdqStateMachine&) = delete;

    /** Releases the sound's voices through the request. */
    virtual void StealVoices(VoiceStealingContext& request) = 0;
    /** The fixed cost the sound holds (the second figure is its fixed synthesis cost). */
    virtual AllocatedCost GetAllocatedCost() const = 0;
    virtual std::int32_t GetHeldAmountA() const = 0;
    virtual std::int32_t GetHeldAmountB() const = 0;
    virtual std::int32_t GetHeldPatchSlots() const = 0;

    /** State 3, hold ticks from the system preferences. */
    void StartDyingHold();
    /** Takes the object off the dying list and marks it stolen; nothing in state 0 or 5. */
    void Steal();

    Context* GetContext() const { return mContext; }
    State GetState() const { return State(mState.load(std::memory_order_acquire)); }
    void SetState(State state) { mState.store(state, std::memory_order_release); }
    bool IsStolen() const { return mStolen.load(std::memory_order_acquire); }
    std::int32_t GetRemaining() const { return mRemaining.load(std::memory_order_acquire); }
    void SetRemaining(std::int32_t remaining) { mRemaining.store(remaining, std::memory_order_release); }
    std::int32_t GetStealMark() const { return mStealMark.load(std::memory_order_acquire); }
    std::uint32_t GetReleaseStamp() const { return mReleaseStamp.load(std::memory_order_acquire); }
    std::uint32_t GetHoldTicks() const { return mHoldTicks.load(std::memory_order_acquire); }

private:
    friend class VdqManager;

    Context* mContext;
    /** Set while VdqManager::StealDyingHoldingObjects releases this sound's voices, so that a
        steal nested in StealVoices passes it over (under the real-time allocation mutex). */
    bool mVoicesBeingStolen = false;
    std::atomic<std::int32_t> mState{kIgnored};
    std::atomic<bool> mStolen{false};
    std::atomic<std::int32_t> mRemaining{0};
    std::atomic<std::int32_t> mStealMark{0};
    std::atomic<std::uint32_t> mReleaseStamp{0};
    std::atomic<std::uint32_t> mHoldTicks{0};
};

class VdqManager : public DyingObjectStealer
{
public:
    explicit VdqManager(Context* context) : mContext(context) {}

    /** Appends a dying sound (not in state 0 or 5). The caller holds the mutex. */
    void AddDyingObject(VdqStateMachine* object);
    /** Erases the first occurrence; nothing when absent. The caller holds the mutex. */
    void RemoveDyingObject(VdqStateMachine* object);

    /** Steals every dying sound without releasing voices; true when the list was not empty. */
    bool StealAllDyingObjects();
    /** Steals the sounds in state 3 or 4 in list order, releasing their voices through the
        request; returns their summed cost. A steal nested in a sound's StealVoices takes the
        sounds left on the list and passes over those whose voices an outer call is
        releasing; each sound is stolen and counted once. Allocates nothing. */
    AllocatedCost StealDyingHoldingObjects(VoiceStealingContext& request);
    /** Steals from the front (at least one when any) until the freed fixed synthesis cost
        reaches fixedCost and the freed other cost reaches otherCost. */
    void StealDyingObjectsForFixedCost(int fixedCost, int otherCost) override;

    const std::vector<VdqStateMachine*>& GetDyingObjects() const { return mDyingObjects; }

private:
    struct Sums
    {
        AllocatedCost mCost;
        std::int32_t mAmountA = 0;
        std::int32_t mAmountB = 0;
        std::int32_t mPatchSlots = 0;

        void Add(const VdqStateMachine& object);
    };

    /** Steals the front entry, taking it off the list even when Steal leaves it there. */
    void StealFront(Sums& sums, VoiceStealingContext* request);
    /** Books the sums once per steal call. */
    void Book(const Sums& sums);
    /** The first sound on the list in state 3 or 4 whose voices no outer steal is releasing,
        or null. */
    VdqStateMachine* FirstHoldingNotBeingStolen() const;

    Context* mContext;
    std::vector<VdqStateMachine*> mDyingObjects;
};
} // namespace Calliven
