// Sequence control: the three loop types and their counts, endless loops, the classic vector
// envelope's hold, loops moved under a running position, note-on advance, the edit rules of
// the step indexes, recall, the fixed range and the restart flag.
#include "SequenceTestSupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace Calliven::Testing
{
namespace
{
TEST(SequenceControlLoops, LoopTypesPlayTheirOrderThenHoldTheEnd)
{
    // The loop covers steps 2 to 5, and a count of 2 means two repeats after the first pass.
    // Backward/forward adds 4 3 2 3 4 5 per repeat. Backward first runs down from 4, since 5 has
    // just played, then jumps to 5 for the second repeat and leaves from step 2 straight to 6. The
    // step totals include one extra call, so the second 7 shows the end being held.
    const struct
    {
        int loopType;
        int loopCount;
        int steps;
        const char* expected;
    } cases[] = {
        {SequenceControl::LoopForward, 2, 17, "0 1 2 3 4 5 2 3 4 5 2 3 4 5 6 7 7"},
        {SequenceControl::LoopBackwardForward, 2, 21, "0 1 2 3 4 5 4 3 2 3 4 5 4 3 2 3 4 5 6 7 7"},
        {SequenceControl::LoopBackward, 2, 16, "0 1 2 3 4 5 4 3 2 5 4 3 2 6 7 7"},
        {SequenceControl::LoopForward, 0, 9, "0 1 2 3 4 5 6 7 7"},
        {SequenceControl::LoopBackwardForward, 0, 9, "0 1 2 3 4 5 6 7 7"},
        {SequenceControl::LoopBackward, 0, 9, "0 1 2 3 4 5 6 7 7"},
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE("type " + std::to_string(row.loopType) + ", count " + std::to_string(row.loopCount));
        SequenceTestRig rig(8);
        rig.SetUp(0, 7, 2, 5, row.loopCount, row.loopType);
        RhythmicStepGeneratorSubRateParams state;
        EXPECT_EQ(rig.Walk(state, row.steps), row.expected);
        const LaneSequencePositionData& position = *state.GetPosition(0);
        EXPECT_FALSE(position.mRunning);
        EXPECT_EQ(position.mStepIndex, 7);
    }
}

TEST(SequenceControlLoops, EndlessCountStillLoopsAfterTenThousandSteps)
{
    SequenceTestRig rig(8);
    rig.SetUp(0, 7, 2, 5, SequenceControl::kEndlessLoopCount, SequenceControl::LoopForward);
    RhythmicStepGeneratorSubRateParams state;
    // The walk counts the start step as its first, so it leaves the position at index 9999, where
    // (9999 - 2) % 4 = 1 gives step 3. The next call therefore plays 4.
    rig.Walk(state, 10000);
    LaneSequencePositionData& position = *state.GetPosition(0);
    EXPECT_TRUE(position.mRunning);
    std::string next;
    for (int i = 0; i < 8; ++i)
        next += std::to_string(rig.control->GetNextStepIndex(nullptr, 0, &state, &position, nullptr));
    // Steps 0 and 1, then passes of four: the 10,000th step after the start plays 4.
    EXPECT_EQ(next, "45234523");
}

TEST(SequenceControlLoops, HundredRepeatsPlayTheLoopHundredAndOneTimes)
{
    SequenceTestRig rig(8);
    // 100 has to be counted down like a small number, unlike 101, which the count's text shows as
    // Inf.
    rig.SetUp(0, 7, 2, 5, 100, SequenceControl::LoopForward);
    RhythmicStepGeneratorSubRateParams state;
    // Two steps lead in, 101 passes of four follow, then 6, 7 and the held 7: 409 steps. The
    // 13-character tail catches a loop that runs too long; the first 6, five characters from the
    // end, catches one that leaves too early.
    const std::string walk = rig.Walk(state, 2 + 4 * 101 + 3);
    EXPECT_EQ(walk.substr(walk.size() - 13), "2 3 4 5 6 7 7");
    EXPECT_EQ(walk.find("6"), walk.size() - 5);
}

TEST(SequenceControlLoops, ClassicVectorEnvelopeHoldsStepThreeOnceNoLoopsRemain)
{
    SequenceTestRig rig(8);
    rig.SetUp(0, 7, 0, 3, 1, SequenceControl::LoopForward);
    RhythmicStepGeneratorSubRateParams state;
    // Between the two walks only the generator type in the voice state changes. Type 1 stays on
    // the loop end 3 once its one repeat is used up; type 2 goes on to 4 and 5. The second walk
    // begins again at step 0 although it reuses the state.
    state.mGeneratorType = 1;
    EXPECT_EQ(rig.Walk(state, 10), "0 1 2 3 0 1 2 3 3 3");
    state.mGeneratorType = 2;
    EXPECT_EQ(rig.Walk(state, 10), "0 1 2 3 0 1 2 3 4 5");
}

TEST(SequenceControlLoops, LoopEndLoweredBelowThePositionRealigns)
{
    const struct
    {
        int loopType;
        const char* expected; // the next two steps after the loop end drops from 5 to 3 at step 4
    } cases[] = {
        {SequenceControl::LoopForward, "2 3"},          // to the loop end, which loops back
        {SequenceControl::LoopBackwardForward, "3 2"},  // loop start, backward: continues at loop start + 1
        {SequenceControl::LoopBackward, "3 2"},         // loop start, backward: a repeat from the loop end
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.loopType);
        SequenceTestRig rig(8);
        rig.SetUp(0, 7, 2, 5, 2, row.loopType);
        RhythmicStepGeneratorSubRateParams state;
        // Five steps put the position on 4, inside the loop and one above the new loop end. This
        // is asserted because the expected steps hold from that place only.
        ASSERT_EQ(rig.Walk(state, 5), "0 1 2 3 4");
        LaneSequencePositionData& position = *state.GetPosition(0);
        ASSERT_TRUE(position.mInLoop);
        SequenceTestRig::Set(rig.control->GetLoopEndStep(), 3);
        // The two calls are separate statements because each moves the position, and the operands
        // of one + expression may be evaluated in either order.
        const int first = rig.control->GetNextStepIndex(nullptr, 0, &state, &position, nullptr);
        const int second = rig.control->GetNextStepIndex(nullptr, 0, &state, &position, nullptr);
        EXPECT_EQ(std::to_string(first) + " " + std::to_string(second), row.expected);
    }
}

TEST(SequenceControlLoops, StartBeyondTheLoopEndStartsAtTheLoopEndOnlyWhileLooping)
{
    SequenceTestRig rig(8);
    // Start step 6 lies past the loop end 5, so with repeats to play the start is drawn back to 5.
    // With a count of 0 there is no loop to enter, and 6 stands. Neither answer needs a voice
    // state.
    rig.SetUp(6, 7, 2, 5, 2, SequenceControl::LoopForward);
    EXPECT_EQ(rig.control->GetStartStepIndex(nullptr, 0, nullptr, nullptr, true, nullptr, nullptr), 5);
    SequenceTestRig::Set(rig.control->GetLoopRepeatCount(), 0);
    EXPECT_EQ(rig.control->GetStartStepIndex(nullptr, 0, nullptr, nullptr, true, nullptr, nullptr), 6);
}

TEST(SequenceControlLoops, OneStepOrNoneYieldsZeroAndCountsLoopsDown)
{
    SequenceTestRig rig(1);
    rig.SetUp(0, 0, 0, 0, 2, SequenceControl::LoopForward);
    RhythmicStepGeneratorSubRateParams state;
    EXPECT_EQ(rig.Walk(state, 3), "0 0 0");
    LaneSequencePositionData& position = *state.GetPosition(0);
    EXPECT_FALSE(position.mRunning);
    // Counting on after the end stops at the smallest count instead of overflowing.
    position.mLoopsRemaining = INT_MIN;
    // Taking one from INT_MIN would be signed overflow, which C++ leaves undefined, so the count
    // must come back unchanged.
    EXPECT_EQ(rig.control->GetNextStepIndex(nullptr, 0, &state, &position, nullptr), 0);
    EXPECT_EQ(position.mLoopsRemaining, INT_MIN);
}

TEST(SequenceControlNoteOnAdvance, SuccessiveNotesStartOneStepFurtherThenFromTheStart)
{
    SequenceTestRig rig(4);
    rig.SetUp(0, 3, 0, 3, 0, SequenceControl::LoopForward);
    SequenceTestRig::Set(rig.control->GetNoteOnAdvance(), 1);
    RhythmicStepGeneratorSubRateParams state;
    std::string starts;
    for (int note = 0; note < 5; ++note)
    {
        // PreStartPrep runs once per note, before the start step is read. The first note starts at
        // 0 because a new control has a restart pending; the advance of 1 then gives 1, 2 and 3,
        // and past the end step 3 the next start is 0 again.
        rig.control->PreStartPrep(nullptr, 0, &state);
        starts += std::to_string(rig.control->GetStartStepIndex(nullptr, 0, &state, nullptr, false, nullptr, nullptr));
    }
    EXPECT_EQ(starts, "01230");
}

TEST(SequenceControlNoteOnAdvance, EditsOfAdvanceOrCountRequestARestart)
{
    SequenceTestRig rig(4);
    rig.SetUp(0, 3, 0, 3, 0, SequenceControl::LoopForward);
    RhythmicStepGeneratorSubRateParams state;
    EXPECT_TRUE(rig.control->IsRestartPending()); // from construction
    // PreStartPrep consumes the request: it clears the flag and, as the check on the own position
    // below shows, reloads the loops remaining from the repeat count.
    rig.control->PreStartPrep(nullptr, 0, &state);
    EXPECT_FALSE(rig.control->IsRestartPending());
    rig.control->GetLoopRepeatCount().SetValue(ParameterValue(3), Object::InternalImmediate);
    EXPECT_TRUE(rig.control->IsRestartPending());
    rig.control->PreStartPrep(nullptr, 0, &state);
    EXPECT_EQ(rig.control->GetOwnPosition().mLoopsRemaining, 3);

    // A voice that follows a reference voice leaves the shared position alone.
    RhythmicStepGeneratorSubRateParams reference;
    state.mReferenceState = &reference;
    // The edit raises the request, and PreStartPrep with a reference state must leave it pending,
    // so that it is still there for a voice without one.
    SequenceTestRig::Set(rig.control->GetNoteOnAdvance(), 1);
    rig.control->PreStartPrep(nullptr, 0, &state);
    EXPECT_TRUE(rig.control->IsRestartPending());
}

TEST(SequenceControlEditRules, StepIndexesStayInOrder)
{
    // The enumerators double as positions in before, after and indexes, so their order has to
    // match the order in which indexes is filled.
    enum Which
    {
        Start,
        End,
        LoopStart,
        LoopEnd
    };
    // The edited index is limited first, then the loop steps follow. In the second row an end of 1
    // is raised to the start 3, and the loop end 4 comes down to 3 while the loop start 1 stays.
    // In the first row the start moves to 5 and the loop stays at 1 to 4, so a loop may lie below
    // the start. The last row repeats the sixth with InternalImmediate, which leaves the loop at 4
    // to 5, past the end 3.
    const struct
    {
        const char* rule;
        int before[4]; // start, end, loop start, loop end
        Which which;
        int value;
        Object::ChangeType changeType;
        int after[4];
    } cases[] = {
        {"start above the end becomes the end", {0, 5, 1, 4}, Start, 6, Object::Internal, {5, 5, 1, 4}},
        {"end below the start becomes the start, loop end follows", {3, 5, 1, 4}, End, 1, Object::Internal, {3, 3, 1, 3}},
        {"loop start above the end becomes the end, loop end follows", {0, 5, 1, 4}, LoopStart, 7, Object::Internal, {0, 5, 5, 5}},
        {"loop end above the end becomes the end", {0, 5, 1, 4}, LoopEnd, 7, Object::Internal, {0, 5, 1, 5}},
        {"loop end below the loop start becomes the loop start", {0, 5, 2, 4}, LoopEnd, 0, Object::Internal, {0, 5, 2, 2}},
        {"lowered end pulls both loop steps down", {0, 7, 4, 5}, End, 3, Object::Internal, {0, 3, 3, 3}},
        {"loop start past the loop end pushes the loop end", {0, 7, 2, 4}, LoopStart, 6, Object::Internal, {0, 7, 6, 6}},
        {"an immediate end change moves no loop step", {0, 7, 4, 5}, End, 3, Object::InternalImmediate, {0, 3, 4, 5}},
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.rule);
        SequenceTestRig rig(8);
        rig.SetUp(row.before[0], row.before[1], row.before[2], row.before[3], 0, 0);
        SequenceControl& c = *rig.control;
        SequenceControlStepIndex* indexes[4] = {&c.GetStartStep(), &c.GetEndStep(), &c.GetLoopStartStep(),
                                                &c.GetLoopEndStep()};
        // SetUp edits the same indexes, so its result is checked before the edit under test;
        // otherwise a row could start from steps other than those it lists.
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(indexes[i]->GetRawValue(), row.before[i]) << i;
        indexes[row.which]->SetValue(ParameterValue(row.value), row.changeType);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(indexes[i]->GetRawValue(), row.after[i]) << i;
    }
}

TEST(SequenceControlStorage, StoresEveryFieldButTheStepCountAndRecallsInOrder)
{
    SequenceTestRig rig(8);
    rig.SetUp(1, 6, 2, 5, 101, SequenceControl::LoopBackward, true);
    VellProtocolMessage::SequenceControlParams message;
    rig.control->Store(message);
    EXPECT_FALSE(message.has_number_of_steps());
    EXPECT_EQ(message.start_step().value(), 1);
    EXPECT_EQ(message.end_step().value(), 6);
    EXPECT_EQ(message.loop_start_step().value(), 2);
    EXPECT_EQ(message.loop_end_step().value(), 5);
    EXPECT_EQ(message.loop_repeat_count().value(), 101);
    EXPECT_EQ(message.loop_type().value(), VellProtocolMessage::SequenceControlParams::LOOP_TYPE_BACKWARD);
    EXPECT_TRUE(message.randomization().value());
    EXPECT_TRUE(message.has_note_on_advance());

    SequenceTestRig copy(8);
    // A solo step held before does not survive a recall: the 3 is put back to -1.
    SequenceTestRig::Set(copy.control->GetSoloStepIndexParameter(), 3);
    copy.control->Recall(message);
    VellProtocolMessage::SequenceControlParams again;
    copy.control->Store(again);
    // Comparing the serialised messages covers the stored fields at once, including the note-on
    // advance, whose value is not checked above.
    EXPECT_EQ(again.SerializeAsString(), message.SerializeAsString());
    EXPECT_EQ(copy.control->GetSoloStepIndex(), -1);

    // A loop start stored above the end step is recalled at the end step.
    VellProtocolMessage::SequenceControlParams crossed;
    // End 3 and loop start 6 cannot both stand, so the loop start yields. The copy still holds
    // count 101 and the backward type from the recall before, so the zeros below show that absent
    // fields overwrite held values.
    crossed.mutable_end_step()->set_value(3);
    crossed.mutable_loop_start_step()->set_value(6);
    crossed.mutable_loop_end_step()->set_value(2);
    copy.control->Recall(crossed);
    EXPECT_EQ(copy.control->GetEndStep().GetRawValue(), 3);
    EXPECT_EQ(copy.control->GetLoopStartStep().GetRawValue(), 3);
    EXPECT_EQ(copy.control->GetLoopRepeatCount().GetRawValue(), 0); // absent: the default instance
    EXPECT_EQ(copy.control->GetLoopTypeParameter().GetRawValue(), 0);
}

TEST(SequenceControlStorage, RecallGivesTheStoredStepsWhateverTheControlHeldBefore)
{
    // The stored steps are in order; only the steps the control held before differ. Recall
    // must not let those old values limit the stored ones.
    VellProtocolMessage::SequenceControlParams message;
    message.mutable_start_step()->set_value(0);
    message.mutable_end_step()->set_value(3);
    message.mutable_loop_start_step()->set_value(1);
    message.mutable_loop_end_step()->set_value(2);
    // Held steps could interfere through the edit rules. From 5 7 5 7, an end of 3 set while the
    // start is still 5 would become 5; from 0 7 5 6, a loop end of 2 set while the loop start is
    // still 5 would become 5. The row 0 7 0 7 has no such conflict.
    const int before[][4] = {{5, 7, 5, 7}, {0, 7, 5, 6}, {0, 7, 0, 7}, {3, 3, 3, 3}};
    for (const auto& held : before)
    {
        SequenceTestRig rig(8);
        rig.SetUp(held[0], held[1], held[2], held[3], 0, 0);
        rig.control->Recall(message);
        const std::string recalled = std::to_string(rig.control->GetStartStep().GetRawValue()) + " " +
                                     std::to_string(rig.control->GetEndStep().GetRawValue()) + " " +
                                     std::to_string(rig.control->GetLoopStartStep().GetRawValue()) + " " +
                                     std::to_string(rig.control->GetLoopEndStep().GetRawValue());
        EXPECT_EQ(recalled, "0 3 1 2") << "held " << held[0] << " " << held[1] << " " << held[2] << " " << held[3];
    }
}

TEST(SequenceControlStepIndex, RangesFollowTheStepsOrStayFixed)
{
    // With no steps there is no valid index, so the end step is -1, shown as None.
    SequenceTestRig empty(0);
    EXPECT_EQ(empty.control->GetEndStep().GetRawValue(), -1);
    EXPECT_EQ(empty.control->GetEndStep().ConvertValueToText(empty.control->GetEndStep().GetValue()), "None");

    SequenceTestRig lane(8);
    SequenceTestRig::Set(lane.control->GetEndStep(), 20);
    EXPECT_EQ(lane.control->GetEndStep().GetRawValue(), 7);

    // This control also gets eight steps, but it is built with a fixed range, so 63 is kept and 64
    // is cut to 63. At the low end -1 becomes 0, so None cannot be reached here.
    SequenceTestRig master(8, RhythmicStepGeneratorSubRateParams::kMasterSlot, true);
    SequenceControlStepIndex& end = master.control->GetEndStep();
    for (const auto& [value, expected] : {std::pair{63, 63}, {64, 63}, {-1, 0}, {40, 40}})
    {
        SequenceTestRig::Set(end, value);
        EXPECT_EQ(end.GetRawValue(), expected) << value;
    }
    EXPECT_EQ(master.control->GetLoopStartStep().GetRawValue(), 0);
}

TEST(SequenceControlDescriptors, TextsAndStoredLoopTypes)
{
    EXPECT_EQ(sLoopRepeatParamDesc.ConvertValueToText(ParameterValue(0)), "Off");
    EXPECT_EQ(sLoopRepeatParamDesc.ConvertValueToText(ParameterValue(7)), "7");
    EXPECT_EQ(sLoopRepeatParamDesc.ConvertValueToText(ParameterValue(101)), "Inf");
    EXPECT_TRUE(sLoopRepeatParamDesc.CanModulate());
    EXPECT_EQ(sParamDescLoopType.ConvertValueToText(ParameterValue(1)), "Backward/Forward");
    EXPECT_FALSE(sParamDescLoopType.CanModulate());
    // A stored loop type outside the table reads as type 0, the same value an absent field gives.
    EXPECT_EQ(sParamDescLoopType.ConvertValueFromStorage(ParameterValue(9)), ParameterValue(0));
    EXPECT_EQ(soloStepIndexParameterDescriptor.ConvertValueToText(ParameterValue(4)), "+4");
    EXPECT_EQ(soloStepIndexParameterDescriptor.ConvertValueToText(ParameterValue(-1)), "-1");
}

TEST(SequenceControlPositions, ShownPositionsAreTheStepsTheVoiceUses)
{
    SequenceTestRig rig(8);
    rig.SetUp(2, 6, 3, 5, 0, 0);
    SequenceControl& c = *rig.control;
    // Both lambdas end in a control position, the second by converting the expected step through
    // the child's own descriptor, so the test needs no knowledge of how steps map to positions.
    const auto shown = [&](Object& child) { return c.GetChildValueWithModulationsAsControlPosition(&child, nullptr, 0); };
    const auto position = [&](Object& child, int value) {
        return child.GetParameterDescriptor()->TransformValueToControlPosition(ParameterValue(value));
    };
    EXPECT_FLOAT_EQ(shown(c.GetStartStep()), position(c.GetStartStep(), 2));
    EXPECT_FLOAT_EQ(shown(c.GetEndStep()), position(c.GetEndStep(), 6));
    EXPECT_FLOAT_EQ(shown(c.GetLoopStartStep()), position(c.GetLoopStartStep(), 3));
    EXPECT_FLOAT_EQ(shown(c.GetLoopRepeatCount()), position(c.GetLoopRepeatCount(), 0));
    // The limit shows in the solo step as read through GetSoloStepIndex: 12 in a lane of eight
    // gives 7, the last step.
    SequenceTestRig::Set(c.GetSoloStepIndexParameter(), 12);
    EXPECT_EQ(c.GetSoloStepIndex(), 7);
}
} // namespace
} // namespace Calliven::Testing

namespace Calliven::Testing
{
namespace
{
TEST(SequenceControlLookAhead, PredictsTheNextStepOfEveryLoopType)
{
    // Every loop inside two step ranges, every type, counts 0 to 4: at each step the look-ahead
    // names the step the walk then plays (the last repeat of a backward loop and loops of one
    // step included).
    SequenceTestRig rig(8);
    int walksChecked = 0;
    for (const auto& [start, end] : {std::pair{0, 7}, {2, 5}})
        for (int loopStart = start; loopStart <= end; ++loopStart)
            for (int loopEnd = loopStart; loopEnd <= end; ++loopEnd)
                for (const int loopType :
                     {SequenceControl::LoopForward, SequenceControl::LoopBackwardForward, SequenceControl::LoopBackward})
                    for (int loopCount = 0; loopCount <= 4; ++loopCount)
                    {
                        // SetUp runs twice because the indexes limit one another. Opening
                        // everything to 0 to 7 first keeps the previous round's loop from bending
                        // the new values, and the asserts below confirm that the intended loop was
                        // reached.
                        rig.SetUp(0, 7, 0, 7, loopCount, loopType);
                        rig.SetUp(start, end, loopStart, loopEnd, loopCount, loopType);
                        ASSERT_EQ(rig.control->GetLoopEndStep().GetRawValue(), loopEnd);
                        ASSERT_EQ(rig.control->GetLoopStartStep().GetRawValue(), loopStart);
                        RhythmicStepGeneratorSubRateParams state;
                        std::string walk = rig.Walk(state, 1);
                        LaneSequencePositionData& position = *state.GetPosition(0);
                        // Ends when the sequence stops or after 30 steps. Long loops are cut off
                        // there: backward/forward over 0 to 7 with four repeats takes 8 + 4 * 14 =
                        // 64 steps.
                        for (int i = 0; i < 30 && position.mRunning; ++i)
                        {
                            // The prediction has to be asked for before GetNextStepIndex, which
                            // moves the position it reads.
                            const int predicted = rig.control->GetLookAheadOneStepIndex(position.mStepIndex, nullptr,
                                                                                        0, &state, nullptr, &position);
                            const int next = rig.control->GetNextStepIndex(nullptr, 0, &state, &position, nullptr);
                            walk += " " + std::to_string(next);
                            ASSERT_EQ(predicted, next)
                                << "steps " << start << "-" << end << ", loop " << loopStart << "-" << loopEnd
                                << ", type " << loopType << ", count " << loopCount << ", walk " << walk;
                        }
                        ++walksChecked;
                    }
    // Steps 0 to 7 hold 8 * 9 / 2 = 36 loops and steps 2 to 5 hold 4 * 5 / 2 = 10; with three
    // types and five counts that makes 690 walks. The total shows that no combination was left
    // out.
    EXPECT_EQ(walksChecked, (36 + 10) * 3 * 5);
}

TEST(SequenceControlLookAhead, LoopedBackAfterOnePassOrTwo)
{
    // The mark is step 3 with 2 loops remaining, so the passes since then are 2 minus the
    // position's count. After one pass the direction decides: forward, step 4 has reached 3 again
    // and step 2 has not; backward, it is the other way round. Outside the loop or after the end
    // the answer is yes.
    const struct
    {
        bool inLoop, running, backward;
        int step, loopsRemaining;
        bool expected;
    } cases[] = {
        {false, true, false, 3, 2, true},  // outside the loop
        {true, false, false, 3, 2, true},  // ended
        {true, true, false, 3, 0, true},   // two passes since the mark
        {true, true, false, 3, 2, false},  // no pass since the mark
        {true, true, false, 4, 1, true},   // one pass, forward, at or past the step
        {true, true, false, 2, 1, false},  // one pass, forward, before the step
        {true, true, true, 2, 1, true},    // one pass, backward, at or below the step
        {true, true, true, 4, 1, false},
    };
    SequenceTestRig rig(8);
    for (const auto& row : cases)
    {
        LaneSequencePositionData position;
        position.mInLoop = row.inLoop;
        position.mRunning = row.running;
        position.mBackward = row.backward;
        position.mStepIndex = row.step;
        position.mLoopsRemaining = row.loopsRemaining;
        EXPECT_EQ(rig.control->HasLoopedBackToStep(3, 2, &position, nullptr, 0), row.expected)
            << row.step << " " << row.loopsRemaining << " " << row.backward;
    }
}
} // namespace
} // namespace Calliven::Testing

namespace Calliven::Testing
{
namespace
{
TEST(SequenceControlWithoutStartAndEnd, TheLoopStepsBoundTheSequence)
{
    Context context;
    Context::RootObject root(context, "Lane");
    SequenceTestSteps steps(8);
    // Built without start and end steps, the control has the loop start as its first child. It
    // uses slot 7, so the position below is taken from that slot.
    auto control = std::make_unique<SequenceControl>("Sequence Control", 7, false, true);
    root.AddChildObject(control.get());
    control->AssociateStepListGroup(&steps);
    EXPECT_EQ(control->GetMutableChildObject("Start Step"), nullptr);
    EXPECT_EQ(control->GetMutableChildObject("End Step"), nullptr);
    EXPECT_EQ(control->GetMutableChildObject(0), &control->GetLoopStartStep());

    SequenceTestRig::Set(control->GetLoopEndStep(), 5);
    SequenceTestRig::Set(control->GetLoopStartStep(), 2);
    RhythmicStepGeneratorSubRateParams state;
    LaneSequencePositionData& position = *state.GetPosition(7);
    for (const auto& [count, expected] : {std::pair{0, "2 3 4 5 5"}, {1, "2 3 4 5 2 3 4 5 5"}})
    {
        SequenceTestRig::Set(control->GetLoopRepeatCount(), count);
        // The position is started by hand. Assigning a fresh one resets it in place, so the
        // reference into the state stays valid; the start step then comes out as the loop start 2.
        position = LaneSequencePositionData();
        position.mStepIndex = control->GetStartStepIndex(nullptr, 0, &state, nullptr, true, nullptr, nullptr);
        position.mLoopsRemaining = count;
        position.mRunning = true;
        std::string walk = std::to_string(position.mStepIndex);
        // Steps have one digit, so a call adds two characters and the walk stops at the length of
        // the expected text. With count 0 it holds at 5 although steps 6 and 7 exist.
        while (walk.size() < std::string(expected).size())
            walk += " " + std::to_string(control->GetNextStepIndex(nullptr, 0, &state, &position, nullptr));
        EXPECT_EQ(walk, expected) << count;
    }

    VellProtocolMessage::SequenceControlParams message;
    control->Store(message);
    EXPECT_EQ(message.start_step().value(), 2); // the loop start stands for the start
    EXPECT_EQ(message.end_step().value(), 5);
    // The unique_ptr owns the control, which is destroyed before the root, so the root has to let
    // go of its child first.
    root.RemoveChildObject(0, root.GetNumChildObjects(), false);
}
} // namespace
} // namespace Calliven::Testing
