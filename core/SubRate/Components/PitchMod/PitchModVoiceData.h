// Calliven::PitchModVoiceData: what pitch modulation reads of one voice vector beyond the
// modulation sources: the program's voice-variation settings, the sounding track's tune and
// voice modifiers, and each voice's pitch-variation table. The sounding voice vector
// implements it; every operation is const and runs on the sub-rate thread without locks.
#pragma once

#include "SubRate/Modulation/ModulationSourceData.h"

#include <cstdint>

namespace Calliven
{
class VoiceVariationSettings;

/** The sounding track's per-voice variation controls. */
struct VoiceModifiers
{
    std::int32_t mPitchVariationAmountPercent = 0; // a, in percent
    float mVariationPosition = 0.0f;               // 0..1
};

/** A voice's pitch offsets in units of 2^-14 semitone, read by interpolation. */
struct PitchVariationTable
{
    static constexpr int kMinNumEntries = 11;
    const std::int16_t* mEntries = nullptr;
    int mNumEntries = 0;
};

class PitchModVoiceData : public ModulationSourceData
{
  public:
    using ModulationSourceData::ModulationSourceData;

    /** The voice-variation settings of the voice vector's program patch, or null. */
    virtual const VoiceVariationSettings* GetVoiceVariationSettings() const = 0;
    /** The sounding track's tune in semitones (0 without a track). */
    virtual float GetSoundingTrackTune() const = 0;
    /** The sounding track's voice modifiers, or null. */
    virtual const VoiceModifiers* GetVoiceModifiers() const = 0;
    /** The pitch-variation table of the voice in a lane; no entries when the lane holds no
        voice or the voice has none. */
    virtual PitchVariationTable GetVoicePitchVariationTable(int lane) const = 0;
};
} // namespace Calliven
