// Calliven::BoolVectorBase: a four-lane 32-bit mask, one lane per voice of a voice vector.
// A lane is true when all its 32 bits are set and false when all are clear (comparisons of
// FloatVectorBase produce such masks). SSE2, the x86-64 baseline; everything is inline,
// allocation-free and usable on the audio and sub-rate threads.
#pragma once

#include <emmintrin.h>

namespace Calliven
{

class BoolVectorBase
{
public:
    // All lanes false.
    BoolVectorBase() : mMask(_mm_setzero_ps()) {}
    // Every lane set to the same truth value.
    explicit BoolVectorBase(bool all) : mMask(all ? AllOnes() : _mm_setzero_ps()) {}
    BoolVectorBase(bool lane0, bool lane1, bool lane2, bool lane3)
        : mMask(_mm_castsi128_ps(_mm_set_epi32(-int(lane3), -int(lane2), -int(lane1), -int(lane0))))
    {
    }
    explicit BoolVectorBase(__m128 mask) : mMask(mask) {}

    __m128 GetNative() const { return mMask; }

    // Bit i is lane i (the sign bit of each lane).
    int GetBits() const { return _mm_movemask_ps(mMask); }
    bool GetLane(int lane) const { return (GetBits() >> lane) & 1; }
    void SetLane(int lane, bool value)
    {
        alignas(16) int lanes[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_castps_si128(mMask));
        lanes[lane & 3] = value ? -1 : 0;
        mMask = _mm_castsi128_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(lanes)));
    }

    bool IsAnyTrue() const { return GetBits() != 0; }
    bool AreAllTrue() const { return GetBits() == 0xF; }
    bool AreAllFalse() const { return GetBits() == 0; }

    BoolVectorBase operator&(const BoolVectorBase& o) const { return BoolVectorBase(_mm_and_ps(mMask, o.mMask)); }
    BoolVectorBase operator|(const BoolVectorBase& o) const { return BoolVectorBase(_mm_or_ps(mMask, o.mMask)); }
    BoolVectorBase operator^(const BoolVectorBase& o) const { return BoolVectorBase(_mm_xor_ps(mMask, o.mMask)); }
    BoolVectorBase operator!() const { return BoolVectorBase(_mm_xor_ps(mMask, AllOnes())); }
    BoolVectorBase& operator&=(const BoolVectorBase& o) { return *this = *this & o; }
    BoolVectorBase& operator|=(const BoolVectorBase& o) { return *this = *this | o; }
    BoolVectorBase& operator^=(const BoolVectorBase& o) { return *this = *this ^ o; }

    // This mask without the lanes of the other: this & !other.
    BoolVectorBase AndNot(const BoolVectorBase& other) const
    {
        return BoolVectorBase(_mm_andnot_ps(other.mMask, mMask));
    }

    bool operator==(const BoolVectorBase& o) const { return GetBits() == o.GetBits(); }
    bool operator!=(const BoolVectorBase& o) const { return !(*this == o); }

private:
    static __m128 AllOnes() { return _mm_castsi128_ps(_mm_set1_epi32(-1)); }

    __m128 mMask;
};

} // namespace Calliven
