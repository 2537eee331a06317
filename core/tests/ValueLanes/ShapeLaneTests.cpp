// The shape lane under a running generator: levels of whole steps, the curve over the step or
// the gate, start phases, the closed gate, empty lanes, hostile progress and the stored form.
#include "ValueLaneSupport.h"

#include "SubRate/Components/RhythmicStepGenerator/ShapeLane.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace Calliven::Testing
{
namespace
{
/** A shape lane of count steps of the shape, walked endlessly. */
ShapeLane& AddShapeLane(ValueLaneRig& rig, int count, int shape)
{
    ShapeLane& lane = rig.AddLane<ShapeLane>(LaneTypeShape);
    // The steps have to exist before the loop below, which dereferences GetStep(i) without a
    // check.
    lane.GetStepList().SetNumChildObjects(count);
    ValueLaneRig::WalkAll(lane, count);
    for (int i = 0; i < count; ++i)
        TimingRig::Set(lane.GetStepList().GetStep(i)->GetShape(), shape);
    return lane;
}
// There is no range check here: i must be below the lane's step count.
ShapeStep& StepOf(ShapeLane& lane, int i)
{
    return *lane.GetStepList().GetStep(i);
}
} // namespace

TEST(ShapeLane, AllOnOutputsTheLevelThroughoutTheStep)
{
    // Levels are raw percentages, so 50 must come out as 0.5 and -100 as -1. A new rig for each
    // level keeps state from carrying over.
    for (int level : {100, -100, 50})
    {
        ValueLaneRig rig;
        ShapeLane& lane = AddShapeLane(rig, 1, ShapeTables::AllOn);
        TimingRig::Set(StepOf(lane, 0).GetLevel(), level);
        rig.Begin();
        EXPECT_FLOAT_EQ(rig.state.mShapeLevel, level / 100.0f);
        for (int i = 0; i < 250; ++i)
        {
            rig.Next();
            ASSERT_FLOAT_EQ(rig.state.mShapeLevel, level / 100.0f) << level << " tick " << rig.ticks;
        }
    }
}

TEST(ShapeLane, TicksReadTheCurveAtStartPhasePlusProgressAndStepChangesAtPointZero)
{
    // atStepChange is the level right after Begin, and atTick the level after one lane pass at the
    // given progress. The phase is start phase + progress x 359: the triangle at 0.5 reads 179.5,
    // and the rising saw at start phase 90 reads 90 / 359. Positive infinity reads the last point,
    // where the falling saw has reached 0.
    struct Case
    {
        int shape;
        int startPhase;
        float progress;
        float atStepChange;
        float atTick;
    } cases[] = {
        // Triangle over the whole step: 0 at the start, p = 179.5 halfway.
        {ShapeTables::Triangle, 0, 0.0f, 0.0f, 0.0f},
        {ShapeTables::Triangle, 0, 0.5f, 0.0f, 179.5f / 180.0f},
        // A negative start phase counts from 360: the sine starts its ticks at -1.
        {ShapeTables::Sine, -90, 0.0f, 0.0f, -1.0f},
        // The step change shows point 0 whatever the start phase.
        {ShapeTables::SawUp, 90, 0.0f, 0.0f, 90.0f / 359.0f},
        // Past 360 the phase wraps: 180 + 0.75 x 359 = 449.25 -> 89.25.
        {ShapeTables::SawUp, 180, 0.75f, 0.0f, 89.25f / 359.0f},
        // Hostile progress never reaches the index conversion: NaN and -inf read point 0.
        {ShapeTables::SawDown, 0, std::numeric_limits<float>::quiet_NaN(), 1.0f, 1.0f},
        {ShapeTables::SawDown, 0, -std::numeric_limits<float>::infinity(), 1.0f, 1.0f},
        {ShapeTables::SawDown, 0, std::numeric_limits<float>::infinity(), 1.0f, 0.0f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(ShapeNames[c.shape]) + " phase " + std::to_string(c.startPhase) + " progress " +
                     std::to_string(c.progress));
        ValueLaneRig rig;
        ShapeLane& lane = AddShapeLane(rig, 1, c.shape);
        TimingRig::Set(StepOf(lane, 0).GetStartPhase(), c.startPhase);
        // Steps scale by the gate by default. This rig has no gate lane, and the rows describe a
        // curve over the whole step, so the setting is switched off.
        TimingRig::Set(StepOf(lane, 0).GetScaleByGate(), 0);
        rig.Begin();
        EXPECT_NEAR(rig.state.mShapeLevel, c.atStepChange, 1e-6f);
        // The state holds the start phase moved into the positive range, so -90 is kept as 270.
        EXPECT_FLOAT_EQ(rig.state.mStartPhase, static_cast<float>(c.startPhase < 0 ? c.startPhase + 360 : c.startPhase));
        // Progress is written by hand after the step change and the lane is then called directly,
        // so that it reads exactly the value from the table.
        rig.state.mTiming.mStepProgress = c.progress;
        lane.ProcessSubRate(&rig.voices, 0, &rig.state);
        EXPECT_NEAR(rig.state.mShapeLevel, c.atTick, 1e-6f);
    }
}

TEST(ShapeLane, OffsetAndLevelScaleThePoint)
{
    ValueLaneRig rig;
    ShapeLane& lane = AddShapeLane(rig, 1, ShapeTables::SawDown);
    TimingRig::Set(StepOf(lane, 0).GetOffset(), -50);  // -0.50
    TimingRig::Set(StepOf(lane, 0).GetLevel(), 200);   // 2.00
    rig.Begin();
    // The falling saw starts at 1. The offset is added before the level multiplies: (1 - 0.5) x 2
    // = 1, whereas the other order would give 1 x 2 - 0.5 = 1.5.
    EXPECT_FLOAT_EQ(rig.state.mShapeLevel, (1.0f - 0.5f) * 2.0f);
}

TEST(ShapeLane, WithScaleByGateTheLevelIsZeroFromTheGateEndToTheNextStep)
{
    // Each tick's level as 1 (on), 0 (off) or h (in between), over two 100-tick steps.
    const auto run = [](bool scaleByGate, int shape)
    {
        ValueLaneRig rig;
        rig.AddGate(50);
        ShapeLane& lane = AddShapeLane(rig, 2, shape);
        // Both steps need the setting, since the run crosses from the first step into the second.
        for (int i = 0; i < 2; ++i)
            TimingRig::Set(StepOf(lane, i).GetScaleByGate(), scaleByGate ? 1 : 0);
        rig.Begin();
        std::string text;
        for (int i = 0; i < 200; ++i)
        {
            rig.Next();
            const float level = rig.state.mShapeLevel;
            // The comparisons are exact on purpose: a level that is only close to 1 or 0 becomes
            // 'h' and makes the expected strings differ.
            text += level == 1.0f ? '1' : level == 0.0f ? '0' : 'h';
        }
        return text;
    };
    // "All On" over the gate: on for the gate (49 ticks after the start tick), off for the
    // rest of the step, on again from the next step.
    const std::string onOff = std::string(49, '1') + std::string(50, '0') + '1';
    // Begin has already used the start tick, so the text begins one tick into the step. Each
    // period is 49 + 50 + 1 = 100 characters, and its last '1' is the first tick of the following
    // step.
    EXPECT_EQ(run(true, ShapeTables::AllOn), onOff + onOff);
    // Without "Scale by Gate" the curve runs over the whole step, gate or not.
    EXPECT_EQ(run(false, ShapeTables::AllOn), std::string(200, '1'));
    const std::string triangle = run(false, ShapeTables::Triangle);
    // The search skips the first character. A '0' after it would mean that the closing gate had
    // cut into a curve meant to run over the whole step.
    EXPECT_EQ(triangle.find('0', 1), std::string::npos) << triangle;
}

TEST(ShapeLane, ATriangleOverTheGateRisesAndFallsWithinTheGate)
{
    ValueLaneRig rig;
    rig.AddGate(50);
    // Scale by Gate is left at its default of on, which is what squeezes the triangle into the
    // 50-tick gate.
    AddShapeLane(rig, 1, ShapeTables::Triangle);
    rig.Begin();
    float peak = 0.0f;
    int peakTick = 0;
    // The 49 ticks stay inside the gate. A triangle over the whole step would still be rising at
    // the last of them and put the peak there, so a peak near tick 25 proves that the curve
    // follows the gate. The strict comparison keeps the first tick of the highest level.
    for (int i = 0; i < 49; ++i)
    {
        rig.Next();
        if (rig.state.mShapeLevel > peak)
        {
            peak = rig.state.mShapeLevel;
            peakTick = rig.ticks;
        }
    }
    EXPECT_GT(peak, 0.95f);
    EXPECT_NEAR(peakTick, 25, 1);
}

TEST(ShapeLane, AnEmptyLaneHoldsOneOnTicksAndLeavesTheLevelAtStart)
{
    ValueLaneRig rig;
    ShapeLane& lane = rig.AddLane<ShapeLane>(LaneTypeShape);
    // 0.25 is a marker that differs from both 0 and 1, so any write to the level shows. Begin must
    // leave it alone, and the first tick must replace it with 1.
    rig.state.mShapeLevel = 0.25f;
    rig.Begin();
    EXPECT_EQ(rig.state.mShapeLevel, 0.25f);
    rig.Next();
    EXPECT_EQ(rig.state.mShapeLevel, 1.0f);
    // The initial offset does nothing either.
    rig.state.mShapeLevel = 0.25f;
    lane.ApplyInitialShapeLaneOffset(&rig.voices, 0, &rig.state);
    EXPECT_EQ(rig.state.mShapeLevel, 0.25f);
}

TEST(ShapeLane, TheInitialOffsetAppliesTheStartStep)
{
    ValueLaneRig rig;
    ShapeLane& lane = AddShapeLane(rig, 3, ShapeTables::SawDown);
    // The start step counts from 0, so 1 selects the second step. Only that step gets a level of
    // 40 and a phase of -30, so 0.4 and 330 cannot come from its neighbours.
    TimingRig::Set(lane.GetSequenceControl().GetStartStep(), 1);
    TimingRig::Set(StepOf(lane, 1).GetLevel(), 40);
    TimingRig::Set(StepOf(lane, 1).GetStartPhase(), -30);
    // The offset is applied without Begin, so the values checked below come from this call alone.
    lane.ApplyInitialShapeLaneOffset(&rig.voices, 0, &rig.state);
    EXPECT_FLOAT_EQ(rig.state.mShapeLevel, 0.4f);
    EXPECT_FLOAT_EQ(rig.state.mStartPhase, 330.0f);
}

TEST(ShapeLane, AThreeStepLaneRoundTripsThroughItsSlot)
{
    // The message outlives the first rig, which is destroyed at the end of the block, so it is the
    // only thing that carries settings to the second one.
    VellProtocolMessage::RhythmicStepGeneratorLane message;
    {
        ValueLaneRig rig;
        ShapeLane& lane = AddShapeLane(rig, 3, ShapeTables::Triangle);
        const int shapes[3] = {ShapeTables::Sine, 26, ShapeTables::AllOff};
        // The formulas give each step its own offset, level, start phase and probability, so
        // swapped steps would be noticed: the levels are 150, 100 and 50, and the start phases
        // -90, -45 and 0.
        for (int i = 0; i < 3; ++i)
        {
            ShapeStep& step = StepOf(lane, i);
            TimingRig::Set(step.GetShape(), shapes[i]);
            TimingRig::Set(step.GetOffset(), 10 * i - 20);
            TimingRig::Set(step.GetLevel(), 150 - 50 * i);
            TimingRig::Set(step.GetStartPhase(), 45 * i - 90);
            TimingRig::Set(step.GetScaleByGate(), i % 2);
            TimingRig::Set(step.GetProbability(), 90 - i);
        }
        rig.generator.GetLaneList().GetSlot(0)->Store(message);
    }
    ASSERT_EQ(message.lane_case(), VellProtocolMessage::RhythmicStepGeneratorLane::kShape);
    ASSERT_EQ(message.shape().steps_size(), 3);
    // The stored shape number is not the raw parameter value: raw 26 is written as 27, and the
    // recall below has to turn it back into 26. Levels are stored as fractions, so raw 50 becomes
    // 0.5.
    EXPECT_EQ(message.shape().steps(1).shape().value(), 27); // "2x 50% Exp"
    EXPECT_FLOAT_EQ(message.shape().steps(2).level().value(), 0.5f);

    ValueLaneRig other;
    ShapeLane& empty = other.AddLane<ShapeLane>(LaneTypeShape);
    (void)empty;
    other.generator.GetLaneList().GetSlot(0)->Recall(message);
    // The lane is fetched from the slot again instead of using the earlier reference, so the
    // checks hold whether or not the recall replaces the lane object.
    auto* lane = dynamic_cast<ShapeLane*>(other.generator.GetLaneList().GetSlot(0)->GetLane());
    ASSERT_NE(lane, nullptr);
    // This must be an ASSERT, because StepOf below would dereference steps that do not exist if
    // the count were too small.
    ASSERT_EQ(lane->GetNumSteps(), 3);
    const int shapes[3] = {ShapeTables::Sine, 26, ShapeTables::AllOff};
    for (int i = 0; i < 3; ++i)
    {
        ShapeStep& step = StepOf(*lane, i);
        EXPECT_EQ(step.GetShape().GetRawValue(), shapes[i]) << i;
        EXPECT_EQ(step.GetOffset().GetRawValue(), 10 * i - 20) << i;
        EXPECT_EQ(step.GetLevel().GetRawValue(), 150 - 50 * i) << i;
        // The start phase comes back with its sign, -90 and not 270: the shift into the positive
        // range happens in the running state and does not touch the parameter.
        EXPECT_EQ(step.GetStartPhase().GetRawValue(), 45 * i - 90) << i;
        EXPECT_EQ(step.GetScaleByGate().GetRawValue(), i % 2) << i;
        EXPECT_EQ(step.GetProbability().GetRawValue(), 90 - i) << i;
    }
}

TEST(ShapeLane, StoredStepsWithoutFieldsOrWithUnknownShapesRecallAsTheFormatSays)
{
    VellProtocolMessage::ShapeLane message;
    message.add_steps()->mutable_shape()->set_value(26); // no curve: "Triangle"; no level: 0
    auto* full = message.add_steps();
    full->mutable_shape()->set_value(99);
    full->mutable_level()->set_value(1.0f);
    ValueLaneRig rig;
    ShapeLane& lane = rig.AddLane<ShapeLane>(LaneTypeShape);
    lane.Recall(message);
    ASSERT_EQ(lane.GetNumSteps(), 2);
    EXPECT_EQ(StepOf(lane, 0).GetShape().GetRawValue(), ShapeTables::Triangle);
    // Absent fields do not all fall back to the step's defaults: a missing level becomes 0
    // although the default is 100, while a missing Scale by Gate or probability does give the
    // default, 1 and 100.
    EXPECT_EQ(StepOf(lane, 0).GetLevel().GetRawValue(), 0);
    EXPECT_EQ(StepOf(lane, 0).GetScaleByGate().GetRawValue(), 1);
    // An unknown number such as 99 ends at AllOff, unlike 26 in the first step, which ends at
    // Triangle.
    EXPECT_EQ(StepOf(lane, 1).GetShape().GetRawValue(), ShapeTables::AllOff);
    EXPECT_EQ(StepOf(lane, 1).GetLevel().GetRawValue(), 100);
    EXPECT_EQ(StepOf(lane, 1).GetProbability().GetRawValue(), 100);
}

TEST(ShapeLane, DefaultSettingsRestoreEveryParameterAndTheNamesAreRight)
{
    ValueLaneRig rig;
    ShapeLane& lane = AddShapeLane(rig, 1, ShapeTables::Sine);
    ShapeStep& step = StepOf(lane, 0);
    // These parameters are first moved off their defaults, since a reset that did nothing would
    // otherwise pass.
    TimingRig::Set(step.GetOffset(), 30);
    TimingRig::Set(step.GetLevel(), -20);
    TimingRig::Set(step.GetStartPhase(), 10);
    TimingRig::Set(step.GetScaleByGate(), 0);
    TimingRig::Set(step.GetProbability(), 5);
    EXPECT_TRUE(step.DoRecallDefaultSettings());
    EXPECT_EQ(step.GetShape().GetRawValue(), 0);
    EXPECT_EQ(step.GetOffset().GetRawValue(), 0);
    EXPECT_EQ(step.GetLevel().GetRawValue(), 100);
    EXPECT_EQ(step.GetStartPhase().GetRawValue(), 0);
    EXPECT_EQ(step.GetScaleByGate().GetRawValue(), 1);
    EXPECT_EQ(step.GetProbability().GetRawValue(), 100);
    // The trailing space belongs to the type name, because the slot's name continues it with a
    // number that counts from 1: slot 0 is "Shape Lane 1".
    EXPECT_EQ(lane.GetLaneTypeName(), "Shape Lane ");
    EXPECT_EQ(rig.generator.GetLaneList().GetSlot(0)->GetNameParameter().GetValue().GetString(), "Shape Lane 1");
}
} // namespace Calliven::Testing
