// Copy plus Transposed of the engine's 96 voices' 3-byte note-on messages, as the voice layer
// does on every voice start, beside the same work on plain std::array<uint8_t, 3> triples.
// The counter "allocations" counts operator new during the loop (goal 0); "time ratio goal"
// is the target for message time / array time (<= 1.5).
#include "MeasureAllocations.h"

#include "MIDI/MidiMessage.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace
{
using Calliven::MidiMessage;
using Triple = std::array<std::uint8_t, 3>;

constexpr int kSemitones = 7;

int FoldKey(int key)
{
    if (key < 0)
        return ((key % 12) + 12) % 12;
    if (key > 127)
        return 116 + (key - 128) % 12;
    return key;
}

/** The same transposition on a plain triple: note-off, note-on and poly pressure. */
Triple TransposedTriple(const Triple& in, int semitones)
{
    const int kind = in[0] & 0xF0;
    if (kind < 0x80 || kind > 0xA0)
        return in;
    const int key = FoldKey(in[1] + semitones);
    int status = in[0];
    int value = in[2];
    if (kind == 0xA0)
        value &= 0x7F;
    else if (kind == 0x90 && value == 0)
    {
        status = 0x80 | (status & 0x0F);
        value = 64;
    }
    else if (value > 127)
        value = 127;
    return {static_cast<std::uint8_t>(status), static_cast<std::uint8_t>(key), static_cast<std::uint8_t>(value)};
}

void MidiMessageCopyAndTransposed(benchmark::State& state)
{
    std::array<MidiMessage, kNumVoices> played;
    for (int v = 0; v < kNumVoices; ++v)
        played[v] = MidiMessage(MidiMessage::NoteOn, 1 + v % 16, 24 + v, 1 + v);
    std::array<MidiMessage, kNumVoices> sounding;
    std::array<int, kNumVoices> keys{};
    MeasureAllocations(state, keys, [&](int* out) {
        for (int v = 0; v < kNumVoices; ++v)
        {
            MidiMessage copy = played[v];
            sounding[v] = copy.Transposed(kSemitones);
            out[v] = sounding[v].GetNoteNumber();
        }
    });
    state.counters["time ratio goal"] = 1.5;
}

void PlainArrayCopyAndTransposed(benchmark::State& state)
{
    std::array<Triple, kNumVoices> played;
    for (int v = 0; v < kNumVoices; ++v)
        played[v] = {static_cast<std::uint8_t>(0x90 | (v % 16)), static_cast<std::uint8_t>(24 + v),
                     static_cast<std::uint8_t>(1 + v)};
    std::array<Triple, kNumVoices> sounding{};
    std::array<int, kNumVoices> keys{};
    MeasureAllocations(state, keys, [&](int* out) {
        for (int v = 0; v < kNumVoices; ++v)
        {
            Triple copy = played[v];
            sounding[v] = TransposedTriple(copy, kSemitones);
            out[v] = sounding[v][1];
        }
    });
}
} // namespace

BENCHMARK(MidiMessageCopyAndTransposed);
BENCHMARK(PlainArrayCopyAndTransposed);
BENCHMARK_MAIN();
