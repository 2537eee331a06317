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
