// The note table: entry names, start and tick of the lanes, and the stored form.

#include "SubRate/Components/Modulator/KeyTrack/NoteTable.h"

#include "Parameter/Descriptors/LevelParameterDescriptors.h"
#include "SubRate/Modulation/ModulationSourceData.h"

#include <algorithm>
#include <emmintrin.h>

namespace Calliven
{
namespace
{
/** "C-1" .. "G9", built at compile time. */
struct NoteTableEntryNames
{
    // Five characters hold the longest names, such as "C#-1", with their terminator.
    char mNames[NoteTable::kNumEntries][5];
};

// Note 61 gives 61 % 12 = 1, "C#", and 61 / 12 - 1 = 4, so its name is "C#4".
constexpr NoteTableEntryNames MakeNoteTableEntryNames()
{
    constexpr const char* notes[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    NoteTableEntryNames table{};
    for (int n = 0; n < NoteTable::kNumEntries; ++n)
    {
        char* name = table.mNames[n];
        int length = 0;
        for (const char* c = notes[n % 12]; *c != '\0'; ++c)
            name[length++] = *c;
        // Notes 0 to 11 give -1 and note 127 gives 9, so one digit after an optional minus sign is
        // enough.
        const int octave = n / 12 - 1;
        if (octave < 0)
            name[length++] = '-';
        name[length++] = static_cast<char>('0' + (octave < 0 ? -octave : octave));
        name[length] = '\0';
    }
    return table;
}

constexpr NoteTableEntryNames kNoteTableEntryNames = MakeNoteTableEntryNames();

// Keeps a note usable as an index into the entries: -1 becomes 0 and 200 becomes 127.
std::int32_t ClampNoteToTable(std::int32_t note)
{
    return std::min(std::max(note, 0), NoteTable::kNumEntries - 1);
}
} // namespace

void NoteTableSubRateParams::CopyLane(int toLane, int fromLane, const ModulatorBaseSubRateParams& source)
{
    ModulatorBaseSubRateParams::CopyLane(toLane, fromLane, source);
    // The note must travel with the copied output. Otherwise the next tick would compare the lane
    // with the note of the voice it held before. The source must be a NoteTableSubRateParams too,
    // as the cast is unchecked.
    mLastNotes[toLane & 3] = static_cast<const NoteTableSubRateParams&>(source).mLastNotes[fromLane & 3];
}

NoteTable::NoteTable() : StorableServerObject<MessageType, ModulatorBase, false>("Note Table", 1)
{
    for (int n = 0; n < kNumEntries; ++n)
        RegisterParameter(mEntries[n], GetEntryName(n), &PercentHundredthsParameterDescriptor::SignedInstance,
                          ParameterValue(0), Enabled);
}

NoteTable::~NoteTable()
{
    // The entries are members and are destroyed right after this body, so they leave the child
    // list first, as one run of 128 starting at entry 0.
    RemoveChildObject(GetIndexOfChildObject(&mEntries[0]), kNumEntries, false);
}

const char* NoteTable::GetEntryName(int n)
{
    return kNoteTableEntryNames.mNames[std::min(std::max(n, 0), kNumEntries - 1)];
}

float NoteTable::GetEntryValueForNote(std::int32_t note) const
{
    // A raw entry of -2500 (-25.00 %) gives -0.25.
    return static_cast<float>(mEntries[ClampNoteToTable(note)].GetRawValue()) * NormalizeNoteTableEntryFactor;
}

ModulatorBaseSubRateParams* NoteTable::CreateModulatorSubRateParams(void* memory) const
{
    return ConstructModulatorSubRateParams<Params>(memory);
}

void NoteTable::DoStartProcessing(const ModulationSourceData* data, ModulatorBaseSubRateParams& base, int lane)
{
    Params& params = static_cast<Params&>(base);
    const std::int32_t note = data->GetNoteNumbers()[lane & 3];
    params.mActiveLanes.SetLane(lane, true);
    ModulationValue& output = params.mOutputs[0];
    output.mValue.SetLane(lane, GetEntryValueForNote(note));
    output.mSecondValue.SetLane(lane, 0.0f);
    // The note itself, as the tick compares it: the lane is recomputed only when it changes.
    params.mLastNotes[lane & 3] = note;
}

// One changed note recomputes all four lanes; with no change the outputs stay as they are. Because
// DoStartProcessing has already stored its lane's note, a voice start alone causes no second
// computation here.
void NoteTable::ProcessSubRate(const ModulationSourceData* data, ModulatorBaseSubRateParams& base,
                               BoolVectorBase activeLanes)
{
    Params& params = static_cast<Params&>(base);
    const std::int32_t* notes = data->GetNoteNumbers();
    // The note numbers are loaded unaligned since nothing here guarantees their alignment, while
    // mLastNotes is declared with 16-byte alignment.
    const __m128i current = _mm_loadu_si128(reinterpret_cast<const __m128i*>(notes));
    const __m128i last = _mm_load_si128(reinterpret_cast<const __m128i*>(params.mLastNotes));
    // Each equal lane contributes four set bits, so 0xFFFF means that all four match; a change in
    // lane 0 alone gives 0xFFF0.
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(current, last)) == 0xFFFF)
        return;

    // Bit n stands for lane n: 0b0101 looks up lanes 0 and 2 and sets lanes 1 and 3 to 0.
    const int active = activeLanes.GetBits();
    alignas(16) float values[4];
    for (int lane = 0; lane < 4; ++lane)
        values[lane] = ((active >> lane) & 1) != 0 ? GetEntryValueForNote(notes[lane]) : 0.0f;
    ModulationValue& output = params.mOutputs[0];
    output.mValue = FloatVectorBase::LoadAligned(values);
    output.mSecondValue = FloatVectorBase();
    // The notes of inactive lanes are remembered too; otherwise a differing note there would force
    // a recomputation at every tick.
    _mm_store_si128(reinterpret_cast<__m128i*>(params.mLastNotes), current);
}

void NoteTable::Store(VellProtocolMessage::NoteTable& message) const
{
    // add_ reuses the cleared elements the repeated field still holds.
    for (const Entry& entry : mEntries)
        entry.StoreParameter(message.add_table_value_signed_percent());
}

void NoteTable::Recall(const VellProtocolMessage::NoteTable& message)
{
    for (Entry& entry : mEntries)
        entry.SetValue(ParameterValue(0), InternalImmediate);
    // Elements past the 128th are ignored. With 10 elements, entries 0 to 9 are recalled and 10 to
    // 127 take the default message below.
    const int count = std::min(message.table_value_signed_percent_size(), kNumEntries);
    for (int i = 0; i < count; ++i)
        mEntries[i].RecallParameter(message.table_value_signed_percent(i));
    // The entries the message lacks keep no routings of the table held before.
    for (int i = count; i < kNumEntries; ++i)
        mEntries[i].RecallParameter(VellProtocolMessage::FloatParameter::default_instance());
}
} // namespace Calliven
