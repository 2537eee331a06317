// A lane of the PCM oscillator set up from a bank written to disk and opened through the sample
// bank manager: the zone, sample, data source and start cache the lane reads are the bank's
// own, and offsets the bank's data does not hold are refused before a buffer or PCM is taken.
#include "SampleBankManagerKit.h"

#include "Bank/PCM/MultiSamplePcmViews.h"
#include "SubRate/Components/PcmOsc/PcmOsc.h"
#include "SubRate/Streaming/StreamingManager.h"

namespace SampleBankManagerKit
{
namespace
{
/** A velocity zone that plays every start at full level. */
struct PlainVelocityZone : PcmVelocityZoneView
{
    int GetTuneCents() const override { return 0; }
    FloatVectorBase CalcLevelCoeff(int, FloatVectorBase levels) const override { return levels; }
    bool RefusesToStart() const override { return false; }
    int MapStartOffset(int value) const override { return value; }
    int GetStereoChoice() const override { return 0; }
    bool MustUsePcm() const override { return true; }
};

/** The stereo sample of the kit (700 frames at payload byte 1000) with one start cache over its
    first 100 frames. */
SampleRecipe CachedSample()
{
    return StereoSample({{0, 1000, 1000 + 4 * 100 - 1}});
}

class PcmBankTest : public BankWorld
{
  protected:
    /** Sets lane 0 up for note 60 from the bank's multisample 0 (the start cache loaded first
        when it exists). */
    bool StartLane(SampleBankFlat& bank)
    {
        SampleDataSourceBase* source = bank.GetSample(0)->GetMutableSampleDataSource();
        const std::uint32_t start = bank.GetSample(0)->GetStartOffsetSampleFrames(0);
        if (SampleStartCache* cache = source->GetStartCacheContainingStartOffsetSampleFrames(start, false))
            if (cache->GetStatus() != PoolObject::kLoaded)
                mContext->GetBackgroundLoader().AddLoadRequest(cache, BackgroundLoader::kImmediate);
        mViews = std::make_unique<MultiSamplePcmViews>(*bank.GetMultiSample(0));
        return mOsc.InitializeCommon({mContext.get(), 0, 60}, mSub, mAudio, 60.0f, 100.0f, mViews.get(),
                                     &mVelocityZone, mLevels, nullptr);
    }
    void FreeLane()
    {
        PcmOsc::Free(mContext.get(), mSub, mAudio, 0);
        mContext->PumpEditThread();
    }

    PcmOsc mOsc;
    PcmOscSubRateParams mSub;
    PcmOscAudioRateParams mAudio;
    PlainVelocityZone mVelocityZone;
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
} // namespace
} // namespace SampleBankManagerKit
