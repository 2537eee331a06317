// The timing lane's gates, crossfades, gate steps, solo step, master duration, delayed start,
// length edits, stored form, broken tempo rows and the allocation-free tick.
#include "TimingLaneSupport.h"

#include "SubRate/Components/RhythmicStepGenerator/PulseWidthLane.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace Calliven::Testing
{
namespace
{
/** Adds a gate lane of one step of the width to the rig's generator. */
void AddGateLane(TimingRig& rig, int width)
{
    RhythmicStepGeneratorLaneList& list = rig.generator.GetLaneList();
    RhythmicStepGeneratorLaneList::Limits limits{};
    limits[LaneTypeGate] = 1;
    list.SetAllowedLanes(limits);
    ASSERT_EQ(list.CreateChildObjectsAt(-1, 1, Object::InternalImmediate), 1);
    DynamicRhythmicStepGeneratorLane& slot = *list.GetSlot(0);
    slot.GetTypeParameter().SetValue(ParameterValue(int(LaneTypeGate)), Object::InternalImmediate);
    auto* gate = dynamic_cast<PulseWidthLane*>(slot.GetLane());
    ASSERT_NE(gate, nullptr);
    gate->GetStepList().SetNumChildObjects(1);
    TimingRig::Set(gate->GetStepList().GetStep(0)->GetStepValue(), width);
    list.UpdateActiveValueLaneExecutionOrderList();
}

/** 100-tick Time steps with "XFade Type" Time at the crossfade duration and fade shapes. */
void TimeCrossfades(TimingRig& rig, int steps, int crossfadeTicks, int shape)
{
    TimingRig::Set(rig.Lane().GetXFadeType(), TimingStepLane::CrossfadeTime);
    for (int i = 0; i < steps; ++i)
    {
        TimingRig::Set(rig.Step(i).GetDurationTime(), 100);
        TimingRig::Set(rig.Step(i).GetXFadeDurationTime(), crossfadeTicks);
        TimingRig::Set(rig.Step(i).GetFadeInShape(), shape);
        TimingRig::Set(rig.Step(i).GetFadeOutShape(), shape);
    }
}
} // namespace

TEST(TimingLaneGate, AGateBelowFullWidthEndsHalfwayAndTheLevelsFallInThreeTicks)
{
    TimingRig rig(2, TimingStepLane::ModeTime);
    for (int i = 0; i < 2; ++i)
        TimingRig::Set(rig.Step(i).GetDurationTime(), 100);
    AddGateLane(rig, 50);
    rig.StartVoice();
    EXPECT_FLOAT_EQ(rig.Timing().mGateLength, 50.0f);
    rig.Run(25);
    EXPECT_FLOAT_EQ(rig.Timing().mGateProgress, 0.5f);
    rig.Run(24);
    EXPECT_EQ(rig.Timing().mIncomingLevel, 1.0f);
    const float expected[] = {0.67f, 0.67f * 0.33f, 0.0f, 0.0f};
    for (float level : expected)
    {
        rig.Tick();
        EXPECT_FLOAT_EQ(rig.Timing().mIncomingLevel, level) << rig.ticks;
        EXPECT_EQ(rig.Timing().mGateProgress, 1.0f);
    }
    // The next step opens its gate again.
    EXPECT_EQ(rig.Run(50), "1@100");
    EXPECT_EQ(rig.Timing().mIncomingLevel, 1.0f);
}

TEST(TimingLaneGate, AFullWidthStepStaysLegato)
{
    TimingRig rig(2, TimingStepLane::ModeTime);
    for (int i = 0; i < 2; ++i)
        TimingRig::Set(rig.Step(i).GetDurationTime(), 100);
    AddGateLane(rig, 100);
    rig.StartVoice();
    for (int i = 0; i < 250; ++i)
    {
        rig.Tick();
        ASSERT_EQ(rig.Timing().mIncomingLevel, 1.0f) << rig.ticks;
        ASSERT_EQ(rig.Timing().mReleaseFactor, 0.0f) << rig.ticks;
        ASSERT_LT(rig.Timing().mGateProgress, 1.0f) << rig.ticks;
    }
}

TEST(TimingLaneCrossfade, ALongCrossfadeIsCutToTwiceTheShorterStepLessTwelveAndToTheRoomLeft)
{
    TimingRig rig(2, TimingStepLane::ModeTime);
    TimeCrossfades(rig, 2, 500, 0);
    rig.StartVoice();
    // The first step gives the whole of itself to the pending crossfade (200 ticks), so it
    // ends at once; the second cuts the crossfade to 2 x 100 - 12.
    EXPECT_EQ(rig.Timing().mPendingCrossfadeLength, 200);
    EXPECT_EQ(rig.Run(1), "1@1");
    EXPECT_EQ(rig.Timing().mCrossfadeLength, 188);
    EXPECT_EQ(rig.Timing().mPendingCrossfadeLength, 12);
    // 188 ticks of step less the tick overshot: the crossfade is cut to the 187 left.
    EXPECT_DOUBLE_EQ(rig.Timing().mStepTimeRemaining, 187.0);
    EXPECT_EQ(rig.Timing().mCrossfadeTicksRemaining, 187);
    EXPECT_TRUE(rig.Timing().mCrossfadeActive);
}

TEST(TimingLaneCrossfade, AZeroCrossfadeSwitchesTheLevelsAtOnce)
{
    TimingRig rig(2, TimingStepLane::ModeTime);
    TimeCrossfades(rig, 2, 0, 0);
    rig.StartVoice();
    EXPECT_EQ(rig.Run(100), "1@100");
    EXPECT_FALSE(rig.Timing().mCrossfadeActive);
    EXPECT_EQ(rig.Timing().mOutgoingLevel, 0.0f);
    EXPECT_EQ(rig.Timing().mIncomingLevel, 1.0f);
}

TEST(TimingLaneCrossfade, FadeShapesBendTheLevels)
{
    struct Case
    {
        int shape;
        float outgoing; // at x = 0.75
        float incoming; // at y = 0.25
    } cases[] = {
        {0, 0.75f, 0.25f},        // linear
        {100, 0.5625f, 0.0625f},  // x^2
        {-100, 0.9375f, 0.4375f}, // 2x - x^2
    };
    for (const Case& c : cases)
    {
        TimingRig rig(2, TimingStepLane::ModeTime);
        TimeCrossfades(rig, 2, 40, c.shape);
        rig.StartVoice();
        // Step 0 ends 20 ticks early (half of its 40-tick crossfade lies before the boundary).
        EXPECT_EQ(rig.Run(80), "1@80");
        EXPECT_EQ(rig.Timing().mCrossfadeLength, 40);
        rig.Run(10);
        EXPECT_FLOAT_EQ(rig.Timing().mOutgoingLevel, c.outgoing) << c.shape;
        EXPECT_FLOAT_EQ(rig.Timing().mIncomingLevel, c.incoming) << c.shape;
        rig.Run(40);
        EXPECT_FALSE(rig.Timing().mCrossfadeActive);
        EXPECT_EQ(rig.Timing().mIncomingLevel, 1.0f);
    }
}

TEST(TimingLaneSteps, AGateStepRepeatsWhileHeldAndAdvancesOnRelease)
{
    for (int mode : {TimingStepLane::ModeTime, TimingStepLane::ModeTempo})
    {
        TimingRig rig(2, mode);
        for (int i = 0; i < 2; ++i)
            TimingRig::Set(rig.Step(i).GetDurationTime(), 48);
        TimingRig::Set(rig.Step(0).GetStepType(), TimingStep::StepGate);
        rig.StartVoice();
        EXPECT_EQ(rig.Run(300), "") << mode;
        EXPECT_TRUE(rig.Lane().IsGated(&rig.voices, 0, &rig.state));
        rig.generator.mReleasing = true;
        EXPECT_FALSE(rig.Lane().IsGated(&rig.voices, 0, &rig.state));
        const std::string text = rig.Run(48);
        EXPECT_EQ(text.substr(0, 2), "1@") << mode;
    }
}

TEST(TimingLaneSteps, ASoloStepBeyondTheListRepeatsTheLastStep)
{
    TimingRig rig(4, TimingStepLane::ModeTempo);
    TimingRig::Set(rig.Lane().GetSequenceControl().GetSoloStepIndexParameter(), 7);
    rig.StartVoice();
    EXPECT_EQ(rig.Run(150), "3@48 3@96 3@144");
}

TEST(TimingLaneSteps, ARestStepKeepsTheIncomingLevelAtZero)
{
    TimingRig rig(2, TimingStepLane::ModeTempo);
    TimingRig::Set(rig.Step(1).GetStepType(), TimingStep::StepRest);
    rig.StartVoice();
    rig.Run(50);
    EXPECT_TRUE(rig.Lane().CurrentStepIsARest(&rig.voices, 0, &rig.state));
    EXPECT_EQ(rig.Timing().mIncomingLevel, 0.0f);
    rig.Run(48);
    EXPECT_FALSE(rig.Lane().CurrentStepIsARest(&rig.voices, 0, &rig.state));
    EXPECT_EQ(rig.Timing().mIncomingLevel, 1.0f);
}

TEST(TimingLaneMaster, UseMasterRestartsTheSequenceWhenTheMasterDurationIsSpent)
{
    struct Case
    {
        bool useMaster;
        const char* expected; // 4-clock steps (16 ticks), master "1/8" x 1 = 12 clocks
    } cases[] = {
        {true, "1@16 2@32 0@48 1@64 2@80 0@96"},
        {false, "1@16 2@32 3@48 0@64 1@80 2@96"},
    };
    for (const Case& c : cases)
    {
        TimingRig rig(4, TimingStepLane::ModeTempo);
        TimingRig::Set(rig.generator.GetUseMaster(), c.useMaster ? 1 : 0);
        TimingRig::Set(rig.generator.GetMasterControl().GetMasterDurationNote(), 9);
        TimingRig::Set(rig.generator.GetMasterControl().GetMasterDurationNoteMultiplier(), 1);
        for (int i = 0; i < 4; ++i)
            TimingRig::Set(rig.Step(i).GetDurationNote(), 4);
        rig.StartVoice();
        EXPECT_DOUBLE_EQ(rig.Timing().mMasterDurationTotal, 12.0);
        EXPECT_EQ(rig.Run(100), c.expected) << c.useMaster;
    }
}

TEST(TimingLaneMaster, AStepEndInTheMasterDurationsLastTickIsNotProcessed)
{
    TimingRig rig(4, TimingStepLane::ModeTempo);
    TimingRig::Set(rig.generator.GetUseMaster(), 1);
    for (int i = 0; i < 4; ++i)
        TimingRig::Set(rig.Step(i).GetDurationNote(), 4);
    rig.StartVoice();
    // 0.1 clocks of master duration are left when step 0 ends (tick 16): less than a tick.
    rig.Timing().mMasterDurationRemaining = 4.1;
    EXPECT_EQ(rig.Run(20), "0@17");
}

TEST(TimingLaneMaster, TheSequenceRestartsOnceAtMostAFewHundredthsOfAClockOfTheMasterDurationAreLeft)
{
    struct Case
    {
        double left; // master duration left after the first tick (0.25 clocks per tick)
        const char* expected;
    } cases[] = {
        {0.0165, "0@1"}, // within the limit: the restart comes on this tick
        {0.0175, "0@2"}, // just beyond it: the restart waits for the next tick
        {0.3, "0@3"},
    };
    for (const Case& c : cases)
    {
        TimingRig rig(4, TimingStepLane::ModeTempo);
        TimingRig::Set(rig.generator.GetUseMaster(), 1);
        for (int i = 0; i < 4; ++i)
            TimingRig::Set(rig.Step(i).GetDurationNote(), 4);
        rig.StartVoice();
        rig.Timing().mMasterDurationRemaining = 0.25 + c.left;
        EXPECT_EQ(rig.Run(3), c.expected) << c.left;
    }
}

TEST(TimingLaneDelayedStart, ANewVoiceJoinsTheReferencesTwelveClockGrid)
{
    struct Case
    {
        double startClock; // of the new voice; the reference started at 0
        double delay;
        double firstStep;
    } cases[] = {
        {3.0, 0.0, 9.0},   // 9 clocks to the next grid point: joins at once, 3 clocks shorter
        {8.0, 4.0, 16.0},  // 4 clocks away: silent for 4, 4 clocks longer
        {27.0, 0.0, 9.0},  // grid points repeat every 12 clocks
    };
    for (const Case& c : cases)
    {
        TimingRig reference(4, TimingStepLane::ModeTempo);
        reference.state.mOwnerTag = 1;
        reference.StartVoice();
        TimingRig rig(4, TimingStepLane::ModeTempo);
        rig.state.mOwnerTag = 2;
        rig.state.mReferenceState = &reference.state;
        rig.voices.SetClockPosition(c.startClock);
        rig.StartVoice();
        EXPECT_DOUBLE_EQ(rig.Timing().mDelayedStartRemaining, c.delay) << c.startClock;
        EXPECT_DOUBLE_EQ(rig.Timing().mStepTimeRemaining, c.firstStep) << c.startClock;
        EXPECT_DOUBLE_EQ(rig.Timing().mMasterDurationRemaining, reference.Timing().mMasterDurationRemaining);
        // Both levels stay 0 while the delay runs.
        const int silentTicks = static_cast<int>(c.delay / 0.25);
        for (int i = 1; i < silentTicks; ++i)
        {
            rig.Tick();
            ASSERT_EQ(rig.Timing().mIncomingLevel, 0.0f) << c.startClock << " " << i;
        }
        rig.Tick();
        EXPECT_EQ(rig.Timing().mIncomingLevel, 1.0f) << c.startClock;
    }
}

TEST(TimingLaneDelayedStart, NoDelayWithoutARunningReferenceOfAnotherGeneratorAndTag)
{
    TimingRig reference(4, TimingStepLane::ModeTempo);
    reference.StartVoice();
    TimingRig rig(4, TimingStepLane::ModeTempo);
    rig.state.mReferenceState = &reference.state;
    rig.voices.SetClockPosition(8.0);
    rig.StartVoice(); // same tag (0)
    EXPECT_DOUBLE_EQ(rig.Timing().mStepTimeRemaining, 12.0);
    EXPECT_DOUBLE_EQ(rig.Timing().mDelayedStartRemaining, 0.0);
}

TEST(TimingLaneEdits, EditingTheRunningStepsNoteRestartsItAtItsFullNewLength)
{
    TimingRig rig(2, TimingStepLane::ModeTempo);
    rig.StartVoice();
    rig.Run(10);
    EXPECT_DOUBLE_EQ(rig.Timing().mStepTimeRemaining, 9.5);
    TimingRig::Set(rig.Step(0).GetDurationNote(), 12); // "1/4": 24 clocks
    rig.Tick();
    EXPECT_DOUBLE_EQ(rig.Timing().mStepTimeRemaining, 23.75);
    EXPECT_EQ(rig.Run(100), "1@106");
}

TEST(TimingLaneStore, SpeedFieldsAndEnablesOnRecall)
{
    TimingRig rig(2, TimingStepLane::ModeTime);
    TimingRig::Set(rig.Lane().GetSpeed(), 300);
    TimingRig::Set(rig.Lane().GetSpeedRatio(), 8);
    TimingRig::Set(rig.Lane().GetSwing(), -40);
    VellProtocolMessage::TimingLane stored;
    rig.Lane().Store(stored);
    EXPECT_EQ(stored.steps_size(), 2);
    EXPECT_FLOAT_EQ(stored.speed_multiplier().value(), 3.0f);
    EXPECT_EQ(stored.speed_ratio().value(), VellProtocolMessage::SPEED_RATIO_TWO);
    EXPECT_EQ(stored.mode().value(), VellProtocolMessage::SEQUENCE_MODE_TIME);

    // Without speed_ratio: "Normal"; without speed_multiplier: "Speed" stays.
    VellProtocolMessage::TimingLane withoutRatio(stored);
    withoutRatio.clear_speed_ratio();
    withoutRatio.mutable_speed_multiplier()->set_value(5.0f);
    rig.Lane().Recall(withoutRatio);
    EXPECT_EQ(rig.Lane().GetSpeedRatio().GetRawValue(), 5);
    EXPECT_EQ(rig.Lane().GetSpeed().GetRawValue(), 500);
    VellProtocolMessage::TimingLane withoutSpeed(stored);
    withoutSpeed.clear_speed_multiplier();
    rig.Lane().Recall(withoutSpeed);
    EXPECT_EQ(rig.Lane().GetSpeed().GetRawValue(), 500);
    EXPECT_EQ(rig.Lane().GetSpeedRatio().GetRawValue(), 8);
    EXPECT_EQ(rig.Lane().GetSwing().GetRawValue(), -40);
    EXPECT_TRUE(rig.Lane().GetSpeed().IsEnabled());
    EXPECT_FALSE(rig.Lane().GetSwing().IsEnabled());

    // "XFade Type" Off disables the crossfade durations and shapes; a recall enables the
    // note and multiplier again and leaves the shapes.
    TimingRig::Set(rig.Lane().GetXFadeType(), TimingStepLane::CrossfadeTempo);
    TimingRig::Set(rig.Lane().GetXFadeType(), TimingStepLane::CrossfadeOff);
    EXPECT_FALSE(rig.Step(0).GetXFadeDurationNote().IsEnabled());
    EXPECT_FALSE(rig.Step(0).GetFadeInShape().IsEnabled());
    VellProtocolMessage::TimingLane off;
    rig.Lane().Store(off);
    rig.Lane().Recall(off);
    EXPECT_TRUE(rig.Step(0).GetXFadeDurationNote().IsEnabled());
    EXPECT_TRUE(rig.Step(0).GetXFadeDurationNoteMultiplier().IsEnabled());
    EXPECT_FALSE(rig.Step(0).GetFadeInShape().IsEnabled());
    EXPECT_FALSE(rig.Step(0).GetFadeOutShape().IsEnabled());
}

TEST(TimingLaneTempoTable, BrokenTempoRowsHoldTheStepAndNeverReachAConversion)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        double fixedClocks; // the 32.32 clocks per tick
        double clocks;      // the double
    } cases[] = {{0.0, 0.0}, {0.25, nan}, {0.25, -1.0}, {0.0, inf}, {-0.25, -0.25}, {0.25, 1e300}, {0.25, 1e-300}};
    for (const Case& c : cases)
    {
        TimingRig rig(4, TimingStepLane::ModeTempo);
        TimingRig::Set(rig.Lane().GetXFadeType(), TimingStepLane::CrossfadeTempo);
        TimingRig::Set(rig.Lane().GetSwing(), 100);
        TimingRig::Set(rig.generator.GetUseMaster(), 1);
        rig.voices.SetClocksPerTick(c.fixedClocks);
        rig.voices.mTable[0].mClocksPerTickDouble = c.clocks;
        rig.StartVoice();
        for (int i = 0; i < 2000; ++i)
        {
            rig.Tick();
            const auto& t = rig.Timing();
            ASSERT_TRUE(std::isfinite(t.mStepTimeRemaining) && std::isfinite(t.mIncomingLevel) &&
                        std::isfinite(t.mOutgoingLevel) && std::isfinite(t.mGateProgress))
                << c.fixedClocks << " " << c.clocks << " " << i;
        }
        if (c.fixedClocks == 0.0)
        {
            EXPECT_EQ(rig.state.mStepChangeCount, 1) << c.clocks; // held on the first step
        }
    }
}

TEST(TimingLaneTempoTable, TheTempoSourceIndexReadsEntryZeroUnlessItIsZeroOrOne)
{
    struct Case
    {
        int index;
        const char* expected;
    } cases[] = {{0, "1@48"}, {1, "1@24"}, {2, "1@48"}, {-1, "1@48"}, {127, "1@48"}};
    for (const Case& c : cases)
    {
        TimingRig rig(2, TimingStepLane::ModeTempo);
        rig.voices.mTable[1] = rig.voices.mTable[0];
        rig.voices.mTable[1].mClocksPerTick *= 2;
        rig.voices.mTable[1].mClocksPerTickDouble *= 2;
        rig.state.mTempoSourceIndex = c.index;
        rig.StartVoice();
        // The test moves entry 0 only; entry 1 is moved here by the same ticks.
        std::string text;
        for (int i = 0; i < 50 && text.empty(); ++i)
        {
            rig.voices.mTable[1].mClockPosition += rig.voices.mTable[1].mClocksPerTick;
            text = rig.Run(1);
        }
        EXPECT_EQ(text, c.expected) << c.index;
    }
}

TEST(TimingLaneAllocations, AMillionTicksWithSwingCrossfadesAndProbabilityAllocateNothing)
{
    TimingRig rig(8, TimingStepLane::ModeTempo);
    TimingRig::Set(rig.Lane().GetXFadeType(), TimingStepLane::CrossfadeTempo);
    TimingRig::Set(rig.Lane().GetSwing(), 100);
    for (int i = 0; i < 8; ++i)
    {
        TimingRig::Set(rig.Step(i).GetProbability(), 50);
        TimingRig::Set(rig.Step(i).GetDurationNote(), 3 + i);
    }
    AddGateLane(rig, 60);
    rig.voices.SetClocksPerTick(0.064);
    rig.StartVoice();
    rig.Run(1000);
    const std::uint64_t before = GetAllocationCount();
    for (int i = 0; i < 1000000; ++i)
        rig.Tick();
    EXPECT_EQ(GetAllocationCount() - before, 0u);
    EXPECT_GT(rig.state.mStepChangeCount, 1000);
}
} // namespace Calliven::Testing

namespace Calliven::Testing
{
TEST(TimingLaneMaster, InTimeModeTheSpentMasterDurationRestartsAndTheTickGoesOn)
{
    struct Case
    {
        bool useMaster;
        const char* expected; // 100-tick steps, master duration 300 ticks
    } cases[] = {
        // The restarting tick also counts for the new first step, which so ends a tick early.
        {true, "1@100 2@200 0@300 1@399"},
        {false, "1@100 2@200 3@300 0@400"},
    };
    for (const Case& c : cases)
    {
        TimingRig rig(4, TimingStepLane::ModeTime);
        TimingRig::Set(rig.generator.GetUseMaster(), c.useMaster ? 1 : 0);
        TimingRig::Set(rig.generator.GetMasterControl().GetMasterDurationTime(), 300);
        for (int i = 0; i < 4; ++i)
            TimingRig::Set(rig.Step(i).GetDurationTime(), 100);
        rig.StartVoice();
        EXPECT_EQ(rig.Run(450), c.expected) << c.useMaster;
    }
}

TEST(TimingLaneSteps, StepsDeletedUnderThePositionStartOverAtTheStartStep)
{
    TimingRig rig(4, TimingStepLane::ModeTempo);
    rig.StartVoice();
    EXPECT_EQ(rig.Run(150), "1@48 2@96 3@144");
    rig.Lane().GetStepList().SetNumChildObjects(2);
    EXPECT_EQ(rig.Run(1), "0@151");
    // What was left of the deleted step (10.5 clocks) does not carry: the start step runs its
    // own 12 clocks (48 ticks) from the restart, and so does every step after it.
    EXPECT_EQ(rig.Run(100), "1@199 0@247");
}
} // namespace Calliven::Testing

namespace Calliven::Testing
{
TEST(TimingLaneStore, UnknownStoredListValuesRecallTheDefaultRow)
{
    struct Case
    {
        int storedCrossfade;
        int storedRatio;
        int crossfade;
        int ratio;
    } cases[] = {
        {0, 0, 0, 0},   // Off, "1/4"
        {2, 10, 2, 10}, // Tempo, "4x"
        {7, 99, 1, 5},  // unknown: Time, "Normal"
        {-1, -5, 1, 5},
    };
    for (const Case& c : cases)
    {
        TimingRig rig(1, TimingStepLane::ModeTempo);
        VellProtocolMessage::TimingLane message;
        message.mutable_crossfade_type()->set_value(c.storedCrossfade);
        message.mutable_speed_ratio()->set_value(c.storedRatio);
        rig.Lane().Recall(message);
        EXPECT_EQ(rig.Lane().GetXFadeType().GetRawValue(), c.crossfade) << c.storedCrossfade;
        EXPECT_EQ(rig.Lane().GetSpeedRatio().GetRawValue(), c.ratio) << c.storedRatio;
    }
    TimingRig rig(0, TimingStepLane::ModeTempo);
    EXPECT_EQ(rig.Lane().GetAssociatedDatabaseTypes()[0],
              VellProtocolMessage::SoundDatabase::DATA_TYPE_RHYTHMIC_STEP_GENERATOR_TIMING_LANE);
    EXPECT_EQ(rig.Lane().GetLaneTypeName(), "Timing Lane ");
    EXPECT_EQ(rig.Lane().GetNameParameter().GetValue().GetString(), "Timing Lane");
}
} // namespace Calliven::Testing

namespace Calliven::Testing
{
TEST(TimingLaneTempoTable, ANegativeClockIncrementHoldsTheStepInsteadOfLengtheningIt)
{
    // The clock position runs backwards for 100 ticks (clocks per tick -0.25 as the fixed-point
    // value), then the tempo is sound again: the first "1/8" step still needs its 48 ticks.
    for (double clocks : {0.25, -0.25})
    {
        TimingRig rig(4, TimingStepLane::ModeTempo);
        TimingRig::Set(rig.generator.GetUseMaster(), 1);
        rig.StartVoice();
        const double master = rig.Timing().mMasterDurationRemaining;
        rig.voices.SetClocksPerTick(-0.25);
        rig.voices.mTable[0].mClocksPerTickDouble = clocks;
        EXPECT_EQ(rig.Run(100), "") << clocks;
        EXPECT_DOUBLE_EQ(rig.Timing().mStepTimeRemaining, 12.0) << clocks;
        EXPECT_DOUBLE_EQ(rig.Timing().mMasterDurationRemaining, master) << clocks;
        rig.voices.SetClocksPerTick(0.25);
        EXPECT_EQ(rig.Run(100), "1@148 2@196") << clocks;
    }
}
} // namespace Calliven::Testing

namespace Calliven::Testing
{
TEST(TimingLaneSteps, TheStepChangeCounterWrapsAfterItsLargestValue)
{
    // A voice held for weeks on one-tick steps passes the counter's range; readers only
    // compare it for change.
    TimingRig rig(2, TimingStepLane::ModeTime);
    for (int i = 0; i < 2; ++i)
        TimingRig::Set(rig.Step(i).GetDurationTime(), 1);
    rig.state.mStepChangeCount = std::numeric_limits<std::int32_t>::max() - 1;
    rig.StartVoice();
    EXPECT_EQ(rig.state.mStepChangeCount, std::numeric_limits<std::int32_t>::max());
    rig.Run(2);
    EXPECT_EQ(rig.state.mStepChangeCount, std::numeric_limits<std::int32_t>::min() + 1);
}
} // namespace Calliven::Testing
