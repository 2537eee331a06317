// The step-sequence lane under a running generator: the four value modes, one random draw per
// step change, "Use Shape", the closed gate and the stored value mode.
#include "ValueLaneSupport.h"

#include "SubRate/Components/RhythmicStepGenerator/ShapeLane.h"
#include "SubRate/Components/RhythmicStepGenerator/StepSeqLane.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace Calliven::Testing
{
namespace
{
/** A step-sequence lane of count steps in the mode at the value (percent). */
StepSeqLane& AddStepSeqLane(ValueLaneRig& rig, int count, int mode, int value)
{
    StepSeqLane& lane = rig.AddLane<StepSeqLane>(LaneTypeStepSequencer);
    lane.GetStepList().SetNumChildObjects(count);
    ValueLaneRig::WalkAll(lane, count);
    for (int i = 0; i < count; ++i)
    {
        TimingRig::Set(lane.GetStepList().GetStep(i)->GetValueMode(), mode);
        TimingRig::Set(lane.GetStepList().GetStep(i)->GetStepValue(), value);
    }
    return lane;
}
} // namespace

TEST(StepSeqLane, ContinuousModeOutputsTheStepValueOnEveryTick)
{
    ValueLaneRig rig;
    AddStepSeqLane(rig, 2, StepSeqStep::ValueContinuous, 50);
    rig.Begin();
    EXPECT_FLOAT_EQ(rig.Output(0), 0.5f);
    // Steps last 100 ticks in this rig, so 300 ticks cross both steps and the wrap back to the
    // first.
    for (int i = 0; i < 300; ++i)
    {
        rig.Next();
        ASSERT_FLOAT_EQ(rig.Output(0), 0.5f) << rig.ticks;
        ASSERT_EQ(rig.state.mOutputs[0].mSecondValue.GetLane(0), 0.0f);
    }
}

TEST(StepSeqLane, SampleAndHoldKeepsTheValueOfTheStepChangeWhileContinuousFollows)
{
    for (int mode : {StepSeqStep::ValueContinuous, StepSeqStep::ValueSampleAndHold})
    {
        ValueLaneRig rig;
        StepSeqLane& lane = AddStepSeqLane(rig, 1, mode, 40);
        rig.Begin();
        rig.Next();
        // An edit halfway through the step.
        TimingRig::Set(lane.GetStepList().GetStep(0)->GetStepValue(), -80);
        rig.Next();
        // Two ticks in, no step change has happened since the edit, so sample and hold still gives
        // the 40 % taken at the start, while continuous mode already reads -80 %.
        EXPECT_FLOAT_EQ(rig.Output(0), mode == StepSeqStep::ValueSampleAndHold ? 0.4f : -0.8f) << mode;
        // The next step change samples again.
        while (rig.ticks < 101)
            rig.Next();
        // The step change at tick 100 leads the one-step lane back to the same step, so holding
        // also picks up the edited value.
        EXPECT_FLOAT_EQ(rig.Output(0), -0.8f) << mode;
    }
}

TEST(StepSeqLane, AHeldValueOrShapeLevelThatIsNoFiniteNumberNeverReachesTheOutput)
{
    // The held value and the shape level are state the lane carries from tick to tick (a lane
    // copy or the shape lane fills them): a bad one must not come out, and the next step
    // change samples a sound value again.
    const float largest = std::numeric_limits<float>::max();
    // 1e-40f is finite but below the smallest normal float, and the last two are finite but at the
    // ends of the float range, so a test for NaN and infinity alone would let these three through.
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(),
                         1e-40f,
                         largest,
                         -largest};
    for (bool shapeLevel : {false, true})
        for (int mode :
             {StepSeqStep::ValueSampleAndHold, StepSeqStep::ValueRandomBipolar, StepSeqStep::ValueContinuous})
            for (float x : bad)
            {
                SCOPED_TRACE(::testing::Message()
                             << (shapeLevel ? "shape level " : "held value ") << x << ", mode " << mode);
                ValueLaneRig rig;
                StepSeqLane& lane = AddStepSeqLane(rig, 1, mode, 40);
                if (shapeLevel)
                    TimingRig::Set(lane.GetUseShape(), 1);
                rig.Begin();
                rig.Next();
                (shapeLevel ? rig.state.mShapeLevel : rig.state.mRandomFactor) = x;
                // The bad number is written between two ticks inside a step, so this tick works
                // from the carried state and not from a new sample or draw.
                rig.Next();
                EXPECT_TRUE(std::isfinite(rig.Output(0))) << "the next tick";
                while (rig.ticks < 101)
                    rig.Next();
                EXPECT_TRUE(std::isfinite(rig.Output(0))) << "after the next step change";
                // Sample and hold without the shape has a known result, the step's 40 % taken
                // anew. A random draw is not known beforehand, and with the shape on the result
                // also depends on the level.
                if (mode == StepSeqStep::ValueSampleAndHold && !shapeLevel)
                {
                    EXPECT_FLOAT_EQ(rig.Output(0), 0.4f) << "sampled again";
                }
            }
}

TEST(StepSeqLane, RandomModesDrawOnceAtEachStepChangeWithinTheirRange)
{
    struct Case
    {
        int mode;
        float low;
        float high;
    } cases[] = {{StepSeqStep::ValueRandomBipolar, -1.0f, 1.0f}, {StepSeqStep::ValueRandomUnipolar, 0.0f, 1.0f}};
    for (const Case& c : cases)
    {
        ValueLaneRig rig;
        StepSeqLane& lane = AddStepSeqLane(rig, 1, c.mode, 50);
        rig.Begin();
        float lowest = 1.0f, highest = -1.0f;
        // The handler is called directly, so 500 changes need no 50,000 ticks in between.
        for (int change = 0; change < 500; ++change)
        {
            // Exactly one generator step per step change.
            const std::uint32_t x = RandomGeneratorVector<4u>::Step(rig.state.mRandomGenerator.GetState(0));
            // Step gives the follow-up state without moving the lane's generator, so it has to be
            // computed before this call. A second draw would leave a different state behind.
            lane.OnStepChanged(&rig.voices, 0, &rig.state);
            ASSERT_EQ(rig.state.mRandomGenerator.GetState(0), x) << c.mode << " change " << change;
            // The state, read as a signed number, is scaled to the range: 0x40000000 gives 2^30 /
            // 2^31 = 0.5 bipolar and 2^30 / 2^32 + 0.5 = 0.75 unipolar; 0x80000000 gives -1 and 0.
            const float r = c.mode == StepSeqStep::ValueRandomBipolar
                                ? static_cast<float>(static_cast<std::int32_t>(x)) * 0x1p-31f
                                : static_cast<float>(static_cast<std::int32_t>(x)) * 0x1p-32f + 0.5f;
            ASSERT_EQ(rig.state.mRandomFactor, r);
            ASSERT_FLOAT_EQ(rig.Output(0), 0.5f * r);
            ASSERT_GE(r, c.low);
            // The upper end is included because 0x7FFFFFFF rounds up to 2^31 as a float, which
            // makes the factor exactly 1 in both modes.
            ASSERT_LE(r, c.high);
            lowest = std::min(lowest, r);
            highest = std::max(highest, r);
        }
        // The draws spread over the range.
        EXPECT_LT(lowest, c.low + 0.1f * (c.high - c.low)) << c.mode;
        // The limits lie a tenth of the range from its ends: -0.8 and 0.8 bipolar, 0.1 and 0.9
        // unipolar.
        EXPECT_GT(highest, c.high - 0.1f * (c.high - c.low)) << c.mode;
        // Ticks keep the step's draw: the output moves only at step changes.
        int changes = 0;
        float previous = rig.Output(0);
        for (int i = 0; i < 1000; ++i)
        {
            rig.Next();
            ASSERT_FLOAT_EQ(rig.Output(0), 0.5f * rig.state.mRandomFactor);
            if (rig.Output(0) != previous)
            {
                ++changes;
                EXPECT_EQ(rig.ticks % 100, 0) << rig.ticks;
            }
            previous = rig.Output(0);
        }
        // A thousand ticks hold about ten step changes. A change is counted when the output
        // differs, so a draw equal to the one before goes uncounted.
        EXPECT_GE(changes, 9) << c.mode;
    }
}

TEST(StepSeqLane, UseShapeMultipliesByTheShapeLevel)
{
    // All On reads 1 and All Off 0 at every phase, so the result does not depend on the phase: a
    // step of 50 % at level 50 gives 0.5 * 1 * 0.5 = 0.25.
    struct Case
    {
        int shape;
        int level;
        float expected;
    } cases[] = {{ShapeTables::AllOff, 100, 0.0f}, {ShapeTables::AllOn, 50, 0.25f}, {ShapeTables::AllOn, 100, 0.5f}};
    for (const Case& c : cases)
    {
        ValueLaneRig rig;
        StepSeqLane& lane = AddStepSeqLane(rig, 1, StepSeqStep::ValueContinuous, 50);
        TimingRig::Set(lane.GetUseShape(), 1);
        ShapeLane& shape = rig.AddLane<ShapeLane>(LaneTypeShape);
        shape.GetStepList().SetNumChildObjects(1);
        TimingRig::Set(shape.GetStepList().GetStep(0)->GetShape(), c.shape);
        TimingRig::Set(shape.GetStepList().GetStep(0)->GetLevel(), c.level);
        rig.Begin();
        for (int i = 0; i < 10; ++i)
            rig.Next();
        EXPECT_FLOAT_EQ(rig.Output(0), c.expected) << c.shape << " " << c.level;
    }
}

TEST(StepSeqLane, TheOutputIsZeroFromTheGateEndToTheNextStep)
{
    ValueLaneRig rig;
    rig.AddGate(50);
    AddStepSeqLane(rig, 2, StepSeqStep::ValueContinuous, 100);
    rig.Begin();
    std::string text;
    for (int i = 0; i < 200; ++i)
    {
        rig.Next();
        // A '?' marks a value other than full or zero, such as a fade, and makes the comparison
        // below fail at that tick.
        text += rig.Output(0) == 1.0f ? '1' : rig.Output(0) == 0.0f ? '0' : '?';
        // The output before the gate ended is kept.
        if (rig.Output(0) == 0.0f)
        {
            ASSERT_FLOAT_EQ(rig.state.mPreviousOutputs[0].mValue.GetLane(0), 1.0f) << rig.ticks;
        }
    }
    // With the gate at 50 % of a 100-tick step, ticks 1 to 49 are open, 50 to 99 are closed, and
    // tick 100 already belongs to the next step. The pattern repeats for the second step and its
    // wrap to the first.
    const std::string onOff = std::string(49, '1') + std::string(50, '0') + '1';
    EXPECT_EQ(text, onOff + onOff);
}

TEST(StepSeqLane, AnEmptyLaneOutputsZeroOnTicks)
{
    ValueLaneRig rig;
    rig.AddLane<StepSeqLane>(LaneTypeStepSequencer);
    // The output starts at a number other than zero, so the zero after the tick must have been
    // written by that tick, and the kept 0.3 shows that starting an empty lane leaves the output
    // alone.
    rig.state.mOutputs[0].mValue.SetLane(0, 0.3f);
    rig.Begin();
    EXPECT_EQ(rig.Output(0), 0.3f);
    rig.Next();
    EXPECT_EQ(rig.Output(0), 0.0f);
}

TEST(StepSeqLane, TheValueModeIsStoredAsItsListIndexAndTheDescriptorSwapsTwoAndThree)
{
    VellProtocolMessage::StepSeqLane message;
    {
        ValueLaneRig rig;
        StepSeqLane& lane = AddStepSeqLane(rig, 4, StepSeqStep::ValueContinuous, -30);
        for (int i = 0; i < 4; ++i)
            TimingRig::Set(lane.GetStepList().GetStep(i)->GetValueMode(), i);
        TimingRig::Set(lane.GetStepList().GetStep(3)->GetStepTransitionType(), 2);
        TimingRig::Set(lane.GetUseShape(), 1);
        lane.Store(message);
    }
    ASSERT_EQ(message.steps_size(), 4);
    // Through the descriptor, modes 2 and 3 would come out swapped, so these two steps show that
    // Store writes the list index itself.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(static_cast<int>(message.steps(i).value_mode()), i);
    EXPECT_EQ(message.steps(2).value_mode(), VellProtocolMessage::StepSeqStep::VALUE_MODE_SAMPLE_HOLD);
    EXPECT_TRUE(message.use_shape().value());

    ValueLaneRig rig;
    StepSeqLane& lane = rig.AddLane<StepSeqLane>(LaneTypeStepSequencer);
    lane.Recall(message);
    ASSERT_EQ(lane.GetNumSteps(), 4);
    EXPECT_TRUE(lane.UsesShape());
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ(lane.GetStepList().GetStep(i)->GetValueModeIndex(), i);
        EXPECT_EQ(lane.GetStepList().GetStep(i)->GetStepValue().GetRawValue(), -30);
    }
    EXPECT_STREQ(StepSeqStep::ValueModeNames[2], "Value * Random +");
    EXPECT_EQ(lane.GetStepList().GetStep(3)->GetStepTransitionType().GetRawValue(), 2);

    // Through the descriptor list index 2 is stored as 3 and 3 as 2.
    EXPECT_EQ(ParameterDescriptorValueMode::sStorageConverter.GetStoredValue(2), 3);
    EXPECT_EQ(ParameterDescriptorValueMode::sStorageConverter.GetStoredValue(3), 2);
    EXPECT_EQ(ParameterDescriptorValueMode::sStorageConverter.GetIndexOfStoredValue(7), 0);

    // A step without a value recalls 0 %; a stored mode out of range stays inside the list.
    VellProtocolMessage::StepSeqLane odd;
    // Only the mode is set, so the value is missing from the message, and 9 is beyond the four
    // modes.
    odd.add_steps()->set_value_mode(static_cast<VellProtocolMessage::StepSeqStep::ValueMode>(9));
    // The lane still holds four steps and has "Use Shape" on from the recall before, so one step
    // and a cleared switch show that a recall replaces the old state.
    lane.Recall(odd);
    ASSERT_EQ(lane.GetNumSteps(), 1);
    EXPECT_EQ(lane.GetStepList().GetStep(0)->GetStepValue().GetRawValue(), 0);
    EXPECT_GE(lane.GetStepList().GetStep(0)->GetValueModeIndex(), 0);
    EXPECT_LE(lane.GetStepList().GetStep(0)->GetValueModeIndex(), 3);
    EXPECT_FALSE(lane.UsesShape());
    // The trailing space belongs to the name: in a slot the number follows it, as in "Step
    // Sequence Lane 1".
    EXPECT_EQ(lane.GetLaneTypeName(), "Step Sequence Lane ");
}
} // namespace Calliven::Testing
