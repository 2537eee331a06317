// Float-to-integer reads of bank fields. Stored floats are outside input: NaN reads as 0 and
// values beyond the 32-bit range saturate, so no conversion is undefined.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace Calliven::FlatValueConversion
{
/** Truncated toward zero; NaN gives 0; saturates at the 32-bit limits. */
inline std::int32_t TruncateToInt32(double value)
{
    if (std::isnan(value))
        return 0;
    if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(value);
}

/** Rounded to the nearest integer, ties to even; NaN gives 0; saturates. */
inline std::int32_t RoundToInt32(double value)
{
    return TruncateToInt32(std::nearbyint(value));
}
} // namespace Calliven::FlatValueConversion
