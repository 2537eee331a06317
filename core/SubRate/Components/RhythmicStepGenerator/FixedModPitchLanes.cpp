// The fixed-mod pitch lanes: step pitch, glide, shape, scale and the stored form.
#include "SubRate/Components/RhythmicStepGenerator/FixedModPitchLanes.h"

#include "Parameter/Descriptors/PitchTempoParameterDescriptors.h"
#include "SubRate/Components/PitchMod/PitchModBase.h"
#include "SubRate/Components/RhythmicStepGenerator/FixedModLaneGlide.h"
#include "SubRate/VoiceModels/ProgramPatchBase.h"
#include "Voice/Voice.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Calliven
{
namespace
{
// One semitone is 2^16 units, so a float holds whole units exactly up to 256 semitones.
constexpr float kFixedModUnitsPerSemitone = 65536.0f;
} // namespace

// --- arithmetic ---------------------------------------------------------------------------------

std::int32_t FixedModPitch::TuneTerm(std::int32_t cents)
{
    // 655.36 is 65536 / 100, so 100 cents make one semitone. The product is formed in double and
    // compared with the int32 limits first, because converting an out-of-range value to an integer
    // is undefined. Saturation starts at 3276800 cents.
    const double term = static_cast<double>(cents) * 655.36;
    if (term >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (term <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    // The cast drops the fraction: 7 cents give 4587.52 and become 4587, and -7 cents become
    // -4587.
    return static_cast<std::int32_t>(term);
}

float FixedModPitch::StepPitch(const PitchStepBase& step, const ModulationSourceData* data, int lane)
{
    // Transpose 2 with a tune of 50 cents gives 131072 + 32768 = 163840 units, or 2.5 semitones.
    return static_cast<float>(step.GetTransposeForVoice(data, lane)) * kFixedModUnitsPerSemitone +
           static_cast<float>(TuneTerm(step.GetTuneForVoice(data, lane)));
}

float FixedModPitch::ScaleCorrection(float pitch, int note, int baseKey, int scale)
{
    // NaN and infinity can't be converted to an integer below, so they get no correction.
    if (!std::isfinite(pitch))
        return 0.0f;
    const float semitones = std::trunc(pitch) / kFixedModUnitsPerSemitone;
    // Whole semitones, halves away from zero; far outside any pitch a voice plays, the degree
    // is still taken from a bounded number.
    const float rounded = std::clamp(std::trunc(semitones + std::copysign(0.49999997f, semitones)), -1.0e9f, 1.0e9f);
    // The degree counts from the base key: note 60, pitch 1 semitone and base key 0 give 61 % 12 =
    // 1.
    long long degree = (static_cast<long long>(rounded) + note - baseKey) % PitchLaneScales::kNumDegrees;
    // The remainder takes the sign of the dividend, so a sum of -3 leaves -3 and becomes degree 9.
    if (degree < 0)
        degree += PitchLaneScales::kNumDegrees;
    // This is a difference to add, not a finished pitch, so the caller's fine tune within the
    // semitone survives.
    return kFixedModUnitsPerSemitone * static_cast<float>(PitchLaneScales::GetOffset(scale, static_cast<int>(degree)));
}

// --- the lanes ----------------------------------------------------------------------------------

template <typename StepList, typename Message>
FixedModPitchLaneBase<StepList, Message>::FixedModPitchLaneBase(
    const char* name, int positionSlot, bool noStartAndEnd,
    const LaneLevelStepTransitionTypeParameterDescriptor* smoothing, const ParameterDescriptorScaleTypes* scales)
    : Base(name, positionSlot, noStartAndEnd)
{
    // The members start with a name only; registration gives them descriptor and default. A new
    // lane has shape and scale off and leaves smoothing to each step, so it plays the plain step
    // pitches.
    this->RegisterParameter(mUseShape, "Use Shape", &BoolParameterDescriptor::NonModulatableInstance,
                            ParameterValue(0), ServerObject::Enabled);
    this->RegisterParameter(mStepSmoothing, "Step Smoothing", smoothing,
                            ParameterValue(LaneLevelStepTransitionTypeParameterDescriptor::kUseStepsSetting),
                            ServerObject::Enabled);
    this->RegisterParameter(mUseScale, "Use Scale", &BoolParameterDescriptor::NonModulatableInstance,
                            ParameterValue(0), ServerObject::Enabled);
    this->RegisterParameter(mBaseKey, "Base Key", &KeySignatureParameterDescriptor::NonModulatableKeySignatureInstance,
                            ParameterValue(0), ServerObject::Enabled);
    this->RegisterParameter(mScaleType, "Scale Type", scales, ParameterValue(0), ServerObject::Enabled);
}

// Prepares what ProcessSubRate needs for the glide, so it must run before the ticks of the new
// step.
template <typename StepList, typename Message>
void FixedModPitchLaneBase<StepList, Message>::OnStepChanged(const ModulationSourceData* data, int lane,
                                                             RhythmicStepGeneratorSubRateParams* state)
{
    LaneSequencePositionData* position = state->GetPosition(this->GetPositionSlot());
    const auto* step = this->GetStepAtMapped(this->GetCurrentMappedStep(data, lane, state));
    // Leaving here keeps the position data and the voice's last written offset as they were.
    if (step == nullptr || position == nullptr)
        return;
    // The look-ahead index is kept in the position data, so each tick glides towards the target
    // chosen at the step change.
    position->mLookAheadStepIndex = this->mSequenceControl.GetLookAheadOneStepIndex(
        position->mStepIndex, data, lane, state, &position->mMapRow, position);
    // The glide is measured from this start pitch, which stays fixed for the whole step even if
    // modulation moves the step's own pitch.
    position->mStartValue = FixedModPitch::StepPitch(*step, data, lane);
    SetPitchOutput(data, lane, state, *step, 0.0f);
}

template <typename StepList, typename Message>
void FixedModPitchLaneBase<StepList, Message>::ProcessSubRate(const ModulationSourceData* data, int lane,
                                                              RhythmicStepGeneratorSubRateParams* state)
{
    // A tick only reads the position data; the start pitch and look-ahead index were written by
    // OnStepChanged.
    const LaneSequencePositionData* position = state->GetPosition(this->GetPositionSlot());
    auto* step = this->GetStepAtMapped(this->GetCurrentMappedStepLookupOnly(data, lane, state));
    if (step == nullptr || position == nullptr)
        return;
    const int transition = FixedModLaneGlide::ResolveTransition(mStepSmoothing.GetRawValue(),
                                                                step->GetStepTransitionType().GetRawValue());
    // The next step is looked up only when there is a glide. If it does not exist, the offset
    // stays 0 and the current step's pitch is held.
    const auto* next = transition != FixedModLaneGlide::TransitionStep
                           ? this->GetStepAtMapped(position->mLookAheadStepIndex)
                           : nullptr;
    // With a start of 0, a next step 12 semitones up (786432 units) and "Exp" at gate progress
    // 0.5, the curve gives 0.25 and the offset is 196608 units, or 3 semitones.
    float offset = 0.0f;
    if (next != nullptr)
        offset = (FixedModPitch::StepPitch(*next, data, lane) - position->mStartValue) *
                 FixedModLaneGlide::Curve(transition, state->mTiming.mGateProgress);
    SetPitchOutput(data, lane, state, *step, offset);
}

template <typename StepList, typename Message>
void FixedModPitchLaneBase<StepList, Message>::SetPitchOutput(const ModulationSourceData* data, int lane,
                                                              const RhythmicStepGeneratorSubRateParams* state,
                                                              const PitchStepBase& step, float offset) const
{
    // The step's pitch is read afresh, so its modulation keeps acting while the glide offset is
    // added.
    float pitch = FixedModPitch::StepPitch(step, data, lane) + offset;
    // Shape comes before scale, so the degree is taken from the pitch after shaping; the other
    // order could scale a corrected pitch out of the scale again.
    if (mUseShape.GetRawValue() != 0)
        pitch *= state->mShapeLevel;
    const Voice* voice = data != nullptr ? data->GetVoiceOfLane(lane) : nullptr;
    const VoiceInitialState* initial = voice != nullptr ? voice->GetInitialState() : nullptr;
    // The initial state supplies the note number for the scale, but without it nothing is written
    // even when "Use Scale" is off.
    if (initial == nullptr)
        return;
    // The degree uses the note number stored at note-on, so the correction depends on the key
    // played as well as the step.
    if (mUseScale.GetRawValue() != 0)
        pitch += FixedModPitch::ScaleCorrection(pitch, initial->mNoteOn.GetNoteNumber(), mBaseKey.GetRawValue(),
                                                mScaleType.GetRawValue());
    ProgramPatchBase* patch = voice->GetProgramPatch();
    VoicePitchModSubRateParams* block = patch != nullptr ? patch->AccessVoicePitchModSubRateParams(voice) : nullptr;
    if (block == nullptr)
        return;
    // When the generator is missing, disabled or at a rest, 0 is written instead of skipping the
    // write, so an earlier step's offset does not linger. Otherwise whole units are converted to
    // semitones here.
    const float output =
        FixedModLaneGlide::Sounds(data, lane, state) ? std::trunc(pitch) / kFixedModUnitsPerSemitone : 0.0f;
    // The block holds one value per lane of a four-lane vector; the mask keeps the index in 0..3,
    // so lane 5 writes to 1.
    block->mStepGeneratorPitchOffset.SetLane(lane & 3, output);
}

// Store and Recall must cover the same fields; a parameter added to one has to be added to the
// other.
template <typename StepList, typename Message>
void FixedModPitchLaneBase<StepList, Message>::Store(Message& message) const
{
    mUseShape.StoreParameter(message.mutable_use_shape());
    mStepSmoothing.StoreParameter(message.mutable_lane_level_step_transition_type());
    mUseScale.StoreParameter(message.mutable_use_scale());
    mBaseKey.StoreParameter(message.mutable_base_key());
    mScaleType.StoreParameter(message.mutable_scale_type());
    this->StoreSteps(*message.mutable_steps());
}

template <typename StepList, typename Message>
void FixedModPitchLaneBase<StepList, Message>::Recall(const Message& message)
{
    mUseShape.RecallParameter(message.use_shape());
    mStepSmoothing.RecallParameter(message.lane_level_step_transition_type());
    mUseScale.RecallParameter(message.use_scale());
    mBaseKey.RecallParameter(message.base_key());
    mScaleType.RecallParameter(message.scale_type());
    this->RecallSteps(message.steps());
}

// The member functions are defined in this source file, so a further lane type needs its own
// instantiation here.
template class FixedModPitchLaneBase<PitchStepList, VellProtocolMessage::FixedModPitchLane>;
template class FixedModPitchLaneBase<PitchSequencerStepList, VellProtocolMessage::FixedModZel4100PitchLane>;

// The lane constructors pass the addresses of these statics to RegisterParameter, so each lane
// class has its own descriptor objects, shared by all its lanes.
const LaneLevelStepTransitionTypeParameterDescriptor FixedModPitchLane::sParamDescLaneLevelStepTransitionType;
const ParameterDescriptorScaleTypes FixedModPitchLane::sParamDescScaleTypes;
const LaneLevelStepTransitionTypeParameterDescriptor FixedModZel4100PitchLane::sParamDescLaneLevelStepTransitionType;
const ParameterDescriptorScaleTypes FixedModZel4100PitchLane::sParamDescScaleTypes;

FixedModPitchLane::FixedModPitchLane(const char* name, int positionSlot, bool noStartAndEnd)
    : FixedModPitchLaneBase(name, positionSlot, noStartAndEnd, &sParamDescLaneLevelStepTransitionType,
                            &sParamDescScaleTypes)
{
}

FixedModZel4100PitchLane::FixedModZel4100PitchLane(const char* name, int positionSlot, bool noStartAndEnd)
    : FixedModPitchLaneBase(name, positionSlot, noStartAndEnd, &sParamDescLaneLevelStepTransitionType,
                            &sParamDescScaleTypes)
{
}
} // namespace Calliven
