// A lane of the PCM oscillator set up from a bank written to disk and opened through the sample
// bank manager, played through a multisample-set velocity zone: the zone, sample, data source
// and start cache the lane reads are the bank's own, its levels follow the note's velocity and
// each channel's relative level, and offsets the bank's data does not hold are refused before a
// buffer or PCM is taken.
#include "SampleBankManagerKit.h"

#include "Bank/PCM/MultiSamplePcmViews.h"
#include "Bank/PCM/MultiSampleSetVelocityZoneBase.h"
#include "SubRate/Components/PcmOsc/PcmOsc.h"
#include "SubRate/Streaming/StreamingManager.h"

#include <fcntl.h>

namespace SampleBankManagerKit
{
namespace
{
/** The stereo sample of the kit (700 frames at payload byte 1000) with one start cache over its
    first 100 frames. */
SampleRecipe CachedSample()
{
    return StereoSample({{0, 1000, 1000 + 4 * 100 - 1}});
}

class PcmBankTest : public BankWorld
{
  protected:
    /** Sets lane 0 up for note 60 at the velocity from the bank's multisample 0 (the start
        cache loaded first when it exists). */
    bool StartLane(SampleBankFlat& bank, float velocity = 100.0f)
    {
        SampleDataSourceBase* source = bank.GetSample(0)->GetMutableSampleDataSource();
        const std::uint32_t start = bank.GetSample(0)->GetStartOffsetSampleFrames(0);
        if (SampleStartCache* cache = source->GetStartCacheContainingStartOffsetSampleFrames(start, false))
            if (cache->GetStatus() != PoolObject::kLoaded)
                mContext->GetBackgroundLoader().AddLoadRequest(cache, BackgroundLoader::kImmediate);
        mViews = std::make_unique<MultiSamplePcmViews>(*bank.GetMultiSample(0));
        return mOsc.InitializeCommon({mContext.get(), 0, 60}, mSub, mAudio, 60.0f, velocity, mViews.get(),
                                     &mVelocityZone, mLevels, nullptr);
    }
    static void Set(Object& parameter, int value)
    {
        parameter.SetValue(ParameterValue(value), Object::InternalImmediate);
    }
    void FreeLane()
    {
        PcmOsc::Free(mContext.get(), mSub, mAudio, 0);
        mContext->PumpEditThread();
    }

    PcmOsc mOsc;
    PcmOscSubRateParams mSub;
    PcmOscAudioRateParams mAudio;
    /** Level 100 % over velocities 1..127 unless a test sets it otherwise. */
    MultiSampleSetVelocityZoneBase mVelocityZone{"Velocity Zone 1"};
    float mLevels[2] = {1.0f, 1.0f};
    std::unique_ptr<MultiSamplePcmViews> mViews;
};

TEST_F(PcmBankTest, ALanePlaysTheBanksZoneSampleAndStartCache)
{
    SampleRecipe sample = CachedSample();
    sample.startOffset = 10;
    sample.loopStartOffset = 200;
    sample.endOffset = 651; // the last frame is 650
    BankRecipe recipe = OneSampleBank({sample});
    recipe.multiSamples[0].zones[0].originalKey = 64;
    auto bank = OpenBank(WriteBank("bank", recipe));
    ASSERT_NE(bank, nullptr);

    ASSERT_TRUE(StartLane(*bank));
    ASSERT_EQ(mViews->GetNumZones(), 1);
    EXPECT_EQ(mViews->GetZoneForNote(60), mViews->GetZone(0));
    EXPECT_EQ(mSub.mDataSource[0], mViews->GetZone(0)->GetSample()->GetMutableSampleDataSource());
    EXPECT_EQ(mSub.mSampleDataCheck[0], PcmSampleDataCheck::kConsistent);
    EXPECT_EQ(mSub.mOriginalKey[0], 64);
    EXPECT_EQ(mSub.mStartFrame[0], 10);
    EXPECT_EQ(mAudio.mFramesToPlay[0], 640);
    EXPECT_EQ(mAudio.mLoopLength[0], 451);
    EXPECT_TRUE(mAudio.mStereo[0]);
    // The start cache's bytes at frame 10 (4 bytes a frame after payload byte 1000), and the
    // frames the cache holds from there.
    ASSERT_NE(mAudio.mData[0], nullptr);
    EXPECT_EQ(mAudio.mData[0][0], PayloadByte(1000 + 4 * 10, 'a'));
    EXPECT_EQ(mAudio.mFramesInMemory[0], 90);
    ASSERT_NE(mAudio.mStreamingBuffer[0], nullptr) << "the rest streams";
    EXPECT_EQ(mSub.mPcmInUse[0], 1);
    FreeLane();
    EXPECT_EQ(mContext->GetStreamingManager().GetNumBuffersInUse(), 0);
}

TEST_F(PcmBankTest, OffsetsTheBanksDataDoesNotHoldAreRefusedBeforeABufferIsTaken)
{
    using Check = PcmSampleDataCheck;
    struct Case
    {
        const char* name;
        std::uint32_t numFrames;
        std::uint32_t start;
        std::uint32_t loopStart;
        std::optional<std::uint32_t> endOffset; // stored: one after the last frame
        bool oneShot;
        Check expected;
    };
    const Case cases[] = {
        {"no frames", 0, 0, 0, 100, false, Check::kZeroLength},
        {"end before start", 700, 300, 0, 200, false, Check::kEndBeforeStart},
        {"loop start after end", 700, 0, 650, 600, false, Check::kLoopStartAfterEnd},
        {"end past the frames", 700, 0, 100, 800, false, Check::kBeyondSampleData},
        {"start beyond the int range", 700, 0x80000000u, 0, 100, true, Check::kEndBeforeStart},
        // A stored end of 0 reads as no end (the last frame all ones): the sample holds no
        // frame, whatever frames its data has.
        {"no stored end", 700, 0, 100, std::nullopt, false, Check::kEndBeforeStart},
        {"end offset 0 on start 0: no frames", 700, 0, 0, 0u, true, Check::kEndBeforeStart},
        {"end on the last frame", 700, 0, 699, 700, false, Check::kConsistent},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SampleRecipe sample = CachedSample();
        sample.numSampleFrames = c.numFrames;
        sample.startOffset = c.start;
        sample.loopStartOffset = c.loopStart;
        sample.endOffset = c.endOffset;
        sample.oneShot = c.oneShot;
        auto bank =
            OpenBank(WriteBank(std::string("bank-") + std::to_string(&c - cases), OneSampleBank({sample})));
        ASSERT_NE(bank, nullptr);
        const bool consistent = c.expected == Check::kConsistent;
        EXPECT_EQ(StartLane(*bank), consistent);
        EXPECT_EQ(mSub.mSampleDataCheck[0], c.expected)
            << PcmOsc::GetSampleDataCheckText(mSub.mSampleDataCheck[0]);
        EXPECT_EQ(mContext->GetStreamingManager().GetNumBuffersInUse(), consistent ? 1 : 0);
        EXPECT_EQ(mSub.mPcmInUse[0], consistent ? 1 : 0);
        FreeLane();
        mViews.reset();
    }
}

TEST_F(PcmBankTest, ALanesLevelsFollowTheVelocityAndEachChannelsRelativeLevel)
{
    // The bank's zone: relative levels -20 % (left) and +10 % (right). The velocity zone:
    // level 50 % over velocities 40..100, fading in over 40..42 and out over 99..100. The
    // given level pair is 1, 1, so the lane's levels are the zone's factors; each is
    // 0.5 x the fade x (1 + the channel's relative level).
    struct Case
    {
        const char* name;
        float velocity;
        int channelSelect;
        float left;
        float right;
    };
    const Case cases[] = {
        {"inside the range", 64.0f, 0, 0.4f, 0.55f},
        {"at the bottom of the fade", 40.0f, 0, 0.1f, 0.1375f},
        {"inside the bottom fade", 42.0f, 0, 0.3f, 0.4125f},
        {"at the top of the fade", 100.0f, 0, 0.4f / 3.0f, 0.55f / 3.0f},
        {"below the range", 39.0f, 0, 0.0f, 0.0f},
        {"above the range", 101.0f, 0, 0.0f, 0.0f},
        {"the zone plays its left channel", 64.0f, 1, 0.4f, 0.4f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SampleRecipe sample = CachedSample();
        sample.loopStartOffset = 200;
        sample.endOffset = 651;
        BankRecipe recipe = OneSampleBank({sample});
        recipe.multiSamples[0].zones[0].relativeLevelPercent = {-20.0f, 10.0f};
        recipe.multiSamples[0].zones[0].channelSelect = static_cast<std::int8_t>(c.channelSelect);
        auto bank = OpenBank(WriteBank(std::string("levels-") + std::to_string(&c - cases), recipe));
        ASSERT_NE(bank, nullptr);
        Set(mVelocityZone.mLevel, 50);
        Set(mVelocityZone.mVelocityRange.mMin, 40);
        Set(mVelocityZone.mVelocityRange.mMax, 100);
        Set(mVelocityZone.mVelocityRange.mMinSlope, 3);
        Set(mVelocityZone.mVelocityRange.mMaxSlope, 2);

        ASSERT_TRUE(StartLane(*bank, c.velocity));
        EXPECT_NEAR(mAudio.mLeftLevel[0], c.left, 1e-6f);
        EXPECT_NEAR(mAudio.mRightLevel[0], c.right, 1e-6f);
        EXPECT_EQ(mAudio.mStereo[0], c.channelSelect == 0);
        FreeLane();
        mViews.reset();
    }
}
} // namespace
} // namespace SampleBankManagerKit

namespace SampleBankManagerKit
{
namespace
{
class HeldBankTest : public PcmBankTest
{
  protected:
    static constexpr std::uint32_t kKey = 0x020005;

    /** Registers a bank of SampleInMemory under kKey and sets lane 0 up from it for
        laneContext (null: the lane queues no task); the bank, or null. */
    SampleBankFlat* AddBankAndPlayIt(const std::string& name, Context* laneContext)
    {
        auto bank = OpenBank(WriteBank(name, OneSampleBank({SampleInMemory()})));
        if (bank == nullptr)
            return nullptr;
        SampleBankFlat* played = bank.get();
        mContext->GetSampleBankManager().AddBank(kKey, std::move(bank));
        SampleStartCache* cache = played->GetSample(0)->GetMutableSampleDataSource()->GetStartCaches()[0];
        mContext->GetBackgroundLoader().AddLoadRequest(cache, BackgroundLoader::kImmediate);
        mViews = std::make_unique<MultiSamplePcmViews>(*played->GetMultiSample(0));
        if (!mOsc.InitializeCommon({laneContext, 0, 60}, mSub, mAudio, 60.0f, 100.0f, mViews.get(),
                                   &mVelocityZone, mLevels, nullptr))
            return nullptr;
        return played;
    }
};

TEST_F(HeldBankTest, ABankTakenAwayWhileALaneOrItsQueuedTasksHoldItStaysUntilTheLastHoldGoes)
{
    // The lane's use of the start cache is queued for the edit thread (not pumped yet); when
    // the lane lets go first, its release is queued too. The bank is then taken away: those
    // tasks and the playing lane point into it, so it must stay until they are done, yet no
    // lookup finds it. A lane without a context queues nothing and gives its hold back itself.
    struct Case
    {
        const char* name;
        bool replace;
        bool laneLetGoFirst;
        bool laneQueuesTasks;
    };
    const Case cases[] = {
        {"deleted while the lane plays", false, false, true},
        {"deleted once the lane let go", false, true, true},
        {"replaced while the lane plays", true, false, true},
        {"replaced once the lane let go", true, true, true},
        {"deleted while a lane that queues nothing plays", false, false, false},
        {"nothing holds it: freed at once", false, true, false},
    };
    SampleBankManager& manager = mContext->GetSampleBankManager();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const int heapBefore = mContext->GetDynamicHeap().GetBytesAvailable();
        const std::string name = std::string("held-") + std::to_string(&c - cases);
        Context* laneContext = c.laneQueuesTasks ? mContext.get() : nullptr;
        SampleBankFlat* played = AddBankAndPlayIt(name, laneContext);
        ASSERT_NE(played, nullptr);
        ASSERT_EQ(mSub.mPcmInUse[0], c.laneQueuesTasks ? 1 : 0);
        if (c.laneLetGoFirst)
            PcmOsc::Free(laneContext, mSub, mAudio, 0);
        const bool held = c.laneQueuesTasks || !c.laneLetGoFirst;

        if (c.replace)
            manager.AddBank(kKey, OpenBank(WriteBank(name + "-new", OneSampleBank({SampleInMemory()}))));
        else
            manager.DeleteBank(kKey);
        EXPECT_NE(manager.GetBank(kKey), played);
        EXPECT_EQ(manager.GetBank(kKey) != nullptr, c.replace);
        EXPECT_EQ(manager.GetNumTakenAwayBanks(), held ? 1u : 0u);
        // Its loaded cache is still there exactly while it is.
        EXPECT_EQ(mContext->GetDynamicHeap().GetBytesAvailable() < heapBefore, held);

        // The queued tasks run inside the bank taken away; then the lane lets go.
        mContext->PumpEditThread();
        EXPECT_EQ(manager.GetNumTakenAwayBanks(), held && !c.laneLetGoFirst ? 1u : 0u);
        if (!c.laneLetGoFirst)
            PcmOsc::Free(laneContext, mSub, mAudio, 0);
        mContext->PumpEditThread();
        EXPECT_EQ(manager.GetNumTakenAwayBanks(), 0u);
        EXPECT_EQ(mContext->GetDynamicHeap().GetBytesAvailable(), heapBefore);
        manager.DeleteBank(kKey);
        mViews.reset();
    }
}

TEST_F(HeldBankTest, ABankWhoseFreeTheFullEditQueueDroppedGoesAtTheNextDeletionEvenOfAHeldBank)
{
    // The edit queue is full when the lane lets go of a bank taken away: neither its release
    // nor the bank's free can be queued, so the bank waits unheld in the taken-away list. The
    // next deletion must free it, even when the bank that one deletes is itself still held.
    SampleBankManager& manager = mContext->GetSampleBankManager();
    ASSERT_NE(AddBankAndPlayIt("dropped", mContext.get()), nullptr);
    mContext->PumpEditThread();
    manager.DeleteBank(kKey);
    EditTransactionFifo* edits = mContext->GetEditTransactionFifo();
    while (edits->AddInlineWriteTransactionForObjectID(0, [] {}))
    {
    }
    PcmOsc::Free(mContext.get(), mSub, mAudio, 0);
    mContext->PumpEditThread();
    ASSERT_EQ(manager.GetNumTakenAwayBanks(), 1u);

    // A second bank, played by a lane that queues nothing, then deleted while it plays.
    constexpr std::uint32_t kOtherKey = kKey + 1;
    auto other = OpenBank(WriteBank("held", OneSampleBank({SampleInMemory()})));
    ASSERT_NE(other, nullptr);
    MultiSamplePcmViews otherViews(*other->GetMultiSample(0));
    SampleStartCache* cache = other->GetSample(0)->GetMutableSampleDataSource()->GetStartCaches()[0];
    mContext->GetBackgroundLoader().AddLoadRequest(cache, BackgroundLoader::kImmediate);
    manager.AddBank(kOtherKey, std::move(other));
    ASSERT_TRUE(mOsc.InitializeCommon({nullptr, 1, 60}, mSub, mAudio, 60.0f, 100.0f, &otherViews,
                                      &mVelocityZone, mLevels, nullptr));
    manager.DeleteBank(kOtherKey);
    EXPECT_EQ(manager.GetNumTakenAwayBanks(), 1u) << "the unheld bank is still kept";

    PcmOsc::Free(nullptr, mSub, mAudio, 1);
    mContext->PumpEditThread();
    EXPECT_EQ(manager.GetNumTakenAwayBanks(), 0u);
    mViews.reset();
}

TEST_F(HeldBankTest, TheContextsEndFreesABankTakenAwayThatALaneStillHolds)
{
    // The lane never lets go and its queued use never runs: the manager's end frees the bank
    // all the same (the sanitizer tree's leak check sees it otherwise), closing its PCM file.
    SampleBankFlat* played = AddBankAndPlayIt("held", mContext.get());
    ASSERT_NE(played, nullptr);
    const int pcmFile = played->GetPcmFileHandle(0);
    ASSERT_GE(pcmFile, 0);
    mContext->GetSampleBankManager().DeleteBank(kKey);
    EXPECT_EQ(mContext->GetSampleBankManager().GetNumTakenAwayBanks(), 1u);
    EXPECT_NE(::fcntl(pcmFile, F_GETFD), -1);
    mContext.reset();
    EXPECT_EQ(::fcntl(pcmFile, F_GETFD), -1) << "the bank's PCM file is still open";
}
} // namespace
} // namespace SampleBankManagerKit
