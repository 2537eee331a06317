// The scale tables of the pitch lanes and their "Scale Type" descriptor.
#include "SubRate/Components/RhythmicStepGenerator/PitchLaneScales.h"

namespace Calliven
{
// Supplies the semitone corrections that pull a pitch lane's offset onto a scale, and the
// descriptor through which a scale is chosen and stored. One list index ties the parts together:
// it picks the row here, the displayed name and the stored enum entry, so the three tables must
// keep the order of ChromaticScaleTypes. In Major, a transpose of 3 on note 60 with base key 0
// gives degree 63 % 12 = 3, whose entry 1 makes the offset 4 semitones. The entries are
// compile-time constants, so PitchLane.cpp can copy them while static objects are still being
// constructed.
const std::int32_t PitchLaneScales::sChromaticScaleOffsets[kNumChromaticScaleTypes][kNumDegrees] = {
    {0, -1, 0, 1, 0, 0, 1, 0, 1, 0, 1, 0},      // Major
    {0, -1, 0, 0, -1, 0, 1, 0, 0, -1, 0, -1},   // Minor
    {0, -1, 0, 1, 0, 0, 1, 0, 0, -1, 1, 0},     // Harmonic major
    {0, -1, 0, 0, -1, 0, 1, 0, 0, -1, 1, 0},    // Harmonic minor
    {0, -1, 0, 0, -1, 0, 1, 0, 1, 0, 1, 0},     // Melodic minor
    {0, -1, 0, 0, -1, 0, 1, 0, 1, 0, 0, -1},    // Dorian
    {0, 0, 1, 0, 1, 0, 1, 0, 0, -1, 0, -1},     // Phrygian
    {0, -1, 0, 1, 0, 1, 0, 0, 1, 0, 1, 0},      // Lydian
    {0, -1, 0, 1, 0, 0, 1, 0, 1, 0, 0, -1},     // Mixolydian
    {0, 0, 1, 0, 1, 0, 0, -1, 0, -1, 0, -1},    // Locrian
    {0, -1, 0, -1, 0, -1, 1, 0, -1, 0, -1, -2}, // Major pentatonic
    {0, -1, 1, 0, -1, 0, -1, 0, -1, 1, 0, -1},  // Minor pentatonic
    {0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0},   // Diminished
    {0, -1, 0, 0, 1, 0, 0, -1, 0, -1, 0, -1},   // Half diminished
    {0, -1, 1, 0, 0, -1, 1, 0, 0, -1, 1, 0},    // Augmented
    {0, -1, 0, 1, 0, 1, 0, 1, 0, 1, 0, -1},     // Whole tone
    {0, 0, -1, 1, 0, 1, 0, 0, -1, 1, 0, -1},    // Tritone
    {0, -1, 1, 0, -1, 0, 0, 0, -1, 1, 0, -1},   // Blues
    {0, -1, 0, 1, 0, 0, 1, 0, 1, 0, 0, 0},      // Bebop dominant
    {0, 0, -1, 1, 0, 0, 1, 0, 0, -1, 1, 0},     // Flamenco
    {0, -1, 0, 0, -1, 1, 0, 0, 0, -1, 0, -1},   // Romani
    {0, -1, 0, 0, -1, 1, 0, 0, 0, -1, 1, 0},    // Hungarian minor
    {0, 0, -1, 1, 0, 0, 0, -1, 0, -1, 1, 0},    // Persian
    {0, -1, 1, 0, 0, 0, 1, 0, -1, 0, -1, -2},   // Harmonics
    {0, -1, 0, 1, 0, 1, 0, 0, 1, 0, 0, -1},     // Acoustic
    {0, 0, -1, 1, 0, 1, 0, 1, 0, 1, 1, 0},      // Enigmatic
};

// The array is sized by the enum, so a name left out in the middle would still compile: the later
// names would move up one place against their corrections, and the last entry would be null.
const char* const ParameterDescriptorScaleTypes::ScaleTypeNames[PitchLaneScales::kNumChromaticScaleTypes] = {
    "Major",      "Minor",      "Hrmnic Maj", "Hrmnic Min", "Melodic Min", "Dorian",    "Phrygian",
    "Lydian",     "Mixolydian", "Locrian",    "Penta Maj",  "Penta Min",   "Diminished", "Half Dim",
    "Augmented",  "Whole Tone", "Tritone",    "Blues",      "Bebop Dom",   "Flamenco",  "Romani",
    "Hungarian",  "Persian",    "Harmonics",  "Acoustic",   "Enigmatic"};

// The position is the list index and the entry is what gets stored, so index 10 is saved as
// SCALE_TYPE_MAJORPENTATONIC. If the list order changes, these entries must move with it, or saved
// patches come back with another scale.
const ParameterDescriptorScaleTypes::StorageConverter ParameterDescriptorScaleTypes::sStorageConverter{
    VellProtocolMessage::SCALE_TYPE_MAJOR,           VellProtocolMessage::SCALE_TYPE_MINOR,
    VellProtocolMessage::SCALE_TYPE_HARMONICMAJOR,   VellProtocolMessage::SCALE_TYPE_HARMONIC_MINOR,
    VellProtocolMessage::SCALE_TYPE_MELODIC_MINOR,   VellProtocolMessage::SCALE_TYPE_DORIAN,
    VellProtocolMessage::SCALE_TYPE_PHRYGIAN,        VellProtocolMessage::SCALE_TYPE_LYDIAN,
    VellProtocolMessage::SCALE_TYPE_MIXOLYDIAN,      VellProtocolMessage::SCALE_TYPE_LOCRIAN,
    VellProtocolMessage::SCALE_TYPE_MAJORPENTATONIC, VellProtocolMessage::SCALE_TYPE_MINORPENTATONIC,
    VellProtocolMessage::SCALE_TYPE_DIMINISHED,      VellProtocolMessage::SCALE_TYPE_HALFDIMINISHED,
    VellProtocolMessage::SCALE_TYPE_AUGMENTED,       VellProtocolMessage::SCALE_TYPE_WHOLETONE,
    VellProtocolMessage::SCALE_TYPE_TRITONE,         VellProtocolMessage::SCALE_TYPE_BLUESSCALE,
    VellProtocolMessage::SCALE_TYPE_BEBOPDOMINANT,   VellProtocolMessage::SCALE_TYPE_FLAMENCO,
    VellProtocolMessage::SCALE_TYPE_ROMANI,          VellProtocolMessage::SCALE_TYPE_HUNGARIANMINOR,
    VellProtocolMessage::SCALE_TYPE_PERSIAN,         VellProtocolMessage::SCALE_TYPE_HARMONICS,
    VellProtocolMessage::SCALE_TYPE_ACOUSTIC,        VellProtocolMessage::SCALE_TYPE_ENIGMATIC};

// The count is the enum's closing entry, so a scale added before it lengthens the list together
// with the tables.
ParameterDescriptorScaleTypes::ParameterDescriptorScaleTypes()
    : FixedStringListParameterDescriptor("Scale Type", ScaleTypeNames, PitchLaneScales::kNumChromaticScaleTypes,
                                         &sStorageConverter, false, 0)
{
}

// Defined after the converter because objects in one file are initialised in the order of their
// definition, and the constructor takes the converter's address.
const ParameterDescriptorScaleTypes sParamDescPitchLaneScaleTypes;
} // namespace Calliven
