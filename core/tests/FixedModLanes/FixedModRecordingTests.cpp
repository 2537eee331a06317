// Recording into the steps of a fixed-mod step-sequence lane: the reference voice's step
// changes post the recorded value to the edit thread, the recording completes at the slot's
// loop step and count or on a "Gate" timing step, is abandoned when the recording voice stops
// being the sounding reference, and a value posted for a step deleted before the edit thread
// runs is dropped.
#include "FixedModLaneSupport.h"
#include "VoiceModelTestKit.h"

#include "Engine/EditThread.h"
#include "Voice/Voice.h"
#include "../Support/WaitUntil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace Calliven::Testing
{
namespace
{
using Host = MultiLaneStepSequencerSubRateParams;

/** A rig whose voice vector lane 0 computes voice 0 (sounding), the host's reference voice. */
struct RecordingRig : FixedModRig
{
    explicit RecordingRig(int timingSteps = 1) : FixedModRig(timingSteps)
    {
        reference.SetState(Voice::kSounding);
        reference.SetInitialState(&referenceRecord);
        other.SetState(Voice::kSounding);
        other.SetInitialState(&otherRecord);
        voices.mLaneVoices[0] = &reference;
        host.mReferenceVoice = &reference;
    }
    ~RecordingRig() { Fifo().ProcessPendingTransactions(); }

    /** Four steps of 0 %, "Step" transitions, endless loop, slot 2. */
    FixedModStepSeqLane& AddRecordedLane()
    {
        return AddSeq({0, 0, 0, 0}, StepSeqStep::ValueContinuous, FixedModLaneGlide::TransitionStep, 2);
    }
    EditTransactionFifo& Fifo() { return *context.GetEditTransactionFifo(); }
    static std::vector<int> Values(FixedModStepSeqLane& lane)
    {
        std::vector<int> values;
        for (int i = 0; i < lane.GetNumSteps(); ++i)
            values.push_back(lane.GetStepList().GetStep(i)->GetStepValue().GetRawValue());
        return values;
    }

    SoundingVoiceVector vector;
    VoiceInitialState referenceRecord, otherRecord;
    Voice reference{&vector, 0};
    Voice other{&vector, 1};
};
} // namespace

TEST(FixedModRecording, EachStepChangeOfTheReferenceVoiceWritesTheValueThroughTheEditThread)
{
    RecordingRig rig;
    FixedModStepSeqLane& lane = rig.AddRecordedLane();
    rig.Begin();
    // The host enters recording while the sequence plays.
    lane.StartRecording(0, 0.376f);
    // While recording, ticks write the recorded value as it is.
    rig.Next();
    EXPECT_FLOAT_EQ(rig.Slot(2), 0.376f);
    rig.NextStep();
    rig.NextStep();
    // Nothing has changed the steps on this thread.
    EXPECT_EQ(RecordingRig::Values(lane), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_TRUE(rig.Fifo().HasPendingTransactions());
    rig.Fifo().ProcessPendingTransactions();
    EXPECT_EQ(RecordingRig::Values(lane), (std::vector<int>{0, 37, 37, 0}));
    EXPECT_EQ(lane.GetRecordingState(), Host::Recording);
    // The step change plays the recorded value.
    EXPECT_FLOAT_EQ(rig.host.GetPosition(lane.GetPositionSlot())->mStartValue, 0.376f);
}

// Posting a recorded value to the edit thread is part of a step change on the sub-rate
// thread: it allocates nothing.
TEST(FixedModRecording, StepChangesThatPostRecordedValuesAllocateNothing)
{
    RecordingRig rig;
    FixedModStepSeqLane& lane = rig.AddRecordedLane();
    rig.Begin();
    lane.StartRecording(0, 0.61f);
    rig.Next();
    const std::uint64_t before = GetAllocationCount();
    rig.NextStep();
    rig.NextStep();
    rig.NextStep();
    EXPECT_EQ(GetAllocationCount() - before, 0u);
    rig.Fifo().ProcessPendingTransactions();
    EXPECT_EQ(RecordingRig::Values(lane), (std::vector<int>{0, 61, 61, 61}));
}

TEST(FixedModRecording, CompletesAtTheSlotsLoopStepAndCount)
{
    RecordingRig rig;
    FixedModStepSeqLane& lane = rig.AddRecordedLane();
    rig.Begin();
    // The loop count now: the recording ends when the sequence has come back to step 2 after
    // one more pass through the loop, not when it first passes step 2.
    const LaneSequencePositionData* position = rig.host.GetPosition(lane.GetPositionSlot());
    rig.host.mLoopStep[2] = 2;
    rig.host.mLoopCount[2] = position->mLoopsRemaining;
    lane.StartRecording(0, -0.5f);
    int steps = 0;
    while (lane.GetRecordingState() == Host::Recording && steps < 20)
    {
        rig.NextStep();
        ++steps;
    }
    EXPECT_EQ(lane.GetRecordingState(), Host::RecordingCompleted);
    EXPECT_EQ(rig.host.mRecordingState[2], Host::RecordingCompleted);
    EXPECT_EQ(lane.GetLastStepIndex(), 2);
    EXPECT_EQ(steps, 6); // 1 2 3 0 1 2
    rig.Fifo().ProcessPendingTransactions();
    EXPECT_EQ(RecordingRig::Values(lane), (std::vector<int>{-50, -50, -50, -50}));
    // Completed: further step changes record nothing.
    rig.NextStep();
    EXPECT_FALSE(rig.Fifo().HasPendingTransactions());
}

TEST(FixedModRecording, CompletesOnAGateTimingStep)
{
    RecordingRig rig(2);
    TimingRig::Set(rig.Step(1).GetStepType(), TimingStep::StepGate);
    FixedModStepSeqLane& lane = rig.AddRecordedLane();
    rig.Begin();
    rig.host.mLoopCount[2] = rig.host.GetPosition(lane.GetPositionSlot())->mLoopsRemaining;
    lane.StartRecording(0, 0.25f);
    // Step 1 of the lane comes with the gate step, long before the loop comes round.
    for (int i = 0; i < 2 && lane.GetRecordingState() == Host::Recording; ++i)
        rig.NextStep();
    EXPECT_EQ(lane.GetRecordingState(), Host::RecordingCompleted);
    EXPECT_EQ(rig.host.mRecordingState[2], Host::RecordingCompleted);
}

TEST(FixedModRecording, IsAbandonedWhenTheRecordingVoiceIsNoLongerTheSoundingReference)
{
    RecordingRig rig;
    FixedModStepSeqLane& lane = rig.AddRecordedLane();
    TimingRig::Set(lane.GetStepList().GetStep(0)->GetStepValue(), 60);
    rig.Begin();
    lane.StartRecording(0, 0.9f);
    rig.Next();
    EXPECT_FLOAT_EQ(rig.Slot(2), 0.9f);
    rig.reference.SetState(Voice::kKeyReleased);
    rig.Next();
    EXPECT_EQ(lane.GetRecordingState(), Host::RecordingAbandoned);
    EXPECT_EQ(rig.host.mRecordingState[2], Host::RecordingAbandoned);
    // The tick went on: the step's own value plays.
    EXPECT_FLOAT_EQ(rig.Slot(2), 0.6f);
    rig.Fifo().ProcessPendingTransactions();
    rig.NextStep();
    EXPECT_FLOAT_EQ(rig.Slot(2), 0.0f);
    EXPECT_FALSE(rig.Fifo().HasPendingTransactions());
}

TEST(FixedModRecording, AVoiceThatIsNotTheReferenceAndHasNoLinkRecordsNothing)
{
    RecordingRig rig;
    rig.voices.mLaneVoices[0] = &rig.other;
    FixedModStepSeqLane& lane = rig.AddRecordedLane();
    rig.Begin();
    lane.StartRecording(0, 0.5f);
    for (int i = 0; i < 3; ++i)
        rig.NextStep();
    EXPECT_FALSE(rig.Fifo().HasPendingTransactions());
    // Its ticks do not handle the recording (recording voice 0 is not this voice): the step
    // values play.
    EXPECT_EQ(rig.Slot(2), 0.0f);
    EXPECT_EQ(lane.GetRecordingState(), Host::Recording);

    // A linked voice whose patch gives no block of its own is no reference either.
    VoiceSeedLink link{&rig.reference};
    rig.otherRecord.mSeedLink = &link;
    rig.NextStep();
    EXPECT_FALSE(rig.Fifo().HasPendingTransactions());
    rig.otherRecord.mSeedLink = nullptr;
}

namespace
{
/** An "Off"-model patch that hands out one multi-lane block for every voice. */
class MultiLanePatch : public ProgramPatchOff
{
  public:
    using ProgramPatchOff::ProgramPatchOff;
    MultiLaneStepSequencerSubRateParams* AccessMultiLaneStepSequencerSubRateParams(const Voice*) override
    {
        return mBlock;
    }
    MultiLaneStepSequencerSubRateParams* mBlock = nullptr;
};
} // namespace

// A voice whose seed is linked to the reference voice plays the recorded value (it records
// nothing itself) while the reference sounds, and abandons the recording once it does not.
TEST(FixedModRecording, AVoiceLinkedToTheSoundingReferencePlaysTheRecordedValue)
{
    RecordingRig rig;
    FakeProgram program{rig.context};
    MultiLanePatch patch{VoiceModelManager::GetInstance()->GetVoiceModelAt(0), &program};
    patch.mBlock = &rig.host;
    rig.referenceRecord.mProgramPatch = &patch;
    VoiceSeedLink link{&rig.reference};
    rig.otherRecord.mSeedLink = &link;
    rig.voices.mLaneVoices[0] = &rig.other;
    FixedModStepSeqLane& lane = rig.AddRecordedLane();
    rig.Begin();
    lane.StartRecording(rig.reference.GetVoiceIndex(), 0.45f);
    rig.Next();
    EXPECT_FLOAT_EQ(rig.Slot(2), 0.45f);
    rig.NextStep();
    EXPECT_FLOAT_EQ(rig.host.GetPosition(lane.GetPositionSlot())->mStartValue, 0.45f);
    EXPECT_FALSE(rig.Fifo().HasPendingTransactions());

    rig.reference.SetState(Voice::kKeyReleased);
    rig.Next();
    EXPECT_EQ(lane.GetRecordingState(), MultiLaneStepSequencerSubRateParams::RecordingAbandoned);
    EXPECT_EQ(rig.Slot(2), 0.0f);
}

// The value of a step that is deleted before the edit thread takes its task is dropped: the
// task is skipped, never run on the deleted step. Run with a real edit thread.
TEST(FixedModRecording, AValuePostedForAStepDeletedBeforeTheEditThreadRunsIsDropped)
{
    RecordingRig rig;
    FixedModStepSeqLane& lane = rig.AddSeq({0, 0}, StepSeqStep::ValueContinuous, FixedModLaneGlide::TransitionStep, 0);
    rig.Begin();
    lane.StartRecording(0, 0.8f);
    rig.NextStep();
    ASSERT_EQ(lane.GetLastStepIndex(), 1);
    // Step 1 goes before the edit thread runs: its task finds no object.
    lane.GetStepList().SetNumChildObjects(1);
    {
        EditThread thread(rig.Fifo());
        ASSERT_TRUE(thread.StartThread());
        thread.Wake();
        const auto deadline = std::chrono::steady_clock::now() + Calliven::Testing::PatientWaitLimit();
        while (rig.Fifo().HasPendingTransactions() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Joined: a task it took has finished.
        thread.StopThread();
    }
    EXPECT_FALSE(rig.Fifo().HasPendingTransactions());
    EXPECT_EQ(RecordingRig::Values(lane), (std::vector<int>{0}));
    // The lane goes on over the step that is left.
    for (int i = 0; i < 250; ++i)
        rig.Next();
    EXPECT_EQ(lane.GetRecordingState(), MultiLaneStepSequencerSubRateParams::Recording);
}
} // namespace Calliven::Testing
