// Tests of the four-lane types and kernels: lane access, arithmetic, masks and select, floor
// and the floor(x + 0.5) integer rounding (with the out-of-range rule), and Log2 / Exp2 at
// their exact points, clamps and against the library functions within the documented error.
#include "Util/VectorKernel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace Calliven
{
namespace
{

using VectorMath::VectorKernel::Exp2;
using VectorMath::VectorKernel::Log2;

TEST(FloatVectorBaseTests, LanesArithmeticAndSum)
{
    FloatVectorBase a(1.0f, 2.0f, 3.0f, 4.0f);
    FloatVectorBase b(2.0f);
    // With a = (1, 2, 3, 4) and b = 2 in each lane, lane 0 is (1 + 2) * 1 - 0.5 = 2.5 and lane 3
    // is (4 + 2) * 4 - 0.5 = 23.5.
    const FloatVectorBase c = (a + b) * a - 1.0f / b;
    EXPECT_FLOAT_EQ(c[0], 2.5f);
    EXPECT_FLOAT_EQ(c[3], 23.5f);
    EXPECT_FLOAT_EQ(a.GetSum(), 10.0f);
    a.SetLane(2, -7.0f);
    EXPECT_FLOAT_EQ(a.GetLane(2), -7.0f);
    EXPECT_FLOAT_EQ((-a)[2], 7.0f);
    EXPECT_FLOAT_EQ(a.GetAbs()[2], 7.0f);
    float stored[4];
    a.Store(stored);
    EXPECT_EQ(stored[1], 2.0f);
    const int32_t ints[4] = {1, -2, 3, -4};
    EXPECT_EQ(FloatVectorBase::FromInt32(ints)[3], -4.0f);
}

TEST(FloatVectorBaseTests, ComparisonsMasksAndSelect)
{
    // A comparison with NaN is false, so lane 3 stays clear in the mask, and negating the mask
    // sets it: "not greater" is therefore not the same as "less or equal". Lane 0 is the lowest
    // bit, which is why lanes 0 and 1 read as 0b0011.
    const FloatVectorBase a(1.0f, 5.0f, -3.0f, std::numeric_limits<float>::quiet_NaN());
    const BoolVectorBase greater = a > FloatVectorBase(0.0f);
    EXPECT_EQ(greater.GetBits(), 0b0011);
    EXPECT_TRUE(greater.IsAnyTrue());
    EXPECT_FALSE(greater.AreAllTrue());
    EXPECT_EQ((!greater).GetBits(), 0b1100);
    // AndNot keeps the lanes of the left mask that are clear in the argument: 0011 without 0001
    // leaves 0010.
    EXPECT_EQ(greater.AndNot(BoolVectorBase(true, false, false, false)).GetBits(), 0b0010);
    EXPECT_EQ((greater | BoolVectorBase(false, false, true, false)).GetBits(), 0b0111);
    const FloatVectorBase picked = FloatVectorBase::Select(greater, a, FloatVectorBase(-1.0f));
    EXPECT_EQ(picked[0], 1.0f);
    EXPECT_EQ(picked[2], -1.0f);
    EXPECT_EQ(picked[3], -1.0f);
    // Clamp sends a NaN lane to the lower bound.
    const FloatVectorBase clamped = FloatVectorBase::Clamp(a, 0.0f, 2.0f);
    EXPECT_EQ(clamped[1], 2.0f);
    EXPECT_EQ(clamped[2], 0.0f);
    EXPECT_EQ(clamped[3], 0.0f);
    BoolVectorBase mask;
    mask.SetLane(3, true);
    EXPECT_EQ(mask.GetBits(), 0b1000);
    EXPECT_TRUE(mask.GetLane(3));
}

TEST(FloatVectorBaseTests, FloorAndHalfUpRoundingTable)
{
    struct Case
    {
        float x;
        float floor;
        int32_t rounded;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Halves go upwards for both signs: -2.5 gives floor(-2.0) = -2, not -3. 2147483648 is 2^31,
    // the first value above the int32 range, so it already gives INT32_MIN. 16777217 has no float
    // of its own and is 16777216 as soon as the literal is read.
    const Case cases[] = {
        {2.5f, 2.0f, 3},   {-2.5f, -3.0f, -2}, {-0.5f, -1.0f, 0},
        {0.49999997f, 0.0f, 1}, // x + 0.5 rounds to 1.0 in single precision
        {-2.7f, -3.0f, -3}, {3.0f, 3.0f, 3},   {-0.0f, -0.0f, 0}, {1e10f, 1e10f, INT32_MIN},
        {-1e10f, -1e10f, INT32_MIN}, {2147483648.0f, 2147483648.0f, INT32_MIN},
        {16777217.0f, 16777216.0f, 16777216},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE("x " + std::to_string(c.x));
        const FloatVectorBase v(c.x);
        EXPECT_EQ(v.GetFloor()[0], c.floor);
        int32_t out[4];
        v.GetRoundedInt32(out);
        EXPECT_EQ(out[0], c.rounded);
    }
    int32_t out[4];
    // NaN stands outside the table because it never compares equal to itself, so the EXPECT_EQ on
    // the floor could not pass; it needs std::isnan.
    FloatVectorBase(nan).GetRoundedInt32(out);
    EXPECT_EQ(out[0], INT32_MIN);
    EXPECT_TRUE(std::isnan(FloatVectorBase(nan).GetFloor()[0]));
}

TEST(VectorKernelTests, Log2ExactPointsAndClamps)
{
    // Powers of two have a mantissa of exactly 1, so the result is the bare exponent and can be
    // compared without a tolerance.
    const FloatVectorBase exact = Log2<4>(FloatVectorBase(1.0f, 8.0f, 0.25f, 1024.0f));
    EXPECT_EQ(exact[0], 0.0f);
    EXPECT_EQ(exact[1], 3.0f);
    EXPECT_EQ(exact[2], -2.0f);
    EXPECT_EQ(exact[3], 10.0f);
    // Zero, a negative, a denormal and NaN all end at the logarithm of the smallest normal float,
    // 2^-126, rather than at -inf or NaN.
    const FloatVectorBase low =
        Log2<4>(FloatVectorBase(0.0f, -5.0f, 1e-40f, std::numeric_limits<float>::quiet_NaN()));
    for (int lane = 0; lane < 4; ++lane)
        EXPECT_EQ(low[lane], -126.0f) << "lane " << lane;
}

TEST(VectorKernelTests, Log2AndExp2FollowTheLibraryWithinTheirPrecision)
{
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> exponents(-30.0f, 30.0f);
    for (int i = 0; i < 20000; ++i)
    {
        // Drawing the exponent instead of x spreads the samples evenly over the octaves from 2^-30
        // to 2^30.
        const float x = std::exp2(exponents(random));
        const float log = Log2<4>(FloatVectorBase(x))[0];
        // The mantissa term uses 12-bit reciprocal estimates: about 3e-4 absolute.
        ASSERT_NEAR(log, std::log2(x), 4e-4) << "x " << x;

        const float e = exponents(random);
        // Exp2 is checked as a ratio because its results span about sixty octaves, and one
        // absolute tolerance could not suit both ends.
        const float power = Exp2<4>(FloatVectorBase(e))[0];
        // The rational approximation of 2^f is good to 5.1e-6 at |f| = 0.5.
        ASSERT_NEAR(power / std::exp2(e), 1.0f, 6e-6f) << "x " << e;
    }
}

TEST(VectorKernelTests, Exp2WholeNumbersClampsAndHalves)
{
    const FloatVectorBase whole = Exp2<4>(FloatVectorBase(0.0f, 1.0f, -3.0f, 10.0f));
    EXPECT_EQ(whole[0], 1.0f);
    EXPECT_EQ(whole[1], 2.0f);
    EXPECT_EQ(whole[2], 0.125f);
    EXPECT_EQ(whole[3], 1024.0f);
    // 127 is the largest whole exponent that still has a finite float. The tolerances at the two
    // halves are the same relative error of about 5.7e-6: 8e-6 / 1.414 here and 4e-6 / 0.707 for
    // -0.5.
    const FloatVectorBase ends = Exp2<4>(FloatVectorBase(200.0f, -200.0f, 127.0f, 0.5f));
    EXPECT_TRUE(std::isinf(ends[0]));
    EXPECT_EQ(ends[1], 0.0f);
    EXPECT_EQ(ends[2], std::ldexp(1.0f, 127));
    EXPECT_NEAR(ends[3], std::sqrt(2.0f), 8e-6f);
    EXPECT_NEAR(Exp2<4>(FloatVectorBase(-0.5f))[0], std::sqrt(0.5f), 4e-6f);
}

} // namespace
} // namespace Calliven
