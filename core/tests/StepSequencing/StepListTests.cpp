// Step lists under sequence control: the probability draw's arithmetic, starts and step
// changes with draws, the solo step, going to a step, resetting, a start step that fails its
// draw, and step changes that allocate nothing.
#include "ModulationTestSupport.h"
#include "RoutingTestSupport.h"
#include "StepListTestSupport.h"

#include "SubRate/Components/RhythmicStepGenerator/StepGeneratorNumerics.h"
#include "SubRate/Modulation/Modulation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Calliven::Testing
{
namespace
{
/** Lane 0 of a generator after draws steps from state 0. */
std::uint32_t StateAfterDraws(int draws)
{
    std::uint32_t x = 0;
    for (int i = 0; i < draws; ++i)
        x = RandomGeneratorVector<4u>::Step(x);
    return x;
}

TEST(StepProbabilityDraw, FollowsTheGeneratorFromStateZero)
{
    EXPECT_EQ(StepGeneratorNumerics::ProbabilityDraw(StateAfterDraws(1)), 7113);
    EXPECT_EQ(StepGeneratorNumerics::ProbabilityDraw(StateAfterDraws(2)), 1150);
    struct Case
    {
        int percent;
        bool passes;
        std::uint32_t stateAfter;
    };
    for (const Case& c : {Case{71, false, StateAfterDraws(1)}, Case{72, true, StateAfterDraws(1)},
                          Case{100, true, StateAfterDraws(1)}, Case{0, false, 0u}, Case{-5, false, 0u}})
    {
        RandomGeneratorVector<4u> generator;
        generator.SetState(1, 17);
        EXPECT_EQ(StepGeneratorNumerics::PassesProbability(c.percent, generator), c.passes) << c.percent;
        EXPECT_EQ(generator.GetState(0), c.stateAfter) << c.percent;
        EXPECT_EQ(generator.GetState(1), 17u) << "only lane 0 moves";
    }
    // The ends of the range and the middle.
    EXPECT_EQ(StepGeneratorNumerics::ProbabilityDraw(0x80000000u), 0);
    EXPECT_EQ(StepGeneratorNumerics::ProbabilityDraw(0x7fffffffu), 10000);
    EXPECT_EQ(StepGeneratorNumerics::ProbabilityDraw(0u), 5000);
}

TEST(SequenceControlledStepList, PlaysTheSequenceWithOneDrawPerStartAndStepChange)
{
    const struct
    {
        int loopType;
        const char* expected;
    } cases[] = {
        {SequenceControl::LoopForward, "0 1 2 3 4 5 2 3 4 5 2 3 4 5 6 7 7"},
        {SequenceControl::LoopBackwardForward, "0 1 2 3 4 5 4 3 2 3 4 5 4 3 2 3 4 5 6 7 7"},
        {SequenceControl::LoopBackward, "0 1 2 3 4 5 4 3 2 5 4 3 2 6 7 7"},
    };
    for (const auto& c : cases)
    {
        StepListRig rig(8);
        rig.SetSequence(0, 7, 2, 5, 2, c.loopType);
        RhythmicStepGeneratorSubRateParams state;
        const int count = static_cast<int>((std::string(c.expected).size() + 1) / 2);
        EXPECT_EQ(rig.Walk(state, count), c.expected) << c.loopType;
        EXPECT_EQ(state.mRandomGenerator.GetState(0), StateAfterDraws(count)) << c.loopType;
        EXPECT_FALSE(rig.Position(state).mRunning);
    }
}

TEST(SequenceControlledStepList, StepsThatFailTheirDrawAreSkippedUpToTheThirdCandidate)
{
    {
        // Steps 0 to 3 at 0 % except step 2: the start fails (one draw even at 0 %), the
        // search from step 0 tries 1 (no draw) and then 2 (one draw), and plays 2.
        StepListRig rig(4);
        rig.SetSequence(0, 3, 0, 3, 0, SequenceControl::LoopForward);
        rig.SetProbabilities({0, 0, 100, 0});
        RhythmicStepGeneratorSubRateParams state;
        EXPECT_EQ(rig.steps.Start(nullptr, 0, &state), 2);
        EXPECT_EQ(rig.Position(state).mStepIndex, 2);
        EXPECT_TRUE(rig.Position(state).mStarted);
        EXPECT_EQ(state.mRandomGenerator.GetState(0), StateAfterDraws(2));
    }
    {
        // Three failing candidates: the third plays anyway, so the sequence never stalls.
        StepListRig rig(8);
        rig.SetSequence(0, 7, 0, 7, 0, SequenceControl::LoopForward);
        rig.SetProbabilities({100, 0, 0, 0, 0, 0, 0, 0});
        RhythmicStepGeneratorSubRateParams state;
        EXPECT_EQ(rig.Walk(state, 4), "0 3 6 7");
        EXPECT_EQ(state.mRandomGenerator.GetState(0), StateAfterDraws(1)); // 0 % draws nothing
    }
    {
        // Failing draws count: 71 % fails the first draw (7113), 11 % the second (1150).
        StepListRig rig(4);
        rig.SetSequence(0, 3, 0, 3, 0, SequenceControl::LoopForward);
        rig.SetProbabilities({71, 11, 100, 100});
        RhythmicStepGeneratorSubRateParams state;
        EXPECT_EQ(rig.steps.Start(nullptr, 0, &state), 2);
        EXPECT_EQ(state.mRandomGenerator.GetState(0), StateAfterDraws(3));
    }
}

TEST(SequenceControlledStepList, AFailingStartStepNeverYieldsAStepBeforeIt)
{
    // Start step 4 of 8 at 0 %: the search begins at the start step, for a new voice (its
    // position at 0) and for a voice whose earlier sequence stood at step 6.
    for (const int earlierPosition : {0, 6, 1})
    {
        StepListRig rig(8);
        rig.SetSequence(4, 7, 4, 7, 0, SequenceControl::LoopForward);
        rig.SetProbabilities({100, 100, 100, 100, 0, 100, 100, 100});
        RhythmicStepGeneratorSubRateParams state;
        rig.Position(state).mStepIndex = earlierPosition;
        EXPECT_EQ(rig.steps.Start(nullptr, 0, &state), 5) << earlierPosition;
        EXPECT_EQ(rig.Position(state).mStepIndex, 5) << earlierPosition;
        EXPECT_EQ(rig.steps.GetNextNonSkippableStep(nullptr, 0, &state), 6) << earlierPosition;
    }
}

TEST(SequenceControlledStepList, AFailingStartStepKeepsTheShuffledOrder)
{
    // With "Randomization" on, the position counts places in the shuffled order. When the
    // first step of that order fails its draw, the voice plays the rest of the same order,
    // each step once.
    StepListRig rig(8);
    rig.SetSequence(0, 7, 0, 7, 0, SequenceControl::LoopForward);
    StepListRig::Set(rig.control.GetRandomization(), 1);
    RhythmicStepGeneratorSubRateParams all;
    const std::string order = rig.Walk(all, 8);
    const int first = std::stoi(order.substr(0, order.find(' ')));
    ASSERT_NE(order.substr(order.find(' ') + 1, 1), std::to_string(first)); // a real shuffle

    std::vector<int> percents(8, 100);
    percents[static_cast<std::size_t>(first)] = 0;
    rig.SetProbabilities(percents);
    RhythmicStepGeneratorSubRateParams skipping;
    EXPECT_EQ(rig.Walk(skipping, 7), order.substr(order.find(' ') + 1));
    EXPECT_EQ(rig.Position(skipping).mStepIndex, 7);
    EXPECT_FALSE(rig.Position(skipping).mRunning);
}

TEST(SequenceControlledStepList, AVoiceRetriggeredInsideItsLoopSearchesFromTheStartLikeANewOne)
{
    // Start step 0 at 0 %, loop 2 to 5 twice: a new voice plays 1 2 3 after the failing start.
    // A voice started again while its earlier sequence was inside the loop must do the same,
    // not be put back into the loop (which would skip step 1 and use up a loop repeat).
    StepListRig rig(8);
    rig.SetSequence(0, 7, 2, 5, 2, SequenceControl::LoopForward);
    rig.SetProbabilities({0, 100, 100, 100, 100, 100, 100, 100});
    RhythmicStepGeneratorSubRateParams fresh;
    EXPECT_EQ(rig.Walk(fresh, 3), "1 2 3");

    RhythmicStepGeneratorSubRateParams retriggered;
    EXPECT_EQ(rig.Walk(retriggered, 8), "1 2 3 4 5 2 3 4");
    ASSERT_TRUE(rig.Position(retriggered).mInLoop);
    rig.Position(retriggered).mStarted = false;
    EXPECT_EQ(rig.Walk(retriggered, 3), "1 2 3");
    EXPECT_EQ(rig.Position(retriggered).mLoopsRemaining, 2);
}

TEST(SequenceControlledStepList, AVoiceRetriggeredWhileWalkingItsLoopDownPlaysLikeANewOne)
{
    // Steps 0 to 7, loop 2 to 5 twice. A voice started again while its earlier sequence was
    // walking the loop downwards must start forwards, as a new voice does, and not turn at
    // the loop start on its first pass. A failing start step searches forwards too.
    const struct
    {
        int loopType;
        int startPercent;
        int stepsBefore;
        const char* fresh;
    } cases[] = {
        {SequenceControl::LoopBackwardForward, 100, 8, "0 1 2 3 4 5 4 3 2 3 4 5"},
        {SequenceControl::LoopBackward, 100, 8, "0 1 2 3 4 5 4 3 2 5 4 3"},
        {SequenceControl::LoopBackwardForward, 0, 7, "1 2 3 4 5 4 3 2 3 4 5 4"},
        {SequenceControl::LoopBackward, 0, 7, "1 2 3 4 5 4 3 2 5 4 3 2"},
    };
    for (const auto& row : cases)
    {
        StepListRig rig(8);
        rig.SetSequence(0, 7, 2, 5, 2, row.loopType);
        rig.SetProbabilities({row.startPercent, 100, 100, 100, 100, 100, 100, 100});
        RhythmicStepGeneratorSubRateParams fresh;
        EXPECT_EQ(rig.Walk(fresh, 12), row.fresh) << row.loopType << " " << row.startPercent;

        RhythmicStepGeneratorSubRateParams retriggered;
        rig.Walk(retriggered, row.stepsBefore); // ... 5 4 3: on the way down
        ASSERT_TRUE(rig.Position(retriggered).mBackward) << row.loopType;
        rig.Position(retriggered).mStarted = false;
        EXPECT_EQ(rig.Walk(retriggered, 12), row.fresh) << row.loopType << " " << row.startPercent;
    }
}

TEST(SequenceControlledStepList, SoloStepPlaysAtEveryStartAndStepChange)
{
    StepListRig rig(3);
    rig.SetSequence(0, 2, 0, 2, 0, SequenceControl::LoopForward);
    StepListRig::Set(rig.control.GetSoloStepIndexParameter(), 5);
    RhythmicStepGeneratorSubRateParams state;
    EXPECT_EQ(rig.Walk(state, 5), "2 2 2 2 2");
    rig.Position(state).mStarted = false;
    EXPECT_EQ(rig.Walk(state, 2), "2 2");
    StepListRig::Set(rig.control.GetSoloStepIndexParameter(), -1);
    rig.Position(state).mStarted = false;
    EXPECT_EQ(rig.Walk(state, 4), "0 1 2 2");
}

TEST(SequenceControlledStepList, GoToStepResetAndASecondStart)
{
    StepListRig rig(8);
    rig.SetSequence(1, 6, 2, 5, 3, SequenceControl::LoopForward);
    RhythmicStepGeneratorSubRateParams state;
    EXPECT_EQ(rig.Walk(state, 3), "1 2 3");
    LaneSequencePositionData& position = rig.Position(state);

    // A second start returns the current step and draws nothing.
    const std::uint32_t before = state.mRandomGenerator.GetState(0);
    EXPECT_EQ(rig.steps.Start(nullptr, 0, &state), 3);
    EXPECT_EQ(state.mRandomGenerator.GetState(0), before);

    const struct
    {
        int target;
        int step;
        bool running;
    } jumps[] = {{4, 4, true}, {-3, -3, true}, {6, 6, false}, {40, 6, false}};
    for (const auto& jump : jumps)
    {
        position.mRunning = true;
        rig.steps.GoToStep(nullptr, 0, &state, jump.target);
        EXPECT_EQ(position.mStepIndex, jump.step) << jump.target;
        EXPECT_EQ(position.mRunning, jump.running) << jump.target;
    }

    position.mLoopsRemaining = 0;
    position.mBackward = true;
    rig.steps.ResetSequence(nullptr, 0, &state);
    EXPECT_EQ(position.mStepIndex, 1);
    EXPECT_EQ(position.mLoopsRemaining, 3);
    EXPECT_TRUE(position.mBackward); // other flags stay
    StepListRig::Set(rig.control.GetLoopRepeatCount(), SequenceControl::kEndlessLoopCount);
    rig.steps.ResetSequence(nullptr, 0, &state);
    EXPECT_EQ(position.mLoopsRemaining, SequenceControl::kEndlessLoopsRemaining);
}

TEST(SequenceControlledStepList, AnEmptyListStartsOnStepZeroAndIgnoresGoToStep)
{
    StepListRig rig(0);
    RhythmicStepGeneratorSubRateParams state;
    EXPECT_EQ(rig.steps.Start(nullptr, 0, &state), 0);
    EXPECT_FALSE(rig.Position(state).mStarted);
    EXPECT_EQ(state.mRandomGenerator.GetState(0), 0u);
    rig.Position(state).mStepIndex = 0;
    rig.steps.GoToStep(nullptr, 0, &state, 5);
    EXPECT_EQ(rig.Position(state).mStepIndex, 0);
    EXPECT_EQ(rig.control.GetStepList(), &rig.steps);
    EXPECT_EQ(rig.control.GetStepListGroup(), &rig.steps);
    // The group holds at most 64 steps.
    rig.steps.CreateChildObjectsAt(0, 70, Object::InternalImmediate);
    EXPECT_EQ(rig.steps.GetNumSteps(), 64);
    EXPECT_STREQ(rig.steps.GetStep(63)->GetName(), "63");
}

TEST(SequenceControlledStepList, EachVoiceDrawsAgainstItsOwnModulatedProbability)
{
    // Step 1's "Probability" is routed from a member whose value is 0 for voice 0 and -1 for
    // voice 1 (intensity 100 %): voice 1 skips step 1, voice 0 plays it.
    Context context;
    TestContextRoot root{context, "Root"};
    PlainStepList steps{"Step List"};
    SequenceControl control{"Sequence Control", 0, false, false};
    TestVoiceVector voices{&context};
    root.AddChildObject(&control);
    root.AddChildObject(&steps);
    steps.CreateChildObjectsAt(0, 4, Object::InternalImmediate);
    control.AssociateStepList(&steps);
    steps.SetSequenceControl(&control);
    for (auto [index, value] : {std::pair<SequenceControlStepIndex*, int>{&control.GetEndStep(), 3},
                                {&control.GetStartStep(), 0}, {&control.GetLoopEndStep(), 3},
                                {&control.GetLoopStartStep(), 0}})
        index->SetValue(ParameterValue(value), Object::InternalImmediate);
    CountingSource& source = root.AddMember(0, 1);
    source.mValue = FloatVectorBase(0.0f, -1.0f, 0.0f, 0.0f);
    IntParameter& probability = steps.GetStep(1)->GetProbability();
    ASSERT_EQ(probability.CreateChildObjectsAt(0, 1, Object::InternalImmediate), 1);
    auto* routing = dynamic_cast<Modulation*>(probability.GetMutableChildObject(0));
    ASSERT_NE(routing, nullptr);
    routing->GetSourceSelector().SetValue(ParameterValue(int(kFirstMemberId)), Object::InternalImmediate);
    routing->GetIntensity().SetValue(ParameterValue(100), Object::InternalImmediate);
    ASSERT_EQ(steps.GetStep(1)->GetProbabilityForVoice(&voices, 0), 100);
    ASSERT_EQ(steps.GetStep(1)->GetProbabilityForVoice(&voices, 1), 0);

    std::string walks[2];
    for (int lane = 0; lane < 2; ++lane)
    {
        RhythmicStepGeneratorSubRateParams state;
        walks[lane] = std::to_string(steps.Start(&voices, lane, &state));
        for (int i = 0; i < 3; ++i)
            walks[lane] += " " + std::to_string(steps.GetNextNonSkippableStep(&voices, lane, &state));
    }
    EXPECT_EQ(walks[0], "0 1 2 3");
    EXPECT_EQ(walks[1], "0 2 3 3");
    root.RemoveChildObject(0, root.GetNumChildObjects(), false);
}

TEST(SequenceControlledStepList, StepChangesAllocateNothing)
{
    StepListRig rig(64);
    rig.SetSequence(0, 63, 3, 60, SequenceControl::kEndlessLoopCount, SequenceControl::LoopBackwardForward);
    StepListRig::Set(rig.control.GetRandomization(), 1);
    for (int i = 0; i < 64; ++i)
        StepListRig::Set(rig.steps.GetStep(i)->GetProbability(), 20 + i);
    RhythmicStepGeneratorSubRateParams states[4];
    for (auto& state : states)
        rig.steps.Start(nullptr, 0, &state); // takes each voice's step-order row
    const std::uint64_t before = GetAllocationCount();
    long sum = 0;
    for (int i = 0; i < 1000000; ++i)
        sum += rig.steps.GetNextNonSkippableStep(nullptr, 0, &states[i & 3]);
    EXPECT_EQ(GetAllocationCount() - before, 0u);
    EXPECT_GT(sum, 0);
}
} // namespace
} // namespace Calliven::Testing
