// The classic vector envelope: its settings, their mapping onto the lanes' sequence controls,
// the jump at note-off and the stored form.
#include "SubRate/Components/Modulator/VectorEG/ClassicVectorEG.h"

#include "Parameter/NameStringParameterDescriptor.h"

namespace Calliven
{
// Lays an envelope's own settings over a step generator. The constructor fixes the lanes, their
// running order, the five timing steps and the starting loop. Later changes of mode, loop type or
// repeat count arrive in HandleChildValueChanged, which copies them to the timing lane and, for
// the two loop settings, to the vector lane as well when there is one. The loop ends at point 3,
// and JumpAtNoteOff takes a voice past it to point 4. Recall reads the generator before the
// settings, so the settings have the last word on the lanes.
const char* const ParameterDescriptorClassicVEGLoopType::LoopTypeNames[5] = {"0->3", "1->3", "2->3", "0<->3",
                                                                             "1<->3"};
// The position in LoopTypeNames, the stored number and the row in kLoopMappings are the same
// index, so a new loop type needs an entry at the same place in all three.
const ParameterDescriptorClassicVEGLoopType::StorageConverter ParameterDescriptorClassicVEGLoopType::sStorageConverter{
    0, 1, 2, 3, 4};
const char* const ParameterDescriptorClassicVEGVolumeMode::VolumeModeNames[2] = {"Loud", "Smooth"};
const ParameterDescriptorClassicVEGVolumeMode::StorageConverter
    ParameterDescriptorClassicVEGVolumeMode::sStorageConverter{0, 1};
const char* const VectorEGOutputNames[4] = {" X+", " X-", " Y+", " Y-"};

ParameterDescriptorClassicVEGLoopType::ParameterDescriptorClassicVEGLoopType()
    : FixedStringListParameterDescriptor("Loop Type", LoopTypeNames, 5, &sStorageConverter, false, 0)
{
}

ParameterDescriptorClassicVEGVolumeMode::ParameterDescriptorClassicVEGVolumeMode()
    : FixedStringListParameterDescriptor("Volume Mode", VolumeModeNames, 2, &sStorageConverter, false, 0)
{
}

// Bound to the step generator's own descriptor, so a raw mode value means the same here and in the
// timing lane and can be copied across unchanged.
const ParameterDescriptorSequenceMode& sSequenceModeParameterDescriptor = sParamDescStepGenMode;
const ParameterDescriptorClassicVEGLoopType sParamDescClassicVEGLoopType;
const LoopCountParameterDescriptor sClassicVEGLoopRepeatParamDesc("Loop Repeat", 0, 127, true, true);
const ParameterDescriptorClassicVEGVolumeMode sParamDescClassicVEGVolumeMode;

namespace
{
/** Each "Loop Type": the sequence controls' loop type and loop start. */
struct LoopMapping
{
    // A SequenceControl loop type, not the index of the "Loop Type" setting.
    int mLoopType;
    int mLoopStart;
};
// Holds no loop end, because the end stays at point 3 for every type. For example "1<->3" has
// index 4 and gives a backward-forward loop starting at point 1.
constexpr LoopMapping kLoopMappings[5] = {{SequenceControl::LoopForward, 0},
                                          {SequenceControl::LoopForward, 1},
                                          {SequenceControl::LoopForward, 2},
                                          {SequenceControl::LoopBackwardForward, 0},
                                          {SequenceControl::LoopBackwardForward, 1}};

/** The lanes' loop settings follow the envelope's own: written directly, without telling the
    lanes' listeners (they are the envelope's settings, not edits of the lanes). */
void SetInt(IntParameter& parameter, int value)
{
    parameter.SetValueWithoutNotification(value);
}
} // namespace

ClassicVectorEG::ClassicVectorEG(ServerObject* owner, int subRateModulo, bool triggerDefault)
    : StorableServerObject("Vector EG", owner, subRateModulo, triggerDefault, true, false)
{
    RhythmicStepGeneratorLaneList::Limits limits{};
    // Lane types not named here keep the zero from the empty braces.
    limits[LaneTypeVectorEG] = 1;
    limits[LaneTypeGate] = 1;
    limits[LaneTypeShape] = 1;
    GetLaneList().SetAllowedLanes(limits);
    AddLane(LaneTypeVectorEG);
    // Lower runs first: the vector lane, then a shape lane, then a gate lane.
    static constexpr int kPriorities[RhythmicStepGeneratorLaneList::kNumPriorities] = {9, 8, 7, 6, 5, 0, 1, 3,
                                                                                      4, 2, 0, 0, 0, 0, 0, 0};
    // The table index is the lane type and the entry its priority, so reordering the lane types
    // means reordering the table too.
    for (int type = 0; type < RhythmicStepGeneratorLaneList::kNumPriorities; ++type)
        GetLaneList().SetTypePriority(type, kPriorities[type]);
    // The vector lane was added before the priorities were set, so the order is worked out again
    // once the whole table is in.
    GetLaneList().UpdateActiveValueLaneExecutionOrderList();

    GetTimingLane().GetStepList().SetNumChildObjects(kNumPoints);

    RegisterParameter(mName, "Name", &NameStringParameterDescriptor::Instance, ParameterValue(std::string()), Enabled);
    RegisterParameter(mMode, "Time/Tempo Mode", &sSequenceModeParameterDescriptor, ParameterValue(0), Enabled);
    RegisterParameter(mLoopType, "Loop Type", &sParamDescClassicVEGLoopType, ParameterValue(0), Enabled);
    RegisterParameter(mLoopRepeatCount, "Loop Repeat Count", &sClassicVEGLoopRepeatParamDesc, ParameterValue(0),
                      Enabled);
    RegisterParameter(mVolumeControl, "Volume Control", &BoolParameterDescriptor::NonModulatableInstance,
                      ParameterValue(0), Enabled);
    RegisterParameter(mVolumeMode, "Volume Mode", &sParamDescClassicVEGVolumeMode, ParameterValue(0), Enabled);

    // Both sequences end at the release point and loop 0 to 3 forward.
    ForEachLoopControl(
        [](SequenceControl& control)
        {
            // The order of these writes matters. A control without its own start and end takes the
            // 4 on its loop end, and the next line replaces it with 3; swapped, its loop would run
            // on to the release point.
            SetInt(control.HasNoStartAndEnd() ? control.GetLoopEndStep() : control.GetEndStep(), kReleasePoint);
            SetInt(control.GetLoopEndStep(), kLoopEndPoint);
            SetInt(control.GetLoopStartStep(), 0);
            SetInt(control.GetLoopTypeParameter(), SequenceControl::LoopForward);
        });
    // The timing lane has a mode parameter of its own, which is brought in step with the
    // envelope's here and again on each later change.
    GetTimingLane().GetMode().SetValue(ParameterValue(mMode.GetRawValue()), InternalImmediate);
}

ClassicVectorEG::~ClassicVectorEG()
{
    // Counts on the six parameters being registered one after another with mName first. A
    // parameter added to that run must also raise the 6, or it stays in the child list after the
    // member is gone.
    const int index = GetIndexOfChildObject(&mName);
    if (index >= 0)
        RemoveChildObject(index, 6, false);
}

const RhythmicStepGeneratorDurationParameterDescriptor* ClassicVectorEG::GetMaxTimingStepTimeParameterDescriptor() const
{
    return &sVectorEGMaxTimingStepTimeParameterDescriptor;
}

std::string ClassicVectorEG::GetOutputName(int outputIndex) const
{
    // The check comes before the array access, so an index such as -1 or 4 gives an empty string
    // and never reads outside the four names.
    return HasOutput(outputIndex) ? VectorEGOutputNames[outputIndex] : std::string();
}

void ClassicVectorEG::JumpAtNoteOff(const ModulationSourceData* data, int lane,
                                    RhythmicStepGeneratorSubRateParams* state)
{
    // Point 4 lies beyond the loop end of 3, so the jump leaves the loop whatever its type. Both
    // calls work on the same voice state, and the step has to be changed before the follow-up work
    // for it is forced.
    GoToStep(data, lane, state, kReleasePoint);
    ForcePostAdvanceStep(data, lane, state);
}

// Calls fn once or twice, so a callback must not count on the vector lane being reached. The
// template is defined in this source file, which is enough as long as its callers are here too.
template <typename Fn> void ClassicVectorEG::ForEachLoopControl(Fn&& fn)
{
    // With the vector lane's slot switched to another type, the timing lane alone.
    fn(GetTimingLane().GetSequenceControl());
    if (RhythmicStepGeneratorLaneBase* vector = FindLane(LaneTypeVectorEG))
        fn(vector->GetSequenceControl());
}

void ClassicVectorEG::ApplyLoopType(int loopType)
{
    // An index outside the table leaves the lanes with the loop they already have.
    if (loopType < 0 || loopType >= 5)
        return;
    const LoopMapping mapping = kLoopMappings[loopType];
    ForEachLoopControl(
        [&](SequenceControl& control)
        {
            SetInt(control.GetLoopTypeParameter(), mapping.mLoopType);
            SetInt(control.GetLoopStartStep(), mapping.mLoopStart);
        });
}

void ClassicVectorEG::ApplyLoopRepeatCount(int count)
{
    // The count goes over unscaled, so the 0 to 127 of the setting is also what the lanes receive.
    ForEachLoopControl([&](SequenceControl& control) { SetInt(control.GetLoopRepeatCount(), count); });
}

void ClassicVectorEG::HandleChildValueChanged(Object* child, ChangeType changeType)
{
    // The base class handles the change first, then the child's address picks the setting. The
    // name and the two volume settings match no branch, so changing them writes nothing to the
    // lanes from here.
    StorableServerObject::HandleChildValueChanged(child, changeType);
    if (child == &mMode)
        GetTimingLane().GetMode().SetValue(ParameterValue(mMode.GetRawValue()), InternalImmediate);
    else if (child == &mLoopType)
        ApplyLoopType(mLoopType.GetRawValue());
    else if (child == &mLoopRepeatCount)
        ApplyLoopRepeatCount(mLoopRepeatCount.GetRawValue());
}

void ClassicVectorEG::StoreOwnFields(MessageType& message) const
{
    // Leaves mKeptFields out on purpose: Recall uses this method to see what the envelope writes
    // by itself, and kept fields mixed in would hide what has to be kept.
    message.set_name(mName.GetValueForStorage().GetString());
    mMode.StoreParameter(message.mutable_mode());
    mLoopType.StoreParameter(message.mutable_loop_type());
    mLoopRepeatCount.StoreParameter(message.mutable_loop_repeat_count());
    mVolumeControl.StoreParameter(message.mutable_volume_control());
    mVolumeMode.StoreParameter(message.mutable_volume_mode());
    RhythmicStepGenerator::Store(*message.mutable_rhythmic_step_generator());
    StoreCopiedFromUuid(*message.mutable_copied_from_uuid());
}

void ClassicVectorEG::Store(MessageType& message) const
{
    StoreOwnFields(message);
    mKeptFields.AddTo(message);
}

void ClassicVectorEG::Recall(const MessageType& message)
{
    // The steps and lanes recalled below keep their own part of what it keeps.
    UnwrittenFields::EntryRead entries;
    mName.SetValue(ParameterValue(message.name()), InternalImmediate);
    // Comes before the settings because the recalled lanes bring loop and mode values of their
    // own, which the changes triggered below then overwrite.
    RhythmicStepGenerator::Recall(message.rhythmic_step_generator());
    mMode.RecallParameter(message.mode());
    mLoopType.RecallParameter(message.loop_type());
    mLoopRepeatCount.RecallParameter(message.loop_repeat_count());
    mVolumeControl.RecallParameter(message.volume_control());
    mVolumeMode.RecallParameter(message.volume_mode());
    RecallCopiedFromUuid(message.copied_from_uuid());
    // The mode and loop settings adjust the recalled lanes.
    LaneRecallEnded();
    // A trial store of the state just recalled. What the message has and this copy lacks is what
    // Store must put back later, so this has to follow the last recalled field.
    MessageType written;
    StoreOwnFields(written);
    // A timing step's durations in milliseconds (an older form) are read and written back in
    // seconds.
    using TimingStepMessage = VellProtocolMessage::TimingStep;
    const google::protobuf::Descriptor* step = TimingStepMessage::descriptor();
    mKeptFields.Keep(message, written,
                     {step->FindFieldByNumber(TimingStepMessage::kStepTimeDurationFieldNumber),
                      step->FindFieldByNumber(TimingStepMessage::kCrossfadeTimeDurationFieldNumber)});
}
} // namespace Calliven
