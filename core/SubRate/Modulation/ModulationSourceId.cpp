// Conversions between dense modulation source ids and their stored type numbers.
#include "SubRate/Modulation/ModulationSourceId.h"

#include "SubRate/Modulation/ModulationSource.pb.h"

namespace Calliven
{
namespace
{
using Stored = VellProtocolMessage::ModulationSource;

// Single-output sources whose id and stored number are not related by an offset.
struct FixedSource
{
    ModulationSourceId mId;
    int mType;
};
constexpr FixedSource kFixedSources[] = {
    {0, Stored::OFF},
    {1, Stored::TEMPO},
    {2, Stored::PERFORMANCE_NOTE_COUNT},
    {3, Stored::PERFORMANCE_VOICE_COUNT},
    {4, Stored::CONSTANT_MAX},
    {244, Stored::PITCH_BEND},
    {245, Stored::PITCH_BEND_PLUS},
    {246, Stored::PITCH_BEND_MINUS},
    {247, Stored::AFTERTOUCH},
    {248, Stored::POLY_AFTERTOUCH},
    {249, Stored::GATE},
    {250, Stored::GATE_PLUS_DAMPER},
    {251, Stored::NOTE_ON_TRIGGER},
    {252, Stored::NOTE_ON_TRIGGER_PLUS_DAMPER},
    {253, Stored::CHANNEL_NOTE_COUNT},
    {254, Stored::CHANNEL_VOICE_COUNT},
    {255, Stored::NOTE_NUMBER},
    {256, Stored::VELOCITY},
    {257, Stored::VELOCITY_EXP},
    {258, Stored::RELEASE_VELOCITY},
    {271, Stored::PROGRAM_MACRO_ATTACK_TIME},
    {272, Stored::PROGRAM_MACRO_DECAY_TIME},
    {273, Stored::PROGRAM_MACRO_SUSTAIN_LEVEL},
    {274, Stored::PROGRAM_MACRO_RELEASE_TIME},
    {275, Stored::PROGRAM_MACRO_FILTER_FREQUENCY},
    {276, Stored::PROGRAM_MACRO_FILTER_RESONANCE},
    {278, Stored::PROGRAM_MACRO_PITCH_LFO_AMOUNT},
    {279, Stored::PROGRAM_MACRO_PITCH_LFO_FREQUENCY},
    {312, Stored::POLY_LEGATO},
    {313, Stored::RANDOM_1_UNIPOLAR},
    {314, Stored::RANDOM_2_UNIPOLAR},
    {315, Stored::RANDOM_3_BIPOLAR},
    {316, Stored::RANDOM_4_BIPOLAR},
    {317, Stored::PATCH_VOICE_COUNT},
};

// Single-output ranges: id = type + offset.
struct OffsetRange
{
    ModulationSourceId mFirstId;
    ModulationSourceId mLastId;
    int mFirstType;
};
constexpr OffsetRange kOffsetRanges[] = {
    {6, 124, Stored::UNIPOLAR_CC1},
    {125, 243, Stored::BIPOLAR_CC1},
    {259, 270, Stored::PERFORMANCE_MACRO_ASSIGNABLE_FIRST},
    {280, 311, Stored::PROGRAM_MACRO_ASSIGNABLE_FIRST},
};

// Four-output sources with one stored number per block of four ids.
constexpr FixedSource kFourOutputSources[] = {
    {446, Stored::PERFORMANCE_VECTOR_EG},
    {450, Stored::PERFORMANCE_VORMO_PHYSICS},
    {454, Stored::PERFORMANCE_VORMO_PHYSICS_UNIPOLAR_OUTPUTS},
};

// Blocks of 32 four-output modulators: one stored number per modulator. The dense order
// (program, patch common, patch voice) differs from the stored one (10000, 30000, 20000).
// The voice-model block is unbounded and handled on its own.
struct ModulatorBlock
{
    ModulationSourceId mFirstId;
    int mFirstType;
    int mLastType; // the last stored number the block reads back (stored ranges end at x9998)
};
constexpr int kModulatorsPerBlock = 32;
constexpr ModulatorBlock kModulatorBlocks[] = {
    {318, Stored::PERFORMANCE_MODULATOR_FIRST, 9998},
    {458, Stored::PROGRAM_MODULATOR_FIRST, 14998},
    {586, Stored::PATCH_COMMON_MODULATOR_FIRST, 39998},
    {714, Stored::PATCH_VOICE_MODULATOR_FIRST, 29998},
};
constexpr ModulationSourceId kFirstVoiceModelId = 842;
constexpr int kLastVoiceModelType = 49998;

bool IsValidOutputIndex(int outputIndex)
{
    return outputIndex >= 0 && outputIndex <= 3;
}
} // namespace

int ConvertModuluationSourceIdToStorage(ModulationSourceId id)
{
    for (const FixedSource& fixed : kFixedSources)
        if (fixed.mId == id)
            return fixed.mType;
    for (const OffsetRange& range : kOffsetRanges)
        if (id >= range.mFirstId && id <= range.mLastId)
            return range.mFirstType + (id - range.mFirstId);
    for (const FixedSource& source : kFourOutputSources)
        if (id >= source.mId && id < source.mId + 4)
            return source.mType;
    for (const ModulatorBlock& block : kModulatorBlocks)
        if (id >= block.mFirstId && id < block.mFirstId + 4 * kModulatorsPerBlock)
            return block.mFirstType + (id - block.mFirstId) / 4;
    if (id < kFirstVoiceModelId)
        return Stored::OFF;
    return Stored::VOICE_MODEL_FIRST + (id - kFirstVoiceModelId) / 4;
}

ModulationSourceId ConvertModuluationSourceIdFromStorage(int type, int outputIndex)
{
    for (const FixedSource& fixed : kFixedSources)
        if (fixed.mType == type)
            return fixed.mId;
    for (const OffsetRange& range : kOffsetRanges)
        if (type >= range.mFirstType && type <= range.mFirstType + (range.mLastId - range.mFirstId))
            return range.mFirstId + (type - range.mFirstType);

    // Everything below has four outputs; a stored index outside them names no source.
    for (const FixedSource& source : kFourOutputSources)
        if (source.mType == type)
            return IsValidOutputIndex(outputIndex) ? source.mId + outputIndex : 0;
    if (!IsValidOutputIndex(outputIndex))
        return 0;
    for (const ModulatorBlock& block : kModulatorBlocks)
        if (type >= block.mFirstType && type <= block.mLastType)
        {
            // 64-bit: the stored type is outside data and may be anything in range.
            const std::int64_t offset = 4 * (std::int64_t(type) - block.mFirstType) + outputIndex;
            return offset < 4 * kModulatorsPerBlock ? ModulationSourceId(block.mFirstId + offset) : 0;
        }
    if (type >= Stored::VOICE_MODEL_FIRST && type <= kLastVoiceModelType)
        return ModulationSourceId(kFirstVoiceModelId + 4 * (std::int64_t(type) - Stored::VOICE_MODEL_FIRST) +
                                  outputIndex);
    return 0;
}
} // namespace Calliven
