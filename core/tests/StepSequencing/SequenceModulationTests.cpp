// Per-voice modulation of a sequence control: each voice of a voice vector walks its own
// loop when a routing moves the loop end differently per voice.
#include "RoutingTestSupport.h"
#include "SequenceTestSupport.h"

#include "SubRate/Modulation/Modulation.h"

#include <gtest/gtest.h>

#include <string>

namespace Calliven::Testing
{
namespace
{
class ModulatedSequenceTest : public ::testing::Test
{
protected:
    ModulatedSequenceTest()
    {
        root.AddChildObject(control.get());
        control->AssociateStepListGroup(&steps);
        const auto set = [](Object& parameter, int value) {
            parameter.SetValue(ParameterValue(value), Object::InternalImmediate);
        };
        set(control->GetEndStep(), 7);
        set(control->GetLoopEndStep(), 5);
        set(control->GetLoopStartStep(), 2);
        set(control->GetLoopRepeatCount(), 2);
        set(control->GetLoopTypeParameter(), SequenceControl::LoopBackwardForward);
    }
    ~ModulatedSequenceTest() override { root.RemoveChildObject(0, root.GetNumChildObjects(), false); }

    /** Routes member 0 (one value per voice) to "Loop End Step" with the intensity. */
    void RouteLoopEnd(int intensity)
    {
        SequenceControlStepIndex& loopEnd = control->GetLoopEndStep();
        ASSERT_EQ(loopEnd.CreateChildObjectsAt(0, 1, Object::InternalImmediate), 1);
        auto* routing = dynamic_cast<Modulation*>(loopEnd.GetMutableChildObject(0));
        ASSERT_NE(routing, nullptr);
        routing->GetSourceSelector().SetValue(ParameterValue(int(kFirstMemberId)), Object::InternalImmediate);
        routing->GetIntensity().SetValue(ParameterValue(intensity), Object::InternalImmediate);
    }

    Context context;
    TestContextRoot root{context, "Root"};
    SequenceTestSteps steps{8};
    std::unique_ptr<SequenceControl> control =
        std::make_unique<SequenceControl>("Sequence Control", 0, false, false);
    TestVoiceVector voices{&context};
};

TEST_F(ModulatedSequenceTest, EachVoiceWalksItsOwnModulatedLoop)
{
    CountingSource& source = root.AddMember(0, 1);
    source.mValue = FloatVectorBase(0.0f, -1.0f, 0.0f, 0.0f);
    RouteLoopEnd(2); // intensity in steps: voice 1 turns at 3
    const IntLanes loopEnds = control->GetLoopEndStep().GetValueWithModulationsInteger(&voices);
    ASSERT_EQ(loopEnds[0], 5);
    ASSERT_EQ(loopEnds[1], 3);

    // Voice 0 plays the stored loop; voice 1 turns at its own, lower loop end.
    RhythmicStepGeneratorSubRateParams states[2];
    std::string walks[2];
    for (int lane = 0; lane < 2; ++lane)
    {
        LaneSequencePositionData& position = *states[lane].GetPosition(0);
        position.mLoopsRemaining = 2;
        position.mRunning = true;
        for (int i = 0; i < 8; ++i)
            walks[lane] += std::to_string(control->GetNextStepIndex(&voices, lane, &states[lane], &position, nullptr));
    }
    EXPECT_EQ(walks[0], "12345432");
    EXPECT_EQ(walks[1], "12323234");

    // A position inside voice 0's loop, walked with voice 1's lower loop end: backward/forward
    // moves to the loop start, backward, and continues at loop start + 1.
    LaneSequencePositionData& position = *states[0].GetPosition(0);
    position.mStepIndex = 5;
    position.mInLoop = true;
    position.mBackward = false;
    EXPECT_EQ(control->GetNextStepIndex(&voices, 1, &states[0], &position, nullptr), 3);
    EXPECT_EQ(control->GetLoopStartStepIndex(&voices, 1), 2);
}
} // namespace
} // namespace Calliven::Testing
