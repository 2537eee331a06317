// Calliven::PitchLaneScales: the 26 scales a pitch lane can quantise to. Each scale is a row of
// 12 semitone offsets, one per chromatic degree counted from the base key, that moves a degree
// outside the scale onto a degree inside it (degrees in the scale have offset 0).
//
// The parameter's list order (ScaleTypeNames) is not the order of the stored ScaleType enum;
// ParameterDescriptorScaleTypes::sStorageConverter maps one onto the other.
#pragma once

#include "Parameter/FixedStringListParameterDescriptor.h"
#include "Parameter/TableMappingStorageConverter.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGenerator.pb.h"

#include <cstdint>

namespace Calliven
{
struct PitchLaneScales
{
    /** The list index of each scale (the "Scale Type" parameter's value). */
    enum ChromaticScaleTypes : int
    {
        ScaleMajor = 0,
        ScaleMinor,
        ScaleHarmonicMajor,
        ScaleHarmonicMinor,
        ScaleMelodicMinor,
        ScaleDorian,
        ScalePhrygian,
        ScaleLydian,
        ScaleMixolydian,
        ScaleLocrian,
        ScaleMajorPentatonic,
        ScaleMinorPentatonic,
        ScaleDiminished,
        ScaleHalfDiminished,
        ScaleAugmented,
        ScaleWholeTone,
        ScaleTritone,
        ScaleBlues,
        ScaleBebopDominant,
        ScaleFlamenco,
        ScaleRomani,
        ScaleHungarian,
        ScalePersian,
        ScaleHarmonics,
        ScaleAcoustic,
        ScaleEnigmatic,
        kNumChromaticScaleTypes
    };
    static constexpr int kNumDegrees = 12;

    /** Row: the list index; column: the degree above the base key (0..11). */
    static const std::int32_t sChromaticScaleOffsets[kNumChromaticScaleTypes][kNumDegrees];

    /** The offset of a degree in a scale; 0 for an index outside the tables. */
    static std::int32_t GetOffset(int scale, int degree)
    {
        if (scale < 0 || scale >= kNumChromaticScaleTypes || degree < 0 || degree >= kNumDegrees)
            return 0;
        return sChromaticScaleOffsets[scale][degree];
    }
};

/** "Scale Type": the 26 scale names in list order, not modulatable, stored as the ScaleType
    enum; a stored number the table does not know reads as "Major". */
class ParameterDescriptorScaleTypes : public FixedStringListParameterDescriptor
{
  public:
    static const char* const ScaleTypeNames[PitchLaneScales::kNumChromaticScaleTypes];
    using StorageConverter =
        TableMappingStorageConverter<VellProtocolMessage::ScaleType, int, PitchLaneScales::kNumChromaticScaleTypes, 0>;
    static const StorageConverter sStorageConverter;
    ParameterDescriptorScaleTypes();
};

/** The pitch lane's "Scale Type". */
extern const ParameterDescriptorScaleTypes sParamDescPitchLaneScaleTypes;
} // namespace Calliven
