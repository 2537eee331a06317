// Calliven::NoteTable: the per-note table modulator, kind 6 of a modulator slot. One signed
// percentage per MIDI note (entries "C-1" to "G9"); each voice outputs the entry of its note
// as a value from -1 to 1. No trigger, no time behaviour, and the entries' routings do not
// reach the output: a lane follows entry edits only when a note of its vector changes or a
// voice starts. Stored as the message NoteTable.
#pragma once

#include "Parameter/ModulatableIntParameter.h"
#include "Storage/StorableServerObject.h"
#include "SubRate/Components/Modulator/KeyTrack/NoteTable.pb.h"
#include "SubRate/Components/Modulator/ModulatorBase.h"

#include <cstdint>

namespace Calliven
{
/** An entry's output value is entry x NormalizeNoteTableEntryFactor (10000 is 100.00 %). */
constexpr float NormalizeNoteTableEntryFactor = 1.0f / 10000.0f;

/** The base block and the note numbers the outputs were last computed for. */
class NoteTableSubRateParams : public ModulatorBaseSubRateParams
{
public:
    /** The base copy, then the lane's last note. */
    void CopyLane(int toLane, int fromLane, const ModulatorBaseSubRateParams& source) override;

    alignas(16) std::int32_t mLastNotes[4] = {};
};

class NoteTable : public StorableServerObject<VellProtocolMessage::NoteTable, ModulatorBase, false>
{
public:
    using MessageType = VellProtocolMessage::NoteTable;
    using Params = NoteTableSubRateParams;

    /** The slot's type number of the kind, and its outputs. */
    static constexpr int kModulatorType = 6;
    static constexpr int kNumOutputs = 1;
    static constexpr int kNumEntries = 128;

    /** Named "Note Table", sub-rate modulo 1, 128 entries at 0. */
    NoteTable();
    ~NoteTable() override;

    /** "C-1", "C#-1", ... "G9": the note name and octave of entry n (0..127). */
    static const char* GetEntryName(int n);

    // --- ModulatorBase -----------------------------------------------------------------------
    ModulatorBaseSubRateParams* CreateModulatorSubRateParams(void* memory) const override;
    std::string GetModulatorTypeName() const override { return "Note Table"; }
    ModulationSourceCategory GetModulationSourceCategory() const override
    {
        return ModulationSourceCategoryKeyTrack;
    }
    int GetSubRateCost() const override { return 1000; }
    /** The lane becomes active; its output 0 is the entry of its note (nearest end entry
        outside 0..127), its step 0, and the note is remembered. */
    void DoStartProcessing(const ModulationSourceData* data, ModulatorBaseSubRateParams& params, int lane) override;
    /** Nothing when no lane's note changed; otherwise output 0 becomes the entries of the
        notes in the lanes of activeLanes and 0 elsewhere, steps 0, and the notes are
        remembered. */
    void ProcessSubRate(const ModulationSourceData* data, ModulatorBaseSubRateParams& params,
                        BoolVectorBase activeLanes) override;

    // --- stored form -------------------------------------------------------------------------
    /** Appends the 128 entries in note order. */
    void Store(VellProtocolMessage::NoteTable& message) const override;
    /** Every entry to 0, then entry i from element i for the first 128 elements; entries
        without an element stay 0 and lose their routings. */
    void Recall(const VellProtocolMessage::NoteTable& message) override;

    IntParameter& GetEntry(int n) { return mEntries[n]; }
    /** The entry value of a note, clamped to the table (no routings). */
    float GetEntryValueForNote(std::int32_t note) const;

private:
    /** An entry; its name and descriptor come with its registration. */
    class Entry : public IntParameter
    {
    public:
        Entry() : IntParameter("") {}
    };

    Entry mEntries[kNumEntries];
};
} // namespace Calliven
