// The track kinds: their descriptors, children and stored fields.
#include "Bank/TrackKinds.h"

#include "Bank/SoundingTrackData.h"
#include "Bank/Track.pb.h"
#include "Parameter/Descriptors/PitchTempoParameterDescriptors.h"
#include "Parameter/IntegerNumberParameterTextConverter.h"
#include "Storage/KeptFields.h"

namespace Calliven
{
using TrackMessage = VellProtocolMessage::Track;
using InstrumentTrackMessage = VellProtocolMessage::InstrumentTrack;
using AudioTrackMessage = VellProtocolMessage::AudioTrack;

// --- descriptors -----------------------------------------------------------------------------------

OctaveShiftDescriptor::OctaveShiftDescriptor()
    : IntegerParameterDescriptor("Track Octave Shift", -3, 3, &IntegerNumberParameterTextConverter<true>::Instance)
{
}

const OctaveShiftDescriptor OctaveShiftDescriptor::Instance;

TrackTuneParameterDescriptor::TrackTuneParameterDescriptor()
    : CentsParameterDescriptorTemplate<1>("Track Tune", -100.0f, 100.0f, true, false, true)
{
}

const TrackTuneParameterDescriptor TrackTuneParameterDescriptor::Instance;

// A name's position is the parameter's raw value and matches the VectorEGVolumeControlSelect enum,
// so the names, the enum and the converter table below must change together.
const char* const VectorEGOuputNames[5] = {"X+", "X-", "Y+", "Y-", "Off"};

// Entry n is the stored form of raw value n: raw 2 ("Y+") is stored as
// VECTOR_EG_VOLUME_CONTROL_Y_PLUS. "Off" comes last here although its stored number is 0, so raw
// and stored numbers differ and must not be mixed. The fallback index 4 in the converter's type
// points at this last entry.
const ParameterDescriptorVectorEGOutputSelect::StorageConverter ParameterDescriptorVectorEGOutputSelect::sStorageConverter{
    InstrumentTrackMessage::VECTOR_EG_VOLUME_CONTROL_X_PLUS, InstrumentTrackMessage::VECTOR_EG_VOLUME_CONTROL_X_MINUS,
    InstrumentTrackMessage::VECTOR_EG_VOLUME_CONTROL_Y_PLUS, InstrumentTrackMessage::VECTOR_EG_VOLUME_CONTROL_Y_MINUS,
    InstrumentTrackMessage::VECTOR_EG_VOLUME_CONTROL_OFF};

ParameterDescriptorVectorEGOutputSelect::ParameterDescriptorVectorEGOutputSelect()
    : FixedStringListParameterDescriptor("VEG Output Select", VectorEGOuputNames, 5, &sStorageConverter, false, 0)
{
}

const ParameterDescriptorVectorEGOutputSelect VectorEGVolumeControlSelectDescriptor::Instance;

const char* const AudioInputChannelSelectStrings[3] = {"Original", "L", "R"};

// Same order as the strings above: raw 1 ("L") is stored as AUDIO_INPUT_CHANNEL_SELECT_LEFT. The
// fallback index 0 in the converter's type is the "Original" entry, so that entry has to stay
// first.
const AudioInputChannelSelectParameterDescriptor::StorageConverter
    AudioInputChannelSelectParameterDescriptor::sStorageConverter{
        AudioTrackMessage::AUDIO_INPUT_CHANNEL_SELECT_ORIGINAL, AudioTrackMessage::AUDIO_INPUT_CHANNEL_SELECT_LEFT,
        AudioTrackMessage::AUDIO_INPUT_CHANNEL_SELECT_RIGHT};

AudioInputChannelSelectParameterDescriptor::AudioInputChannelSelectParameterDescriptor()
    : FixedStringListParameterDescriptor("Audio Input Channel Select", AudioInputChannelSelectStrings, 3,
                                         &sStorageConverter, false, 0)
{
}

const AudioInputChannelSelectParameterDescriptor ParamDescAudioInputChannelSelect;

// --- off track -----------------------------------------------------------------------------------

void OffTrack::StoreTrack(TrackMessage& message) const
{
    // The test matters because the mutable accessor selects that member of the track oneof.
    // Without it, a plain off track would be written as an external-instrument track.
    if (mKept.has_external_instrument_track())
        message.mutable_external_instrument_track()->CopyFrom(mKept.external_instrument_track());
}

void OffTrack::RecallTrack(const TrackMessage& message)
{
    // Cleared first, so that recalling a plain off track drops an external-instrument track kept
    // from an earlier recall.
    mKept.Clear();
    if (message.has_external_instrument_track())
        mKept.mutable_external_instrument_track()->CopyFrom(message.external_instrument_track());
}

// --- instrument track ------------------------------------------------------------------------------

InstrumentTrack::InstrumentTrack(const char* name) : Track(name)
{
    // The children are members of this object and are listed by address, which is why the
    // destructor has to take them off the list again.
    AddChildObject(&mCommon);
    AddChildObject(&mProgram);
    RegisterParameter(mOctaveShift, "Octave Shift", &OctaveShiftDescriptor::Instance, ParameterValue(0), Enabled);
    RegisterParameter(mTune, "Tune", &TrackTuneParameterDescriptor::Instance, ParameterValue(0), Enabled);
    // The default has to be given as Off, which is raw 4. A plain 0, as the two parameters above
    // use, would select "X+".
    RegisterParameter(mVectorEGOutputSelect, "VEG Output Select", &VectorEGVolumeControlSelectDescriptor::Instance,
                      ParameterValue(Off), Enabled);
    // The program gets a pointer back to this track. It is a member of the track, so it cannot
    // outlive what it points to.
    Program::Links links;
    links.mTrack = this;
    mProgram.SetLinks(links);
}

InstrumentTrack::~InstrumentTrack()
{
    // Records and the tick read the program's patches: every record lets go (the program's
    // included), and the tick that may still read them ends, before they go.
    LeaveSoundingTrackData();
    // The members are destroyed after this body but before the base class that lists them, so the
    // list is emptied here. Otherwise it would hold pointers to destroyed children.
    RemoveChildObject(0, GetNumChildObjects(), false);
}

// The base class takes the data for the track, then the program gets the same pointer. Both have
// to change together, or the program would go on using the previous data.
void InstrumentTrack::SetSoundingTrackData(SoundingTrackData* data)
{
    Track::SetSoundingTrackData(data);
    mProgram.SetSoundingTrackData(data);
}

void InstrumentTrack::Store(MessageType& message) const
{
    // The kept message goes in first because it still holds the octave shift, tune and output
    // select as recalled, and the parameters then write over them. With an octave shift recalled
    // as 1 and edited to 2, the merge writes 1 and StoreParameter replaces it with 2. Merging last
    // would bring the old value back.
    message.MergeFrom(mKept);
    mCommon.Store(*message.mutable_common());
    mProgram.Store(*message.mutable_program());
    mOctaveShift.StoreParameter(message.mutable_octave_shift());
    mTune.StoreParameter(message.mutable_tune_cents());
    mVectorEGOutputSelect.StoreParameter(message.mutable_vector_eg_volume_control_output_select());
}

// Getters of absent sub-messages return default instances, so each child and parameter is recalled
// whether or not its field is present. Treat the message as spent afterwards: the last step takes
// fields out of it despite the const reference.
void InstrumentTrack::Recall(const MessageType& message)
{
    mCommon.Recall(message.common());
    mProgram.Recall(message.program());
    mOctaveShift.RecallParameter(message.octave_shift());
    mTune.RecallParameter(message.tune_cents());
    mVectorEGOutputSelect.RecallParameter(message.vector_eg_volume_control_output_select());
    // Last: the fields kept are taken out of a message the read frees after the recall.
    TakeAllFieldsAfterRecall(message, mKept, {MessageType::kCommonFieldNumber, MessageType::kProgramFieldNumber});
}

void InstrumentTrack::StoreTrack(TrackMessage& message) const
{
    // Asking for the mutable member also selects the instrument kind in the oneof, even if every
    // setting is at its default.
    Store(*message.mutable_instrument_track());
}

void InstrumentTrack::RecallTrack(const TrackMessage& message)
{
    Recall(message.instrument_track());
}

// --- audio and aux tracks --------------------------------------------------------------------------

AudioTrackBase::AudioTrackBase(const char* name) : Track(name)
{
    // These three are the objects StoreBase and RecallBase pass their sub-messages to. A child
    // added here needs a line in both, and its field number in the list each subclass gives
    // KeepUnwritten.
    AddChildObject(&mCommon);
    AddChildObject(&mEffectRack);
    AddChildObject(&mMixerMidiControl);
}

AudioTrackBase::~AudioTrackBase()
{
    // Empties the child list while the members it points to still exist; they are destroyed right
    // after this body.
    RemoveChildObject(0, GetNumChildObjects(), false);
}

AudioTrack::AudioTrack(const char* name) : AudioTrackBase(name)
{
    RegisterParameter(mAudioInputChannelSelect, "Audio Input Channel Select", &ParamDescAudioInputChannelSelect,
                      ParameterValue(0), Enabled);
    RegisterParameter(mMonitorAudioInput, "Monitor Audio Input", &BoolParameterDescriptor::NonModulatableInstance,
                      ParameterValue(0), Enabled);
}

AudioTrack::~AudioTrack() = default;

void AudioTrack::Store(MessageType& message) const
{
    // Has to come first: it merges the kept message, which still holds the channel select and
    // monitoring values as recalled, and the lines below write the current ones over them. The
    // kept message lacks the input source, so the copy from mAudioInputSource is what supplies it.
    StoreBase(message);
    message.mutable_audio_input_source()->CopyFrom(mAudioInputSource);
    mAudioInputChannelSelect.StoreParameter(message.mutable_audio_input_channel_select());
    mMonitorAudioInput.StoreParameter(message.mutable_monitor_audio_input());
}

void AudioTrack::Recall(const MessageType& message)
{
    // All reading comes before the two steps that take fields out of the message. The channel
    // select and monitor fields are not in the list given to KeepUnwritten, so whatever their
    // parameters do not write inside them survives to the next store.
    RecallBase(message);
    mAudioInputChannelSelect.RecallParameter(message.audio_input_channel_select());
    mMonitorAudioInput.RecallParameter(message.monitor_audio_input());
    // The source is held whole (stored over the kept message), so the kept message leaves it out.
    TakeAllFieldsAfterRecall(message.audio_input_source(), mAudioInputSource, {});
    KeepUnwritten(message, {MessageType::kCommonFieldNumber, MessageType::kEffectRackFieldNumber,
                            MessageType::kMixerMidiControlFieldNumber, MessageType::kAudioInputSourceFieldNumber});
}

void AudioTrack::StoreTrack(TrackMessage& message) const
{
    Store(*message.mutable_audio_track());
}

void AudioTrack::RecallTrack(const TrackMessage& message)
{
    Recall(message.audio_track());
}

void AuxTrack::StoreTrack(TrackMessage& message) const
{
    // Store and Recall both use the AuxTrack message type, which the static_cast in StoreBase
    // relies on: the kept message must have been created as the type being stored.
    Store(*message.mutable_aux_track());
}

void AuxTrack::RecallTrack(const TrackMessage& message)
{
    Recall(message.aux_track());
}
} // namespace Calliven
