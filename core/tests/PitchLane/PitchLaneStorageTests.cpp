// The pitch lane's stored form: steps trimmed or capped, the default instance, fields that may
// be missing, and the lane kind in its slot.
#include "PitchLaneSupport.h"

#include <gtest/gtest.h>

namespace Calliven::Testing
{
namespace
{
// Feeds stored messages into pitch lanes and reads the steps, shape and scale parameters back.
// MessageWithSteps builds the step lists. Its transposes follow i % 49 - 24, so they run from -24
// to 24 and start again at step 49, which keeps them inside the range and makes a shifted step
// show up. The round trips store from one rig and recall into another, so a value can only arrive
// through the message.
VellProtocolMessage::PitchLane MessageWithSteps(int count)
{
    VellProtocolMessage::PitchLane message;
    for (int i = 0; i < count; ++i)
        message.add_steps()->mutable_transpose()->set_value(i % 49 - 24);
    return message;
}
} // namespace

TEST(PitchLaneStorage, TheStoredStepsDecideTheCountUpToSixtyFour)
{
    // The lane starts with five steps, so 3 and 0 must remove some and 64 must add some. 64 and 65
    // sit on either side of the cap.
    for (const auto& [stored, expected] : {std::pair{3, 3}, {0, 0}, {64, 64}, {65, 64}, {200, 64}})
    {
        SCOPED_TRACE(stored);
        PitchRig rig;
        PitchLane& lane = rig.AddPitchLane({1, 2, 3, 4, 5});
        lane.Recall(MessageWithSteps(stored));
        ASSERT_EQ(lane.GetNumSteps(), expected);
        // With 200 stored steps the first 64 must survive: step 48 holds 24, step 49 starts again
        // at -24 and step 63 holds -10.
        for (int i = 0; i < expected; ++i)
            ASSERT_EQ(lane.GetStepList().GetStep(i)->GetTranspose().GetRawValue(), i % 49 - 24) << i;
    }
}

TEST(PitchLaneStorage, TheDefaultInstanceClearsShapeAndStepsButKeepsTheScale)
{
    PitchRig rig;
    PitchLane& lane = rig.AddPitchLane({1, 2});
    TimingRig::Set(lane.GetUseShape(), 1);
    TimingRig::Set(lane.GetUseScale(), 1);
    TimingRig::Set(lane.GetBaseKey(), 7);
    TimingRig::Set(lane.GetScaleType(), PitchLaneScales::ScalePersian);
    // No field is present here. The missing step list counts as an empty one and the missing shape
    // switch as off, while the missing scale fields change nothing.
    lane.Recall(VellProtocolMessage::PitchLane::default_instance());
    EXPECT_EQ(lane.GetUseShape().GetRawValue(), 0);
    EXPECT_EQ(lane.GetNumSteps(), 0);
    EXPECT_EQ(lane.GetUseScale().GetRawValue(), 1);
    EXPECT_EQ(lane.GetBaseKey().GetRawValue(), 7);
    EXPECT_EQ(lane.GetScaleType().GetRawValue(), PitchLaneScales::ScalePersian);

    // A message of its own without the scale fields leaves them as they are too.
    VellProtocolMessage::PitchLane partial = MessageWithSteps(1);
    partial.mutable_use_shape()->set_value(true);
    lane.Recall(partial);
    EXPECT_EQ(lane.GetUseShape().GetRawValue(), 1);
    EXPECT_EQ(lane.GetScaleType().GetRawValue(), PitchLaneScales::ScalePersian);
    EXPECT_EQ(lane.GetBaseKey().GetRawValue(), 7);
}

TEST(PitchLaneStorage, EveryScaleIsStoredAsItsEnumNumberAndComesBack)
{
    for (int scale = 0; scale < PitchLaneScales::kNumChromaticScaleTypes; ++scale)
    {
        SCOPED_TRACE(ParameterDescriptorScaleTypes::ScaleTypeNames[scale]);
        VellProtocolMessage::PitchLane message;
        {
            // The inner block ends the storing rig before the next one is built, so nothing but
            // the message links the two.
            PitchRig rig;
            PitchLane& lane = rig.AddPitchLane({3});
            TimingRig::Set(lane.GetScaleType(), scale);
            TimingRig::Set(lane.GetBaseKey(), 11);
            TimingRig::Set(lane.GetUseScale(), 1);
            lane.Store(message);
        }
        // This only shows that Store and the converter agree with each other. The literal numbers
        // further down are what fix the stored values themselves.
        EXPECT_EQ(message.scale_type().value(), ParameterDescriptorScaleTypes::sStorageConverter.GetStoredValue(scale));
        PitchRig rig;
        PitchLane& lane = rig.AddPitchLane({});
        lane.Recall(message);
        EXPECT_EQ(lane.GetScaleType().GetRawValue(), scale);
        EXPECT_EQ(lane.GetBaseKey().GetRawValue(), 11);
        EXPECT_EQ(lane.GetUseScale().GetRawValue(), 1);
        ASSERT_EQ(lane.GetNumSteps(), 1);
        EXPECT_EQ(lane.GetStepList().GetStep(0)->GetTranspose().GetRawValue(), 3);
    }
    struct Case
    {
        // List index and stored number differ: the harmonic major scale is index 2 in the list but
        // is stored as 20.
        int scale;
        int stored;
    } cases[] = {{PitchLaneScales::ScaleHarmonicMajor, 20}, {PitchLaneScales::ScaleWholeTone, 25},
                 {PitchLaneScales::ScalePersian, 23}};
    for (const Case& c : cases)
    {
        PitchRig rig;
        PitchLane& lane = rig.AddPitchLane({});
        TimingRig::Set(lane.GetScaleType(), c.scale);
        VellProtocolMessage::PitchLane message;
        lane.Store(message);
        EXPECT_EQ(message.scale_type().value(), c.stored) << ParameterDescriptorScaleTypes::ScaleTypeNames[c.scale];
    }
    // A stored number no scale has comes back as "Major".
    VellProtocolMessage::PitchLane unknown;
    unknown.mutable_scale_type()->set_value(77);
    PitchRig rig;
    PitchLane& lane = rig.AddPitchLane({});
    // Starting from another scale proves that an unknown number actively sets "Major", unlike a
    // missing field, which would leave the blues scale in place.
    TimingRig::Set(lane.GetScaleType(), PitchLaneScales::ScaleBlues);
    lane.Recall(unknown);
    EXPECT_EQ(lane.GetScaleType().GetRawValue(), PitchLaneScales::ScaleMajor);
}

TEST(PitchLaneStorage, TheSlotOfTypeFourBuildsNamesStoresAndRecallsAPitchLane)
{
    using Message = VellProtocolMessage::RhythmicStepGeneratorLane;
    Message message;
    {
        PitchRig rig;
        PitchLane& lane = rig.AddPitchLane({-7, 0, 12});
        TimingRig::Set(lane.GetUseShape(), 1);
        // Only the last step gets cents, so the check after the recall also shows that tune stays
        // with its own step.
        TimingRig::Set(lane.GetStepList().GetStep(2)->GetTune(), -35);
        DynamicRhythmicStepGeneratorLane& slot = *rig.generator.GetLaneList().GetSlot(0);
        EXPECT_EQ(slot.GetNameParameter().GetValue().GetString(), "Pitch Lane 1");
        slot.Store(message);
    }
    EXPECT_EQ(message.lane_case(), Message::kPitch);
    EXPECT_EQ(message.pitch().steps_size(), 3);

    PitchRig rig;
    // The receiving slot begins with a gate lane, so the recall has to change the lane's kind as
    // well as fill it.
    rig.AddLane<RhythmicStepGeneratorLaneBase>(LaneTypeGate);
    DynamicRhythmicStepGeneratorLane& slot = *rig.generator.GetLaneList().GetSlot(0);
    slot.Recall(message);
    EXPECT_EQ(slot.GetDynamicType(), LaneTypePitch);
    // Fetch the lane only after the recall: the slot held a different object before it.
    auto* lane = dynamic_cast<PitchLane*>(slot.GetLane());
    ASSERT_NE(lane, nullptr);
    EXPECT_EQ(lane->GetUseShape().GetRawValue(), 1);
    ASSERT_EQ(lane->GetNumSteps(), 3);
    EXPECT_EQ(lane->GetStepList().GetStep(0)->GetTranspose().GetRawValue(), -7);
    EXPECT_EQ(lane->GetStepList().GetStep(2)->GetTune().GetRawValue(), -35);
}
} // namespace Calliven::Testing
