// Calliven::PitchUtil: pitch (in 1/65536 semitones) to frequency factor in fixed point, from
// two read-only tables: whole semitones in Q24 and 1/256-semitone fractions in Q20.
// Pure functions over constant data: any thread, no allocation.
#pragma once

#include <cstdint>

namespace Calliven
{
namespace PitchUtil
{

constexpr int kNumSemitoneEntries = 198;        // -128 .. +69 semitones
constexpr int kNumFractSemitoneEntries = 257;   // 0 .. 256 / 256 of a semitone
constexpr int kMinPitchQ16 = -128 * 65536;      // -8388608
constexpr int kMaxPitchQ16 = 69 * 65536;        // 4521984 (0x450000)

// Entry i: floor(2^24 x 2^((i - 128) / 12)); entry 128 is 16777216 (factor 1.0).
extern const uint32_t SemitoneFreqScaleTable[kNumSemitoneEntries];
// Entry i: floor(2^20 x (2^(i / 3072) - 1)); entry 0 is 0, entry 256 is 62351.
extern const uint16_t FractSemitoneFreqScaleTable[kNumFractSemitoneEntries];

// The frequency factor 2^(pitch / 65536 / 12) in Q24. The pitch is clamped to -128 .. +69
// semitones first. Pitch 0 gives 16777216; +12 semitones gives 33554432.
// Inline: voices convert every changed lane on every control-rate tick.
inline uint32_t ConvertPitchQ16ToFreqScaleQ24(int pitch)
{
    pitch = pitch < kMinPitchQ16 ? kMinPitchQ16 : (pitch > kMaxPitchQ16 ? kMaxPitchQ16 : pitch);
    const int semitone = (pitch >> 16) + 128; // arithmetic shift: the floor of the semitones
    const uint64_t s = SemitoneFreqScaleTable[semitone];

    const int high = (pitch >> 8) & 0xFF;
    const int low = pitch & 0xFF;
    const int f0 = FractSemitoneFreqScaleTable[high];
    const int f1 = FractSemitoneFreqScaleTable[high + 1];
    const uint16_t fraction = uint16_t(f0 + (((f1 - f0) * low) >> 8));

    return uint32_t(s + ((s * fraction) >> 20));
}

} // namespace PitchUtil
} // namespace Calliven
