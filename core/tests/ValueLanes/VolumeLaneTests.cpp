// The volume lane under a running generator on a wave sequencer's block: gains in dB, the
// closed gate, "Use Shape", voices and blocks it must leave alone, the initial gain and the
// stored form.
#include "ValueLaneSupport.h"

#include "SubRate/Components/RhythmicStepGenerator/ShapeLane.h"
#include "SubRate/Components/RhythmicStepGenerator/VolumeLane.h"

#include <gtest/gtest.h>

namespace Calliven::Testing
{
namespace
{
/** A volume lane with the steps' levels in tenths of a dB, walked endlessly. */
VolumeLane& AddVolumeLane(ValueLaneRig& rig, std::initializer_list<int> tenths)
{
    VolumeLane& lane = rig.AddLane<VolumeLane>(LaneTypeVolume);
    const int count = static_cast<int>(tenths.size());
    lane.GetStepList().SetNumChildObjects(count);
    // An empty lane has no last step: WalkAll would set the end step to -1.
    if (count > 0)
        ValueLaneRig::WalkAll(lane, count);
    int i = 0;
    for (int level : tenths)
        TimingRig::Set(lane.GetStepList().GetStep(i++)->GetVolume(), level);
    return lane;
}
} // namespace

TEST(VolumeLane, StepLevelsInDecibelsGiveTheirLinearGain)
{
    // The gain is 10^(dB / 20): -60 tenths are -6 dB, which gives 0.501187. The level -849 still
    // leaves a small gain, while -850 and below give exact silence and not 10^(-85 / 20).
    struct Case
    {
        int tenths;
        float gain;
    } cases[] = {{0, 1.0f}, {-60, 0.501187f}, {60, 1.995262f}, {-849, 5.6885e-5f}, {-850, 0.0f}, {-1000, 0.0f}};
    for (const Case& c : cases)
    {
        ValueLaneRig rig;
        // The amplitude state has one entry for each of four voices, and voice 6 uses entry 6 mod
        // 4 = 2.
        rig.UseWaveBlock(6);
        AddVolumeLane(rig, {c.tenths});
        // The preset differs from every expected gain, so the check fails if the lane writes
        // nothing.
        rig.amp.mStepLevel[2] = 0.3f;
        rig.Begin();
        // The tolerance grows with the gain, because a fixed one wide enough for 1.995 would hide
        // an error in 5.6885e-5. The small constant keeps it above zero for the silent cases.
        EXPECT_NEAR(rig.amp.mStepLevel[2], c.gain, c.gain * 1e-4f + 1e-9f) << c.tenths;
        // Only the played voice's lane.
        EXPECT_EQ(rig.amp.mStepLevel[0], 1.0f);
        EXPECT_EQ(rig.amp.mStepLevel[1], 1.0f);
        EXPECT_EQ(rig.amp.mStepLevel[3], 1.0f);
    }
    // "-Inf" is the text of the lowest level.
    EXPECT_EQ(OutputVolumeParamDescriptor.ConvertValueToText(-850), "-Inf");
}

TEST(VolumeLane, TheGainClosesAtTheGateEndAndTheNextStepBringsItsOwn)
{
    // No shape lane is added, so both runs must give the same trace: a shape level that no lane
    // has written leaves the gain as it is.
    for (bool useShape : {false, true})
    {
        ValueLaneRig rig;
        rig.UseWaveBlock(1);
        rig.AddGate(50);
        VolumeLane& lane = AddVolumeLane(rig, {-60, 0});
        TimingRig::Set(lane.GetUseShape(), useShape ? 1 : 0);
        rig.Begin();
        std::string text;
        for (int i = 0; i < 200; ++i)
        {
            rig.Next();
            const float level = rig.amp.mStepLevel[1];
            // Each tick becomes one letter: 1 for full gain, 0 for silence, h for the -6 dB step
            // and ? for anything else, so a failure shows the whole course at once.
            text += level == 1.0f ? '1' : level == 0.0f ? '0' : std::abs(level - 0.501187f) < 1e-4f ? 'h' : '?';
        }
        // The 200 letters stand for ticks 1 to 200. The gate closes on tick 50, the 0 dB step
        // opens on tick 100 and closes on tick 150, and tick 200 is back on the first step. The
        // run of h is 49 long because the start itself is not recorded.
        EXPECT_EQ(text, std::string(49, 'h') + std::string(50, '0') + '1' + std::string(49, '1') +
                            std::string(50, '0') + 'h')
            << useShape;
    }
}

TEST(VolumeLane, UseShapeScalesTheGainByTheShapeLevelOnEveryTick)
{
    ValueLaneRig rig;
    rig.UseWaveBlock(0);
    VolumeLane& lane = AddVolumeLane(rig, {0});
    TimingRig::Set(lane.GetUseShape(), 1);
    ShapeLane& shape = rig.AddLane<ShapeLane>(LaneTypeShape);
    shape.GetStepList().SetNumChildObjects(1);
    TimingRig::Set(shape.GetStepList().GetStep(0)->GetShape(), ShapeTables::AllOn);
    TimingRig::Set(shape.GetStepList().GetStep(0)->GetLevel(), 50);
    // The shape lane runs first, so the volume lane reads this tick's shape level.
    rig.generator.GetLaneList().SetTypePriority(LaneTypeShape, -1);
    // The execution order is rebuilt after the priority changes. If the volume lane ran first, it
    // would scale by the shape level of the tick before.
    rig.generator.GetLaneList().UpdateActiveValueLaneExecutionOrderList();
    rig.Begin();
    rig.Next();
    // The step's 0 dB is a gain of 1.0, and the shape is fully on at a level of 50 %: 1.0 * 0.5.
    EXPECT_FLOAT_EQ(rig.amp.mStepLevel[0], 0.5f);

    // A moving shape: the gain follows it tick by tick.
    TimingRig::Set(shape.GetStepList().GetStep(0)->GetShape(), ShapeTables::SawUp);
    TimingRig::Set(shape.GetStepList().GetStep(0)->GetLevel(), 100);
    TimingRig::Set(shape.GetStepList().GetStep(0)->GetScaleByGate(), 0);
    int moves = 0;
    float previous = rig.amp.mStepLevel[0];
    // One tick has already run, so these 90 end at tick 91, inside the same 100-tick step, and no
    // step change disturbs the ramp.
    for (int i = 0; i < 90; ++i)
    {
        rig.Next();
        // With a step gain of 1.0 the result is the shape level itself, so even a lag of one tick
        // would show.
        ASSERT_FLOAT_EQ(rig.amp.mStepLevel[0], rig.wave.mShapeLevel) << rig.ticks;
        moves += rig.amp.mStepLevel[0] != previous;
        previous = rig.amp.mStepLevel[0];
    }
    // One of the 90 ticks may leave the level unchanged; a gain that was only updated at step
    // starts would fail.
    EXPECT_GE(moves, 89);
}

TEST(VolumeLane, VoicesWithoutAmplitudeStateEmptyLanesAndPlainBlocksAreLeftAlone)
{
    // Each case takes away one thing the lane needs in order to write a gain and keeps the other
    // two.
    struct Case
    {
        const char* name;
        bool waveBlock;
        bool amp;
        bool steps;
    } cases[] = {{"plain block", false, true, true},
                 {"voice without amplitude state", true, false, true},
                 {"lane without steps", true, true, false}};
    for (const Case& c : cases)
    {
        ValueLaneRig rig;
        if (c.waveBlock)
            rig.UseWaveBlock(3);
        // UseWaveBlock sets this pointer, so it has to be cleared afterwards.
        if (!c.amp)
            rig.wave.mCurrentVoiceAmp = nullptr;
        rig.AddGate(50);
        VolumeLane& lane = c.steps ? AddVolumeLane(rig, {-60}) : AddVolumeLane(rig, {});
        TimingRig::Set(lane.GetUseShape(), 1);
        // 0.75 is none of the gains the lane could produce here, so a single write to any entry is
        // noticed.
        for (float& level : rig.amp.mStepLevel)
            level = 0.75f;
        rig.Begin();
        // 250 ticks cover two step changes and three gate ends, the moments at which a gain would
        // be written.
        for (int i = 0; i < 250; ++i)
            rig.Next();
        // The direct call for the initial gain must cope with the same gaps, with null standing
        // for the missing block or amplitude state.
        lane.ApplyInitialVolumeLaneOffset({&rig.voices, 3, c.waveBlock ? &rig.wave : nullptr,
                                           c.amp ? &rig.amp : nullptr});
        for (float level : rig.amp.mStepLevel)
            EXPECT_EQ(level, 0.75f) << c.name;
    }
}

TEST(VolumeLane, TheInitialGainIsTheStartStepsWithoutTheShape)
{
    ValueLaneRig rig;
    VolumeLane& lane = AddVolumeLane(rig, {0, -60, 60});
    TimingRig::Set(lane.GetUseShape(), 1);
    TimingRig::Set(lane.GetSequenceControl().GetStartStep(), 1);
    // A shape level of 0 would silence the voice if the initial gain used it, although Use Shape
    // is on.
    rig.wave.mShapeLevel = 0.0f;
    lane.ApplyInitialVolumeLaneOffset({&rig.voices, 5, &rig.wave, &rig.amp});
    // Voice 5 writes entry 5 mod 4 = 1, and the start step 1 supplies -6 dB.
    EXPECT_NEAR(rig.amp.mStepLevel[1], 0.501187f, 1e-5f);
    EXPECT_EQ(rig.amp.mStepLevel[0], 1.0f);
}

TEST(VolumeLane, StepsRoundTripWithMinusInfinityStoredAsMinusOneThousand)
{
    VellProtocolMessage::VolumeLane message;
    {
        ValueLaneRig rig;
        VolumeLane& lane = AddVolumeLane(rig, {-850, -61, 60});
        TimingRig::Set(lane.GetUseShape(), 1);
        TimingRig::Set(lane.GetStepList().GetStep(2)->GetProbability(), 40);
        // The message outlives this rig, so the recall below works on a fresh lane and cannot find
        // leftovers of the stored one.
        lane.Store(message);
    }
    ASSERT_EQ(message.steps_size(), 3);
    // The lowest level goes out as -1000 dB and not as -85, and the recall brings it back to -850.
    // Other levels are stored in dB: -61 becomes -6.1.
    EXPECT_FLOAT_EQ(message.steps(0).volume_db().value(), -1000.0f);
    EXPECT_FLOAT_EQ(message.steps(1).volume_db().value(), -6.1f);
    EXPECT_TRUE(message.use_shape().value());

    ValueLaneRig rig;
    VolumeLane& lane = rig.AddLane<VolumeLane>(LaneTypeVolume);
    EXPECT_EQ(lane.GetNumSteps(), 0); // a new lane has no steps
    lane.Recall(message);
    ASSERT_EQ(lane.GetNumSteps(), 3);
    EXPECT_TRUE(lane.UsesShape());
    EXPECT_EQ(lane.GetStepList().GetStep(0)->GetVolume().GetRawValue(), -850);
    EXPECT_EQ(lane.GetStepList().GetStep(1)->GetVolume().GetRawValue(), -61);
    EXPECT_EQ(lane.GetStepList().GetStep(2)->GetVolume().GetRawValue(), 60);
    EXPECT_EQ(lane.GetStepList().GetStep(2)->GetProbability().GetRawValue(), 40);
    EXPECT_EQ(lane.GetLaneTypeName(), "Volume Lane ");

    // A step without a level recalls 0.0 dB.
    VellProtocolMessage::VolumeLane bare;
    bare.add_steps();
    // The lane still holds three steps with Use Shape on, so this also checks that a recall
    // replaces the old content and that a missing switch turns it off.
    lane.Recall(bare);
    ASSERT_EQ(lane.GetNumSteps(), 1);
    EXPECT_EQ(lane.GetStepList().GetStep(0)->GetVolume().GetRawValue(), 0);
    EXPECT_FALSE(lane.UsesShape());
}
} // namespace Calliven::Testing
