// What the modulators read of the voice engine beyond ModulationSourceData: the voice
// (ModulatorVoice, LfoVoice) and the voice vector (EGVoiceVectorData, LfoVoiceVectorData). The
// real Voice and SoundingVoiceVector implement them; a modulator finds them on the voice data
// it is given (dynamic_cast), and data that lacks one answers as the comment of each says.
//
// Threads: every operation runs on the sub-rate thread, without lock or allocation.
#pragma once

#include <cstdint>

namespace Calliven
{
class ModulationSourceData;
class ModulatorBaseSubRateParams;

/** What a modulator reads of a voice: its index in the voice pool (its lane is the index
    AND 3) and its sounding voice vector. The voice engine implements it. Sub-rate thread. */
class ModulatorVoice
{
  public:
    virtual ~ModulatorVoice() = default;
    virtual int GetVoiceIndex() const = 0;
    /** The data of the four-voice vector the voice sounds in. */
    virtual const ModulationSourceData* GetSoundingVoiceVectorData() const = 0;

    int GetLane() const { return GetVoiceIndex() & 3; }
};

/** What an envelope reads of a voice vector beyond ModulationSourceData. Voice data that
    does not implement it has no voices in its lanes (the slope ends in sustain) and no
    macro modifiers. Sub-rate thread. */
class EGVoiceVectorData
{
  public:
    /** Entries in each run of macro modifier values. */
    static constexpr int kNumMacroModifierEntries = 46;
    enum MacroModifier
    {
        MacroModifierAttackTime = 0,
        MacroModifierDecayTime,
        MacroModifierSustainLevel,
        MacroModifierReleaseTime,
        kNumMacroModifiers
    };

    virtual ~EGVoiceVectorData() = default;
    /** False when the lane holds no voice; else whether its key was released (the start
        record's key-released mark) and whether the voice is held (pedal, sostenuto). */
    virtual bool GetLaneVoice(int lane, bool& keyReleased, bool& held) const = 0;
    /** The run of kNumMacroModifierEntries values (-1..1) of one modifier, or null when the
        data has no macro modifiers. */
    virtual const float* GetMacroModifiers(MacroModifier which) const { return nullptr; }
    /** The entry of the runs that applies to the data. */
    virtual std::uint8_t GetMacroModifierEntry() const { return 0; }
};

/** One entry of a voice's table of modulator blocks (one per position in its modulator
    list): the position and the block, or -1 and null once the voice is freed. */
struct ModulatorBlockEntry
{
    int mIndex = -1;
    const ModulatorBaseSubRateParams* mBlock = nullptr;
};

/** What the LFO reads of a voice vector beyond ModulationSourceData; voice data that does
    not implement it has no speed offset, no voice-variation settings and no reference
    voices, and its tempo comes from the context's TempoState. Sub-rate thread. */
class LfoVoiceVectorData
{
  public:
    virtual ~LfoVoiceVectorData() = default;
    /** The built-in speed offset of the vector, -1..1 (0: none). */
    virtual float GetBuiltInSpeedOffset() const { return 0.0f; }
    /** The program's voice-variation "Master" (percent, 0..200, with modulations) and "LFO"
        (normalised, with modulations) amounts; false without voice-variation settings. */
    virtual bool GetVoiceVariationAmounts(float& master, float& lfo) const { return false; }
    /** The lane's reference voice: its block entry at the position given and its lane; false
        when the lane has none. */
    virtual bool GetReferenceVoiceEntry(int lane, int position, ModulatorBlockEntry& entry,
                                        int& referenceLane) const
    {
        return false;
    }
};

/** What the LFO reads of a voice beyond ModulatorVoice; a voice that does not implement it
    has a finished release, no seed link and no variation. */
class LfoVoice
{
  public:
    virtual ~LfoVoice() = default;
    virtual bool IsVoiceReleaseComplete() const = 0;
    virtual int GetSeedLink() const = 0;
    virtual std::uint8_t GetVoiceHash() const = 0;
    /** The engine's 256-entry hash permutation, or null. */
    virtual const std::uint8_t* GetHashTable() const = 0;
};
} // namespace Calliven
