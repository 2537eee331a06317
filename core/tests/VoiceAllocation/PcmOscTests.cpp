// The PCM oscillator's lane set-up over an in-memory sample model (the data source's file
// handle a real temporary file) in a real Context: pitch offsets, loop and one-shot samples,
// memory against streaming, failures, levels and channels, the PCM use posted to the edit
// queue (and not counted when the queue dropped it), release, and the phase increment.
#include "PcmOscFakes.h"

#include "Engine/Context.h"
#include "Engine/EditTransactionFifo.h"
#include "SubRate/Components/PcmOsc/PcmOsc.h"
#include "SubRate/Streaming/StreamingManager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <limits>
#include <unistd.h>
#include <vector>

namespace Calliven::Testing
{
// Only declared here. The allocation test takes the difference of two readings, so allocations
// made before it starts do not matter.
std::uint64_t GetAllocationCount();
}

using namespace Calliven;
using namespace Calliven::Testing;

namespace
{
// Deriving from the rig lets test bodies use its members by name. GoogleTest builds a new fixture
// for each test, so settings do not carry over between tests, only between the cases of a loop
// inside one.
struct PcmOscTest : public ::testing::Test, public PcmRig
{
};

// The offset is in semitones with 16 fraction bits: the base pitch, plus the tune, plus the
// distance from the original key up to 69. Key 60 gives 9 x 65536. A tune of -500 tenths of cents
// is half a semitone down, so a base pitch of 65536 becomes 65536 - 32768.
TEST_F(PcmOscTest, TheLanePitchOffsetComesFromBasePitchTuneAndOriginalKey)
{
    struct Case
    {
        int basePitch;
        int tuneTenths;
        int originalKey;
        int expected;
    };
    const Case cases[] = {
        {0, 0, 60, 9 * 65536},
        {0, 1000, 69, 65536},
        {65536, -500, 69, 65536 - 32768},
        // A tune of 40,000 tenths of cents passes 2^31 when multiplied by 65536 in 32 bits.
        {0, 40000, 69, 40 * 65536},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.tuneTenths);
        source.mBasePitch = c.basePitch;
        zone.mTune = c.tuneTenths;
        zone.mOriginalKey = c.originalKey;
        ASSERT_TRUE(Start());
        EXPECT_EQ(sub.mLanePitchOffset[0], c.expected);
        EXPECT_EQ(sub.mOriginalKey[0], c.originalKey);
        // With the rig's defaults each start streams and holds a buffer, so it goes back before
        // lane 0 is started for the next case.
        PcmOsc::Free(&context, sub, audio, 0);
    }
}

// Three different lanes are used in turn, so the values checked for one start cannot be left over
// from an earlier one.
TEST_F(PcmOscTest, ALoopedSampleStreamsItsLoopAndAOneShotHasNone)
{
    source.mFramesInMemory = 1000;
    ASSERT_TRUE(Start());
    EXPECT_EQ(audio.mFramesToPlay[0], 5000);
    // The end frame belongs to the loop, hence the extra one: 5000 - 2000 + 1 = 3001.
    EXPECT_EQ(audio.mLoopLength[0], 3001);
    ASSERT_NE(audio.mStreamingBuffer[0], nullptr);
    EXPECT_TRUE(audio.mStreamingBuffer[0]->GetLoop());
    EXPECT_EQ(audio.mStreamingBuffer[0]->GetStartFrame(), 1000) << "after the frames held in memory";
    EXPECT_EQ(audio.mFramesInMemory[0], 1000);
    PcmOsc::Free(&context, sub, audio, 0);
    EXPECT_EQ(audio.mStreamingBuffer[0], nullptr);
    EXPECT_EQ(context.GetStreamingManager().GetNumBuffersInUse(), 0);

    // The loop tune is set together with one-shot to show that it is ignored there: the scale
    // stays exactly 1 although 1000 tenths of cents are asked for.
    sample.mOneShot = true;
    sample.mLoopTune = 1000;
    ASSERT_TRUE(Start(1));
    EXPECT_EQ(audio.mLoopLength[1], 0);
    EXPECT_EQ(audio.mLoopTuneScale[1], 1.0f);
    ASSERT_NE(audio.mStreamingBuffer[1], nullptr);
    EXPECT_FALSE(audio.mStreamingBuffer[1]->GetLoop());
    PcmOsc::Free(&context, sub, audio, 1);

    sample.mOneShot = false;
    // The same tune now counts, because the sample loops again: 2 to the power of 1000 / 12000 is
    // about 1.0595.
    ASSERT_TRUE(Start(2));
    EXPECT_NEAR(audio.mLoopTuneScale[2], std::exp2(1.0 / 12.0), 1e-4) << "1000 tenths of cents: a semitone";
    PcmOsc::Free(&context, sub, audio, 2);
}

TEST_F(PcmOscTest, ASampleShorterThanItsMemoryPlaysWithoutABuffer)
{
    // The end at frame 5000 lies within the 6000 frames reported as held in memory, so nothing is
    // left to stream.
    source.mFramesInMemory = 6000;
    ASSERT_TRUE(Start());
    EXPECT_EQ(audio.mStreamingBuffer[0], nullptr);
    EXPECT_EQ(audio.mData[0], source.mMemory);
    EXPECT_EQ(context.GetStreamingManager().GetNumBuffersInUse(), 0);
}

// Each case spoils one thing in a rig of its own, so a refusal has a single cause. The default rig
// starts, as the other tests show.
TEST_F(PcmOscTest, EachCauseOfFailureLeavesTheLaneSilent)
{
    struct Case
    {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; they reach the
        // rig through their argument.
        void (*spoil)(PcmRig&);
    };
    const Case cases[] = {
        {"no zone", [](PcmRig& t) { t.multiSample.mZone = nullptr; }},
        {"no sample", [](PcmRig& t) { t.zone.mSample = nullptr; }},
        {"always reverse", [](PcmRig& t) { t.sample.mAlwaysReverse = true; }},
        {"refused start", [](PcmRig& t) { t.velocityZone.mRefuses = true; }},
        {"data not loaded", [](PcmRig& t) { t.source.mLoaded = false; }},
        {"every buffer in use",
         [](PcmRig& t) {
             // The pool of buffers is finite and PrepareBuffer returns null once it is used up.
             // The buffers taken here are kept, so the start, which needs one for the frames after
             // the first 1000, finds none.
             StreamingManager& manager = t.context.GetStreamingManager();
             while (manager.PrepareBuffer(&t.source, 0, 10, false, 0, false) != nullptr)
             {
             }
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        PcmRig t;
        c.spoil(t);
        EXPECT_FALSE(t.Start());
        EXPECT_EQ(t.sub.mDataSource[0], nullptr);
        EXPECT_EQ(t.sub.mPcmInUse[0], 0);
    }
    // The fake multisample would hand out a zone for a negative note, so this refusal comes from
    // the oscillator's own check of the key pitch.
    PcmRig negative;
    EXPECT_FALSE(negative.Start(0, -0.5f));
}

// Offsets come from bank files. A lane that took them as they are would play before the
// data's first frame or past its last one, or hand the streaming buffer a negative length.
TEST_F(PcmOscTest, OffsetsTheDataDoesNotHoldAreRefusedBeforeAnythingIsTaken)
{
    using Check = PcmSampleDataCheck;
    struct Case
    {
        const char* name;
        int numFrames;
        int startIndex; // the fake's start is index x 100
        int end;
        int loopStart;
        bool oneShot;
        Check expected;
    };
    // Where several checks could apply, the expected value shows which is reported. An end of -1
    // is below start 0 and counts as end before start, not as beyond the data. A loop start of -1
    // is not after the end, so it is caught as beyond the data. With 5000 frames the last index is
    // 4999, so an end of 5000 is refused, and with 5001 frames it plays.
    const Case cases[] = {
        {"no frames", 0, 0, 5000, 2000, false, Check::kZeroLength},
        {"negative frame count", -4, 0, 5000, 2000, false, Check::kZeroLength},
        {"end before start", 6000, 3, 250, 100, false, Check::kEndBeforeStart},
        {"end before start, one-shot", 6000, 3, 250, 0, true, Check::kEndBeforeStart},
        {"no end stored (all ones)", 6000, 0, -1, 0, true, Check::kEndBeforeStart},
        {"loop start after end", 6000, 0, 5000, 5001, false, Check::kLoopStartAfterEnd},
        {"end past the data", 5000, 0, 5000, 2000, false, Check::kBeyondSampleData},
        {"start past the data", 200, 2, 300, 250, false, Check::kBeyondSampleData},
        {"negative loop start", 6000, 0, 5000, -1, false, Check::kBeyondSampleData},
        {"negative start", 6000, -1, 5000, 2000, false, Check::kBeyondSampleData},
        // Consistent edges play.
        {"end on the last frame", 5001, 0, 5000, 2000, false, Check::kConsistent},
        {"loop of one frame at the end", 6000, 0, 5000, 5000, false, Check::kConsistent},
        {"one-shot: the loop start is not read", 6000, 0, 5000, 9000, true, Check::kConsistent},
        {"start on the end", 6000, 5, 500, 500, false, Check::kConsistent},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        PcmRig t;
        t.source.mNumSampleFrames = c.numFrames;
        t.source.mFramesInMemory = 100; // the rest would stream
        t.sample.mEnd = c.end;
        t.sample.mLoopStart = c.loopStart;
        t.sample.mOneShot = c.oneShot;
        // Makes a successful start count a PCM use, so that mPcmInUse tells an accepted lane from
        // a refused one.
        t.velocityZone.mMustUsePcm = true;
        t.osc.SetStartOffsetValue(c.startIndex);
        const bool consistent = c.expected == Check::kConsistent;
        // The check is asked directly and then through a start, so the two must agree on the same
        // numbers. The start gets its frame from the fake as index x 100.
        EXPECT_EQ(PcmOsc::CheckSampleData(c.numFrames, c.startIndex * 100, c.end, c.loopStart, c.oneShot), c.expected);

        EXPECT_EQ(t.Start(), consistent);
        EXPECT_EQ(t.sub.mSampleDataCheck[0], c.expected) << PcmOsc::GetSampleDataCheckText(t.sub.mSampleDataCheck[0]);
        // The end frame is played too, so a distance of 100 means 101 frames, one more than memory
        // holds. The case that starts on its end has a distance of 0 and plays without a buffer.
        const bool streams = consistent && c.end - c.startIndex * 100 >= t.source.mFramesInMemory;
        EXPECT_EQ(t.context.GetStreamingManager().GetNumBuffersInUse(), streams ? 1 : 0);
        EXPECT_EQ(t.sub.mPcmInUse[0], consistent ? 1 : 0);
        if (!consistent)
        {
            EXPECT_EQ(t.sub.mDataSource[0], nullptr);
            EXPECT_EQ(t.audio.mStreamingBuffer[0], nullptr);
        }
        // Also called for the refused cases, so Free has to accept a lane that holds nothing.
        PcmOsc::Free(&t.context, t.sub, t.audio, 0);
        // The rig ends with this pass, so the edit thread's side runs while the cache and the
        // source still exist.
        t.context.PumpEditThread();
    }
    // Every check has its own sentence.
    EXPECT_STRNE(PcmOsc::GetSampleDataCheckText(Check::kEndBeforeStart),
                 PcmOsc::GetSampleDataCheckText(Check::kLoopStartAfterEnd));
}

// A single channel taken out of a stereo source plays on both sides at the left level: 0.8 and
// 0.8. A mono source fills only the left level. Relative levels scale by 1 + value, so 0.8 x 0.8 =
// 0.64 and 0.6 x 1.1 = 0.66. Boost multiplies by 4 (0.8 becomes 3.2), and the compressed source's
// normalization factors are then left out.
TEST_F(PcmOscTest, LevelsAndChannelsFollowTheSourceAndTheZone)
{
    struct Case
    {
        const char* name;
        int channels;
        int compression;
        // In these cases 0 leaves both channels on, 1 picks the left and 2 the right. The velocity
        // zone's choice below uses 2 for the right as well.
        int zoneSelect;
        int velocityChoice;
        bool boost;
        float relative[2];
        float left;
        float right;
        bool stereo;
    };
    // Given levels 0.8 and 0.6; the zone's relative levels apply per channel.
    const Case cases[] = {
        {"mono", 1, 0, 0, 0, false, {0.0f, 0.0f}, 0.8f, 0.0f, false},
        {"stereo both", 2, 0, 0, 0, false, {0.0f, 0.0f}, 0.8f, 0.6f, true},
        {"stereo zone left", 2, 0, 1, 0, false, {0.0f, 0.0f}, 0.8f, 0.8f, false},
        {"stereo choice right", 2, 0, 0, 2, false, {0.0f, 0.0f}, 0.8f, 0.8f, false},
        {"boost", 2, 1, 0, 0, true, {0.0f, 0.0f}, 3.2f, 2.4f, true},
        {"compressed stereo", 2, 1, 0, 0, false, {0.0f, 0.0f}, 0.4f, 0.15f, true},
        {"compressed right channel", 2, 1, 2, 0, false, {0.0f, 0.0f}, 0.2f, 0.2f, false},
        {"compressed mono", 1, 1, 0, 0, false, {0.0f, 0.0f}, 0.4f, 0.0f, false},
        {"stereo both, relative -20 % / +10 %", 2, 0, 0, 0, false, {-0.2f, 0.1f}, 0.64f, 0.66f, true},
        {"stereo zone left, relative -20 % / +10 %", 2, 0, 1, 0, false, {-0.2f, 0.1f}, 0.64f, 0.64f, false},
        {"mono, relative +50 % / -50 %", 1, 0, 0, 0, false, {0.5f, -0.5f}, 1.2f, 0.0f, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        zone.mRelativeLevels[0] = c.relative[0];
        zone.mRelativeLevels[1] = c.relative[1];
        source.mChannels = c.channels;
        source.mCompression = c.compression;
        zone.mChannelSelect = c.zoneSelect;
        velocityZone.mStereoChoice = c.velocityChoice;
        sample.mBoost = c.boost;
        // With the whole sample in memory and no PCM use asked for, a start takes nothing that
        // must be given back. That is why lane 0 can be started for case after case without a
        // Free.
        source.mFramesInMemory = 6000;
        ASSERT_TRUE(Start());
        EXPECT_FLOAT_EQ(audio.mLeftLevel[0], c.left);
        EXPECT_FLOAT_EQ(audio.mRightLevel[0], c.right);
        EXPECT_EQ(audio.mStereo[0], c.stereo);
        // The decoder state is looked at only for compressed sources; for the others this test
        // makes no claim about it.
        if (c.compression == 1)
        {
            EXPECT_EQ(audio.mMuLawState[0][0][0], 10);
            // The second index is the channel, and slot 3 holds the second value of the sample's
            // decoder state: 40 for mono, 41 for the right channel of a stereo source. It is
            // filled for both channels even in the case that plays only the right one.
            EXPECT_EQ(audio.mMuLawState[0][c.channels - 1][3], 40 + c.channels - 1);
        }
    }
}

// The start must succeed either way, since the sound does not depend on the queue. Only the count
// changes, and it decides whether Free posts a release, so uses and releases stay in pairs.
TEST_F(PcmOscTest, ThePcmUseCountsOnlyWhenTheEditQueueTookIt)
{
    velocityZone.mMustUsePcm = true;
    source.mFramesInMemory = 6000;
    EditTransactionFifo& edits = *context.GetEditTransactionFifo();
    // Empty tasks fill the queue until it refuses one, which leaves no room for the use that the
    // start wants to post.
    while (edits.AddWriteTransactionForObjectID(0, [] {}))
    {
    }
    ASSERT_TRUE(Start());
    EXPECT_EQ(sub.mPcmInUse[0], 0) << "the queue was full and dropped the task";
    PcmOsc::Free(&context, sub, audio, 0);
    // Clears out the filler tasks, so the second half of the test starts with room in the queue.
    edits.ProcessPendingTransactions();
    EXPECT_TRUE(source.mReleasedFrames.empty()) << "nothing to release, so no release";
    EXPECT_EQ(cache.mUses, 0);

    // One value is followed to two places: it arrives at the cache as priority 3 and comes back in
    // the release as frame 3 x 100 = 300.
    osc.SetStartOffsetValue(3);
    ASSERT_TRUE(Start());
    // The use counts as soon as the queue has accepted the task. The cache itself is called later,
    // when the pending transactions run.
    EXPECT_EQ(sub.mPcmInUse[0], 1);
    edits.ProcessPendingTransactions();
    EXPECT_EQ(cache.mUses, 1);
    EXPECT_EQ(cache.mPriority, 3);
    PcmOsc::Free(&context, sub, audio, 0);
    edits.ProcessPendingTransactions();
    ASSERT_EQ(source.mReleasedFrames.size(), 1u);
    EXPECT_EQ(source.mReleasedFrames[0], 300);
    EXPECT_EQ(sub.mDataSource[0], nullptr);
}

// Checks both sides of the hand-over: no allocation while lanes start and stop, and no task lost
// on the way to the edit thread.
TEST_F(PcmOscTest, StartingAndReleasingLanesThatUsePcmAllocatesNothing)
{
    velocityZone.mMustUsePcm = true;
    source.mFramesInMemory = 6000;
    EditTransactionFifo& edits = *context.GetEditTransactionFifo();
    constexpr int kCycles = 10000;
    source.mReleasedFrames.reserve(kCycles);
    std::uint64_t allocations = 0;
    for (int i = 0; i < kCycles; ++i)
    {
        const int lane = i & 3;
        // Read again after the Free, so only the start and the release are measured and the
        // draining below stays out of the sum.
        const std::uint64_t before = GetAllocationCount();
        ASSERT_TRUE(Start(lane));
        // Set between start and release because the release passes the lane's direction on. The
        // last pass is i = 9999, which is odd, so the final release has to arrive marked as
        // reverse.
        sub.mReverse[lane] = static_cast<std::uint8_t>(i & 1);
        PcmOsc::Free(&context, sub, audio, lane);
        allocations += GetAllocationCount() - before;
        // The edit thread's side, outside the count: the queue holds 255 tasks.
        if (i % 64 == 63)
            edits.ProcessPendingTransactions();
    }
    // 10000 is 156 x 64 + 16, so the tasks of the last 16 cycles are still waiting here.
    edits.ProcessPendingTransactions();
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(edits.GetNumDroppedTransactions(), 0u);
    EXPECT_EQ(cache.mUses, kCycles);
    ASSERT_EQ(source.mReleasedFrames.size(), std::size_t(kCycles)) << "every release reached the edit thread";
    EXPECT_EQ(source.mReleasedFrames.back(), 0);
    EXPECT_EQ(source.mLastReleaseContext, &context);
    EXPECT_TRUE(source.mLastReleaseReverse) << "the last lane released was marked reverse";
}

// An increment of 1 << 26 stands for playing at the sample's own rate. Both the zone's original
// key and the pitch are 69, so the first start has to give exactly that value.
TEST_F(PcmOscTest, ThePhaseIncrementFollowsPitchAndFrequencyOffset)
{
    zone.mOriginalKey = 69;
    source.mFramesInMemory = 6000;
    sub.mPitch = FloatVectorBase(69.0f);
    ASSERT_TRUE(Start(0, 69.0f));
    EXPECT_EQ(audio.mPhaseIncrement[0], 1 << 26) << "the reference pitch plays at the sample's rate";
    EXPECT_EQ(audio.mInitialPhaseIncrement[0], 1 << 26);

    const int notes[4] = {69, 69, 69, 69};
    // Twelve semitones above the reference doubles the increment to 2 << 26. Lanes 1 to 3 stay at
    // the reference.
    sub.mPitch = FloatVectorBase(81.0f, 69.0f, 69.0f, 69.0f);
    osc.ProcessPhaseInc(notes, sub, audio, false);
    EXPECT_EQ(audio.mPhaseIncrement[0], 2 << 26);
    const int unchanged = audio.mPhaseIncrement[0];
    osc.ProcessPhaseInc(notes, sub, audio, false);
    EXPECT_EQ(audio.mPhaseIncrement[0], unchanged) << "frequency offset 0";

    // 100 tenths are 10 Hz, added as a share of 440 Hz: 10 / 440 x 67108864 is about 1525201. It
    // is added to the increment and not multiplied by the octave, and the tolerance of 2 leaves
    // room for rounding.
    osc.SetFrequencyOffsetTenthsHz(100);
    osc.ProcessPhaseInc(notes, sub, audio, false);
    EXPECT_NEAR(audio.mPhaseIncrement[0], unchanged + 10.0 / 440.0 * 67108864.0, 2.0);

    // Fixed pitch ignores the played note through the original key.
    sub.mFixedPitch[0] = 1;
    osc.SetFrequencyOffsetTenthsHz(0);
    // The pitch is still 81 and the played note is now 81 as well. Taking the note out and putting
    // the original key 69 in its place leads back to 1 << 26. The pitch has not changed since the
    // last call, so the conversion is forced.
    const int played[4] = {81, 69, 69, 69};
    osc.ProcessPhaseInc(played, sub, audio, true);
    EXPECT_EQ(audio.mPhaseIncrement[0], 1 << 26);

    // Saturation at the top of the range instead of wrapping.
    sub.mFixedPitch[0] = 0;
    sub.mPitch = FloatVectorBase(1.0e6f);
    osc.SetFrequencyOffsetTenthsHz(100);
    // This is 15 below the largest 32-bit value, so adding almost any positive pitch would wrap to
    // a negative sum. The frequency offset is added on top, so that step has to saturate too.
    sub.mLanePitchOffset[0] = 0x7FFFFFF0;
    osc.ProcessPhaseInc(notes, sub, audio, false);
    EXPECT_GT(audio.mPhaseIncrement[0], 0);
}

// The result is a lane mask held in a double, with bit n for lane n. Second pitches in lanes 1 and
// 3 give binary 1010, which is 10.0.
TEST_F(PcmOscTest, MovingLanesAreReportedWhenTheSecondPitchIsNotZero)
{
    const int notes[4] = {60, 60, 60, 60};
    sub.mPitch = FloatVectorBase(60.0f, 61.0f, 62.0f, 63.0f);
    sub.mSecondPitch = FloatVectorBase(0.0f, 1.0f, 0.0f, 1.0f);
    EXPECT_EQ(osc.ProcessPhaseInc(notes, sub, audio, false), double(0b1010));
    EXPECT_EQ(osc.ProcessPhaseInc(notes, sub, audio, false), 0.0) << "unchanged lanes are not converted";
    EXPECT_EQ(osc.ProcessPhaseInc(notes, sub, audio, true), 0.0) << "forced conversions report none";
}

TEST_F(PcmOscTest, PitchesAndOffsetsOutsideAnyRangeStartNothingAndConvertWithinRange)
{
    // Goes past the rig's Start because that casts the key pitch to int, which is undefined for
    // NaN, infinities and values such as 3.0e9. The note is fixed at 60 here and only the float
    // varies.
    const auto startWith = [&](float keyPitch, const PcmOscInitOverrides* overrides) {
        return osc.InitializeCommon({&context, 0, 60}, sub, audio, keyPitch, 100.0f, &multiSample, &velocityZone,
                                    levels, overrides);
    };
    const float inf = std::numeric_limits<float>::infinity();
    for (const float keyPitch : {std::nanf(""), inf, -inf, 3.0e9f, -3.0e9f})
    {
        SCOPED_TRACE(keyPitch);
        EXPECT_FALSE(startWith(keyPitch, nullptr));
        EXPECT_EQ(sub.mDataSource[0], nullptr);
    }

    // Offsets whose sum passes the int range either way are no note either.
    constexpr int kMax = std::numeric_limits<int>::max();
    constexpr int kMin = std::numeric_limits<int>::min();
    PcmOscInitOverrides step;
    step.mMultiSample = &multiSample;
    // All four offsets have the same sign, so they cannot cancel out. The octave alone would be 12
    // x 2147483647 semitones, far past an int before the others are added.
    for (const int value : {kMax, kMin})
    {
        SCOPED_TRACE(value);
        step.mOctave = value;
        step.mSemitones = value;
        step.mCents = value;
        step.mFurtherSemitones = value;
        EXPECT_FALSE(startWith(60.0f, &step));
    }
    // Holds for all the refused starts above together: none of them kept a buffer.
    EXPECT_EQ(context.GetStreamingManager().GetNumBuffersInUse(), 0);

    // Second pitches that are no number or far out of range give a defined moving mask.
    const int notes[4] = {60, 60, 60, 60};
    sub.mPitch = FloatVectorBase(61.0f, 62.0f, 63.0f, 64.0f);
    // NaN in lane 0 counts as not moving, while the huge values and infinity in lanes 1 to 3 count
    // as moving, so the mask is binary 1110.
    sub.mSecondPitch = FloatVectorBase(std::nanf(""), 3.0e30f, -3.0e30f, inf);
    EXPECT_EQ(osc.ProcessPhaseInc(notes, sub, audio, false), double(0b1110));
    // A pitch that is not a number must still convert to a positive increment, so that the lane's
    // phase keeps going forward.
    sub.mPitch = FloatVectorBase(std::nanf(""));
    osc.ProcessPhaseInc(notes, sub, audio, false);
    EXPECT_GT(audio.mPhaseIncrement[0], 0);
}

// The limits of -100 and 100 are thus -10.0 and +10.0 Hz, and positive values carry a plus sign in
// the text.
TEST(PcmOscDescriptors, FrequencyOffsetIsTenthsOfAHertzWithSign)
{
    const ParamDescFreqOffset& descriptor = ParamDescFreqOffset::sInstance;
    EXPECT_EQ(descriptor.GetName(), std::string("NV-3 Freq Offset"));
    EXPECT_EQ(descriptor.GetMinValue(), -100);
    EXPECT_EQ(descriptor.GetMaxValue(), 100);
    EXPECT_EQ(descriptor.ConvertValueToText(ParameterValue(55)), "+5.5");
}
} // namespace

namespace
{
/** An oscillator whose wave sequence steps play the rig's velocity zone (or none). */
class StepOsc : public PcmOsc
{
public:
    // The overrides are ignored, so the test alone decides the zone. Null stands for a step that
    // has no velocity zone.
    const PcmVelocityZoneView* GetWaveSequenceVelocityZone(const PcmOscInitOverrides&) const override { return mZone; }
    const PcmVelocityZoneView* mZone = nullptr;
};

// The first start goes through the rig's own oscillator and the steps through another one. This
// works because what a lane is playing is kept in the two parameter blocks and the context, which
// both share.
TEST(PcmOscWaveSequence, AStepFreesTheLaneAndStartsItAgainWithTheStepsSettings)
{
    PcmRig rig;
    StepOsc osc;
    osc.mZone = &rig.velocityZone;
    rig.source.mFramesInMemory = 1000;
    ASSERT_TRUE(rig.Start());
    ASSERT_NE(rig.audio.mStreamingBuffer[0], nullptr);

    PcmOscInitOverrides step;
    step.mMultiSample = &rig.multiSample;
    step.mStartOffsetIndex = 2;
    step.mOctave = 1;
    step.mCents = 150;
    // The zone itself has fixed pitch off, so the 1 found in mFixedPitch below can only come from
    // the step.
    step.mFixedPitchMode = 2;
    const PcmOsc::LaneVoice voice{&rig.context, 0, 60};
    ASSERT_TRUE(osc.WaveSequenceReInitialize(voice, rig.sub, rig.audio, 60.0f, step));
    // One octave and 150 cents are 13.5 semitones, in units of 1/65536: 786432 + 65536 + 32768 =
    // 884736.
    EXPECT_EQ(rig.sub.mWaveSequenceOffset[0], (12 * 65536) + 65536 + 32768);
    EXPECT_EQ(rig.sub.mStartFrame[0], 200);
    EXPECT_EQ(rig.sub.mFixedPitch[0], 1);
    // The step streams as well, since frames 200 to 5000 do not fit in the 1000 held in memory.
    // Without freeing the lane first, two buffers would be in use.
    EXPECT_EQ(rig.context.GetStreamingManager().GetNumBuffersInUse(), 1) << "the old buffer went back";

    // Such a step still frees the lane. It returns false, and afterwards the source, the data
    // pointer and the buffer are all gone.
    step.mDoNotStart = true;
    EXPECT_FALSE(osc.WaveSequenceReInitialize(voice, rig.sub, rig.audio, 60.0f, step));
    EXPECT_EQ(rig.sub.mDataSource[0], nullptr);
    EXPECT_EQ(rig.audio.mStreamingBuffer[0], nullptr);
    EXPECT_EQ(rig.audio.mData[0], nullptr);
    EXPECT_EQ(rig.context.GetStreamingManager().GetNumBuffersInUse(), 0);

    osc.mZone = nullptr;
    // Cleared again so that the refusal that follows is due to the missing velocity zone alone.
    step.mDoNotStart = false;
    EXPECT_FALSE(osc.WaveSequenceReInitialize(voice, rig.sub, rig.audio, 60.0f, step));
}

// The trim overrides name neither a start index nor a stereo choice. The lane must therefore keep
// what the step gave it, start 2 and the right channel, and not fall back to the defaults of the
// new overrides.
TEST(PcmOscWaveSequence, ATrimAdjustmentChangesTheLevelsAndNothingOfThePlayingStart)
{
    PcmRig rig;
    StepOsc osc;
    osc.mZone = &rig.velocityZone;
    rig.source.mCompression = 1;
    rig.source.mChannels = 2;
    // More than the whole sample, so the lane plays from memory and holds no buffer.
    rig.source.mFramesInMemory = 100000;
    PcmOscInitOverrides step;
    step.mMultiSample = &rig.multiSample;
    step.mStartOffsetIndex = 2;
    step.mStereoChoice = 2; // the right channel
    const PcmOsc::LaneVoice voice{&rig.context, 0, 60};
    ASSERT_TRUE(osc.WaveSequenceReInitialize(voice, rig.sub, rig.audio, 60.0f, step));
    // The fake's first state value is 30 + index, so 32 belongs to start 2. Loading the state
    // again for start 0 would show up as 30.
    ASSERT_EQ(rig.audio.mMuLawState[0][0][2], 32); // the decoder state of start 2
    ASSERT_EQ(rig.audio.mChannelSelect[0], 2);
    // Remembered from before the trim: the level must be scaled from this value, and the data
    // pointer must stay the same.
    const float left = rig.audio.mLeftLevel[0];
    const char* data = rig.audio.mData[0];

    // What the lane hands over before the first timing step: the multisample and the trim.
    PcmOscInitOverrides trim;
    trim.mMultiSample = &rig.multiSample;
    trim.mLevels[0] = trim.mLevels[1] = 0.5f;
    ASSERT_TRUE(osc.WaveSequenceAdjustTrim(voice, rig.sub, rig.audio, 60.0f, trim));
    EXPECT_FLOAT_EQ(rig.audio.mLeftLevel[0], left * 0.5f);
    EXPECT_EQ(rig.sub.mStartFrame[0], 200);
    EXPECT_EQ(rig.audio.mData[0], data);
    EXPECT_EQ(rig.audio.mMuLawState[0][0][2], 32) << "the decoder goes on from the start it plays";
    EXPECT_EQ(rig.audio.mChannelSelect[0], 2);
    EXPECT_FALSE(rig.audio.mStereo[0]);
    EXPECT_FLOAT_EQ(rig.audio.mRightLevel[0], rig.audio.mLeftLevel[0]);

    // Without a velocity zone nothing changes.
    osc.mZone = nullptr;
    // Differs from the trim already in force, so a level written by mistake would be seen in the
    // check below.
    trim.mLevels[0] = trim.mLevels[1] = 0.25f;
    EXPECT_FALSE(osc.WaveSequenceAdjustTrim(voice, rig.sub, rig.audio, 60.0f, trim));
    EXPECT_FLOAT_EQ(rig.audio.mLeftLevel[0], left * 0.5f);
}

// The fake velocity zone remembers the value it was asked with, which makes the rounding visible:
// 126.6 becomes 127, 300 is held at 127, and both -4 and NaN become 0.
TEST(PcmOscVelocity, TheVelocityZoneIsAskedAtTheNotesVelocityOnEveryPath)
{
    // The note's velocity reaches the velocity zone at a voice's start, a wave sequence step
    // and a trim adjustment (the voice's velocity), rounded into 0..127.
    struct Case
    {
        float given;
        int asked;
    };
    const Case cases[] = {{100.0f, 100}, {1.0f, 1}, {126.6f, 127}, {300.0f, 127}, {-4.0f, 0},
                          {std::numeric_limits<float>::quiet_NaN(), 0}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.given);
        PcmRig rig;
        rig.source.mFramesInMemory = 100000;
        rig.velocity = c.given;
        ASSERT_TRUE(rig.Start());
        EXPECT_EQ(rig.velocityZone.mLastVelocity, c.asked);
    }
    PcmRig rig;
    StepOsc osc;
    osc.mZone = &rig.velocityZone;
    rig.source.mFramesInMemory = 100000;
    PcmOscInitOverrides step;
    step.mMultiSample = &rig.multiSample;
    PcmOsc::LaneVoice voice{&rig.context, 0, 60};
    // A voice's start takes the velocity as a float argument, while a step and a trim adjustment
    // read it from the voice as a whole number.
    voice.mVelocity = 37;
    ASSERT_TRUE(osc.WaveSequenceReInitialize(voice, rig.sub, rig.audio, 60.0f, step));
    EXPECT_EQ(rig.velocityZone.mLastVelocity, 37) << "a step plays at the voice's velocity";
    // Changed between the two calls, so the 90 found at the end must come from the trim adjustment
    // and not be the step's 37 still standing there.
    voice.mVelocity = 90;
    ASSERT_TRUE(osc.WaveSequenceAdjustTrim(voice, rig.sub, rig.audio, 60.0f, step));
    EXPECT_EQ(rig.velocityZone.mLastVelocity, 90);
}

// A step's offsets are stored as semitones x 65536 in 32 bits, so a sum this large has to stop at
// the limit. Wrapping could turn it into an ordinary offset and start a wrong note.
TEST(PcmOscWaveSequence, AStepWhoseOffsetsPassTheIntRangeStartsNothing)
{
    PcmRig rig;
    StepOsc osc;
    osc.mZone = &rig.velocityZone;
    const PcmOsc::LaneVoice voice{&rig.context, 0, 60};
    for (const int value : {std::numeric_limits<int>::max(), std::numeric_limits<int>::min()})
    {
        SCOPED_TRACE(value);
        PcmOscInitOverrides step;
        step.mMultiSample = &rig.multiSample;
        step.mOctave = value;
        step.mSemitones = value;
        step.mCents = value;
        step.mFurtherSemitones = value;
        EXPECT_FALSE(osc.WaveSequenceReInitialize(voice, rig.sub, rig.audio, 60.0f, step));
        // The limited offset is written even though the step is refused. Its sign follows the
        // input: the largest value for a positive sum, the smallest for a negative one.
        EXPECT_EQ(rig.sub.mWaveSequenceOffset[0], value > 0 ? std::numeric_limits<std::int32_t>::max()
                                                             : std::numeric_limits<std::int32_t>::min());
    }
}
} // namespace
