// Calliven::SampleDataSourceFlat: a sample's PCM data location and format read in place from a
// SampleDataSource table. Unbound (a sample that names no existing sample's data) it reads as
// the defaults: file 0, no frames.
#pragma once

#include "Bank/PCM/SampleBank_generated.h"
#include "Bank/PCM/SampleDataSourceBase.h"

namespace Calliven
{
class SampleDataSourceFlat : public SampleDataSourceBase
{
  public:
    static constexpr int kFileHeaderSizeBytes = 64;

    SampleDataSourceFlat() = default;

    /** Binds the view. Its start caches are built by its bank (AddStartCaches). */
    void InitializeBuffer(const VellFlatSampleBank::SampleDataSource* table, SampleBankBase* bank);
    /** The start cache ranges of the table. */
    std::size_t GetNumStartCacheRanges() const;
    /** Begins the data source's next list in the store (the caches it has now), adds a cache
        for every range of the table, in order: inside the preload buffer (preloadBytes long)
        when one is given and the range lies within it, else streamed; then publishes the
        list. Nothing without ranges. */
    void AddStartCaches(SampleStartCacheStore& store, char* preloadBuffer, std::int64_t preloadBytes);

    int GetFileHeaderSizeBytes() const override { return kFileHeaderSizeBytes; }
    int GetPcmFileIndex() const override;
    int GetFileOffsetBytes() const override;
    int GetNumSampleFrames() const override;
    std::uint8_t GetNumChannels() const override;
    int GetSampleSizeBytes() const override;
    int GetBasePitch() const override;
    int GetSampleRateHz() const override;
    int GetCompressionType() const override;
    void GetMuLawCoefficients(int channel, short* a, short* b) const override;
    float GetNormalizationFactor(int channel) const override;

    const VellFlatSampleBank::SampleDataSource* GetTable() const { return mTable; }

  private:
    const VellFlatSampleBank::CompressionCoefficients* GetChannelCoefficients(int channel) const;

    const VellFlatSampleBank::SampleDataSource* mTable = nullptr;
};
} // namespace Calliven
