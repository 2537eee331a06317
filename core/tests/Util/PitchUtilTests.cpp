// Tests of the fixed-point pitch conversion: the tables' anchor entries, exact octaves, the
// clamps, monotonic output, and the relative error against 2^(p/12) over random pitches
// within the bound that Q24 truncation and the Q20 fraction table allow.
#include "Util/PitchUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

namespace Calliven
{
namespace
{

using namespace PitchUtil;

TEST(PitchUtilTests, TableAnchors)
{
    EXPECT_EQ(SemitoneFreqScaleTable[128], 16777216u);
    EXPECT_EQ(SemitoneFreqScaleTable[140], 33554432u);   // +12 semitones
    EXPECT_EQ(SemitoneFreqScaleTable[116], 8388608u);    // -12
    EXPECT_EQ(SemitoneFreqScaleTable[8], 16384u);        // -120 = 2^14 exactly
    EXPECT_EQ(SemitoneFreqScaleTable[0], 10321u);
    EXPECT_EQ(SemitoneFreqScaleTable[197], 902905650u);
    EXPECT_EQ(FractSemitoneFreqScaleTable[0], 0u);
    EXPECT_EQ(FractSemitoneFreqScaleTable[256], 62351u);
    for (int i = 0; i < kNumSemitoneEntries; ++i)
    {
        const double exact = std::ldexp(std::exp2((i - 128) / 12.0), 24);
        ASSERT_NEAR(double(SemitoneFreqScaleTable[i]), std::floor(exact), 1.0) << "entry " << i;
        ASSERT_LE(double(SemitoneFreqScaleTable[i]), exact) << "entry " << i;
    }
    for (int i = 1; i < kNumFractSemitoneEntries; ++i)
        ASSERT_GT(FractSemitoneFreqScaleTable[i], FractSemitoneFreqScaleTable[i - 1]) << "entry " << i;
}

TEST(PitchUtilTests, WholeSemitonesAndClamps)
{
    struct Case
    {
        int pitch;
        uint32_t expected;
    };
    const Case cases[] = {
        {0, 16777216u},
        {12 << 16, 33554432u},
        {-12 * 65536, 8388608u},
        {kMinPitchQ16, 10321u},
        {kMinPitchQ16 - 1, 10321u},
        {-200 * 65536, 10321u},
        {INT32_MIN, 10321u},
        {kMaxPitchQ16, 902905650u},
        {kMaxPitchQ16 + 1, 902905650u},
        {INT32_MAX, 902905650u},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE("pitch " + std::to_string(c.pitch));
        EXPECT_EQ(ConvertPitchQ16ToFreqScaleQ24(c.pitch), c.expected);
    }
}

TEST(PitchUtilTests, RelativeErrorAgainstExactPowerStaysWithinTablePrecision)
{
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> pitches(kMinPitchQ16, kMaxPitchQ16);
    double worstAboveC0 = 0.0;
    for (int i = 0; i < 200000; ++i)
    {
        const int pitch = pitches(random);
        const double exact = std::ldexp(std::exp2(pitch / 65536.0 / 12.0), 24);
        const double result = ConvertPitchQ16ToFreqScaleQ24(pitch);
        const double relative = std::abs(result - exact) / exact;
        // Two truncations of at most one unit of S (the table entry and the product), two
        // of the Q20 fraction (the table entry and the interpolation), and the curvature
        // inside 1/256 semitone.
        const double s = SemitoneFreqScaleTable[(pitch >> 16) + 128];
        const double bound = 2.0 / s + 2.0 / 1048576.0 + 1e-8;
        ASSERT_LE(relative, bound) << "pitch " << pitch;
        if (pitch >= 0)
            worstAboveC0 = std::max(worstAboveC0, relative);
    }
    EXPECT_LT(worstAboveC0, 2.1e-6);
}

TEST(PitchUtilTests, OutputRisesWithPitch)
{
    uint32_t previous = 0;
    for (int pitch = kMinPitchQ16; pitch <= kMaxPitchQ16; pitch += 97)
    {
        const uint32_t value = ConvertPitchQ16ToFreqScaleQ24(pitch);
        ASSERT_GE(value, previous) << "pitch " << pitch;
        previous = value;
    }
}

} // namespace
} // namespace Calliven
