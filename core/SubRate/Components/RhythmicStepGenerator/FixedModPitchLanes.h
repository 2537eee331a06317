// The fixed-mod pitch lanes: value lanes whose output is the pitch of the voice that runs the
// step generator. Each step gives an offset (transpose and tune); on every step change and
// tick the lane writes the current offset, gliding towards the next step by "Step Smoothing",
// optionally scaled by the shape level and forced into a scale, as the step-generator pitch
// offset of the voice's pitch block (which its program patch hands out).
//
// FixedModPitchLane (type 10) has PitchStep steps, FixedModZel4100PitchLane (type 13)
// PitchSequencerStep steps, whose step type (note, rest, tie) they keep but do not use.
// Pitches are handled as numbers of 1/65536 semitone held in floats.
//
// Threads: the per-voice operations run on the sub-rate thread and allocate nothing; store,
// recall and edits run on the edit side.
#pragma once

#include "Storage/StorableServerObject.h"
#include "SubRate/Components/RhythmicStepGenerator/PitchLaneScales.h"
#include "SubRate/Components/RhythmicStepGenerator/PitchStep.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorLaneBase.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorLaneTypes.h"

#include <cstdint>

namespace Calliven
{
/** The arithmetic both lanes share, in 1/65536 semitone. */
struct FixedModPitch
{
    /** Tune (cents) x 655.36, truncated toward zero, saturating at the ends of int32. */
    static std::int32_t TuneTerm(std::int32_t cents);
    /** A step's pitch for the voice lane: Transpose x 65536 plus the tune term, both with
        modulations. */
    static float StepPitch(const PitchStepBase& step, const ModulationSourceData* data, int lane);
    /** The scale correction: 65536 x the offset of degree (round(trunc(pitch) / 65536) + note -
        base key) mod 12, taken in 0..11, of the scale. */
    static float ScaleCorrection(float pitch, int note, int baseKey, int scale);
};

template <typename StepList, typename Message>
class FixedModPitchLaneBase : public RhythmicStepGeneratorLaneWithStepList<StepList, Message>
{
  public:
    using Base = RhythmicStepGeneratorLaneWithStepList<StepList, Message>;

    /** smoothing and scales: the lane class's own descriptors. */
    FixedModPitchLaneBase(const char* name, int positionSlot, bool noStartAndEnd,
                          const LaneLevelStepTransitionTypeParameterDescriptor* smoothing,
                          const ParameterDescriptorScaleTypes* scales);

    std::string GetLaneTypeName() const override { return "Fixed Mod Pitch Lane "; }
    /** The step change: the look-ahead step and the start pitch, then the output without a
        glide. Nothing when the mapped step does not exist. */
    void OnStepChanged(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state) override;
    void SlaveStart(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state) override
    {
        OnStepChanged(data, lane, state);
    }
    /** The current step's pitch plus the glide towards the look-ahead step. */
    void ProcessSubRate(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state) override;

    /** Computes and writes the voice's output from the step and an offset (1/65536 semitone);
        nothing without a voice in the lane, its initial state, or a pitch block. */
    void SetPitchOutput(const ModulationSourceData* data, int lane, const RhythmicStepGeneratorSubRateParams* state,
                        const PitchStepBase& step, float offset) const;

    void Store(Message& message) const override;
    void Recall(const Message& message) override;

    BoolParameter& GetUseShape() { return mUseShape; }
    IntParameter& GetStepSmoothing() { return mStepSmoothing; }
    BoolParameter& GetUseScale() { return mUseScale; }
    IntParameter& GetBaseKey() { return mBaseKey; }
    IntParameter& GetScaleType() { return mScaleType; }

  private:
    BoolParameter mUseShape{"Use Shape"};
    IntParameter mStepSmoothing{"Step Smoothing"};
    BoolParameter mUseScale{"Use Scale"};
    IntParameter mBaseKey{"Base Key"};
    IntParameter mScaleType{"Scale Type"};
};

class FixedModPitchLane
    : public FixedModPitchLaneBase<PitchStepList, VellProtocolMessage::FixedModPitchLane>
{
  public:
    static const LaneLevelStepTransitionTypeParameterDescriptor sParamDescLaneLevelStepTransitionType;
    static const ParameterDescriptorScaleTypes sParamDescScaleTypes;
    FixedModPitchLane(const char* name, int positionSlot, bool noStartAndEnd);
};

class FixedModZel4100PitchLane
    : public FixedModPitchLaneBase<PitchSequencerStepList, VellProtocolMessage::FixedModZel4100PitchLane>
{
  public:
    static const LaneLevelStepTransitionTypeParameterDescriptor sParamDescLaneLevelStepTransitionType;
    static const ParameterDescriptorScaleTypes sParamDescScaleTypes;
    FixedModZel4100PitchLane(const char* name, int positionSlot, bool noStartAndEnd);
};
} // namespace Calliven
