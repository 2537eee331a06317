// The fixed-mod pitch lanes under a running generator, writing the step-generator pitch offset
// of a real voice whose "Off"-model patch hands out the pitch block: glides, "Use Step's
// Setting", shape before scale, the scale degree (negative pitches too), rests and a disabled
// output, Zel 4100 rest and tie steps, the tune term, missing voices or blocks, stored forms
// and an allocation-free tick.
#include "FixedModLaneSupport.h"
#include "VoiceModelTestKit.h"

#include "SubRate/Components/PitchMod/PitchModBase.h"
#include "SubRate/Components/RhythmicStepGenerator/FixedModPitchLanes.h"
#include "Voice/Voice.h"

#include <gtest/gtest.h>

namespace Calliven::Testing
{
namespace
{
/** An "Off"-model patch that hands out the test's pitch block (or none). */
class PitchBlockPatch : public ProgramPatchOff
{
  public:
    using ProgramPatchOff::ProgramPatchOff;
    // The patch answers with the same block for whichever voice asks, and passes a null block on
    // as it is, which is how a test plays a patch that has none.
    VoicePitchModSubRateParams* AccessVoicePitchModSubRateParams(const Voice*) override { return mBlock; }
    VoicePitchModSubRateParams* mBlock = nullptr;
};

/** The value lane rig with voice 0 in lane 0, playing note 60 on the patch. */
struct PitchRig : ValueLaneRig
{
    // The members below are built before this body runs, so it can link them by address. The voice
    // is given the address of the record, not its content, so a test may still change the note or
    // the patch's block before it calls Begin.
    explicit PitchRig(int timingSteps = 1) : ValueLaneRig(timingSteps)
    {
        patch.mBlock = &pitch;
        record.mProgramPatch = &patch;
        record.mNoteOn = MidiMessage(MidiMessage::NoteOn, 1, 60, 100);
        voice.SetInitialState(&record);
        voice.SetState(Voice::kSounding);
        voices.mLaneVoices[0] = &voice;
    }

    /** A lane of class L (type) with one step per transpose, walking them endlessly. */
    template <typename L = FixedModPitchLane>
    L& AddPitch(const std::vector<int>& transposes, int smoothing, int type = LaneTypeFixedModPitch)
    {
        // The step count has to be set before the loop below, which fetches each step by index to
        // give it its transpose.
        L& lane = AddLane<L>(type);
        const int count = static_cast<int>(transposes.size());
        lane.GetStepList().SetNumChildObjects(count);
        WalkAll(lane, count);
        for (int i = 0; i < count; ++i)
            Set(lane.GetStepList().GetStep(i)->GetTranspose(), transposes[static_cast<std::size_t>(i)]);
        Set(lane.GetStepSmoothing(), smoothing);
        return lane;
    }
    // Runs the lane's tick alone at a gate fraction the test picks. The generator does not tick,
    // so no step change can happen and a glide can be looked at exactly half way.
    template <typename L> void TickAt(L& lane, float gateFraction)
    {
        block->mTiming.mGateProgress = gateFraction;
        lane.ProcessSubRate(&voices, 0, block);
    }
    float Offset() const { return pitch.mStepGeneratorPitchOffset.GetLane(0); }

    // Declaration order matters here: the patch takes the address of the program and the voice
    // that of the vector, so each must be declared after what it points to. Destruction runs the
    // other way round, so the voice goes before its record.
    FakeProgram program{context};
    PitchBlockPatch patch{VoiceModelManager::GetInstance()->GetVoiceModelAt(0), &program};
    VoicePitchModSubRateParams pitch;
    SoundingVoiceVector vector;
    VoiceInitialState record;
    Voice voice{&vector, 0};
};
} // namespace

TEST(FixedModPitchLane, GlidesFromZeroToTwelveByTheirCurvesAndHoldTheTarget)
{
    struct Case
    {
        int transition;
        float atHalf;
    };
    // Half way through the gate the linear curve has covered 0.5 of the 12 semitones (6), the
    // exponential one a quarter (3) and the logarithmic one three quarters (9).
    for (const Case& c : {Case{Glide::TransitionLinear, 6.0f}, Case{Glide::TransitionExp, 3.0f},
                          Case{Glide::TransitionLog, 9.0f}})
    {
        PitchRig rig;
        rig.AddGate(50);
        FixedModPitchLane& lane = rig.AddPitch({0, 12}, c.transition);
        rig.Begin();
        EXPECT_EQ(rig.Offset(), 0.0f);
        rig.TickAt(lane, 0.5f);
        EXPECT_EQ(rig.Offset(), c.atHalf) << c.transition;
        for (int i = 0; i < 99; ++i)
        {
            rig.Next();
            // The gate is 50 % of a 100-tick step, so the glide arrives around tick 50. Checking
            // from tick 56 leaves a small margin and then demands exactly 12 for the rest of the
            // step.
            if (rig.ticks > 55)
            {
                ASSERT_EQ(rig.Offset(), 12.0f) << c.transition << " tick " << rig.ticks;
            }
        }
        rig.Next();
        // The first step set up by Begin counts as one change and the move to the second step as
        // the other. The offset could not show this, because the second step starts on the same 12
        // that the glide was holding.
        EXPECT_EQ(rig.block->mStepChangeCount, 2);
    }
}

TEST(FixedModPitchLane, StepJumpsAtEachStepChangeAndUseStepsSettingFollowsTheStep)
{
    PitchRig rig;
    rig.AddPitch({0, 12, -5}, Glide::TransitionStep);
    rig.Begin();
    std::vector<float> heard;
    for (int i = 0; i < 300; ++i)
    {
        rig.Next();
        // Only changes of the offset are kept. A glide would leave in-between values in the list,
        // so the exact comparison below also proves that the pitch jumps.
        if (heard.empty() || heard.back() != rig.Offset())
            heard.push_back(rig.Offset());
    }
    // At 100 ticks a step, 300 ticks pass through all three steps, and the last 0 is the sequence
    // coming back to its first step.
    EXPECT_EQ(heard, (std::vector<float>{0.0f, 12.0f, -5.0f, 0.0f}));

    // "Use Step's Setting": the first step is of type "Step" and does not glide; the second,
    // "Linear", does.
    PitchRig other;
    FixedModPitchLane& lane = other.AddPitch({0, 12}, kUseStepsSetting);
    TimingRig::Set(lane.GetStepList().GetStep(1)->GetStepTransitionType(), Glide::TransitionLinear);
    other.Begin();
    // Step 0 is playing, and the glide away from a step follows that step's own type. The "Linear"
    // of step 1 therefore has no effect yet and the offset stays 0.
    other.TickAt(lane, 0.5f);
    EXPECT_EQ(other.Offset(), 0.0f);
    TimingRig::Set(lane.GetStepList().GetStep(0)->GetStepTransitionType(), Glide::TransitionLinear);
    // Now that the playing step is "Linear" too, the same gate fraction gives half of 12. The
    // changed type takes effect at the next tick, without a step change.
    other.TickAt(lane, 0.5f);
    EXPECT_EQ(other.Offset(), 6.0f);
}

TEST(FixedModPitchLane, TheScaleAddsTheOffsetOfTheDegreeOfTheShapedPitch)
{
    // Step +1, base key 0, note 60: degree (1 + 60) mod 12 = 1 of every scale.
    for (int scale = 0; scale < PitchLaneScales::kNumChromaticScaleTypes; ++scale)
    {
        PitchRig rig;
        FixedModPitchLane& lane = rig.AddPitch({1}, Glide::TransitionStep);
        TimingRig::Set(lane.GetUseScale(), 1);
        TimingRig::Set(lane.GetScaleType(), scale);
        rig.Begin();
        // The scale's offset is added to the transpose instead of replacing it, so the expected
        // value is 1 plus the table entry.
        EXPECT_EQ(rig.Offset(), 1.0f + static_cast<float>(PitchLaneScales::GetOffset(scale, 1))) << scale;
    }

    // Negative pitches index 0..11: -13 on note 60 is degree 11; -24 with base key 11 on note 0
    // is degree (-24 - 11) mod 12 = 1.
    struct Case
    {
        int transpose, note, baseKey, degree;
    };
    // The sums are -13 + 60 = 47, which leaves 11; -24 + 0 - 11 = -35, which is 1 after adding 36;
    // and -1, which is 11 after adding 12. The % operator of C++ would give -11 and -1 for the
    // last two, which are no valid degrees.
    for (const Case& c : {Case{-13, 60, 0, 11}, Case{-24, 0, 11, 1}, Case{-1, 0, 0, 11}})
    {
        PitchRig rig;
        rig.record.mNoteOn = MidiMessage(MidiMessage::NoteOn, 1, c.note, 100);
        FixedModPitchLane& lane = rig.AddPitch({c.transpose}, Glide::TransitionStep);
        TimingRig::Set(lane.GetUseScale(), 1);
        TimingRig::Set(lane.GetBaseKey(), c.baseKey);
        TimingRig::Set(lane.GetScaleType(), PitchLaneScales::ScaleMajor);
        rig.Begin();
        EXPECT_EQ(rig.Offset(), static_cast<float>(c.transpose + PitchLaneScales::GetOffset(PitchLaneScales::ScaleMajor,
                                                                                              c.degree)))
            << c.transpose;
    }

    // "Use Shape" scales step pitch plus glide before the scale: a glide 0 -> 12 at half way
    // is +6, shaped by 0.5 it is +3, and degree 3 (not 6) chooses the offset.
    int scale = 0;
    // Looks for a scale whose offsets at degrees 3 and 6 differ. With equal offsets the check at
    // the end could not tell whether the shaped or the unshaped pitch had chosen the degree.
    while (scale < PitchLaneScales::kNumChromaticScaleTypes &&
           PitchLaneScales::GetOffset(scale, 3) == PitchLaneScales::GetOffset(scale, 6))
        ++scale;
    // If no scale told the two degrees apart, the loop would end one past the last scale type, and
    // the test must stop before using that number.
    ASSERT_LT(scale, PitchLaneScales::kNumChromaticScaleTypes);
    PitchRig rig;
    FixedModPitchLane& lane = rig.AddPitch({0, 12}, Glide::TransitionLinear);
    TimingRig::Set(lane.GetUseShape(), 1);
    TimingRig::Set(lane.GetUseScale(), 1);
    TimingRig::Set(lane.GetScaleType(), scale);
    rig.Begin();
    rig.block->mShapeLevel = 0.5f;
    rig.TickAt(lane, 0.5f);
    // The shaped pitch of 3 on note 60 makes 63, and 63 mod 12 is degree 3. The unshaped 6 would
    // have made 66, which is degree 6.
    EXPECT_EQ(rig.Offset(), 3.0f + static_cast<float>(PitchLaneScales::GetOffset(scale, 3)));
}

TEST(FixedModPitchLane, ARestOrADisabledOutputGivesZeroWhileThePositionFollows)
{
    for (bool rest : {true, false})
    {
        PitchRig rig(2);
        if (rest)
            TimingRig::Set(rig.Step(0).GetStepType(), TimingStep::StepRest);
        else
            rig.generator.mOutputEnabled = false;
        FixedModPitchLane& lane = rig.AddPitch({7, 5}, Glide::TransitionLinear);
        // The marker 99 shows that the zero is really written: an offset that was merely left
        // alone would still read 99.
        rig.pitch.mStepGeneratorPitchOffset.SetLane(0, 99.0f);
        rig.Begin();
        EXPECT_EQ(rig.Offset(), 0.0f) << rest;
        rig.Next();
        EXPECT_EQ(rig.Offset(), 0.0f) << rest;
        const LaneSequencePositionData* position = rig.block->GetPosition(lane.GetPositionSlot());
        // Positions hold the pitch in 1/65536 semitone, so step 7 is stored as 458752 even while
        // the voice hears 0.
        EXPECT_EQ(position->mStartValue, 7.0f * 65536.0f);
        while (rig.ticks < 101)
            rig.Next();
        EXPECT_EQ(position->mStartValue, 5.0f * 65536.0f);
        // The second timing step is no rest: it sounds, just setting off towards 7 (unless the
        // output is disabled).
        if (rest)
        {
            // The glide from 5 to 7 is 2 semitones over about 100 ticks, or 0.02 a tick, so 0.05
            // leaves room for the first two ticks of the step.
            EXPECT_NEAR(rig.Offset(), 5.0f, 0.05f);
        }
        else
        {
            EXPECT_EQ(rig.Offset(), 0.0f);
        }
    }
}

TEST(FixedModZel4100PitchLane, RestAndTieStepsSoundLikeNoteSteps)
{
    PitchRig rig;
    auto& lane = rig.AddPitch<FixedModZel4100PitchLane>({3, 8, -2}, Glide::TransitionStep,
                                                       LaneTypeFixedModPitchZel4100);
    EXPECT_EQ(lane.GetLaneTypeName(), "Fixed Mod Pitch Lane ");
    // A rest that silenced the lane would give 0 instead of 8, and a tie that held the step before
    // it would give 8 instead of -2, so each expected value rules out the special treatment.
    lane.GetStepList().GetStep(1)->SetStepType(VellProtocolMessage::PITCH_SEQUENCER_STEP_TYPE_REST);
    lane.GetStepList().GetStep(2)->SetStepType(VellProtocolMessage::PITCH_SEQUENCER_STEP_TYPE_TIE);
    rig.Begin();
    EXPECT_EQ(rig.Offset(), 3.0f);
    for (float expected : {8.0f, -2.0f})
    {
        // The step change count is the generator's own, so the loop needs no knowledge of the step
        // length. It ends only because the timing lane keeps moving on.
        const int before = rig.block->mStepChangeCount;
        while (rig.block->mStepChangeCount == before)
            rig.Next();
        EXPECT_EQ(rig.Offset(), expected);
    }
}

TEST(FixedModPitchLane, TheTuneTermTruncatesTowardZeroAndSaturates)
{
    // The term is hundredths of a semitone in 1/65536 units: 99 * 65536 / 100 = 64880.64. Cutting
    // toward zero gives the same size for both signs, where rounding down would make the negative
    // one -64881.
    EXPECT_EQ(FixedModPitch::TuneTerm(-99), -64880);
    EXPECT_EQ(FixedModPitch::TuneTerm(99), 64880);
    EXPECT_EQ(FixedModPitch::TuneTerm(-50), -32768);
    EXPECT_EQ(FixedModPitch::TuneTerm(2147483647), 2147483647);
    // The smallest int is written as a difference because 2147483648 does not fit an int, so a
    // plain minus sign in front of it would give a wider type.
    EXPECT_EQ(FixedModPitch::TuneTerm(-2147483647 - 1), -2147483647 - 1);

    PitchRig rig;
    FixedModPitchLane& lane = rig.AddPitch({2}, Glide::TransitionStep);
    TimingRig::Set(lane.GetStepList().GetStep(0)->GetTune(), -99);
    rig.Begin();
    // 131072 - 64880 = 66192, which is about 1.01 semitones. The float holds this whole number and
    // its division by a power of two exactly, so the comparison needs no tolerance.
    EXPECT_EQ(rig.Offset(), (2.0f * 65536.0f - 64880.0f) / 65536.0f);
}

TEST(FixedModPitchLane, WithoutAVoiceItsRecordOrAPitchBlockNothingIsWritten)
{
    // Each round removes one link of the chain from voice lane to record to pitch block: first the
    // voice, then its record, then the block that the patch hands out.
    for (int missing = 0; missing < 3; ++missing)
    {
        PitchRig rig;
        if (missing == 0)
            rig.voices.mLaneVoices[0] = nullptr;
        else if (missing == 1)
            rig.voice.SetInitialState(nullptr);
        else
            rig.patch.mBlock = nullptr;
        rig.AddPitch({4, 9}, Glide::TransitionLog);
        rig.pitch.mStepGeneratorPitchOffset.SetLane(0, 99.0f);
        rig.Begin();
        for (int i = 0; i < 250; ++i)
            rig.Next();
        // Unlike a rest, which writes 0, a missing link leaves the offset as it was. The 250 ticks
        // include step changes as well as plain glide ticks, so both are covered.
        EXPECT_EQ(rig.Offset(), 99.0f) << missing;
    }
}

TEST(FixedModPitchLane, StoreAndRecallThroughTheLaneSlot)
{
    PitchRig rig;
    FixedModPitchLane& plain = rig.AddPitch({5, -7}, Glide::TransitionExp);
    TimingRig::Set(plain.GetUseShape(), 1);
    TimingRig::Set(plain.GetUseScale(), 1);
    TimingRig::Set(plain.GetBaseKey(), 9);
    TimingRig::Set(plain.GetScaleType(), PitchLaneScales::ScalePersian);
    auto& zel = rig.AddPitch<FixedModZel4100PitchLane>({1, 2, 3}, Glide::TransitionLog, LaneTypeFixedModPitchZel4100);
    zel.GetStepList().GetStep(2)->SetStepType(VellProtocolMessage::PITCH_SEQUENCER_STEP_TYPE_TIE);

    VellProtocolMessage::RhythmicStepGeneratorLane plainMessage, zelMessage;
    RhythmicStepGeneratorLaneList& list = rig.generator.GetLaneList();
    list.GetSlot(0)->Store(plainMessage);
    list.GetSlot(1)->Store(zelMessage);
    ASSERT_TRUE(plainMessage.has_fixed_mod_pitch());
    ASSERT_TRUE(zelMessage.has_fixed_mod_zel4100_pitch());
    EXPECT_EQ(plainMessage.fixed_mod_pitch().scale_type().value(), VellProtocolMessage::SCALE_TYPE_PERSIAN);

    PitchRig other;
    // The two gate lanes give slots 0 and 1 something to recall into. Recall has to turn each
    // slot's lane into the type named by the message, which the casts below check.
    other.AddGate(100);
    other.AddGate(100);
    RhythmicStepGeneratorLaneList& otherList = other.generator.GetLaneList();
    otherList.GetSlot(0)->Recall(plainMessage);
    otherList.GetSlot(1)->Recall(zelMessage);
    auto* plainBack = dynamic_cast<FixedModPitchLane*>(otherList.GetSlot(0)->GetLane());
    auto* zelBack = dynamic_cast<FixedModZel4100PitchLane*>(otherList.GetSlot(1)->GetLane());
    ASSERT_NE(plainBack, nullptr);
    ASSERT_NE(zelBack, nullptr);
    EXPECT_EQ(plainBack->GetUseShape().GetRawValue(), 1);
    EXPECT_EQ(plainBack->GetStepSmoothing().GetRawValue(), Glide::TransitionExp);
    EXPECT_EQ(plainBack->GetUseScale().GetRawValue(), 1);
    EXPECT_EQ(plainBack->GetBaseKey().GetRawValue(), 9);
    EXPECT_EQ(plainBack->GetScaleType().GetRawValue(), PitchLaneScales::ScalePersian);
    ASSERT_EQ(plainBack->GetNumSteps(), 2);
    EXPECT_EQ(plainBack->GetStepList().GetStep(1)->GetTranspose().GetRawValue(), -7);
    ASSERT_EQ(zelBack->GetNumSteps(), 3);
    EXPECT_EQ(zelBack->GetStepSmoothing().GetRawValue(), Glide::TransitionLog);
    EXPECT_EQ(zelBack->GetStepList().GetStep(2)->GetStepType(), VellProtocolMessage::PITCH_SEQUENCER_STEP_TYPE_TIE);
}

TEST(FixedModPitchLane, TenThousandTicksWithShapeAndScaleAllocateNothing)
{
    PitchRig rig(3);
    rig.AddGate(70);
    FixedModPitchLane& lane = rig.AddPitch({0, 12, -7, 5}, Glide::TransitionExp);
    TimingRig::Set(lane.GetUseShape(), 1);
    TimingRig::Set(lane.GetUseScale(), 1);
    TimingRig::Set(lane.GetScaleType(), PitchLaneScales::ScaleBlues);
    auto& zel = rig.AddPitch<FixedModZel4100PitchLane>({3, -3}, Glide::TransitionLog, LaneTypeFixedModPitchZel4100);
    TimingRig::Set(zel.GetUseScale(), 1);
    rig.Begin();
    // These ticks run before the count is taken, so anything allocated once at the start is not
    // charged to the steady run.
    for (int i = 0; i < 500; ++i)
        rig.Next();
    const std::uint64_t before = GetAllocationCount();
    for (int i = 0; i < 10000; ++i)
        rig.Next();
    EXPECT_EQ(GetAllocationCount() - before, 0u);
    // At about 100 ticks a step, 10500 ticks give some 105 changes. The check makes sure that the
    // measured run contained step changes and not just glide ticks.
    EXPECT_GT(rig.block->mStepChangeCount, 90);
}
} // namespace Calliven::Testing
