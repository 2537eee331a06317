// Level, pan, percent and wet/dry descriptors; see LevelParameterDescriptors.h.
#include "Parameter/Descriptors/LevelParameterDescriptors.h"

#include "Parameter/Descriptors/DescriptorText.h"

#include <Poco/NumberFormatter.h>
#include <Poco/NumberParser.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace Calliven
{
using DescriptorText::SaturateToInt;
using DescriptorText::TrimAndUpperCase;

// Defines how levels, pan, percentages and wet/dry balances are shown, parsed, stored and laid out
// on a fader. Gains are integers in tenths of a dB, and the value -850 stands for silence, which
// the text and storage converters treat apart from ordinary levels. Each minus-infinity gain
// descriptor owns its taper and converters and installs them on itself, whereas pan and wet/dry
// descriptors point to shared static converters. The static instances at the end of each group are
// built from these classes.
GainControlTaper::GainControlTaper(const ParameterDescriptor& descriptor, float maxDb)
{
    AddBreakPoint(0.0f, ParameterValue(descriptor.GetMinValue()), 0.0f);
    // Positions are fractions of the fader travel and values tenths of a dB. With a maximum of 0
    // dB, the middle of the fader lies halfway between -400 and -60, so linear interpolation gives
    // -230, or -23 dB. With a maximum of 6 dB the middle is a break point of its own at -6 dB.
    if (maxDb <= 3.0f)
    {
        AddBreakPoint(0.15f, ParameterValue(-400), 0.0f);
        AddBreakPoint(0.85f, ParameterValue(-60), 0.0f);
    }
    else
    {
        AddBreakPoint(0.14f, ParameterValue(-240), 0.0f);
        AddBreakPoint(0.5f, ParameterValue(-60), 0.0f);
        AddBreakPoint(0.71f, ParameterValue(0), 0.0f);
    }
    AddBreakPoint(1.0f, ParameterValue(descriptor.GetMaxValue()), 0.0f);
}

std::string GainParameterTextConverter::ConvertValueToText(int value) const
{
    // The comparison includes lower values too, so -900 also reads "-Inf", while -849 is still
    // shown as "-84.9".
    if (value <= MinusInfinityGainDecibelParameterDescriptor::kMinusInfinity)
        return "-Inf";
    return DecimalNumberParameterTextConverter::ConvertValueToText(value);
}

int GainParameterTextConverter::ConvertTextToValue(const std::string& text) const
{
    const std::string cleaned = TrimAndUpperCase(text);
    if (cleaned == "-INF")
        return MinusInfinityGainDecibelParameterDescriptor::kMinusInfinity;
    return DecimalNumberParameterTextConverter::ConvertTextToValue(cleaned);
}

ParameterValue GainStorageConverter::ConvertValueToStorage(const ParameterDescriptor&, const ParameterValue& value) const
{
    // The fallback for a value of another type is 0 dB, that is unity gain and not silence.
    if (value.GetType() != ParameterValue::Int32Type)
        return ParameterValue(0.0f);
    // The units differ on the two sides: -850 is in tenths of a dB, while -1000.0 is in whole dB.
    // An ordinary level is just divided, so -60 is stored as -6.0.
    if (value.GetInt() <= MinusInfinityGainDecibelParameterDescriptor::kMinusInfinity)
        return ParameterValue(-1000.0f); // Gain.MINUS_INFINITY_THRESHOLD_DB
    return ParameterValue(static_cast<float>(value.GetInt()) / 10.0f);
}

ParameterValue GainStorageConverter::ConvertValueFromStorage(const ParameterDescriptor& descriptor,
                                                             const ParameterValue& stored) const
{
    return ScaledValueParameterDescriptorSupport<10>::sParameterStorageConverter.ConvertValueFromStorage(descriptor,
                                                                                                         stored);
}

// The base is built first, with the range -85.0 to maxDb in dB, which becomes -850 upwards in
// tenths. The taper reads that range through *this, so it has to be a member initialised after the
// base. The converters are members as well and do not exist while the base is being built, which
// is why they are installed in the body.
MinusInfinityGainDecibelParameterDescriptor::MinusInfinityGainDecibelParameterDescriptor(const char* name, float maxDb,
                                                                                         bool canModulate)
    : GainDecibelParameterDescriptorBase(name, kMinusInfinity / 10.0f, maxDb, true, canModulate, true),
      mGainControlTaper(*this, maxDb)
{
    SetTextConverter(&mGainParameterTextConverter);
    SetStorageConverter(&mGainStorageConverter);
    // Null when canModulate is false, as no intensity descriptor was built then.
    if (ModulationIntensityParameterDescriptor* intensity = GetMutableModulationIntensityDescriptor())
    {
        // Intensities are plain tenths of a dB: no minus infinity in their text or storage.
        intensity->SetTextConverter(&mIntensityTextConverter);
        intensity->SetStorageConverter(&ScaledValueParameterDescriptorSupport<10>::sParameterStorageConverter);
    }
}

// A maximum of 0 dB gives the integers -850 to 0 and selects the taper branch for maxima up to 3
// dB.
VolumeParameterDescriptor VolumeParameterDescriptor::Instance("Volume Decibel", 0.0f, true);

MinusInfinityGainDecibelParameterDescriptor EQMajorParameterDescriptors::TrimInstance("EQ Trim Major Range", 0.0f, true);
MinusInfinityGainDecibelParameterDescriptor
    EQMajorParameterDescriptors::NonModulatableTrimInstance("EQ Trim Major Range Non-Mod", 0.0f, false);
// Scaled by ten, the Q range 0.5 to 10.0 is held as the integers 5 to 100.
EQMajorParameterDescriptors::QParameterDescriptor EQMajorParameterDescriptors::QInstance("EQ Q Major Range", 0.5f, 10.0f,
                                                                                         false, true, true);
EQMajorParameterDescriptors::QParameterDescriptor
    EQMajorParameterDescriptors::NonModulatableQInstance("EQ Q Major Range Non-Mod", 0.5f, 10.0f, false, false, true);
GainDecibelParameterDescriptor EQMajorParameterDescriptors::GainInstance("EQ Gain Major Range", -18.0f, 18.0f, true,
                                                                         true, true);
GainDecibelParameterDescriptor EQMajorParameterDescriptors::NonModulatableGainInstance("EQ Gain Major Range Non-Mod",
                                                                                       -18.0f, 18.0f, true, false, true);

std::string PanParameterTextConverter::ConvertValueToText(int value) const
{
    // The sign moves into the letter, so -50 becomes "L50". Widening to 64 bits first keeps the
    // negation from overflowing for the most negative int.
    if (value < 0)
        return "L" + Poco::NumberFormatter::format(-static_cast<long long>(value));
    if (value > 0)
        return "R" + Poco::NumberFormatter::format(value);
    return "C0";
}

int PanParameterTextConverter::ConvertTextToValue(const std::string& text) const
{
    const std::string cleaned = TrimAndUpperCase(text);
    if (cleaned == "C0")
        return 0;
    Poco::Int64 parsed = 0;
    // The letter supplies the sign: "l50" is cleaned to "L50", the rest parses as 50 and the
    // result is -50. A letter with no number after it gives the centre, 0.
    if (!cleaned.empty() && (cleaned[0] == 'L' || cleaned[0] == 'R'))
    {
        if (!Poco::NumberParser::tryParse64(cleaned.substr(1), parsed, ','))
            return 0;
        // Pan values are small: clamp before negating so that no 64-bit value overflows.
        const long long magnitude = std::clamp<long long>(parsed, -1000000, 1000000);
        return SaturateToInt(cleaned[0] == 'L' ? -magnitude : magnitude);
    }
    // Without a letter the number's own sign decides, so "-30" means 30 to the left. The result is
    // limited to the int range only, not to the pan range of -100 to 100.
    if (!Poco::NumberParser::tryParse64(cleaned, parsed, ','))
        return 0;
    return SaturateToInt(parsed);
}

const PanParameterTextConverter PanParameterDescriptor::sParameterTextConverter;

// Pan is held unscaled, hence the storage support with a factor of 1.
PanParameterDescriptor::PanParameterDescriptor(bool canModulate)
    : BasicParameterDescriptor("Pan", -100, 100, &sParameterTextConverter, TypeNumericInt,
                               &ScaledValueParameterDescriptorSupport<1>::sParameterStorageConverter, canModulate, true)
{
}

PanParameterDescriptor PanParameterDescriptor::Instance(true);
PanParameterDescriptor PanParameterDescriptor::NonModulatableInstance(false);

// The three flags are plus sign, modulation and smoothing, in that order. A modulatable instance
// and its non-modulatable twin carry the same name, so the name alone does not tell them apart.
#define CALLIVEN_PERCENT_INSTANCES(ClassName, Name, Scale)                                                             \
    ClassName ClassName::SignedInstance(Name " Signed", -Scale, Scale, true, true, true);                             \
    ClassName ClassName::SignedNonModulatableInstance(Name " Signed", -Scale, Scale, true, false, true);              \
    ClassName ClassName::UnsignedInstance(Name " Unsigned", 0.0f, Scale, false, true, true);                          \
    ClassName ClassName::UnsignedNonModulatableInstance(Name " Unsigned", 0.0f, Scale, false, false, true);
// The scale is in display units, so it is 100 for all three classes; the integer ranges differ,
// with signed limits of 100, 1000 and 10000.
CALLIVEN_PERCENT_INSTANCES(PercentParameterDescriptor, "Percent", 100.0f)
CALLIVEN_PERCENT_INSTANCES(PercentTenthsParameterDescriptor, "PercentTenths", 100.0f)
CALLIVEN_PERCENT_INSTANCES(PercentHundredthsParameterDescriptor, "PercentHundredths", 100.0f)
#undef CALLIVEN_PERCENT_INSTANCES

std::string WetDryPercentParameterDescriptor::WetDryPercentParameterTextConverter::ConvertValueToText(int value) const
{
    if (value == -100)
        return "-Wet";
    if (value == 0)
        return "Dry";
    if (value == 100)
        return "Wet";
    // The dry share is what the magnitude leaves of 100, so 30 gives "30:70" and -30 gives
    // "-30:70".
    const long long dry = 100 - std::llabs(static_cast<long long>(value));
    return Poco::NumberFormatter::format(value) + ":" + Poco::NumberFormatter::format(static_cast<Poco::Int64>(dry));
}

int WetDryPercentParameterDescriptor::WetDryPercentParameterTextConverter::ConvertTextToValue(const std::string& text) const
{
    const std::string cleaned = TrimAndUpperCase(text);
    if (cleaned == "DRY")
        return 0;
    if (cleaned == "WET")
        return 100;
    if (cleaned == "-WET")
        return -100;
    const char* begin = cleaned.c_str();
    char* end = nullptr;
    errno = 0;
    // Parsing stops at the first character that is not part of the number, so "30:70" yields 30
    // and the dry share is ignored. This lets the converter read back its own texts.
    const long long parsed = std::strtoll(begin, &end, 10);
    // An unmoved end pointer means no number was found, which is different from a parsed 0.
    if (end == begin)
        return 50;
    return SaturateToInt(parsed); // strtoll saturates on overflow
}

const WetDryPercentParameterDescriptor::WetDryPercentParameterTextConverter
    WetDryPercentParameterDescriptor::sParameterTextConverter;
const ScaledFloatParameterStorageConverter<1> WetDryPercentParameterDescriptor::sParameterStorageConverter;

WetDryPercentParameterDescriptor::WetDryPercentParameterDescriptor(const char* name, int min, int max)
    : BasicParameterDescriptor(name, min, max, &sParameterTextConverter, TypeNumericInt, &sParameterStorageConverter,
                               true, true)
{
}

// Both instances share one converter that does not know their range, so "-Wet" parses as -100 for
// the unipolar one too.
WetDryPercentParameterDescriptor WetDryPercentParameterDescriptor::UnipolarInstance("Wet/Dry Unipolar", 0, 100);
WetDryPercentParameterDescriptor WetDryPercentParameterDescriptor::BipolarInstance("Wet/Dry Bipolar", -100, 100);
} // namespace Calliven
