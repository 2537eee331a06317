// Piecewise-linear control taper: break points, detent zones and the two transforms; see
// PiecewiseLinearParameterControlTaper.h. Store and Recall are in ControlTaperMessages.cpp.
#include "Parameter/PiecewiseLinearParameterControlTaper.h"

#include <algorithm>
#include <cmath>

namespace Calliven
{

// Maps control positions to integer values through break points sorted by position, and maps
// values back. Both transforms scan for the two points around the input and interpolate between
// them. Half of each point's detent reaches into the segment as a flat zone holding that point's
// value. The inverse stops at the first value not below its input, so it suits values that rise
// with position.
void PiecewiseLinearParameterControlTaper::AddBreakPoint(float position, const ParameterValue& value, float detent)
{
    PiecewiseLinearTaperBreakPoint point;
    point.controlPosition = position;
    point.value = value;
    point.detent = detent;
    AddBreakPoint(point);
}

void PiecewiseLinearParameterControlTaper::AddBreakPoint(const PiecewiseLinearTaperBreakPoint& point)
{
    // A point at an already used position goes in front of the existing one; a point beyond them
    // all is appended.
    auto it = std::find_if(mBreakPoints.begin(), mBreakPoints.end(),
                           [&](const PiecewiseLinearTaperBreakPoint& existing) {
                               return existing.controlPosition >= point.controlPosition;
                           });
    mBreakPoints.insert(it, point);
}

// Adds a mirrored pair around 0.5: width 0.2 and value 100 give -100 at 0.4 and 100 at 0.6.
void PiecewiseLinearParameterControlTaper::AddSymmetricCenteredBreakPoints(float width, const ParameterValue& value, float detent)
{
    // Negate in 64 bits: -INT_MIN does not fit in an int.
    const long long negated = -static_cast<long long>(value.GetInt());
    AddBreakPoint(0.5f - width / 2.0f, ParameterValue(static_cast<int>(std::min<long long>(negated, 2147483647LL))), detent);
    AddBreakPoint(0.5f + width / 2.0f, value, detent);
}

int PiecewiseLinearParameterControlTaper::RoundHalfAwayFromZero(float t)
{
    // The bias is the largest float below 0.5. With a full 0.5, an input of 0.49999997 would round
    // up to 1.0 in the sum and give 1 instead of 0.
    const float biased = t + std::copysign(0.49999997f, t);
    return ParameterValue::SaturateFloatToInt32(biased);
}

ParameterValue PiecewiseLinearParameterControlTaper::TransformControlPositionToValue(float x, float scale,
                                                                                     TransformDetail* detail) const
{
    TransformDetail unused;
    TransformDetail& d = detail != nullptr ? *detail : unused;
    const size_t n = mBreakPoints.size();
    if (n < 2)
    {
        d.Reset();
        return ParameterValue(0);
    }

    // c becomes the first point at or after x. It is 0 at or before the first point, and for NaN,
    // which fails the comparison; it is n past the last.
    size_t c = 0;
    while (c < n && mBreakPoints[c].controlPosition < x)
        ++c;

    if (c == 0 || c == n)
    {
        const ParameterValue& value = mBreakPoints[c == 0 ? 0 : n - 1].value;
        d.Reset();
        d.lowerValue = value;
        d.upperValue = value;
        return value;
    }

    const PiecewiseLinearTaperBreakPoint& lower = mBreakPoints[c - 1];
    const PiecewiseLinearTaperBreakPoint& upper = mBreakPoints[c];
    // The slope runs from f to h. Points at 0 and 0.5 with detents of 0.1 and scale 1 give f =
    // 0.05 and h = 0.45.
    float f = lower.controlPosition + lower.detent * scale * 0.5f;
    float h = upper.controlPosition - upper.detent * scale * 0.5f;
    if (f > h)
    {
        // The detent zones overlap: both collapse to one point between the two break points.
        const float m = std::min(upper.controlPosition, std::max(lower.controlPosition, (f + h) * 0.5f));
        f = m;
        h = m;
    }

    const float lowerValue = static_cast<float>(lower.value.GetInt());
    const float upperValue = static_cast<float>(upper.value.GetInt());

    if (x == f && f == h)
    {
        const ParameterValue result(RoundHalfAwayFromZero((lowerValue + upperValue) * 0.5f));
        d.lowerValue = result;
        d.lowerPosition = f;
        d.upperValue = result;
        d.upperPosition = f;
        return result;
    }
    if (x <= f)
    {
        d.lowerValue = lower.value;
        d.lowerPosition = lower.controlPosition;
        d.upperValue = lower.value;
        d.upperPosition = f;
        return lower.value;
    }
    if (x >= h)
    {
        d.lowerValue = upper.value;
        d.lowerPosition = h;
        d.upperValue = upper.value;
        d.upperPosition = upper.controlPosition;
        return upper.value;
    }

    const ParameterValue result(RoundHalfAwayFromZero((x - f) * (upperValue - lowerValue) / (h - f) + lowerValue));
    d.lowerValue = lower.value;
    d.lowerPosition = f;
    d.upperValue = upper.value;
    d.upperPosition = h;
    return result;
}

float PiecewiseLinearParameterControlTaper::TransformValueToControlPosition(const ParameterValue& value) const
{
    const size_t n = mBreakPoints.size();
    if (n == 0)
        return 0.0f;
    const int v = value.GetInt();

    size_t i = 0;
    while (i < n && mBreakPoints[i].value.GetInt() < v)
        ++i;
    if (i == 0)
        return mBreakPoints[0].controlPosition;
    if (i == n)
        return mBreakPoints[n - 1].controlPosition;

    const PiecewiseLinearTaperBreakPoint& upper = mBreakPoints[i];
    if (upper.value.GetInt() == v)
        return upper.controlPosition;
    const PiecewiseLinearTaperBreakPoint& lower = mBreakPoints[i - 1];
    const float f = lower.controlPosition + lower.detent * 0.5f;
    const float g = upper.controlPosition - upper.detent * 0.5f;
    // Differences in 64 bits: the values may span the whole integer range.
    const float offset = static_cast<float>(static_cast<long long>(v) - lower.value.GetInt());
    const float span = static_cast<float>(static_cast<long long>(upper.value.GetInt()) - lower.value.GetInt());
    return offset * (g - f) / span + f;
}

} // namespace Calliven
