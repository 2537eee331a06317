// The mixer's audio channels: Calliven::AudioBusChannel (what inputs and outputs share: the
// name of the audio port the channel is bound to and its MIDI channel),
// Calliven::AudioInputChannel and Calliven::AudioOutputChannel (with its volume, an effect
// rack before and one after the fader, its mixer MIDI control and the use-global-MIDI-channel
// switch). The channels hold and store their settings; the mixer applies them.
//
// Stored as VellProtocolMessage::AudioInputChannel and AudioOutputChannel. Edit side.
#pragma once

#include "Bank/AudioInputChannel.pb.h"
#include "Bank/AudioOutputChannel.pb.h"
#include "Bank/MixerMidiControl.h"
#include "Bank/TrackEffectRack.h"
#include "Parameter/Descriptors/LevelParameterDescriptors.h"
#include "Parameter/ParameterBase.h"

namespace Calliven
{
class AudioBusChannel : public ServerObject
{
public:
    /** "Volume": -85.0 ("-Inf") to +6.0 dB in tenths, modulatable, smoothed; stored as float
        dB, minus infinity as -1000. The output channels' volume. */
    static MinusInfinityGainDecibelParameterDescriptor OutputVolumeParamDescriptor;

    /** No port, MIDI channel 1. */
    explicit AudioBusChannel(const char* name);
    ~AudioBusChannel() override;

    std::string GetTargetPortName() const { return mTargetPortName.GetRawValue(); }

    StringParameter mTargetPortName{"Target Port"};
    IntParameter mMidiChannel{"MIDI Channel"};

protected:
    /** The port name and the MIDI channel (a plain integer) into or from either message. */
    template <typename Message>
    void StoreBus(Message& message) const
    {
        message.set_target_port_name(mTargetPortName.GetRawValue());
        message.set_midi_channel(mMidiChannel.GetRawValue());
    }
    template <typename Message>
    void RecallBus(const Message& message)
    {
        RecallBusFields(message.target_port_name(), message.midi_channel());
    }

private:
    /** The MIDI channel is clipped into its range. */
    void RecallBusFields(const std::string& portName, int midiChannel);
};

class AudioInputChannel : public StorableServerObject<VellProtocolMessage::AudioInputChannel, AudioBusChannel>
{
public:
    using MessageType = VellProtocolMessage::AudioInputChannel;

    explicit AudioInputChannel(const char* name);

    /** The port and channel over the message last recalled (whose other fields stay). */
    void Store(MessageType& message) const override
    {
        message.MergeFrom(mKept);
        StoreBus(message);
    }
    void Recall(const MessageType& message) override
    {
        mKept.CopyFrom(message);
        RecallBus(message);
    }

private:
    MessageType mKept;
};

class AudioOutputChannel : public StorableServerObject<VellProtocolMessage::AudioOutputChannel, AudioBusChannel>
{
public:
    using MessageType = VellProtocolMessage::AudioOutputChannel;

    /** 0.0 dB, empty racks, every mixer MIDI control off, the channel's own MIDI channel. */
    explicit AudioOutputChannel(const char* name);
    ~AudioOutputChannel() override;

    void Store(MessageType& message) const override;
    /** Absent fields read as their default instances (0.0 dB, switches off, empty racks). */
    void Recall(const MessageType& message) override;

    IntParameter mVolume{"Volume"};
    TrackEffectRack mPreFaderEffectRack{"Pre-Fader Effect Rack"};
    TrackEffectRack mPostFaderEffectRack{"Post-Fader Effect Rack"};
    MixerMidiControl mMixerMidiControl;
    BoolParameter mUseGlobalMidiChannel{"Use Global MIDI Channel"};

private:
    /** The message last recalled without the racks and the mixer MIDI control (which write
        themselves); stores write this channel's fields over it. */
    MessageType mKept;
};
} // namespace Calliven
