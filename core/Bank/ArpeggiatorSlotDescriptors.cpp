// The arpeggiator slot's descriptors; see ArpeggiatorSlotDescriptors.h. The program is made
// to link this file whether or not anything names these (core/CMakeLists.txt), so every
// program finds them in the descriptor registry.
#include "Bank/ArpeggiatorSlotDescriptors.h"

namespace Calliven
{
// Defines the choice lists and number ranges of the arpeggiator settings as objects built before
// main. A list setting is made of three parts that share one index: a table of display texts, a
// converter listing the stored enum values, and a descriptor that joins the two. The position in
// the table is the value a parameter holds, so texts, converter entries and the header's enum must
// keep the same order. Within this file objects are initialised in order of definition, so the
// converters exist before the descriptors that point to them.
const char* const ArpeggiatorTypeNames[2] = {"Off", "Standard"};

// Entries stand in list order: index 0, "Off", is the oneof with no member set, and index 1,
// "Standard", is the oneof holding the standard arpeggiator.
const ParameterDescriptorArpeggiatorType::StorageConverter ParameterDescriptorArpeggiatorType::sStorageConverter{
    VellProtocolMessage::DynamicArpeggiator::ARPEGGIATOR_TYPE_NOT_SET,
    VellProtocolMessage::DynamicArpeggiator::kArpeggiatorStandard};

// The count 2 is passed by hand and must match the length of ArpeggiatorTypeNames.
ParameterDescriptorArpeggiatorType::ParameterDescriptorArpeggiatorType()
    : FixedStringListParameterDescriptor("Arpeggiator Type", ArpeggiatorTypeNames, 2, &sStorageConverter, false, 0)
{
}

// A const object at namespace scope would normally be local to its file; the extern declaration in
// the header gives this one, and those below, external linkage.
const ParameterDescriptorArpeggiatorType sParamDescArpeggiatorType;

namespace ArpeggiatorSlotDescriptors
{
// The text is one more than the index: index 2 shows "3" and is stored as OCTAVE_3.
const char* const ArpOctaveTable[4] = {"1", "2", "3", "4"};
const char* const ArpTypeTable[4] = {"As Played", "As Played(fill)", "Running up", "Up & Down"};
const char* const ArpOctaveMotionTable[4] = {"Up", "Down", "Both", "Parallel"};
// The index is not the multiplier: index 2 means "x4".
const char* const ArpStepsPerBeatTable[3] = {"x1", "x2", "x4"};
const char* const ArpToneModeTable[2] = {"Normal", "Fixed"};
const char* const ArpFixedMotionTable[2] = {"Trigger As Played", "Trigger All Tones"};
// A new mode needs an entry at the same position here, in ArpMode and in the converter, and the
// count 5 changed in each declaration that names it.
const char* const ArpModeTable[5] = {"Up", "Down", "Alt1", "Alt2", "Random"};

using VellProtocolMessage::Arpeggiator;
using VellProtocolMessage::ArpeggiatorFixedNoteParams;
using VellProtocolMessage::ArpeggiatorPatternParams;

// The class template only declares sStorageConverter, so each list type needs its own
// specialisation defined here. A new list without one would compile but fail to link.
template <>
const ArpOctaveParameterDescriptor::StorageConverter ArpOctaveParameterDescriptor::sStorageConverter{
    Arpeggiator::OCTAVE_1, Arpeggiator::OCTAVE_2, Arpeggiator::OCTAVE_3, Arpeggiator::OCTAVE_4};
template <>
const ArpTypeParameterDescriptor::StorageConverter ArpTypeParameterDescriptor::sStorageConverter{
    ArpeggiatorPatternParams::TYPE_AS_PLAYED, ArpeggiatorPatternParams::TYPE_AS_PLAYED_FILL,
    ArpeggiatorPatternParams::TYPE_RUNNING_UP, ArpeggiatorPatternParams::TYPE_UP_AND_DOWN};
template <>
const ArpOctaveMotionParameterDescriptor::StorageConverter ArpOctaveMotionParameterDescriptor::sStorageConverter{
    ArpeggiatorPatternParams::OCTAVE_MOTION_UP, ArpeggiatorPatternParams::OCTAVE_MOTION_DOWN,
    ArpeggiatorPatternParams::OCTAVE_MOTION_BOTH, ArpeggiatorPatternParams::OCTAVE_MOTION_PARALLEL};
template <>
const ArpStepsPerBeatParameterDescriptor::StorageConverter ArpStepsPerBeatParameterDescriptor::sStorageConverter{
    ArpeggiatorPatternParams::STEPS_PER_BEAT_X1, ArpeggiatorPatternParams::STEPS_PER_BEAT_X2,
    ArpeggiatorPatternParams::STEPS_PER_BEAT_X4};
template <>
const ArpToneModeParameterDescriptor::StorageConverter ArpToneModeParameterDescriptor::sStorageConverter{
    ArpeggiatorPatternParams::TONE_MODE_NORMAL, ArpeggiatorPatternParams::TONE_MODE_FIXED};
// These values come from the fixed-note message, unlike the tone mode above, which belongs to the
// pattern message.
template <>
const ArpFixedMotionParameterDescriptor::StorageConverter ArpFixedMotionParameterDescriptor::sStorageConverter{
    ArpeggiatorFixedNoteParams::FIXED_MOTION_AS_PLAYED, ArpeggiatorFixedNoteParams::FIXED_MOTION_ALL_TONES};
// As an example, a stored MODE_ALT2 is the fourth entry, so it recalls index 3 and shows "Alt2".
template <>
const ArpModeParameterDescriptor::StorageConverter ArpModeParameterDescriptor::sStorageConverter{
    Arpeggiator::MODE_UP, Arpeggiator::MODE_DOWN, Arpeggiator::MODE_ALT1, Arpeggiator::MODE_ALT2,
    Arpeggiator::MODE_RANDOM};

// The constructor takes a reference to an array of exactly N strings, so a table whose length
// differs from the descriptor's list size does not compile.
const ArpOctaveParameterDescriptor ParamDescArpOctave("Arp Octave", ArpOctaveTable);
const ArpTypeParameterDescriptor ParamDescArpType("Arp Type", ArpTypeTable);
const ArpOctaveMotionParameterDescriptor ParamDescArpOctaveMotion("Arp Octave Motion", ArpOctaveMotionTable);
const ArpStepsPerBeatParameterDescriptor ParamDescArpStepsPerBeat("Arp Steps Per Beat", ArpStepsPerBeatTable);
const ArpToneModeParameterDescriptor ParamDescArpToneMode("Arp Tone Mode", ArpToneModeTable);
const ArpFixedMotionParameterDescriptor ParamDescArpFixedMotion("Arp Fixed Motion", ArpFixedMotionTable);
const ArpModeParameterDescriptor ParamDescArpMode("Arp Mode", ArpModeTable);
// This one takes no table from here; its names and stored values come with its class.
const TempoResolutionParameterDescriptor ParamDescArpResolution("Arp Resolution", true);

// name, range, plus sign, modulatable, smoothed
const ScaledValueParameterDescriptor<1> ParamDescLength("Arp Length", 1.0f, 64.0f, false, true, true);
const ScaledValueParameterDescriptor<1> ParamDescVelocity("Arp Velocity", 0.0f, 127.0f, false, true, true);
// Same range and smoothing as "Arp Velocity"; only the modulatable flag differs.
const ScaledValueParameterDescriptor<1> ParamDescVelocityNonMod("Arp Velocity Non Mod", 0.0f, 127.0f, false, false,
                                                                true);
// The range has two signs, so positive values are shown with a plus. Unlike the step modulation
// below, flam cannot be modulated.
const ScaledValueParameterDescriptor<1> ParamDescFlam("Arp Flam", -99.0f, 99.0f, true, false, true);
const ScaledValueParameterDescriptor<1> ParamDescStepMod("Arp Step Mod", -64.0f, 64.0f, true, true, true);
// name, range, modulation range, modulatable, intensity limit and taper (unused without modulation)
const PitchTuneParameterDescriptorTemplate<1> ParamDescNonModulatableArpPitch("Arp Step Pitch", -4800, 4800, -4800,
                                                                               4800, false, 0, 1);
} // namespace ArpeggiatorSlotDescriptors
} // namespace Calliven

// Named by the linker for every program that links the library (core/CMakeLists.txt).
extern "C" const char CallivenArpeggiatorSlotDescriptorsLinked = 1;
