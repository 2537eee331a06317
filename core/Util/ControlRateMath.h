// Numeric helpers of the control-rate code, pinned to single precision (the platform library
// is compiled without fast-math and without contraction into fused multiply-adds, so these
// give the same bits on every build).
//
// - SaturateFloatToInt32BySign: truncation toward zero that saturates by sign; NaN goes to
//   the end of the range its sign bit selects (ParameterValue::ConvertFloatToInt32 gives the
//   most negative integer instead, and is the framework's rule, not this one).
// - RoundToWholeNumber / RoundToInt32: add 0.49999997 with the sign of the value and
//   truncate, so halves round away from zero and 0.49999997 itself rounds to 0.
// - AdvanceRandomState / ConvertRandomStateToBipolar: the engine's 32-bit linear congruential
//   generator x = x * 196314165 + 907633515 and its reading as a number from -1 to 1.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace Calliven
{
inline std::int32_t SaturateFloatToInt32BySign(float value)
{
    if (std::isnan(value))
        return std::signbit(value) ? std::numeric_limits<std::int32_t>::min()
                                   : std::numeric_limits<std::int32_t>::max();
    // -2^31 and 2^31 are exact floats.
    if (value >= 2147483648.0f)
        return std::numeric_limits<std::int32_t>::max();
    if (value < -2147483648.0f)
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

/** The whole number nearest to the value, halves away from zero, as a float (infinities and
    NaN unchanged). */
inline float RoundToWholeNumber(float value)
{
    return std::trunc(value + std::copysign(0.49999997f, value));
}

/** RoundToWholeNumber, then SaturateFloatToInt32BySign. */
inline std::int32_t RoundToInt32(float value)
{
    return SaturateFloatToInt32BySign(RoundToWholeNumber(value));
}

/** One step of the engine's random generator (modulo 2^32). */
constexpr std::uint32_t AdvanceRandomState(std::uint32_t state)
{
    return state * 196314165u + 907633515u;
}

/** The state read as a signed 32-bit integer times 2^-31: -1..1; the rounding of the
    conversion to float makes the states 2147483584..2147483647 give exactly 1.0. */
inline float ConvertRandomStateToBipolar(std::uint32_t state)
{
    std::int32_t asSigned;
    std::memcpy(&asSigned, &state, sizeof asSigned);
    return static_cast<float>(asSigned) * 4.6566128730773926e-10f; // 2^-31, exact
}
} // namespace Calliven
