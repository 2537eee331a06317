// The sample lane on a wave sequencer's voice pair: levels on start, step change and tick,
// the rest and first-step cases, the overrides it hands the oscillator, the pitch-change
// question, blocks and voices that are missing, and allocation-free step changes and ticks.
#include "ModulationTestSupport.h"
#include "RoutingTestSupport.h"
#include "SampleLaneKit.h"

#include "SubRate/Components/Modulator/StepSequencer/StepSequencer.h"
#include "SubRate/Components/RhythmicStepGenerator/TimingLane.h"

#include <gtest/gtest.h>

namespace Calliven::Testing
{
namespace
{
class SampleLaneTest : public ::testing::Test
{
protected:
    SampleLaneTest() { root.AddChildObject(&generator); }
    ~SampleLaneTest() override { root.RemoveChildObject(0, root.GetNumChildObjects(), false); }

    /** The generator's timing lane with one step of the type, current for the block. */
    void TimingStepType(int type)
    {
        TimingLane& timing = generator.GetTimingLane();
        timing.GetStepList().SetNumChildObjects(1);
        Set(timing.GetStepList().GetStep(0)->GetStepType(), type);
        rig.block.mGenerator = &generator;
        rig.block.mTiming.mCurrentTimingStep = 0;
    }

    Context context;
    TestContextRoot root{context, "Root"};
    StepSequencer generator{&root, 1, false};
    SampleLaneRig rig{context};
};

TEST_F(SampleLaneTest, StartingSetsTheOtherVoiceSilentAndTheCurrentOneFullWhateverTheGains)
{
    rig.block.mTiming.mIncomingLevel = 0.3f;
    rig.block.mTiming.mOutgoingLevel = 0.6f;
    for (const bool slave : {false, true})
    {
        SCOPED_TRACE(slave ? "SlaveStart" : "Start");
        rig.patch.mAmp = WaveSeqVoiceAmpSubRateParams{};
        rig.patch.mAmp.mCrossfadeLevel[0] = 0.5f;
        rig.patch.mAmp.mCrossfadeLevel[1] = 0.5f;
        if (slave)
            rig.lane.SlaveStart(nullptr, 0, &rig.block);
        else
            rig.lane.Start(nullptr, 0, &rig.block, true);
        EXPECT_EQ(rig.Level(0), 1.0f);
        EXPECT_EQ(rig.Level(1), 0.0f);
        EXPECT_EQ(rig.patch.mAmp.mLaneMask[0], 0xFFFFFFFFu);
    }
}

TEST_F(SampleLaneTest, AStepChangeFadesFromTheOtherVoiceAndRestartsTheCurrentOne)
{
    Set(rig.Step(0).GetTrim(), -60); // -6.0 dB
    Set(rig.Step(0).GetOctave(), 1);
    Set(rig.Step(0).GetTranspose(), -3);
    Set(rig.Step(0).GetTune(), 25);
    Set(rig.Step(0).GetFixedPitchParameter(), ParameterDescriptorFixedPitchSelect::OnPlusPitchLane);
    TimingStepType(TimingStep::StepNote);
    rig.block.mTiming.mIncomingLevel = 0.25f;

    rig.lane.OnStepChanged(nullptr, 0, &rig.block);

    EXPECT_EQ(rig.Level(1), 1.0f);  // the other voice starts its fade from full
    EXPECT_EQ(rig.Level(0), 0.25f); // the current one at the current-step gain
    EXPECT_EQ(rig.patch.mFlags.mLaneMask[0], 0xFFFFFFFFu);
    EXPECT_EQ(rig.patch.mFlags.mLaneMask[1], 0u);
    EXPECT_EQ(rig.patch.mFilter.mRestarts, 1);
    EXPECT_EQ(rig.patch.mFilter.mLastMask, 0x1);
    ASSERT_EQ(rig.patch.mOscillator.mQuestions, 1);
    const PcmOscInitOverrides& o = rig.patch.mOscillator.mLast;
    EXPECT_EQ(o.mOctave, 1);
    EXPECT_EQ(o.mSemitones, -3);
    EXPECT_EQ(o.mCents, 25);
    EXPECT_NEAR(o.mLevels[0], 0.501f, 0.001f);
    EXPECT_EQ(o.mFixedPitchMode, ParameterDescriptorFixedPitchSelect::OnPlusPitchLane);
    // The restart set the step's pitch offset: 12 - 3 + 0.25 semitones in 16.16.
    EXPECT_EQ(rig.patch.mOscSub.mWaveSequenceOffset[0], static_cast<std::int32_t>(9.25 * 65536));
}

TEST_F(SampleLaneTest, AStepChangeOntoARestSilencesTheOtherVoiceAndRestartsWithTrimZero)
{
    TimingStepType(TimingStep::StepRest);
    rig.patch.mAmp.mCrossfadeLevel[1] = 0.8f;
    rig.lane.OnStepChanged(nullptr, 0, &rig.block);
    EXPECT_EQ(rig.Level(1), 0.0f);
    ASSERT_EQ(rig.patch.mOscillator.mQuestions, 1);
    EXPECT_EQ(rig.patch.mOscillator.mLast.mLevels[0], 0.0f);
    EXPECT_EQ(rig.patch.mOscillator.mLast.mLevels[1], 0.0f);
}

TEST_F(SampleLaneTest, BeforeTheFirstTimingStepAStepChangeOnlyAdjustsTheTrim)
{
    rig.block.mStepChangeCount = 0;
    rig.patch.mOscSub.mWaveSequenceOffset[0] = 1234;
    Set(rig.Step(0).GetTrim(), -60);
    rig.lane.OnStepChanged(nullptr, 0, &rig.block);
    ASSERT_EQ(rig.patch.mOscillator.mQuestions, 1); // the trim adjustment's question
    EXPECT_NEAR(rig.patch.mOscillator.mLast.mLevels[0], 0.501f, 0.001f);
    EXPECT_EQ(rig.patch.mOscSub.mWaveSequenceOffset[0], 1234); // not restarted
    EXPECT_EQ(rig.patch.mFlags.mLaneMask[0], 0u);
    EXPECT_EQ(rig.patch.mFilter.mRestarts, 0);

    // On a rest nothing at all is adjusted.
    TimingStepType(TimingStep::StepRest);
    rig.lane.OnStepChanged(nullptr, 0, &rig.block);
    EXPECT_EQ(rig.patch.mOscillator.mQuestions, 1);
}

TEST_F(SampleLaneTest, OverridesFollowTheLaneAndStepSettings)
{
    TimingStepType(TimingStep::StepNote);
    Set(rig.lane.GetUsePitchLaneForSampleSelect(), 1); // the generator has no pitch lane
    Set(rig.Step(0).GetChannelSelect(), 2);
    rig.lane.OnStepChanged(nullptr, 0, &rig.block);
    EXPECT_EQ(rig.patch.mOscillator.mLast.mSampleSelectOffset, 0.0f);
    EXPECT_EQ(rig.patch.mOscillator.mLast.mStereoChoice, 2);

    rig.Step(0).SetChannelSelectEnabled(false);
    rig.lane.OnStepChanged(nullptr, 0, &rig.block);
    EXPECT_EQ(rig.patch.mOscillator.mLast.mStereoChoice, 0);

    // Each new trim gives its own gain, also after one has been used (-85 dB and below: silent).
    const struct
    {
        int tenthsDb;
        float gain;
    } trims[] = {{-60, 0.501f}, {-60, 0.501f}, {0, 1.0f}, {-850, 0.0f}, {-60, 0.501f}};
    for (const auto& t : trims)
    {
        Set(rig.Step(0).GetTrim(), t.tenthsDb);
        rig.lane.OnStepChanged(nullptr, 0, &rig.block);
        EXPECT_NEAR(rig.patch.mOscillator.mLast.mLevels[0], t.gain, 0.001f) << t.tenthsDb;
    }
}

TEST_F(SampleLaneTest, OnlyFixedPitchOnForbidsPitchChangesDuringTheStep)
{
    const struct
    {
        int fixedPitch;
        bool allowed;
    } cases[] = {{ParameterDescriptorFixedPitchSelect::Original, true},
                 {ParameterDescriptorFixedPitchSelect::Off, true},
                 {ParameterDescriptorFixedPitchSelect::On, false},
                 {ParameterDescriptorFixedPitchSelect::OnPlusPitchLane, true}};
    for (const auto& c : cases)
    {
        Set(rig.Step(0).GetFixedPitchParameter(), c.fixedPitch);
        EXPECT_EQ(rig.lane.AllowPitchChangeDuringCurrentSampleStep(nullptr, 0, &rig.block), c.allowed) << c.fixedPitch;
    }
    // A position past the steps has no step: allowed.
    rig.block.mLanePositions[0].mStepIndex = 7;
    EXPECT_TRUE(rig.lane.AllowPitchChangeDuringCurrentSampleStep(nullptr, 0, &rig.block));
}

TEST_F(SampleLaneTest, TheTickWritesTheCrossfadeGainsAndSilencingZeroesBothVoices)
{
    rig.block.mTiming.mIncomingLevel = 0.25f;
    rig.block.mTiming.mOutgoingLevel = 0.75f;
    rig.block.mCurrentPairIndex = 1;
    rig.lane.ProcessSubRate(nullptr, 0, &rig.block);
    EXPECT_EQ(rig.Level(1), 0.25f);
    EXPECT_EQ(rig.Level(0), 0.75f);

    rig.lane.SilenceVoices(&rig.block);
    EXPECT_EQ(rig.Level(0), 0.0f);
    EXPECT_EQ(rig.Level(1), 0.0f);
}

TEST_F(SampleLaneTest, PlainBlocksMissingVoicesAndMissingBlocksWriteNothing)
{
    // A plain generator block is not cast to a wave sequencer's.
    RhythmicStepGeneratorSubRateParams plain;
    rig.patch.mAmp.mCrossfadeLevel[0] = rig.patch.mAmp.mCrossfadeLevel[1] = 0.5f;
    rig.lane.OnStepChanged(nullptr, 0, &plain);
    rig.lane.Start(nullptr, 0, &plain, true);
    rig.lane.ProcessSubRate(nullptr, 0, &plain);
    rig.lane.SilenceVoices(&plain);
    EXPECT_EQ(rig.Level(0), 0.5f);
    EXPECT_EQ(rig.Level(1), 0.5f);
    EXPECT_EQ(rig.patch.mOscillator.mQuestions, 0);

    // No voices in the pair.
    WaveSequencerSubRateParams empty;
    empty.mStepChangeCount = 1;
    rig.lane.OnStepChanged(nullptr, 0, &empty);
    rig.lane.ProcessSubRate(nullptr, 0, &empty);
    rig.lane.SilenceVoices(&empty);
    EXPECT_EQ(rig.Level(0), 0.5f);
    EXPECT_EQ(rig.patch.mOscillator.mQuestions, 0);

    // A patch without the amplitude block or the oscillator: nothing written or restarted.
    rig.patch.mGiveAmp = false;
    rig.patch.mGiveOscillator = false;
    rig.lane.OnStepChanged(nullptr, 0, &rig.block);
    rig.lane.ProcessSubRate(nullptr, 0, &rig.block);
    EXPECT_EQ(rig.Level(0), 0.5f);
    EXPECT_EQ(rig.patch.mOscillator.mQuestions, 0);

    // An empty lane does nothing.
    rig.patch.mGiveAmp = rig.patch.mGiveOscillator = true;
    rig.lane.GetStepList().SetNumChildObjects(0);
    rig.lane.OnStepChanged(nullptr, 0, &rig.block);
    EXPECT_EQ(rig.patch.mOscillator.mQuestions, 0);
}

TEST_F(SampleLaneTest, StepChangesAndTicksAllocateNothing)
{
    TimingStepType(TimingStep::StepNote);
    Set(rig.lane.GetUsePitchLaneForSampleSelect(), 1);
    rig.lane.OnStepChanged(nullptr, 0, &rig.block); // first use outside the count
    const std::uint64_t before = GetAllocationCount();
    for (int i = 0; i < 10000; ++i)
    {
        rig.block.mCurrentPairIndex = i & 1;
        rig.block.mLanePositions[0].mStepIndex = i & 1;
        rig.lane.OnStepChanged(nullptr, 0, &rig.block);
        rig.lane.ProcessSubRate(nullptr, 0, &rig.block);
        (void)rig.lane.AllowPitchChangeDuringCurrentSampleStep(nullptr, 0, &rig.block);
    }
    EXPECT_EQ(GetAllocationCount() - before, 0u);
    EXPECT_EQ(rig.patch.mOscillator.mQuestions, 10001);
}
} // namespace
} // namespace Calliven::Testing
