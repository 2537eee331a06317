// The kinds of track a holder can hold: an off track, Calliven::InstrumentTrack (plays a
// program: common settings, the program, the track's arpeggiator, "Track Octave Shift",
// "Track Tune", "VEG Output Select"), Calliven::AudioTrackBase with what audio and aux tracks
// share (common settings, modulators, effect rack, mixer MIDI control), Calliven::AudioTrack
// (adds its audio input: source, "Audio Input Channel Select", monitoring) and
// Calliven::AuxTrack; and the descriptors of these parameters.
//
// Stored as the messages of the Track oneof (InstrumentTrack, AudioTrack, AuxTrack). What no
// object here interprets (the arpeggiator, the modulators, the audio input source) is written
// back as it was recalled. The external-instrument kind has a message but no track type: an
// off track recalled from one keeps it and writes it back. Edit side.
#pragma once

#include "Bank/ExternalInstrumentTrack.pb.h"
#include "Bank/AudioTrack.pb.h"
#include "Bank/AuxTrack.pb.h"
#include "Bank/InstrumentTrack.pb.h"
#include "Bank/Program.h"
#include "Bank/Track.h"
#include "Bank/TrackCommon.h"
#include "Parameter/Descriptors/ScaledValueParameterDescriptor.h"
#include "Storage/KeptFields.h"

#include <initializer_list>
#include <memory>

namespace Calliven
{
/** "Track Octave Shift": -3..3 octaves, "+" before positive values, stored unchanged. */
class OctaveShiftDescriptor : public IntegerParameterDescriptor
{
public:
    OctaveShiftDescriptor();
    static const OctaveShiftDescriptor Instance;
};

/** "Track Tune": -100..100 whole cents, "+" before positive values, smoothed; stored as float
    cents, recalled rounded to the nearest (ties to even). */
class TrackTuneParameterDescriptor : public CentsParameterDescriptorTemplate<1>
{
public:
    TrackTuneParameterDescriptor();
    static const TrackTuneParameterDescriptor Instance;
};

/** "X+", "X-", "Y+", "Y-", "Off". */
extern const char* const VectorEGOuputNames[5];

/** "VEG Output Select": the vector-envelope output that controls a track's volume, stored
    as InstrumentTrack.VectorEGOutputSelectType (1, 2, 3, 4, 0); an unknown stored value reads
    "Off". */
class ParameterDescriptorVectorEGOutputSelect : public FixedStringListParameterDescriptor
{
public:
    using StorageConverter =
        TableMappingStorageConverter<VellProtocolMessage::InstrumentTrack::VectorEGOutputSelectType, int, 5, 4>;
    ParameterDescriptorVectorEGOutputSelect();

    static const StorageConverter sStorageConverter;
};

struct VectorEGVolumeControlSelectDescriptor
{
    static const ParameterDescriptorVectorEGOutputSelect Instance;
};

/** "Original", "L", "R". */
extern const char* const AudioInputChannelSelectStrings[3];

/** "Audio Input Channel Select": stored as AudioTrack.AudioInputChannelSelect (0, 1, 2); an
    unknown stored value reads "Original". */
class AudioInputChannelSelectParameterDescriptor : public FixedStringListParameterDescriptor
{
public:
    using StorageConverter =
        TableMappingStorageConverter<VellProtocolMessage::AudioTrack::AudioInputChannelSelect, int, 3, 0>;
    AudioInputChannelSelectParameterDescriptor();

    static const StorageConverter sStorageConverter;
};

extern const AudioInputChannelSelectParameterDescriptor ParamDescAudioInputChannelSelect;

/** The track of an "Off" holder. */
class OffTrack : public Track
{
public:
    explicit OffTrack(const char* name) : Track(name) {}

    void StoreTrack(VellProtocolMessage::Track& message) const override;
    void RecallTrack(const VellProtocolMessage::Track& message) override;

private:
    /** An external-instrument track as recalled (none unless the message held one). */
    VellProtocolMessage::Track mKept;
};

class InstrumentTrack : public Track, public PatchInstrumentTrack
{
public:
    using MessageType = VellProtocolMessage::InstrumentTrack;

    enum VectorEGVolumeControlSelect
    {
        XPlus = 0,
        XMinus = 1,
        YPlus = 2,
        YMinus = 3,
        Off = 4,
    };

    /** An empty program, no octave shift or tune, no vector-envelope volume control. */
    explicit InstrumentTrack(const char* name);
    ~InstrumentTrack() override;

    void Store(MessageType& message) const;
    void Recall(const MessageType& message);
    void StoreTrack(VellProtocolMessage::Track& message) const override;
    void RecallTrack(const VellProtocolMessage::Track& message) override;

    /** Also hands the program its new sounding data. */
    void SetSoundingTrackData(SoundingTrackData* data) override;

    const SlopedDiscreteRange& GetKeyZone() const override { return mCommon.mKeyZone; }
    const SlopedDiscreteRange& GetVelocityZone() const override { return mCommon.mVelocityZone; }
    int GetOctave() const override { return mOctaveShift.GetRawValue(); }

    TrackCommon mCommon;
    Program mProgram{"Program"};
    IntParameter mOctaveShift{"Octave Shift"};
    IntParameter mTune{"Tune"};
    IntParameter mVectorEGOutputSelect{"VEG Output Select"};

private:
    /** The message last recalled without the common settings and the program (which write
        themselves): the arpeggiator (no arpeggiator slot object exists), unknown fields and
        what the parameters do not write inside their fields stay. */
    MessageType mKept;
};

/** What audio and aux tracks share: common settings, modulators (kept as recalled), effect
    rack and mixer MIDI control. */
class AudioTrackBase : public Track
{
public:
    explicit AudioTrackBase(const char* name);
    ~AudioTrackBase() override;

    TrackCommon mCommon;
    TrackEffectRack mEffectRack;
    MixerMidiControl mMixerMidiControl;

protected:
    /** Starts from the message last recalled (the modulators, the subclass's kept fields,
        unknown fields), then writes the common settings, the rack and mixer MIDI control. */
    template <typename Message>
    void StoreBase(Message& message) const
    {
        if (mKept != nullptr)
            message.MergeFrom(static_cast<const Message&>(*mKept));
        mCommon.Store(*message.mutable_common());
        mEffectRack.Store(*message.mutable_effect_rack());
        mMixerMidiControl.Store(*message.mutable_mixer_midi_control());
    }
    /** Recalls the child objects; the kind recalls its own fields next, then KeepUnwritten. */
    template <typename Message>
    void RecallBase(const Message& message)
    {
        mCommon.Recall(message.common());
        mEffectRack.Recall(message.effect_rack());
        mMixerMidiControl.Recall(message.mixer_midi_control());
    }
    /** Last in a recall: keeps the message without the child objects' fields and those the
        kind holds whole (written), taken out of a message the read frees after the recall. */
    template <typename Message>
    void KeepUnwritten(const Message& message, std::initializer_list<int> written)
    {
        if (mKept == nullptr)
            mKept.reset(new Message);
        TakeAllFieldsAfterRecall(message, *mKept, written);
    }

private:
    /** The track's message (AudioTrack or AuxTrack) last recalled without what the child
        objects write; null before the first recall. */
    std::unique_ptr<google::protobuf::Message> mKept;
};

class AudioTrack : public AudioTrackBase
{
public:
    using MessageType = VellProtocolMessage::AudioTrack;

    /** Input as it comes ("Original"), not monitored, no source. */
    explicit AudioTrack(const char* name);
    ~AudioTrack() override;

    void Store(MessageType& message) const;
    void Recall(const MessageType& message);
    void StoreTrack(VellProtocolMessage::Track& message) const override;
    void RecallTrack(const VellProtocolMessage::Track& message) override;

    const VellProtocolMessage::MixerSignalIdentifier& GetAudioInputSource() const { return mAudioInputSource; }

    IntParameter mAudioInputChannelSelect{"Audio Input Channel Select"};
    BoolParameter mMonitorAudioInput{"Monitor Audio Input"};

private:
    VellProtocolMessage::MixerSignalIdentifier mAudioInputSource;
};

class AuxTrack : public AudioTrackBase
{
public:
    using MessageType = VellProtocolMessage::AuxTrack;

    explicit AuxTrack(const char* name) : AudioTrackBase(name) {}

    void Store(MessageType& message) const { StoreBase(message); }
    void Recall(const MessageType& message)
    {
        RecallBase(message);
        KeepUnwritten(message, {MessageType::kCommonFieldNumber, MessageType::kEffectRackFieldNumber,
                                MessageType::kMixerMidiControlFieldNumber});
    }
    void StoreTrack(VellProtocolMessage::Track& message) const override;
    void RecallTrack(const VellProtocolMessage::Track& message) override;
};
} // namespace Calliven
