// Control-rate numeric helpers: the saturating conversion (NaN by its sign bit), the
// rounding that sends halves away from zero, and the cycle counter used for seeds.
#include "Util/ControlRateMath.h"
#include "Util/CycleCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace Calliven
{
namespace
{
TEST(ControlRateMathTests, SaturatingConversionTable)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        float mValue;
        std::int32_t mExpected;
    };
    const Case cases[] = {
        {nan, INT32_MAX},           {-nan, INT32_MIN},           {inf, INT32_MAX},
        {-inf, INT32_MIN},          {2147483648.0f, INT32_MAX},  {-2147483648.0f, INT32_MIN},
        {2147483520.0f, 2147483520}, {-3e9f, INT32_MIN},          {1.9f, 1},
        {-1.9f, -1},                {-0.0f, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SaturateFloatToInt32BySign(c.mValue), c.mExpected) << c.mValue;
}

TEST(ControlRateMathTests, RoundingSendsHalvesAwayFromZero)
{
    struct Case
    {
        float mValue;
        float mRounded;
    };
    const Case cases[] = {
        {0.5f, 1.0f},   {-0.5f, -1.0f}, {2.5f, 3.0f},       {-2.5f, -3.0f}, {0.49999997f, 0.0f},
        {-0.49999997f, -0.0f}, {1.4999999f, 1.0f}, {2.4999998f, 2.0f}, {7.0f, 7.0f}, {0.0f, 0.0f},
        // Large odd integers: the bias is absorbed, no step to the next integer.
        {8388609.0f, 8388609.0f}, {-8388609.0f, -8388609.0f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.mValue));
        EXPECT_EQ(RoundToWholeNumber(c.mValue), c.mRounded);
        EXPECT_EQ(RoundToInt32(c.mValue), static_cast<std::int32_t>(c.mRounded));
    }
    EXPECT_TRUE(std::isnan(RoundToWholeNumber(std::numeric_limits<float>::quiet_NaN())));
    EXPECT_EQ(RoundToInt32(1e20f), INT32_MAX);
    EXPECT_EQ(RoundToInt32(-1e20f), INT32_MIN);
}

TEST(ControlRateMathTests, CycleCounterRuns)
{
    const std::uint64_t first = ReadCycleCounter();
    std::uint64_t later = first;
    for (int i = 0; i < 1000000 && later == first; ++i)
        later = ReadCycleCounter();
    EXPECT_NE(later, first);
}
} // namespace
} // namespace Calliven
