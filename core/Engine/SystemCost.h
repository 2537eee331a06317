// Calliven::SystemCost: the synthesis cost budget of one engine context.
//
// Voices cost per voice vector; patches, modulators and effects cost a fixed amount while they
// are active. A fixed-cost reservation that does not fit asks the context's dying-object
// stealer (sounds kept ringing after a sound change) and, over the total budget, its voice
// stealer to make room; both book what they steal back here. Every operation runs on the
// real-time allocation path under DelayedActivationBase::sRealTimeResourceAllocationMutex,
// which the callers hold; nothing here locks. Counts never go below 0.
#pragma once

#include <cstdint>

namespace Calliven
{
class Context;

/** Four cost figures of an object: the second is its fixed synthesis cost, the third a
    further cost that a steal books separately. */
struct AllocatedCost
{
    std::int32_t mFirst = 0;
    std::int32_t mFixedSynthesisCost = 0;
    std::int32_t mOtherCost = 0;
    std::int32_t mFourth = 0;

    AllocatedCost& operator+=(const AllocatedCost& other)
    {
        mFirst += other.mFirst;
        mFixedSynthesisCost += other.mFixedSynthesisCost;
        mOtherCost += other.mOtherCost;
        mFourth += other.mFourth;
        return *this;
    }
};

/** Steals voices for cost (the voice pool). */
class VoiceCostStealer
{
public:
    virtual ~VoiceCostStealer() = default;
    /** Steals voices worth cost; each stolen voice books its cost with
        SystemCost::StealVoiceCost. Returns the stealing's result, which the budget ignores. */
    virtual int StealCost(int cost) = 0;
};

/** Steals dying objects for fixed cost (the manager of sounds kept after a sound change). */
class DyingObjectStealer
{
public:
    virtual ~DyingObjectStealer() = default;
    /** Steals dying objects until their summed fixed cost reaches fixedCost and their summed
        other cost reaches otherCost, or none is left, and books the sum once through
        SystemCost::StealFixedCost. */
    virtual void StealDyingObjectsForFixedCost(int fixedCost, int otherCost) = 0;
};

class SystemCost
{
public:
    /** The budget of the context (whose stealers and audio-thread manager it uses); both
        capacities start at 0. */
    explicit SystemCost(Context* context) : mContext(context) {}

    /** Reserves fixed cost c. With stealing of dying objects enabled, a reservation over the
        free fixed budget first asks for the excess; when that does not free enough and force
        is false, returns false and reserves nothing. Otherwise reserves, sets needsSteal
        (never clears it) when the reservations exceed the free fixed budget or the total
        budget is exceeded (the voice stealer is then asked for the excess), and returns true.
        label: for diagnostics only. */
    bool ReserveFixedSynthesisCost(int c, bool force, bool* needsSteal, const char* label);
    /** Allocates c, from a reservation when fromReservation. */
    void AllocateFixedSynthesisCost(int c, bool fromReservation, const char* label);
    void CancelFixedSynthesisCostReservation(int c, const char* label);
    void FreeFixedSynthesisCost(int c, const char* label);
    /** Books the fixed and other cost of stolen objects until they are freed. */
    void StealFixedCost(const AllocatedCost& cost);

    // --- the voice side -----------------------------------------------------------------------
    /** Voice cost taken into use (a voice started). */
    void AllocateVoiceCost(int c);
    /** Voice cost given back (a voice ended); a stolen voice also leaves the stolen figure.
        A free larger than a figure holds stops that figure at 0 and is counted as a
        mismatched notice. */
    void FreeVoiceCost(int c, bool wasStolen);
    /** Books the cost of a voice being stolen, until the voice is freed; adds it to the
        cumulative voice total. */
    void StealVoiceCost(int c);
    /** Books the vector cost of a voice vector that a steal empties, until the vector is
        freed; adds it to the cumulative vector total. */
    void StealVoiceVectorCost(int c);
    /** A booked steal ended (its voice or vector was freed, or the vector took a new voice and
        will not be freed): c leaves the stolen figure only. More than the figure holds stops
        it at 0 and is counted as a mismatched notice. */
    void EndVoiceCostSteal(int c);
    void SetVoiceCostPending(int c) { mVoiceCostPending = c; }

    // --- budget and figures -------------------------------------------------------------------
    void SetFixedCostCapacity(int capacity) { mFixedCostCapacity = capacity; }
    void SetTotalCostCapacity(int capacity) { mTotalCostCapacity = capacity; }
    void SetStealDyingObjectsForFixedCost(bool steal) { mStealDyingObjectsForFixedCost = steal; }

    int GetFixedCostCapacity() const { return mFixedCostCapacity; }
    int GetTotalCostCapacity() const { return mTotalCostCapacity; }
    int GetFixedCostAllocated() const { return mFixedCostAllocated; }
    int GetFixedCostReserved() const { return mFixedCostReserved; }
    int GetFixedCostBeingStolen() const { return mFixedCostBeingStolen; }
    int GetOtherCostBeingStolen() const { return mOtherCostBeingStolen; }
    int GetVoiceCostAllocated() const { return mVoiceCostAllocated; }
    int GetVoiceCostPending() const { return mVoiceCostPending; }
    int GetVoiceCostBeingStolen() const { return mVoiceCostBeingStolen; }
    /** Every voice cost and every vector cost ever booked by a steal; never lowered. */
    std::int64_t GetTotalVoiceCostStolen() const { return mTotalVoiceCostStolen; }
    std::int64_t GetTotalVoiceVectorCostStolen() const { return mTotalVoiceVectorCostStolen; }
    /** Voice-side frees and ended steals that asked for more than their figure held. */
    std::int64_t GetNumMismatchedVoiceCostNotices() const { return mNumMismatchedVoiceCostNotices; }
    bool GetStealDyingObjectsForFixedCost() const { return mStealDyingObjectsForFixedCost; }

private:
    /** Sets the audio-thread manager's fixed-cost-changed flag. */
    void NoteFixedCostChanged();

    Context* mContext;
    int mFixedCostCapacity = 0;
    int mTotalCostCapacity = 0;
    int mFixedCostAllocated = 0;
    int mFixedCostReserved = 0;
    int mFixedCostBeingStolen = 0;
    int mOtherCostBeingStolen = 0;
    int mVoiceCostAllocated = 0;
    int mVoiceCostPending = 0;
    int mVoiceCostBeingStolen = 0;
    std::int64_t mTotalVoiceCostStolen = 0;
    std::int64_t mTotalVoiceVectorCostStolen = 0;
    std::int64_t mNumMismatchedVoiceCostNotices = 0;
    bool mStealDyingObjectsForFixedCost = false;
};
} // namespace Calliven
