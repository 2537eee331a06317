// A program's chord: the notes that one played key sounds together.
//
// NoteAndVelocity is one chord-note entry (a key, or -1 when unused, and a velocity);
// ProgramChordProcessor holds the "Enable" and "Fixed Velocity" switches and the ordered
// entries as the children of its "Notes" list, which may hold unused entries anywhere. The
// voice layer asks for the number of used notes, the lowest used key and the n-th used entry
// when it starts or retriggers a chord voice: those queries read the child list and the
// values' atomics only (no lock, no allocation).
#pragma once

#include "MIDI/ProgramChordProcessor.pb.h"
#include "Object/DynamicSizeObjectGroup.h"
#include "Parameter/ModulatableIntParameter.h"
#include "Storage/StorableServerObject.h"

namespace Calliven
{
class NoteAndVelocity : public StorableServerObject<VellProtocolMessage::NoteAndVelocity, ServerObject>
{
public:
    using MessageType = VellProtocolMessage::NoteAndVelocity;

    /** "Note" -1 ("Off") and "Velocity" 127. */
    explicit NoteAndVelocity(const char* name);
    ~NoteAndVelocity() override;

    void Store(VellProtocolMessage::NoteAndVelocity& message) const override;
    void Recall(const VellProtocolMessage::NoteAndVelocity& message) override;

    /** The key 0..127, or -1 for an unused entry. Any thread. */
    int GetNote() const { return mNote.GetRawValue(); }
    /** The velocity 1..127. Any thread. */
    int GetVelocity() const { return mVelocity.GetRawValue(); }
    bool IsUsed() const { return GetNote() != -1; }

    IntParameter mNote{"Note"};
    IntParameter mVelocity{"Velocity"};

private:
    /** The message last recalled; stores write this object's fields over it, so what it does
        not write (unknown fields, switch modulation modes) stays. */
    MessageType mKept;
};

class ProgramChordProcessor : public StorableServerObject<VellProtocolMessage::ProgramChordProcessor, ServerObject>
{
public:
    using MessageType = VellProtocolMessage::ProgramChordProcessor;

    /** The most chord-note entries a chord holds. */
    static constexpr int kMaxNumChordNotes = 16;

    /** Chord off, velocity as played, no entries. */
    explicit ProgramChordProcessor(const char* name);
    ~ProgramChordProcessor() override;

    /** The switches and the entries in list order, then the entries beyond
        kMaxNumChordNotes as they were read; the deprecated relative notes as they were
        read. */
    void Store(VellProtocolMessage::ProgramChordProcessor& message) const override;
    /** Takes the switches and the first kMaxNumChordNotes entries; keeps the entries beyond
        them (which never sound) and the deprecated relative notes to write them back. */
    void Recall(const VellProtocolMessage::ProgramChordProcessor& message) override;

    // Queries of the voice layer; any thread, no lock, no allocation.
    /** The number of entries whose note is not -1. */
    int GetNumUsedNotes() const;
    /** The smallest used note, or 128 when no entry is used. */
    int GetLowestNoteInChord() const;
    /** The entry of the n-th used note (from 0, in list order), or null when n is negative,
        not below the number of entries, or there are fewer than n + 1 used notes. */
    const NoteAndVelocity* GetNthUsedChordNote(int n) const;

    BoolParameter mEnable{"Enable"};
    BoolParameter mFixedVelocity{"Fixed Velocity"};
    DynamicSizeObjectGroup<NoteAndVelocity, kMaxNumChordNotes> mNotes{"Notes"};

private:
    /** The entry at an index of the list, or null. */
    const NoteAndVelocity* GetEntry(int index) const;

    /** The message last recalled with only the entries beyond kMaxNumChordNotes in its
        note_and_velocity; stores write the switches and held entries over it. */
    VellProtocolMessage::ProgramChordProcessor mKeptFields;
};
} // namespace Calliven
