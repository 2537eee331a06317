// The master control: its descriptors, children and stored form.
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorMasterControl.h"

#include "Parameter/Descriptors/PitchTempoParameterDescriptors.h"
#include "Parameter/IntegerNumberParameterTextConverter.h"
#include "Parameter/NameStringParameterDescriptor.h"

namespace Calliven
{
// The position in this table is the mode number, so the order has to match MasterMode and the
// value list of the storage converter below. The descriptor's count of 3 has to grow with it.
const char* const MasterModeNames[3] = {"Master Sequence Control Only", "Master Duration", "Slave To Master"};

// Entry k is the stored counterpart of runtime mode k: mode 1, MasterDuration, pairs with
// GENERATOR_MODE_MASTER_LOOP_DURATION. Reordering the entries changes which mode already stored
// files read back as.
const ParameterDescriptorGeneratorMasterMode::StorageConverter ParameterDescriptorGeneratorMasterMode::sStorageConverter{
    VellProtocolMessage::GENERATOR_MODE_MASTER_SEQUENCE_CONTROL, VellProtocolMessage::GENERATOR_MODE_MASTER_LOOP_DURATION,
    VellProtocolMessage::GENERATOR_MODE_SLAVE_TO_MASTER};

ParameterDescriptorGeneratorMasterMode::ParameterDescriptorGeneratorMasterMode()
    : FixedStringListParameterDescriptor("Master Modes", MasterModeNames, 3, &sStorageConverter, false, 0)
{
}

// Stands after the name table and the converter because objects of one source file are initialised
// in the order of their definition; its constructor hands both to the base class.
ParameterDescriptorGeneratorMasterMode sParamDescMasterModeType;
// The shortest duration, 1/750 s, is one tick at 750 ticks per second, and the longest, 120 s, is
// 120 * 750 = 90000 ticks.
RhythmicStepGeneratorDurationParameterDescriptor MasterDurationMsDescriptor("Master Duration ms", 1.0f / 750.0f, 120.0f,
                                                                            1.0f / 750.0f, 120.0f, 0.001f, 750.0f,
                                                                            true);
IntegerParameterDescriptor ParamDescMasterDurationMultiplier("Base Note Multiplier", 1, 32,
                                                             &IntegerNumberParameterTextConverter<false>::Instance,
                                                             nullptr, true, false);

namespace
{

// Counted in ticks, not milliseconds: 5000 / 750 gives the seconds noted here.
constexpr int kDefaultMasterDurationTicks = 5000; // 6.667 s
constexpr int kDefaultMasterDurationNote = 9;     // "1/8"
constexpr int kDefaultMasterDurationMultiplier = 8;
} // namespace

// The parameters and the sequence control are members, so registering them here only links them
// into the object. The sequence control is built on kPositionSlot, which keeps its position record
// apart from those of the value lanes and the timing lane.
RhythmicStepGeneratorMasterControl::RhythmicStepGeneratorMasterControl(const char* name, bool noStartAndEnd)
    : StorableServerObject(name),
      mSequenceControl("Sequence Control", kPositionSlot, true, noStartAndEnd)
{
    AddChildObject(&mSequenceControl);
    RegisterParameter(mName, "Name", &NameStringParameterDescriptor::Instance, ParameterValue(std::string()), Enabled);
    RegisterParameter(mMasterMode, "Master Mode", &sParamDescMasterModeType,
                      ParameterValue(RhythmicStepGeneratorConstants::MasterSequenceControlOnly), Enabled);
    RegisterParameter(mMasterDurationTime, "Master Duration Time", &MasterDurationMsDescriptor,
                      ParameterValue(kDefaultMasterDurationTicks), Enabled);
    RegisterParameter(mMasterDurationNote, "Master Duration Note", &NoteLengthParameterDescriptor::OffDisallowedInstance,
                      ParameterValue(kDefaultMasterDurationNote), Enabled);
    RegisterParameter(mMasterDurationNoteMultiplier, "Master Duration Note Multiplier",
                      &ParamDescMasterDurationMultiplier, ParameterValue(kDefaultMasterDurationMultiplier), Enabled);
    // Registration passes Enabled for the mode as for the other parameters, so switching it off
    // has to follow that call.
    mMasterMode.SetEnabled(false);
}

RhythmicStepGeneratorMasterControl::~RhythmicStepGeneratorMasterControl()
{
    // The members leave before they are taken apart.
    RemoveChildObject(0, GetNumChildObjects(), false);
}

const VellProtocolMessage::SoundDatabase::DataType* RhythmicStepGeneratorMasterControl::GetAssociatedDatabaseTypes() const
{
    // The list has no separate length: DATA_TYPE_UNKNOWN marks its end and must stay last. It is
    // static so that the returned pointer outlives the call.
    static const VellProtocolMessage::SoundDatabase::DataType types[] = {
        VellProtocolMessage::SoundDatabase::DATA_TYPE_RHYTHMIC_STEP_GENERATOR_MASTER_CONTROL,
        VellProtocolMessage::SoundDatabase::DATA_TYPE_UNKNOWN};
    return types;
}

// Every field but the mode comes from the current parameters, so the mode number in a stored
// message says nothing about mMasterMode. A field added here needs its counterpart in Recall.
void RhythmicStepGeneratorMasterControl::Store(VellProtocolMessage::RhythmicStepGeneratorMasterControl& message) const
{
    message.set_name(mName.GetValueForStorage().GetString());
    StoreCopiedFromUuid(*message.mutable_copied_from_uuid());
    // The mode is always stored as the loop-duration mode, without modulations.
    message.mutable_master_mode()->set_value(VellProtocolMessage::GENERATOR_MODE_MASTER_LOOP_DURATION);
    mMasterDurationTime.StoreParameter(message.mutable_master_duration_seconds());
    mMasterDurationNote.StoreParameter(message.mutable_master_duration_base_note());
    mMasterDurationNoteMultiplier.StoreParameter(message.mutable_master_duration_multiplier());
    mSequenceControl.Store(*message.mutable_master_sequence_control());
}

void RhythmicStepGeneratorMasterControl::Recall(const VellProtocolMessage::RhythmicStepGeneratorMasterControl& message)
{
    mName.SetValue(ParameterValue(message.name()), InternalImmediate);
    RecallCopiedFromUuid(message.copied_from_uuid());
    mMasterMode.RecallParameter(message.master_mode());
    // The comparison is exact, and a message without the field also reads as 0. Any other value,
    // however small, goes to the parameter unchanged.
    if (message.master_duration_seconds().value() == 0.0f)
    {
        // Files without a duration (or with 0 s) play two seconds.
        VellProtocolMessage::FloatParameter duration(message.master_duration_seconds());
        // The message is const, so a copy is altered; whatever else the duration field carries is
        // recalled along with the replaced value. The 2 s correspond to 2 * 750 = 1500 ticks.
        duration.set_value(kDurationSecondsForZero);
        mMasterDurationTime.RecallParameter(duration);
    }
    else
        mMasterDurationTime.RecallParameter(message.master_duration_seconds());
    mMasterDurationNote.RecallParameter(message.master_duration_base_note());
    mMasterDurationNoteMultiplier.RecallParameter(message.master_duration_multiplier());
    mSequenceControl.Recall(message.master_sequence_control());
}

// Looks only at the time parameter. The mode, the note length and the multiplier play no part, so
// a caller that wants a note-based duration has to work it out from those parameters itself.
float RhythmicStepGeneratorMasterControl::GetMasterDurationInSubrateIntervals(const ModulationSourceData* data,
                                                                              int lane) const
{
    return MasterDurationMsDescriptor.GetParameterValueWithModulations(mMasterDurationTime, data, lane);
}
} // namespace Calliven
