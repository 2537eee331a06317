// MidiSync: parameters and their stored form.
#include "SubRate/Components/MidiSync/MidiSync.h"

#include "Parameter/DummyParameterDescriptor.h"
#include "Parameter/IntegerNumberParameterTextConverter.h"
#include "Parameter/Descriptors/PitchTempoParameterDescriptors.h"

namespace Calliven
{
IntegerParameterDescriptor MidiSync::m_paramDescNoteLengthMultiplier(
    "MidiSync Note Length Multiplier", 1, 32, &IntegerNumberParameterTextConverter<false>::Instance);

// The members start on the dummy descriptor; the body registers each with its real one, giving
// sync off, length 12 and multiplier 1.
MidiSync::MidiSync(const char* name)
    : StorableServerObject(name), mTempoSync("Tempo Sync", &DummyParameterDescriptor::sInstance, false),
      mNoteLength("Note Length", &DummyParameterDescriptor::sInstance, 0),
      mNoteLengthMultiplier("Note Length Multiplier", &DummyParameterDescriptor::sInstance, 0)
{
    RegisterParameter(mTempoSync, "Tempo Sync", &BoolParameterDescriptor::ModulatableInstance, ParameterValue(0),
                      Enabled);
    RegisterParameter(mNoteLength, "Note Length", &NoteLengthParameterDescriptor::OffDisallowedInstance,
                      ParameterValue(kDefaultNoteLength), Enabled);
    RegisterParameter(mNoteLengthMultiplier, "Note Length Multiplier", &m_paramDescNoteLengthMultiplier,
                      ParameterValue(1), Enabled);
}

MidiSync::~MidiSync()
{
    // Member parameters are destroyed before the base class destructor runs, so they leave the
    // child list here, while still alive.
    RemoveChildObject(0, GetNumChildObjects(), false);
}

void MidiSync::Store(VellProtocolMessage::MidiSync& message) const
{
    // The mutable_ getters create their submessages, so a message filled here has a duration and
    // Recall takes its first branch.
    mTempoSync.StoreParameter(message.mutable_midi_sync_on());
    mNoteLength.StoreParameter(message.mutable_duration());
    mNoteLengthMultiplier.StoreParameter(message.mutable_times());
}

void MidiSync::Recall(const VellProtocolMessage::MidiSync& message)
{
    mTempoSync.RecallParameter(message.midi_sync_on());
    // Without this test an unset duration would pass the getter's default submessage on, instead
    // of selecting 12.
    if (&message != &VellProtocolMessage::MidiSync::default_instance() && message.has_duration())
    {
        mNoteLength.RecallParameter(message.duration());
    }
    else
    {
        mNoteLength.SetValue(ParameterValue(kDefaultNoteLength), InternalImmediate);
        // Setting the value does not replace child objects, so those left from the earlier state
        // are deleted separately.
        mNoteLength.DeleteChildObjects(0, mNoteLength.GetNumChildObjects(), InternalImmediate);
    }
    mNoteLengthMultiplier.RecallParameter(message.times());
}
} // namespace Calliven
