// Track common settings, output paths and sends: descriptors, parameters and stored fields.
#include "Bank/TrackCommon.h"

#include "Parameter/Descriptors/PitchTempoParameterDescriptors.h"
#include "Parameter/IntegerNumberParameterTextConverter.h"
#include "Storage/KeptFields.h"

#include <algorithm>

namespace Calliven
{
using TrackCommonMessage = VellProtocolMessage::TrackCommon;
using OutputPathMessage = VellProtocolMessage::TrackCommon::OutputPath;

// Shared by address: InitializeKeyZone passes this one descriptor for two arguments of the zone,
// so a change of range reaches both. MIDI keys run from 0 to 127, so the limit equals the distance
// between the outermost keys: 127 - 0 = 127.
const IntegerParameterDescriptor ParamDescKeySlope("Key Fade Range", 0, 127,
                                                   &IntegerNumberParameterTextConverter<false>::Instance);
// One less than the key limit: note-on velocities that sound a note run from 1 to 127, and 127 - 1
// = 126.
const IntegerParameterDescriptor ParamDescVelocitySlope("Velocity Fade Range", 0, 126,
                                                        &IntegerNumberParameterTextConverter<false>::Instance);

// Gives the zone its parameter names and descriptors but attaches it to no parent; the TrackCommon
// constructor adds it as a child afterwards.
void InitializeKeyZone(SlopedDiscreteRange& zone)
{
    zone.Initialize("Bottom Key", "Top Key", &MidiKeyParameterDescriptor::NonModulatableStandardRangeInstance,
                    "Bottom Fade Range", "Top Fade Range", "Bottom Fade Start", "Top Fade Start", "Bottom Curve Type",
                    "Top Curve Type", &ParamDescKeySlope, false, &ParamDescKeySlope);
}

void InitializeVelocityZone(SlopedDiscreteRange& zone)
{
    zone.Initialize("Bottom Velocity", "Top Velocity", &VelocityParameterDescriptor::NonModulatableInstance,
                    "Bottom Fade Range", "Top Fade Range", "Bottom Fade Start", "Top Fade Start", "Bottom Curve Type",
                    "Top Curve Type", &ParamDescVelocitySlope, false, &ParamDescVelocitySlope);
}

// Used by the volume of a track's output and of its sends alike, since a send is a TrackOutputPath
// too.
TrackVolumeParamDescriptor TrackVolumeParamDescriptor::Instance("Track Volume", 6.0f, true);

// The list index links the text to the stored value: entry 0 here goes with entry 0 of
// sStorageConverter, so "Post-Fader" is stored as ROUTING_POST_FADER. Reordering one table without
// the other would make stored sends come back with the wrong routing.
const char* const SendRoutingStrings[2] = {"Post-Fader", "Pre-Fader"};

const SendRoutingDescriptor::StorageConverter SendRoutingDescriptor::sStorageConverter{
    OutputPathMessage::ROUTING_POST_FADER, OutputPathMessage::ROUTING_PRE_FADER};

SendRoutingDescriptor::SendRoutingDescriptor()
    : FixedStringListParameterDescriptor("Send Routing", SendRoutingStrings, 2, &sStorageConverter, false, 0)
{
}

const SendRoutingDescriptor SendRoutingDescriptor::Instance;

// --- TrackOutputPath -----------------------------------------------------------------------------

TrackOutputPath::TrackOutputPath(const char* name) : StorableServerObject<OutputPathMessage, ServerObject>(name)
{
    RegisterParameter(mVolume, "Volume", &TrackVolumeParamDescriptor::Instance, ParameterValue(0), Enabled);
    RegisterParameter(mPan, "Pan", &PanParameterDescriptor::Instance, ParameterValue(0), Enabled);
}

TrackOutputPath::~TrackOutputPath()
{
    RemoveChildObject(0, GetNumChildObjects(), false);
}

// The target has no parameter of its own: it lives only in mKeptFields, and Store writes it out
// with the merge. CopyFrom clears the old target first, so none of its fields mix with the new
// one. Recall fills mKeptFields from its message, so a target meant to replace the recalled one is
// set after it.
void TrackOutputPath::SetTargetSignal(const VellProtocolMessage::MixerSignalIdentifier& target)
{
    mKeptFields.mutable_target_signal()->CopyFrom(target);
}

void TrackOutputPath::Store(OutputPathMessage& message) const
{
    // The merge comes first because the kept fields still hold the volume and pan of the last
    // recall. If -6 was recalled and the parameter now stands at -3, the merge writes -6 and the
    // next line replaces it with -3; in the other order the old value would win.
    message.MergeFrom(mKeptFields);
    mVolume.StoreParameter(message.mutable_volume_db());
    mPan.StoreParameter(message.mutable_pan());
}

void TrackOutputPath::Recall(const OutputPathMessage& message)
{
    mVolume.RecallParameter(message.volume_db());
    mPan.RecallParameter(message.pan());
    // Last: everything is kept (volume, pan and a send's routing are stored over their fields),
    // taken out of a message the read frees after the recall.
    TakeAllFieldsAfterRecall(message, mKeptFields, {});
}

// --- Track::TrackSend ----------------------------------------------------------------------------

Track::TrackSend::TrackSend(const char* name) : TrackOutputPath(name)
{
    RegisterParameter(mRouting, "Routing", &SendRoutingDescriptor::Instance, ParameterValue(PostFader), Enabled);
}

Track::TrackSend::~TrackSend() = default;

void Track::TrackSend::Store(OutputPathMessage& message) const
{
    // The base goes first: its merge also brings back the routing of the last recall, which the
    // next line then replaces with the current one. A send recalled as pre-fader and since
    // switched to post-fader would otherwise be stored as pre-fader.
    TrackOutputPath::Store(message);
    mRouting.StoreParameter(message.mutable_routing());
}

// The reverse order of Store: the routing is read while the message still has its fields, before
// the base call takes them.
void Track::TrackSend::Recall(const OutputPathMessage& message)
{
    mRouting.RecallParameter(message.routing());
    TrackOutputPath::Recall(message); // keeps the fields: last
}

// --- TrackCommon ---------------------------------------------------------------------------------

TrackCommon::TrackCommon(const char* name) : StorableServerObject<TrackCommonMessage, ServerObject>(name)
{
    const BoolParameterDescriptor* onOff = &BoolParameterDescriptor::NonModulatableInstance;
    RegisterParameter(mMute, "Mute", onOff, ParameterValue(0), Enabled);
    RegisterParameter(mSolo, "Solo", onOff, ParameterValue(0), Enabled);
    RegisterParameter(mEnableInputMonitor, "Input Monitor", onOff, ParameterValue(0), Enabled);
    RegisterParameter(mEnableRecording, "Recording", onOff, ParameterValue(0), Enabled);
    AddChildObject(&mOutput);
    AddChildObject(&mSends);
    RegisterParameter(mUseGlobalMidiChannel, "Use Global MIDI Channel", onOff, ParameterValue(0), Enabled);
    RegisterParameter(mMidiInputChannel, "MIDI Input Channel", &MidiChannelParameterDescriptor::Instance,
                      ParameterValue(0), Enabled);
    // Unlike the switches above, this one and the two controller switches below start on.
    RegisterParameter(mEnableTrack, "Enable", onOff, ParameterValue(1), Enabled);
    RegisterParameter(mEnableMidiDamper, "MIDI Damper", onOff, ParameterValue(1), Enabled);
    RegisterParameter(mEnableMidiOtherControllers, "MIDI Other Controllers", onOff, ParameterValue(1), Enabled);
    InitializeKeyZone(mKeyZone);
    InitializeVelocityZone(mVelocityZone);
    AddChildObject(&mKeyZone);
    AddChildObject(&mVelocityZone);
}

TrackCommon::~TrackCommon()
{
    // The output, the send list and the two zones are members added by address. Emptying the child
    // list here, while they still exist, leaves the base destructor, which runs after they are
    // destroyed, no pointer to them.
    RemoveChildObject(0, GetNumChildObjects(), false);
}

void TrackCommon::Store(TrackCommonMessage& message) const
{
    // Recall leaves the output and the sends out of mKeptFields, so this merge adds neither; each
    // of them merges its own kept fields in its own Store.
    message.MergeFrom(mKeptFields);
    mMute.StoreParameter(message.mutable_mute());
    mSolo.StoreParameter(message.mutable_solo());
    mEnableInputMonitor.StoreParameter(message.mutable_enable_input_monitor());
    mEnableRecording.StoreParameter(message.mutable_enable_recording());
    mOutput.Store(*message.mutable_output());
    const int sends = mSends.GetNumChildObjects();
    message.mutable_send()->Reserve(sends);
    // add_send appends, so the message must arrive without sends. Had the kept fields held two
    // recalled sends, a track with two would be stored with four. The cast relies on mSends
    // holding nothing but TrackSend objects.
    for (int i = 0; i < sends; ++i)
        static_cast<const Track::TrackSend*>(mSends.GetMutableChildObject(i))->Store(*message.add_send());
    mUseGlobalMidiChannel.StoreParameter(message.mutable_use_global_midi_channel());
    mMidiInputChannel.StoreParameter(message.mutable_midi_input_channel());
    mEnableTrack.StoreParameter(message.mutable_enable_track());
    mEnableMidiDamper.StoreParameter(message.mutable_enable_midi_damper());
    mEnableMidiOtherControllers.StoreParameter(message.mutable_enable_midi_other_controllers());
    // The zones, unlike the output and sends, stay in mKeptFields, so each is stored into a
    // submessage that may already hold its last recalled form.
    mKeyZone.Store(message.mutable_key_zone());
    mVelocityZone.Store(message.mutable_velocity_zone());
}

// Changes nothing in the track. The limits are applied here and not in Recall, which takes the
// number of sends as the message gives it.
bool TrackCommon::CheckStoredForm(const TrackCommonMessage& message, std::string& error) const
{
    return SoundTreeLimits::CheckTrackCommon(message, error);
}

void TrackCommon::Recall(const TrackCommonMessage& message)
{
    mMute.RecallParameter(message.mute());
    mSolo.RecallParameter(message.solo());
    mEnableInputMonitor.RecallParameter(message.enable_input_monitor());
    mEnableRecording.RecallParameter(message.enable_recording());
    mOutput.Recall(message.output());
    mSends.SetNumChildObjects(message.send_size());
    // The smaller count keeps both indexes in range should the list not end up at the size asked
    // for. With six sends in the message and four in the list, the first four are recalled and the
    // other two are dropped, as sends are not kept either.
    const int sends = std::min(mSends.GetNumChildObjects(), message.send_size());
    for (int i = 0; i < sends; ++i)
        static_cast<Track::TrackSend*>(mSends.GetMutableChildObject(i))->Recall(message.send(i));
    mUseGlobalMidiChannel.RecallParameter(message.use_global_midi_channel());
    mMidiInputChannel.RecallParameter(message.midi_input_channel());
    mEnableTrack.RecallParameter(message.enable_track());
    mEnableMidiDamper.RecallParameter(message.enable_midi_damper());
    mEnableMidiOtherControllers.RecallParameter(message.enable_midi_other_controllers());
    mKeyZone.Recall(message.key_zone());
    mVelocityZone.Recall(message.velocity_zone());
    // Last: the fields kept are taken out of a message the read frees after the recall.
    TakeAllFieldsAfterRecall(message, mKeptFields,
                             {TrackCommonMessage::kOutputFieldNumber, TrackCommonMessage::kSendFieldNumber});
}
} // namespace Calliven
