// Time, frequency and exponential-intensity descriptors; see TimeFrequencyParameterDescriptors.h.
#include "Parameter/Descriptors/TimeFrequencyParameterDescriptors.h"

#include "Object/ServerObject.h"
#include "Parameter/Descriptors/LevelParameterDescriptors.h"
#include "SubRate/Modulation/ModulationContext.h"
#include "Util/VectorKernel.h"

#include <Poco/NumberFormatter.h>
#include <Poco/NumberParser.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>

namespace Calliven
{
namespace
{
// One exponential taper value: rint(N x (c e^((L0 + t (L1 - L0)) / e) - 1)), mirrored when
// negative. Single precision throughout.
int TimeFrequencyTaperValue(int scale, float shape, float l0, float l1, float t, bool negative)
{
    // With l0 = ln((a + 1) / shape) and l1 = ln((b + 1) / shape) the shape cancels, apart from
    // rounding, and the curve is the geometric mix (a + 1)^(1 - t) x (b + 1)^t. For 20..20000 at
    // scale 1 and t = 0.5 that is sqrt(21 x 20001) = 648.1, so the break point is 647.
    const float curve = shape * std::exp(l0 + t * (l1 - l0));
    const float value = negative ? 1.0f - curve : curve - 1.0f;
    return ParameterValue::SaturateFloatToInt32(std::nearbyint(static_cast<float>(scale) * value));
}

// floor or ceil of k x log2(x) for a positive x (anything else counts as 1e-9), clamped to
// the 32-bit range.
int TimeFrequencyOctaves(double k, double x, bool roundUp)
{
    // The substitute also catches infinities and NaN, so log2 sees a positive finite number. With
    // k = 1000 the smallest argument gives about -29897.4 units.
    const double octaves = k * std::log2(std::isfinite(x) && x > 1e-9 ? x : 1e-9);
    // Callers round the lower end down and the upper end up, so the integer range encloses the
    // exact one.
    const double rounded = roundUp ? std::ceil(octaves) : std::floor(octaves);
    // Clamping comes before the cast because converting a double outside the int range is
    // undefined.
    return static_cast<int>(std::clamp(rounded, -2147483648.0, 2147483647.0));
}
} // namespace

// Fills the taper in rising control position. The two ends come straight from the descriptor's
// integer range and the points between are computed from min and max in display units, so the ends
// carry no rounding from the exponential. An unusable shape or range leaves just those two ends.
void BuildExpPiecewiseControlTaper(PiecewiseLinearParameterControlTaper& taper, const ParameterDescriptor& descriptor,
                                   int scale, float min, float max, float shape)
{
    // Inner positions of one exponential stretch. A range that crosses zero has two stretches and
    // scales these into each of them.
    const float positions[] = {0.25f, 0.5f, 0.75f};
    taper.AddBreakPoint(0.0f, ParameterValue(descriptor.GetMinValue()), 0.0f);
    // These tests protect the arithmetic below: a positive shape keeps the logarithms defined, and
    // min < max keeps the division for p0 away from zero. NaN fails them too.
    if (shape > 0.0f && std::isfinite(min) && std::isfinite(max) && min < max)
    {
        // Adding 1 before the logarithm lets a range start at exactly 0, where ln(0) would be
        // infinite.
        if (min >= 0.0f)
        {
            const float l0 = std::log((min + 1.0f) / shape);
            const float l1 = std::log((max + 1.0f) / shape);
            for (float t : positions)
                taper.AddBreakPoint(t, ParameterValue(TimeFrequencyTaperValue(scale, shape, l0, l1, t, false)), 0.0f);
        }
        else if (max < 0.0f)
        {
            // Below zero the curve runs over 1 - value, which shrinks towards max. For -100..-1 at
            // scale 1 and t = 0.5 it is sqrt(101 x 2) = 14.2, and mirroring gives 1 - 14.2,
            // rounded to -13.
            const float l0 = std::log((1.0f - min) / shape);
            const float l1 = std::log((1.0f - max) / shape);
            for (float t : positions)
                taper.AddBreakPoint(t, ParameterValue(TimeFrequencyTaperValue(scale, shape, l0, l1, t, true)), 0.0f);
        }
        else
        {
            // This equals -min / (max - min), the place of zero on a linear control. For -10..30
            // it is 0.5 - 20 x 0.5 / 40 = 0.25, so the negative part gets a quarter of the travel.
            const float p0 = 0.5f - (min + max) * 0.5f / (max - min);
            const float w = 1.0f - p0;
            const float lZero = std::log(1.0f / shape);
            const float lMin = std::log((1.0f - min) / shape);
            const float lMax = std::log((max + 1.0f) / shape);
            // The negative stretch runs from min up to zero, squeezed into 0..p0. In the -10..30
            // example t = 0.5 lands at position 0.125 with 1 - sqrt(11), which is -2 at scale 1.
            for (float t : positions)
                taper.AddBreakPoint(p0 * t, ParameterValue(TimeFrequencyTaperValue(scale, shape, lMin, lZero, t, true)),
                                    0.0f);
            // Zero gets its own exact break point where the two stretches meet, so neither loop
            // has to reach it by rounding.
            taper.AddBreakPoint(p0, ParameterValue(0), 0.0f);
            // The positive stretch fills the remaining width w. In the same example t = 0.5 lands
            // at 0.25 + 0.75 x 0.5 = 0.625 with sqrt(31) - 1, which is 5 at scale 1.
            for (float t : positions)
                taper.AddBreakPoint(p0 + w * t,
                                    ParameterValue(TimeFrequencyTaperValue(scale, shape, lZero, lMax, t, false)), 0.0f);
        }
    }
    taper.AddBreakPoint(1.0f, ParameterValue(descriptor.GetMaxValue()), 0.0f);
}

// The base class is told false for modulation whatever withModulation says, as CanModulate here
// answers from mIntensity instead. The logarithms are of the integer range ends, not of hertz, and
// are taken once so that the speed offset needs no logarithm of the range per call. Ends below 1
// count as 1, which avoids ln(0).
template <int N>
ExponentialLfoFrequencyParameterDescriptor<N>::ExponentialLfoFrequencyParameterDescriptor(const char* name,
                                                                                       float minHz, float maxHz,
                                                                                       bool withModulation)
    : ScalableLinearLfoFrequencyParameterDescriptor<N>(name, minHz, maxHz, false),
      mLogMin(std::log(static_cast<float>(std::max(this->GetMinValue(), 1)))),
      mLogMax(std::log(static_cast<float>(std::max(this->GetMaxValue(), 1))))
{
    // The constant is ln 2 / 1000, the relative change made by one unit; the intensity descriptor
    // uses it to choose its decimals. The descriptor keeps this object as its target, and being a
    // member it is destroyed before the base part of that target.
    if (withModulation)
        mIntensity = std::make_unique<ExponentialModulationIntensityParameterDescriptor<2, 1000>>(this, 0.000693147f);
}

// Defined out of line, where the intensity class is complete: unique_ptr needs the full type to
// delete it, and at the owner's definition in the header it is merely declared.
template <int N>
ExponentialLfoFrequencyParameterDescriptor<N>::~ExponentialLfoFrequencyParameterDescriptor() = default;

template <int N>
const ModulationIntensityParameterDescriptor*
ExponentialLfoFrequencyParameterDescriptor<N>::GetModulationIntensityDescriptor() const
{
    // Null when built without modulation, so callers have to test it.
    return mIntensity.get();
}

// Dereferences mIntensity unchecked; GetValueWithModulations returns early when it is null. A
// normalised sum worth 1000 units gives the factor 2, taking 500 to 1000 if the range allows.
template <int N>
FloatVectorBase ExponentialLfoFrequencyParameterDescriptor<N>::Modulate(FloatVectorBase value,
                                                                       FloatVectorBase normalizedSum) const
{
    const FloatVectorBase units = FloatVectorBase::Clamp(
        normalizedSum * FloatVectorBase(static_cast<float>(mIntensity->GetMagnitude())),
        FloatVectorBase(static_cast<float>(mIntensity->GetMinValue())),
        FloatVectorBase(static_cast<float>(mIntensity->GetMaxValue())));
    // Exp2 clamps its argument to -127..128 and rounds the whole octaves half away from zero.
    const FloatVectorBase factor = VectorMath::VectorKernel::Exp2<4>(units * FloatVectorBase(0.001f));
    // The limits are in the same integer units as value, so a large factor stops at the range end.
    return FloatVectorBase::Clamp(value * factor, FloatVectorBase(static_cast<float>(this->GetMinValue())),
                                  FloatVectorBase(static_cast<float>(this->GetMaxValue())));
}

// The speed offset is applied first and the modulation multiplies its result, so both act in
// octaves. The offset is common to all four lanes, while the modulation may differ per lane.
template <int N>
FloatVectorBase ExponentialLfoFrequencyParameterDescriptor<N>::GetValueWithModulations(
    const ModulatableIntParameterBase& parameter, const ModulationSourceData* sources, float speedOffset) const
{
    const int value = parameter.GetRawValue();
    float base = static_cast<float>(value);
    // NaN has to be excluded here because std::clamp would pass it on to the exponential.
    if (speedOffset != 0.0f && !std::isnan(speedOffset))
    {
        const float offset = std::clamp(speedOffset, -1.0f, 1.0f);
        const float logValue = std::log(static_cast<float>(std::max(value, 1)));
        // Both spans are measured as distances from the value to a range end, and the sign of
        // offset gives the direction. With a value of 100, a maximum of 10000 and offset 0.5, the
        // result is halfway in logarithms: 1000.
        const float span = offset > 0.0f ? mLogMax - logValue : logValue - mLogMin;
        // The clamp removes rounding errors of log and exp at the ends, and restores the real
        // limits where the logarithms used 1 in place of a smaller value.
        base = std::clamp(std::exp(logValue + offset * span), static_cast<float>(this->GetMinValue()),
                          static_cast<float>(this->GetMaxValue()));
    }
    // Leaves before the routings are summed, and guards the dereference in Modulate.
    if (mIntensity == nullptr || parameter.GetNumChildObjects() == 0)
        return FloatVectorBase(base);
    const FloatVectorBase sum = parameter.GetModulationsSumNormalized(sources);
    // NaN lanes compare unequal and would pass: they count as no modulation.
    const BoolVectorBase modulated = (sum != FloatVectorBase(0.0f)) & (sum == sum);
    // With no lane modulated the exponential is skipped altogether.
    if (modulated.AreAllFalse())
        return FloatVectorBase(base);
    // Modulate computes all four lanes, but unmodulated ones take base unchanged, so a NaN sum
    // cannot reach the result.
    return FloatVectorBase::Select(modulated, Modulate(FloatVectorBase(base), sum), FloatVectorBase(base));
}

template <int N>
float ExponentialLfoFrequencyParameterDescriptor<N>::GetValueWithModulationsAsControlPosition(
    const ModulatableIntParameterBase& parameter, const ModulationSourceData* sources, int lane) const
{
    // The mask wraps the lane into 0..3, so 5 reads lane 1; it does not clamp as the time
    // descriptors do.
    const float frequency = GetValueWithModulations(parameter, sources, 0.0f).GetLane(lane & 3);
    // The fraction is dropped before the conversion, so 999.7 is shown at the position of 999.
    return this->TransformValueToControlPosition(
        ParameterValue(ParameterValue::SaturateFloatToInt32(std::trunc(frequency))));
}

template <int N>
int ExponentialLfoFrequencyParameterDescriptor<N>::GetMinValueForModulation() const
{
    // Dividing by 1000 turns the integer units into hertz for N = 1000. A minimum of 20 units is
    // 0.02 Hz, or -5643.86 thousandths of an octave, rounded down to -5644.
    return TimeFrequencyOctaves(1000.0, this->GetMinValue() / 1000.0, false);
}

template <int N>
int ExponentialLfoFrequencyParameterDescriptor<N>::GetMaxValueForModulation() const
{
    // The counterpart rounds up: 20000 units are 20 Hz, or 4321.93, giving 4322.
    return TimeFrequencyOctaves(1000.0, this->GetMaxValue() / 1000.0, true);
}

// The member bodies live in this source file, so an N used elsewhere needs its instantiation here
// to link.
template class ExponentialLfoFrequencyParameterDescriptor<1000>;

// Linear times.

template <int N>
std::string LinearTimeParameterDescriptor<N>::ConvertValueToText(const ParameterValue& value) const
{
    // Reading an integer out of another value type is avoided by returning a fixed text.
    if (value.GetType() != ParameterValue::Int32Type)
        return "0 msec";
    const float seconds = static_cast<float>(value.GetInt()) / static_cast<float>(N);
    char text[64];
    // The unit is chosen per value, not per descriptor. With N = 1000, 1500 reads "1.5 sec" and
    // 250 reads "250 msec". %g drops trailing zeros and keeps six significant digits.
    if (seconds >= 1.0f)
    {
        std::snprintf(text, sizeof text, "%g sec", static_cast<double>(seconds));
        return text;
    }
    std::snprintf(text, sizeof text, "%g msec", static_cast<double>(seconds * 1000.0f));
    return text;
}

template <int N>
ParameterValue LinearTimeParameterDescriptor<N>::ConvertTextToValue(const std::string& text) const
{
    size_t length = 0;
    // The number ends at the first other character, so a leading sign or space leaves nothing to
    // parse.
    while (length < text.size() && (std::isdigit(static_cast<unsigned char>(text[length])) || text[length] == '.'))
        ++length;
    double number = 0.0;
    // A failed parse counts as 0, which the clipping below then moves to the nearest value in
    // range.
    if (!Poco::NumberParser::tryParseFloat(text.substr(0, length), number, '.', ','))
        number = 0.0;
    // The search starts where the number ended. "250 msec" becomes 0.25 and, with N = 1000, the
    // value 250; any other suffix leaves the number in seconds.
    if (text.find("msec", length) != std::string::npos)
        number /= 1000.0;
    // Truncated toward zero, saturating (the number is never negative).
    const double scaled = std::trunc(number * N);
    // Limiting the double before the cast avoids undefined conversion; ClipValue then applies the
    // descriptor's own range.
    ParameterValue value(static_cast<int>(std::isnan(scaled) ? 0.0 : std::min(scaled, 2147483647.0)));
    this->ClipValue(value);
    return value;
}

template class LinearTimeParameterDescriptor<2>;
template class LinearTimeParameterDescriptor<1000>;

// The taper is a member, so it is built after the base and can already read the integer range
// through *this. For 0..10 seconds its middle break point is sqrt(1 x 11) - 1 = 2.3166 seconds,
// stored as 2317.
LagTimeParameterDescriptor::LagTimeParameterDescriptor(const char* name, float minSeconds, float maxSeconds,
                                                       bool canModulate)
    // Not smoothed: the value is itself the time over which its owner smooths.
    : LinearTimeParameterDescriptor<1000>(name, minSeconds, maxSeconds, false, canModulate, false),
      mExpPiecewiseControlTaper(*this, minSeconds, maxSeconds, 3.0f)
{
}

// Quantized values.

int QuantizedValueParameterDescriptorSupport::DefaultParameterTextConverter::CountDecimals(float displayResolution)
{
    // One integer step shows as 1 / r, so the job is to find how many decimals that step needs.
    const double r = std::fabs(static_cast<double>(displayResolution));
    // Zero, NaN and infinity have no usable step and get no decimals.
    if (!(r > 0.0) || !std::isfinite(r))
        return 0;
    const double inverse = 1.0 / r;
    int d0 = 9;
    double limit = 1.0;
    // Finds the first d for which 10^-d is not larger than the step. The small tolerance absorbs
    // the error of the repeated division; steps finer than 1e-8 fall through to 9.
    for (int d = 0; d <= 8; ++d, limit /= 10.0)
        if (inverse >= limit * (1.0 - 1e-9))
        {
            d0 = d;
            break;
        }
    const double power = std::pow(10.0, d0);
    const auto same = [](double a, double b) { return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(b)); };
    // Steps of 1, 2 or 5 in the last place fit d0 decimals; others get one more. For r = 20 the
    // step is 0.05, d0 is 2 and 100 = 5 x 20, so 2 decimals do. For r = 4 the step is 0.25, d0 is
    // 1 and nothing matches, so the result is 2.
    return same(power, r) || same(power, 2.0 * r) || same(power, 5.0 * r) ? d0 : d0 + 1;
}

QuantizedValueParameterDescriptorSupport::DefaultParameterTextConverter::DefaultParameterTextConverter(
    float displayResolution, bool plusSign)
    : mDisplayResolution(displayResolution), mNumDecimals(CountDecimals(displayResolution)), mShowPlusSign(plusSign)
{
}

std::string QuantizedValueParameterDescriptorSupport::DefaultParameterTextConverter::ConvertValueToText(int value) const
{
    // Zero gets no plus sign, and negative numbers bring their own minus.
    std::string text = mShowPlusSign && value > 0 ? "+" : "";
    std::string number;
    Poco::doubleToFixedStr(number, static_cast<double>(value) / mDisplayResolution, mNumDecimals);
    return text + number;
}

// Inverse of ConvertValueToText, with unreadable text giving 0. The converter does not know the
// descriptor's range, so the result is saturated to 32 bits but not clipped to that range.
int QuantizedValueParameterDescriptorSupport::DefaultParameterTextConverter::ConvertTextToValue(
    const std::string& text) const
{
    double number = 0.0;
    if (!Poco::NumberParser::tryParseFloat(text, number, '.', ','))
        return 0;
    return ParameterValue::SaturateFloatToInt32(
        std::nearbyint(ParameterValue::ConvertDoubleToFloat(number * mDisplayResolution)));
}

ParameterValue QuantizedValueParameterDescriptorSupport::StorageConverter::ConvertValueToStorage(
    const ParameterDescriptor&, const ParameterValue& value) const
{
    // Storage holds display units, not integer steps: 1234 at resolution 1000 is stored as 1.234.
    return ParameterValue(static_cast<float>(value.GetInt()) / mResolution);
}

ParameterValue QuantizedValueParameterDescriptorSupport::StorageConverter::ConvertValueFromStorage(
    const ParameterDescriptor&, const ParameterValue& stored) const
{
    const float f = stored.GetType() == ParameterValue::FloatType ? stored.GetFloat() : 0.0f;
    // Rounding rather than truncating is what makes the round trip work: 1.234 has no exact float
    // form, and a product just under 1234 would otherwise lose a step.
    return ParameterValue(ParameterValue::SaturateFloatToInt32(std::nearbyint(f * mResolution)));
}

// The text argument has been moved into the holder by the time the base is initialised, so the
// choice of converter tests mOwnedTextConverter and not text. The chosen pointer refers into this
// same object. Rounding the range outwards keeps min and max reachable when they fall between two
// steps.
QuantizedValueParameterDescriptor::QuantizedValueParameterDescriptor(const char* name, float min, float max,
                                                                     float resolution,
                                                                     std::unique_ptr<ParameterTextConverter> text,
                                                                     bool canModulate)
    : QuantizedValueConverterHolder(resolution, min < 0.0f, std::move(text)),
      BasicParameterDescriptor(name, ParameterValue::SaturateFloatToInt32(std::floor(min * resolution)),
                               ParameterValue::SaturateFloatToInt32(std::ceil(max * resolution)),
                               mOwnedTextConverter ? mOwnedTextConverter.get() : &mDefaultTextConverter, TypeNumericInt,
                               &mQuantizedStorageConverter, canModulate, true),
      mResolution(resolution)
{
}

// Static, so the constructor can call it before any base exists. The choice depends on the maximum
// alone, so the unit stays the same for all values of a descriptor. For milliseconds the
// resolution becomes steps per millisecond: 10000 per second gives 10, hence one decimal.
std::unique_ptr<ParameterTextConverter> MultiplicativelyModulatedTimeParameterDescriptorSupport::MakeTextConverter(
    float maximum, float resolution)
{
    if (maximum >= 1.0f)
        return std::make_unique<SecondsTextConverter>(resolution, false);
    return std::make_unique<MillisecondsTextConverter>(resolution / 1000.0f, false);
}

// Exponential intensities.

template <int Base, int K>
ParameterValue ExponentialModulationIntensityParameterDescriptor<Base, K>::ValueOfFactor(double factor) const
{
    // ln(factor) x K / ln 2; a factor that is not positive (or NaN) gives 0 (factor 1).
    if (!(factor > 0.0))
        return ParameterValue(0);
    // For K = 100 a factor of 2 gives 0.693147 x 144.2695 = 100 and a factor of 0.5 gives -100.
    const double scale = K == 100 ? 144.2695 : 1442.6951;
    const double v = std::nearbyint(std::log(factor) * scale);
    // An infinite factor has an infinite logarithm; the clamp makes it a valid int and ClipValue
    // brings it into the intensity range.
    ParameterValue value(static_cast<int>(std::clamp(v, -2147483648.0, 2147483647.0)));
    ClipValue(value);
    return value;
}

template <int Base, int K>
std::string ExponentialModulationIntensityParameterDescriptor<Base, K>::ConvertValueToText(const ParameterValue& value) const
{
    ParameterValue clipped(value);
    ClipValue(clipped);
    const double factor = std::exp2(static_cast<double>(clipped.GetInt()) / K);
    // The change of the factor when the intensity moves by one unit, approximately: the derivative
    // of 2^(v / K).
    const double c = std::fabs(factor * mStepConstant);
    int decimals = 10;
    double limit = 1.0;
    // Picks enough decimals for neighbouring units to read differently. With K = 100, value 0 has
    // a step of 0.0069 and gets 4 decimals, "x1.0000 (Off)"; value 100 has 0.0139 and gets 3,
    // "x2.000".
    for (int d = 1; d <= 9; ++d, limit /= 10.0)
        if (c >= limit)
        {
            decimals = d;
            break;
        }
    std::string number;
    Poco::doubleToFixedStr(number, factor, decimals);
    return "x" + number + (clipped.GetInt() == 0 ? " (Off)" : "");
}

template <int Base, int K>
ParameterValue ExponentialModulationIntensityParameterDescriptor<Base, K>::ConvertTextToValue(const std::string& text) const
{
    // The "x" is optional. The " (Off)" suffix does no harm: whether the parse rejects it or reads
    // the 1 before it, the result is 0.
    const std::string number = !text.empty() && text[0] == 'x' ? text.substr(1) : text;
    double factor = 0.0;
    if (!Poco::NumberParser::tryParseFloat(number, factor, '.', ','))
        return ParameterValue(0);
    return ValueOfFactor(factor);
}

template <int Base, int K>
ParameterValue ExponentialModulationIntensityParameterDescriptor<Base, K>::ConvertValueToStorage(
    const ParameterValue& value) const
{
    ParameterValue clipped(value);
    ClipValue(clipped);
    // The factor is stored instead of the unit count, so the stored number does not depend on K:
    // 2.0 reads back as 100 for K = 100 and as 1000 for K = 1000.
    return ParameterValue(static_cast<float>(std::exp2(static_cast<double>(clipped.GetInt()) / K)));
}

template <int Base, int K>
ParameterValue ExponentialModulationIntensityParameterDescriptor<Base, K>::ConvertValueFromStorage(
    const ParameterValue& stored) const
{
    if (stored.GetType() != ParameterValue::FloatType)
        return ParameterValue(0);
    return ValueOfFactor(stored.GetFloat());
}

template class ExponentialModulationIntensityParameterDescriptor<2, 100>;
template class ExponentialModulationIntensityParameterDescriptor<2, 1000>;

// Multiplicatively modulated times.

MultiplicativelyModulatedTimeParameterDescriptor::MultiplicativelyModulatedTimeParameterDescriptor(
    const char* name, float minimum, float maximum, float adjustFloor, float adjustCeiling, float modulationFloor,
    float resolution, bool canModulate)
    : QuantizedValueParameterDescriptor(name, minimum, maximum, resolution, MakeTextConverter(maximum, resolution),
                                        false),
      mModulationFloor(modulationFloor),
      mBaseFloor(modulationFloor * resolution),
      // Logarithms of at least one unit: no ln(0) for a zero floor or ceiling.
      mLogAdjustFloor(std::log(std::max({mBaseFloor, std::floor(adjustFloor * resolution), 1.0f}))),
      mLogAdjustCeiling(std::log(std::max(std::ceil(adjustCeiling * resolution), 1.0f)))
{
    // The constant is ln 2 / 100, matching units of a hundredth of an octave. The base was given
    // false, so modulation exists exactly when this descriptor does.
    if (canModulate)
        mIntensity = std::make_unique<ExponentialModulationIntensityParameterDescriptor<2, 100>>(this, 0.0069314716f);
}

MultiplicativelyModulatedTimeParameterDescriptor::~MultiplicativelyModulatedTimeParameterDescriptor() = default;

int MultiplicativelyModulatedTimeParameterDescriptor::GetMinValueForModulation() const
{
    // The floor, in seconds, stands in for a minimum of zero. With a floor of 0.001 the result is
    // -997; log2 of the 1e-9 substitute would stretch the range to -2990.
    return TimeFrequencyOctaves(100.0, std::max<double>(mModulationFloor, GetMinValue() / GetResolution()), false);
}

int MultiplicativelyModulatedTimeParameterDescriptor::GetMaxValueForModulation() const
{
    return TimeFrequencyOctaves(100.0, std::max<double>(mModulationFloor, GetMaxValue() / GetResolution()), true);
}

// Works in integer units, not seconds, and returns an unrounded result. The caller picks the lane
// and handles m = 0.
float MultiplicativelyModulatedTimeParameterDescriptor::Multiply(float value, float m) const
{
    const ModulationIntensityParameterDescriptor* intensity = GetModulationIntensityDescriptor();
    if (intensity == nullptr || std::isnan(m))
        return value;
    // One reading of the range: each of its getters would compute the whole range again.
    const ModulationIntensityParameterDescriptor::ComputedRange range = intensity->GetRange();
    const float units = std::clamp(m * static_cast<float>(range.mMagnitude), static_cast<float>(range.mMinValue),
                                   static_cast<float>(range.mMaxValue));
    const float factor = std::exp(units * 0.6931472f / 100.0f);
    // Multiplying cannot lift a time of 0, so lengthening starts from at least the base floor:
    // with a floor of 1 unit, 0 times 8 becomes 8. Shortening starts from the actual value.
    const float base = factor > 1.0f ? std::max(mBaseFloor, value) : value;
    return std::clamp(base * factor, static_cast<float>(GetMinValue()), static_cast<float>(GetMaxValue()));
}

float MultiplicativelyModulatedTimeParameterDescriptor::GetParameterValueWithModulations(
    const ModulatableIntParameterBase& parameter, const ModulationSourceData* sources, int lane) const
{
    const float value = static_cast<float>(parameter.GetRawValue());
    const float m = parameter.GetModulationsSumNormalized(sources)[std::clamp(lane, 0, 3)];
    // An unmodulated time bypasses Multiply and keeps its exact value.
    if (m == 0.0f || std::isnan(m))
        return value;
    return Multiply(value, m);
}

FloatVectorBase MultiplicativelyModulatedTimeParameterDescriptor::GetParameterValueWithModulationsVector(
    const ModulatableIntParameterBase& parameter, const ModulationSourceData* sources) const
{
    const FloatVectorBase value(static_cast<float>(parameter.GetRawValue()));
    const FloatVectorBase m = parameter.GetModulationsSumNormalized(sources);
    const ModulationIntensityParameterDescriptor* intensity = GetModulationIntensityDescriptor();
    // Leaves before the range is computed when no lane is modulated.
    if (!(m != FloatVectorBase(0.0f)).IsAnyTrue() || intensity == nullptr)
        return value;
    const ModulationIntensityParameterDescriptor::ComputedRange range = intensity->GetRange();
    const FloatVectorBase units = FloatVectorBase::Clamp(m * FloatVectorBase(static_cast<float>(range.mMagnitude)),
                                                         FloatVectorBase(static_cast<float>(range.mMinValue)),
                                                         FloatVectorBase(static_cast<float>(range.mMaxValue)));
    const FloatVectorBase factor = VectorMath::VectorKernel::Exp2<4>(units * FloatVectorBase(0.01f));
    // The floor is applied lane by lane, as in Multiply, so one lane may be lengthened from the
    // floor while another is shortened from the value itself.
    const FloatVectorBase base =
        FloatVectorBase::Select(factor > FloatVectorBase(1.0f), FloatVectorBase::Max(value, FloatVectorBase(mBaseFloor)), value);
    return FloatVectorBase::Clamp(base * factor, FloatVectorBase(static_cast<float>(GetMinValue())),
                                  FloatVectorBase(static_cast<float>(GetMaxValue())));
}

float MultiplicativelyModulatedTimeParameterDescriptor::GetValueWithModulationsAsControlPosition(
    const ModulatableIntParameterBase& parameter, const ModulationSourceData* sources, int lane) const
{
    // A virtual call: the quantized subclass delivers a time that is already rounded.
    const float time = GetParameterValueWithModulations(parameter, sources, lane);
    // Rounding here must agree with what the descriptor returns: 12.7 maps to 13 where results are
    // rounded and to 12 otherwise.
    const float integral = RoundsResults() ? std::nearbyint(time) : std::trunc(time);
    return TransformValueToControlPosition(ParameterValue(ParameterValue::SaturateFloatToInt32(integral)));
}

float MultiplicativelyModulatedQuantizedTimeParameterDescriptor::GetParameterValueWithModulations(
    const ModulatableIntParameterBase& parameter, const ModulationSourceData* sources, int lane) const
{
    // The qualified name calls the base version directly; an unqualified call would recurse. In
    // the default rounding mode halves go to the even neighbour, so 2.5 gives 2.
    return std::nearbyint(MultiplicativelyModulatedTimeParameterDescriptor::GetParameterValueWithModulations(
        parameter, sources, lane));
}

float MultiplicativelyModulatedQuantizedTimeParameterDescriptor::GetParameterValueWithModulationsWithTimeAdjust(
    const ModulatableIntParameterBase& parameter, const ModulationSourceData* sources, int lane, float adjust,
    bool fadeModulation) const
{
    // Only the source of the lane's sum differs from the variant that takes sums, so both share
    // AdjustAndMultiply.
    return AdjustAndMultiply(static_cast<float>(parameter.GetRawValue()),
                             parameter.GetModulationsSumNormalized(sources)[std::clamp(lane, 0, 3)], adjust,
                             fadeModulation);
}

float MultiplicativelyModulatedQuantizedTimeParameterDescriptor::GetParameterValueWithModulationSumsWithTimeAdjust(
    const ModulatableIntParameterBase& parameter, FloatVectorBase sums, int lane, float adjust,
    bool fadeModulation) const
{
    return AdjustAndMultiply(static_cast<float>(parameter.GetRawValue()), sums[std::clamp(lane, 0, 3)], adjust,
                             fadeModulation);
}

float MultiplicativelyModulatedQuantizedTimeParameterDescriptor::AdjustAndMultiply(float time, float m, float adjust,
                                                                                   bool fadeModulation) const
{
    // The adjust reaches its ends at -1 and 1; beyond them the exponential would overflow.
    adjust = std::isnan(adjust) ? 0.0f : std::clamp(adjust, -1.0f, 1.0f);
    if (adjust != 0.0f)
    {
        // Keeps the logarithm defined for a time of 0. Going up, the start is also raised to the
        // base floor, as for a lengthening modulation.
        const float lowest = adjust > 0.0f ? std::max(GetBaseFloor(), 0.001f) : 0.001f;
        const float h = std::log(std::max(lowest, time));
        // 6.9077554 is -ln(0.001), so the downward span is the distance from 0.001 to h and a
        // negative adjust subtracts its share. Going up, a time of 100 with a ceiling of 10000 and
        // adjust 0.5 becomes 1000.
        const float span = adjust > 0.0f ? GetLogAdjustCeiling() - h : 6.9077554f + h;
        time = std::exp(span * adjust + h);
    }
    if (std::isnan(m))
        m = 0.0f;
    if (m != 0.0f && fadeModulation)
    {
        // At 0.25 the fade below reaches zero, so the modulation is dropped from there on.
        if (adjust >= 0.25f)
            return std::nearbyint(time);
        // Scales m by 1 - 4 x adjust: an adjust of 0.1 leaves 60 % of it. Negative adjusts leave
        // it whole.
        m -= 4.0f * std::max(adjust, 0.0f) * m;
    }
    if (m == 0.0f)
        return std::nearbyint(time);
    // The adjusted time is multiplied before it is rounded, so rounding happens once, at the end.
    return std::nearbyint(Multiply(time, m));
}

// With N = 1 the integer value is the frequency in whole hertz.
LinearFrequencyParameterDescriptor<1> EQMajorParameterDescriptors::FreqInstance("EQ Major Frequency", 20.0f, 20000.0f,
                                                                                false, true, true);
// Same range and taper as FreqInstance, so a raw value means the same frequency and control
// position in both; just the name and the modulation flag differ.
LinearFrequencyParameterDescriptor<1> EQMajorParameterDescriptors::NonModulatableFreqInstance(
    "EQ Major Frequency Non-Mod", 20.0f, 20000.0f, false, false, true);

ModulationContext* IntParameterExcludingVoiceModulation::GetModulationContext() const
{
    // The search starts at the parent. A server without a context, or with a voice-level one, does
    // not end it; the climb goes on to the next ancestor.
    for (Object* ancestor = GetParentObject(); ancestor != nullptr; ancestor = ancestor->GetParentObject())
        if (auto* server = dynamic_cast<ServerObject*>(ancestor))
            if (ModulationContext* context = server->GetModulationContext())
                if (!context->IsVoiceLevelModulationContext())
                    return context;
    return nullptr;
}
} // namespace Calliven
