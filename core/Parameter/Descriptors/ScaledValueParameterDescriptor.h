// Calliven::ScaledValueParameterDescriptor<N>: a decimal quantity q held as the integer
// round(q x N) for N = 1, 2, 10, 100 or 1000, shown with the decimals of N and stored as the
// float quantity. Also the tune-offset (cents) and phase descriptors built on it, and the
// plain IntegerParameterDescriptor.
//
// The shared storage converters are constant-initialised (constexpr constructors), so a
// descriptor built by any file's static initialiser finds them whatever the link order.
#pragma once

#include "Parameter/BasicParameterDescriptor.h"
#include "Parameter/DecimalNumberParameterTextConverter.h"
#include "Parameter/ScaledFloatParameterStorageConverter.h"

#include <cmath>
#include <memory>

namespace Calliven
{
template <int N>
class ScaledValueParameterDescriptorSupport
{
    static_assert(N == 1 || N == 2 || N == 10 || N == 100 || N == 1000, "scale of 1, 2, 10, 100 or 1000");

public:
    using DefaultParameterTextConverter = DecimalNumberParameterTextConverter;
    class ExpPiecewiseControlTaper;

    static const ScaledFloatParameterStorageConverter<N> sParameterStorageConverter;

    /** lroundf(q x N) clamped to the 32-bit range (NaN gives 0). */
    static int ScaleBound(float q);
};

template <int N>
const ScaledFloatParameterStorageConverter<N> ScaledValueParameterDescriptorSupport<N>::sParameterStorageConverter;

template <int N>
int ScaledValueParameterDescriptorSupport<N>::ScaleBound(float q)
{
    const float scaled = q * static_cast<float>(N);
    if (std::isnan(scaled))
        return 0;
    // Half away from zero, then the checked conversion (saturating).
    return ParameterValue::SaturateFloatToInt32(std::round(scaled));
}

/** Holds the descriptor's own text converter so that it is built before the base that
    points at it. */
class ScaledValueTextConverterHolder
{
protected:
    ScaledValueTextConverterHolder(int divisor, bool plusSign) : mOwnTextConverter(divisor, plusSign) {}
    DecimalNumberParameterTextConverter mOwnTextConverter;
};

template <int N>
class ScaledValueParameterDescriptor : private ScaledValueTextConverterHolder,
                                       public BasicParameterDescriptor,
                                       public ScaledValueParameterDescriptorSupport<N>
{
public:
    /** Range [qmin, qmax] in display units (rounded half away from zero to integers). */
    ScaledValueParameterDescriptor(const char* name, float qmin, float qmax, bool plusSign, bool canModulate,
                                   bool smooth)
        : ScaledValueTextConverterHolder(N, plusSign),
          BasicParameterDescriptor(name, ScaledValueParameterDescriptorSupport<N>::ScaleBound(qmin),
                                   ScaledValueParameterDescriptorSupport<N>::ScaleBound(qmax), &mOwnTextConverter,
                                   TypeNumericInt, &ScaledValueParameterDescriptorSupport<N>::sParameterStorageConverter,
                                   canModulate, smooth)
    {
    }

    int GetCoarseChangeMultiplier() const override { return N; }
    const DecimalNumberParameterTextConverter& GetOwnTextConverter() const { return mOwnTextConverter; }
};

extern template class ScaledValueParameterDescriptor<1>;
extern template class ScaledValueParameterDescriptor<2>;
extern template class ScaledValueParameterDescriptor<10>;
extern template class ScaledValueParameterDescriptor<100>;
extern template class ScaledValueParameterDescriptor<1000>;

/** A tune offset in cents (N = 1) or tenths of a cent (N = 10). */
template <int N>
class CentsParameterDescriptorTemplate : public ScaledValueParameterDescriptor<N>
{
    static_assert(N == 1 || N == 10, "cents or tenths of a cent");

public:
    using ScaledValueParameterDescriptor<N>::ScaledValueParameterDescriptor;
    int GetCoarseChangeMultiplier() const override { return 10 * N; }
    std::string GetUnitText() const override { return "cents"; }
};

/** Phase in degrees. */
template <int N>
class PhaseDegreesParameterDescriptorTemplate : public ScaledValueParameterDescriptor<N>
{
public:
    using ScaledValueParameterDescriptor<N>::ScaledValueParameterDescriptor;

    /** "Phase", -180..180, "+" before positive values, modulatable, smoothed. Built by the
        first caller (also during another file's static initialisation), exactly once. */
    static const PhaseDegreesParameterDescriptorTemplate& SignedInstance();
};

template <>
const PhaseDegreesParameterDescriptorTemplate<1>& PhaseDegreesParameterDescriptorTemplate<1>::SignedInstance();

/** An integer descriptor with a fixed range and given converters (null: plain integer text,
    pass-through storage); not modulatable and not smoothed unless asked. */
class IntegerParameterDescriptor : public BasicParameterDescriptor
{
public:
    IntegerParameterDescriptor(const char* name, int min, int max, const ParameterTextConverter* text,
                               const ParameterStorageConverter* storage = nullptr, bool canModulate = false,
                               bool smooth = false)
        : BasicParameterDescriptor(name, min, max, text, TypeNumericInt, storage, canModulate, smooth)
    {
    }
};
} // namespace Calliven
