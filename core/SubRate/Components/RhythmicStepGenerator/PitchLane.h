// Calliven::PitchLane: the pitch lane (type 4). Each step holds a pitch offset, a transpose in
// semitones plus a tune in cents; whenever a voice's lane moves to another step, the lane writes
// that offset, in semitones, into the step generator pitch offset of the voice a wave sequencer
// is playing. "Use Scale" moves the offset onto the nearest degree of a scale counted from
// "Base Key" and the voice's note; "Use Shape" multiplies it by the shape level and writes it
// again on every tick. A sample lane of the same generator may forbid the change during its
// current step.
//
// Only a wave sequencer's block reaches voices: on a plain block, for a block without a voice
// being processed, a voice without an initial state or a patch without a pitch block, the
// lane writes nothing.
//
// Threads: the per-voice operations run on the sub-rate thread and allocate nothing; store,
// recall and edits run on the edit side.
#pragma once

#include "Parameter/ModulatableIntParameter.h"
#include "SubRate/Components/RhythmicStepGenerator/PitchLaneScales.h"
#include "SubRate/Components/RhythmicStepGenerator/PitchStep.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGenerator.pb.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorLaneBase.h"

#include <cstdint>

namespace Calliven
{
class Voice;
struct VoicePitchModSubRateParams;
struct WaveSequencerSubRateParams;

class PitchLane : public RhythmicStepGeneratorLaneWithStepList<PitchStepList, VellProtocolMessage::PitchLane>
{
  public:
    /** A new lane has no steps. */
    PitchLane(const char* name, int positionSlot, bool noStartAndEnd);

    std::string GetLaneTypeName() const override { return "Pitch Lane "; }

    /** The current step's offset (x the shape level with "Use Shape") to the voice, unless the
        sample lane forbids a pitch change now. */
    void OnStepChanged(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state) override;
    void SlaveStart(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state) override
    {
        OnStepChanged(data, lane, state);
    }
    /** With "Use Shape": the current step's offset x the shape level on every tick. */
    void ProcessSubRate(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state) override;

    /** Computes the step's offset for the voice the block is processing and writes it into that
        voice's lane entry of its step generator pitch offset. Sub-rate thread. */
    void ApplyPitchToSubRateParams(const ModulationSourceData* data, int lane, WaveSequencerSubRateParams* block,
                                   const PitchStep& step, bool applyShape) const;

    /** The transpose with modulations (no tune) of the lane's current step for the voice, in
        semitones; 0 without such a step. For the sample lane's sample choice. Sub-rate thread. */
    float GetCurrentStepSampleSelectOffset(const Voice* voice, WaveSequencerSubRateParams* block) const;

    /** The offset in semitones of a transpose and tune, in 16.16 fixed point held in a float:
        times the shape level when asked; with a scale, the scale's correction for the degree of
        the nearest semitone (counted from the base key, plus the note) is added to the
        unrounded offset, so that cents survive. */
    static float CalculatePitchOffset(std::int32_t transpose, std::int32_t tuneCents, bool applyShape, float shape,
                                      bool useScale, int scale, int baseKey, int note);

    void Store(VellProtocolMessage::PitchLane& message) const override;
    /** "Use Shape" always (false when absent); the scale settings only from present fields of a
        message that is not the default instance; then the steps. */
    void Recall(const VellProtocolMessage::PitchLane& message) override;

    BoolParameter& GetUseShape() { return mUseShape; }
    BoolParameter& GetUseScale() { return mUseScale; }
    IntParameter& GetBaseKey() { return mBaseKey; }
    IntParameter& GetScaleType() { return mScaleType; }
    bool UsesShape() const { return mUseShape.GetRawValue() != 0; }
    bool UsesScale() const { return mUseScale.GetRawValue() != 0; }

  private:
    /** The step's offset into the voice's lane entry of its pitch block. */
    void WriteOffset(const ModulationSourceData* data, int lane, float shape, const Voice* voice,
                     VoicePitchModSubRateParams* pitch, const PitchStep& step, bool applyShape) const;
    /** Whether the generator's sample lane lets the pitch change during its current step; yes
        when the generator has none. */
    bool SampleLaneAllowsPitchChange(const ModulationSourceData* data, int lane,
                                     RhythmicStepGeneratorSubRateParams* state) const;

    BoolParameter mUseShape{"Use Shape"};
    BoolParameter mUseScale{"Use Scale"};
    IntParameter mBaseKey{"Base Key"};
    IntParameter mScaleType{"Scale Type"};
};
} // namespace Calliven
