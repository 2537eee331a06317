// Envelope descriptors (curve, level and stage-time texts, ranges, storage and tapers) and
// the engine's constant tables (stage curves and overshoot amounts).
#include "SubRate/Components/Modulator/EG/EGBase.h"
#include "SubRate/Components/Modulator/EG/EGParameterDescriptors.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Calliven::Testing
{
namespace
{
// Each text is requested through the base ParameterDescriptor pointer, so one table can cover
// several descriptor types. The cases pin the differences: 35 in tenths reads "3.5" and 0 keeps
// its decimal as "0.0", while a level of 50 gains a plus sign only on the bipolar descriptor.
TEST(EnvelopeDescriptors, CurveAndLevelTexts)
{
    struct Case
    {
        const ParameterDescriptor* descriptor;
        int value;
        const char* text;
    };
    const Case cases[] = {
        {&ParameterDescriptorEGCurve::Instance, 0, "0 (linear)"},
        {&ParameterDescriptorEGCurve::Instance, 5, "5"},
        {&ParameterDescriptorEGCurve::Instance, 10, "10 (exp/log)"},
        {&ParameterDescriptorEGCurveTenths::Instance, 35, "3.5"},
        {&ParameterDescriptorEGCurveTenths::Instance, 0, "0.0"},
        {&ParameterDescriptorEGBipolarLevel::Instance, 50, "+50"},
        {&ParameterDescriptorEGBipolarLevel::Instance, -50, "-50"},
        {&ParameterDescriptorEGUnipolarLevelWithExtendedModulationRange::Instance, 50, "50"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.descriptor->ConvertValueToText(ParameterValue(c.value)), c.text)
            << c.descriptor->GetName() << " " << c.value;
}

TEST(EnvelopeDescriptors, RangesScalesAndModulation)
{
    const auto& curve = ParameterDescriptorEGCurve::Instance;
    const auto& tenths = ParameterDescriptorEGCurveTenths::Instance;
    // The tenths descriptor spans the same curve range in finer steps: 100 divided by its scale of
    // 10 is the plain descriptor's maximum of 10.
    EXPECT_EQ(curve.GetMaxValue(), 10);
    EXPECT_EQ(tenths.GetMaxValue(), 100);
    EXPECT_FLOAT_EQ(curve.GetScale(), 1.0f);
    EXPECT_FLOAT_EQ(tenths.GetScale(), 10.0f);
    EXPECT_FALSE(curve.ShouldSmooth());
    EXPECT_TRUE(tenths.ShouldSmooth());

    const auto& unipolar = ParameterDescriptorEGUnipolarLevelWithExtendedModulationRange::Instance;
    const auto& bipolar = ParameterDescriptorEGBipolarLevel::Instance;
    EXPECT_EQ(unipolar.GetMinValue(), 0);
    EXPECT_EQ(unipolar.GetMaxValue(), 100);
    EXPECT_EQ(bipolar.GetMinValue(), -100);
    // ASSERT rather than EXPECT, so the test stops here instead of going on to dereference the
    // modulation intensity descriptor.
    ASSERT_TRUE(unipolar.CanModulate());
    EXPECT_EQ(unipolar.GetModulationIntensityDescriptor()->GetMinValue(), -150);
    EXPECT_EQ(unipolar.GetModulationIntensityDescriptor()->GetMaxValue(), 150);
    EXPECT_EQ(unipolar.GetCoarseChangeMultiplier(), 10);
    EXPECT_EQ(bipolar.GetCoarseChangeMultiplier(), 10);
}

// Times are counted in ticks at 750 per second divided by the modulo. The 90 second maximum is
// therefore 67500 ticks at modulo 1 and 8437.5, expected as 8438, at modulo 8.
TEST(EnvelopeDescriptors, StageTimeFollowsTheModulo)
{
    struct Case
    {
        int modulo;
        int maxTicks;
        int quarterTicks;
        int oneSecondTicks;
        int fiveSecondTicks;
    };
    // Mid-taper values drop the fraction, unlike the maximum: one second at modulo 8 is 93.75
    // ticks and is expected as 93. The quarter position is 0.1 seconds for modulo 1 and 2 (75 and
    // 37.5 ticks) but 0.5 seconds for modulo 8 (46.875 ticks).
    const Case cases[] = {
        {1, 67500, 75, 750, 3750},
        {2, 33750, 37, 375, 1875},
        {8, 8438, 46, 93, 468},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.modulo);
        const EGTimeParameterDescriptor time(c.modulo, 90.0f);
        EXPECT_STREQ(time.GetName(), "EG Time");
        EXPECT_EQ(time.GetUnitText(), "sec");
        EXPECT_EQ(time.GetMinValue(), 0);
        EXPECT_EQ(time.GetMaxValue(), c.maxTicks);
        const ParameterControlTaper* taper = time.GetControlTaper();
        // A null taper ends the whole test, including the remaining modulos, because the following
        // lines dereference it.
        ASSERT_NE(taper, nullptr);
        EXPECT_EQ(taper->TransformControlPositionToValue(0.0f, 1.0f, nullptr).GetInt(), 0);
        EXPECT_EQ(taper->TransformControlPositionToValue(0.25f, 1.0f, nullptr).GetInt(), c.quarterTicks);
        EXPECT_EQ(taper->TransformControlPositionToValue(0.5f, 1.0f, nullptr).GetInt(), c.oneSecondTicks);
        EXPECT_EQ(taper->TransformControlPositionToValue(0.75f, 1.0f, nullptr).GetInt(), c.fiveSecondTicks);
        EXPECT_EQ(taper->TransformControlPositionToValue(1.0f, 1.0f, nullptr).GetInt(), c.maxTicks);
        // One stored second is the modulo's tick count, and back.
        EXPECT_EQ(time.ConvertValueFromStorage(ParameterValue(1.0f)).GetInt(),
                  static_cast<int>(std::rint(750.0f / c.modulo)));
    }
    const EGTimeParameterDescriptor modulo1(1, 90.0f);
    EXPECT_FLOAT_EQ(modulo1.ConvertValueToStorage(ParameterValue(750)).GetFloat(), 1.0f);
    EXPECT_TRUE(modulo1.CanModulate());
}

TEST(EnvelopeTables, CurvesFollowTheirFormula)
{
    for (int c = 0; c < EGBase::kNumCurves; ++c)
    {
        // With a = 0 the formula below would be 0/0, so curve 0 uses log2(1.5). That makes it
        // slightly bent rather than straight: halfway it reaches about 0.5505, not 0.5.
        const double a = c == 0 ? std::log2(1.5) : c;
        double worst = 0.0;
        for (int i = 0; i <= 1024; ++i)
        {
            const double y = (1.0 - std::exp2(-a * i / 1024.0)) / (1.0 - std::exp2(-a));
            // Keeping only the largest error yields one failure per curve instead of up to 1025.
            worst = std::max(worst, std::fabs(EGBase::CurveTable[c][i] - y));
        }
        EXPECT_LE(worst, 2.1e-5) << "curve " << c;
        // The end points must be exact, with no tolerance. Index 1025 repeats the final 1.0, so
        // each row needs at least 1026 entries.
        EXPECT_EQ(EGBase::CurveTable[c][0], 0.0f);
        EXPECT_EQ(EGBase::CurveTable[c][1024], 1.0f);
        EXPECT_EQ(EGBase::CurveTable[c][1025], 1.0f);
    }
    struct Row
    {
        int curve;
        float quarter, half, threeQuarters;
    };
    // Fixed values that don't depend on the formula above. For curve 4 at the halfway point, (1 -
    // 0.25) / (1 - 0.0625) = 0.8.
    const Row rows[] = {{0, 0.289201f, 0.550523f, 0.786653f}, {4, 0.533337f, 0.8f, 0.93333f},
                        {10, 0.82403f, 0.9697f, 0.995451f}};
    for (const Row& r : rows)
    {
        EXPECT_NEAR(EGBase::CurveTable[r.curve][256], r.quarter, 2e-5) << r.curve;
        EXPECT_NEAR(EGBase::CurveTable[r.curve][512], r.half, 2e-5) << r.curve;
        EXPECT_NEAR(EGBase::CurveTable[r.curve][768], r.threeQuarters, 2e-5) << r.curve;
    }
}

TEST(EnvelopeTables, OvershootAmounts)
{
    struct Row
    {
        int k;
        float amount;
    };
    // Rows 1 to 99 fit 1 / (2^(k/10) - 1): k = 20 gives 1/3 and k = 30 gives 1/7. At k = 0 that
    // would divide by zero, and the table holds 40 instead. From k = 100 the amount is exactly 0,
    // not the formula's 1/1023.
    const Row rows[] = {{0, 40.0f},     {1, 13.93273f}, {5, 2.41421f},  {10, 1.0f},  {20, 0.33333f},
                        {30, 0.14286f}, {50, 0.03226f}, {99, 0.00105f}, {100, 0.0f}, {101, 0.0f}};
    for (const Row& r : rows)
        EXPECT_NEAR(EGBase::OvershootAmountTable[r.k], r.amount, 1e-5f + r.amount * 1e-5f) << r.k;
}
} // namespace
} // namespace Calliven::Testing
