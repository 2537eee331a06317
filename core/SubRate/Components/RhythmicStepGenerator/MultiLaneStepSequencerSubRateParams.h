// Calliven::MultiLaneStepSequencerSubRateParams: the per-voice-vector block of a multi-lane
// step sequencer, the voice-model component that hosts a step generator whose fixed-mod
// sequence lanes write its output slots. The host runs its generator on this block (so the
// state's self pointer designates it) and reads the outputs and recording states the lanes
// leave in it; it sets the reference voice, the loop step and count of each slot and the
// quantize switches. The lanes reach it only through MultiLaneStepSequencerSubRateParams::
// FromState, which refuses a block that is not one (a plain generator block holds none of
// these fields).
//
// Threads: sub-rate thread only, like the block it extends; never allocates.
#pragma once

#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorSubRateParams.h"

#include <cstdint>

namespace Calliven
{
class Voice;

struct MultiLaneStepSequencerSubRateParams : public RhythmicStepGeneratorSubRateParams
{
    /** Output slots: a lane writes its own, the Zel 4100 lane also the one three above. */
    static constexpr int kNumOutputSlots = 5;
    /** Slots with recording, loop and quantize fields. */
    static constexpr int kNumRecordingSlots = 4;
    static constexpr int kNumVoiceLanes = 4;

    /** What the block's recording state of a slot says (the lane's own state follows the
        same numbers). */
    enum RecordingState : std::int32_t
    {
        RecordingIdle = 0,
        Recording = 1,
        RecordingCompleted = 2,
        RecordingAbandoned = 3,
    };

    bool IsMultiLaneHostBlock() const override { return true; }

    /** The host block the state's self pointer designates; null when there is no state or
        self pointer or the self block is not a multi-lane block. */
    static MultiLaneStepSequencerSubRateParams* FromState(const RhythmicStepGeneratorSubRateParams* state)
    {
        RhythmicStepGeneratorSubRateParams* self = state != nullptr ? state->mSelf : nullptr;
        return self != nullptr && self->IsMultiLaneHostBlock() ? static_cast<MultiLaneStepSequencerSubRateParams*>(self)
                                                               : nullptr;
    }

    /** Per slot and voice lane: the value the lanes write. */
    float mSlotOutputs[kNumOutputSlots][kNumVoiceLanes] = {};
    /** Per voice lane: the random factor of the random-mode step that plays, otherwise the
        step's value; set at each step change. */
    float mCurrentFactor[kNumVoiceLanes] = {};
    /** Per voice lane: a random number drawn for the step that follows. */
    float mDrawnAheadNumber[kNumVoiceLanes] = {};
    /** Per voice lane: 1.0 once a number has been drawn ahead, 0 after each step change. */
    float mDrawnAheadFlag[kNumVoiceLanes] = {};
    /** Per slot: RecordingCompleted or RecordingAbandoned once the lane's recording ends. */
    std::int32_t mRecordingState[kNumRecordingSlots] = {};
    /** Per slot: the step and loop count at which a recording of the slot completes. */
    std::int32_t mLoopStep[kNumRecordingSlots] = {};
    std::int32_t mLoopCount[kNumRecordingSlots] = {};
    /** The voice the host designates; recording follows it (null: none). */
    Voice* mReferenceVoice = nullptr;
    /** Per slot: the Zel 4100 lane quantizes its values (x mQuantizeScale, rounded). */
    bool mQuantize[kNumRecordingSlots] = {};
    float mQuantizeScale = 1.0f;
};
} // namespace Calliven
