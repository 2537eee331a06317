// The descriptor base: defaults, listeners, control-position transforms with quantization,
// relative steps and valid values; see ParameterDescriptor.h. Integer arithmetic that may
// leave the 32-bit range is done in 64 bits, and float-to-integer conversions go through
// ParameterValue's explicit rule, so no input can reach an undefined operation.
#include "Parameter/ParameterDescriptor.h"

#include "Parameter/ParameterControlTaper.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace Calliven
{

namespace
{

// Maps parameter values to control positions between 0 and 1 and back, through a control taper, a
// list of valid values or a linear range, in that order of preference. The way from position to
// value can also round to a step chosen from the slope of the segment used. Coarse relative steps
// go through both transforms when the range is wide. Listeners hear of changes through Notify and
// of the end from the destructor.
int32_t SaturateToInt32(int64_t value)
{
    return int32_t(std::min<int64_t>(INT32_MAX, std::max<int64_t>(INT32_MIN, value)));
}

} // namespace

ParameterDescriptor::ParameterDescriptor(const char* name) : mName(name != nullptr ? name : "")
{
}

ParameterDescriptor::~ParameterDescriptor()
{
    // The derived parts are already destroyed here, so a listener may use the pointer to recognise
    // the descriptor but not to ask for its range or texts.
    mListeners.Call(&Listener::ParameterDescriptorDeleted, static_cast<const ParameterDescriptor*>(this));
}

ParameterValue ParameterDescriptor::GetMinValueAsParameterValue() const
{
    return ParameterValue(GetMinValue());
}

ParameterValue ParameterDescriptor::GetMaxValueAsParameterValue() const
{
    return ParameterValue(GetMaxValue());
}

void ParameterDescriptor::GetValidValues(std::vector<ParameterValue>& values) const
{
    values.clear();
    const int64_t maximum = GetMaxValue();
    // The 64-bit counter lets the loop end when the maximum is INT32_MAX, where an int would
    // overflow. Every integer in the range is tested, so the cost grows with its width.
    for (int64_t i = GetMinValue(); i <= maximum; ++i)
    {
        const ParameterValue value(static_cast<int>(i));
        if (IsValidValue(value))
            values.push_back(value);
    }
}

ParameterValue ParameterDescriptor::GetValueWithRelativeSteps(const ParameterValue& value, int steps, bool coarse) const
{
    const int64_t current = value.GetInt();
    if (!coarse)
        return ParameterValue(SaturateToInt32(current + steps));

    const int multiplier = GetCoarseChangeMultiplier();
    const int64_t numValues = int64_t(GetMaxValue()) - GetMinValue() + 1;
    if (multiplier == 1 && numValues > 249)
    {
        // One coarse step moves the control by 1/250 of its travel. On a linear range of 0 to 999,
        // value 500 is at about 0.5005; one step gives 0.5045, and so 504.
        const double position = TransformValueToControlPosition(value) + steps / 250.0;
        return TransformControlPositionToValue(static_cast<float>(position), true, 1.0f);
    }
    return ParameterValue(SaturateToInt32(current + int64_t(steps) * multiplier));
}

void ParameterDescriptor::Notify(void (Listener::*memberFunction)(const ParameterDescriptor*)) const
{
    mListeners.Call(memberFunction, static_cast<const ParameterDescriptor*>(this));
}

int64_t ParameterDescriptor::GetQuantizationStepForSlope(float h, const ParameterControlTaper* taper)
{
    // A taper's own list takes precedence: with steps 5 and 10, h = 7.9 is cut to 7 and gives 10.
    if (taper != nullptr && !taper->GetQuantizationList().empty())
        return taper->FindParamQuantization(ParameterValue::SaturateFloatToInt32(std::trunc(h)));

    if (!(h > 1.0f)) // also NaN
        return 1;
    // Steps beyond 10^17 cannot matter for 32-bit values; keeping the power there keeps
    // 10 x step inside 64 bits.
    const float exponent = std::min(17.0f, std::trunc(std::log10(h)));
    // Picks 1, 5 or 10 times the power of ten at or below h, whichever first reaches it: h = 30
    // has m = 10 and r = 3, giving 50; h = 70 has r = 7, giving 100.
    const float m = std::pow(10.0f, exponent);
    const float r = h / m;
    const int64_t step = static_cast<int64_t>(m);
    if (r <= 1.0f)
        return step;
    if (r <= 5.0f)
        return 5 * step;
    return 10 * step;
}

int64_t ParameterDescriptor::RoundToStep(int64_t v, int64_t step)
{
    // Adding half a step away from zero before cutting the remainder treats both signs alike: with
    // step 10, 15 gives 20 and -15 gives -20. The step must not be 0.
    const int64_t half = step / 2;
    v += v < 0 ? -half : half;
    return v - v % step;
}

ParameterValue ParameterDescriptor::TransformControlPositionToValue(float position, bool quantize, float scale) const
{
    const int minimum = GetMinValue();
    const int maximum = GetMaxValue();
    if (!(position >= 0.0f)) // also NaN
        position = 0.0f;
    if (position > 1.0f)
        position = 1.0f;

    ParameterControlTaper::TransformDetail detail;
    const ParameterControlTaper* taper = GetControlTaper();
    ParameterValue result;

    if (taper != nullptr)
    {
        result = taper->TransformControlPositionToValue(position, scale, &detail);
    }
    else if (!mValidValueList.empty())
    {
        const size_t n = mValidValueList.size();
        size_t index = 0;
        // Each entry gets an equal share of the travel: with 4 entries, 0.5 gives index 2.
        // Position 1 would give index 4, so it is capped at the last entry.
        if (n >= 2)
            index = std::min<size_t>(n - 1, static_cast<size_t>(position * static_cast<float>(n)));
        return ParameterValue(mValidValueList[index]);
    }
    else
    {
        // The range cut into span + 1 equal bins, span taken as an unsigned 32-bit number.
        const uint32_t span = uint32_t(maximum) - uint32_t(minimum);
        uint32_t offset = 0;
        // Fails for a single value, and for the full 32-bit range, where span + 1 wraps to 0; both
        // give the minimum.
        if (uint32_t(span + 1u) >= 2u)
        {
            const float product = position * static_cast<float>(span + 1u);
            // For 0 to 9, position 0.5 gives offset 5, while position 1 gives 10 and is capped at
            // 9.
            offset = uint32_t(std::min<uint64_t>(span, static_cast<uint64_t>(product)));
        }
        result = ParameterValue(static_cast<int>(static_cast<int32_t>(uint32_t(minimum) + offset)));
        // The whole range serves as one segment, so the rounding below works as it does for a
        // taper.
        detail.lowerValue = ParameterValue(minimum);
        detail.lowerPosition = 0.0f;
        detail.upperValue = ParameterValue(maximum);
        detail.upperPosition = 1.0f;
    }

    if (!quantize || !mValidValueList.empty())
        return result;

    float slope = 0.0f;
    // A segment of no width leaves the slope at 0 instead of dividing by zero.
    if (detail.lowerPosition != detail.upperPosition)
    {
        const float rise = static_cast<float>(detail.upperValue.GetInt()) - static_cast<float>(detail.lowerValue.GetInt());
        slope = std::fabs(rise / (detail.upperPosition - detail.lowerPosition));
    }
    // For a linear range of 0 to 100000 at scale 1, h is about 99.9 and the step 100, so position
    // 0.1234 gives 12340 and then 12300.
    const float h = slope * scale / 1001.0f;
    const int64_t step = GetQuantizationStepForSlope(h, taper);

    // The ends are returned unrounded, so they stay reachable even when they are not multiples of
    // the step.
    if (result == detail.lowerValue || result == detail.upperValue)
        return result;
    if (step >= 2)
    {
        int64_t v = RoundToStep(result.GetInt(), step);
        // Rounding can pass an end: in a segment from 0 to 99990 with step 100, 99960 rounds to
        // 100000 and is brought back to 99990.
        v = std::max<int64_t>(v, detail.lowerValue.GetInt());
        v = std::min<int64_t>(v, detail.upperValue.GetInt());
        result = ParameterValue(static_cast<int>(v));
    }
    return result;
}

float ParameterDescriptor::TransformValueToControlPosition(const ParameterValue& value) const
{
    const int minimum = GetMinValue();
    const int maximum = GetMaxValue();
    int v = value.GetInt();
    v = std::max(v, minimum);
    v = std::min(v, maximum);

    if (const ParameterControlTaper* taper = GetControlTaper())
        return taper->TransformValueToControlPosition(ParameterValue(v));

    if (!mValidValueList.empty())
    {
        const size_t n = mValidValueList.size();
        if (n < 2)
            return 0.0f;
        // The list must be in ascending order. A value between entries takes the next higher one:
        // in {1, 2, 5, 10}, 3 gives index 2 and position 2/3, which the other transform maps back
        // to 5.
        const size_t i = size_t(std::lower_bound(mValidValueList.begin(), mValidValueList.end(), v) - mValidValueList.begin());
        return static_cast<float>(std::min(n - 1, i)) / static_cast<float>(n - 1);
    }

    const uint32_t span = uint32_t(maximum) - uint32_t(minimum);
    // A single value would divide by zero. The full 32-bit range gives 0 too, matching the other
    // transform, which maps each position there to the minimum.
    if (span == 0u || span == 0xFFFFFFFFu)
        return 0.0f;
    // For -10 to 10, value 0 gives 10/20 = 0.5.
    return static_cast<float>(uint32_t(v) - uint32_t(minimum)) / static_cast<float>(span);
}

} // namespace Calliven
