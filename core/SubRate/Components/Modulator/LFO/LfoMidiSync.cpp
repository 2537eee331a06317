// The LFO's tempo-sync settings.

#include "SubRate/Components/Modulator/LFO/LfoMidiSync.h"

#include "Parameter/Descriptors/PitchTempoParameterDescriptors.h"
#include "Parameter/IntegerNumberParameterTextConverter.h"

namespace Calliven
{
namespace
{
// The descriptor is built on the first call, so its construction doesn't depend on the start-up
// order of other files' statics, and all LfoMidiSync objects share the one instance. The
// multiplier runs from 1 to 32.
const IntegerParameterDescriptor& GetNoteLengthMultiplierDescriptor()
{
    static const IntegerParameterDescriptor descriptor("MidiSync Note Length Multiplier", 1, 32,
                                                       &IntegerNumberParameterTextConverter<false>::Instance);
    return descriptor;
}

constexpr int kDefaultNoteLength = 12; // a quarter note
} // namespace

LfoMidiSync::LfoMidiSync(const char* name)
    : StorableServerObject<VellProtocolMessage::MidiSync, ServerObject>(name), mTempoSync("Tempo Sync"),
      mNoteLength("Note Length"), mNoteLengthMultiplier("Note Length Multiplier")
{
    RegisterParameter(mTempoSync, "Tempo Sync", &BoolParameterDescriptor::ModulatableInstance, ParameterValue(0),
                      Enabled);
    RegisterParameter(mNoteLength, "Note Length", &NoteLengthParameterDescriptor::OffDisallowedInstance,
                      ParameterValue(kDefaultNoteLength), Enabled);
    RegisterParameter(mNoteLengthMultiplier, "Note Length Multiplier", &GetNoteLengthMultiplierDescriptor(),
                      ParameterValue(1), Enabled);
}

// Members are destroyed before the base class, so the children are taken out here, while the
// registered parameters still exist.
LfoMidiSync::~LfoMidiSync()
{
    RemoveChildObject(0, GetNumChildObjects(), false);
}

// Each mutable_ call creates its field, so a stored message has a duration even at the default
// note length, and Recall then takes its first branch.
void LfoMidiSync::Store(VellProtocolMessage::MidiSync& message) const
{
    mTempoSync.StoreParameter(message.mutable_midi_sync_on());
    mNoteLength.StoreParameter(message.mutable_duration());
    mNoteLengthMultiplier.StoreParameter(message.mutable_times());
}

void LfoMidiSync::Recall(const VellProtocolMessage::MidiSync& message)
{
    mTempoSync.RecallParameter(message.midi_sync_on());
    if (&message != &VellProtocolMessage::MidiSync::default_instance() && message.has_duration())
        mNoteLength.RecallParameter(message.duration());
    else
    {
        // A quarter note, without routings.
        VellProtocolMessage::IntParameter quarter;
        // RecallParameter takes the stored form, so the default 12 passes through the storage
        // converter first. The message is new and only its value is set, which is why old routings
        // don't survive.
        quarter.set_value(NoteLengthParameterDescriptor::sStorageConverter
                              .ConvertValueToStorage(NoteLengthParameterDescriptor::OffDisallowedInstance,
                                                     ParameterValue(kDefaultNoteLength))
                              .GetInt());
        mNoteLength.RecallParameter(quarter);
    }
    mNoteLengthMultiplier.RecallParameter(message.times());
}
} // namespace Calliven
