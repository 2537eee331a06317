// Calliven::Program: the sound an instrument track plays. It holds its patches (one layer
// each, through ProgramPatchHolder), voice assignment with the chord, macro modifiers, the
// insert-effect rack, mixer MIDI control, its pitch settings ("Octave", "Pitch Transpose",
// "Program Random Pitch") and its level, and it is the program its patches see
// (PatchProgram): its track, the track's sounding data and performance come from there.
//
// Stored as VellProtocolMessage::Program, storage version 2 (the payload type of program
// object files is "Program"). What no object here interprets yet (the program's modulators,
// its scales and each patch's own settings) is written back exactly as it was recalled.
//
// Threads: construction, parameters and storage on the edit thread.
#pragma once

#include "Bank/MacroModifiers.h"
#include "Bank/MixerMidiControl.h"
#include "Bank/ProgramUnisonAndChordInfo.h"
#include "Bank/Program.pb.h"
#include "Bank/SoundTreeLimits.h"
#include "Bank/TrackEffectRack.h"
#include "Bank/VoiceAssignmentSettings.h"
#include "Object/DynamicSizeObjectGroup.h"
#include "Parameter/ParameterBase.h"
#include "SubRate/VoiceModels/ProgramPatchViews.h"

#include <Poco/UUID.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace Calliven
{
class Program;
class ProgramPatchBase;

/** One layer of a program: the patch of the voice model the stored patch names (the "Off"
    model for an unknown one), as the child "Patch", and the stored patch as recalled. */
class ProgramPatchHolder : public ServerObject
{
public:
    ProgramPatchHolder(const char* name, Program& program);
    ~ProgramPatchHolder() override;

    ProgramPatchBase* GetPatch() const { return mPatch.get(); }
    void Store(VellProtocolMessage::VoiceModelPatch& message) const { message.CopyFrom(mStored); }
    /** Rebuilds the patch when the stored model differs from the current one. */
    void Recall(const VellProtocolMessage::VoiceModelPatch& message);

private:
    void SetPatch(ProgramPatchBase* patch);

    Program& mProgram;
    std::unique_ptr<ProgramPatchBase> mPatch;
    VellProtocolMessage::VoiceModelPatch mStored;
};

/** A program's patches in layer order, named by their positions. */
class ProgramPatchList : public DynamicSizeObjectGroupBase
{
public:
    ProgramPatchList(const char* name, Program& program) : DynamicSizeObjectGroupBase(name), mProgram(program) {}
    ~ProgramPatchList() override { DeleteChildObjects(0, GetNumChildObjects(), InternalImmediate); }

    ServerObject* ConstructChildObject(int index) override;
    int GetMaxNumObjects() const override { return SoundTreeLimits::kPatchesPerProgram; }
    ProgramPatchHolder* GetHolder(int index) const
    {
        return static_cast<ProgramPatchHolder*>(GetMutableChildObject(index));
    }

protected:
    /** The patches behind the change take their new positions as patch indices. */
    void HandleChildAdded(int index, int count) override;
    void HandleChildRemoved(int index, int count) override;
    void HandleChildRearranged(const std::vector<int>& order) override;

private:
    void NumberPatchesFrom(int index);

    Program& mProgram;
};

class Program : public StorableServerObject<VellProtocolMessage::Program, ServerObject>, public PatchProgram
{
public:
    using MessageType = VellProtocolMessage::Program;

    /** The views the program hands to its patches: the track that plays it (through which
        it reaches its performance) and the track's sounding data. Both null while the program
        stands alone. */
    struct Links
    {
        const PatchTrack* mTrack = nullptr;
        PatchSoundingTrackData* mSoundingTrackData = nullptr;
    };

    /** No patches, octave and transpose 0, no random pitch, 0.0 dB, the default settings of
        its children. context: the engine context of its patches (else its parent's). */
    explicit Program(const char* name = "Program", Context* context = nullptr);
    ~Program() override;

    int GetStorageVersion() const override { return MessageType::CURRENT_VERSION; }
    void Store(MessageType& message) const override;
    /** Store without the kept unknown fields of the message's top level, which it returns. */
    const google::protobuf::UnknownFieldSet* StoreForWrite(MessageType& message) const override;
    /** Every held field from the message, clipped into its descriptor's range; the patch
        list takes as many patches as the message holds. */
    void Recall(const MessageType& message) override;
    /** Recall, with the unknown fields of the message's top level moved out of it, not copied. */
    void RecallTaking(MessageType& message) override;
    /** Refuses counts beyond SoundTreeLimits. */
    bool CheckStoredForm(const MessageType& message, std::string& error) const override;

    Poco::UUID GetCopiedFromDatabaseUuid() const override { return mCopiedFromUuid; }
    void SetCopiedFromUuid(Poco::UUID uuid) override { mCopiedFromUuid = uuid; }

    // --- what the patches see -------------------------------------------------------------------
    Context* GetContext() const override;
    /** Its parent's (the track's); null while it stands alone. */
    ModulationContext* GetModulationContext() const override { return ServerObject::GetModulationContext(); }
    /** The performance of the track that plays the program; null without a track. */
    const PatchPerformance* GetPerformance() const override
    {
        return mTrack != nullptr ? mTrack->GetPerformance() : nullptr;
    }
    const PatchTrack* GetTrack() const override { return mTrack; }
    /** The track's bound record, or null. Any thread: one atomic load. */
    PatchSoundingTrackData* GetSoundingTrackData() const override
    {
        return mSoundingTrackData.load(std::memory_order_acquire);
    }
    int GetOctave() const override { return mOctave.GetRawValue(); }
    int GetTransposeSemitones() const override { return mTranspose.GetRawValue(); }

    /** Set by the track that plays the program as it builds it, before any other thread
        sees the program. Edit side. */
    void SetLinks(const Links& links)
    {
        mTrack = links.mTrack;
        SetSoundingTrackData(links.mSoundingTrackData);
    }
    Links GetLinks() const { return Links{mTrack, GetSoundingTrackData()}; }
    /** Hands the patches their track's record (null: none) in one atomic store: a patch
        reading it on the sub-rate thread gets the old record or the new one, never a part of
        either. Edit side (the track, while it starts or stops sounding). */
    void SetSoundingTrackData(PatchSoundingTrackData* data)
    {
        mSoundingTrackData.store(data, std::memory_order_release);
    }

    /** The unison voice count (modulated against the sounding data's modulation source data,
        none while the program does not sound), reduced to 1 by an active patch that cannot
        play unison; the chord off (0 notes) when an active patch cannot play a chord, else as
        its modulated switch says. Deactivated patches (state 0) do not count. No lock, no
        allocation. */
    ProgramUnisonAndChordInfo GetUnisonAndChordInfo() const;

    int GetNumPatches() const { return mPatches.GetNumChildObjects(); }
    ProgramPatchBase* GetPatch(int index) const { return mPatches.GetHolder(index)->GetPatch(); }

    StringParameter mProgramName{"Name"};
    ProgramPatchList mPatches{"Patches", *this};
    TrackEffectRack mEffectRack;
    VoiceAssignmentSettings mVoiceAssignmentSettings{"Voice Assignment"};
    ProgramMacroModifiers mMacroModifiers;
    IntParameter mScaleSelection{"Scale Selection"};
    IntParameter mTranspose{"Transpose"};
    IntParameter mRandomPitch{"Random Pitch"};
    MixerMidiControl mMixerMidiControl;
    IntParameter mVolume{"Volume"};
    IntParameter mOctave{"Octave"};

private:
    Context* mContext;
    const PatchTrack* mTrack = nullptr;
    std::atomic<PatchSoundingTrackData*> mSoundingTrackData{nullptr};
    Poco::UUID mCopiedFromUuid;
    /** The message last recalled without what the patches and child objects write (and the
        copied-from UUID, held above): stores start from it, so modulators, scales, unknown
        fields and whatever the program's parameters do not write inside their fields stay. Its
    unknown fields of the top level are held apart, in mKeptUnknownFields. */
    MessageType mKeptFields;
    google::protobuf::UnknownFieldSet mKeptUnknownFields;
    /** Store without mKeptUnknownFields. */
    void StoreKnownFields(MessageType& message) const;
};
} // namespace Calliven
