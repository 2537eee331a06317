// The program: its descriptors, children, patch list and stored fields.
#include "Bank/Program.h"

#include "Bank/TrackCommon.h"
#include "Parameter/Descriptors/PitchTempoParameterDescriptors.h"
#include "Parameter/IntegerNumberParameterTextConverter.h"
#include "Parameter/StringParameterDescriptor.h"
#include "Storage/KeptFields.h"
#include "SubRate/VoiceModels/ProgramPatchBase.h"
#include "SubRate/VoiceModels/VoiceModelBase.h"
#include "SubRate/VoiceModels/VoiceModelManager.h"
#include "SubRate/VoiceModels/VoiceModelPatchStorage.h"
#include "Util/UuidUtil.h"

#include <algorithm>

namespace Calliven
{
using ProgramMessage = VellProtocolMessage::Program;

namespace
{
/** "Octave": -4..4 octaves, "+" before positive values, stored as the integer. */
const IntegerParameterDescriptor ParamDescOctave("Octave", -4, 4, &IntegerNumberParameterTextConverter<true>::Instance);
/** "Pitch Transpose": -12..12 semitones, "+" before positive values, stored as the integer. */
const IntegerParameterDescriptor ParamDescTranspose("Pitch Transpose", -12, 12,
                                                    &IntegerNumberParameterTextConverter<true>::Instance);
/** "Program Random Pitch": 0.0..50.0 cents held in tenths, stored as float cents, smoothed. */
const CentsParameterDescriptorTemplate<10> ParamDescProgRandomPitch("Program Random Pitch", 0.0f, 50.0f, false, false,
                                                                    true);
/** The selected entry of the program's scales. */
const IntegerParameterDescriptor ParamDescScaleSelection("Program Scale Selection", 0, 127,
                                                         &IntegerNumberParameterTextConverter<false>::Instance);
/** A program's name: any length, kept as stored. */
const StringParameterDescriptor sProgramNameDescriptor("Program Name", 0);

// Looks the model up by the type UUID in the stored patch. The constructor and Recall both use the
// result at once, so they rely on a model coming back for every UUID, even that of an empty
// message.
const VoiceModelBase* ModelOfStoredPatch(const VellProtocolMessage::VoiceModelPatch& message)
{
    return VoiceModelManager::GetInstance()->GetVoiceModel(VoiceModelPatchStorage::GetTypeUuid(message));
}
} // namespace

// --- patch holders ---------------------------------------------------------------------------------

ProgramPatchHolder::ProgramPatchHolder(const char* name, Program& program) : ServerObject(name), mProgram(program)
{
    // mStored is still an empty message here, so the holder starts with the patch of whatever
    // model that maps to. GetPatch() therefore has a patch from construction on, before any
    // recall.
    SetPatch(ModelOfStoredPatch(mStored)->CreateProgramPatch(&mProgram));
}

ProgramPatchHolder::~ProgramPatchHolder()
{
    // Only unlinks the patch from the child list; mPatch owns it and deletes it once this body has
    // run.
    RemoveChildObject(0, GetNumChildObjects(), false);
}

// Takes ownership of the patch and makes it the holder's only child. The patch index is not
// carried over from the old patch, so whoever replaces a patch has to set it again.
void ProgramPatchHolder::SetPatch(ProgramPatchBase* patch)
{
    // Null only on the call from the constructor, when there is no old patch to retire.
    if (mPatch)
    {
        // The old patch is deleted here, not by a parent's delete: the smoother and the edit
        // tasks queued for its subtree are done with it first, as that delete would see to.
        mPatch->CancelSmoothingOfSubtree();
        mPatch->FinishQueuedWorkOfSubtree();
        // Unlinked before the reset below deletes it, so the child list never points at a deleted
        // patch.
        RemoveChildObject(0, GetNumChildObjects(), false);
    }
    mPatch.reset(patch);
    mPatch->SetName("Patch");
    AddChildObject(mPatch.get());
}

void ProgramPatchHolder::Recall(const VellProtocolMessage::VoiceModelPatch& message)
{
    // Copied even when the model stays the same, because Store writes mStored back and not the
    // state of the patch.
    mStored.CopyFrom(message);
    const VoiceModelBase* model = ModelOfStoredPatch(message);
    // Models are compared by pointer: a message that leads to the same model keeps the existing
    // patch object, and pointers to it stay valid.
    if (model != mPatch->GetVoiceModel())
        SetPatch(model->CreateProgramPatch(&mProgram));
}

ServerObject* ProgramPatchList::ConstructChildObject(int index)
{
    auto* holder = new ProgramPatchHolder(LiteralNumberStrings::GetIndexName(index), mProgram);
    // Numbered here already, so the patch knows its position before the holder is handed to the
    // list.
    holder->GetPatch()->SetPatchIndex(index);
    return holder;
}

void ProgramPatchList::HandleChildAdded(int index, int count)
{
    DynamicSizeObjectGroupBase::HandleChildAdded(index, count);
    // Adding 2 patches at index 1 of a list of 3 moves the old patches 1 and 2 to 3 and 4, so
    // everything from the insertion point on is renumbered, the new ones included.
    NumberPatchesFrom(index);
}

void ProgramPatchList::HandleChildRemoved(int index, int count)
{
    DynamicSizeObjectGroupBase::HandleChildRemoved(index, count);
    // Patches before the removed range keep their positions and need no new index.
    NumberPatchesFrom(index);
}

void ProgramPatchList::HandleChildRearranged(const std::vector<int>& order)
{
    DynamicSizeObjectGroupBase::HandleChildRearranged(order);
    // A new order can move a patch to any position, so the numbering starts from the front.
    NumberPatchesFrom(0);
}

void ProgramPatchList::NumberPatchesFrom(int index)
{
    const int n = GetNumChildObjects();
    // A negative index counts as 0, and an index at or past the end numbers nothing.
    for (int i = std::max(index, 0); i < n; ++i)
        if (ProgramPatchHolder* holder = GetHolder(i))
            holder->GetPatch()->SetPatchIndex(i);
}

// --- Program ---------------------------------------------------------------------------------------

Program::Program(const char* name, Context* context)
    : StorableServerObject<ProgramMessage, ServerObject>(name), mContext(context)
{
    RegisterParameter(mProgramName, "Name", &sProgramNameDescriptor, ParameterValue(std::string()), Enabled);
    // The children added here are data members, so the tree only links to them and must not delete
    // them; the destructor unlinks them again.
    AddChildObject(&mPatches);
    AddChildObject(&mEffectRack);
    AddChildObject(&mVoiceAssignmentSettings);
    AddChildObject(&mMacroModifiers);
    RegisterParameter(mScaleSelection, "Scale Selection", &ParamDescScaleSelection, ParameterValue(0), Enabled);
    RegisterParameter(mTranspose, "Transpose", &ParamDescTranspose, ParameterValue(0), Enabled);
    RegisterParameter(mRandomPitch, "Random Pitch", &ParamDescProgRandomPitch, ParameterValue(0), Enabled);
    AddChildObject(&mMixerMidiControl);
    RegisterParameter(mVolume, "Volume", &TrackVolumeParamDescriptor::Instance, ParameterValue(0), Enabled);
    RegisterParameter(mOctave, "Octave", &ParamDescOctave, ParameterValue(0), Enabled);
}

Program::~Program()
{
    // The patches see the program: delete them while it is whole.
    mPatches.DeleteChildObjects(0, mPatches.GetNumChildObjects(), InternalImmediate);
    // Unlinks the member children without deleting them, since they are destroyed as members after
    // this body.
    RemoveChildObject(0, GetNumChildObjects(), false);
}

Context* Program::GetContext() const
{
    // A context given at construction wins over the parent's, which lets a program without a
    // parent still serve its patches.
    return mContext != nullptr ? mContext : ServerObject::GetContext();
}

// Starts from the modulated settings and lets each active patch restrict them. With 4 unison
// voices, a chord of 3 used notes and one active patch that can play unison but no chord, the
// result is 4 voices, 0 notes, chord off.
ProgramUnisonAndChordInfo Program::GetUnisonAndChordInfo() const
{
    // Loaded once, so the unison count and the chord switch are modulated from the same record
    // even if the track swaps it meanwhile.
    const PatchSoundingTrackData* sounding = GetSoundingTrackData();
    const ModulationSourceData* data = sounding != nullptr ? sounding->GetModulationSourceData() : nullptr;
    ProgramUnisonAndChordInfo info;
    info.mNumUnisonVoices = mVoiceAssignmentSettings.mNumUnisonVoices.GetValueWithModulationsInteger(data)[0];
    bool chordAllowed = true;
    const int patches = mPatches.GetNumChildObjects();
    for (int i = 0; i < patches; ++i)
    {
        const ProgramPatchBase* patch = GetPatch(i);
        if (patch == nullptr || patch->GetActivationState() == 0)
            continue;
        // One such patch limits the whole program. The loop still goes on, because a later patch
        // may also rule out the chord.
        if (!patch->CanDoUnison())
            info.mNumUnisonVoices = 1;
        if (!patch->CanDoChord())
            chordAllowed = false;
    }
    // The chord fields still hold their defaults here, 0 notes and off.
    if (!chordAllowed)
        return info;
    const ProgramChordProcessor& chord = mVoiceAssignmentSettings.mChordProcessor;
    if (chord.mEnable.GetValueWithModulationsInteger(data)[0] != 0)
    {
        // Note count and flag are set together. A chord that is on with no used notes still
        // differs from one that is off when two infos are compared.
        info.mNumChordNotes = chord.GetNumUsedNotes();
        info.mChordOn = true;
    }
    return info;
}

void Program::Store(ProgramMessage& message) const
{
    StoreKnownFields(message);
    AddUnknownFields(mKeptUnknownFields, message);
}

const google::protobuf::UnknownFieldSet* Program::StoreForWrite(ProgramMessage& message) const
{
    // The returned set stays owned by the program and is replaced by a later recall, so the caller
    // has to use it before then.
    StoreKnownFields(message);
    return &mKeptUnknownFields;
}

void Program::StoreKnownFields(ProgramMessage& message) const
{
    // Must come first: the live values below overwrite what they share with the kept fields.
    // Merging and add_patch both append to repeated fields, so the message is expected to be
    // empty; one already holding 2 patches would end up with 5 after storing 3.
    message.MergeFrom(mKeptFields);
    message.set_name(mProgramName.GetRawValue());
    const int patches = mPatches.GetNumChildObjects();
    message.mutable_patch()->Reserve(patches);
    for (int i = 0; i < patches; ++i)
        mPatches.GetHolder(i)->Store(*message.add_patch());
    mEffectRack.Store(*message.mutable_effect_rack());
    mVoiceAssignmentSettings.Store(*message.mutable_voice_assignment_settings());
    mMacroModifiers.Store(*message.mutable_macro_modifiers());
    UuidUtil::CopyToBytesIfNotNull(mCopiedFromUuid, *message.mutable_copied_from_uuid());
    // Recall leaves the parameter fields in mKeptFields, so StoreParameter writes into the
    // recalled submessage and its other contents survive.
    mScaleSelection.StoreParameter(message.mutable_scale_selection());
    mTranspose.StoreParameter(message.mutable_transpose_semitones());
    mRandomPitch.StoreParameter(message.mutable_random_pitch_range());
    mMixerMidiControl.Store(*message.mutable_mixer_midi_control());
    mVolume.StoreParameter(message.mutable_volume_db());
    mOctave.StoreParameter(message.mutable_octave());
}

bool Program::CheckStoredForm(const ProgramMessage& message, std::string& error) const
{
    return SoundTreeLimits::CheckProgram(message, error);
}

void Program::RecallTaking(ProgramMessage& message)
{
    // The lambda runs the ordinary Recall, so both ways of recalling restore the same fields in
    // the same order.
    RecallMovingUnknownFields(message, mKeptUnknownFields, [this](const ProgramMessage& rest) { Recall(rest); });
}

void Program::Recall(const ProgramMessage& message)
{
    mProgramName.SetValue(ParameterValue(message.name()), InternalImmediate);
    mPatches.SetNumChildObjects(message.patch_size());
    // The list has a maximum of its own and may hold fewer patches than asked for, so the smaller
    // count bounds both accesses in the loop.
    const int patches = std::min(mPatches.GetNumChildObjects(), message.patch_size());
    for (int i = 0; i < patches; ++i)
    {
        mPatches.GetHolder(i)->Recall(message.patch(i));
        // Recall may have replaced the patch with a new one that has no index yet; the list's own
        // numbering ran before that.
        mPatches.GetHolder(i)->GetPatch()->SetPatchIndex(i);
    }
    mEffectRack.Recall(message.effect_rack());
    mVoiceAssignmentSettings.Recall(message.voice_assignment_settings());
    mMacroModifiers.Recall(message.macro_modifiers());
    UuidUtil::CopyFromBytes(message.copied_from_uuid(), mCopiedFromUuid); // any length but 16: none
    mScaleSelection.RecallParameter(message.scale_selection());
    mTranspose.RecallParameter(message.transpose_semitones());
    mRandomPitch.RecallParameter(message.random_pitch_range());
    mMixerMidiControl.Recall(message.mixer_midi_control());
    mVolume.RecallParameter(message.volume_db());
    mOctave.RecallParameter(message.octave());
    // Last: the fields kept (the modulators among them) are taken out of a message the read
    // frees after the recall.
    TakeAllFieldsAfterRecall(message, mKeptFields,
                             {ProgramMessage::kPatchFieldNumber, ProgramMessage::kEffectRackFieldNumber,
                              ProgramMessage::kVoiceAssignmentSettingsFieldNumber,
                              ProgramMessage::kMacroModifiersFieldNumber, ProgramMessage::kCopiedFromUuidFieldNumber,
                              ProgramMessage::kMixerMidiControlFieldNumber});
    // Keeps the two stores apart: with the top-level unknown fields out of mKeptFields, the merge
    // in StoreKnownFields cannot write them, and Store adds them exactly once.
    MoveUnknownFields(mKeptFields, mKeptUnknownFields);
}
} // namespace Calliven
