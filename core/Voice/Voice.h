// Calliven::Voice: one synthesizer voice, lane (index & 3) of voice vector (index / 4).
//
// Everything a voice computes lives in its lane of its vector's blocks; the voice itself keeps
// its bookkeeping: its vector and index, its cluster and initial-state record while in use, its
// state, and its number and hash byte within its program patch. It writes its lane when it is
// retriggered, and quick-releases, steals and frees itself through its patch's voice model;
// freeing the last active voice of a vector resets the vector for reuse. The modulators read it
// through ModulatorVoice and LfoVoice (its index, vector, seed link, release and hash).
//
// States: 0 free, 1 and 2 allocated but not yet started (the allocation path sets them),
// 3 sounding, 4 sounding after its key was released, 5 quick release, 6 stolen. Free is the
// only way back to 0.
//
// Threads: every operation runs on the thread that allocates, triggers, steals and frees
// voices (sub-rate); no lock, no allocation.
#pragma once

#include "Bank/ProgramUnisonAndChordInfo.h"
#include "Engine/LinkedList.h"
#include "MIDI/MidiMessage.h"
#include "SubRate/VoiceModels/ProgramPatchViews.h"
#include "Voice/SoundingVoiceVector.h"
#include "Voice/VoiceInitialState.h"

#include <cstdint>

namespace Calliven
{
class ChannelValues;
class VoiceCluster;
class VoiceModelBase;

class Voice : public PatchVoice, public ModulatorVoice, public LfoVoice
{
public:
    enum State : std::int32_t
    {
        kFree = 0,
        kAllocated = 1,
        kAllocatedPending = 2,
        kSounding = 3,
        kKeyReleased = 4,
        kQuickRelease = 5,
        kStolen = 6,
    };

    /** The voice with this global index in the vector that computes it (its lane is
        index & 3); it enters itself as the vector's voice of that lane. */
    Voice(SoundingVoiceVector* vector, int voiceIndex);
    Voice(const Voice&) = delete;
    Voice& operator=(const Voice&) = delete;
    ~Voice() = default;

    // --- PatchVoice ---------------------------------------------------------------------------
    /** The initial state's patch; null while the voice is free. */
    ProgramPatchBase* GetProgramPatch() const override;
    /** The low 8 bits of the lane's note number. */
    int GetNoteNumber() const override;
    int GetPatchVoiceNumber() const override { return mPatchVoiceNumber; }
    /** Stores the number and sets the hash byte to T[(n & 255) XOR T[patch hash]]
        (T: PearsonHashGenerator::DefaultTable; no patch counts as hash 0). */
    void SetPatchVoiceNumber(int number) override;
    /** Number -1, hash byte 0. */
    void ResetPatchVoiceNumber() override;
    /** Clears the lane's audio-rate flag and touches the block's time stamp. */
    void ClearAudioRateLaneState() override;

    // --- ModulatorVoice and LfoVoice: what the modulators read -------------------------------------
    int GetVoiceIndex() const override { return mVoiceIndex; }
    /** The vector the voice sounds in. */
    const ModulationSourceData* GetSoundingVoiceVectorData() const override { return mVector; }
    /** The patch's answer with intent 1; true without a patch. */
    bool IsVoiceReleaseComplete() const override;
    /** 1 while the start record has a seed link, else 0. */
    int GetSeedLink() const override;
    std::uint8_t GetVoiceHash() const override { return mVoiceHash; }
    /** PearsonHashGenerator::DefaultTable, the table the voice hash is made with. */
    const std::uint8_t* GetHashTable() const override;

    // --- accessors ----------------------------------------------------------------------------------
    SoundingVoiceVector* GetVector() const { return mVector; }
    int GetLane() const { return mVoiceIndex & 3; }
    VoiceSubRateParams* GetSubRateParams() const { return &mVector->GetSubRateParams(); }
    VoiceAudioRateParams* GetAudioRateParams() const { return &mVector->GetAudioRateParams(); }
    void* GetDynamicVoiceDsp() const { return mVector->GetDynamicVoiceDsp(); }
    const ChannelValues* GetChannelValues() const { return mVector->GetChannelValues(); }
    Context* GetContext() const { return mVector->GetContext(); }
    std::int32_t GetNumTarvikEquivalentVoices() const
    {
        return mInitialState != nullptr ? mInitialState->mNumEquivalentVoices : 0;
    }

    std::int32_t GetState() const { return mState; }
    /** The allocation path's transitions (into 1, 2 and 4); the voice's own operations set
        the others. */
    void SetState(std::int32_t state) { mState = state; }
    VoiceCluster* GetCluster() const { return mCluster; }
    void SetCluster(VoiceCluster* cluster) { mCluster = cluster; }
    VoiceInitialState* GetInitialState() const { return mInitialState; }
    /** The allocation path hands the voice its record (taken from the context's pool). */
    void SetInitialState(VoiceInitialState* state) { mInitialState = state; }

    // Links in the cluster's voice list and in the allocator's lists.
    ListLink<Voice>& GetClusterLink() { return mClusterLink; }
    ListLink<Voice>& GetPatchLink() { return mPatchLink; }
    ListLink<Voice>& GetPatchNoteLink() { return mPatchNoteLink; }
    ListLink<Voice>& GetExclusiveGroupLink() { return mExclusiveGroupLink; }
    ListLink<Voice>& GetFourthLink() { return mFourthLink; }
    /** The voice's link in the voice pool's usage lists (free, in use, being stolen). */
    ListLink<Voice>& GetUsageLink() { return mUsageLink; }

    // --- operations -----------------------------------------------------------------------------
    /** Writes the lane's notes, velocity, release value (0) and voice random value from the
        initial state, then starts the lane's poly-aftertouch smoother. Without a record
        (a free voice) nothing is written. */
    void UpdateSubRateParamsFromInitialState();
    /** Restarts the voice on a new note: copies the messages, looks up the chord note, draws
        new seeds, random values and the zone multiplier unless legato, writes the lane, lets
        the voice model restart the voice, state 3, and sets the lane's initial pitch. A free
        voice (no record) is left alone; without a patch the zone multiplier, the model and the
        initial pitch are skipped. */
    void Retrigger(const MidiMessage& noteOn, const MidiMessage& secondNoteOn, const ProgramUnisonAndChordInfo& info,
                   bool legato, bool secondRetrigger);
    /** The voice model's quick release; touches the time stamp; state 5. */
    void QuickRelease();
    /** The note-off of its key: the start record carries the key-released mark (key state 2)
        and a voice that sounds (state 3) goes to state 4; a voice in any other state keeps
        it. Answers whether the voice was sounding. Without a record nothing changes. */
    bool ReleaseKey();
    /** The voice model's steal; touches the time stamp; state 6; the lane is no longer active. */
    void Steal();
    /** Ends the voice from any state: the voice model frees it (states 3 and up), the
        attachment and the wave-sequencer block are let go, the record goes back to the
        context's pool, state 0, the lane is no longer active; the vector is reset when no lane
        is active on the audio side and no voice of it waits in state 1 or 2. */
    void Free();
    /** Whether the program's hold keeps the voice: its hold is on and the note lies in the hold
        range (both ends inclusive); otherwise the patch's answer for the note. */
    bool ShouldHold() const;

    // --- the rules, for the voice and its tests ------------------------------------------------
    /** The played velocity, folded with the chord note: without one (index -1) the played
        velocity; with one the chord velocity when the chord has fixed velocity, else chord
        velocity x played / 127 (truncated); clamped to 0..127. */
    static int GetLaneVelocity(int playedVelocity, int chordNoteIndex, int chordNoteVelocity, bool fixedVelocity);
    /** T[(number & 255) XOR T[patchHash]]. */
    static std::uint8_t GetVoiceHash(int patchVoiceNumber, std::uint8_t patchHash);

private:
    /** The model of the voice's patch, or null without a patch. */
    const VoiceModelBase* GetVoiceModel() const;
    /** The program's voice assignment settings (chord, hold), or null. */
    const VoiceAssignmentSettings* GetVoiceAssignmentSettings() const;
    /** Draws a new seed, the wave-sequencer seeds, the random values and the zone multiplier. */
    void DrawRandomValues(const ProgramUnisonAndChordInfo& info);
    void ResetVectorWhenIdle();

    SoundingVoiceVector* mVector;
    std::int32_t mVoiceIndex;
    VoiceCluster* mCluster = nullptr;
    VoiceInitialState* mInitialState = nullptr;
    std::int32_t mState = kFree;
    std::int32_t mPatchVoiceNumber = -1;
    std::uint8_t mVoiceHash = 0;
    ListLink<Voice> mClusterLink{this};
    ListLink<Voice> mPatchLink{this};
    ListLink<Voice> mPatchNoteLink{this};
    ListLink<Voice> mExclusiveGroupLink{this};
    ListLink<Voice> mFourthLink{this};
    ListLink<Voice> mUsageLink{this};
};
} // namespace Calliven
