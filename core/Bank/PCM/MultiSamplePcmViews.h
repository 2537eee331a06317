// Calliven::MultiSamplePcmViews: a bank multisample as the PCM oscillator reads it
// (PcmOscViews.h). One object per multisample a sound plays: it wraps every key zone, the
// sample each zone plays and that sample's data source once, so a lane's set-up on the
// sub-rate thread only reads. The start caches are the bank's own (SampleStartCache is the
// oscillator's start-cache view).
//
// Offsets are handed over as the bank stores them, an offset beyond the int range as INT_MAX
// and the last frame of a sample without a stored end (all ones) as -1: the oscillator checks
// them against the data's frames and refuses a sample whose offsets the data does not hold, so
// a sample whose end is missing or 0 plays nothing.
//
// Threads: built on the edit side; read on the sub-rate thread without lock or allocation.
// Deleted on the edit side only once no lane plays the multisample and the PCM uses and
// releases that its lanes posted to the edit queue have run: they hold the data source views
// (PcmOsc::Free) and the bank's start caches. The bank outlives it: lanes and their tasks hold
// the bank through the data source views, so a bank its manager takes away stays until then.
#pragma once

#include "SubRate/Components/PcmOsc/PcmOscViews.h"

#include <memory>
#include <vector>

namespace Calliven
{
class MultiSampleBase;
class MultiSampleKeyZoneBase;
class SampleBase;
class SampleDataSourceBase;

/** A bank sample's data source as the oscillator reads it. */
class SampleDataSourcePcmView : public PcmSampleDataSourceView
{
  public:
    explicit SampleDataSourcePcmView(SampleDataSourceBase& source) : mSource(source) {}

    int GetFileHandle() const override;
    int GetSampleSizeBytes() const override;
    int GetNumChannels() const override;
    int GetCompressionType() const override;
    int GetBasePitch() const override;
    int GetNumSampleFrames() const override;
    void GetMuLawCoefficients(int channel, short* a, short* b) const override;
    float GetNormalizationFactor(int channel) const override;
    /** A negative frame is no start of the data: not loaded, no cache, no memory. */
    bool IsDataLoadedForStartOffset(int frame, bool reverse) const override;
    PcmStartCacheView* GetStartCacheContainingStartOffsetSample(int frame, bool reverse) const override;
    /** cache: one this view answered (a SampleStartCache of the data source), or null. */
    const char* GetSampleDataForStartOffsetImpl(const PcmStartCacheView* cache, int frame,
                                                int* frames) const override;
    void ReleasePcmForStartOffset(Context* context, int frame, bool reverse, bool force) override;
    /** Holds the data source's bank (nothing for a data source without one). */
    void TakeOwnerHold() override;
    /** The bank's last hold after its manager took it away: its free is queued for the
        manager's edit thread. */
    void GiveBackOwnerHold() override;
    /** The bank's last hold after its manager took it away: the manager frees it here. */
    void GiveBackOwnerHoldInEditTask() override;

  private:
    SampleDataSourceBase& mSource;
};

/** A bank sample as the oscillator reads it. */
class SamplePcmView : public PcmSampleView
{
  public:
    SamplePcmView(SampleBase& sample, SampleDataSourcePcmView& source) : mSample(sample), mSource(source) {}

    PcmSampleDataSourceView* GetMutableSampleDataSource() const override { return &mSource; }
    int GetLoopTuneTenthsOfCents() const override;
    bool GetOneShot() const override;
    bool GetAlwaysReverse() const override;
    bool GetBoost12dB() const override;
    int GetStartOffsetSampleFrames(int index) const override;
    /** The stored last frame; without one (all ones), -1. */
    int GetEndOffsetSampleFrames() const override;
    int GetLoopStartOffsetSampleFrames() const override;
    void GetStartOffsetMuLawDecompressorState(int index, int channel, short* a, short* b) const override;

  private:
    SampleBase& mSample;
    SampleDataSourcePcmView& mSource;
};

/** A bank key zone as the oscillator reads it; null sample when the zone names none. */
class KeyZonePcmView : public PcmKeyZoneView
{
  public:
    KeyZonePcmView(const MultiSampleKeyZoneBase& zone, const SamplePcmView* sample)
        : mZone(zone), mSample(sample)
    {
    }

    int GetTuneTenthsOfCents() const override;
    int GetOriginalKey() const override;
    bool GetFixedPitch() const override;
    /** The zone's two relative level factors (-0.2 for -20 %); one that is no finite number
        reads as 0, others are bounded to +-10^4. */
    FloatVectorBase GetRelativeLevel() const override;
    int GetChannelSelect() const override;
    const PcmSampleView* GetSample() const override { return mSample; }

    const MultiSampleKeyZoneBase& GetZone() const { return mZone; }

  private:
    const MultiSampleKeyZoneBase& mZone;
    const SamplePcmView* mSample;
};

class MultiSamplePcmViews : public PcmMultiSampleView
{
  public:
    /** Wraps every zone of the multisample and each sample and data source they play once.
        Edit side. */
    explicit MultiSamplePcmViews(const MultiSampleBase& multiSample);
    ~MultiSamplePcmViews();

    MultiSamplePcmViews(const MultiSamplePcmViews&) = delete;
    MultiSamplePcmViews& operator=(const MultiSamplePcmViews&) = delete;

    /** The view of the zone the multisample's own search finds for the note. */
    const PcmKeyZoneView* GetZoneForNote(int note) const override;
    int GetNumZones() const { return static_cast<int>(mZones.size()); }
    const KeyZonePcmView* GetZone(int index) const;

  private:
    const MultiSampleBase& mMultiSample;
    std::vector<std::unique_ptr<SampleDataSourcePcmView>> mSources;
    std::vector<std::unique_ptr<SamplePcmView>> mSamples;
    std::vector<std::unique_ptr<KeyZonePcmView>> mZones;
};
} // namespace Calliven
