// Timing steps: their descriptors, enables, defaults and stored form (old millisecond fields
// included), and the timing lane's step list.
#include "SubRate/Components/RhythmicStepGenerator/TimingStep.h"

#include "Parameter/Descriptors/PitchTempoParameterDescriptors.h"
#include "Parameter/IntegerNumberParameterTextConverter.h"
#include "Parameter/ParameterValue.h"

#include <google/protobuf/descriptor.h>

#include <climits>
#include <cmath>
#include <vector>

namespace Calliven
{
// Holds the parameters of one timing step and moves them between the running lane and the stored
// message. A step asks its TimingStepLane for the mode, the crossfade type and the descriptor of
// the step time, and uses the answers to enable fields and to turn values into ticks. The step
// list hands its lane both to steps it already has and to steps it builds later. The descriptor
// pointer is shared with the sub-rate thread, so it is atomic and is replaced only after the value
// fits the new range. Recall therefore depends on the lane being set: the descriptor supplies the
// resolution for older millisecond durations.
const char* const StepTypeNames[3] = {"Note", "Rest", "Gate"};

// Entries follow the order of StepTypeNames, so the position is the parameter's index and the
// entry is what gets stored: Gate is index 2 but is stored as 3. Keep this definition above
// sParamDescStepType, because objects in one source file are constructed in order and that
// descriptor receives this converter's address.
const ParameterDescriptorStepType::StorageConverter ParameterDescriptorStepType::sStorageConverter{
    VellProtocolMessage::STEP_TYPE_NOTE, VellProtocolMessage::STEP_TYPE_REST, VellProtocolMessage::STEP_TYPE_GATE};

ParameterDescriptorStepType::ParameterDescriptorStepType()
    : FixedStringListParameterDescriptor("Step Types", StepTypeNames, 3, &sStorageConverter, false, 0)
{
}

ParameterDescriptorStepType sParamDescStepType;
// Shared by the step's and the crossfade's multiplier. The lower limit of 1 means a multiplier
// can't reduce a note length to zero.
IntegerParameterDescriptor ParamDescDurationMultiplier("Base Note Multiplier", 1, 32,
                                                       &IntegerNumberParameterTextConverter<false>::Instance, nullptr,
                                                       true, false);
// One fixed range of 0 to 10 seconds for crossfades, whichever lane the step belongs to; the step
// time's descriptor, by contrast, comes from the lane.
RhythmicStepGeneratorDurationParameterDescriptor sXFadeTimingStepTimeParameterDescriptor("Duration seconds", 0.0f, 10.0f,
                                                                                         0.0f, 10.0f, 0.001f, 750.0f,
                                                                                         true);

namespace
{
// The constructor and RecallDefaultSettings both take their values from these constants, so a new
// step and a reset one agree. They are raw parameter values: list indices or ticks, not note
// lengths or seconds.
constexpr int kDefaultStepType = TimingStep::StepNote;
constexpr int kDefaultDurationNote = 9;      // "1/8"
constexpr int kDefaultDurationTime = 250;    // 1/3 s
constexpr int kDefaultXFadeDurationNote = 6; // "1/16"
// In ticks like the step time above: with 250 ticks being 1/3 s, 50 ticks are 1/15 s.
constexpr int kDefaultXFadeDurationTime = 50;
constexpr int kDefaultMultiplier = 1;
constexpr int kDefaultProbability = 100;

// Falls back to the default descriptor both for a null lane and for a lane that returns null, so
// the result is always usable. Steps keep its address, so a lane's descriptor has to outlive the
// steps that use it.
const RhythmicStepGeneratorDurationParameterDescriptor& LaneStepTimeDescriptor(const TimingStepLane* lane)
{
    const RhythmicStepGeneratorDurationParameterDescriptor* descriptor =
        lane != nullptr ? lane->GetMaxTimingStepTimeParameterDescriptor() : nullptr;
    return descriptor != nullptr ? *descriptor : sDefaultMaxTimingStepTimeParameterDescriptor;
}

// The routings are the parameter's child objects, so removing the whole child range clears them
// and leaves the value alone.
void DeleteTimingStepModulations(IntParameter& parameter)
{
    parameter.DeleteChildObjects(0, parameter.GetNumChildObjects(), Object::InternalImmediate);
}
} // namespace

TimingStep::TimingStep(const char* name, TimingStepLane* lane)
    : StorableServerObject(name), mLane(lane), mStepTimeDescriptor(&LaneStepTimeDescriptor(lane))
{
    RegisterParameter(mStepType, "Step Type", &sParamDescStepType, ParameterValue(kDefaultStepType), Enabled);
    RegisterParameter(mDurationNote, "Duration Note", &NoteLengthParameterDescriptor::OffDisallowedInstance,
                      ParameterValue(kDefaultDurationNote), Enabled);
    RegisterParameter(mDurationNoteMultiplier, "Duration Note Multiplier", &ParamDescDurationMultiplier,
                      ParameterValue(kDefaultMultiplier), Enabled);
    // The descriptor was already chosen in the initializer list, so the parameter and
    // mStepTimeDescriptor start out with the same one.
    RegisterParameter(mDurationTime, "Duration Time", mStepTimeDescriptor.load(), ParameterValue(kDefaultDurationTime),
                      Enabled);
    RegisterParameter(mXFadeDurationNote, "XFade Duration Note", &NoteLengthParameterDescriptor::OffAllowedInstance,
                      ParameterValue(kDefaultXFadeDurationNote), Enabled);
    RegisterParameter(mXFadeDurationNoteMultiplier, "XFade Duration Note Multiplier", &ParamDescDurationMultiplier,
                      ParameterValue(kDefaultMultiplier), Enabled);
    RegisterParameter(mXFadeDurationTime, "XFade Duration Time", &sXFadeTimingStepTimeParameterDescriptor,
                      ParameterValue(kDefaultXFadeDurationTime), Enabled);
    RegisterParameter(mFadeInShape, "Fade-in Shape", &CrossfadeShapeParameterDescriptor::CrossfadeShapeInstance,
                      ParameterValue(0), Enabled);
    RegisterParameter(mFadeOutShape, "Fade-out Shape", &CrossfadeShapeParameterDescriptor::CrossfadeShapeInstance,
                      ParameterValue(0), Enabled);
    // Without a lane there is no mode to ask for, and the fields stay enabled as registered until
    // SetTimingLane supplies one.
    if (mLane != nullptr)
        UpdateTimeTempoParamEnables();
}

TimingStep::~TimingStep()
{
    // Detaches the children while the parameters still exist: they are members, destroyed after
    // this body but before the base class that holds the child list.
    RemoveChildObject(0, GetNumChildObjects(), false);
}

const RhythmicStepGeneratorDurationParameterDescriptor& TimingStep::GetStepTimeDescriptor() const
{
    // Pairs with the release store in SetTimingLane: a thread that sees the new descriptor also
    // sees the value already clipped to its range.
    return *mStepTimeDescriptor.load(std::memory_order_acquire);
}

void TimingStep::SetTimingLane(TimingStepLane* lane)
{
    mLane = lane;
    const RhythmicStepGeneratorDurationParameterDescriptor* descriptor = &LaneStepTimeDescriptor(lane);
    // An unchanged descriptor needs no new clipping. A relaxed load is enough here because this
    // function is itself the one that replaces the pointer.
    if (descriptor != mStepTimeDescriptor.load(std::memory_order_relaxed))
    {
        // The value is clipped to the new range before the sub-rate thread computes with it.
        mDurationTime.SetParameterDescriptor(descriptor);
        mStepTimeDescriptor.store(descriptor, std::memory_order_release);
    }
    // Runs even if the descriptor stayed the same, since the new lane may have another mode or
    // crossfade type.
    if (mLane != nullptr)
        UpdateTimeTempoParamEnables();
}

void TimingStep::UpdateTimeTempoParamEnables()
{
    if (mLane == nullptr)
        return;
    const bool tempo = mLane->GetStepGenMode() == TimingStepLane::ModeTempo;
    const bool crossfadeTime = mLane->GetCrossfadeType() == TimingStepLane::CrossfadeTime;
    mDurationTime.SetEnabled(mLane->GetStepGenMode() == TimingStepLane::ModeTime);
    mDurationNote.SetEnabled(tempo);
    mDurationNoteMultiplier.SetEnabled(tempo);
    mXFadeDurationTime.SetEnabled(crossfadeTime);
    mXFadeDurationNote.SetEnabled(!crossfadeTime);
    mXFadeDurationNoteMultiplier.SetEnabled(!crossfadeTime);
}

// Works from the mode passed in, not from the lane, so it also works without a lane. Only the
// enables change; no duration is converted or reset.
void TimingStep::OnStepGenModeChanged(int mode)
{
    const bool time = mode == TimingStepLane::ModeTime;
    mDurationTime.SetEnabled(time);
    mDurationNote.SetEnabled(!time);
    mDurationNoteMultiplier.SetEnabled(!time);
}

// Off disables both forms of the crossfade duration and the two shapes; Time and Tempo each enable
// their own form plus the shapes.
void TimingStep::OnCrossfadeTypeChanged(int type)
{
    mXFadeDurationTime.SetEnabled(type == TimingStepLane::CrossfadeTime);
    mXFadeDurationNote.SetEnabled(type == TimingStepLane::CrossfadeTempo);
    mXFadeDurationNoteMultiplier.SetEnabled(type == TimingStepLane::CrossfadeTempo);
    mFadeInShape.SetEnabled(type != TimingStepLane::CrossfadeOff);
    mFadeOutShape.SetEnabled(type != TimingStepLane::CrossfadeOff);
}

float TimingStep::GetStepTimeInSubrateIntervals(const ModulationSourceData* data, int lane) const
{
    // The descriptor is fetched once, so the whole calculation uses a single range even if the
    // lane is changed meanwhile.
    return GetStepTimeDescriptor().GetParameterValueWithModulations(mDurationTime, data, lane);
}

bool TimingStep::RecallDefaultSettings()
{
    // If the base class has already handled the reset, the table below is not applied.
    if (DoRecallDefaultSettings())
        return true;
    const struct
    {
        IntParameter* parameter;
        int value;
        // Where this is false, only the value is reset and the parameter's child objects are left
        // in place.
        bool deleteModulations;
    } defaults[] = {
        {&mStepType, kDefaultStepType, false},
        {&mDurationNote, kDefaultDurationNote, true},
        {&mDurationNoteMultiplier, kDefaultMultiplier, true},
        {&mDurationTime, kDefaultDurationTime, true},
        {&mXFadeDurationNote, kDefaultXFadeDurationNote, true},
        {&mXFadeDurationNoteMultiplier, kDefaultMultiplier, true},
        {&mXFadeDurationTime, kDefaultXFadeDurationTime, true},
        {&mFadeInShape, 0, false},
        {&mFadeOutShape, 0, false},
        {&mProbability, kDefaultProbability, true},
    };
    for (const auto& entry : defaults)
    {
        entry.parameter->SetValue(ParameterValue(entry.value), InternalImmediate);
        if (entry.deleteModulations)
            DeleteTimingStepModulations(*entry.parameter);
    }
    return true;
}

// Multiplies in 64 bits before dividing, so long durations don't overflow, and drops the fraction:
// 333 ms at 750 per second gives 249750 / 1000 = 249 ticks. The clamp matters for rates above 1000
// per second, where a large count could exceed an int.
int TimingStep::MillisecondsToTicks(std::int32_t milliseconds, float valuesPerSecond)
{
    const long long perSecond = std::llround(valuesPerSecond);
    const long long ticks = static_cast<long long>(milliseconds) * perSecond / 1000;
    return static_cast<int>(std::clamp<long long>(ticks, INT_MIN, INT_MAX));
}

namespace
{
/** The durations in milliseconds (an older form): read, and written back in seconds. Built on
    first use, after the generated descriptors are set up. */
const std::vector<const google::protobuf::FieldDescriptor*>& TimingStepOlderForms()
{
    static const std::vector<const google::protobuf::FieldDescriptor*> sOlderForms = {
        VellProtocolMessage::TimingStep::descriptor()->FindFieldByNumber(
            VellProtocolMessage::TimingStep::kStepTimeDurationFieldNumber),
        VellProtocolMessage::TimingStep::descriptor()->FindFieldByNumber(
            VellProtocolMessage::TimingStep::kCrossfadeTimeDurationFieldNumber)};
    return sOlderForms;
}
} // namespace

// Durations are written in seconds form only, even if they were recalled from milliseconds.
void TimingStep::Store(VellProtocolMessage::TimingStep& message) const
{
    message.set_step_type(static_cast<VellProtocolMessage::StepType>(mStepType.GetValueToStore().GetInt()));
    mDurationNote.StoreParameter(message.mutable_step_tempo_duration());
    mDurationNoteMultiplier.StoreParameter(message.mutable_step_duration_multiplier());
    mFadeInShape.StoreParameter(message.mutable_fade_in_shape());
    mFadeOutShape.StoreParameter(message.mutable_fade_out_shape());
    mProbability.StoreParameter(message.mutable_probability_unsigned_percent());
    mXFadeDurationNote.StoreParameter(message.mutable_crossfade_tempo_duration());
    mXFadeDurationNoteMultiplier.StoreParameter(message.mutable_crossfade_duration_multiplier());
    mDurationTime.StoreParameter(message.mutable_step_time_duration_seconds());
    mXFadeDurationTime.StoreParameter(message.mutable_crossfade_time_duration_seconds());
    mOwnFields.AddTo(message);
}

void TimingStep::Recall(const VellProtocolMessage::TimingStep& message)
{
    mOwnFields.Recalling(message, &TimingStepOlderForms());
    // Gate is stored as 3 and was stored as 2: the parameter clips both to Gate.
    mStepType.SetValue(ParameterValue(static_cast<int>(message.step_type())), InternalImmediate);
    // SetValue has clipped the number by now, and index 2 no longer tells whether 2 or 3 was read,
    // so the raw stored number is handed over separately.
    mStepType.NoteRecalledStoredValue(message.step_type());
    mDurationNote.RecallParameter(message.step_tempo_duration());

    // Protobuf returns this shared instance for a submessage that was not set, so comparing
    // addresses recognizes a step without stored data.
    const bool isDefault = &message == &VellProtocolMessage::TimingStep::default_instance();
    const float valuesPerSecond = GetStepTimeDescriptor().GetResolution();
    // The routings are those of the seconds form; a duration in milliseconds (the older form)
    // replaces its value.
    mDurationTime.RecallParameter(message.step_time_duration_seconds());
    // Tests for presence, not for a nonzero value, so a stored 0 ms still replaces the seconds
    // value. This must follow the recall of the seconds form, which would otherwise overwrite it.
    if (!isDefault && message.has_step_time_duration())
        mDurationTime.SetValue(ParameterValue(MillisecondsToTicks(message.step_time_duration().value(), valuesPerSecond)),
                               InternalImmediate);
    mXFadeDurationTime.RecallParameter(message.crossfade_time_duration_seconds());
    if (!isDefault && message.has_crossfade_time_duration())
        mXFadeDurationTime.SetValue(
            ParameterValue(MillisecondsToTicks(message.crossfade_time_duration().value(), valuesPerSecond)),
            InternalImmediate);

    mDurationNoteMultiplier.RecallParameter(message.step_duration_multiplier());
    mXFadeDurationNote.RecallParameter(message.crossfade_tempo_duration());
    mFadeInShape.RecallParameter(message.fade_in_shape());
    mFadeOutShape.RecallParameter(message.fade_out_shape());
    // Unlike the other fields, a missing probability is not recalled at all: the step keeps the
    // one it had.
    if (!isDefault && message.has_probability_unsigned_percent())
        mProbability.RecallParameter(message.probability_unsigned_percent());
    mXFadeDurationNoteMultiplier.RecallParameter(message.crossfade_duration_multiplier());
}

void TimingStepList::SetTimingLane(TimingStepLane* lane)
{
    // Stored before the loop so that steps constructed later get the same lane through
    // ConstructChildObject.
    mLane = lane;
    for (int i = 0; i < GetNumChildObjects(); ++i)
        if (TimingStep* step = GetStep(i))
            step->SetTimingLane(lane);
}

ServerObject* TimingStepList::ConstructChildObject(int index)
{
    // The step gets the list's current lane, which may still be null; SetTimingLane then supplies
    // it later.
    return new TimingStep(LiteralNumberStrings::GetIndexName(index), mLane);
}
} // namespace Calliven
