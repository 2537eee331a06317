// Calliven::FloatVectorBase: four single-precision lanes, one per voice of a voice vector;
// every control-rate value is computed in it. SSE2, the x86-64 baseline; everything is
// inline, allocation-free and usable on the audio and sub-rate threads. Comparisons give a
// BoolVectorBase; Select blends two vectors by a mask.
#pragma once

#include "Util/BoolVectorBase.h"

#include <cstdint>
#include <emmintrin.h>

namespace Calliven
{

class FloatVectorBase
{
public:
    FloatVectorBase() : mValue(_mm_setzero_ps()) {}
    // Every lane the same value.
    FloatVectorBase(float all) : mValue(_mm_set1_ps(all)) {}
    FloatVectorBase(float lane0, float lane1, float lane2, float lane3)
        : mValue(_mm_setr_ps(lane0, lane1, lane2, lane3))
    {
    }
    explicit FloatVectorBase(__m128 value) : mValue(value) {}

    // Reads four floats; Aligned needs a 16-byte aligned address.
    static FloatVectorBase Load(const float* source) { return FloatVectorBase(_mm_loadu_ps(source)); }
    static FloatVectorBase LoadAligned(const float* source) { return FloatVectorBase(_mm_load_ps(source)); }
    // Lane i of the result is the integer lane i, converted exactly or to the nearest float.
    static FloatVectorBase FromInt32(const int32_t* source)
    {
        return FloatVectorBase(_mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source))));
    }

    void Store(float* destination) const { _mm_storeu_ps(destination, mValue); }
    void StoreAligned(float* destination) const { _mm_store_ps(destination, mValue); }

    __m128 GetNative() const { return mValue; }

    float GetLane(int lane) const
    {
        alignas(16) float lanes[4];
        _mm_store_ps(lanes, mValue);
        return lanes[lane & 3];
    }
    void SetLane(int lane, float value)
    {
        alignas(16) float lanes[4];
        _mm_store_ps(lanes, mValue);
        lanes[lane & 3] = value;
        mValue = _mm_load_ps(lanes);
    }
    float operator[](int lane) const { return GetLane(lane); }

    // The sum of the four lanes.
    float GetSum() const
    {
        __m128 shuffled = _mm_shuffle_ps(mValue, mValue, _MM_SHUFFLE(2, 3, 0, 1));
        __m128 sums = _mm_add_ps(mValue, shuffled);
        shuffled = _mm_movehl_ps(shuffled, sums);
        return _mm_cvtss_f32(_mm_add_ss(sums, shuffled));
    }

    FloatVectorBase operator+(const FloatVectorBase& o) const { return FloatVectorBase(_mm_add_ps(mValue, o.mValue)); }
    FloatVectorBase operator-(const FloatVectorBase& o) const { return FloatVectorBase(_mm_sub_ps(mValue, o.mValue)); }
    FloatVectorBase operator*(const FloatVectorBase& o) const { return FloatVectorBase(_mm_mul_ps(mValue, o.mValue)); }
    FloatVectorBase operator/(const FloatVectorBase& o) const { return FloatVectorBase(_mm_div_ps(mValue, o.mValue)); }
    FloatVectorBase operator-() const { return FloatVectorBase(_mm_xor_ps(mValue, _mm_set1_ps(-0.0f))); }
    FloatVectorBase& operator+=(const FloatVectorBase& o) { return *this = *this + o; }
    FloatVectorBase& operator-=(const FloatVectorBase& o) { return *this = *this - o; }
    FloatVectorBase& operator*=(const FloatVectorBase& o) { return *this = *this * o; }
    FloatVectorBase& operator/=(const FloatVectorBase& o) { return *this = *this / o; }

    // Lane-wise comparisons; a NaN lane compares false except for !=.
    BoolVectorBase operator<(const FloatVectorBase& o) const { return BoolVectorBase(_mm_cmplt_ps(mValue, o.mValue)); }
    BoolVectorBase operator<=(const FloatVectorBase& o) const { return BoolVectorBase(_mm_cmple_ps(mValue, o.mValue)); }
    BoolVectorBase operator>(const FloatVectorBase& o) const { return BoolVectorBase(_mm_cmpgt_ps(mValue, o.mValue)); }
    BoolVectorBase operator>=(const FloatVectorBase& o) const { return BoolVectorBase(_mm_cmpge_ps(mValue, o.mValue)); }
    BoolVectorBase operator==(const FloatVectorBase& o) const { return BoolVectorBase(_mm_cmpeq_ps(mValue, o.mValue)); }
    BoolVectorBase operator!=(const FloatVectorBase& o) const { return BoolVectorBase(_mm_cmpneq_ps(mValue, o.mValue)); }

    // Lane-wise minimum and maximum; where either lane is NaN, b's lane is returned.
    static FloatVectorBase Min(const FloatVectorBase& a, const FloatVectorBase& b) { return FloatVectorBase(_mm_min_ps(a.mValue, b.mValue)); }
    static FloatVectorBase Max(const FloatVectorBase& a, const FloatVectorBase& b) { return FloatVectorBase(_mm_max_ps(a.mValue, b.mValue)); }
    // Each lane clamped into [low, high] (low applied first); a NaN lane gives low.
    static FloatVectorBase Clamp(const FloatVectorBase& x, const FloatVectorBase& low, const FloatVectorBase& high)
    {
        return Min(Max(x, low), high);
    }
    // Lane i of whenTrue where the mask's lane i is set, else lane i of whenFalse.
    static FloatVectorBase Select(const BoolVectorBase& mask, const FloatVectorBase& whenTrue, const FloatVectorBase& whenFalse)
    {
        const __m128 m = mask.GetNative();
        return FloatVectorBase(_mm_or_ps(_mm_and_ps(m, whenTrue.mValue), _mm_andnot_ps(m, whenFalse.mValue)));
    }

    FloatVectorBase GetAbs() const { return FloatVectorBase(_mm_andnot_ps(_mm_set1_ps(-0.0f), mValue)); }
    FloatVectorBase GetSqrt() const { return FloatVectorBase(_mm_sqrt_ps(mValue)); }
    // The processor's reciprocal estimate (about 12 bits).
    FloatVectorBase GetReciprocalEstimate() const { return FloatVectorBase(_mm_rcp_ps(mValue)); }

    // Each lane rounded toward minus infinity; lanes of magnitude 2^23 and above (already
    // whole), infinities and NaN are returned unchanged.
    FloatVectorBase GetFloor() const
    {
        const __m128 truncated = _mm_cvtepi32_ps(_mm_cvttps_epi32(mValue));
        // Truncation moved a negative non-integer up: step one down.
        const __m128 tooHigh = _mm_cmpgt_ps(truncated, mValue);
        const __m128 floored = _mm_sub_ps(truncated, _mm_and_ps(tooHigh, _mm_set1_ps(1.0f)));
        const __m128 small = _mm_cmplt_ps(GetAbs().mValue, _mm_set1_ps(8388608.0f));
        return FloatVectorBase(_mm_or_ps(_mm_and_ps(small, floored), _mm_andnot_ps(small, mValue)));
    }

    // Each lane rounded with floor(x + 0.5) (halves upward), the rule for four-lane integer
    // values, written to four 32-bit integers. A lane outside the 32-bit range or NaN gives
    // the most negative integer.
    void GetRoundedInt32(int32_t* destination) const
    {
        const FloatVectorBase rounded = (*this + FloatVectorBase(0.5f)).GetFloor();
        // The conversion instruction defines its out-of-range and NaN result as 0x80000000.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination), _mm_cvttps_epi32(rounded.mValue));
    }

private:
    __m128 mValue;
};

inline FloatVectorBase operator+(float a, const FloatVectorBase& b) { return FloatVectorBase(a) + b; }
inline FloatVectorBase operator-(float a, const FloatVectorBase& b) { return FloatVectorBase(a) - b; }
inline FloatVectorBase operator*(float a, const FloatVectorBase& b) { return FloatVectorBase(a) * b; }
inline FloatVectorBase operator/(float a, const FloatVectorBase& b) { return FloatVectorBase(a) / b; }

} // namespace Calliven
