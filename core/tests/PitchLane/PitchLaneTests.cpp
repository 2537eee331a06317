// The pitch lane under a running generator on a wave sequencer's block with real voices: the
// offset it writes (scales, cents, shape), when it writes, the blocks and voices it must leave
// alone, the sample-select transpose, the stored form and the allocation-free tick.
#include "PitchLaneSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace Calliven::Testing
{
// Runs pitch lanes on a generator and watches the voice entries of the patch's step generator
// pitch offset. PlayVoice attaches a voice to the wave block, Begin enters the first step and each
// Next is one tick, with 100 ticks to a step. The rig fills the entries with kUntouched
// beforehand, so any write shows, even one of 0. The arithmetic is also checked without a
// generator, by comparing CalculatePitchOffset with a second calculation written out in floats.
TEST(PitchLane, EachStepWritesItsOffsetIntoThePlayedVoicesLaneOnly)
{
    // Offsets count in units of 1/65536 semitone. Transpose 1 with 30 cents is 65536 + 19660
    // units, the cents being truncated from 19660.8. It is nearest to semitone 1, which major
    // moves down by one, so 19660 units remain.
    struct Case
    {
        const char* what;
        int transpose;
        int tune;
        bool useScale;
        int scale;
        // The degree is (nearest semitone - base key + note) modulo 12, wrapped to 0 to 11. Base
        // key 2 with note 0 gives -2, so degree 10, which major moves up by one. Note 61 gives 59,
        // so degree 11, which stays.
        int baseKey;
        int note;
        float expected;
    } cases[] = {
        {"plain transpose", -24, 0, false, 0, 0, 60, -24.0f},
        {"half a semitone down", 0, -50, false, 0, 0, 60, -0.5f},
        {"minor moves degree 4 down", 4, 0, true, PitchLaneScales::ScaleMinor, 0, 60, 3.0f},
        {"cents survive the scale", 1, 30, true, PitchLaneScales::ScaleMajor, 0, 60, 19660.0f / 65536.0f},
        {"base key D, note 0: degree 10", 0, 0, true, PitchLaneScales::ScaleMajor, 2, 0, 1.0f},
        {"base key D, note 60: degree 10", 0, 0, true, PitchLaneScales::ScaleMajor, 2, 60, 1.0f},
        {"base key D, note 61: degree 11", 0, 0, true, PitchLaneScales::ScaleMajor, 2, 61, 0.0f},
        {"negative offsets round away from zero", -2, -60, true, PitchLaneScales::ScaleMajor, 0, 61,
         -104857.0f / 65536.0f},
        {"pentatonic moves two down", 11, 0, true, PitchLaneScales::ScaleMajorPentatonic, 0, 0, 9.0f},
        {"whole octave of the top of the range", 24, 1200, false, 0, 0, 60, 36.0f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        PitchRig rig;
        PitchLane& lane = rig.AddPitchLane({c.transpose});
        TimingRig::Set(lane.GetStepList().GetStep(0)->GetTune(), c.tune);
        TimingRig::Set(lane.GetUseScale(), c.useScale ? 1 : 0);
        TimingRig::Set(lane.GetScaleType(), c.scale);
        TimingRig::Set(lane.GetBaseKey(), c.baseKey);
        // Voice 6 belongs to lane 2 (6 & 3), so using the voice index as if it were the lane would
        // not pass.
        rig.PlayVoice(6, c.note);
        rig.Begin();
        EXPECT_EQ(rig.Offset(2), c.expected);
        for (int other : {0, 1, 3})
            EXPECT_EQ(rig.Offset(other), PitchRig::kUntouched) << other;
        EXPECT_EQ(PitchLane::CalculatePitchOffset(c.transpose, c.tune, false, 1.0f, c.useScale, c.scale, c.baseKey,
                                                  c.note),
                  c.expected);
    }
}

namespace
{
/** The offset computed step by step in plain floating point: truncate the 16.16 units, add
    0.49999997 away from zero, truncate to the nearest semitone, add the degree's correction to
    the unrounded units, truncate again. */
float OffsetByFloatSteps(int transpose, int tune, bool applyShape, float shape, bool useScale, int scale,
                         int baseKey, int note)
{
    // The cents are divided as integers, which truncates toward zero: -60 cents become -39321
    // units, not -39321.6.
    float units = static_cast<float>(std::int64_t(transpose) * 65536 + std::int64_t(tune) * 65536 / 100);
    if (applyShape)
        units *= shape;
    if (useScale)
    {
        // The semitone is found from the shaped value, so the shape level can change which degree
        // gets corrected.
        const float semitones = std::trunc(units) / 65536.0f;
        // In single precision 0.5 + 0.49999997 rounds up to 1, so an exact half semitone goes away
        // from zero, in both directions.
        const int nearest =
            static_cast<int>(semitones >= 0.0f ? semitones + 0.49999997f : semitones - 0.49999997f);
        int degree = (nearest - baseKey + note) % 12;
        // The % operator keeps the sign of its left side: transpose -24, base key 11 and note 0
        // give -35 % 12 = -11, which becomes degree 1.
        if (degree < 0)
            degree += 12;
        units += static_cast<float>(PitchLaneScales::sChromaticScaleOffsets[scale][degree] * 65536);
    }
    return std::trunc(units) / 65536.0f;
}
} // namespace

TEST(PitchLane, TheOffsetMatchesTheFloatingPointStepsOverTheWholeRange)
{
    // Every transpose, cents in steps of 7 (halves of a semitone included), shape levels that
    // leave fractions of a unit, all scales and keys in turn, notes across the keyboard.
    const float shapes[] = {1.0f, 0.5f, 0.3337f, 0.999f, 0.0001f, 0.77f, 0.015625f};
    int mismatches = 0;
    int turn = 0;
    // The tune goes -1200, -1199, -1192 and on by 7, with a single step of 1 after each multiple
    // of 50. As 1 + 7 x 7 = 50, it hits every multiple of 50, and so every half semitone.
    for (int transpose = -24; transpose <= 24; ++transpose)
        for (int tune = -1200; tune <= 1200; tune += (tune % 50 == 0 ? 1 : 7))
            for (float shape : shapes)
            {
                // One counter picks scale, key and note, which avoids three more nested loops. The
                // key moves on every third turn, and because 7 and 128 share no factor, 128 turns
                // in a row visit every note.
                const int scale = turn % PitchLaneScales::kNumChromaticScaleTypes;
                const int baseKey = (turn / 3) % 12;
                const int note = (turn * 7) % 128;
                ++turn;
                for (bool useScale : {false, true})
                {
                    const float expected = OffsetByFloatSteps(transpose, tune, shape != 1.0f, shape, useScale,
                                                              scale, baseKey, note);
                    const float actual = PitchLane::CalculatePitchOffset(
                        transpose, tune, shape != 1.0f, shape, useScale, scale, baseKey, note);
                    // The floats must match exactly, without a tolerance. Only the first five
                    // differences are printed, but all are counted.
                    if (actual != expected && ++mismatches <= 5)
                        ADD_FAILURE()
                            << transpose << " " << tune << " x" << shape << " scale " << scale << " key "
                            << baseKey << " note " << note << ": " << actual << " != " << expected;
                }
            }
    EXPECT_EQ(mismatches, 0);
    // 49 transposes x 385 tunes x 7 shapes make 132055 turns, so this fails if an edit to the
    // loops cuts the coverage down.
    EXPECT_GT(turn, 100000);
}

TEST(PitchLane, WithoutUseShapeItWritesOnlyWhenTheStepChanges)
{
    PitchRig rig;
    rig.AddPitchLane({5, -3});
    rig.PlayVoice(1, 60);
    rig.Begin();
    EXPECT_EQ(rig.Offset(1), 5.0f);
    // Something else writes the entry: the lane leaves it until its next step.
    rig.patch.mPitch.mStepGeneratorPitchOffset.SetLane(1, 0.25f);
    // After 99 ticks the first step is still running. The next tick is the hundredth and enters
    // the second step.
    for (int i = 0; i < 99; ++i)
        rig.Next();
    EXPECT_EQ(rig.Offset(1), 0.25f);
    rig.Next();
    EXPECT_EQ(rig.Offset(1), -3.0f);
    // Another 100 ticks wrap the two-step sequence round to its first step.
    for (int i = 0; i < 100; ++i)
        rig.Next();
    EXPECT_EQ(rig.Offset(1), 5.0f);
}

TEST(PitchLane, UseShapeWritesTheScaledOffsetOnEveryTickAndFollowsTheShapeLevel)
{
    PitchRig rig;
    PitchLane& lane = rig.AddPitchLane({12});
    TimingRig::Set(lane.GetUseShape(), 1);
    rig.PlayVoice(3, 60);
    // The level has to be set before Begin, because the first write already uses it: 12 x 0.5 = 6.
    rig.wave.mShapeLevel = 0.5f;
    rig.Begin();
    EXPECT_EQ(rig.Offset(3), 6.0f);
    for (int i = 0; i < 250; ++i)
    {
        // Clearing the entry before each tick means a 6 can only come from a fresh write, in the
        // middle of a step too.
        rig.patch.mPitch.mStepGeneratorPitchOffset.SetLane(3, 0.0f);
        rig.Next();
        ASSERT_EQ(rig.Offset(3), 6.0f) << "tick " << i;
    }
    // Tick 250 lies halfway through a step, so the new level must act without a step change.
    rig.wave.mShapeLevel = 0.25f;
    rig.Next();
    EXPECT_EQ(rig.Offset(3), 3.0f);

    // With a scale, the shaped offset is what is quantised: 12 x 0.75 = 9, degree 9 of minor
    // moves down.
    TimingRig::Set(lane.GetUseScale(), 1);
    TimingRig::Set(lane.GetScaleType(), PitchLaneScales::ScaleMinor);
    rig.wave.mShapeLevel = 0.75f;
    rig.Next();
    EXPECT_EQ(rig.Offset(3), 8.0f);
}

TEST(PitchLane, APlainBlockAMissingVoiceOrPitchBlockGetsNothingWritten)
{
    struct Case
    {
        const char* what;
        // Runs after PlayVoice and before Begin, so each case takes one link out of a setup that
        // is otherwise complete.
        void (*arrange)(PitchRig&);
    } cases[] = {
        {"plain generator block", [](PitchRig& rig) { rig.block = &rig.state; }},
        {"no voice being processed", [](PitchRig& rig) { rig.wave.mVoices[2] = nullptr; }},
        {"voice without an initial state",
         [](PitchRig& rig)
         {
             Voice& voice = *rig.voiceList[2];
             rig.context.GetVoiceInitialStatePool().Free(voice.GetInitialState());
             // The pointer must be cleared once the state is back in the pool: the rig's
             // destructor frees every state still attached to a voice and would free this one
             // twice.
             voice.SetInitialState(nullptr);
         }},
        {"patch without a pitch block", [](PitchRig& rig) { rig.patch.mHasPitchBlock = false; }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        PitchRig rig;
        PitchLane& lane = rig.AddPitchLane({7, 2});
        // With the shape on, the lane has a reason to write on every tick and not just at step
        // changes, which makes 250 quiet ticks a stronger check.
        TimingRig::Set(lane.GetUseShape(), 1);
        TimingRig::Set(lane.GetUseScale(), 1);
        rig.PlayVoice(2, 60);
        c.arrange(rig);
        rig.Begin();
        for (int i = 0; i < 250; ++i)
            rig.Next();
        for (int l = 0; l < 4; ++l)
            EXPECT_EQ(rig.Offset(l), PitchRig::kUntouched) << l;
        // The sequence still walks on.
        EXPECT_GE(rig.block->mStepChangeCount, 2);
    }
}

TEST(PitchLane, AnEmptyLaneWritesNothingAndGivesNoSampleSelectOffset)
{
    PitchRig rig;
    PitchLane& lane = rig.AddPitchLane({});
    // Use Shape asks for a write on each tick, so the lane must cope with having no current step
    // every time.
    TimingRig::Set(lane.GetUseShape(), 1);
    Voice& voice = rig.PlayVoice(0, 60);
    rig.Begin();
    for (int i = 0; i < 150; ++i)
        rig.Next();
    EXPECT_EQ(rig.Offset(0), PitchRig::kUntouched);
    EXPECT_EQ(lane.GetCurrentStepSampleSelectOffset(&voice, &rig.wave), 0.0f);
    EXPECT_EQ(lane.GetCurrentStepSampleSelectOffset(nullptr, &rig.wave), 0.0f);
}

TEST(PitchLane, TheSampleSelectOffsetIsTheCurrentStepsTransposeWithoutTune)
{
    PitchRig rig;
    PitchLane& lane = rig.AddPitchLane({-5, 9});
    // If the tune were counted, the first step would give -4.3 instead of -5.
    TimingRig::Set(lane.GetStepList().GetStep(0)->GetTune(), 70);
    Voice& voice = rig.PlayVoice(0, 60);
    rig.Begin();
    EXPECT_EQ(lane.GetCurrentStepSampleSelectOffset(&voice, &rig.wave), -5.0f);
    for (int i = 0; i < 100; ++i)
        rig.Next();
    EXPECT_EQ(lane.GetCurrentStepSampleSelectOffset(&voice, &rig.wave), 9.0f);
}

TEST(PitchLane, ALaneInTheSampleSlotThatIsNoSampleLaneLetsThePitchChange)
{
    // Only a sample lane's steps can forbid the change: any other lane in the slot of type 3
    // says yes like every other lane.
    PitchRig rig;
    // The lane has the sample type but is an object of the base class, so the type number alone
    // does not justify a cast to a sample lane.
    rig.AddLane<RhythmicStepGeneratorLaneBase>(LaneTypeSample);
    rig.AddPitchLane({4, 8});
    rig.PlayVoice(0, 60);
    rig.Begin();
    EXPECT_EQ(rig.Offset(0), 4.0f);
    for (int i = 0; i < 100; ++i)
        rig.Next();
    EXPECT_EQ(rig.Offset(0), 8.0f);
}

TEST(PitchLane, TenThousandShapedScaledTicksAllocateNothing)
{
    PitchRig rig(3);
    ShapeLane& shape = rig.AddLane<ShapeLane>(LaneTypeShape);
    shape.GetStepList().SetNumChildObjects(2);
    ValueLaneRig::WalkAll(shape, 2);
    PitchLane& lane = rig.AddPitchLane({7, -11, 3});
    TimingRig::Set(lane.GetUseShape(), 1);
    TimingRig::Set(lane.GetUseScale(), 1);
    TimingRig::Set(lane.GetScaleType(), PitchLaneScales::ScaleBlues);
    TimingRig::Set(lane.GetBaseKey(), 5);
    rig.PlayVoice(1, 64);
    rig.Begin();
    // These ticks pass through all three steps before the count is read, so first-time allocations
    // stay out of the measurement.
    for (int i = 0; i < 300; ++i)
        rig.Next();

    const std::uint64_t before = GetAllocationCount();
    for (int i = 0; i < 10000; ++i)
        rig.Next();
    EXPECT_EQ(GetAllocationCount() - before, 0u);
    EXPECT_NE(rig.Offset(1), PitchRig::kUntouched);
    // 10300 ticks at 100 ticks a step make about 103 changes. The bound shows that the measured
    // stretch included step changes and not just ticks inside one step.
    EXPECT_GT(rig.wave.mStepChangeCount, 90);
}
} // namespace Calliven::Testing
