// A generator with a gate lane and the four value lanes ticks without allocating.
#include "ValueLaneSupport.h"

#include "SubRate/Components/RhythmicStepGenerator/ShapeLane.h"
#include "SubRate/Components/RhythmicStepGenerator/StepSeqLane.h"
#include "SubRate/Components/RhythmicStepGenerator/VectorEGLane.h"
#include "SubRate/Components/RhythmicStepGenerator/VolumeLane.h"
#include "SubRate/Modulation/ChannelValues.h"

#include <gtest/gtest.h>

namespace Calliven::Testing
{
TEST(ValueLaneAllocations, AMillionTicksOfEveryValueLaneAllocateNothing)
{
    ValueLaneRig rig(3);
    rig.UseWaveBlock(2);
    ChannelValues channel;
    rig.voices.mChannel = &channel;
    rig.AddGate(60);
    ShapeLane& shape = rig.AddLane<ShapeLane>(LaneTypeShape);
    shape.GetStepList().SetNumChildObjects(3);
    ValueLaneRig::WalkAll(shape, 3);
    for (int i = 0; i < 3; ++i)
        TimingRig::Set(shape.GetStepList().GetStep(i)->GetShape(), 1 + 20 * i);
    StepSeqLane& steps = rig.AddLane<StepSeqLane>(LaneTypeStepSequencer);
    steps.GetStepList().SetNumChildObjects(4);
    ValueLaneRig::WalkAll(steps, 4);
    for (int i = 0; i < 4; ++i)
        TimingRig::Set(steps.GetStepList().GetStep(i)->GetValueMode(), i);
    TimingRig::Set(steps.GetUseShape(), 1);
    VectorEGLane& vector = rig.AddLane<VectorEGLane>(LaneTypeVectorEG);
    ValueLaneRig::WalkAll(vector, 5);
    VolumeLane& volume = rig.AddLane<VolumeLane>(LaneTypeVolume);
    volume.GetStepList().SetNumChildObjects(2);
    ValueLaneRig::WalkAll(volume, 2);
    TimingRig::Set(volume.GetUseShape(), 1);
    rig.Begin();
    for (int i = 0; i < 1000; ++i)
        rig.Next();

    const std::uint64_t before = GetAllocationCount();
    for (int i = 0; i < 1000000; ++i)
        rig.Next();
    EXPECT_EQ(GetAllocationCount() - before, 0u);
    EXPECT_GT(rig.wave.mStepChangeCount, 9000);
}
} // namespace Calliven::Testing
