// The pitch lane: the offset of a step for a wave sequencer's voice, scales, "Use Shape" and
// the stored form.
#include "SubRate/Components/RhythmicStepGenerator/PitchLane.h"

#include "Parameter/Descriptors/PitchTempoParameterDescriptors.h"
#include "SubRate/Components/PitchMod/PitchModBase.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGenerator.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorLaneTypes.h"
#include "SubRate/VoiceModels/ProgramPatchBase.h"
#include "Util/BoolVectorBase.h"
#include "Voice/Voice.h"

#include <cmath>

namespace Calliven
{
namespace
{
constexpr std::int64_t kPitchLaneUnitsPerSemitone = 65536;
constexpr float kPitchLaneSemitonesPerUnit = 1.0f / 65536.0f;
const BoolVectorBase kPitchLaneVoiceLaneMasks[4] = {
    BoolVectorBase(true, false, false, false), BoolVectorBase(false, true, false, false),
    BoolVectorBase(false, false, true, false), BoolVectorBase(false, false, false, true)};

/** The scale tables in units (offset x 65536) as floats: the tick adds a correction without
    converting it. Built from the constant tables at start-up. */
struct PitchLaneScaleUnits
{
    float mUnits[PitchLaneScales::kNumChromaticScaleTypes][PitchLaneScales::kNumDegrees];
    PitchLaneScaleUnits()
    {
        for (int scale = 0; scale < PitchLaneScales::kNumChromaticScaleTypes; ++scale)
            for (int degree = 0; degree < PitchLaneScales::kNumDegrees; ++degree)
                mUnits[scale][degree] =
                    static_cast<float>(PitchLaneScales::GetOffset(scale, degree) * kPitchLaneUnitsPerSemitone);
    }
    /** 0 for a scale outside the tables; the degree is 0..11. */
    float Get(int scale, int degree) const
    {
        return scale >= 0 && scale < PitchLaneScales::kNumChromaticScaleTypes ? mUnits[scale][degree] : 0.0f;
    }
};
const PitchLaneScaleUnits kPitchLaneScaleUnits;

/** A float truncated toward zero without a library call: from 2^23 up every float is whole
    already, and NaN stays NaN. */
float TruncatePitchUnits(float value)
{
    return std::fabs(value) < 8388608.0f ? static_cast<float>(static_cast<std::int32_t>(value)) : value;
}

/** The nearest whole semitone of a 16.16 offset, halves away from zero; 0 for a value no
    semitone is near. Below 2^23 units (128 semitones) the truncated units are rounded as
    integers, which gives what adding 0.49999997 to the semitones as a float and truncating
    gives, without the round trip through floating point. */
int NearestPitchSemitone(float units)
{
    if (std::fabs(units) < 8388608.0f)
    {
        const std::int32_t whole = static_cast<std::int32_t>(units);
        return whole >= 0 ? (whole + 32768) >> 16 : -((32768 - whole) >> 16);
    }
    const float semitones = units * kPitchLaneSemitonesPerUnit;
    const float rounded = semitones >= 0.0f ? semitones + 0.49999997f : semitones - 0.49999997f;
    if (!(std::fabs(rounded) < 1.0e9f))
        return 0;
    return static_cast<int>(rounded);
}

/** The voice the block is processing and its pitch block: a wave sequencer's block, a started
    voice and a patch with a pitch block, or nothing to write to. */
struct PitchLaneTarget
{
    const Voice* mVoice = nullptr;
    VoicePitchModSubRateParams* mPitch = nullptr;

    explicit PitchLaneTarget(RhythmicStepGeneratorSubRateParams* state)
    {
        // Ask the block what it is: only a wave sequencer's block knows voices.
        if (state == nullptr || !state->IsWaveSequencerBlock())
            return;
        const Voice* voice = static_cast<WaveSequencerSubRateParams*>(state)->GetCurrentVoice();
        if (voice == nullptr || voice->GetInitialState() == nullptr)
            return;
        ProgramPatchBase* patch = voice->GetProgramPatch();
        mPitch = patch != nullptr ? patch->AccessVoicePitchModSubRateParams(voice) : nullptr;
        mVoice = mPitch != nullptr ? voice : nullptr;
    }
    explicit operator bool() const { return mPitch != nullptr; }
};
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
    const std::int64_t fixed = std::int64_t(transpose) * kPitchLaneUnitsPerSemitone +
                               std::int64_t(tuneCents) * kPitchLaneUnitsPerSemitone / 100;
    float pitch = static_cast<float>(fixed);
    if (applyShape)
        pitch *= shape;
    if (useScale)
    {
        const int semitone = NearestPitchSemitone(pitch);
        int degree = (semitone - baseKey + note) % PitchLaneScales::kNumDegrees;
        if (degree < 0)
            degree += PitchLaneScales::kNumDegrees;
        pitch += kPitchLaneScaleUnits.Get(scale, degree);
    }
    return TruncatePitchUnits(pitch) * kPitchLaneSemitonesPerUnit;
}

void PitchLane::ApplyPitchToSubRateParams(const ModulationSourceData* data, int lane,
                                          WaveSequencerSubRateParams* block, const PitchStep& step,
                                          bool applyShape) const
{
    const PitchLaneTarget target(block);
    if (target)
        WriteOffset(data, lane, block->mShapeLevel, target.mVoice, target.mPitch, step, applyShape);
}

void PitchLane::WriteOffset(const ModulationSourceData* data, int lane, float shape, const Voice* voice,
                            VoicePitchModSubRateParams* pitch, const PitchStep& step, bool applyShape) const
{
    const float offset = CalculatePitchOffset(step.GetTransposeForVoice(data, lane), step.GetTuneForVoice(data, lane),
                                              applyShape, shape, UsesScale(), mScaleType.GetRawValue(),
                                              mBaseKey.GetRawValue(), voice->GetInitialState()->mNoteOn.GetNoteNumber());
    // A masked blend of the whole vector: no store of one lane followed by a load of all four.
    pitch->mStepGeneratorPitchOffset = FloatVectorBase::Select(
        kPitchLaneVoiceLaneMasks[voice->GetLane()], FloatVectorBase(offset), pitch->mStepGeneratorPitchOffset);
}

bool PitchLane::SampleLaneAllowsPitchChange(const ModulationSourceData* data, int lane,
                                            RhythmicStepGeneratorSubRateParams* state) const
{
    // The sample lane answers for its own current step (every other lane class says yes).
    const RhythmicStepGenerator* generator = state != nullptr ? state->mGenerator : nullptr;
    const RhythmicStepGeneratorLaneBase* sample =
        generator != nullptr ? generator->FindConstLaneForReading(LaneTypeSample) : nullptr;
    return sample == nullptr || sample->AllowPitchChangeDuringCurrentSampleStep(data, lane, state);
}

void PitchLane::OnStepChanged(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state)
{
    if (!SampleLaneAllowsPitchChange(data, lane, state))
        return;
    // The step is mapped whatever the block (the voice's shuffle row is taken here), but only a
    // wave sequencer's started voice with a pitch block is written.
    const PitchStep* step = GetStepAtMapped(GetCurrentMappedStep(data, lane, state));
    const PitchLaneTarget target(state);
    if (step != nullptr && target)
        WriteOffset(data, lane, state->mShapeLevel, target.mVoice, target.mPitch, *step, UsesShape());
}

void PitchLane::ProcessSubRate(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state)
{
    if (!UsesShape())
        return;
    const PitchLaneTarget target(state);
    if (!target || !SampleLaneAllowsPitchChange(data, lane, state))
        return;
    if (const PitchStep* step = GetStepAtMapped(GetCurrentMappedStepLookupOnly(data, lane, state)))
        WriteOffset(data, lane, state->mShapeLevel, target.mVoice, target.mPitch, *step, true);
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
    mOwnFields.AddTo(message);
}

void PitchLane::Recall(const VellProtocolMessage::PitchLane& message)
{
    mOwnFields.Recalling(message);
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
