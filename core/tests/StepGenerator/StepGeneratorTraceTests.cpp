// Sequences traced tick by tick through the vector tick: steps every 100 ticks, the master
// duration's restart with "Use Master" (and nothing without it), the master's loop repeats,
// a retrigger of a running voice, and the vector envelope's loop, hold and note-off jump.
#include "StepGeneratorSupport.h"

#include <gtest/gtest.h>

using namespace Calliven;
using namespace Calliven::Testing;

namespace
{
/** A step sequencer in Time mode: four timing steps of 100 ticks and four value steps. */
struct SequencerTrace : GeneratorRig<StepSequencer>
{
    SequencerTrace()
    {
        TimeSteps(4, 100);
        lane = dynamic_cast<StepSeqLane*>(kind.FindLane(LaneTypeStepSequencer));
        lane->GetStepList().SetNumChildObjects(4);
        Walk(lane->GetSequenceControl(), 4);
        for (int i = 0; i < 4; ++i)
            Set(lane->GetStepList().GetStep(i)->GetStepValue(), 25 * i);
    }
    StepSeqLane* lane = nullptr;
};

class NoteOffVoice : public ModulatorVoice
{
  public:
    explicit NoteOffVoice(const ModulationSourceData* data) : mData(data) {}
    int GetVoiceIndex() const override { return 0; }
    const ModulationSourceData* GetSoundingVoiceVectorData() const override { return mData; }

  private:
    const ModulationSourceData* mData;
};

TEST(StepGeneratorTrace, ValueLanesAdvanceWithEveryTimingStep)
{
    SequencerTrace rig;
    rig.Begin();
    EXPECT_TRUE(rig.block.mStarted);
    EXPECT_EQ(rig.block.mGenerator, &rig.kind);
    EXPECT_EQ(rig.block.mGeneratorType, 2);
    EXPECT_EQ(rig.Run(450), "1/1@100 2/2@200 3/3@300 0/0@400");
    EXPECT_FLOAT_EQ(rig.block.mOutputs[0].mValue.GetLane(0), 0.0f);
    rig.Run(100);
    EXPECT_FLOAT_EQ(rig.block.mOutputs[0].mValue.GetLane(0), 0.25f);
    // Lanes that were never triggered do nothing.
    EXPECT_EQ(rig.block.mOutputs[0].mValue.GetLane(1), 0.0f);
}

TEST(StepGeneratorTrace, TheMasterDurationRestartsTheSequenceOnlyWithUseMaster)
{
    for (const bool useMaster : {true, false})
    {
        SequencerTrace rig;
        SequencerTrace::Set(rig.kind.GetMasterControl().GetMasterDurationTime(), 250);
        SequencerTrace::Set(rig.kind.GetUseMaster(), useMaster ? 1 : 0);
        rig.Begin();
        // The restart's tick already counts for the new first step (99 ticks left after it).
        EXPECT_EQ(rig.Run(650), useMaster ? "1/1@100 2/2@200 0/0@250 1/1@349 2/2@449 0/0@500 1/1@599"
                                          : "1/1@100 2/2@200 3/3@300 0/0@400 1/1@500 2/2@600")
            << useMaster;
    }
}

TEST(StepGeneratorTrace, SwitchingUseMasterEitherWayTakesEveryStepListOffTheMasterControl)
{
    for (const int value : {1, 0})
    {
        SequencerTrace rig;
        SequencerTrace::Set(rig.kind.GetUseMaster(), 1 - value);
        SequenceControlledStepList& timing = rig.kind.GetTimingLane().GetStepList();
        SequenceControlledStepList* values = rig.lane->GetSequenceControlledStepList();
        EXPECT_EQ(timing.GetMasterSequenceControl(), &rig.kind.GetMasterControl().GetSequenceControl());
        EXPECT_EQ(values->GetMasterSequenceControl(), &rig.kind.GetMasterControl().GetSequenceControl());
        timing.UseMasterSequenceControl(true);
        values->UseMasterSequenceControl(true);
        rig.Begin(); // takes the pending restarts
        EXPECT_FALSE(rig.kind.GetTimingLane().GetSequenceControl().IsRestartPending());

        SequencerTrace::Set(rig.kind.GetUseMaster(), value);
        EXPECT_FALSE(timing.IsUsingMasterSequenceControl()) << value;
        EXPECT_FALSE(values->IsUsingMasterSequenceControl()) << value;
        EXPECT_TRUE(rig.kind.GetTimingLane().GetSequenceControl().IsRestartPending()) << value;
        EXPECT_TRUE(rig.lane->GetSequenceControl().IsRestartPending()) << value;
    }
}

TEST(StepGeneratorTrace, TheMasterLoopRepeatCountStartsTheMasterPosition)
{
    const struct
    {
        int count;
        int remaining;
    } cases[] = {{0, 0}, {100, 100}, {101, 2147483647}};
    for (const auto& c : cases)
    {
        SequencerTrace rig;
        SequencerTrace::Set(rig.kind.GetMasterControl().GetSequenceControl().GetLoopRepeatCount(), c.count);
        rig.Begin();
        const LaneSequencePositionData& master = rig.block.mLanePositions[RhythmicStepGeneratorSubRateParams::kMasterSlot];
        EXPECT_EQ(master.mLoopsRemaining, c.remaining) << c.count;
        EXPECT_TRUE(master.mRunning);
    }
}

TEST(StepGeneratorTrace, ARetriggerPreparesAgainButNotTheTimingSequenceAndKeepsTheValueSteps)
{
    SequencerTrace rig;
    rig.Begin();
    rig.Run(250);
    ASSERT_EQ(rig.ValueStep(), 2);
    const int timingShared = rig.kind.GetTimingLane().GetSequenceControl().GetOwnPosition().mStepIndex;
    const int valueShared = rig.lane->GetSequenceControl().GetOwnPosition().mStepIndex;

    rig.kind.Trigger(&rig.voices, rig.block, 0); // the same voice again
    EXPECT_EQ(rig.lane->GetSequenceControl().GetOwnPosition().mStepIndex, valueShared + 1);
    EXPECT_EQ(rig.kind.GetTimingLane().GetSequenceControl().GetOwnPosition().mStepIndex, timingShared);
    EXPECT_EQ(rig.ValueStep(), 2);
    EXPECT_EQ(rig.TimingStep(), 2);
    // The current timing step is set up again and runs its whole 100 ticks from the retrigger
    // at tick 250 (the 50 ticks it had left do not carry); the next step is the one after it.
    EXPECT_EQ(rig.Run(200), "3/3@350 0/0@450");
}

TEST(StepGeneratorTrace, ARetriggerLongAfterTheSequenceFinishedPlaysItsLastStepAgainForItsWholeLength)
{
    // Steps 0 to 3 once (no loop repeat): finished at tick 400. A retrigger 600 ticks later
    // sets up the last step again; the time that passed after the end is no overshoot of a
    // step, so the step sounds its whole 100 ticks before it dies away again.
    SequencerTrace rig;
    SequencerTrace::Set(rig.kind.GetTimingLane().GetSequenceControl().GetLoopRepeatCount(), 0);
    rig.Begin();
    rig.Run(1000);
    ASSERT_FALSE(rig.block.mTiming.mPosition.mRunning);
    ASSERT_EQ(rig.TimingStep(), 3);
    ASSERT_EQ(rig.block.mTiming.mIncomingLevel, 0.0f);

    rig.kind.Trigger(&rig.voices, rig.block, 0);
    rig.Run(99);
    EXPECT_EQ(rig.block.mTiming.mIncomingLevel, 1.0f);
    EXPECT_NEAR(rig.block.mTiming.mStepProgress, 0.99f, 1e-6f);
    rig.Run(3);
    EXPECT_EQ(rig.block.mTiming.mIncomingLevel, 0.0f);
}

TEST(StepGeneratorTrace, AFollowerPlaysItsMastersShuffledOrderFromRowsOfItsOwn)
{
    // Shuffled value and timing sequences: the follower takes the master's orders into rows
    // of its own, so giving its rows back never frees a row the master still plays, and a
    // later voice taking rows cannot reshuffle the master's order under it.
    SequencerTrace rig;
    SequencerTrace::Set(rig.lane->GetSequenceControl().GetRandomization(), 1);
    SequencerTrace::Set(rig.kind.GetTimingLane().GetSequenceControl().GetRandomization(), 1);
    rig.Begin();
    rig.Run(230);
    RhythmicStepGeneratorStepListMapPool& pool = rig.context.GetStepListMapPool();
    const int masterRows[] = {rig.block.mLanePositions[0].mMapRow, rig.block.mTiming.mPosition.mMapRow};
    ASSERT_GE(masterRows[0], 0);
    ASSERT_GE(masterRows[1], 0);
    const std::vector<std::int32_t> masterOrders[] = {pool.GetRow(masterRows[0])->mMap,
                                                      pool.GetRow(masterRows[1])->mMap};
    const int freeBefore = pool.GetNumFreeRows();

    RhythmicStepGeneratorSubRateParams follower;
    follower.mMasterState = &rig.block;
    follower.mOwnerTag = 5;
    const std::uint64_t allocationsBefore = GetAllocationCount();
    rig.kind.PreStartPrep(&rig.voices, 0, &follower);
    rig.kind.Start(&rig.voices, 0, &follower, false);
    EXPECT_EQ(GetAllocationCount() - allocationsBefore, 0u);
    const int followerRows[] = {follower.mLanePositions[0].mMapRow, follower.mTiming.mPosition.mMapRow};
    for (int i = 0; i < 2; ++i)
    {
        ASSERT_GE(followerRows[i], 0) << i;
        EXPECT_NE(followerRows[i], masterRows[i]) << i;
        EXPECT_EQ(pool.GetRow(followerRows[i])->mMap, masterOrders[i]) << i;
        EXPECT_EQ(pool.GetRow(followerRows[i])->mStartStep, pool.GetRow(masterRows[i])->mStartStep) << i;
        EXPECT_EQ(pool.GetRow(followerRows[i])->mEndStep, pool.GetRow(masterRows[i])->mEndStep) << i;
    }
    EXPECT_EQ(follower.mLanePositions[0].mStepIndex, rig.block.mLanePositions[0].mStepIndex);

    follower.ReleaseMapRows(pool);
    EXPECT_EQ(pool.GetNumFreeRows(), freeBefore);
    for (int i = 0; i < 2; ++i)
        EXPECT_FALSE(pool.GetRow(masterRows[i])->mFree) << i;

    RhythmicStepGeneratorSubRateParams later;
    later.mRandomGenerator.SetState(0, 12345u);
    rig.kind.PreStartPrep(&rig.voices, 0, &later);
    rig.kind.Start(&rig.voices, 0, &later, false);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(pool.GetRow(masterRows[i])->mMap, masterOrders[i]) << i;
    EXPECT_NE(later.mLanePositions[0].mMapRow, masterRows[0]);
    EXPECT_NE(later.mTiming.mPosition.mMapRow, masterRows[1]);
}

TEST(StepGeneratorTrace, AFollowerCopiesAStartedMasterBlockOfTheSameGenerator)
{
    SequencerTrace rig;
    rig.Begin();
    rig.Run(230);
    RhythmicStepGeneratorSubRateParams follower;
    follower.mMasterState = &rig.block;
    follower.mOwnerTag = 5;
    rig.kind.PreStartPrep(&rig.voices, 0, &follower);
    rig.kind.Start(&rig.voices, 0, &follower, false);
    EXPECT_TRUE(follower.mStarted);
    EXPECT_EQ(follower.mLanePositions[0].mStepIndex, 2);
    EXPECT_EQ(follower.mTiming.mPosition.mStepIndex, 2);
    EXPECT_DOUBLE_EQ(follower.mTiming.mStepTimeRemaining, rig.block.mTiming.mStepTimeRemaining);
    EXPECT_EQ(follower.mMasterState, &rig.block);
    EXPECT_EQ(follower.mOwnerTag, 5);

    // Same tag and a master that follows nobody: the follower starts on its own.
    RhythmicStepGeneratorSubRateParams sibling;
    sibling.mMasterState = &rig.block;
    rig.kind.Start(&rig.voices, 0, &sibling, false);
    EXPECT_EQ(sibling.mLanePositions[0].mStepIndex, 0);
    EXPECT_EQ(sibling.mTiming.mPosition.mStepIndex, 0);

    // Moving lane 0 to lane 2 of another block takes the whole sequence with it.
    RhythmicStepGeneratorSubRateParams moved;
    moved.CopyLane(2, 0, rig.block);
    EXPECT_TRUE(moved.mStarted);
    EXPECT_EQ(moved.mGenerator, &rig.kind);
    EXPECT_EQ(moved.mLanePositions[0].mStepIndex, 2);
    EXPECT_NE(moved.mTrigger.mFired.GetBits() & 4, 0);
    EXPECT_EQ(moved.mTrigger.mFired.GetBits() & 1, 0);
    // The block's pointer to itself stays its own, never the block it copied from.
    EXPECT_NE(moved.mSelf, &rig.block);
}

/** A vector envelope whose five points last 100 ticks each. */
struct EnvelopeTrace : GeneratorRig<ClassicVectorEG>
{
    EnvelopeTrace()
    {
        Set(kind.GetTimingLane().GetXFadeType(), TimingStepLane::CrossfadeOff);
        for (int i = 0; i < ClassicVectorEG::kNumPoints; ++i)
            Set(kind.GetTimingLane().GetStepList().GetStep(i)->GetDurationTime(), 100);
    }
    void NoteOff()
    {
        NoteOffVoice voice(&voices);
        kind.ProcessNoteOff(voice, block);
    }
};

TEST(StepGeneratorTrace, TheEnvelopeLoopsAsOftenAsAllowedThenHoldsPointThree)
{
    const struct
    {
        int repeats;
        const char* trace;
    } cases[] = {{0, "1/1@100 2/2@200 3/3@300"},
                 {1, "1/1@100 2/2@200 3/3@300 0/0@400 1/1@500 2/2@600 3/3@700"},
                 {127, "1/1@100 2/2@200 3/3@300 0/0@400 1/1@500 2/2@600 3/3@700 0/0@800 1/1@900 2/2@1000 3/3@1100"}};
    for (const auto& c : cases)
    {
        EnvelopeTrace rig;
        EnvelopeTrace::Set(rig.kind.GetLoopRepeatCount(), c.repeats);
        rig.Begin();
        EXPECT_EQ(rig.Run(1150), c.trace) << c.repeats;
        if (c.repeats != 127)
        {
            EXPECT_EQ(rig.ValueStep(), 3);
            EXPECT_EQ(rig.TimingStep(), 3);
        }
        rig.NoteOff();
        EXPECT_EQ(rig.ValueStep(), ClassicVectorEG::kReleasePoint) << c.repeats;
        EXPECT_EQ(rig.TimingStep(), ClassicVectorEG::kReleasePoint) << c.repeats;
    }
}

TEST(StepGeneratorTrace, NoteOffInTheMiddleOfTheLoopJumpsToPointFourAtOnce)
{
    for (const int ticks : {0, 50, 130, 250, 380})
    {
        EnvelopeTrace rig;
        EnvelopeTrace::Set(rig.kind.GetLoopRepeatCount(), 127);
        EnvelopeTrace::Set(rig.kind.GetLoopType(), 3);
        rig.Begin();
        rig.Run(ticks);
        rig.NoteOff();
        EXPECT_EQ(rig.ValueStep(), 4) << ticks;
        EXPECT_EQ(rig.TimingStep(), 4) << ticks;
        EXPECT_EQ(rig.block.mTiming.mCurrentTimingStep, 4) << ticks;
        // Point 4 is the end: the envelope stays there.
        EXPECT_EQ(rig.Run(300), "") << ticks;
        EXPECT_EQ(rig.ValueStep(), 4) << ticks;
    }
}
} // namespace
