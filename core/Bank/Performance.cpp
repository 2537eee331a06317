// The performance: its descriptors, track list, stored fields and the sounding-voice count.
#include "Bank/Performance.h"

#include "Bank/SoundingTrackData.h"
#include "Bank/Track.h"
#include "Parameter/Descriptors/ScaledValueParameterDescriptor.h"
#include "Parameter/IntegerNumberParameterTextConverter.h"
#include "Parameter/StringParameterDescriptor.h"
#include "Storage/KeptFields.h"

#include <algorithm>

namespace Calliven
{
using PerformanceMessage = VellProtocolMessage::Performance;

namespace
{
/** "Keyboard Octave Shift": -2..2 octaves, "+" before positive values, stored unchanged. */
const IntegerParameterDescriptor sKeyboardOctaveShiftDescriptor("Keyboard Octave Shift", -2, 2,
                                                                &IntegerNumberParameterTextConverter<true>::Instance);
/** "Keyboard Transpose": -12..12 semitones, "+" before positive values, stored unchanged. */
const IntegerParameterDescriptor sKeyboardTransposeDescriptor("Keyboard Transpose", -12, 12,
                                                              &IntegerNumberParameterTextConverter<true>::Instance);
/** "Performance Random Pitch": 0.0..50.0 cents held in tenths, stored as float cents,
    smoothed, not modulatable. */
const CentsParameterDescriptorTemplate<10> ParamDescRandomPitch("Performance Random Pitch", 0.0f, 50.0f, false, false,
                                                                true);
/** A performance's name: any length, kept as stored. */
const StringParameterDescriptor sPerformanceNameDescriptor("Performance Name", 0);

/** The list's children from the message's entries (as many as it holds). */
template <typename Group, typename Child, typename Entries>
void RecallList(Group& group, const Entries& entries)
{
    // The count is read back after the resize: if the group ends up with fewer children than there
    // are entries, the surplus entries are skipped instead of being recalled into children that do
    // not exist.
    group.SetNumChildObjects(entries.size());
    const int count = std::min(group.GetNumChildObjects(), entries.size());
    for (int i = 0; i < count; ++i)
        static_cast<Child*>(group.GetMutableChildObject(i))->Recall(entries.Get(i));
}

template <typename Group, typename Child, typename Entries>
void StoreList(const Group& group, Entries& entries)
{
    // Appends to what entries already holds, so the field has to be empty on entry for positions
    // to match the children's; Recall keeps these list fields out of mKeptFields for that reason.
    const int count = group.GetNumChildObjects();
    entries.Reserve(count);
    for (int i = 0; i < count; ++i)
        static_cast<const Child*>(group.GetMutableChildObject(i))->Store(*entries.Add());
}
} // namespace

// --- track list --------------------------------------------------------------------------------------

TrackList::TrackList(const char* name, Performance& performance)
    : DynamicSizeObjectGroupBase(name), mPerformance(performance)
{
}

TrackList::~TrackList()
{
    // Done here and not left to the base class, because once this destructor has finished, virtual
    // calls no longer reach TrackList's overrides.
    DeleteChildObjects(0, GetNumChildObjects(), InternalImmediate);
}

ServerObject* TrackList::ConstructChildObject(int index)
{
    return new DynamicTrack(LiteralNumberStrings::GetIndexName(index), &mPerformance);
}

DynamicTrack* TrackList::GetHolder(int index) const
{
    // The cast relies on ConstructChildObject, which makes nothing but DynamicTrack children.
    return static_cast<DynamicTrack*>(GetMutableChildObject(index));
}

// --- Performance -----------------------------------------------------------------------------------

Performance::Performance(const char* name, Context* context)
    : StorableServerObject<PerformanceMessage, ServerObject>(name), mModulation("Modulation", context),
      mContext(context)
{
    RegisterParameter(mPerformanceName, "Name", &sPerformanceNameDescriptor, ParameterValue(std::string()), Enabled);
    AddChildObject(&mTracks);
    AddChildObject(&mAudioInputChannels);
    AddChildObject(&mAudioOutputChannels);
    RegisterParameter(mOctaveShift, "Octave Shift", &sKeyboardOctaveShiftDescriptor, ParameterValue(0), Enabled);
    RegisterParameter(mTranspose, "Transpose", &sKeyboardTransposeDescriptor, ParameterValue(0), Enabled);
    RegisterParameter(mRandomPitch, "Random Pitch", &ParamDescRandomPitch, ParameterValue(0), Enabled);
    AddChildObject(&mLayerRotate);
    AddChildObject(&mModulation);
}

Performance::~Performance()
{
    // The tracks see the performance: delete them while it is whole.
    mTracks.DeleteChildObjects(0, mTracks.GetNumChildObjects(), InternalImmediate);
    // The children left are members of this object and are destroyed with it, so they are only
    // taken out of the child list, not deleted.
    RemoveChildObject(0, GetNumChildObjects(), false);
}

Context* Performance::GetContext() const
{
    return mContext != nullptr ? mContext : ServerObject::GetContext();
}

int Performance::GetTrackIndex(const PatchTrack* track) const
{
    const int tracks = mTracks.GetNumChildObjects();
    for (int i = 0; i < tracks; ++i)
    {
        // Both sides are compared as PatchTrack pointers, so the same base part of the track is
        // meant. The null test keeps a null argument from matching a holder that has no track.
        if (track != nullptr && static_cast<const PatchTrack*>(mTracks.GetHolder(i)->GetObject()) == track)
            return i;
    }
    return -1;
}

std::int32_t Performance::GetNumSoundingVoicesForActiveTracks(bool flag) const
{
    std::int32_t total = 0;
    const int tracks = mTracks.GetNumChildObjects();
    for (int i = 0; i < tracks; ++i)
    {
        const Track* track = mTracks.GetHolder(i)->GetObject();
        // A holder without a track, or a track without sounding data, adds nothing: counts of 3,
        // none and 5 give 8.
        if (const SoundingTrackData* sounding = track != nullptr ? track->GetSoundingTrackData() : nullptr)
            total += sounding->GetNumSoundingVoices(flag);
    }
    return total;
}

PerformanceModulationData::NoteCounters Performance::GetNoteCounters(bool alternate) const
{
    const int pair = alternate ? 1 : 0;
    NoteCounters counters;
    // Each counter is read atomically, but the two are not read as one: a note counted between the
    // loads can show in the second value and not in the first.
    counters.mNoteOnCount = mNoteOnCounts[pair].load(std::memory_order_relaxed);
    counters.mNoteOffCount = mNoteOffCounts[pair].load(std::memory_order_relaxed);
    return counters;
}

void Performance::CountNoteOn(bool alternate)
{
    // Relaxed order is enough because no other data is published through the counter. It is
    // unsigned, so after 4294967295 it goes on at 0, and an unsigned difference of two readings
    // stays right across the wrap.
    mNoteOnCounts[alternate ? 1 : 0].fetch_add(1, std::memory_order_relaxed);
}

void Performance::CountNoteOff(bool alternate)
{
    mNoteOffCounts[alternate ? 1 : 0].fetch_add(1, std::memory_order_relaxed);
}

void Performance::Store(PerformanceMessage& message) const
{
    StoreKnownFields(message);
    AddUnknownFields(mKeptUnknownFields, message);
}

const google::protobuf::UnknownFieldSet* Performance::StoreForWrite(PerformanceMessage& message) const
{
    // The returned set still belongs to this performance. The caller has to write it along with
    // the message, and before another recall changes it.
    StoreKnownFields(message);
    return &mKeptUnknownFields;
}

void Performance::StoreKnownFields(PerformanceMessage& message) const
{
    // The kept fields go in first so that the current values set below replace the old name and
    // keyboard settings among them. MergeFrom appends to repeated fields, so the message should
    // arrive empty; otherwise its lists would grow with each store.
    message.MergeFrom(mKeptFields);
    message.set_name(mPerformanceName.GetRawValue());
    const int tracks = mTracks.GetNumChildObjects();
    message.mutable_track()->Reserve(tracks);
    for (int i = 0; i < tracks; ++i)
        mTracks.GetHolder(i)->Store(*message.add_track());
    StoreList<decltype(mAudioInputChannels), AudioInputChannel>(mAudioInputChannels,
                                                                *message.mutable_audio_input_channel());
    StoreList<decltype(mAudioOutputChannels), AudioOutputChannel>(mAudioOutputChannels,
                                                                  *message.mutable_audio_output_channel());
    mOctaveShift.StoreParameter(message.mutable_octave_shift());
    mTranspose.StoreParameter(message.mutable_transpose());
    mRandomPitch.StoreParameter(message.mutable_random_pitch_range());
    mLayerRotate.Store(*message.mutable_layer_rotate());
    const int modulators = mModulation.GetNumModulators();
    message.mutable_modulator()->Reserve(modulators);
    for (int i = 0; i < modulators; ++i)
    {
        // The entry is added before the slot is looked at: an empty slot still writes an empty
        // entry, and the slots after it keep their positions.
        VellProtocolMessage::Modulator* stored = message.add_modulator();
        if (const DynamicCommonModulator* modulator = mModulation.GetModulator(i))
            modulator->Store(*stored);
    }
    // They follow the slots' entries: with 4 slots and 6 entries recalled by position, entries 4
    // and 5 return to places 4 and 5.
    for (const VellProtocolMessage::Modulator& untaken : mUntakenModulators)
        *message.add_modulator() = untaken;
    mModulation.GetVectorEG().Store(*message.mutable_vector_eg());
    // Equal bytes mean that the envelope is as the recall left it, so the field is dropped again.
    // An envelope edited and then set back to those values is left out too. When the recalled
    // message held the field, mAbsentVectorEG is empty and the field is written even if it equals
    // the defaults.
    if (!mAbsentVectorEG.empty() && message.vector_eg().SerializeAsString() == mAbsentVectorEG)
        message.clear_vector_eg();
    StoreList<AssignableMacroModifierList, AssignableMacroModifier>(mModulation.GetAssignableMacros(),
                                                                    *message.mutable_assignable_macro_modifier());
    mModulation.GetPhysics().Store(*message.mutable_vormo_physics());
    if (!mAbsentPhysics.empty() && message.vormo_physics().SerializeAsString() == mAbsentPhysics)
        message.clear_vormo_physics();
}

bool Performance::CheckStoredForm(const PerformanceMessage& message, std::string& error) const
{
    return SoundTreeLimits::CheckPerformance(message, error);
}

void Performance::RecallTaking(PerformanceMessage& message)
{
    // The known fields take the same path as in a plain recall; only the handling of the unknown
    // ones differs.
    RecallMovingUnknownFields(message, mKeptUnknownFields, [this](const PerformanceMessage& rest) { Recall(rest); });
}

void Performance::Recall(const PerformanceMessage& message)
{
    // The excluded fields are those that the child objects write themselves. Were the tracks kept
    // here as well, a performance with 2 tracks would store 4, since StoreKnownFields adds to the
    // lists. The name and the keyboard settings may stay in the copy because each store sets them
    // anew.
    CopyAllFieldsExcept(message, mKeptFields,
                        {PerformanceMessage::kTrackFieldNumber, PerformanceMessage::kAudioInputChannelFieldNumber,
                         PerformanceMessage::kAudioOutputChannelFieldNumber, PerformanceMessage::kLayerRotateFieldNumber,
                         PerformanceMessage::kModulatorFieldNumber, PerformanceMessage::kVectorEgFieldNumber,
                         PerformanceMessage::kAssignableMacroModifierFieldNumber,
                         PerformanceMessage::kVormoPhysicsFieldNumber});
    // Held apart so that StoreForWrite can hand them out without copying them into the message.
    MoveUnknownFields(mKeptFields, mKeptUnknownFields);
    mPerformanceName.SetValue(ParameterValue(message.name()), InternalImmediate);
    mTracks.SetNumChildObjects(message.track_size());
    const int tracks = std::min(mTracks.GetNumChildObjects(), message.track_size());
    for (int i = 0; i < tracks; ++i)
        mTracks.GetHolder(i)->Recall(message.track(i));
    RecallList<decltype(mAudioInputChannels), AudioInputChannel>(mAudioInputChannels, message.audio_input_channel());
    RecallList<decltype(mAudioOutputChannels), AudioOutputChannel>(mAudioOutputChannels,
                                                                   message.audio_output_channel());
    mOctaveShift.RecallParameter(message.octave_shift());
    mTranspose.RecallParameter(message.transpose());
    mRandomPitch.RecallParameter(message.random_pitch_range());
    mLayerRotate.Recall(message.layer_rotate());
    // Has to come before the block below, which reads the slot count and the stored order as this
    // recall leaves them.
    mModulation.GetModulators().Recall(message.modulator());
    {
        // Which stored entries no slot took: in order, those beyond the slots; placed by
        // stored id (the slots' stored order), those whose id names no slot. An entry whose id
        // a later entry took again was replaced by it: it is not kept.
        const std::vector<int>& order = mModulation.GetModulators().GetStoredOrderMap();
        const int slots = mModulation.GetNumModulators();
        // Entries left from an earlier recall must not end up in the next store of this sound.
        mUntakenModulators.Clear();
        for (int i = 0; i < message.modulator_size(); ++i)
        {
            const std::uint32_t id = message.modulator(i).id();
            // By position, with 4 slots, entry 4 is the first one untaken. By id, with 2 slots and
            // stored ids 2, 5, 1, the entry with id 5 names no slot and is kept. With ids 2, 2, 1
            // the first entry is missing from the order, but its id names a slot, so it counts as
            // replaced and is dropped.
            const bool untaken = order.empty() ? i >= slots
                                               : std::find(order.begin(), order.end(), i) == order.end() &&
                                                     (id == 0 || id > static_cast<std::uint32_t>(slots));
            if (untaken)
                *mUntakenModulators.Add() = message.modulator(i);
        }
    }
    // For a message without the field, the protobuf accessor returns the default instance, so the
    // envelope is recalled from defaults and does not keep the values of the sound before.
    mModulation.GetVectorEG().Recall(message.vector_eg());
    RecallList<AssignableMacroModifierList, AssignableMacroModifier>(mModulation.GetAssignableMacros(),
                                                                     message.assignable_macro_modifier());
    mModulation.GetPhysics().Recall(message.vormo_physics());
    // What the message did not hold is left out of the next store unless it is edited.
    mAbsentVectorEG.clear();
    mAbsentPhysics.clear();
    if (!message.has_vector_eg())
    {
        VellProtocolMessage::ClassicVectorEG defaults;
        // Taken after the recall above, so that these are the bytes an unedited envelope produces
        // in StoreKnownFields.
        mModulation.GetVectorEG().Store(defaults);
        mAbsentVectorEG = defaults.SerializeAsString();
    }
    // Tracked separately from the envelope, so that editing one does not bring the other into the
    // store.
    if (!message.has_vormo_physics())
    {
        VellProtocolMessage::VormoPhysics defaults;
        mModulation.GetPhysics().Store(defaults);
        mAbsentPhysics = defaults.SerializeAsString();
    }
}
} // namespace Calliven
