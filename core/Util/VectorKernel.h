// Calliven::VectorMath::VectorKernel: the fast four-lane transcendental functions of the
// control-rate code, Log2 and Exp2 (2^x), in single precision on FloatVectorBase. Both are
// inline and allocation-free; their accuracy (Log2 within about 3e-4 absolute, as its
// mantissa term uses the processor's 12-bit reciprocal estimate; Exp2 within about 5e-6
// relative) is what the envelopes, level and time modulations are tuned for, so the
// constants below must not be "improved".
#pragma once

#include "Util/FloatVectorBase.h"

namespace Calliven
{
namespace VectorMath
{
namespace VectorKernel
{

// Base-2 logarithm of each lane. Inputs below 2^-126 (zero, negative, denormal) and NaN give
// -126; exact powers of two give their exponent exactly (1.0 gives 0, 8.0 gives 3).
template <int Lanes>
inline FloatVectorBase Log2(const FloatVectorBase& input)
{
    static_assert(Lanes == 4, "the vector kernels are four-lane");
    const __m128 x = _mm_max_ps(input.GetNative(), _mm_set1_ps(1.17549435e-38f)); // 2^-126
    const __m128i bits = _mm_castps_si128(x);

    // Exponent and mantissa: x = m * 2^e with 1 <= m < 2.
    const __m128i biasedExponent = _mm_and_si128(_mm_srli_epi32(bits, 23), _mm_set1_epi32(0xFF));
    const FloatVectorBase e(_mm_cvtepi32_ps(_mm_sub_epi32(biasedExponent, _mm_set1_epi32(127))));
    const __m128i mantissaBits = _mm_or_si128(_mm_and_si128(bits, _mm_set1_epi32(int(0x807FFFFF))),
                                              _mm_set1_epi32(0x3F800000));
    const FloatVectorBase m(_mm_castsi128_ps(mantissaBits));

    // ln m = t + t z P / Q with t = 2 (m - 1) / (m + 1), z = t^2.
    const FloatVectorBase t = (m * 2.0f - 2.0f) * (m + 1.0f).GetReciprocalEstimate();
    const FloatVectorBase z = t * t;
    const FloatVectorBase p = (z * -0.789580286f + 16.3866653f) * z - 64.1409988f;
    const FloatVectorBase q = (z * -35.6722794f + 312.093781f) * z - 769.691956f;
    const FloatVectorBase lnM = t + t * z * p * q.GetReciprocalEstimate();
    return lnM * 1.44269502f + e;
}

// 2^x for each lane, x clamped to [-127, 128] first (so 128 gives infinity and -127 gives 0;
// NaN gives 2^-127 = 0). n = x rounded half away from zero, f = x - n in [-0.5, 0.5], and
// 2^f from a rational approximation whose 1/Q is a reciprocal estimate refined by one Newton
// step; 2^n is placed directly into the exponent bits.
template <int Lanes>
inline FloatVectorBase Exp2(const FloatVectorBase& input)
{
    static_assert(Lanes == 4, "the vector kernels are four-lane");
    const FloatVectorBase x = FloatVectorBase::Clamp(input, -127.0f, 128.0f);

    // Round half away from zero: truncate x + 0.5 with the sign of x.
    const __m128 half = _mm_or_ps(_mm_and_ps(x.GetNative(), _mm_set1_ps(-0.0f)), _mm_set1_ps(0.5f));
    const __m128i n = _mm_cvttps_epi32(_mm_add_ps(x.GetNative(), half));
    const FloatVectorBase f = x - FloatVectorBase(_mm_cvtepi32_ps(n));

    const FloatVectorBase f2 = f * f;
    const FloatVectorBase p = f * ((f2 * 0.023093348f + 20.202066f) * f2 + 1513.9069f);
    const FloatVectorBase q = f2 * 233.1842f + 4368.2114f - p;
    FloatVectorBase r = q.GetReciprocalEstimate();
    r = r * (2.0f - q * r);
    const FloatVectorBase twoToF = 1.0f + 2.0f * p * r;

    const __m128 twoToN = _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(n, _mm_set1_epi32(127)), 23));
    return twoToF * FloatVectorBase(twoToN);
}

} // namespace VectorKernel
} // namespace VectorMath
} // namespace Calliven
