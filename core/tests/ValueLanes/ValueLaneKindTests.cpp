// The four value lane kinds in their slots: each type builds its class, is named after it,
// stores its own member and comes back from it; hostile stored numbers land inside the ranges.
#include "ValueLaneSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace Calliven::Testing
{
TEST(ValueLaneKinds, EachTypeBuildsItsLaneNamesItsSlotAndRoundTripsThroughItsMember)
{
    using Message = VellProtocolMessage::RhythmicStepGeneratorLane;
    struct Case
    {
        int type;
        const char* name;
        Message::LaneCase member;
        // A new vector lane comes with kNewLaneSteps steps, the other three with none.
        int newSteps;
    } cases[] = {
        {LaneTypeStepSequencer, "Step Sequence Lane 1", Message::kStepSeq, 0},
        {LaneTypeVectorEG, "Vector EG Lane 1", Message::kVectorEg, VectorEGLane::kNewLaneSteps},
        {LaneTypeVolume, "Volume Lane 1", Message::kVolume, 0},
        {LaneTypeShape, "Shape Lane 1", Message::kShape, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Message message;
        {
            ValueLaneRig rig;
            // The lane is taken by its base class, as its concrete type changes from case to case.
            rig.AddLane<RhythmicStepGeneratorLaneBase>(c.type);
            DynamicRhythmicStepGeneratorLane& slot = *rig.generator.GetLaneList().GetSlot(0);
            EXPECT_EQ(slot.GetNameParameter().GetValue().GetString(), c.name);
            RhythmicStepGeneratorLaneBase& lane = *slot.GetLane();
            EXPECT_EQ(lane.GetNumSteps(), c.newSteps);
            auto& steps = *lane.GetSequenceControlledStepList();
            // The list is resized through the base classes, since the step type is not known here.
            // The same count of three is expected after the recall.
            static_cast<DynamicSizeObjectGroupBase*>(steps.GetDynamicSizedGroupObject())->SetNumChildObjects(3);
            slot.Store(message);
        }
        // The lane case names the one member set in the message, so a lane stored under another
        // type's member shows here.
        EXPECT_EQ(message.lane_case(), c.member);
        ValueLaneRig rig;
        // The slot starts as a gate lane, so Recall has to exchange the lane for one of the stored
        // type and not just fill it.
        rig.AddLane<RhythmicStepGeneratorLaneBase>(LaneTypeGate);
        DynamicRhythmicStepGeneratorLane& slot = *rig.generator.GetLaneList().GetSlot(0);
        slot.Recall(message);
        EXPECT_EQ(slot.GetDynamicType(), c.type);
        ASSERT_NE(slot.GetLane(), nullptr);
        EXPECT_EQ(slot.GetLane()->GetNumSteps(), 3);
    }
}

TEST(ValueLaneKinds, HostileStoredNumbersLandInsideTheParameterRanges)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // None of these fits into an int, and C++ leaves such a conversion undefined, so a value has
    // to be limited before it becomes an integer setting.
    for (float value : {nan, inf, -inf, 1e30f, -1e30f})
    {
        SCOPED_TRACE(value);
        ValueLaneRig rig;

        VellProtocolMessage::ShapeLane shapes;
        auto* shape = shapes.add_steps();
        shape->mutable_offset()->set_value(value);
        shape->mutable_level()->set_value(value);
        shape->mutable_start_phase_degrees()->set_value(value);
        shape->mutable_probability_unsigned_percent()->set_value(value);
        ShapeLane& shapeLane = rig.AddLane<ShapeLane>(LaneTypeShape);
        shapeLane.Recall(shapes);
        ShapeStep& s = *shapeLane.GetStepList().GetStep(0);
        EXPECT_LE(std::abs(s.GetOffset().GetRawValue()), 100);
        EXPECT_LE(std::abs(s.GetLevel().GetRawValue()), 200);
        EXPECT_LE(std::abs(s.GetStartPhase().GetRawValue()), 180);

        VellProtocolMessage::StepSeqLane values;
        values.add_steps()->mutable_value_signed_percent()->set_value(value);
        StepSeqLane& stepLane = rig.AddLane<StepSeqLane>(LaneTypeStepSequencer);
        stepLane.Recall(values);
        EXPECT_LE(std::abs(stepLane.GetStepList().GetStep(0)->GetStepValue().GetRawValue()), 100);

        VellProtocolMessage::VolumeLane volumes;
        volumes.add_steps()->mutable_volume_db()->set_value(value);
        VolumeLane& volumeLane = rig.AddLane<VolumeLane>(LaneTypeVolume);
        volumeLane.Recall(volumes);
        const int tenths = volumeLane.GetStepList().GetStep(0)->GetVolume().GetRawValue();
        // The raw volume counts tenths of a decibel, so the range is -85.0 to 6.0 dB.
        EXPECT_TRUE(tenths >= -850 && tenths <= 60) << tenths;

        // The lanes run on such steps without a fault and with finite outputs.
        rig.Begin();
        // 150 ticks go past the step change at tick 100, so the steps are entered again and not
        // only started.
        for (int i = 0; i < 150; ++i)
            rig.Next();
        // The recalled step-sequence lane does not use the shape, so a bad level need not show in
        // the output and is checked by itself.
        EXPECT_TRUE(std::isfinite(rig.state.mShapeLevel));
        EXPECT_TRUE(std::isfinite(rig.Output(0)));
    }
}
} // namespace Calliven::Testing
