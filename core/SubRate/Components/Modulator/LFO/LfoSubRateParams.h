// Calliven::LfoSubRateParams: the LFO's state block for one four-voice vector (lane i holds
// voice i), and the waveform tables the generators read. Every field is per lane.
//
// Phases are unsigned 32-bit numbers that always hold 31 bits: 2^31 is one cycle.
#pragma once

#include "SubRate/Components/Modulator/ModulatorSubRateParams.h"

#include <array>
#include <cstdint>

namespace Calliven
{
class alignas(16) LfoSubRateParams : public ModulatorWithTriggerBaseSubRateParams
{
public:
    /** The base construction, then the variation factors and the sync remainders zero; the
        other fields are set by a lane's first trigger. */
    LfoSubRateParams();

    /** The base copy, then every LFO field of the lane (the wrapped flag as all ones or
        zero). The source must be an LfoSubRateParams. */
    void CopyLane(int toLane, int fromLane, const ModulatorBaseSubRateParams& source) override;

    alignas(16) float mFrequencyVariation[4];
    alignas(16) float mDelayVariation[4];
    alignas(16) float mFadeVariation[4];
    alignas(16) std::uint32_t mPhase[4];
    /** The phase at the start of the current tick. */
    alignas(16) std::uint32_t mPreviousPhase[4];
    /** MIDI clocks of the synced advance not yet turned into phase. */
    alignas(16) double mSyncRemainder[4];
    /** Start level of the current ramp of the continuous random waveforms. */
    alignas(16) float mRandomStart[4];
    /** Held level (sample and hold) or ramp target (continuous). */
    alignas(16) float mRandomTarget[4];
    /** Speed factor of the random-speed waveforms, Q13 (8192 = 1.0). */
    alignas(16) std::int32_t mRandomSpeed[4];
    /** All ones where the phase passed the cycle end in this tick or the lane just started. */
    alignas(16) std::uint32_t mCycleWrapped[4];
    /** Remaining delay in ticks. */
    alignas(16) std::int32_t mDelayTicks[4];
    /** Fade-in gain 0..1 and its step per running tick. */
    alignas(16) float mFadeLevel[4];
    alignas(16) float mFadeIncrement[4];
    /** 1 where the lane was last triggered with "Sync Notes" on. */
    std::uint8_t mStartedWithSyncNotes[4];
};

/** 130 entries: one cycle of 128 and two guard entries for the interpolation at its end. */
using LfoWaveTable = std::array<float, 130>;

extern const LfoWaveTable SineTable;
extern const LfoWaveTable GuitarTable;
/** -1 to 1 along 2 (i / 127)^2 - 1. */
extern const std::array<float, 128> ExpSawTable;
extern const LfoWaveTable ExpTriTable;
extern const LfoWaveTable ExpSawUpTable;
extern const LfoWaveTable ExpSawDownTable;
/** 8192 x 2^((i - 64) / 32): speed factors 0.25 to 4.0 in Q13. */
extern const std::uint16_t RandomSpeedPow2TableQ13[129];
/** Per-voice variation factors, -0.98..0.98 with mean near 0. */
extern const float LfoVariationTable[256];
} // namespace Calliven
