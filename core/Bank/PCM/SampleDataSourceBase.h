// Calliven::SampleDataSourceBase: where and how one sample's PCM data is stored: its PCM file,
// position, frame count, format, base pitch and mu-law coefficients, and the start caches of
// the data (filled when start caches are built; empty until then).
//
// Voices walk the start caches without a lock while a bank's preload may still add caches on
// another thread: the list is published whole through an atomic pointer, and a list once
// published is never changed or freed before the data source goes. The caches and the lists
// are the bank's (SampleStartCacheStore): it frees them only after its data sources' last use.
#pragma once

#include "Bank/Loading/BackgroundLoader.h"
#include "Bank/Loading/PoolObject.h"
#include "Bank/PCM/SampleBankBase.h"
#include "Bank/PCM/SampleStartCacheStore.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Calliven
{
class SampleStartCache;

/** A published list of start caches, read in place. */
class StartCacheView
{
  public:
    StartCacheView() = default;
    explicit StartCacheView(const StartCacheList* list)
        : mCaches(list != nullptr ? list->mCaches : nullptr), mCount(list != nullptr ? list->mCount : 0)
    {
    }

    SampleStartCache* const* begin() const { return mCaches; }
    SampleStartCache* const* end() const { return mCaches + mCount; }
    std::size_t size() const { return mCount; }
    bool empty() const { return mCount == 0; }
    SampleStartCache* operator[](std::size_t index) const { return mCaches[index]; }

  private:
    SampleStartCache* const* mCaches = nullptr;
    std::size_t mCount = 0;
};

class SampleDataSourceBase
{
  public:
    SampleDataSourceBase() = default;
    virtual ~SampleDataSourceBase() = default;

    SampleDataSourceBase(const SampleDataSourceBase&) = delete;
    SampleDataSourceBase& operator=(const SampleDataSourceBase&) = delete;

    /** Added to every position of that PCM file: the bank's single-file offset (else 0). */
    virtual std::int64_t GetAdditionalPcmFileStartOffset(int pcmFileIndex) const
    {
        return mBank != nullptr ? mBank->GetSingleFileBankPcmOffsetBytes(pcmFileIndex) : 0;
    }
    virtual int GetFileHeaderSizeBytes() const = 0;
    virtual int GetPcmFileIndex() const { return 0; }
    virtual int GetFileOffsetBytes() const = 0;
    virtual int GetNumSampleFrames() const = 0;
    virtual std::uint8_t GetNumChannels() const = 0;
    virtual int GetSampleSizeBytes() const = 0;
    /** Semitones in 16.16 fixed point. */
    virtual int GetBasePitch() const = 0;
    virtual int GetSampleRateHz() const = 0;
    /** 1 for mu-law, else 0. */
    virtual int GetCompressionType() const = 0;
    /** The channel's two coefficients, or 0 and 0. */
    virtual void GetMuLawCoefficients(int channel, short* a, short* b) const = 0;
    /** The channel's factor; 1.0 for a channel without an entry. */
    virtual float GetNormalizationFactor(int channel) const = 0;

    SampleBankBase* GetBank() const { return mBank; }
    /** The caches published last (empty before any); what the view reads stays valid and
        unchanged for the data source's life. Any thread. */
    StartCacheView GetStartCaches() const
    {
        return StartCacheView(mStartCaches.load(std::memory_order_acquire));
    }
    /** Publishes a list of the bank's store (the current caches and then new ones) as the
        data source's caches. One thread at a time (the bank's opening, or its preload under
        the bank's preload mutex). */
    void PublishStartCaches(const StartCacheList* list) { mStartCaches.store(list, std::memory_order_release); }

    /** The path and the bank's kept descriptor of the data's PCM file. */
    std::string GetFilePath() const;
    int GetFileHandle() const;

    /** The payload position of start frame frame, computed in 64 bits. */
    std::int64_t GetStartPositionBytes(std::uint32_t frame) const;
    /** The first start cache (in list order) whose range holds the start's position; null for
        reverse playback and for a position of 2^31 or more. */
    SampleStartCache* GetStartCacheContainingStartOffsetSampleFrames(std::uint32_t frame, bool reverse) const;
    bool IsDataLoadedForStartOffset(std::uint32_t frame, bool reverse) const;
    void SuggestPcmForStartOffset(std::uint32_t frame, bool reverse);
    /** False for reverse playback or when no cache holds the start. */
    bool UsePcmForStartOffset(Context* context, std::uint32_t frame, bool reverse,
                              BackgroundLoader::LoadPriority priority, PoolObject::LoadStatusListener* listener);
    void ReleasePcmForStartOffset(Context* context, std::uint32_t frame, bool reverse, bool force);
    /** The loaded cache's memory at the start's position and the whole frames available from
        there; null (framesAvailable 0) when the cache has no data or does not hold it. */
    const char* GetSampleDataForStartOffsetImpl(const SampleStartCache* cache, std::uint32_t frame,
                                                int* framesAvailable) const;

  protected:
    SampleBankBase* mBank = nullptr;

  private:
    std::atomic<const StartCacheList*> mStartCaches{nullptr};
};
} // namespace Calliven
