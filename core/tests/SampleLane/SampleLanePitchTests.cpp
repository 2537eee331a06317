// The sample lane and the pitch lane in one generator: a sample step with fixed pitch "On"
// keeps the pitch lane from changing the voice's pitch, and "Use Pitch Lane For Sample Select"
// reads the pitch lane's current transpose.
#include "PitchLaneSupport.h"

#include "SubRate/Components/RhythmicStepGenerator/NV3Lane.h"

#include <gtest/gtest.h>

namespace Calliven::Testing
{
namespace
{
/** A sample lane of two steps, walked endlessly; step 1 has the fixed-pitch mode. */
NV3Lane& AddSampleLane(PitchRig& rig, int secondStepFixedPitch)
{
    NV3Lane& lane = rig.AddLane<NV3Lane>(LaneTypeSample);
    lane.GetStepList().SetNumChildObjects(2);
    PitchRig::WalkAll(lane, 2);
    TimingRig::Set(lane.GetStepList().GetStep(1)->GetFixedPitchParameter(), secondStepFixedPitch);
    return lane;
}

TEST(SampleLaneWithPitchLane, ASampleStepThatForbidsPitchChangesLeavesThePreviousOffset)
{
    const struct
    {
        int fixedPitch;
        float offsetOnSecondStep;
    } cases[] = {{ParameterDescriptorFixedPitchSelect::On, 4.0f},
                 {ParameterDescriptorFixedPitchSelect::OnPlusPitchLane, 8.0f},
                 {ParameterDescriptorFixedPitchSelect::Original, 8.0f}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.fixedPitch);
        PitchRig rig;
        AddSampleLane(rig, c.fixedPitch);
        rig.AddPitchLane({4, 8});
        rig.PlayVoice(0, 60);
        rig.Begin();
        EXPECT_EQ(rig.Offset(0), 4.0f);
        for (int i = 0; i < 100; ++i)
            rig.Next();
        EXPECT_EQ(rig.Offset(0), c.offsetOnSecondStep);
    }
}

TEST(SampleLaneWithPitchLane, SampleSelectionReadsThePitchLanesTransposeOnlyWhenAsked)
{
    PitchRig rig;
    NV3Lane& sample = AddSampleLane(rig, ParameterDescriptorFixedPitchSelect::Original);
    Voice& voice = rig.PlayVoice(0, 60);
    rig.wave.mGenerator = &rig.generator;
    TimingRig::Set(sample.GetUsePitchLaneForSampleSelect(), 1);
    EXPECT_EQ(sample.GetSampleSelectOffset(&voice, &rig.wave), 0.0f); // no pitch lane yet

    rig.AddPitchLane({-5, 9});
    rig.Begin();
    EXPECT_EQ(sample.GetSampleSelectOffset(&voice, &rig.wave), -5.0f);
    TimingRig::Set(sample.GetUsePitchLaneForSampleSelect(), 0);
    EXPECT_EQ(sample.GetSampleSelectOffset(&voice, &rig.wave), 0.0f);
}
} // namespace
} // namespace Calliven::Testing
