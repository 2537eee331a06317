// A generator with a gate lane and the four value lanes ticks without allocating.
#include "ValueLaneSupport.h"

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
    rig.AddEveryValueLane();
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

namespace Calliven::Testing
{
// Each test runs in a process of its own, so nothing has made the controller defaults yet:
// the vector lane must not make them on the sub-rate thread when its voice starts.
TEST(ValueLaneAllocations, AVectorLaneStartsAndTicksWithoutAllocatingOnAFreshProcess)
{
    ValueLaneRig rig;
    rig.AddGate(60);
    VectorEGLane& vector = rig.AddLane<VectorEGLane>(LaneTypeVectorEG);
    ValueLaneRig::WalkAll(vector, 5);

    const std::uint64_t before = GetAllocationCount();
    rig.Begin();
    for (int i = 0; i < 300; ++i)
        rig.Next();
    EXPECT_EQ(GetAllocationCount() - before, 0u);
    // The centre rests at 64: no offset.
    EXPECT_EQ(rig.Output(0), 0.0f);
}
} // namespace Calliven::Testing
