// The timing lane run tick by tick: step lengths in both modes, the speed factor, the
// probability look-ahead, swing and gates.
#include "TimingLaneSupport.h"

#include "SubRate/Modulation/Modulation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace Calliven::Testing
{
namespace
{
/** Routes a member source (value per lane) into the parameter with the intensity. */
CountingSource& Route(TestContextRoot& root, IntParameter& target, int member, FloatVectorBase value, int intensity)
{
    CountingSource& source = root.AddMember(member, 1);
    source.mValue = value;
    const int index = target.GetNumChildObjects();
    EXPECT_EQ(target.CreateChildObjectsAt(index, 1, Object::InternalImmediate), 1);
    auto* routing = dynamic_cast<Modulation*>(target.GetMutableChildObject(index));
    EXPECT_NE(routing, nullptr);
    routing->GetSourceSelector().SetValue(ParameterValue(int(kFirstMemberId) + 4 * member), Object::InternalImmediate);
    routing->GetIntensity().SetValue(ParameterValue(intensity), Object::InternalImmediate);
    return source;
}
} // namespace

TEST(TimingLaneTempo, EighthStepsLastTwelveClocksAndTheRatioDividesThem)
{
    struct Case
    {
        int ratio;
        const char* expected; // step@tick at 0.25 clocks per tick
    } cases[] = {
        {5, "1@48 2@96 3@144 0@192"}, // "Normal": 12 clocks = 48 ticks
        {8, "1@24 2@48 3@72 0@96"},   // "2x": 6 clocks
        {2, "1@96 2@192"},            // "1/2": 24 clocks
    };
    for (const Case& c : cases)
    {
        TimingRig rig(4, TimingStepLane::ModeTempo);
        TimingRig::Set(rig.Lane().GetSpeedRatio(), c.ratio);
        rig.StartVoice();
        EXPECT_EQ(rig.Run(c.ratio == 2 ? 200 : c.ratio == 8 ? 100 : 200), c.expected) << c.ratio;
    }
}

TEST(TimingLaneTempo, TenThousandStepsAtOneHundredTwentyBeatsPerMinuteDoNotDrift)
{
    // 120 BPM: 2 quarter notes (48 clocks) per second over 750 ticks = 0.064 clocks per tick,
    // so a "1/8" step lasts 187.5 ticks ("Normal"), 93.75 at "2x".
    struct Case
    {
        int ratio;
        double ticksPerStep;
    } cases[] = {{5, 187.5}, {8, 93.75}};
    for (const Case& c : cases)
    {
        TimingRig rig(4, TimingStepLane::ModeTempo);
        TimingRig::Set(rig.Lane().GetSpeedRatio(), c.ratio);
        rig.voices.SetClocksPerTick(0.064);
        rig.StartVoice();
        int steps = 0;
        double worst = 0.0;
        while (steps < 10000)
        {
            const int before = rig.state.mStepChangeCount;
            rig.Tick();
            if (rig.state.mStepChangeCount != before)
            {
                ++steps;
                worst = std::max(worst, std::fabs(rig.ticks - steps * c.ticksPerStep));
            }
        }
        EXPECT_LE(worst, 1.0) << c.ratio;
    }
}

TEST(TimingLaneTime, SpeedIsTheValueTimesEachRoutingsIntensityToThePowerOfItsSource)
{
    struct Case
    {
        int speed;
        int intensity;
        float source;
        double expected;
    } cases[] = {
        {200, 400, 1.0f, 8.0},      // x2.00 with x4.00 from +1
        {200, 400, -1.0f, 0.5},     // ... from -1
        {200, 100, 1.0f, 2.0},      // x1.00 "(Off)" does nothing
        {200, 400, 0.5f, 4.0},      // 4^0.5 = 2
        {5000, 400, 1.0f, 100.0},   // 200 clamps to 100
        {2, 400, -1.0f, 0.01},      // 0.005 clamps to 0.01
    };
    for (const Case& c : cases)
    {
        TimingRig rig(1, TimingStepLane::ModeTime);
        TimingRig::Set(rig.Lane().GetSpeed(), c.speed);
        Route(rig.root, rig.Lane().GetSpeed(), 0, FloatVectorBase(c.source), c.intensity);
        EXPECT_NEAR(rig.Lane().GetSpeedFactor(&rig.voices, 0), c.expected, c.expected * 1e-6)
            << c.speed << " " << c.intensity << " " << c.source;
    }
    // The intensity reads as a factor.
    EXPECT_EQ(SpeedScaleParameterDescriptorInstance.GetModulationIntensityDescriptor()->ConvertValueToText(
                  ParameterValue(100)),
              "x1.00 (Off)");
    EXPECT_EQ(SpeedScaleParameterDescriptorInstance.GetModulationIntensityDescriptor()->ConvertValueToText(
                  ParameterValue(200)),
              "x2.00");
}

TEST(TimingLaneTime, EachRoutingsPowerMultipliesTheSpeedInDoublePrecision)
{
    // The power is a double; the single-precision speed is multiplied by it as a double and
    // rounded once (rounding the power to single first lands one step off in these cases).
    struct Case
    {
        int speed;
        int intensity;
        float source;
        float expected;
    } cases[] = {
        {300, 150, 0.5f, 3.674234628677368f},   // 3 x 1.5^0.5; single first: 3.6742348670959473
        {300, 150, 0.25f, 3.3200457096099854f}, // 3 x 1.5^0.25; single first: 3.3200459480285645
        {300, 400, 200.0f, 100.0f},             // 3 x 4^200 lies beyond any float: clamped
        {300, 400, -200.0f, 0.01f},
    };
    for (const Case& c : cases)
    {
        TimingRig rig(1, TimingStepLane::ModeTime);
        TimingRig::Set(rig.Lane().GetSpeed(), c.speed);
        Route(rig.root, rig.Lane().GetSpeed(), 0, FloatVectorBase(c.source), c.intensity);
        EXPECT_EQ(static_cast<float>(rig.Lane().GetSpeedFactor(&rig.voices, 0)), c.expected) << c.source;
    }
}

TEST(TimingLaneTime, SpeedDividesTheStepTimeOnEveryTick)
{
    // 250-tick steps at x2.00 with x4.00 from +1: speed 8, so 31.25 ticks per step.
    TimingRig rig(2, TimingStepLane::ModeTime);
    TimingRig::Set(rig.Lane().GetSpeed(), 200);
    Route(rig.root, rig.Lane().GetSpeed(), 0, FloatVectorBase(1.0f), 400);
    rig.StartVoice();
    EXPECT_EQ(rig.Run(130), "1@32 0@63 1@94 0@125");
}

TEST(TimingLaneLookAhead, UnluckyStepsAreAbsorbedByTheStepBeforeThem)
{
    struct Case
    {
        std::vector<int> probabilities;
        int speed;
        const char* expected; // 100-tick steps
    } cases[] = {
        {{100, 0, 100, 100}, 100, "2@200 3@300 0@400"},
        {{100, 0, 0, 100}, 100, "3@300 0@400"},
        // A third failing step plays untested.
        {{100, 0, 0, 0}, 100, "3@300"},
        // Absorbed lengths are divided by the speed too.
        {{100, 0, 100, 100}, 200, "2@100 3@150"},
    };
    for (const Case& c : cases)
    {
        TimingRig rig(4, TimingStepLane::ModeTime);
        TimingRig::Set(rig.Lane().GetSpeed(), c.speed);
        for (int i = 0; i < 4; ++i)
        {
            TimingRig::Set(rig.Step(i).GetDurationTime(), 100);
            TimingRig::Set(rig.Step(i).GetProbability(), c.probabilities[std::size_t(i)]);
        }
        rig.StartVoice();
        const std::string text = rig.Run(c.speed == 200 ? 150 : 400);
        EXPECT_EQ(text.substr(0, std::string(c.expected).size()), c.expected) << c.probabilities[2];
    }
}

TEST(TimingLaneLookAhead, TheDrawIsFormedInSinglePrecision)
{
    struct Case
    {
        std::uint32_t x;
        int draw;
    } cases[] = {
        {0u, 5000},          // 4999.9 rounds up
        {0x7FFFFFFFu, 10000}, // the largest value
        {0x80000000u, 0},     // the smallest
        {0xC0000000u, 2500},  // -2^30: 4999.9 - 2499.95 = 2499.95
        {0x40000000u, 7500},  // 2^30: 7499.85
        {21475u, 5000},       // 0.05 above 4999.9 stays 5000
    };
    for (const Case& c : cases)
        EXPECT_EQ(TimingLane::LookAheadDraw(c.x), c.draw) << c.x;
}

TEST(TimingLaneSwing, OffBeatStepsEndLateAndTheirSuccessorsAreShorter)
{
    struct Case
    {
        int note;
        int swing;
        const char* expected; // 0.25 clocks per tick, "1/8" resolution (12 clocks)
    } cases[] = {
        // 1/8 steps, swing 100: 16, 8, 16, 8 clocks.
        {9, 100, "1@64 2@96 3@160 0@192"},
        // Swing -150 moves the off-beat half a resolution earlier: 6, 18, 6, 18 clocks.
        {9, -150, "1@24 2@96 3@120 0@192"},
        // 8-clock steps never end on an odd multiple of 12: no swing.
        {7, 100, "1@32 2@64 3@96 0@128"},
    };
    for (const Case& c : cases)
    {
        TimingRig rig(4, TimingStepLane::ModeTempo);
        TimingRig::Set(rig.Lane().GetSwing(), c.swing);
        for (int i = 0; i < 4; ++i)
            TimingRig::Set(rig.Step(i).GetDurationNote(), c.note);
        rig.StartVoice();
        const std::string text = rig.Run(200);
        EXPECT_EQ(text.substr(0, std::string(c.expected).size()), c.expected) << c.note << " " << c.swing;
    }
}
} // namespace Calliven::Testing

namespace Calliven::Testing
{
TEST(TimingLaneSpeedDescriptors, TapersPlaceOneTenAndHundredFoldOnTheirBreakPoints)
{
    const ParameterControlTaper* speed = SpeedScaleParameterDescriptorInstance.GetControlTaper();
    const ParameterControlTaper* intensity =
        SpeedScaleParameterDescriptorInstance.GetModulationIntensityDescriptor()->GetControlTaper();
    ASSERT_NE(speed, nullptr);
    ASSERT_NE(intensity, nullptr);
    struct Case
    {
        int value;
        float speedPosition;
        float intensityPosition;
    } cases[] = {{1, 0.0f, 0.0f}, {100, 0.5f, 0.33f}, {1000, 0.75f, 0.67f}, {10000, 1.0f, 1.0f}};
    for (const Case& c : cases)
    {
        EXPECT_FLOAT_EQ(speed->TransformValueToControlPosition(ParameterValue(c.value)), c.speedPosition) << c.value;
        EXPECT_FLOAT_EQ(intensity->TransformValueToControlPosition(ParameterValue(c.value)), c.intensityPosition)
            << c.value;
    }
    EXPECT_EQ(SpeedScaleParameterDescriptorInstance.GetModulationIntensityDescriptor()->GetMaxValue(), 10000);
    EXPECT_EQ(SpeedScaleParameterDescriptorInstance.ConvertValueToText(ParameterValue(150)), "1.50");
    EXPECT_EQ(SpeedScaleParameterDescriptorInstance.GetMinValue(), 1);
    EXPECT_EQ(SpeedScaleParameterDescriptorInstance.GetMaxValue(), 10000);
}
} // namespace Calliven::Testing

namespace Calliven::Testing
{
TEST(TimingLaneAllocations, TimeModeWalksTheSpeedRoutingsWithoutAllocating)
{
    // Every step set-up reads "Speed" through its routing (x3.00 from a source at 0.5).
    TimingRig rig(8, TimingStepLane::ModeTime);
    TimingRig::Set(rig.Lane().GetXFadeType(), TimingStepLane::CrossfadeTime);
    Route(rig.root, rig.Lane().GetSpeed(), 0, FloatVectorBase(0.5f), 300);
    for (int i = 0; i < 8; ++i)
    {
        TimingRig::Set(rig.Step(i).GetProbability(), 50);
        TimingRig::Set(rig.Step(i).GetDurationTime(), 20 + i);
        TimingRig::Set(rig.Step(i).GetXFadeDurationTime(), 5);
    }
    EXPECT_NEAR(rig.Lane().GetSpeedFactor(&rig.voices, 0), std::sqrt(3.0), 1e-6);
    rig.StartVoice();
    rig.Run(1000);
    const std::uint64_t before = GetAllocationCount();
    for (int i = 0; i < 100000; ++i)
        rig.Tick();
    EXPECT_EQ(GetAllocationCount() - before, 0u);
    EXPECT_GT(rig.state.mStepChangeCount, 1000);
}
} // namespace Calliven::Testing
