// The shared descriptors of the arpeggiator slot's settings: the slot type ("Off" or
// "Standard") and every standard-arpeggiator setting, each with its range or value list,
// text and stored form in VellProtocolMessage::DynamicArpeggiator and its sub-messages.
// File-level statics, registered before main, never owned by a parameter.
#pragma once

#include "Bank/Arpeggiator.pb.h"
#include "Parameter/Descriptors/PitchTempoParameterDescriptors.h"
#include "Parameter/Descriptors/ScaledValueParameterDescriptor.h"
#include "Parameter/FixedStringListParameterDescriptor.h"
#include "Parameter/TableMappingStorageConverter.h"
#include "SubRate/Components/PitchMod/PitchModParamDescriptors.h"

namespace Calliven
{
/** The slot's kind: no arpeggiator, or a standard one. */
enum class DynamicArpeggiatorType
{
    Off = 0,
    Standard = 1
};

extern const char* const ArpeggiatorTypeNames[2];

/** "Arpeggiator Type", stored as the case of DynamicArpeggiator's oneof: "Off" as no member
    (0), "Standard" as arpeggiator_standard (10). Any other case, the note repeater's 11
    included, recalls "Off". Not modulatable. */
class ParameterDescriptorArpeggiatorType : public FixedStringListParameterDescriptor
{
public:
    using StorageConverter = TableMappingStorageConverter<VellProtocolMessage::DynamicArpeggiator::ArpeggiatorTypeCase,
                                                          DynamicArpeggiatorType, 2, 0>;
    ParameterDescriptorArpeggiatorType();

    static const StorageConverter sStorageConverter;
};

extern const ParameterDescriptorArpeggiatorType sParamDescArpeggiatorType;

namespace ArpeggiatorSlotDescriptors
{
// List indices of the standard arpeggiator's value lists.
enum class ArpOctave { One, Two, Three, Four };
enum class ArpType { AsPlayed, AsPlayedFill, RunningUp, UpAndDown };
enum class ArpOctaveMotion { Up, Down, Both, Parallel };
enum class ArpStepsPerBeat { X1, X2, X4 };
enum class ArpToneMode { Normal, Fixed };
enum class ArpFixedMotion { AsPlayed, AllTones };
enum class ArpMode { Up, Down, Alt1, Alt2, Random };

extern const char* const ArpOctaveTable[4];
extern const char* const ArpTypeTable[4];
extern const char* const ArpOctaveMotionTable[4];
extern const char* const ArpStepsPerBeatTable[3];
extern const char* const ArpToneModeTable[2];
extern const char* const ArpFixedMotionTable[2];
extern const char* const ArpModeTable[5];

/** A value list stored as the message enum through its own table (sStorageConverter, one
    per list); a stored value that no entry equals recalls index 0. Not modulatable. */
template <typename MessageEnum, typename ObjectEnum, int N>
class ArpListParameterDescriptor : public FixedStringListParameterDescriptor
{
public:
    using StorageConverter = TableMappingStorageConverter<MessageEnum, ObjectEnum, N, 0>;

    ArpListParameterDescriptor(const char* name, const char* const (&strings)[N])
        : FixedStringListParameterDescriptor(name, strings, N, &sStorageConverter, false, 0)
    {
    }

    static const StorageConverter sStorageConverter;
};

using ArpOctaveParameterDescriptor = ArpListParameterDescriptor<VellProtocolMessage::Arpeggiator_Octave, ArpOctave, 4>;
using ArpTypeParameterDescriptor =
    ArpListParameterDescriptor<VellProtocolMessage::ArpeggiatorPatternParams_Type, ArpType, 4>;
using ArpOctaveMotionParameterDescriptor =
    ArpListParameterDescriptor<VellProtocolMessage::ArpeggiatorPatternParams_OctaveMotion, ArpOctaveMotion, 4>;
using ArpStepsPerBeatParameterDescriptor =
    ArpListParameterDescriptor<VellProtocolMessage::ArpeggiatorPatternParams_StepsPerBeat, ArpStepsPerBeat, 3>;
using ArpToneModeParameterDescriptor =
    ArpListParameterDescriptor<VellProtocolMessage::ArpeggiatorPatternParams_ToneMode, ArpToneMode, 2>;
using ArpFixedMotionParameterDescriptor =
    ArpListParameterDescriptor<VellProtocolMessage::ArpeggiatorFixedNoteParams_FixedMotion, ArpFixedMotion, 2>;
/** The enum's MODE_TRIGGER, MODE_PATTERN and MODE_MANUAL have no entry and recall "Up". */
using ArpModeParameterDescriptor = ArpListParameterDescriptor<VellProtocolMessage::Arpeggiator_Mode, ArpMode, 5>;

// Each list's table, defined in ArpeggiatorSlotDescriptors.cpp.
template <>
const ArpOctaveParameterDescriptor::StorageConverter ArpOctaveParameterDescriptor::sStorageConverter;
template <>
const ArpTypeParameterDescriptor::StorageConverter ArpTypeParameterDescriptor::sStorageConverter;
template <>
const ArpOctaveMotionParameterDescriptor::StorageConverter ArpOctaveMotionParameterDescriptor::sStorageConverter;
template <>
const ArpStepsPerBeatParameterDescriptor::StorageConverter ArpStepsPerBeatParameterDescriptor::sStorageConverter;
template <>
const ArpToneModeParameterDescriptor::StorageConverter ArpToneModeParameterDescriptor::sStorageConverter;
template <>
const ArpFixedMotionParameterDescriptor::StorageConverter ArpFixedMotionParameterDescriptor::sStorageConverter;
template <>
const ArpModeParameterDescriptor::StorageConverter ArpModeParameterDescriptor::sStorageConverter;

extern const ArpOctaveParameterDescriptor ParamDescArpOctave;              // "Arp Octave"
extern const ArpTypeParameterDescriptor ParamDescArpType;                  // "Arp Type"
extern const ArpOctaveMotionParameterDescriptor ParamDescArpOctaveMotion;  // "Arp Octave Motion"
extern const ArpStepsPerBeatParameterDescriptor ParamDescArpStepsPerBeat;  // "Arp Steps Per Beat"
extern const ArpToneModeParameterDescriptor ParamDescArpToneMode;          // "Arp Tone Mode"
extern const ArpFixedMotionParameterDescriptor ParamDescArpFixedMotion;    // "Arp Fixed Motion"
extern const ArpModeParameterDescriptor ParamDescArpMode;                  // "Arp Mode"
/** "Arp Resolution": TempoResolutionNames stored as TempoResolution; unknown recalls "1/8". */
extern const TempoResolutionParameterDescriptor ParamDescArpResolution;

// Integers stored as floats of the value.
extern const ScaledValueParameterDescriptor<1> ParamDescLength;          // "Arp Length", 1 .. 64
extern const ScaledValueParameterDescriptor<1> ParamDescVelocity;        // "Arp Velocity", 0 .. 127
extern const ScaledValueParameterDescriptor<1> ParamDescVelocityNonMod;  // "Arp Velocity Non Mod"
extern const ScaledValueParameterDescriptor<1> ParamDescFlam;            // "Arp Flam", -99 .. +99
extern const ScaledValueParameterDescriptor<1> ParamDescStepMod;         // "Arp Step Mod", -64 .. +64
/** "Arp Step Pitch": -4800 .. 4800 hundredths of a semitone, shown as "+12.50" semitones. */
extern const PitchTuneParameterDescriptorTemplate<1> ParamDescNonModulatableArpPitch;
} // namespace ArpeggiatorSlotDescriptors
} // namespace Calliven
