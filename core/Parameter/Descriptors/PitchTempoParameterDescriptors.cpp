// Pitch, MIDI, tempo and list descriptors; see PitchTempoParameterDescriptors.h.
#include "Parameter/Descriptors/PitchTempoParameterDescriptors.h"

#include "Parameter/DecimalNumberParameterTextConverter.h"
#include "Parameter/Descriptors/DescriptorText.h"

#include <Poco/NumberFormatter.h>
#include <Poco/NumberParser.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace Calliven
{
namespace
{
// Index of a key name ("C" .. "B", sharps as "#") at the start of upper-cased text, and the
// length of the name; -1 when the text starts with no key name. E# and B# are no names.
int PitchTempoKeyIndex(const std::string& text, size_t& nameLength)
{
    // Each letter's position is its semitone above C, and the spaces hold the places of the
    // sharps: C is at 0, E at 4, F at 5, B at 11.
    static const char kNaturals[] = "C D EF G A B";
    if (text.empty())
        return -1;
    const char* found = std::strchr(kNaturals, text[0]);
    // A space would match one of the gaps in the table, and strchr also finds the terminating
    // zero, so both need rejecting apart from the null result.
    if (found == nullptr || text[0] == ' ' || text[0] == '\0')
        return -1;
    const int natural = static_cast<int>(found - kNaturals);
    if (text.size() > 1 && text[1] == '#')
    {
        // There is no gap after E or B: adding one would turn E# into 5, which is F, and B# into
        // 12, past the end of KeySignatureName.
        if (text[0] == 'E' || text[0] == 'B')
            return -1;
        nameLength = 2;
        // A sharp sits in the gap right after its natural, so "F#" gives 5 + 1 = 6.
        return natural + 1;
    }
    nameLength = 1;
    return natural;
}
} // namespace

// Indexed by semitone above C, in step with the numbers PitchTempoKeyIndex returns; both the MIDI
// key and the key signature texts read it.
const char* const KeySignatureName[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};

MidiKeyParameterDescriptor::MidiKeyParameterDescriptor(const char* name, int min, int max, bool canModulate)
    : BasicParameterDescriptor(name, min, max, nullptr, TypeNumericInt, nullptr, canModulate, false)
{
}

std::string MidiKeyParameterDescriptor::ConvertValueToText(const ParameterValue& value) const
{
    // Key 12 is C0, so the count starts there. The subtraction is done in 64 bits because it would
    // overflow an int near the lowest value.
    const long long n = static_cast<long long>(value.GetInt()) - 12;
    // Plain division truncates toward zero, which would put key 11 (n = -1) in octave 0 with name
    // index -1. Rounding down gives octave -1 and index 11, so the text is "B-1".
    const long long octave = n >= 0 ? n / 12 : -((-n + 11) / 12); // floor(n / 12)
    return std::string(KeySignatureName[n - 12 * octave]) + Poco::NumberFormatter::format(static_cast<Poco::Int64>(octave));
}

// Accepts a key name with an octave or a bare key number. "F#3" gives 12 + 6 + 36 = 54 and "64"
// gives 64, while text that fits neither form gives 60, which is C4.
ParameterValue MidiKeyParameterDescriptor::ConvertTextToValue(const std::string& text) const
{
    // PitchTempoKeyIndex knows capitals only and looks at the very first character, so " c#3 " has
    // to be cleaned before the call.
    const std::string cleaned = DescriptorText::TrimAndUpperCase(text);
    size_t nameLength = 0;
    const int key = PitchTempoKeyIndex(cleaned, nameLength);
    Poco::Int64 parsed = 0;
    // Keys are not clipped to the descriptor's range here (the parameter clips when it is set);
    // only to the 32-bit range a value can hold.
    if (key < 0)
        return ParameterValue(
            DescriptorText::SaturateToInt(Poco::NumberParser::tryParse64(cleaned, parsed, ',') ? parsed : 60));
    // What follows the name must parse as a whole number, so a name without an octave, such as
    // "C", also ends up as 60.
    if (!Poco::NumberParser::tryParse64(cleaned.substr(nameLength), parsed, ','))
        return ParameterValue(60);
    // Beyond 2^32 octaves every key saturates; the product cannot overflow 64 bits then.
    const long long octave = std::clamp<long long>(parsed, -(1LL << 32), 1LL << 32);
    return ParameterValue(DescriptorText::SaturateToInt(12 + key + 12 * octave));
}

MidiKeyParameterDescriptor MidiKeyParameterDescriptor::StandardRangeInstance("Standard Midi Key", 0, 127, true);
MidiKeyParameterDescriptor MidiKeyParameterDescriptor::NonModulatableStandardRangeInstance(
    "Non-Modulatable Standard Midi Key", 0, 127, false);

// The range 0 to 11 matches the indices of KeySignatureName.
KeySignatureParameterDescriptor::KeySignatureParameterDescriptor(const char* name)
    : BasicParameterDescriptor(name, 0, 11, nullptr, TypeNumericInt, nullptr, false, false)
{
}

std::string KeySignatureParameterDescriptor::ConvertValueToText(const ParameterValue& value) const
{
    const int key = value.GetInt();
    return key >= 0 && key < 12 ? KeySignatureName[key] : "";
}

// Only the start of the text counts: "F#4" gives 6 and the rest is ignored. Text without a key
// name, including a bare number, gives 0, the key C.
ParameterValue KeySignatureParameterDescriptor::ConvertTextToValue(const std::string& text) const
{
    size_t nameLength = 0;
    const int key = PitchTempoKeyIndex(DescriptorText::TrimAndUpperCase(text), nameLength);
    return ParameterValue(key < 0 ? 0 : key);
}

KeySignatureParameterDescriptor
    KeySignatureParameterDescriptor::NonModulatableKeySignatureInstance("Non-Modulatable Key Signature");

std::string MidiChannelParameterDescriptor::ParameterTextConverter::ConvertValueToText(int value) const
{
    // Without this case -1 would be displayed as channel "0".
    if (value == -1)
        return "None";
    // Widened before adding one, so the largest int does not overflow.
    return Poco::NumberFormatter::format(static_cast<Poco::Int64>(value) + 1);
}

int MidiChannelParameterDescriptor::ParameterTextConverter::ConvertTextToValue(const std::string& text) const
{
    // The comparison is exact, including case; other text goes through the base number parser and
    // is shifted down by one, so "16" becomes 15.
    if (text == "None")
        return -1;
    // The base saturates at the 32-bit range; the minus one stays inside it.
    const long long channel = static_cast<long long>(IntegerNumberParameterTextConverter<false>::ConvertTextToValue(text)) - 1;
    return static_cast<int>(std::max<long long>(channel, std::numeric_limits<int>::min()));
}

// The instances below pass this object's address to their base class. Its constexpr constructor
// lets it be initialised before any dynamic initialisation runs.
const MidiChannelParameterDescriptor::ParameterTextConverter MidiChannelParameterDescriptor::sParameterTextConverter;

// The minimum decides whether "None" is in range: -1 admits it, 0 does not. The highest channel is
// fixed at 15, displayed as 16.
MidiChannelParameterDescriptor::MidiChannelParameterDescriptor(const char* name, int min)
    : BasicParameterDescriptor(name, min, 15, &sParameterTextConverter, TypeNumericInt, nullptr, false, false)
{
}

MidiChannelParameterDescriptor MidiChannelParameterDescriptor::Instance("MIDI Channel", 0);
MidiChannelParameterDescriptor MidiChannelParameterDescriptor::NullableInstance("Nullable MIDI Channel", -1);

// The range leaves out 0 because a MIDI note-on with velocity 0 acts as a note-off.
VelocityParameterDescriptor VelocityParameterDescriptor::ModulatableInstance(
    "Modulatable Velocity", 1, 127, &IntegerNumberParameterTextConverter<false>::Instance, nullptr, true, false);
VelocityParameterDescriptor VelocityParameterDescriptor::NonModulatableInstance(
    "Non-Modulatable Velocity", 1, 127, &IntegerNumberParameterTextConverter<false>::Instance, nullptr, false, false);

BoolParameterDescriptor::BoolParameterDescriptor(const char* name, bool canModulate)
    : BasicParameterDescriptor(name, 0, 1, nullptr, TypeToggle, nullptr, canModulate, false)
{
}

// A value that is not an integer reads as "Off", like 0. An integer other than 0 and 1 gives an
// empty text.
std::string BoolParameterDescriptor::ConvertValueToText(const ParameterValue& value) const
{
    if (value.GetType() != ParameterValue::Int32Type || value.GetInt() == 0)
        return "Off";
    return value.GetInt() == 1 ? "On" : "";
}

BoolParameterDescriptor BoolParameterDescriptor::ModulatableInstance("Bool Modulatable", true);
BoolParameterDescriptor BoolParameterDescriptor::NonModulatableInstance("Bool Non-Modulatable", false);

// Not modulatable but smoothed, the reverse of the IntegerParameterDescriptor arguments' usual
// pairing with toggles and lists here.
CrossfadeShapeParameterDescriptor::CrossfadeShapeParameterDescriptor(const char* name)
    : IntegerParameterDescriptor(name, -100, 100, &IntegerNumberParameterTextConverter<true>::Instance, nullptr, false,
                                 true)
{
}

// The three named shapes are matched exactly; a neighbour such as 99 is displayed as a number.
std::string CrossfadeShapeParameterDescriptor::ConvertValueToText(const ParameterValue& value) const
{
    const int shape = value.GetInt(); // non-integers count as 0
    if (shape == -100)
        return "Log";
    if (shape == 0)
        return "Linear";
    if (shape == 100)
        return "Exp";
    return IntegerNumberParameterTextConverter<true>::Instance.ConvertValueToText(shape);
}

// The words may stand anywhere in the text but must match in case, and they are tried before the
// number. Text with none of them is parsed as a decimal, so "33.4" becomes 33.
ParameterValue CrossfadeShapeParameterDescriptor::ConvertTextToValue(const std::string& text) const
{
    if (text.find("Log") != std::string::npos)
        return ParameterValue(-100);
    if (text.find("Linear") != std::string::npos)
        return ParameterValue(0);
    if (text.find("Exp") != std::string::npos)
        return ParameterValue(100);
    // Divisor 1: the number rounded to nearest (ties to even), checked on the way to int.
    static const DecimalNumberParameterTextConverter kCrossfadeNumber(1, false);
    ParameterValue value(kCrossfadeNumber.ConvertTextToValue(text));
    // The parsed number can lie outside the range, so it is clipped here, unlike in the MIDI key
    // parser; the word results already lie within it.
    ClipValue(value);
    return value;
}

CrossfadeShapeParameterDescriptor CrossfadeShapeParameterDescriptor::CrossfadeShapeInstance("Crossfade Shape");

// Sorted by duration, shortest first after "Off": a 1/4 triplet (1/6 of a whole note) comes before
// a dotted 1/8 (3/16). A value is an index into this list, so the order must stay in step with the
// storage table below.
const char* const NoteLengthNames[25] = {
    "Off",           "1/32 triplet", "1/64 dotted",  "1/32",          "1/16 triplet",     "1/32 dotted", "1/16",
    "1/8 triplet",   "1/16 dotted",  "1/8",          "1/4 triplet",   "1/8 dotted",       "1/4",         "1/2 triplet",
    "1/4 dotted",    "1/2",          "Whole triplet", "1/2 dotted",   "Whole",            "Breve triplet",
    "Whole dotted",  "Breve",        "2x Breve triplet", "Breve dotted", "2x Breve"};
// Also sorted from shortest to longest, and matched by position with the storage table of
// TempoResolutionParameterDescriptor.
const char* const TempoResolutionNames[8] = {"1/32 triplet", "1/32",        "1/16 triplet", "1/16",
                                             "1/8 triplet",  "1/8",         "1/4 triplet",  "1/4"};
// The position is the lane type number used by IsValidValue and SetLaneTypeOffered, so the length
// must equal kNumLaneTypes.
const char* const RhythmicStepGeneratorLaneTypeNames[14] = {
    "Off",   "YR6",   "QL7",             "Sample",                   "Pitch",
    "Step Sequencer", "Vector EG",       "Volume",                   "Gate",
    "Shape", "Fixed Mod Pitch", "Fixed Mod Step Sequencer", "Fixed Mod Zel 4100 Sequencer", "Fixed Mod Pitch Zel 4100"};

// Entry i is the stored enum value for NoteLengthNames[i]: "1/4" at index 12 is stored as 3 and
// "Whole" at index 18 as 0. Moving a name without its entry changes what stored values mean.
const NoteLengthParameterDescriptor::StorageConverter NoteLengthParameterDescriptor::sStorageConverter{
    20, 19, 25, 9, 8, 21, 7, 6, 10, 5, 4, 11, 3, 2, 13, 1, 15, 14, 0, 23, 16, 17, 24, 22, 18};

// A minIndex of 1 shuts out "Off" without shifting the other indices, so both variants can share
// one name list and one storage table.
NoteLengthParameterDescriptor::NoteLengthParameterDescriptor(const char* name, int minIndex)
    : FixedStringListParameterDescriptor(name, NoteLengthNames, 25, &sStorageConverter, true, minIndex)
{
}

NoteLengthParameterDescriptor NoteLengthParameterDescriptor::OffAllowedInstance("Note Length", 0);
NoteLengthParameterDescriptor NoteLengthParameterDescriptor::OffDisallowedInstance("Note Length", 1);

// The values fall as the index rises, except for "1/4 triplet": index 6 is stored as 7, while
// "1/4" at index 7 is stored as 0.
const TempoResolutionParameterDescriptor::StorageConverter TempoResolutionParameterDescriptor::sStorageConverter{
    6, 5, 4, 3, 2, 1, 7, 0};

TempoResolutionParameterDescriptor::TempoResolutionParameterDescriptor(const char* name, bool canModulate)
    : FixedStringListParameterDescriptor(name, TempoResolutionNames, 8, &sStorageConverter, canModulate, 0)
{
}

// Stored values differ from the indices and have a gap: "QL7" at index 2 is stored as 51, "Sample"
// at index 3 as 55.
const ValueLaneTypeParameterDescriptor::StorageConverter ValueLaneTypeParameterDescriptor::sStorageConverter{
    0, 50, 51, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65};

ValueLaneTypeParameterDescriptor::ValueLaneTypeParameterDescriptor(const char* name)
    : FixedStringListParameterDescriptor(name, RhythmicStepGeneratorLaneTypeNames, kNumLaneTypes, &sStorageConverter,
                                         false, 0)
{
    // The other flags start as false, so a new descriptor accepts only "Off" among the integers
    // until its owner calls SetLaneTypeOffered.
    mLaneTypeOffered[0].store(true);
}

bool ValueLaneTypeParameterDescriptor::IsValidValue(const ParameterValue& value) const
{
    if (value.GetType() != ParameterValue::Int32Type)
        return true;
    const int laneType = value.GetInt();
    // This bounds check has to come before the array access below.
    if (laneType < 0 || laneType >= kNumLaneTypes)
        return false;
    // Relaxed order makes the flag itself free of data races but orders no other memory, so a
    // reader must not take it as a signal that other data is ready.
    return mLaneTypeOffered[laneType].load(std::memory_order_relaxed);
}

void ValueLaneTypeParameterDescriptor::SetLaneTypeOffered(int laneType, bool offered)
{
    // Starting at 1 keeps the flag of "Off" as the constructor set it, so no caller can withdraw
    // that type.
    if (laneType >= 1 && laneType < kNumLaneTypes)
        mLaneTypeOffered[laneType].store(offered, std::memory_order_relaxed);
}

const char* const BPMParameterDescriptors::SyncSwitchTable[3] = {"Off", "System Tempo", "BPM"};
// Here index and stored value are the same, but the table must still follow the order of
// SyncSwitchTable.
const BPMParameterDescriptors::SyncSwitchStorageConverter BPMParameterDescriptors::sSyncSwitchStorageConverter{0, 1, 2};
// Tempo is held in hundredths, so the limits become 4000 and 30000 and 120.5 bpm is held as 12050.
BPMParameterDescriptors::BPMParameterDescriptor BPMParameterDescriptors::BPMInstance("BPM", 40.0f, 300.0f, false, true,
                                                                                     false);
BPMParameterDescriptors::SyncSwitchParameterDescriptor BPMParameterDescriptors::BPMMidiSwitchInstance(
    "BPM Midi Switch", SyncSwitchTable, 3, &sSyncSwitchStorageConverter, false, 0);
// Starts at index 1, so the base note cannot be "Off".
NoteLengthParameterDescriptor BPMParameterDescriptors::BaseNoteInstance("Note Length", 1);
// With a scale of 1 the held integer is the displayed number itself, from 1 to 32.
BPMParameterDescriptors::TimesParameterDescriptor BPMParameterDescriptors::TimesInstance("Times", 1.0f, 32.0f, false,
                                                                                         true, true);
} // namespace Calliven
