// The fixed-mod sequence lanes on a multi-lane block under a running generator: random ranges,
// numbers drawn ahead for a glide, the glide curves, rests and a disabled output, the Zel 4100
// lane's quantization and ramp slot, the output slot rule, stored forms and an allocation-free
// tick.
#include "FixedModLaneSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace Calliven::Testing
{
namespace
{
/** The lane's tick at a gate fraction the test chooses. */
template <typename L> void TickAt(FixedModRig& rig, L& lane, float gateFraction)
{
    // The fraction is set by hand and only the lane ticks. A tick of the generator would move the
    // timing on and replace the fraction.
    rig.host.mTiming.mGateProgress = gateFraction;
    lane.ProcessSubRate(&rig.voices, 0, rig.block);
}
} // namespace

TEST(FixedModStepSeqLane, RandomModesAtValue100StayWithinTheirRanges)
{
    for (int mode : {StepSeqStep::ValueRandomUnipolar, StepSeqStep::ValueRandomBipolar})
    {
        FixedModRig rig(1);
        rig.AddSeq({100}, mode, Glide::TransitionStep);
        rig.Begin();
        // Both extremes start from the first draw. Starting them from 0 would let the unipolar
        // check for a low value pass without a single small draw.
        float low = rig.Slot(0), high = rig.Slot(0);
        for (int i = 0; i < 300; ++i)
        {
            rig.NextStep();
            low = std::min(low, rig.Slot(0));
            high = std::max(high, rig.Slot(0));
        }
        const bool bipolar = mode == StepSeqStep::ValueRandomBipolar;
        // At value 100 the drawn number is scaled by 1, so the limits of the draw are also the
        // limits of the slot.
        EXPECT_GE(low, bipolar ? -1.0f : 0.0f) << mode;
        EXPECT_LE(high, 1.0f) << mode;
        // The draws spread over the range.
        EXPECT_LT(low, bipolar ? -0.8f : 0.1f) << mode;
        // For even draws the chance that 301 unipolar numbers all miss the top tenth is 0.9 to the
        // power 301, about 2 in 10^14, so the check does not fail by bad luck.
        EXPECT_GT(high, 0.9f) << mode;
    }
}

TEST(FixedModStepSeqLane, AGlideTowardsARandomStepDrawsAheadAndTheStepChangeUsesThatNumber)
{
    for (int mode : {StepSeqStep::ValueRandomUnipolar, StepSeqStep::ValueRandomBipolar})
    {
        FixedModRig rig(1);
        FixedModStepSeqLane& lane = rig.AddSeq({0, 80}, StepSeqStep::ValueContinuous, Glide::TransitionLinear);
        // Only step 1 is random. Step 0 stays at a plain 0, so during the glide the slot holds
        // nothing but the covered share of the target.
        TimingRig::Set(lane.GetStepList().GetStep(1)->GetValueMode(), mode);
        rig.Begin();
        // Setting up the first step draws nothing ahead. The number is drawn by the first tick
        // that glides, which is the next one.
        EXPECT_EQ(rig.host.mDrawnAheadFlag[0], 0.0f);
        rig.Next();
        ASSERT_EQ(rig.host.mDrawnAheadFlag[0], 1.0f) << mode;
        const float drawn = rig.host.mDrawnAheadNumber[0];
        for (int i = 0; i < 60; ++i)
            rig.Next();
        // Drawn once per step: the glide keeps aiming at the same value.
        EXPECT_EQ(rig.host.mDrawnAheadNumber[0], drawn);
        // The target is the step's 80 % times the drawn number. With a draw of 0.5 and a gate
        // progress of 0.6, the slot holds 0.8 * 0.5 * 0.6 = 0.24.
        EXPECT_NEAR(rig.Slot(0), 0.8f * drawn * rig.host.mTiming.mGateProgress, 1e-6f);

        rig.NextStep();
        // The step change plays exactly the value the glide aimed at.
        const LaneSequencePositionData* position = rig.host.GetPosition(lane.GetPositionSlot());
        // Compared without a tolerance, because a second draw or a different calculation at the
        // step change would be heard as a jump at the end of the glide.
        EXPECT_EQ(position->mStartValue, 0.8f * drawn) << mode;
        // The current factor keeps the bare number, without the 80 % of the step, so that a later
        // sample-and-hold step can use it.
        EXPECT_EQ(rig.host.mCurrentFactor[0], drawn) << mode;
        // The step change uses up the number. A flag left set would make the next glide aim at an
        // old draw.
        EXPECT_EQ(rig.host.mDrawnAheadFlag[0], 0.0f);
        EXPECT_EQ(lane.GetLastStepIndex(), 1);
    }
}

TEST(FixedModStepSeqLane, GlideCurvesCoverTheirShareAndHoldTheTargetOnceThePulseWidthElapsed)
{
    struct Case
    {
        int transition;
        float atHalf;
    };
    // The glide covers 0 to 1, so the expected values are the shares themselves: a half, a quarter
    // and three quarters at half the gate.
    for (const Case& c : {Case{Glide::TransitionLinear, 0.5f}, Case{Glide::TransitionExp, 0.25f},
                          Case{Glide::TransitionLog, 0.75f}})
    {
        FixedModRig rig(1);
        rig.AddGate(50);
        FixedModStepSeqLane& lane = rig.AddSeq({0, 100}, StepSeqStep::ValueContinuous, c.transition);
        rig.Begin();
        TickAt(rig, lane, 0.5f);
        EXPECT_FLOAT_EQ(rig.Slot(0), c.atHalf) << c.transition;
        // A 100-tick step with a 50 % gate: from tick 50 on the fraction is 1.
        for (int i = 0; i < 99; ++i)
        {
            rig.Next();
            if (rig.ticks > 55)
            {
                ASSERT_EQ(rig.Slot(0), 1.0f) << c.transition << " tick " << rig.ticks;
            }
        }
    }
    // "Use Step's Setting" follows each step's own transition ("Step": no glide).
    FixedModRig rig(1);
    FixedModStepSeqLane& lane = rig.AddSeq({20, 100}, StepSeqStep::ValueContinuous, kUseStepsSetting);
    rig.Begin();
    TickAt(rig, lane, 0.5f);
    EXPECT_FLOAT_EQ(rig.Slot(0), 0.2f);
    TimingRig::Set(lane.GetStepList().GetStep(0)->GetStepTransitionType(), Glide::TransitionLinear);
    TickAt(rig, lane, 0.5f);
    // The glide starts at 0.2 and has 0.8 to go, so half way it stands at 0.2 + 0.5 * 0.8 = 0.6.
    // The type that counts is that of the step being left, here step 0.
    EXPECT_FLOAT_EQ(rig.Slot(0), 0.6f);
}

TEST(FixedModStepSeqLane, AGlideTowardsASampleAndHoldStepHeadsForTheCurrentFactor)
{
    FixedModRig rig(1);
    FixedModStepSeqLane& lane = rig.AddSeq({0, -100}, StepSeqStep::ValueContinuous, Glide::TransitionLinear);
    TimingRig::Set(lane.GetStepList().GetStep(1)->GetValueMode(), StepSeqStep::ValueSampleAndHold);
    rig.Begin();
    // Another lane of the generator left its factor (the fields are shared per voice lane).
    rig.host.mCurrentFactor[0] = 0.8f;
    TickAt(rig, lane, 0.5f);
    // Half way from 0 to the factor 0.8 is 0.4. The -100 of the sample-and-hold step plays no
    // part: as a target it would have given -0.5.
    EXPECT_FLOAT_EQ(rig.Slot(0), 0.4f);
}

TEST(FixedModStepSeqLane, RestsAndADisabledOutput)
{
    struct Case
    {
        int transition;
        bool rest;
        bool enabled;
        float expected; // at gate fraction 0.5, steps 50 % and 100 %
    };
    // A rest silences the lane with and without a glide. A disabled output silences the gliding
    // lane, while a lane on "Step" still writes its 0.5 in the tick. The sounding glide gives 0.5
    // + 0.5 * (1 - 0.5) = 0.75.
    const Case cases[] = {
        {Glide::TransitionStep, true, true, 0.0f},     {Glide::TransitionStep, true, false, 0.0f},
        {Glide::TransitionStep, false, false, 0.5f},   {Glide::TransitionStep, false, true, 0.5f},
        {Glide::TransitionLinear, true, true, 0.0f},   {Glide::TransitionLinear, false, false, 0.0f},
        {Glide::TransitionLinear, false, true, 0.75f},
    };
    for (const Case& c : cases)
    {
        FixedModRig rig(1);
        if (c.rest)
            TimingRig::Set(rig.Step(0).GetStepType(), TimingStep::StepRest);
        rig.generator.mOutputEnabled = c.enabled;
        FixedModStepSeqLane& lane = rig.AddSeq({50, 100}, StepSeqStep::ValueContinuous, c.transition);
        rig.Begin();
        // This is the value left by Begin, before the single tick below. Here the disabled output
        // gives 0 for both transitions, so the "Step" lane differs between Begin and the tick that
        // follows.
        EXPECT_EQ(rig.Slot(0), c.rest || !c.enabled ? 0.0f : 0.5f);
        TickAt(rig, lane, 0.5f);
        EXPECT_FLOAT_EQ(rig.Slot(0), c.expected) << c.transition << c.rest << c.enabled;
        // The position still follows the steps.
        rig.NextStep();
        EXPECT_EQ(lane.GetLastStepIndex(), 1);
    }
}

TEST(FixedModStepSeqLane, UseShapeScalesTheValue)
{
    FixedModRig rig(1);
    FixedModStepSeqLane& lane = rig.AddSeq({40, 100}, StepSeqStep::ValueContinuous, Glide::TransitionStep);
    TimingRig::Set(lane.GetUseShape(), 1);
    rig.Begin();
    rig.host.mShapeLevel = 0.5f;
    TickAt(rig, lane, 0.3f);
    // 40 % times the shape level 0.5 is 0.2. The gate fraction of 0.3 has no influence, since a
    // "Step" transition does not glide.
    EXPECT_FLOAT_EQ(rig.Slot(0), 0.2f);
}

TEST(FixedModZel4100SeqLane, QuantizesPerSlotWithHalvesAwayFromZero)
{
    FixedModRig rig(1);
    // The quantize flag belongs to one slot, while the scale is a single value of the block.
    rig.host.mQuantize[1] = true;
    rig.host.mQuantizeScale = 12.0f;
    rig.AddZel({50, 54, 55, -4}, Glide::TransitionStep, 1);
    rig.Begin();
    std::vector<float> played{rig.Slot(1)};
    for (int i = 0; i < 3; ++i)
    {
        rig.NextStep();
        // The slot three above the lane's own is its ramp slot, so a lane on slot 1 also writes
        // slot 4.
        played.push_back(rig.Slot(1));
        // Without a transition the slot three above holds the same value.
        EXPECT_EQ(rig.Slot(4), rig.Slot(1));
    }
    // The values times 12 are 6, 6.48, 6.6 and -0.48, which round to 6, 6, 7 and 0. The result
    // stays in scale steps and is not divided by 12 again.
    EXPECT_EQ(played, (std::vector<float>{6.0f, 6.0f, 7.0f, 0.0f}));
    // Slot 0 has no quantize flag: plain values.
    EXPECT_EQ(FixedModZel4100SeqLane::Quantize(0.55f, rig.host, 0), 0.55f);
}

TEST(FixedModZel4100SeqLane, OnARestBothSlotsGetZeroWithoutATransitionAndTheRampGoesOnWithOne)
{
    for (int transition : {Glide::TransitionStep, Glide::TransitionExp})
    {
        FixedModRig rig(1);
        TimingRig::Set(rig.Step(0).GetStepType(), TimingStep::StepRest);
        rig.AddZel({20, 100}, transition);
        rig.Begin();
        // Forty ticks into a 100-tick step the ramp is well under way, yet still far from its
        // target, so a stuck ramp and a finished one would both be noticed.
        for (int i = 0; i < 40; ++i)
            rig.Next();
        EXPECT_EQ(rig.Slot(0), 0.0f) << transition;
        const auto& timing = rig.host.mTiming;
        const float q = FixedModZel4100SeqLane::RampShare(timing.mGateRemaining, timing.mGateLength);
        // The ramp runs from 0.2 to 1.0 along a straight line, even though the transition is
        // exponential: a share of 0.4 gives 0.2 + 0.4 * 0.8 = 0.52. The rest mutes slot 0 but not
        // this ramp.
        EXPECT_FLOAT_EQ(rig.Slot(3), transition == Glide::TransitionStep ? 0.0f : 0.2f + q * 0.8f) << transition;
        if (transition != Glide::TransitionStep)
        {
            // Without this check, a share close to 0 would let a ramp that never left 0.2 pass as
            // correct.
            EXPECT_GT(q, 0.3f);
        }
    }
}

TEST(FixedModZel4100SeqLane, TheRampShareOfAZeroPulseWidthIsOne)
{
    // Zero, negative and NaN widths all count as an elapsed pulse. NaN needs its own case because
    // each ordered comparison with it is false, so a plain test for "not above zero" would let it
    // through.
    EXPECT_EQ(FixedModZel4100SeqLane::RampShare(0.0f, 0.0f), 1.0f);
    EXPECT_EQ(FixedModZel4100SeqLane::RampShare(5.0f, -3.0f), 1.0f);
    EXPECT_EQ(FixedModZel4100SeqLane::RampShare(0.0f, std::nanf("")), 1.0f);
    // With the whole width of 100 still to go the share is already 0.01, one tick's worth, and not
    // 0. The tolerance is there because 0.01 has no exact binary form.
    EXPECT_NEAR(FixedModZel4100SeqLane::RampShare(100.0f, 100.0f), 0.01f, 1e-7f);
    EXPECT_EQ(FixedModZel4100SeqLane::RampShare(0.0f, 100.0f), 1.0f);

    // A 0 % gate step under a running generator: the ramp slot stays a number.
    FixedModRig rig(1);
    rig.AddGate(0);
    rig.AddZel({0, 100}, Glide::TransitionLinear);
    rig.Begin();
    for (int i = 0; i < 250; ++i)
    {
        rig.Next();
        ASSERT_TRUE(std::isfinite(rig.Slot(3))) << rig.ticks;
    }
}

TEST(FixedModSequenceLanes, WithoutAHostBlockOrAValidSlotNothingIsWritten)
{
    struct Case
    {
        int type;
        int slot;
        bool plainSelf;
    };
    // -1 is the "no slot" of a fresh lane, and 4 lies beyond the slots that a lane may be given.
    // Slot 2 is refused for the Zel lane only. The cases with a valid slot have a plain self
    // pointer, so the missing host block alone must stop the write.
    const Case cases[] = {
        {LaneTypeFixedModStepSequencer, -1, false}, {LaneTypeFixedModStepSequencer, 4, false},
        {LaneTypeFixedModStepSequencer, -5, false}, {LaneTypeFixedModStepSequencer, 0, true},
        {LaneTypeFixedModZel4100Sequencer, -1, false}, {LaneTypeFixedModZel4100Sequencer, 2, false},
        {LaneTypeFixedModZel4100Sequencer, 4, false}, {LaneTypeFixedModZel4100Sequencer, -5, false},
        {LaneTypeFixedModZel4100Sequencer, 1, true},
    };
    for (const Case& c : cases)
    {
        FixedModRig rig(2);
        // The marker 7 is a value that these lanes cannot produce, so a written zero shows up as
        // clearly as any other write.
        for (auto& slot : rig.host.mSlotOutputs)
            std::fill(std::begin(slot), std::end(slot), 7.0f);
        std::fill(std::begin(rig.host.mCurrentFactor), std::end(rig.host.mCurrentFactor), 7.0f);
        std::fill(std::begin(rig.host.mRecordingState), std::end(rig.host.mRecordingState), 7);
        if (c.type == LaneTypeFixedModStepSequencer)
        {
            // Random steps would store a current factor and the started recording would store a
            // state if the lane reached the host, which gives the two last loops of checks
            // something to catch.
            FixedModStepSeqLane& lane =
                rig.AddSeq({50, 100}, StepSeqStep::ValueRandomBipolar, Glide::TransitionLog, c.slot);
            lane.StartRecording(0, 0.5f);
        }
        else
        {
            rig.AddZel({50, 100}, Glide::TransitionLog, c.slot);
        }
        if (c.plainSelf)
        {
            // The generator's own vector tick points the self pointer at the plain block.
            rig.state.mSelf = &rig.state;
            rig.block = &rig.state;
        }
        rig.Begin();
        // 450 ticks contain several step changes with glide ticks between them, so neither path
        // may write.
        for (int i = 0; i < 450; ++i)
            rig.Next();
        for (const auto& slot : rig.host.mSlotOutputs)
            for (float value : slot)
                ASSERT_EQ(value, 7.0f) << c.type << " slot " << c.slot;
        for (float value : rig.host.mCurrentFactor)
            ASSERT_EQ(value, 7.0f);
        for (int value : rig.host.mRecordingState)
            ASSERT_EQ(value, 7);
    }
    // A host block whose self pointer is unset is not reached either.
    FixedModRig rig(1);
    // Everything else is valid here, both the slot and the block that the generator runs on, so
    // only the unset self pointer keeps the lane from writing.
    rig.host.mSelf = nullptr;
    rig.AddSeq({50}, StepSeqStep::ValueContinuous, Glide::TransitionStep);
    rig.host.mSlotOutputs[0][0] = 7.0f;
    rig.Begin();
    rig.Next();
    EXPECT_EQ(rig.Slot(0), 7.0f);
}

TEST(FixedModSequenceLanes, StoreAndRecallThroughTheLaneSlot)
{
    FixedModRig rig;
    FixedModStepSeqLane& seq = rig.AddSeq({-30, 0, 70}, StepSeqStep::ValueSampleAndHold, Glide::TransitionExp);
    TimingRig::Set(seq.GetUseShape(), 1);
    FixedModZel4100SeqLane& zel = rig.AddZel({10, 20}, Glide::TransitionLog);
    EXPECT_EQ(seq.GetLaneTypeName(), "Fixed Mod Step Sequence Lane ");
    EXPECT_EQ(zel.GetLaneTypeName(), "Zel 4100 Sequence Lane ");

    VellProtocolMessage::RhythmicStepGeneratorLane seqMessage, zelMessage;
    RhythmicStepGeneratorLaneList& list = rig.generator.GetLaneList();
    list.GetSlot(0)->Store(seqMessage);
    list.GetSlot(1)->Store(zelMessage);
    ASSERT_TRUE(seqMessage.has_fixed_mod_step_seq());
    ASSERT_TRUE(zelMessage.has_fixed_mod_zel4100_seq());
    EXPECT_EQ(seqMessage.fixed_mod_step_seq().steps_size(), 3);
    // The Zel lane's message has no shape setting, while the plain sequence lane's switch is
    // stored and checked after the recall.
    EXPECT_FALSE(zelMessage.fixed_mod_zel4100_seq().has_use_shape());

    FixedModRig other;
    other.AddGate(100);
    other.AddGate(100);
    RhythmicStepGeneratorLaneList& otherList = other.generator.GetLaneList();
    // Each slot holds a gate lane at this point. Recall must replace it with a lane of the type in
    // the message, so the lanes are looked up only afterwards.
    otherList.GetSlot(0)->Recall(seqMessage);
    otherList.GetSlot(1)->Recall(zelMessage);
    auto* seqBack = dynamic_cast<FixedModStepSeqLane*>(otherList.GetSlot(0)->GetLane());
    auto* zelBack = dynamic_cast<FixedModZel4100SeqLane*>(otherList.GetSlot(1)->GetLane());
    ASSERT_NE(seqBack, nullptr);
    ASSERT_NE(zelBack, nullptr);
    EXPECT_TRUE(seqBack->UsesShape());
    EXPECT_EQ(seqBack->GetStepSmoothing().GetRawValue(), Glide::TransitionExp);
    ASSERT_EQ(seqBack->GetNumSteps(), 3);
    EXPECT_EQ(seqBack->GetStepList().GetStep(2)->GetStepValue().GetRawValue(), 70);
    EXPECT_EQ(seqBack->GetStepList().GetStep(0)->GetValueModeIndex(), StepSeqStep::ValueSampleAndHold);
    EXPECT_EQ(zelBack->GetStepSmoothing().GetRawValue(), Glide::TransitionLog);
    EXPECT_EQ(zelBack->GetNumSteps(), 2);
    // A fresh lane has no slot: the host assigns it.
    EXPECT_EQ(seqBack->GetOutputSlot(), -1);

    // Missing fields read back as the defaults; a stored transition outside 0..3 as "Use
    // Step's Setting".
    VellProtocolMessage::RhythmicStepGeneratorLane empty;
    empty.mutable_fixed_mod_step_seq()->mutable_lane_level_step_transition_type()->set_value(9);
    otherList.GetSlot(0)->Recall(empty);
    // The lane is fetched again after the second recall, because the pointer from before it need
    // not be the slot's lane any longer.
    seqBack = dynamic_cast<FixedModStepSeqLane*>(otherList.GetSlot(0)->GetLane());
    ASSERT_NE(seqBack, nullptr);
    EXPECT_FALSE(seqBack->UsesShape());
    EXPECT_EQ(seqBack->GetStepSmoothing().GetRawValue(), kUseStepsSetting);
    EXPECT_EQ(seqBack->GetNumSteps(), 0);
}

TEST(FixedModSequenceLanes, TenThousandTicksAllocateNothing)
{
    FixedModRig rig(3);
    rig.AddGate(70);
    // Random steps with a glide make the measured run include drawing ahead, and the second lane
    // adds quantizing and the ramp slot.
    rig.AddSeq({100, -60, 30, 80}, StepSeqStep::ValueRandomBipolar, Glide::TransitionExp, 0);
    rig.host.mQuantize[1] = true;
    rig.host.mQuantizeScale = 12.0f;
    FixedModZel4100SeqLane& zel = rig.AddZel({50, -20, 90}, Glide::TransitionLog, 1);
    TimingRig::Set(zel.GetStepList().GetStep(1)->GetValueMode(), StepSeqStep::ValueRandomUnipolar);
    rig.Begin();
    // The warm-up keeps one-time allocations of the first ticks out of the count.
    for (int i = 0; i < 500; ++i)
        rig.Next();
    const std::uint64_t before = GetAllocationCount();
    for (int i = 0; i < 10000; ++i)
        rig.Next();
    EXPECT_EQ(GetAllocationCount() - before, 0u);
    // Some 105 step changes are expected in 10500 ticks. Fewer than 91 would mean that the run
    // hardly exercised the step change path.
    EXPECT_GT(rig.host.mStepChangeCount, 90);
}
} // namespace Calliven::Testing
