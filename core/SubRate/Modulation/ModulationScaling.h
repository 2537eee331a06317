// The scalings that turn 7-bit controller, velocity and aftertouch values and counts into
// modulation values, in scalar and four-lane form (the same arithmetic, so both give the
// same floats). Inline and allocation-free: the sub-rate thread calls them.
#pragma once

#include "Util/FloatVectorBase.h"

#include <cstdint>

namespace Calliven
{
namespace ModulationScaling
{
/** Unipolar U(v), v on the 0..127 scale: v/128 up to 64, else (v - 127)/126 + 1. The halves
    meet at 64 (0.5) with different slopes, so 127 gives exactly 1. */
inline float GetUnipolar(float v)
{
    return v <= 64.0f ? v * 0.0078125f : (v - 127.0f) / 126.0f + 1.0f;
}
inline FloatVectorBase GetUnipolar(const FloatVectorBase& v)
{
    return FloatVectorBase::Select(v <= FloatVectorBase(64.0f), v * FloatVectorBase(0.0078125f),
                                   (v - FloatVectorBase(127.0f)) / FloatVectorBase(126.0f) +
                                       FloatVectorBase(1.0f));
}

/** Bipolar B(v) = max(v - 64, -63) / 63: 0 and 1 give -1, 64 gives 0, 127 gives +1. */
inline float GetBipolar(float v)
{
    const float centred = v - 64.0f;
    return (centred < -63.0f ? -63.0f : centred) / 63.0f;
}

/** A count c as a value: 0 below 2, else (c - 1)/100, unbounded. */
inline float GetCount(std::int32_t count)
{
    return count < 2 ? 0.0f : float(std::int64_t(count) - 1) / 100.0f;
}
} // namespace ModulationScaling
} // namespace Calliven
