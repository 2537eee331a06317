// Calliven::ScaledFloatParameterStorageConverter<N>: an integer value holding a quantity
// times N (1, 2, 10, 100 or 1000) is stored as the float quantity and read back as the
// nearest integer (ties to even). Stateless and shared; any thread.
#pragma once

#include "Parameter/ParameterStorageConverter.h"

#include <cmath>

namespace Calliven
{

template <int N>
class ScaledFloatParameterStorageConverter : public ParameterStorageConverter
{
    static_assert(N > 0, "the scale must be positive");

public:
    constexpr ScaledFloatParameterStorageConverter() = default;

    // Int32Type v gives FloatType v / N in single precision; any other kind gives 0.0.
    ParameterValue ConvertValueToStorage(const ParameterDescriptor&, const ParameterValue& value) const override
    {
        if (value.GetType() != ParameterValue::Int32Type)
            return ParameterValue(0.0f);
        return ParameterValue(static_cast<float>(value.GetInt()) / static_cast<float>(N));
    }

    // FloatType f gives Int32Type f x N (single precision) rounded to nearest, ties to even;
    // a product outside the 32-bit range or NaN gives the most negative integer; any other
    // kind gives 0.
    ParameterValue ConvertValueFromStorage(const ParameterDescriptor&, const ParameterValue& stored) const override
    {
        if (stored.GetType() != ParameterValue::FloatType)
            return ParameterValue(0);
        const float scaled = std::nearbyint(stored.GetFloat() * static_cast<float>(N));
        return ParameterValue(ParameterValue::SaturateFloatToInt32(scaled));
    }
};

} // namespace Calliven
