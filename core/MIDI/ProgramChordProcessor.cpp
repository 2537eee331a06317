// A program's chord: its parameters, stored form and the voice layer's queries.
#include "MIDI/ProgramChordProcessor.h"

#include "MIDI/NoteWithOffDescriptor.h"

#include <algorithm>

namespace Calliven
{
// Moves a chord between its stored message and its live objects, and answers which of its notes
// are in use. Recall splits the stored entries: the first 16 become children of mNotes and the
// rest stay in mKeptFields, and Store joins both parts again in the same order. The queries walk
// mNotes afresh on each call and cache nothing, so the results of two calls can differ if the list
// changes between them.
NoteAndVelocity::NoteAndVelocity(const char* name)
    : StorableServerObject<VellProtocolMessage::NoteAndVelocity, ServerObject>(name)
{
    RegisterParameter(mNote, "Note", &NoteWithOffDescriptor::sInstance, ParameterValue(-1), Enabled);
    RegisterParameter(mVelocity, "Velocity", &VelocityParameterDescriptor::NonModulatableInstance, ParameterValue(127),
                      Enabled);
}

NoteAndVelocity::~NoteAndVelocity()
{
    // The parameters are members, destroyed before the base class, so they leave the child list
    // while they still exist.
    RemoveChildObject(0, GetNumChildObjects(), false);
}

void NoteAndVelocity::Store(VellProtocolMessage::NoteAndVelocity& message) const
{
    // The kept message goes in first; merged after the parameters, its older values could
    // overwrite the current ones.
    message.MergeFrom(mKept);
    mNote.StoreParameter(message.mutable_note());
    mVelocity.StoreParameter(message.mutable_velocity());
}

void NoteAndVelocity::Recall(const VellProtocolMessage::NoteAndVelocity& message)
{
    mKept.CopyFrom(message);
    mNote.RecallParameter(message.note());
    mVelocity.RecallParameter(message.velocity());
}

ProgramChordProcessor::ProgramChordProcessor(const char* name)
    : StorableServerObject<VellProtocolMessage::ProgramChordProcessor, ServerObject>(name)
{
    RegisterParameter(mEnable, "Enable", &BoolParameterDescriptor::NonModulatableInstance, ParameterValue(0), Enabled);
    RegisterParameter(mFixedVelocity, "Fixed Velocity", &BoolParameterDescriptor::NonModulatableInstance,
                      ParameterValue(0), Enabled);
    AddChildObject(&mNotes);
}

ProgramChordProcessor::~ProgramChordProcessor()
{
    RemoveChildObject(0, GetNumChildObjects(), false);
}

void ProgramChordProcessor::Store(VellProtocolMessage::ProgramChordProcessor& message) const
{
    VellProtocolMessage::ProgramChordProcessor kept(mKeptFields);
    // MergeFrom appends repeated fields, so the surplus entries would land ahead of the held ones
    // and a later recall would take them as the chord.
    kept.clear_note_and_velocity();
    message.MergeFrom(kept);
    mEnable.StoreParameter(message.mutable_enable());
    mFixedVelocity.StoreParameter(message.mutable_fixed_velocity());
    const int count = mNotes.GetNumChildObjects();
    for (int i = 0; i < count; ++i)
    {
        if (const NoteAndVelocity* entry = GetEntry(i))
            entry->Store(*message.add_note_and_velocity());
    }
    // Entries a chord cannot hold are written back after those it holds, as they were read.
    for (const auto& extra : mKeptFields.note_and_velocity())
        *message.add_note_and_velocity() = extra;
}

void ProgramChordProcessor::Recall(const VellProtocolMessage::ProgramChordProcessor& message)
{
    mKeptFields.CopyFrom(message);
    auto* entries = mKeptFields.mutable_note_and_velocity();
    // With 20 stored entries the first 16 go and 4 stay; with 5 the minimum is 5 and nothing
    // stays.
    entries->DeleteSubrange(0, std::min(entries->size(), kMaxNumChordNotes));
    mEnable.RecallParameter(message.enable());
    mFixedVelocity.RecallParameter(message.fixed_velocity());
    const int count = std::min(message.note_and_velocity_size(), kMaxNumChordNotes);
    mNotes.SetNumChildObjects(count);
    for (int i = 0; i < count; ++i)
    {
        if (auto* entry = static_cast<NoteAndVelocity*>(mNotes.GetMutableChildObject(i)))
            entry->Recall(message.note_and_velocity(i));
    }
}

const NoteAndVelocity* ProgramChordProcessor::GetEntry(int index) const
{
    // The list creates only NoteAndVelocity children.
    return static_cast<const NoteAndVelocity*>(mNotes.GetMutableChildObject(index));
}

int ProgramChordProcessor::GetNumUsedNotes() const
{
    int used = 0;
    const int count = mNotes.GetNumChildObjects();
    for (int i = 0; i < count; ++i)
    {
        const NoteAndVelocity* entry = GetEntry(i);
        used += entry != nullptr && entry->IsUsed();
    }
    return used;
}

int ProgramChordProcessor::GetLowestNoteInChord() const
{
    // One above the highest key, so the first used note replaces it.
    int lowest = 128;
    const int count = mNotes.GetNumChildObjects();
    for (int i = 0; i < count; ++i)
    {
        const NoteAndVelocity* entry = GetEntry(i);
        if (entry != nullptr && entry->IsUsed())
            lowest = std::min(lowest, entry->GetNote());
    }
    return lowest;
}

const NoteAndVelocity* ProgramChordProcessor::GetNthUsedChordNote(int n) const
{
    const int count = mNotes.GetNumChildObjects();
    // There cannot be more used notes than entries, so such an n is rejected without a walk.
    if (n < 0 || n >= count)
        return nullptr;
    int found = 0;
    for (int i = 0; i < count; ++i)
    {
        const NoteAndVelocity* entry = GetEntry(i);
        if (entry == nullptr || !entry->IsUsed())
            continue;
        // Unused entries do not advance found: for the notes -1, 60, -1, 64, n = 1 returns the
        // entry with 64, and n = 2 passes the range test but ends in null.
        if (found == n)
            return entry;
        ++found;
    }
    return nullptr;
}
} // namespace Calliven
