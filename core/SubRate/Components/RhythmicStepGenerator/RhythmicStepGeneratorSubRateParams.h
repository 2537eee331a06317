// The per-voice state of a rhythmic step generator: the modulator block with its trigger
// state, then one position record per sequence slot (value lanes 0 to 5, master 6, timing
// lane 7 inside the timing part), the voice's four-lane random generator, the timing lane's
// counters and the values the lanes hand to each other. Everything here is touched only by
// the sub-rate thread; the block is built in memory the engine provides and never allocates.
//
// A wave sequencer runs its step generator on a block of its own kind, which also reaches the
// voices it plays (WaveSequencerSubRateParams); a multi-lane step sequencer on one that holds
// its output slots (MultiLaneStepSequencerSubRateParams). Lanes that act on those voices or
// slots ask the block what it is (IsWaveSequencerBlock, IsMultiLaneHostBlock) and leave a
// plain block alone.
#pragma once

#include "SubRate/Components/Modulator/ModulatorSubRateParams.h"
#include "Util/FloatVectorBase.h"
#include "Util/RandomGeneratorVector.h"

#include <cstdint>

namespace Calliven
{
class ProgramPatchBase;
class RhythmicStepGenerator;
class RhythmicStepGeneratorStepListMapPool;
class Voice;
class VoiceInitialState;
class WaveSequencerSubRateParamsPool;

/** The position of one step sequence for one voice. All zero at first except the map row. */
struct LaneSequencePositionData
{
    std::int32_t mStepIndex = 0;      ///< current step, unmapped
    std::int32_t mLoopsRemaining = 0; ///< loop repeats still to play; 2147483647 is endless
    bool mStarted = false;            ///< the step list has determined its start step
    bool mBackward = false;           ///< the position moves downwards
    bool mRunning = false;            ///< further steps remain
    bool mInLoop = false;             ///< the position is inside the loop
    std::int32_t mLookAheadStepIndex = 0; ///< the step that follows, for lanes that move towards it
    float mStartValue = 0.0f;         ///< the value at which the current step started
    std::int32_t mMapRow = -1;        ///< row of the step-order map pool, -1 for none
    bool mFinal = false;              ///< working flag of the sequence control
    /** The current step's gate has ended: value lanes that close with the gate hold 0
        until the next step change. */
    bool mGateEnded = false;
};

struct RhythmicStepGeneratorSubRateParams : public ModulatorWithTriggerBaseSubRateParams
{
    RhythmicStepGeneratorSubRateParams() = default;
    /** Gives the block's step-order rows back to the pool they came from: a block goes when
        its voice stops, is stolen or freed, its slot changes type or is deleted. Runs where
        blocks are let go (the sub-rate thread). */
    ~RhythmicStepGeneratorSubRateParams() override;

    /** Whether this is a wave sequencer's block (WaveSequencerSubRateParams). */
    virtual bool IsWaveSequencerBlock() const { return false; }
    /** Whether this is a multi-lane step sequencer's block (MultiLaneStepSequencerSubRateParams). */
    virtual bool IsMultiLaneHostBlock() const { return false; }

    /** The base's and the trigger's lane, then (from a step generator's block) all of its
        sequencing state: flags, tags, pointers (not the one to itself), positions, timing and
        the values the lanes hand each other. Used when the engine moves a voice between
        blocks. The step-order rows stay this block's own, each taking the source's order as
        CopyRunningSequenceFrom does: no row is ever held by two blocks. */
    void CopyLane(int toLane, int fromLane, const ModulatorBaseSubRateParams& source) override;
    /** From the master block: lane 0 of the base's arrays (active mask, outputs, seed), the
        steps set up, the eight positions, the timing state and the values the lanes hand
        each other; neither the started flag, the tags, the pointers nor the trigger state.
        A position's step-order row stays this block's own: it takes the master's order
        (its own row refilled, or a free row of pool taken; -1 when none is free or there is
        no pool), so no row is held by two blocks. */
    void CopyRunningSequenceFrom(const RhythmicStepGeneratorSubRateParams& master,
                                 RhythmicStepGeneratorStepListMapPool* pool);

    /** Position slots: 0 to 5 value lanes, 6 the master control, 7 the timing lane. */
    static constexpr int kNumValueLaneSlots = 6;
    static constexpr int kMasterSlot = 6;
    static constexpr int kTimingSlot = 7;
    static constexpr int kNumPositionSlots = 8;

    /** The timing lane's part of the block. */
    struct TimingLaneParams
    {
        LaneSequencePositionData mPosition; ///< slot 7
        std::int32_t mRememberedDuration = 9;
        std::int32_t mRememberedMultiplier = 0;
        float mGateLength = 0.0f;
        float mGateProgress = 0.0f;
        float mStepProgress = 0.0f;
        float mReleaseFactor = 1.0f;
        std::int32_t mStartClockWhole = 0;
        float mStartClockFraction = 0.0f;
        double mStepStartClock = 0.0;
        double mDelayedStartRemaining = 0.0;
        double mStepTimeRemaining = 0.0;
        double mStepLength = 0.0;
        float mGateRemaining = 0.0f;
        bool mCrossfadeActive = false;
        std::int32_t mCrossfadeLength = 0;
        std::int32_t mPendingCrossfadeLength = 0;
        double mCrossfadeClocksPerTick = 0.0;
        std::int32_t mCrossfadeTicksRemaining = 0;
        float mOutgoingLevel = 0.0f;
        float mIncomingLevel = 0.0f;
        float mOutgoingShape = 0.0f;
        float mIncomingShape = 0.0f;
        float mPendingOutgoingShape = 0.0f;
        float mPendingIncomingShape = 0.0f;
        float mSwingOffset = 0.0f;
        float mNextSwingOffset = 0.0f;
        double mMasterDurationRemaining = 0.0;
        double mMasterDurationTotal = 0.0;
        bool mPrepared = false;
        std::int32_t mCurrentTimingStep = 0;
    };

    bool mStarted = false;               ///< set at the end of every start
    /** Lanes (bit per lane) whose trigger or note-off came while the generator was paused;
        the first vector tick after the pause carries them out. */
    std::uint8_t mDeferredTriggers = 0;
    std::uint8_t mDeferredNoteOffs = 0;
    std::int32_t mStepChangeCount = 0;   ///< steps set up since the block was made
    std::int32_t mOwnerTag = 0;          ///< engine tag, only compared for equality
    RhythmicStepGenerator* mGenerator = nullptr;
    /** The kind of mGenerator (its GetRSGType: 1 the classic vector envelope, 2 the step
        sequencer), copied when the generator sets the block up so that the sequence control
        reads it without a call. */
    std::int32_t mGeneratorType = 0;
    std::int32_t mTempoSourceIndex = 0;
    RhythmicStepGeneratorSubRateParams* mMasterState = nullptr;
    /** Another voice state whose sequences this one plays (null: its own). */
    RhythmicStepGeneratorSubRateParams* mReferenceState = nullptr;
    RhythmicStepGeneratorSubRateParams* mSelf = nullptr;

    LaneSequencePositionData mLanePositions[kNumPositionSlots - 1]; ///< slots 0 to 6
    TimingLaneParams mTiming;                                       ///< slot 7 inside

    /** Only lane 0 is stepped by the step generator. */
    RandomGeneratorVector<4u> mRandomGenerator;

    /** The shape lane's current value, which lanes with "Use Shape" multiply in. */
    float mShapeLevel = 1.0f;
    /** The shape lane's start phase of the current step, degrees 0 to 360. */
    float mStartPhase = 0.0f;
    /** The step-sequence lane's random factor or sampled value. */
    float mRandomFactor = 0.0f;
    /** The outputs as they were before the step-sequence lane last changed them. */
    ModulationValue mPreviousOutputs[kNumModulatorOutputs];
    /** The vector lane's point of departure of the current step: X, then Y. */
    std::int32_t mVectorStartPosition[2] = {0, 0};

    /** The position record of a slot 0 .. 7; null for any other slot. */
    LaneSequencePositionData* GetPosition(int slot)
    {
        if (slot == kTimingSlot)
            return &mTiming.mPosition;
        return slot >= 0 && slot < kTimingSlot ? &mLanePositions[slot] : nullptr;
    }
    const LaneSequencePositionData* GetPosition(int slot) const
    {
        return const_cast<RhythmicStepGeneratorSubRateParams*>(this)->GetPosition(slot);
    }

    /** Whether this state follows a reference state whose generator has started. */
    bool FollowsStartedReference() const { return mReferenceState != nullptr && mReferenceState->mStarted; }

    /** Gives every slot's map row back to the pool and marks it -1. Call when the state
        starts afresh or ends, so the rows serve later voices (the destructor does). */
    void ReleaseMapRows(RhythmicStepGeneratorStepListMapPool& pool);

    /** The pool whose rows the positions hold (set when a row is taken or copied in); null
        while the block holds none. */
    RhythmicStepGeneratorStepListMapPool* mMapPool = nullptr;

private:
    /** Makes each slot's row this block's own again after a copy brought in the rows of
        another block (ownRows: the rows before the copy): each takes its order. */
    void AdoptCopiedRows(const std::int32_t* ownRows, RhythmicStepGeneratorStepListMapPool* pool);
};

/** The wave sequencer's per-voice amplitude state: the step level of each voice lane, which
    the volume lane raises and the gate lane and an elapsed pulse width lower to 0. */
struct WaveSeqVoiceAmpSubRateParams
{
    float mStepLevel[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    /** The sample lane's crossfade level of each voice lane and its mask word (all ones
        while the lane plays a sample step). */
    float mCrossfadeLevel[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    std::uint32_t mLaneMask[4] = {};
};

/** A wave sequencer's step generator block: it knows the voices it plays, the voice it is
    processing and that voice's amplitude state (null when the voice's program patch has none).
    The wave sequencer sets them before it runs the generator for a voice. */
struct WaveSequencerSubRateParams : public RhythmicStepGeneratorSubRateParams
{
    bool IsWaveSequencerBlock() const override { return true; }

    /** The index of the voice being processed; its lane is the index & 3. */
    std::int32_t mCurrentVoiceIndex = 0;
    WaveSeqVoiceAmpSubRateParams* mCurrentVoiceAmp = nullptr;
    /** The voices the block plays, by voice lane; null where none plays. */
    Voice* mVoices[4] = {};

    /** The voice being processed (the entry of its lane), or null. */
    Voice* GetCurrentVoice() const { return mVoices[mCurrentVoiceIndex & 3]; }

    /** The two voices the sample lane crossfades between (null: none) and which of them
        plays the current step (0 or 1); the other plays the previous one. */
    Voice* mVoicePair[2] = {};
    std::int32_t mCurrentPairIndex = 0;
    /** The voice of the pair that plays the current step (first) or the previous one; null
        when that slot is empty. */
    Voice* GetCurrentPairVoice() const { return mVoicePair[mCurrentPairIndex & 1]; }
    Voice* GetOtherPairVoice() const { return mVoicePair[(mCurrentPairIndex & 1) ^ 1]; }

    /** Up to two voices' initial states share the block (null: a free slot). */
    VoiceInitialState* mHolders[2] = {};
    /** 3: released by one holder while the other still holds it; 0: back in the pool. */
    std::int32_t mStatus = 0;
    /** The pool the block came from (and goes back to), or null. */
    WaveSequencerSubRateParamsPool* mPool = nullptr;

    /** Called when the voice of a state that holds the block is freed: clears that holder
        slot; while the other slot is still held the block only becomes status 3, otherwise it
        goes back to its pool under the performance index. The caller clears the state's block
        pointer afterwards. */
    void FreeVoiceInitialState(VoiceInitialState* state, int performanceIndex);
    /** The same for a state whose program patch (mProgramPatch) gives the performance index:
        the index of the performance that plays the patch (-1 without one). */
    template <typename State>
    void FreeVoiceInitialState(State* state)
    {
        FreeVoiceInitialState(state, GetPerformanceIndexOfPatch(state != nullptr ? state->mProgramPatch : nullptr));
    }
    static int GetPerformanceIndexOfPatch(const ProgramPatchBase* patch);
};
} // namespace Calliven
