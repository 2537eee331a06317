// The vector lane under a running generator: the glide during the gate, the controller
// offset and its clamp, going to the last step, a new lane, the initial values and the stored
// form.
#include "ValueLaneSupport.h"

#include "SubRate/Components/RhythmicStepGenerator/VectorEGLane.h"
#include "SubRate/Modulation/ChannelValues.h"

#include <gtest/gtest.h>

#include <limits>

namespace Calliven::Testing
{
namespace
{
/** The vector lane with the steps' (x, y) positions, walked endlessly. */
VectorEGLane& AddVectorLane(ValueLaneRig& rig, std::initializer_list<std::pair<int, int>> positions)
{
    // A new vector lane already has five steps, so its list is cut or grown to the wanted count
    // before positions are set by index.
    VectorEGLane& lane = rig.AddLane<VectorEGLane>(LaneTypeVectorEG);
    const int count = static_cast<int>(positions.size());
    lane.GetStepList().SetNumChildObjects(count);
    ValueLaneRig::WalkAll(lane, count);
    int i = 0;
    for (const auto& [x, y] : positions)
    {
        TimingRig::Set(lane.GetStepList().GetStep(i)->GetXPosition(), x);
        TimingRig::Set(lane.GetStepList().GetStep(i)->GetYPosition(), y);
        ++i;
    }
    return lane;
}

/** Sets a controller as received, with its fine value. */
void SetController(ChannelValues& channel, int controller, int value)
{
    // Both the plain controller value and the high-resolution slot get the same number, so the two
    // never disagree about the controller's position.
    channel.SetControllerValue(controller, static_cast<std::uint8_t>(value));
    channel.SetHighResolutionValue(ChannelValues::GetHighResolutionSlot(controller), value);
}
} // namespace

// Each timing step lasts 100 ticks and the gate is 50 %, so the glide from one position to the
// next takes 50 ticks and the other 50 rest on the target. Positions are divided by 127 on the way
// out, and each axis fills two outputs, the value and its negative.
TEST(VectorEGLane, TheGlideFollowsTheGateAndRestsOnTheNextStep)
{
    ValueLaneRig rig;
    rig.AddGate(50);
    AddVectorLane(rig, {{127, 0}, {-127, 0}});
    rig.Begin();
    // The start alone already puts out the first step's position, before any tick has run.
    EXPECT_FLOAT_EQ(rig.Output(0), 1.0f);
    EXPECT_FLOAT_EQ(rig.Output(1), -1.0f);
    float previous = 1.0f;
    // 99 ticks stay inside the first step; the hundredth belongs to the second.
    for (int i = 0; i < 99; ++i)
    {
        rig.Next();
        const float x = rig.Output(0);
        ASSERT_FLOAT_EQ(rig.Output(1), -x);
        ASSERT_EQ(rig.Output(2), 0.0f);
        // The glide may stand still but must never turn back on its way from 1 to -1.
        ASSERT_LE(x, previous) << rig.ticks;
        if (rig.ticks == 25)
        {
            // Tick 25 is half of the 50-tick gate: 127 + 0.5 * (-127 - 127) = 0.
            EXPECT_NEAR(x, 0.0f, 1e-6f);
        }
        if (rig.ticks >= 50)
        {
            // The gate has closed, so the output stays at the second step's position until the
            // step changes.
            ASSERT_FLOAT_EQ(x, -1.0f) << rig.ticks;
        }
        previous = x;
    }
    // The second step glides back.
    rig.Next();
    // The second step begins exactly where the first glide came to rest, so there is no jump. 25
    // ticks later it is halfway back, at 0 again.
    EXPECT_FLOAT_EQ(rig.Output(0), -1.0f);
    for (int i = 0; i < 25; ++i)
        rig.Next();
    EXPECT_NEAR(rig.Output(0), 0.0f, 1e-6f);
}

TEST(VectorEGLane, TheControllerOffsetsThePointAndTheSumIsClamped)
{
    struct Case
    {
        int x;
        int controller; // -1: never received
        float expected;
    } cases[] = {{0, 127, 1.0f}, {0, 0, -1.0f}, {0, 1, -1.0f}, {0, 64, 0.0f}, {0, -1, 0.0f},
                 {100, 127, 1.0f}, {-100, 0, -1.0f}, {50, 64, 50.0f / 127.0f}};
    // The offset is added in position units, with 64 as the centre, and the sum is held to
    // -127..127 before scaling: 100 + 127 = 227 becomes 127, which gives 1.0. Controller values 0
    // and 1 both reach the lower end, and a controller that was never received adds nothing.
    for (const Case& c : cases)
    {
        ValueLaneRig rig;
        ChannelValues channel;
        if (c.controller >= 0)
            SetController(channel, 16, c.controller);
        rig.voices.mChannel = &channel;
        // Both steps hold the same x, so the glide stands still and only the offset can move the
        // output.
        AddVectorLane(rig, {{c.x, 0}, {c.x, 0}});
        rig.Begin();
        for (int i = 0; i < 3; ++i)
            rig.Next();
        EXPECT_NEAR(rig.Output(0), c.expected, 1e-6f) << c.x << " cc " << c.controller;
        EXPECT_NEAR(rig.Output(1), -c.expected, 1e-6f) << c.x << " cc " << c.controller;
        EXPECT_EQ(rig.Output(2), 0.0f);
    }
    // Y follows controller 17 into outputs 3 and 4.
    ValueLaneRig rig;
    // Output() counts from 0, so the third and fourth outputs are indices 2 and 3. No tick is run
    // here: the start values must already contain the controller's offset.
    ChannelValues channel;
    SetController(channel, 17, 127);
    rig.voices.mChannel = &channel;
    AddVectorLane(rig, {{0, 0}});
    rig.Begin();
    EXPECT_NEAR(rig.Output(2), 1.0f, 1e-6f);
    EXPECT_NEAR(rig.Output(3), -1.0f, 1e-6f);
}

TEST(VectorEGLane, GoingToTheLastStepContinuesFromTheCurrentPoint)
{
    ValueLaneRig rig;
    VectorEGLane& lane = AddVectorLane(rig, {{-100, 0}, {100, 0}, {0, 100}});
    rig.Begin();
    RhythmicStepGeneratorSubRateParams& state = rig.state;
    // The gate progress is set by hand and the lane is processed directly, so the generator's own
    // timing does not overwrite it.
    state.mTiming.mGateProgress = 0.5f;
    lane.ProcessSubRate(&rig.voices, 0, &state);
    EXPECT_NEAR(rig.Output(0), 0.0f, 1e-6f); // halfway between -100 and 100

    // Index 2 is the last of the three steps. Its glide runs from wherever the point is now, here
    // (0, 0), to the step's own position (0, 100).
    lane.GoToStep(&rig.voices, 0, &state, 2);
    EXPECT_EQ(state.mVectorStartPosition[0], 0);
    EXPECT_EQ(state.mVectorStartPosition[1], 0);
    state.mTiming.mGateProgress = 0.0f;
    lane.ProcessSubRate(&rig.voices, 0, &state);
    EXPECT_NEAR(rig.Output(0), 0.0f, 1e-6f);
    EXPECT_NEAR(rig.Output(2), 0.0f, 1e-6f);
    state.mTiming.mGateProgress = 0.5f;
    lane.ProcessSubRate(&rig.voices, 0, &state);
    // Halfway from y = 0 to y = 100 is 50, so the glide aims at the last step itself and not at
    // the step that follows in the loop.
    EXPECT_NEAR(rig.Output(2), 50.0f / 127.0f, 1e-6f);

    // Any other step: a jump to its position.
    lane.GoToStep(&rig.voices, 0, &state, 1);
    // The outputs change within GoToStep itself, with no ProcessSubRate call in between, although
    // the gate progress still says 0.5.
    EXPECT_NEAR(rig.Output(0), 100.0f / 127.0f, 1e-6f);
    EXPECT_EQ(state.mVectorStartPosition[0], 100);
}

TEST(VectorEGLane, APointThatIsNoFiniteNumberContinuesFromTheCentre)
{
    // A gate progress gone bad (a state copied in from elsewhere) makes the current point no
    // finite number: going to the last step then starts from 0, for an infinity as for NaN.
    for (const float progress : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity()})
    {
        SCOPED_TRACE(progress);
        ValueLaneRig rig;
        // The first two steps differ on both axes, so the bad progress spoils x as well as y.
        VectorEGLane& lane = AddVectorLane(rig, {{-100, 0}, {100, 50}, {0, 100}});
        rig.Begin();
        rig.state.mTiming.mGateProgress = progress;
        // Begin left the point at x = -100, so a start of 0 can only come from the fallback to the
        // centre.
        lane.GoToStep(&rig.voices, 0, &rig.state, 2);
        EXPECT_EQ(rig.state.mVectorStartPosition[0], 0);
        EXPECT_EQ(rig.state.mVectorStartPosition[1], 0);
    }
}

TEST(VectorEGLane, ANewLaneHasFiveCentredStepsAndStoresOnlyItsSteps)
{
    ValueLaneRig rig;
    VectorEGLane& lane = rig.AddLane<VectorEGLane>(LaneTypeVectorEG);
    ASSERT_EQ(lane.GetNumSteps(), 5);
    for (int i = 0; i < 5; ++i)
    {
        VectorEGStep& step = *lane.GetStepList().GetStep(i);
        EXPECT_EQ(step.GetXPosition().GetRawValue(), 0);
        EXPECT_EQ(step.GetYPosition().GetRawValue(), 0);
        EXPECT_EQ(step.GetProbability().GetRawValue(), 100);
    }
    EXPECT_EQ(lane.GetLaneTypeName(), "Vector EG Lane ");

    TimingRig::Set(lane.GetStepList().GetStep(3)->GetXPosition(), -127);
    TimingRig::Set(lane.GetStepList().GetStep(4)->GetYPosition(), 90);
    VellProtocolMessage::VectorEGLane message;
    // The stored message must match, byte for byte, one that holds the steps alone, so an extra
    // field written by Store shows up here.
    lane.Store(message);
    EXPECT_EQ(message.steps_size(), 5);
    // Nothing but the steps: no centre values, no equal-power switch.
    VellProtocolMessage::VectorEGLane stepsOnly;
    *stepsOnly.mutable_steps() = message.steps();
    EXPECT_EQ(message.SerializeAsString(), stepsOnly.SerializeAsString());

    message.mutable_xplus_center_value()->set_value(12); // ignored
    // With the first three steps removed, the former steps 3 and 4 must come back as 0 and 1, and
    // the recall must shrink the lane from five steps to two.
    message.mutable_steps()->DeleteSubrange(0, 3);
    lane.Recall(message);
    ASSERT_EQ(lane.GetNumSteps(), 2);
    EXPECT_EQ(lane.GetStepList().GetStep(0)->GetXPosition().GetRawValue(), -127);
    EXPECT_EQ(lane.GetStepList().GetStep(1)->GetYPosition().GetRawValue(), 90);
}

TEST(VectorEGLane, InitialValuesComeFromTheStartStepAndAnEmptyLaneLeavesTheOutputs)
{
    ValueLaneRig rig;
    ChannelValues channel;
    SetController(channel, 16, 0);
    rig.voices.mChannel = &channel;
    VectorEGLane& lane = AddVectorLane(rig, {{10, 20}, {100, -100}, {0, 0}});
    TimingRig::Set(lane.GetSequenceControl().GetStartStep(), 1);
    // The start position keeps the step's own 100, while the output adds the offset of controller
    // 16 at 0: 100 - 127 = -27. Controller 17 was never received, so y stays at -100.
    lane.ApplyInitialVectorEGValues(&rig.voices, 0, &rig.state);
    EXPECT_EQ(rig.state.mVectorStartPosition[0], 100);
    EXPECT_EQ(rig.state.mVectorStartPosition[1], -100);
    EXPECT_NEAR(rig.Output(0), -27.0f / 127.0f, 1e-5f);
    EXPECT_NEAR(rig.Output(2), -100.0f / 127.0f, 1e-6f);

    lane.GetStepList().SetNumChildObjects(0);
    // The marker value shows whether a lane without steps writes anything. 0.125 is exact in
    // binary, so it can be compared with EXPECT_EQ.
    rig.state.mOutputs[0].mValue.SetLane(0, 0.125f);
    lane.ApplyInitialVectorEGValues(&rig.voices, 0, &rig.state);
    EXPECT_EQ(rig.Output(0), 0.125f);
}
} // namespace Calliven::Testing
