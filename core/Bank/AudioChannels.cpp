// Audio input and output channels: parameters and stored fields.
#include "Bank/AudioChannels.h"

#include "Parameter/Descriptors/PitchTempoParameterDescriptors.h"
#include "Parameter/StringParameterDescriptor.h"
#include "Storage/KeptFields.h"

namespace Calliven
{
using OutputChannelMessage = VellProtocolMessage::AudioOutputChannel;

// Sets up the mixer channels' parameters and child objects and carries their settings to and from
// stored messages. The base class handles the port name and MIDI channel for inputs and outputs
// alike, and the output channel adds its volume, racks and MIDI control. Recall keeps a copy of
// the message it reads, and Store starts from that copy, so fields the channel does not handle
// survive a round trip.
MinusInfinityGainDecibelParameterDescriptor AudioBusChannel::OutputVolumeParamDescriptor("Volume", 6.0f, true);

namespace
{
/** A port's name: any length, kept as stored. */
const StringParameterDescriptor sTargetPortNameDescriptor("Audio Port Name", 0);
} // namespace

AudioBusChannel::AudioBusChannel(const char* name) : ServerObject(name)
{
    RegisterParameter(mTargetPortName, "Target Port", &sTargetPortNameDescriptor, ParameterValue(std::string()),
                      Enabled);
    // The value counts from zero: 0 is MIDI channel 1.
    RegisterParameter(mMidiChannel, "MIDI Channel", &MidiChannelParameterDescriptor::Instance, ParameterValue(0),
                      Enabled);
}

AudioBusChannel::~AudioBusChannel()
{
    RemoveChildObject(0, GetNumChildObjects(), false);
}

// Takes plain values rather than a message, so the header's template can serve both message types
// through this one function.
void AudioBusChannel::RecallBusFields(const std::string& portName, int midiChannel)
{
    mTargetPortName.SetValue(ParameterValue(portName), InternalImmediate);
    mMidiChannel.SetValue(ParameterValue(midiChannel), InternalImmediate);
}

AudioInputChannel::AudioInputChannel(const char* name) : StorableServerObject<MessageType, AudioBusChannel>(name) {}

AudioOutputChannel::AudioOutputChannel(const char* name) : StorableServerObject<MessageType, AudioBusChannel>(name)
{
    RegisterParameter(mVolume, "Volume", &OutputVolumeParamDescriptor, ParameterValue(0), Enabled);
    AddChildObject(&mPreFaderEffectRack);
    AddChildObject(&mPostFaderEffectRack);
    AddChildObject(&mMixerMidiControl);
    RegisterParameter(mUseGlobalMidiChannel, "Use Global MIDI Channel", &BoolParameterDescriptor::NonModulatableInstance,
                      ParameterValue(0), Enabled);
}

// The racks and the MIDI control are members of this class and are gone by the time the base
// destructor runs, so the child list has to be emptied here, while they still exist.
AudioOutputChannel::~AudioOutputChannel()
{
    RemoveChildObject(0, GetNumChildObjects(), false);
}

void AudioOutputChannel::Store(OutputChannelMessage& message) const
{
    // The merge has to come first; done later, it would overwrite the current settings with the
    // recalled ones.
    message.MergeFrom(mKept);
    StoreBus(message);
    mVolume.StoreParameter(message.mutable_volume_db());
    mPreFaderEffectRack.Store(*message.mutable_pre_fader_effect_rack());
    mPostFaderEffectRack.Store(*message.mutable_post_fader_effect_rack());
    mMixerMidiControl.Store(*message.mutable_mixer_midi_control());
    mUseGlobalMidiChannel.StoreParameter(message.mutable_use_global_midi_channel());
}

void AudioOutputChannel::Recall(const OutputChannelMessage& message)
{
    mKept.CopyFrom(message);
    // The racks and the MIDI control write their own sub-messages. If they stayed in the kept
    // copy, Store would merge the old content in beneath the new, and repeated entries could
    // appear twice.
    KeepAllFieldsExcept(mKept, {OutputChannelMessage::kPreFaderEffectRackFieldNumber,
                                OutputChannelMessage::kPostFaderEffectRackFieldNumber,
                                OutputChannelMessage::kMixerMidiControlFieldNumber});
    RecallBus(message);
    mVolume.RecallParameter(message.volume_db());
    mPreFaderEffectRack.Recall(message.pre_fader_effect_rack());
    mPostFaderEffectRack.Recall(message.post_fader_effect_rack());
    mMixerMidiControl.Recall(message.mixer_midi_control());
    mUseGlobalMidiChannel.RecallParameter(message.use_global_midi_channel());
}
} // namespace Calliven
