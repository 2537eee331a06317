// The settings every track shares (Calliven::TrackCommon: switches, the main output path and
// the sends, the MIDI input channel, key and velocity zones), one signal path out of a track
// (Calliven::TrackOutputPath) and a send (Calliven::Track::TrackSend, with its routing), and
// the shared descriptors of those settings.
//
// Stored as VellProtocolMessage::TrackCommon and TrackCommon.OutputPath. What no object here
// holds (a path's target signal, the main output's routing, the deprecated fields) is written
// back as it was recalled. Edit side.
#pragma once

#include "Bank/Track.h"
#include "Bank/SoundTreeLimits.h"
#include "Bank/TrackCommon.pb.h"
#include "Object/DynamicSizeObjectGroup.h"
#include "Parameter/DiscreteRange.h"
#include "Parameter/Descriptors/LevelParameterDescriptors.h"
#include "Parameter/FixedStringListParameterDescriptor.h"
#include "Parameter/TableMappingStorageConverter.h"
#include "Storage/StorableServerObject.h"

namespace Calliven
{
/** "Key Fade Range": 0..127 keys, plain integer, stored unchanged. */
extern const IntegerParameterDescriptor ParamDescKeySlope;
/** "Velocity Fade Range": 0..126 velocity steps, plain integer, stored unchanged. */
extern const IntegerParameterDescriptor ParamDescVelocitySlope;

/** A key zone over the MIDI key range and a velocity zone over the velocities, each with
    fade ranges, curve types and derived fade starts: the zones of tracks and patches. */
void InitializeKeyZone(SlopedDiscreteRange& zone);
void InitializeVelocityZone(SlopedDiscreteRange& zone);

/** "Track Volume": -85.0 ("-Inf") to +6.0 dB in tenths, modulatable, smoothed; stored as
    float dB, minus infinity as -1000. */
class TrackVolumeParamDescriptor : public MinusInfinityGainDecibelParameterDescriptor
{
public:
    using MinusInfinityGainDecibelParameterDescriptor::MinusInfinityGainDecibelParameterDescriptor;
    static TrackVolumeParamDescriptor Instance;
};

extern const char* const SendRoutingStrings[2];

/** "Send Routing": "Post-Fader", "Pre-Fader", stored as TrackCommon.OutputPath.Routing; an
    unknown stored value reads "Post-Fader". */
class SendRoutingDescriptor : public FixedStringListParameterDescriptor
{
public:
    using StorageConverter =
        TableMappingStorageConverter<VellProtocolMessage::TrackCommon::OutputPath::Routing, int, 2, 0>;
    SendRoutingDescriptor();

    static const StorageConverter sStorageConverter;
    static const SendRoutingDescriptor Instance;
};

/** One signal path out of a track: level ("Track Volume"), pan and the mixer signal it goes
    to (held as stored). The main output writes back the routing it was recalled with. */
class TrackOutputPath : public StorableServerObject<VellProtocolMessage::TrackCommon::OutputPath, ServerObject>
{
public:
    using MessageType = VellProtocolMessage::TrackCommon::OutputPath;

    /** 0.0 dB, centre, no target. */
    explicit TrackOutputPath(const char* name);
    ~TrackOutputPath() override;

    void Store(MessageType& message) const override;
    void Recall(const MessageType& message) override;

    const VellProtocolMessage::MixerSignalIdentifier& GetTargetSignal() const { return mKeptFields.target_signal(); }
    void SetTargetSignal(const VellProtocolMessage::MixerSignalIdentifier& target);

    IntParameter mVolume{"Volume"};
    IntParameter mPan{"Pan"};

protected:
    /** The message last recalled (the target signal, a routing no subclass holds, unknown
        fields); stores write volume, pan and a send's routing over it. */
    MessageType mKeptFields;
};

class Track::TrackSend : public TrackOutputPath
{
public:
    enum Routing
    {
        PostFader = 0,
        PreFader = 1,
    };

    /** As a path, routed after the fader. */
    explicit TrackSend(const char* name);
    ~TrackSend() override;

    void Store(MessageType& message) const override;
    void Recall(const MessageType& message) override;

    IntParameter mRouting{"Routing"};
};

/** A track's sends, in order, named by their positions. */
using TrackSendList = DynamicSizeObjectGroup<Track::TrackSend, SoundTreeLimits::kSendsPerTrack>;

class TrackCommon : public StorableServerObject<VellProtocolMessage::TrackCommon, ServerObject>
{
public:
    using MessageType = VellProtocolMessage::TrackCommon;

    /** Enabled and not muted, soloed, monitored or armed; MIDI channel 1 and every MIDI
        controller taken; the whole key and velocity range without fades; no sends. */
    explicit TrackCommon(const char* name = "Common");
    ~TrackCommon() override;

    void Store(MessageType& message) const override;
    /** Every held field from the message (absent ones as their default instance); the sends
        take as many paths as the message holds. The deprecated fields are kept as read. */
    void Recall(const MessageType& message) override;
    /** Refuses counts beyond SoundTreeLimits. */
    bool CheckStoredForm(const MessageType& message, std::string& error) const override;

    BoolParameter mMute{"Mute"};
    BoolParameter mSolo{"Solo"};
    BoolParameter mEnableInputMonitor{"Input Monitor"};
    BoolParameter mEnableRecording{"Recording"};
    BoolParameter mUseGlobalMidiChannel{"Use Global MIDI Channel"};
    IntParameter mMidiInputChannel{"MIDI Input Channel"};
    BoolParameter mEnableTrack{"Enable"};
    BoolParameter mEnableMidiDamper{"MIDI Damper"};
    BoolParameter mEnableMidiOtherControllers{"MIDI Other Controllers"};
    TrackOutputPath mOutput{"Output"};
    TrackSendList mSends{"Sends"};
    SlopedDiscreteRange mKeyZone{"Key Zone"};
    SlopedDiscreteRange mVelocityZone{"Velocity Zone"};

private:
    /** The message last recalled without the output and the sends (which their objects
        write); stores start from it. */
    MessageType mKeptFields;
};
} // namespace Calliven
