// The pitch lane: the offset of a step for a wave sequencer's voice, scales, "Use Shape" and
// the stored form.
#include "SubRate/Components/RhythmicStepGenerator/PitchLane.h"

#include "Parameter/Descriptors/PitchTempoParameterDescriptors.h"
#include "SubRate/Components/PitchMod/PitchModBase.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGenerator.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorLaneTypes.h"
#include "SubRate/VoiceModels/ProgramPatchBase.h"
#include "Voice/Voice.h"

#include <cmath>

namespace Calliven
{
namespace
{
constexpr std::int64_t kUnitsPerSemitone = 65536;
constexpr float kSemitonesPerUnit = 1.0f / 65536.0f;

/** The nearest whole semitone, halves away from zero; 0 for a value no semitone is near. */
int NearestSemitone(float semitones)
{
    const float rounded = semitones >= 0.0f ? semitones + 0.49999997f : semitones - 0.49999997f;
    if (!(std::fabs(rounded) < 1.0e9f))
        return 0;
    return static_cast<int>(rounded);
}

/** The voice the block is processing, when it is a wave sequencer's block and the voice is
    started; null otherwise. */
const Voice* CurrentStartedVoice(RhythmicStepGeneratorSubRateParams* state)
{
    if (state == nullptr || !state->IsWaveSequencerBlock())
        return nullptr;
    const Voice* voice = static_cast<WaveSequencerSubRateParams*>(state)->GetCurrentVoice();
    if (voice == nullptr || voice->GetInitialState() == nullptr)
        return nullptr;
    return voice;
}
} // namespace

PitchLane::PitchLane(const char* name, int positionSlot, bool noStartAndEnd)
    : RhythmicStepGeneratorLaneWithStepList(name, positionSlot, noStartAndEnd)
{
    RegisterParameter(mUseShape, "Use Shape", &BoolParameterDescriptor::NonModulatableInstance, ParameterValue(0),
                      Enabled);
    RegisterParameter(mUseScale, "Use Scale", &BoolParameterDescriptor::NonModulatableInstance, ParameterValue(0),
                      Enabled);
    RegisterParameter(mBaseKey, "Base Key", &KeySignatureParameterDescriptor::NonModulatableKeySignatureInstance,
                      ParameterValue(0), Enabled);
    RegisterParameter(mScaleType, "Scale Type", &sParamDescPitchLaneScaleTypes,
                      ParameterValue(PitchLaneScales::ScaleMajor), Enabled);
}

float PitchLane::CalculatePitchOffset(std::int32_t transpose, std::int32_t tuneCents, bool applyShape, float shape,
                                      bool useScale, int scale, int baseKey, int note)
{
    // One semitone is 65536 units, one cent 655.36 units truncated toward zero.
    const std::int64_t fixed =
        std::int64_t(transpose) * kUnitsPerSemitone + std::int64_t(tuneCents) * kUnitsPerSemitone / 100;
    float pitch = static_cast<float>(fixed);
    if (applyShape)
        pitch *= shape;
    if (useScale)
    {
        const int semitone = NearestSemitone(std::trunc(pitch) * kSemitonesPerUnit);
        int degree = (semitone - baseKey + note) % PitchLaneScales::kNumDegrees;
        if (degree < 0)
            degree += PitchLaneScales::kNumDegrees;
        pitch += static_cast<float>(PitchLaneScales::GetOffset(scale, degree) * kUnitsPerSemitone);
    }
    return std::trunc(pitch) * kSemitonesPerUnit;
}

void PitchLane::ApplyPitchToSubRateParams(const ModulationSourceData* data, int lane,
                                          WaveSequencerSubRateParams* block, const PitchStep& step,
                                          bool applyShape) const
{
    const Voice* voice = CurrentStartedVoice(block);
    if (voice == nullptr)
        return;
    ProgramPatchBase* patch = voice->GetProgramPatch();
    VoicePitchModSubRateParams* pitch = patch != nullptr ? patch->AccessVoicePitchModSubRateParams(voice) : nullptr;
    if (pitch == nullptr)
        return;
    const float offset =
        CalculatePitchOffset(step.GetTransposeForVoice(data, lane), step.GetTuneForVoice(data, lane), applyShape,
                             block->mShapeLevel, UsesScale(), mScaleType.GetRawValue(), mBaseKey.GetRawValue(),
                             voice->GetInitialState()->mNoteOn.GetNoteNumber());
    pitch->mStepGeneratorPitchOffset.SetLane(voice->GetLane(), offset);
}

bool PitchLane::SampleLaneAllowsPitchChange(const ModulationSourceData* data, int lane,
                                            RhythmicStepGeneratorSubRateParams* state) const
{
    // The sample lane answers for its own current step (every other lane class says yes).
    const RhythmicStepGenerator* generator = state->mGenerator;
    const RhythmicStepGeneratorLaneBase* sample =
        generator != nullptr ? generator->FindConstLaneForReading(LaneTypeSample) : nullptr;
    return sample == nullptr || sample->AllowPitchChangeDuringCurrentSampleStep(data, lane, state);
}

void PitchLane::OnStepChanged(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state)
{
    if (CurrentStartedVoice(state) == nullptr || !SampleLaneAllowsPitchChange(data, lane, state))
        return;
    if (const PitchStep* step = GetStepAtMapped(GetCurrentMappedStep(data, lane, state)))
        ApplyPitchToSubRateParams(data, lane, static_cast<WaveSequencerSubRateParams*>(state), *step, UsesShape());
}

void PitchLane::ProcessSubRate(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state)
{
    if (!UsesShape() || CurrentStartedVoice(state) == nullptr || !SampleLaneAllowsPitchChange(data, lane, state))
        return;
    if (const PitchStep* step = GetStepAtMapped(GetCurrentMappedStepLookupOnly(data, lane, state)))
        ApplyPitchToSubRateParams(data, lane, static_cast<WaveSequencerSubRateParams*>(state), *step, true);
}

float PitchLane::GetCurrentStepSampleSelectOffset(const Voice* voice, WaveSequencerSubRateParams* block) const
{
    if (voice == nullptr || block == nullptr)
        return 0.0f;
    const ModulationSourceData* data = voice->GetVector();
    const PitchStep* step = GetStepAtMapped(GetCurrentMappedStepLookupOnly(data, voice->GetLane(), block));
    return step != nullptr ? static_cast<float>(step->GetTransposeForVoice(data, voice->GetLane())) : 0.0f;
}

void PitchLane::Store(VellProtocolMessage::PitchLane& message) const
{
    mUseShape.StoreParameter(message.mutable_use_shape());
    mUseScale.StoreParameter(message.mutable_use_scale());
    mBaseKey.StoreParameter(message.mutable_base_key());
    mScaleType.StoreParameter(message.mutable_scale_type());
    StoreSteps(*message.mutable_steps());
}

void PitchLane::Recall(const VellProtocolMessage::PitchLane& message)
{
    mUseShape.RecallParameter(message.use_shape());
    if (&message != &VellProtocolMessage::PitchLane::default_instance())
    {
        if (message.has_use_scale())
            mUseScale.RecallParameter(message.use_scale());
        if (message.has_base_key())
            mBaseKey.RecallParameter(message.base_key());
        if (message.has_scale_type())
            mScaleType.RecallParameter(message.scale_type());
    }
    RecallSteps(message.steps());
}
} // namespace Calliven
