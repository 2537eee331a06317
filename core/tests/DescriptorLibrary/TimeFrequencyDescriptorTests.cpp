// Times, frequencies and exponential intensities: texts, stored factors, the exponential
// taper, multiplicative modulation and time adjust.

#include "TaperValues.h"

#include "Parameter/Descriptors/LevelParameterDescriptors.h"
#include "Parameter/Descriptors/TimeFrequencyParameterDescriptors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using namespace Calliven;

namespace Calliven::Testing
{
// Builds time, frequency and intensity descriptors over chosen ranges and compares their texts,
// stored values, taper points and modulated values with known numbers. A descriptor value is a
// whole count of steps, so at 1000 steps per second 1500 stands for 1.5 s. Modulation arrives as a
// normalised amount, is scaled by the intensity's magnitude to fractions of an octave, and ends as
// a factor on the base value, which is then held inside the range. The allocation counter declared
// here is read before and after the lane paths to show that they leave the heap alone.
std::uint64_t GetAllocationCount();
}

namespace
{
// Exposes the modulation arithmetic for a given normalised modulation.
class TimeFrequencyTestTime : public MultiplicativelyModulatedQuantizedTimeParameterDescriptor
{
public:
    using MultiplicativelyModulatedQuantizedTimeParameterDescriptor::MultiplicativelyModulatedQuantizedTimeParameterDescriptor;
    using MultiplicativelyModulatedQuantizedTimeParameterDescriptor::AdjustAndMultiply;
    using MultiplicativelyModulatedQuantizedTimeParameterDescriptor::Multiply;
};

TEST(TimeFrequencyDescriptorTest, LinearTimesShowSecondsOrMillisecondsAndParseTheLeadingNumber)
{
    // The template argument is the number of steps per second: 3 in halves is 3 / 2 = 1.5 s, and
    // 1500 in millis is 1500 / 1000 = 1.5 s.
    LinearTimeParameterDescriptor<2> halves("Half Seconds Test", 0.0f, 60.0f, false, false, true);
    LinearTimeParameterDescriptor<1000> millis("Millis Test", 0.0f, 10.0f, false, false, true);
    EXPECT_EQ(halves.ConvertValueToText(ParameterValue(3)), "1.5 sec");
    // Below one second the text changes to milliseconds, so one half-second step reads 500 msec
    // and zero reads 0 msec.
    EXPECT_EQ(halves.ConvertValueToText(ParameterValue(1)), "500 msec");
    EXPECT_EQ(halves.ConvertValueToText(ParameterValue(0)), "0 msec");
    EXPECT_EQ(halves.ConvertValueToText(ParameterValue(120)), "60 sec");
    // A float is not taken as a step count: 2.0f shows as 0, not as the 1 sec that the integer 2
    // would give.
    EXPECT_EQ(halves.ConvertValueToText(ParameterValue(2.0f)), "0 msec");
    EXPECT_EQ(millis.ConvertValueToText(ParameterValue(250)), "250 msec");
    EXPECT_EQ(millis.ConvertValueToText(ParameterValue(1500)), "1.5 sec");
    // Text is read as seconds unless it says msec, then turned into half-second steps and clipped
    // to 0..120. "750 msec" is 0.75 s or 1.5 steps and becomes 1. "1e40" is read as 1, as the
    // exponent is not part of the number, and gives 2. Twenty nines clip to 120, while 400 nines
    // are too large even for a double and give 0, as do "1.2.3" and the empty text.
    const std::vector<std::pair<std::string, int>> texts = {
        {"750 msec", 1}, {"2.5", 5}, {"-1", 0}, {"1e40", 2}, {"99999999999999999999", 120}, {std::string(400, '9'), 0}, {"1.2.3", 0}, {"", 0}};
    for (const auto& [text, expected] : texts)
        EXPECT_EQ(halves.ConvertTextToValue(text).GetInt(), expected) << text;
    EXPECT_EQ(halves.GetMaxTextLength(), 0);
}

TEST(TimeFrequencyDescriptorTest, QuantizedDecimalsFollowTheDisplayResolution)
{
    // After the name come the range, the limits for time adjust, the modulation floor, all in
    // seconds, and then the steps per second.
    MultiplicativelyModulatedTimeParameterDescriptor shortTime("Short Time Test", 0.0f, 0.5f, 0.0f, 0.5f, 0.001f,
                                                               1000.0f, false);
    MultiplicativelyModulatedTimeParameterDescriptor longTime("Long Time Test", 0.0f, 10.0f, 0.0f, 10.0f, 0.001f,
                                                              1000.0f, false);
    // The unit belongs to the descriptor, not to the single value: a range up to 0.5 s reads in ms
    // without decimals, one up to 10 s reads in sec with three.
    EXPECT_EQ(shortTime.ConvertValueToText(ParameterValue(250)), "250");
    EXPECT_EQ(shortTime.GetUnitText(), "ms");
    EXPECT_EQ(longTime.ConvertValueToText(ParameterValue(1500)), "1.500");
    EXPECT_EQ(longTime.GetUnitText(), "sec");
    using Text = QuantizedValueParameterDescriptorSupport::DefaultParameterTextConverter;
    // The count is what one step needs when written out: 1/1000 = 0.001 takes three decimals and
    // 1/2 = 0.5 takes one. 1/750 and 1/300 never end and get four. A resolution of 0 has no step
    // size and counts as 0.
    EXPECT_EQ(Text::CountDecimals(1000.0f), 3);
    EXPECT_EQ(Text::CountDecimals(750.0f), 4);
    EXPECT_EQ(Text::CountDecimals(300.0f), 4);
    EXPECT_EQ(Text::CountDecimals(1.0f), 0);
    EXPECT_EQ(Text::CountDecimals(2.0f), 1);
    EXPECT_EQ(Text::CountDecimals(0.0f), 0);
    EXPECT_EQ(longTime.ConvertValueToStorage(ParameterValue(1500)).GetFloat(), 1.5f);
    // NaN compares false with both ends of a range, so a plain clip would let it through; it has
    // to come out as 0. The huge values must be limited before they become an int, since C++
    // leaves the conversion of an out-of-range float undefined.
    EXPECT_EQ(longTime.ConvertValueFromStorage(ParameterValue(std::numeric_limits<float>::quiet_NaN())).GetInt(), 0);
    EXPECT_EQ(longTime.ConvertValueFromStorage(ParameterValue(1e30f)).GetInt(), longTime.GetMaxValue());
    EXPECT_EQ(longTime.ConvertValueFromStorage(ParameterValue(-1e30f)).GetInt(), longTime.GetMinValue());
    EXPECT_EQ(longTime.ConvertValueFromStorage(ParameterValue(2.25f)).GetInt(), 2250);
}

TEST(TimeFrequencyDescriptorTest, ExponentialTapersAreGeometricInValuePlusOne)
{
    // Five points at equal ratios of value + 1: from 21 to 20001 the ratio per point is the fourth
    // root of 952.4, about 5.555. 21 * 5.555 - 1 rounds to 116, and the next points follow as 647
    // and 3599. The added 1 keeps the ratio defined for a range that starts at 0.
    EXPECT_EQ(DescriptorLibraryTestSupport::TaperValues(EQMajorParameterDescriptors::FreqInstance.GetControlTaper()),
              (std::vector<int>{20, 116, 647, 3599, 20000}));
    FrequencyParameterDescriptor signal("Test Frequency", 10.0f, 24000.0f, false, false, true);
    EXPECT_EQ(DescriptorLibraryTestSupport::TaperValues(signal.GetControlTaper()), (std::vector<int>{10, 74, 513, 3511, 24000}));
    EXPECT_EQ(signal.GetCoarseChangeMultiplier(), 100);
    EXPECT_EQ(signal.GetUnitText(), "Hz");
    // A range across zero: zero at its linear position, rising on both sides.
    ScalableLinearLfoFrequencyParameterDescriptor<1000> lfo("LFO Test", -10.0f, 10.0f, false);
    // The cast is unchecked and relies on the descriptor having a piecewise-linear taper.
    const auto& points = static_cast<const PiecewiseLinearParameterControlTaper*>(lfo.GetControlTaper())->GetBreakPoints();
    ASSERT_EQ(points.size(), 9u);
    // Zero lies at (0 + 10) / 20 = 0.5 of the range and is the middle one of nine points, with
    // four on each side.
    EXPECT_FLOAT_EQ(points[4].controlPosition, 0.5f);
    EXPECT_EQ(points[4].value.GetInt(), 0);
    // Strictly rising values mean that no two break points share a value, so a value leads back to
    // one control position.
    for (size_t i = 1; i < points.size(); ++i)
        EXPECT_LT(points[i - 1].value.GetInt(), points[i].value.GetInt());
    // A range that reaches below zero writes the plus sign of positive values.
    EXPECT_EQ(lfo.ConvertValueToText(ParameterValue(1500)), "+1.500");
}

TEST(TimeFrequencyDescriptorTest, ExponentialIntensitiesShowAndStoreFactors)
{
    MultiplicativelyModulatedTimeParameterDescriptor time("Intensity Time Test", 0.001f, 30.0f, 0.001f, 30.0f, 0.001f,
                                                          1000.0f, true);
    const ModulationIntensityParameterDescriptor* hundredths = time.GetModulationIntensityDescriptor();
    ASSERT_NE(hundredths, nullptr);
    // The last argument equals ln 2 / 1000, so 1000 steps double the time here, where the
    // descriptor's own intensity needs 100.
    ExponentialModulationIntensityParameterDescriptor<2, 1000> thousandths(&time, 0.00069314716f);
    // A value v stands for the factor 2^(v / 100): 100 gives 2, -100 gives 0.5, and 0 gives 1,
    // which changes nothing and is marked as off.
    EXPECT_EQ(hundredths->ConvertValueToText(ParameterValue(0)), "x1.0000 (Off)");
    EXPECT_EQ(hundredths->ConvertValueToText(ParameterValue(100)), "x2.000");
    EXPECT_EQ(hundredths->ConvertValueToText(ParameterValue(-100)), "x0.5000");
    EXPECT_EQ(hundredths->GetCoarseChangeMultiplier(), 100);
    EXPECT_EQ(thousandths.GetCoarseChangeMultiplier(), 1000);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Parsing takes 100 * log2 of the factor, with one optional x in front: "x0.5" gives -100.
    // Zero and negative factors have no logarithm and, like unreadable text, fall back to 0, the
    // neutral factor 1.
    const std::vector<std::pair<std::string, int>> texts = {{"x2", 100}, {"2", 100}, {"x1", 0}, {"x0", 0},
                                                            {"x-3", 0}, {"abc", 0}, {"xx2", 0}, {"x0.5", -100}};
    for (const auto& [text, expected] : texts)
        EXPECT_EQ(hundredths->ConvertTextToValue(text).GetInt(), expected) << text;
    EXPECT_EQ(thousandths.ConvertTextToValue("x2").GetInt(), 1000);
    EXPECT_EQ(thousandths.ConvertTextToValue("x1").GetInt(), 0);
    EXPECT_FLOAT_EQ(hundredths->ConvertValueToStorage(ParameterValue(100)).GetFloat(), 2.0f);
    // A value that is no integer counts as 0 and is stored as the neutral factor.
    EXPECT_FLOAT_EQ(hundredths->ConvertValueToStorage(ParameterValue("x")).GetFloat(), 1.0f);
    EXPECT_EQ(hundredths->ConvertValueFromStorage(ParameterValue(0.5f)).GetInt(), -100);
    // The integer 7 belongs with the bad factors because storage holds floats; it is not read as a
    // factor of 7.
    for (const ParameterValue& hostile : {ParameterValue(0.0f), ParameterValue(-2.0f), ParameterValue(nan), ParameterValue(7)})
        EXPECT_EQ(hundredths->ConvertValueFromStorage(hostile).GetInt(), 0);
    // Huge factors clip to the intensity range.
    const int huge = hundredths->ConvertValueFromStorage(ParameterValue(std::numeric_limits<float>::infinity())).GetInt();
    EXPECT_EQ(huge, hundredths->GetMaxValue());
    // 1e300 is beyond the range of a float, yet it must end at the maximum and not at the 0 given
    // for unreadable text.
    EXPECT_EQ(hundredths->ConvertTextToValue("1e300").GetInt(), hundredths->GetMaxValue());
}

TEST(TimeFrequencyDescriptorTest, ModulationMultipliesTimesWithinTheRange)
{
    // 1 ms .. 10 s in ms; modulation floor 10 ms; adjust ceiling 5 s.
    TimeFrequencyTestTime time("Modulated Time Test", 0.001f, 10.0f, 0.001f, 5.0f, 0.01f, 1000.0f, true);
    const ModulationIntensityParameterDescriptor* intensity = time.GetModulationIntensityDescriptor();
    ASSERT_NE(intensity, nullptr);
    // The low end comes from the 10 ms modulation floor; the 1 ms range minimum would give
    // floor(100 log2 0.001) = -997. Rounding outwards keeps both ends within reach.
    EXPECT_EQ(time.GetMinValueForModulation(), -665); // floor(100 log2 0.01)
    EXPECT_EQ(time.GetMaxValueForModulation(), 333);  // ceil(100 log2 10)
    const float octave = 100.0f / intensity->GetMagnitude(); // +100 hundredths, normalised
    EXPECT_NEAR(time.Multiply(400.0f, octave), 800.0f, 0.01f);
    EXPECT_NEAR(time.Multiply(400.0f, -octave), 200.0f, 0.01f);
    // Without the floor a base of 0 would stay 0 under any factor. Raised to 10 ms, one octave up
    // gives 20.
    EXPECT_NEAR(time.Multiply(0.0f, octave), 20.0f, 0.01f); // from the base floor (10 ms)
    EXPECT_NEAR(time.Multiply(0.0f, -octave), 1.0f, 0.01f); // no floor downwards; range minimum
    // Results are held to the range of 1 to 10000 steps, and an infinite modulation also ends at
    // the maximum instead of spreading.
    EXPECT_FLOAT_EQ(time.Multiply(9000.0f, 1.0f), 10000.0f);
    EXPECT_FLOAT_EQ(time.Multiply(5.0f, -1.0f), 1.0f);
    EXPECT_FLOAT_EQ(time.Multiply(400.0f, std::numeric_limits<float>::infinity()), 10000.0f);

    // Time adjust.
    EXPECT_FLOAT_EQ(time.AdjustAndMultiply(400.0f, 0.0f, 1.0f, false), 5000.0f);
    EXPECT_FLOAT_EQ(time.AdjustAndMultiply(1.0f, 0.0f, 1.0f, false), 5000.0f);
    EXPECT_FLOAT_EQ(time.AdjustAndMultiply(400.0f, 0.0f, 1e30f, false), 5000.0f); // beyond 1: as 1
    // A NaN adjust counts as no adjust and leaves the base as it is.
    EXPECT_FLOAT_EQ(time.AdjustAndMultiply(400.0f, 0.0f, std::numeric_limits<float>::quiet_NaN(), false), 400.0f);
    EXPECT_FLOAT_EQ(time.AdjustAndMultiply(400.0f, 0.0f, -1.0f, false), 0.0f); // 0.001 units, rounded
    // With the last argument true, a positive adjust also weakens the modulation: at 0.25 nothing
    // of it is left, so an octave and no modulation give the same result.
    EXPECT_FLOAT_EQ(time.AdjustAndMultiply(400.0f, octave, 0.25f, true), time.AdjustAndMultiply(400.0f, 0.0f, 0.25f, true));
    // The results fit a weight of 1 - 4 * adjust: at 0.125 it is 0.5, so two octaves act as one
    // and the ratio to the unmodulated time is 2.
    const float halfOctave = time.AdjustAndMultiply(400.0f, 2.0f * octave, 0.125f, true);
    const float adjusted = time.AdjustAndMultiply(400.0f, 0.0f, 0.125f, true);
    EXPECT_NEAR(halfOctave / adjusted, 2.0f, 0.01f); // 0.125 halves the two-octave modulation
    EXPECT_FLOAT_EQ(time.AdjustAndMultiply(400.0f, std::numeric_limits<float>::quiet_NaN(), 0.0f, true), 400.0f);

    IntParameter parameter("Time", &time, 400);
    // Without modulation sources the scalar path and each of the four lanes return the plain
    // parameter value.
    EXPECT_FLOAT_EQ(time.GetParameterValueWithModulations(parameter, nullptr, 0), 400.0f);
    const FloatVectorBase lanes = time.GetParameterValueWithModulationsVector(parameter, nullptr);
    for (int lane = 0; lane < 4; ++lane)
        EXPECT_FLOAT_EQ(lanes[lane], 400.0f);
}

TEST(TimeFrequencyDescriptorTest, LevelAndTimeLanePathsAllocateNothing)
{
    // Descriptors and parameters are built before the counter is read, so that their own
    // allocations stay out of the measured stretch.
    TimeFrequencyTestTime time("Allocation Time Test", 0.001f, 10.0f, 0.001f, 5.0f, 0.01f, 1000.0f, true);
    IntParameter timeParameter("Time", &time, 400);
    IntParameter levelParameter("Level", &VolumeParameterDescriptor::Instance, -60);
    // The NaN lane takes the measurement through the handling of bad modulation too.
    const FloatVectorBase modulation(0.3f, -0.3f, 0.0f, std::numeric_limits<float>::quiet_NaN());
    // Summing the results keeps the calls in use, and one NaN or infinity among them would show in
    // the final check.
    float sink = 0.0f;
    const std::uint64_t before = Testing::GetAllocationCount();
    for (int level : {-850, -400, -60, 0})
    {
        sink += MinusInfinityGainDecibelParameterDescriptor::GetLevelWithModulationSum(
            VolumeParameterDescriptor::Instance, level, modulation)[0];
        sink += MinusInfinityGainDecibelParameterDescriptor::GetLevelWithModulationSum(
            VolumeParameterDescriptor::Instance, level, FloatVectorBase(0.0f))[1];
    }
    sink += MinusInfinityGainDecibelParameterDescriptor::GetLevelWithModulationsImp<FloatVectorBase>(levelParameter,
                                                                                                    static_cast<const ModulationSourceData*>(nullptr))[2];
    for (int lane = 0; lane < 4; ++lane)
    {
        sink += time.Multiply(400.0f, modulation[lane]);
        sink += time.AdjustAndMultiply(400.0f, modulation[lane], 0.125f, true);
        sink += time.GetParameterValueWithModulations(timeParameter, nullptr, lane);
        sink += time.GetParameterValueWithModulationsWithTimeAdjust(timeParameter, nullptr, lane, 0.5f, false);
    }
    sink += time.GetParameterValueWithModulationsVector(timeParameter, nullptr)[3];
    // The difference is compared, as the counter already includes the setup.
    EXPECT_EQ(Testing::GetAllocationCount() - before, 0u);
    EXPECT_TRUE(std::isfinite(sink));
}

TEST(TimeFrequencyDescriptorTest, ExponentialLfoModulationRangeIsInOctaves)
{
    // Steps are thousandths of an octave relative to 1 Hz, so 0.01 Hz and 100 Hz lie equally far
    // on either side of 0.
    ExponentialLfoFrequencyParameterDescriptor<1000> lfo("Exp LFO Test", 0.01f, 100.0f, true);
    EXPECT_EQ(lfo.GetMinValueForModulation(), -6644); // floor(1000 log2 0.01)
    EXPECT_EQ(lfo.GetMaxValueForModulation(), 6644);  // ceil(1000 log2 100)
    ExponentialLfoFrequencyParameterDescriptor<1000> zero("Zero LFO Test", 0.0f, 1.0f, false);
    // The logarithm of 0 is minus infinity, which fits no int; 1e-9 Hz in its place gives
    // floor(1000 log2 1e-9) = -29898.
    EXPECT_EQ(zero.GetMinValueForModulation(), -29898); // an end at 0 counts as 1e-9 Hz
}
} // namespace
