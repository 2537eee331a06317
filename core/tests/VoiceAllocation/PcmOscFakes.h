// An in-memory sample model for the PCM oscillator (a zone, its sample and data source, whose
// file handle is a real temporary file, and a velocity zone) and a lane's world around it in a
// real Context: for the oscillator's tests and the benchmarks that restart lanes.
#pragma once

#include "Engine/Context.h"
#include "SubRate/Components/PcmOsc/PcmOsc.h"

#include <cstdlib>
#include <unistd.h>
#include <vector>

namespace Calliven::Testing
{
struct FakeCache : PcmStartCacheView
{
    // Only the latest priority is kept, while the calls are counted, so a test can check that one
    // start led to exactly one use. The untouched state is a count of 0 and a priority of -1.
    void UsePcm(Context*, int priority) override
    {
        ++mUses;
        mPriority = priority;
    }
    int mUses = 0;
    int mPriority = -1;
};

struct FakeSource : PcmSampleDataSourceView
{
    // mkstemp writes the chosen name into its argument, so the path is a writable array and not a
    // string literal. Unlinking straight away leaves the file without a name but open, and it
    // disappears when the destructor closes the descriptor, even if a test stops early.
    FakeSource()
    {
        char path[] = "/tmp/pcm-source-XXXXXX";
        mHandle = mkstemp(path);
        unlink(path);
    }
    // The source owns the descriptor, so the rig keeps one source and hands out its address. A
    // copy would close the same number a second time.
    ~FakeSource() { close(mHandle); }
    int GetFileHandle() const override { return mHandle; }
    int GetSampleSizeBytes() const override { return 2; }
    int GetNumChannels() const override { return mChannels; }
    int GetCompressionType() const override { return mCompression; }
    int GetBasePitch() const override { return mBasePitch; }
    int GetNumSampleFrames() const override { return mNumSampleFrames; }
    void GetMuLawCoefficients(int channel, short* a, short* b) const override
    {
        *a = static_cast<short>(10 + channel);
        *b = static_cast<short>(20 + channel);
    }
    // The two channels get different factors so that a mix-up shows in the levels: 0.8 x 0.5 gives
    // 0.4 on the left, and 0.6 x 0.25 gives 0.15 on the right.
    float GetNormalizationFactor(int channel) const override { return channel == 0 ? 0.5f : 0.25f; }
    bool IsDataLoadedForStartOffset(int, bool) const override { return mLoaded; }
    PcmStartCacheView* GetStartCacheContainingStartOffsetSample(int, bool) const override { return mCache; }
    // The reported frame count is a setting and has no tie to the 16 bytes of mMemory. It steers
    // the choice between memory and streaming; the pointer is there to be compared, not to be read
    // for that many frames.
    const char* GetSampleDataForStartOffsetImpl(const PcmStartCacheView*, int, int* frames) const override
    {
        *frames = mFramesInMemory;
        return mMemory;
    }
    void ReleasePcmForStartOffset(Context* context, int frame, bool reverse, bool) override
    {
        mReleasedFrames.push_back(frame);
        mLastReleaseContext = context;
        mLastReleaseReverse = reverse;
    }

    int mHandle = -1;
    int mChannels = 1;
    int mCompression = 0;
    int mBasePitch = 0;
    // Frames 0 to 5999 exist, so the sample's default end of 5000 lies inside the data. With 1000
    // frames in memory, the default rig has to stream the rest.
    int mNumSampleFrames = 6000;
    bool mLoaded = true;
    int mFramesInMemory = 1000;
    char mMemory[16] = {};
    FakeCache* mCache = nullptr;
    std::vector<int> mReleasedFrames;
    Context* mLastReleaseContext = nullptr;
    bool mLastReleaseReverse = false;
};

struct FakeSample : PcmSampleView
{
    PcmSampleDataSourceView* GetMutableSampleDataSource() const override { return mSource; }
    int GetLoopTuneTenthsOfCents() const override { return mLoopTune; }
    bool GetOneShot() const override { return mOneShot; }
    bool GetAlwaysReverse() const override { return mAlwaysReverse; }
    bool GetBoost12dB() const override { return mBoost; }
    // Start index 3 is frame 300. The index is not limited, so a test can ask for -1 and get frame
    // -100.
    int GetStartOffsetSampleFrames(int index) const override { return index * 100; }
    int GetEndOffsetSampleFrames() const override { return mEnd; }
    int GetLoopStartOffsetSampleFrames() const override { return mLoopStart; }
    void GetStartOffsetMuLawDecompressorState(int index, int channel, short* a, short* b) const override
    {
        *a = static_cast<short>(30 + index);
        *b = static_cast<short>(40 + channel);
    }

    FakeSource* mSource = nullptr;
    int mLoopTune = 0;
    bool mOneShot = false;
    bool mAlwaysReverse = false;
    bool mBoost = false;
    int mEnd = 5000;
    int mLoopStart = 2000;
};

struct FakeZone : PcmKeyZoneView
{
    int GetTuneTenthsOfCents() const override { return mTune; }
    int GetOriginalKey() const override { return mOriginalKey; }
    bool GetFixedPitch() const override { return mFixedPitch; }
    // The last two lanes are 0, which the velocity zone's 1 + relative level turns into a factor
    // of 1.
    FloatVectorBase GetRelativeLevel() const override
    {
        return FloatVectorBase(mRelativeLevels[0], mRelativeLevels[1], 0.0f, 0.0f);
    }
    int GetChannelSelect() const override { return mChannelSelect; }
    const PcmSampleView* GetSample() const override { return mSample; }

    int mTune = 0;
    int mOriginalKey = 60;
    bool mFixedPitch = false;
    int mChannelSelect = 0;
    float mRelativeLevels[2] = {};
    const FakeSample* mSample = nullptr;
};

struct FakeMultiSample : PcmMultiSampleView
{
    // Negative notes also get the zone here, so refusing them is left to the oscillator.
    const PcmKeyZoneView* GetZoneForNote(int note) const override { return note <= 127 ? mZone : nullptr; }
    const FakeZone* mZone = nullptr;
};

struct FakeVelocityZone : PcmVelocityZoneView
{
    int GetTuneCents() const override { return mTuneCents; }
    /** mLevel x (1 + relative level) per lane; remembers the velocity it was asked for. */
    FloatVectorBase CalcLevelCoeff(int velocity, FloatVectorBase relativeLevels) const override
    {
        mLastVelocity = velocity;
        return (1.0f + relativeLevels) * mLevel;
    }
    bool RefusesToStart() const override { return mRefuses; }
    // The start value passes through unchanged and becomes the sample's index, so
    // SetStartOffsetValue(3) leads to frame 300.
    int MapStartOffset(int value) const override { return value; }
    int GetStereoChoice() const override { return mStereoChoice; }
    bool MustUsePcm() const override { return mMustUsePcm; }

    int mTuneCents = 0;
    float mLevel = 1.0f;
    bool mRefuses = false;
    int mStereoChoice = 0;
    bool mMustUsePcm = false;
    // Mutable because the const level query records into it. The initial -1 lies outside 0..127
    // and so means that nobody asked yet.
    mutable int mLastVelocity = -1;
};

/** A lane's world: an engine, an oscillator, its blocks and a one-zone sample model. */
struct PcmRig
{
    // The fakes point at each other inside this object, so a copied or moved rig would still refer
    // to the old one's members. Tests break a link by setting one of these pointers to null.
    PcmRig()
    {
        sample.mSource = &source;
        zone.mSample = &sample;
        multiSample.mZone = &zone;
        source.mCache = &cache;
    }

    // The cast to int needs a key pitch within the int range. Tests with NaN, infinities or 3.0e9
    // call InitializeCommon themselves with a fixed note instead.
    bool Start(int lane = 0, float keyPitch = 60.0f, const PcmOscInitOverrides* overrides = nullptr)
    {
        return osc.InitializeCommon({&context, lane, static_cast<int>(keyPitch)}, sub, audio, keyPitch, velocity,
                                    &multiSample, &velocityZone, levels, overrides);
    }

    // Declared first, so it is destroyed last and outlives the oscillator, its blocks and the
    // fakes.
    Context context;
    PcmOsc osc;
    PcmOscSubRateParams sub;
    PcmOscAudioRateParams audio;
    FakeCache cache;
    FakeSource source;
    FakeSample sample;
    FakeZone zone;
    FakeMultiSample multiSample;
    FakeVelocityZone velocityZone;
    float levels[2] = {0.8f, 0.6f};
    float velocity = 100.0f;
};
} // namespace Calliven::Testing
