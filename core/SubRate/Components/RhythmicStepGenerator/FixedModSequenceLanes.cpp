// The fixed-mod sequence lanes: step changes, ticks with glides, recording and the stored form.
#include "SubRate/Components/RhythmicStepGenerator/FixedModSequenceLanes.h"

#include "SubRate/Components/RhythmicStepGenerator/FixedModLaneGlide.h"
#include "SubRate/Components/RhythmicStepGenerator/StepGeneratorNumerics.h"
#include "SubRate/VoiceModels/ProgramPatchBase.h"
#include "Voice/Voice.h"

#include <algorithm>
#include <cmath>

namespace Calliven
{
namespace
{
using Host = MultiLaneStepSequencerSubRateParams;

// Turns a step list into numbers in the host block's slot table. A step change picks the current
// step, stores its value in the position's mStartValue and looks up the index of the step after
// it; the ticks that follow read both and blend between them, so ticks rely on an earlier step
// change for that voice. The random factor and the number drawn ahead live in the host block per
// voice lane, which lets the tick that aims a glide and the step change that ends it agree. While
// a recording runs in the step sequence lane, the recorded value replaces this normal path.
bool IsRandomMode(int mode)
{
    return mode == StepSeqStep::ValueRandomBipolar || mode == StepSeqStep::ValueRandomUnipolar;
}

/** The voice whose seed the voice's initial state links to; null without a link. */
Voice* LinkedVoice(const Voice* voice, bool& hasLink)
{
    // A link can exist while its voice is null, so hasLink and the returned pointer are separate
    // answers.
    const VoiceInitialState* initial = voice != nullptr ? voice->GetInitialState() : nullptr;
    const VoiceSeedLink* link = initial != nullptr ? initial->mSeedLink : nullptr;
    hasLink = link != nullptr;
    return link != nullptr ? link->mVoice : nullptr;
}

/** The reference voice of the voice's own multi-lane block (through its program patch). */
Voice* ReferenceOfOwnBlock(const Voice* voice)
{
    // The linked voice may belong to another block than the one the lane is writing, so its
    // reference voice is read through that voice's own patch and not from the host block at hand.
    ProgramPatchBase* patch = voice != nullptr ? voice->GetProgramPatch() : nullptr;
    const Host* own = patch != nullptr ? patch->AccessMultiLaneStepSequencerSubRateParamsConst(voice) : nullptr;
    return own != nullptr ? own->mReferenceVoice : nullptr;
}

bool IsSoundingVoice(const Voice* voice)
{
    return voice != nullptr && voice->GetState() == Voice::kSounding;
}
} // namespace

// --- shared -------------------------------------------------------------------------------------

template <typename Message>
float FixedModSequenceLaneBase<Message>::Draw(RhythmicStepGeneratorSubRateParams* state, bool bipolar)
{
    // The random word is read as a signed 32-bit number and scaled by a power of two. For i = 2^30
    // the bipolar result is 0.5 and the unipolar one 0.25 + 0.5 = 0.75; for i = -2^31 they are -1
    // and 0.
    const auto i = static_cast<std::int32_t>(StepGeneratorNumerics::NextRandom(state->mRandomGenerator));
    return bipolar ? static_cast<float>(i) * 0x1p-31f : static_cast<float>(i) * 0x1p-32f + 0.5f;
}

template <typename Message> int FixedModSequenceLaneBase<Message>::GetTransition(const StepSeqStep& step) const
{
    // Both raw settings go in, the lane's and the step's. The const_cast is there only because the
    // step's accessor is not const.
    return FixedModLaneGlide::ResolveTransition(mStepSmoothing.GetRawValue(),
                                                const_cast<StepSeqStep&>(step).GetStepTransitionType().GetRawValue());
}

template <typename Message>
float FixedModSequenceLaneBase<Message>::GlideTarget(const StepSeqStep& next, float nextValue, Host& host,
                                                     int voiceLane, RhythmicStepGeneratorSubRateParams* state)
{
    const int mode = next.GetValueModeIndex();
    if (IsRandomMode(mode))
    {
        // Ticks call this repeatedly during one glide. The flag makes the first call draw and the
        // later ones reuse the number; without it the target would jump on every tick.
        if (host.mDrawnAheadFlag[voiceLane] == 0.0f)
        {
            host.mDrawnAheadNumber[voiceLane] = Draw(state, mode == StepSeqStep::ValueRandomBipolar);
            host.mDrawnAheadFlag[voiceLane] = 1.0f;
        }
        // With a next value of 0.5 and a drawn number of -0.4 the glide aims at -0.2.
        return nextValue * host.mDrawnAheadNumber[voiceLane];
    }
    // A sample-and-hold step's own value is ignored here: the target is what the last step change
    // left as the factor, which after a random-mode step is the bare random number.
    if (mode == StepSeqStep::ValueSampleAndHold)
        return host.mCurrentFactor[voiceLane];
    return nextValue;
}

// The template's member functions are defined in this source file, so both message types are
// instantiated here for the linker to find them.
template class FixedModSequenceLaneBase<VellProtocolMessage::FixedModStepSeqLane>;
template class FixedModSequenceLaneBase<VellProtocolMessage::FixedModZel4100SeqLane>;

// --- FixedModStepSeqLane ------------------------------------------------------------------------

const LaneLevelStepTransitionTypeParameterDescriptor FixedModStepSeqLane::sParamDescLaneLevelStepTransitionType;

FixedModStepSeqLane::FixedModStepSeqLane(const char* name, int positionSlot, bool noStartAndEnd)
    : FixedModSequenceLaneBase(name, positionSlot, noStartAndEnd)
{
    RegisterParameter(mUseShape, "Use Shape", &BoolParameterDescriptor::NonModulatableInstance, ParameterValue(0),
                      Enabled);
    RegisterParameter(mStepSmoothing, "Step Smoothing", &sParamDescLaneLevelStepTransitionType,
                      ParameterValue(LaneLevelStepTransitionTypeParameterDescriptor::kUseStepsSetting), Enabled);
}

// Lane and block change together. Once the lane's state is no longer Recording, step changes and
// ticks skip the recording functions until StartRecording is called again.
void FixedModStepSeqLane::EndRecording(Host& host, int slot, std::int32_t state)
{
    mRecordingState = state;
    host.mRecordingState[slot] = state;
}

// Only the reference voice writes into steps and can complete the recording. A voice linked to it
// merely learns whether it should play the recorded value too, so one pass does not write a step
// once per linked voice.
bool FixedModStepSeqLane::RecordAtStepChange(const ModulationSourceData* data, int lane,
                                             RhythmicStepGeneratorSubRateParams* state, Host& host, int slot,
                                             StepSeqStep* step, const LaneSequencePositionData& position)
{
    const Voice* voice = data->GetVoiceOfLane(lane);
    bool hasLink = false;
    const Voice* linked = LinkedVoice(voice, hasLink);
    const Voice* ref = host.mReferenceVoice;
    if (voice != nullptr && voice == ref)
    {
        bool used = false;
        if (step != nullptr)
        {
            // Whole percent, truncated; a value outside the step's range (or not a number)
            // is brought into it before the conversion.
            const float percent = std::isnan(mRecordedValue) ? 0.0f : std::clamp(mRecordedValue * 100.0f, -100.0f, 100.0f);
            // The edit runs later, so the step may still hold its old value when this step change
            // plays. Returning true makes OnStepChanged use mRecordedValue instead of reading the
            // step.
            step->GetStepValue().SetValueAsEditTransaction(ParameterValue(static_cast<int>(percent)),
                                                           Object::InternalImmediate);
            used = true;
        }
        // Tested after the write, so the step on which the recording completes still receives the
        // value.
        bool completed = mSequenceControl.HasLoopedBackToStep(host.mLoopStep[slot], host.mLoopCount[slot], &position,
                                                              data, lane);
        // Without a loop back, a timing lane whose current step has the type StepGate completes
        // the recording as well. A negative mapped index means there is no timing step to ask.
        if (!completed && state->mGenerator != nullptr)
        {
            TimingLane& timing = state->mGenerator->GetTimingLane();
            const TimingStep* timingStep = nullptr;
            const int mapped = timing.GetCurrentMappedStepLookupOnly(data, lane, state);
            if (mapped >= 0)
                timingStep = timing.GetStepList().GetStep(mapped);
            completed = timingStep != nullptr &&
                        const_cast<TimingStep*>(timingStep)->GetStepType().GetRawValue() == TimingStep::StepGate;
        }
        if (completed)
            EndRecording(host, slot, Host::RecordingCompleted);
        return used;
    }
    if (!hasLink)
        return false;
    // The linked voice must be the reference voice of its own block; otherwise this voice plays
    // its steps as usual.
    return linked != nullptr && ReferenceOfOwnBlock(linked) == linked && step != nullptr && ref != nullptr;
}

// Finds which voice the recording belongs to, this one or the one it is linked to, and takes the
// reference voice from the matching block. If neither index matches, the recording is left running
// and this voice plays its steps.
bool FixedModStepSeqLane::RecordAtTick(const ModulationSourceData* data, int lane, Host& host, int slot)
{
    const Voice* voice = data->GetVoiceOfLane(lane);
    bool hasLink = false;
    const Voice* linked = LinkedVoice(voice, hasLink);
    const Voice* ref;
    if (voice != nullptr && mRecordingVoice == voice->GetVoiceIndex())
        ref = host.mReferenceVoice;
    else if (linked != nullptr && mRecordingVoice == linked->GetVoiceIndex())
        ref = ReferenceOfOwnBlock(linked);
    else
        return false;
    // Following needs a reference voice that is still sounding and is either this voice or its
    // linked voice.
    const bool follows = (IsSoundingVoice(ref) && ref == voice) || (IsSoundingVoice(linked) && linked == ref);
    if (follows)
    {
        // The value goes out as recorded: shape level, rests and glides are not applied, since the
        // caller returns straight after.
        host.mSlotOutputs[slot][lane & 3] = mRecordedValue;
        return true;
    }
    // The recording's voice was found but no longer qualifies. Returning false lets this same tick
    // carry on with the step's value, so the output has no gap.
    EndRecording(host, slot, Host::RecordingAbandoned);
    return false;
}

void FixedModStepSeqLane::OnStepChanged(const ModulationSourceData* data, int lane,
                                        RhythmicStepGeneratorSubRateParams* state)
{
    // Slots 0 to 3 are accepted, although the output table has five, because the recording and
    // loop arrays indexed below have four entries.
    Target where;
    if (!GetTarget(state, Host::kNumRecordingSlots, where))
        return;
    Host* host = where.mHost;
    LaneSequencePositionData* position = where.mPosition;
    const int slot = where.mSlot;
    const int voiceLane = lane & 3;
    const int index = GetCurrentMappedStep(data, lane, state);
    StepSeqStep* step = GetStepAtMapped(index);
    // Runs before the null check on the step, so a recording can still complete on a change that
    // maps to no step.
    const bool useRecorded = mRecordingState == Host::Recording &&
                             RecordAtStepChange(data, lane, state, *host, slot, step, *position);
    mLastStepIndex = index;
    if (step == nullptr)
        return;
    // Kept in the position for the ticks, which take their glide target from this index.
    position->mLookAheadStepIndex = mSequenceControl.GetLookAheadOneStepIndex(position->mStepIndex, data, lane, state,
                                                                              &position->mMapRow, position);
    float value = useRecorded ? mRecordedValue : StepValue(*step, data, lane);
    const int mode = step->GetValueModeIndex();
    if (IsRandomMode(mode))
    {
        // A number drawn ahead was already the glide's target, so using it again makes the step
        // start where the glide was heading. A fresh draw happens only when no tick needed one.
        const float r = host->mDrawnAheadFlag[voiceLane] != 0.0f
                            ? host->mDrawnAheadNumber[voiceLane]
                            : Draw(state, mode == StepSeqStep::ValueRandomBipolar);
        host->mCurrentFactor[voiceLane] = r;
        value *= r;
    }
    else
        host->mCurrentFactor[voiceLane] = value;
    // Cleared after the number was read above. If it stayed set, the next random step would repeat
    // the same number.
    host->mDrawnAheadFlag[voiceLane] = 0.0f;
    // Stored before the shape is applied, because ProcessSubRate multiplies by the current shape
    // level on each tick; storing the shaped value would apply it twice.
    position->mStartValue = value;
    if (UsesShape())
        value *= state->mShapeLevel;
    host->mSlotOutputs[slot][voiceLane] = FixedModLaneGlide::Sounds(data, lane, state) ? value : 0.0f;
}

void FixedModStepSeqLane::ProcessSubRate(const ModulationSourceData* data, int lane,
                                         RhythmicStepGeneratorSubRateParams* state)
{
    Target where;
    if (!GetTarget(state, Host::kNumRecordingSlots, where))
        return;
    Host* host = where.mHost;
    LaneSequencePositionData* position = where.mPosition;
    const int slot = where.mSlot;
    const int voiceLane = lane & 3;
    if (mRecordingState == Host::Recording && RecordAtTick(data, lane, *host, slot))
        return;
    float& output = host->mSlotOutputs[slot][voiceLane];
    const StepSeqStep* step = GetStepAtMapped(GetCurrentMappedStepLookupOnly(data, lane, state));
    if (step == nullptr)
    {
        output = 0.0f;
        return;
    }
    // Continuous steps follow their modulation on each tick. The other modes keep the value taken
    // at the step change.
    if (step->GetValueModeIndex() == StepSeqStep::ValueContinuous)
        position->mStartValue = StepValue(*step, data, lane);
    const float start = position->mStartValue;
    const int transition = GetTransition(*step);
    // A null next covers two cases, a transition without glide and a look-ahead index with no
    // step. Both hold the start value.
    const StepSeqStep* next =
        transition != FixedModLaneGlide::TransitionStep ? GetStepAtMapped(position->mLookAheadStepIndex) : nullptr;
    float value;
    if (next == nullptr)
        value = FixedModLaneGlide::IsRest(data, lane, state) ? 0.0f : start;
    else
    {
        const float target = GlideTarget(*next, StepValue(*next, data, lane), *host, voiceLane, state);
        const float m = FixedModLaneGlide::Curve(transition, state->mTiming.mGateProgress);
        // With start 0.2, target 0.6 and a curve value of 0.25 the output is 0.2 + 0.25 * 0.4 =
        // 0.3.
        value = FixedModLaneGlide::Sounds(data, lane, state) ? start + m * (target - start) : 0.0f;
    }
    if (UsesShape())
        value *= state->mShapeLevel;
    output = value;
}

// The output slot and the recording fields are runtime state and are not written to the message,
// so Recall leaves them as they are.
void FixedModStepSeqLane::Store(VellProtocolMessage::FixedModStepSeqLane& message) const
{
    mUseShape.StoreParameter(message.mutable_use_shape());
    mStepSmoothing.StoreParameter(message.mutable_lane_level_step_transition_type());
    StoreSteps(*message.mutable_steps());
}

void FixedModStepSeqLane::Recall(const VellProtocolMessage::FixedModStepSeqLane& message)
{
    mUseShape.RecallParameter(message.use_shape());
    mStepSmoothing.RecallParameter(message.lane_level_step_transition_type());
    RecallSteps(message.steps());
}

// --- FixedModZel4100SeqLane ---------------------------------------------------------------------

const LaneLevelStepTransitionTypeParameterDescriptor FixedModZel4100SeqLane::sParamDescLaneLevelStepTransitionType;

FixedModZel4100SeqLane::FixedModZel4100SeqLane(const char* name, int positionSlot, bool noStartAndEnd)
    : FixedModSequenceLaneBase(name, positionSlot, noStartAndEnd)
{
    RegisterParameter(mStepSmoothing, "Step Smoothing", &sParamDescLaneLevelStepTransitionType,
                      ParameterValue(LaneLevelStepTransitionTypeParameterDescriptor::kUseStepsSetting), Enabled);
}

float FixedModZel4100SeqLane::Quantize(float value, const Host& host, int slot)
{
    // Slots without a quantize flag return the value unscaled, so the range test also protects the
    // array access.
    if (slot < 0 || slot >= Host::kNumRecordingSlots || !host.mQuantize[slot])
        return value;
    const float product = value * host.mQuantizeScale;
    // Rounded in floating point: a scale the host got wrong cannot overflow a conversion.
    return std::trunc(product + std::copysign(0.49999997f, product));
}

float FixedModZel4100SeqLane::RampShare(float remaining, float length)
{
    // Written as a negated comparison so that a NaN length also returns 1 instead of reaching the
    // division.
    if (!(length > 0.0f))
        return 1.0f;
    // For a length of 4, a remaining time of 5 gives 0, 3 gives 0.5 and 1 gives 1, so the ramp
    // arrives while one unit still remains.
    const float q = (1.0f - remaining) / length + 1.0f;
    return std::clamp(q, 0.0f, 1.0f);
}

void FixedModZel4100SeqLane::OnStepChanged(const ModulationSourceData* data, int lane,
                                           RhythmicStepGeneratorSubRateParams* state)
{
    // The limit is 5 - 3 = 2, so the lane can use slots 0 and 1, with their ramps in slots 3 and
    // 4.
    Target where;
    // The slot three above must exist too.
    if (!GetTarget(state, Host::kNumOutputSlots - 3, where))
        return;
    Host* host = where.mHost;
    LaneSequencePositionData* position = where.mPosition;
    const int slot = where.mSlot;
    const int voiceLane = lane & 3;
    const int index = GetCurrentMappedStep(data, lane, state);
    mLastStepIndex = index;
    const StepSeqStep* step = GetStepAtMapped(index);
    if (step == nullptr)
        return;
    position->mLookAheadStepIndex = mSequenceControl.GetLookAheadOneStepIndex(position->mStepIndex, data, lane, state,
                                                                              &position->mMapRow, position);
    // Quantized before it is stored, so the start value, the factor and the output all carry the
    // same scaled number.
    const float value = Quantize(StepValue(*step, data, lane), *host, slot);
    host->mCurrentFactor[voiceLane] = value;
    host->mDrawnAheadFlag[voiceLane] = 0.0f;
    position->mStartValue = value;
    host->mSlotOutputs[slot][voiceLane] = FixedModLaneGlide::Sounds(data, lane, state) ? value : 0.0f;
}

void FixedModZel4100SeqLane::ProcessSubRate(const ModulationSourceData* data, int lane,
                                            RhythmicStepGeneratorSubRateParams* state)
{
    Target where;
    // The slot three above must exist too.
    if (!GetTarget(state, Host::kNumOutputSlots - 3, where))
        return;
    Host* host = where.mHost;
    LaneSequencePositionData* position = where.mPosition;
    const int slot = where.mSlot;
    const int voiceLane = lane & 3;
    float& output = host->mSlotOutputs[slot][voiceLane];
    float& ramp = host->mSlotOutputs[slot + 3][voiceLane];
    const StepSeqStep* step = GetStepAtMapped(GetCurrentMappedStepLookupOnly(data, lane, state));
    if (step == nullptr)
    {
        output = 0.0f;
        return;
    }
    if (step->GetValueModeIndex() == StepSeqStep::ValueContinuous)
        position->mStartValue = Quantize(StepValue(*step, data, lane), *host, slot);
    const float start = position->mStartValue;
    const int transition = GetTransition(*step);
    const StepSeqStep* next =
        transition != FixedModLaneGlide::TransitionStep ? GetStepAtMapped(position->mLookAheadStepIndex) : nullptr;
    if (next == nullptr)
    {
        // Without a glide the ramp has nowhere to go, so both slots carry the same value.
        output = ramp = FixedModLaneGlide::IsRest(data, lane, state) ? 0.0f : start;
        return;
    }
    // The next step's value is quantized before the glide is worked out. Both ends therefore lie
    // on whole numbers when the slot quantizes, while the values between them do not.
    const float target =
        GlideTarget(*next, Quantize(StepValue(*next, data, lane), *host, slot), *host, voiceLane, state);
    const RhythmicStepGeneratorSubRateParams::TimingLaneParams& timing = state->mTiming;
    const float m = FixedModLaneGlide::Curve(transition, timing.mGateProgress);
    output = FixedModLaneGlide::Sounds(data, lane, state) ? start + m * (target - start) : 0.0f;
    // The ramp uses the linear share instead of the curve and has no test for a sounding gate.
    // With start 2, target 4, 3 remaining and length 4 the share is 0.5 and the ramp is 3.
    ramp = start + RampShare(timing.mGateRemaining, timing.mGateLength) * (target - start);
}

void FixedModZel4100SeqLane::Store(VellProtocolMessage::FixedModZel4100SeqLane& message) const
{
    mStepSmoothing.StoreParameter(message.mutable_lane_level_step_transition_type());
    StoreSteps(*message.mutable_steps());
}

void FixedModZel4100SeqLane::Recall(const VellProtocolMessage::FixedModZel4100SeqLane& message)
{
    mStepSmoothing.RecallParameter(message.lane_level_step_transition_type());
    RecallSteps(message.steps());
}
} // namespace Calliven
