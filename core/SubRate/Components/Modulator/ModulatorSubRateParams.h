// Per-voice state blocks of modulators, one block per four-voice vector (lane i holds voice
// i of the vector).
//
// ModulatorBaseSubRateParams holds what every kind shares: the start-trigger flag, the active
// lanes, the four outputs (value and step vector each), the lane seeds and the random state
// the four lanes share. ModulatorTriggerSubRateParams is a trigger's lane state, and
// ModulatorWithTriggerBaseSubRateParams appends it for the kinds with a trigger. Every kind
// derives its own block from one of the two and builds it in memory its slot provides: blocks
// are never allocated on the sub-rate thread, and they are destroyed in place where they are
// let go (a step generator's block gives its step-order rows back then).
#pragma once

#include "SubRate/Modulation/ModulationSource.h"
#include "Util/BoolVectorBase.h"
#include "Util/FloatVectorBase.h"

#include <cstdint>

namespace Calliven
{
/** The number of outputs a modulator block holds. */
constexpr int kNumModulatorOutputs = 4;

/** A four-lane mask copied lane to lane: any non-zero bit pattern becomes all ones. */
BoolVectorBase CopyNormalizedMaskLane(BoolVectorBase destination, int toLane, BoolVectorBase source, int fromLane);

class alignas(16) ModulatorBaseSubRateParams
{
public:
    /** Start-trigger flag cleared, active lanes and outputs zero, fresh seeds from the
        time-stamp counter mixed with the addresses of the seed fields. */
    ModulatorBaseSubRateParams();
    virtual ~ModulatorBaseSubRateParams() = default;

    ModulatorBaseSubRateParams(const ModulatorBaseSubRateParams&) = delete;
    ModulatorBaseSubRateParams& operator=(const ModulatorBaseSubRateParams&) = delete;

    /** Copies lane fromLane of the source into lane toLane: the active mask (normalised),
        the eight output vectors and the lane seed. */
    virtual void CopyLane(int toLane, int fromLane, const ModulatorBaseSubRateParams& source);

    /** Lane of every output vector (values and steps) to 0. */
    void ClearOutputLane(int lane);

    /** When set, starting a lane triggers without asking the trigger about the note-on. */
    bool mStartTrigger = false;
    /** All ones in a lane whose processing has started. */
    BoolVectorBase mActiveLanes;
    /** Per output index 0..3: the value and the step (the output's jump within the tick). */
    ModulationValue mOutputs[kNumModulatorOutputs];
    /** Per-lane random seeds. */
    alignas(16) std::uint32_t mLaneSeeds[4];
    /** The random generator's state, shared by the four lanes (they draw in lane order). */
    std::uint32_t mRandomState;
};

/** A trigger's per-lane state, inside the block of every kind with a trigger. */
struct ModulatorTriggerSubRateParams
{
    /** All ones in a lane where the trigger fired (or the kind's Trigger ran). */
    BoolVectorBase mFired;
    /** The source value seen at the previous test. */
    FloatVectorBase mPreviousValue;
    /** The channel's note-on trigger flag at the previous test (for the note sources). */
    BoolVectorBase mPreviousNoteOnFlag;

    /** The lane of all three vectors to 0. */
    void ClearLane(int lane);
    /** Copies the lane of all three vectors (the two masks normalised). */
    void CopyLane(int toLane, int fromLane, const ModulatorTriggerSubRateParams& source);
};

class ModulatorWithTriggerBaseSubRateParams : public ModulatorBaseSubRateParams
{
public:
    /** The base construction, then the trigger state cleared. */
    ModulatorWithTriggerBaseSubRateParams() = default;

    /** The base copy, then the trigger state's lane. */
    void CopyLane(int toLane, int fromLane, const ModulatorBaseSubRateParams& source) override;

    ModulatorTriggerSubRateParams mTrigger;
};
} // namespace Calliven
