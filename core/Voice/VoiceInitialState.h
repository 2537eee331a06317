// Calliven::VoiceInitialState: the record of how a voice was started (its patch, the notes
// and chord note it plays, its seeds and random value, its costs), and
// Calliven::VoiceInitialStatePool, which owns every record of an engine.
//
// The allocation path takes a record for each voice it starts and fills it; Voice::Retrigger
// rewrites the notes, seeds and random value in it, and Voice::Free gives it back. The pool
// builds all its records and the room of its free list at construction, so neither taking nor
// giving back allocates. Both run on the thread that allocates and frees voices (sub-rate),
// without a lock.
#pragma once

#include "MIDI/MidiMessage.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Calliven
{
class ProgramPatchBase;
class Voice;
class VoiceInitialState;
struct WaveSequencerSubRateParams;

/** Something a voice holds for its lifetime and releases when it is freed. */
class VoiceAttachment
{
public:
    virtual ~VoiceAttachment() = default;
    /** Called once by Voice::Free with the voice being freed; the voice forgets the attachment
        afterwards. Sub-rate thread; must not allocate. */
    virtual void ReleaseForVoice(Voice* voice) = 0;
};

/** The link of a voice whose random seed another voice keeps: its first field is that voice. */
struct VoiceSeedLink
{
    Voice* mVoice = nullptr;
};

class VoiceInitialState
{
public:
    /** The patch that plays the voice. */
    ProgramPatchBase* mProgramPatch = nullptr;
    /** The voice's wave-sequencer block, or null; given back when the voice is freed. */
    WaveSequencerSubRateParams* mWaveSequencerState = nullptr;
    /** Released (ReleaseForVoice) and cleared when the voice is freed; may be null. */
    VoiceAttachment* mAttachment = nullptr;
    /** The message that started the voice, already transposed by the patch. */
    MidiMessage mNoteOn;
    /** A second note of the same start; the voice's second note number comes from it. */
    MidiMessage mSecondNoteOn;
    /** Which used note of the program's chord the voice plays; -1: none. */
    std::int8_t mChordNoteIndex = -1;
    /** Semitones of that chord note above the chord's lowest note (0 without a chord note). */
    std::int8_t mChordNoteOffset = 0;
    /** That chord note's velocity, 0..127 (127 without a chord note). */
    std::int8_t mChordNoteVelocity = 127;
    /** Set: a retrigger keeps the random seed (the linked voice's lanes read it). */
    VoiceSeedLink* mSeedLink = nullptr;
    std::uint32_t mRandomSeed = 0;
    /** Another record whose random value this voice shares, or null. */
    VoiceInitialState* mRandomValueSource = nullptr;
    /** The voice's own random value, -1..1. */
    float mRandomValue = 0.0f;
    /** 2 once the voice's key has been released. */
    std::int32_t mKeyState = 0;
    /** The level factor of the key and velocity zones for the note and unison count. */
    float mZoneMultiplier = 1.0f;
    /** The synthesis cost the voice adds to its vector. */
    std::int32_t mVoiceCost = 0;
    /** Streaming buffers the voice holds. */
    std::int32_t mNumStreamingBuffers = 0;
    /** How many voices of the reference instrument the voice counts as. */
    std::int32_t mNumEquivalentVoices = 1;
    /** The last argument of the voice's latest retrigger, kept for the voice model. */
    std::uint8_t mSecondRetrigger = 0;
};

class VoiceInitialStatePool
{
public:
    /** Builds numRecords records, all free. Edit side (engine construction). */
    explicit VoiceInitialStatePool(int numRecords);
    VoiceInitialStatePool(const VoiceInitialStatePool&) = delete;
    VoiceInitialStatePool& operator=(const VoiceInitialStatePool&) = delete;

    /** A free record with every field at its initial value, or null when all are in use.
        Sub-rate thread; never allocates. */
    VoiceInitialState* Take();
    /** Gives a record back. A record of another pool, null, or one already free is left
        alone, so that no record is ever handed to two voices. Sub-rate thread; never
        allocates. */
    void Free(VoiceInitialState* record);

    int GetNumRecords() const { return mNumRecords; }
    int GetNumFreeRecords() const { return static_cast<int>(mFreeList.size()); }

private:
    bool IsOwnRecord(const VoiceInitialState* record) const;

    const int mNumRecords;
    std::unique_ptr<VoiceInitialState[]> mRecords;
    /** Whether each record is on the free list (guards against double frees). */
    std::unique_ptr<bool[]> mIsFree;
    /** Free records; its capacity holds every record, so appending never grows it. */
    std::vector<VoiceInitialState*> mFreeList;
};
} // namespace Calliven
