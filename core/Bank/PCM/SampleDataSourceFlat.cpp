/*
 * Reads a sample's PCM location and format in place from a flatbuffer table and turns the table's
 * cached ranges into start caches. InitializeBuffer comes first; the getters then go to the table
 * on each call, so its buffer must outlive their use, and without a table they answer with fixed
 * defaults. AddStartCaches hands the ranges to the bank's store and publishes the finished list
 * through the base class, where voices pick it up.
 */
#include "Bank/PCM/SampleDataSourceFlat.h"

#include "Bank/PCM/FlatValueConversion.h"
#include "Bank/PCM/SampleStartCache.h"

namespace Calliven
{
namespace fb = VellFlatSampleBank;

void SampleDataSourceFlat::InitializeBuffer(const fb::SampleDataSource* table, SampleBankBase* bank)
{
    mTable = table;
    mBank = bank;
}

std::size_t SampleDataSourceFlat::GetNumStartCacheRanges() const
{
    const auto* ranges = mTable != nullptr ? mTable->start_caches() : nullptr;
    return ranges != nullptr ? ranges->size() : 0;
}

void SampleDataSourceFlat::AddStartCaches(SampleStartCacheStore& store, char* preloadBuffer, std::int64_t preloadBytes)
{
    const auto* ranges = mTable != nullptr ? mTable->start_caches() : nullptr;
    if (ranges == nullptr || ranges->size() == 0)
        return;
    store.BeginList(*this);
    for (const auto* range : *ranges)
    {
        // Checked when the bank was read: start <= end < 2^31.
        const int start = static_cast<int>(range->start());
        const int end = static_cast<int>(range->end());
        // The end is inclusive, hence the + 1: a range 100 to 199 at preload offset 1000 needs
        // preloadBytes of at least 1100. A range that does not fit is streamed, not skipped.
        if (preloadBuffer != nullptr &&
            std::int64_t(range->preload_offset()) + (std::int64_t(end) - start + 1) <= preloadBytes)
            store.AddPreloadedCache(this, preloadBuffer + range->preload_offset(), start, end);
        else
            store.AddStreamedCache(this, start, end);
    }
    // Filled before it is published: a voice sees the old list or the whole new one.
    PublishStartCaches(store.EndList());
}

int SampleDataSourceFlat::GetPcmFileIndex() const
{
    return mTable != nullptr ? mTable->pcm_file_index() : 0;
}

int SampleDataSourceFlat::GetFileOffsetBytes() const
{
    return mTable != nullptr ? static_cast<int>(mTable->file_offset_bytes()) : 0;
}

int SampleDataSourceFlat::GetNumSampleFrames() const
{
    return mTable != nullptr ? static_cast<int>(mTable->num_sample_frames()) : 0;
}

std::uint8_t SampleDataSourceFlat::GetNumChannels() const
{
    // Unbound, this and the sample size are 1 rather than 0, so the bytes per frame computed from
    // them stay nonzero.
    return mTable != nullptr ? mTable->num_channels() : 1;
}

int SampleDataSourceFlat::GetSampleSizeBytes() const
{
    return mTable != nullptr ? mTable->sample_size_bytes() : 1;
}

int SampleDataSourceFlat::GetBasePitch() const
{
    // Scales semitones to 16.16: 60.5 becomes 3964928.
    return mTable != nullptr
               ? FlatValueConversion::TruncateToInt32(static_cast<double>(mTable->base_pitch()) * 65536.0)
               : 0;
}

int SampleDataSourceFlat::GetSampleRateHz() const
{
    return mTable != nullptr ? static_cast<int>(mTable->sample_rate_hz()) : 0;
}

int SampleDataSourceFlat::GetCompressionType() const
{
    // A stored value other than 1 reads as 0.
    return mTable != nullptr && mTable->compression_type() == 1 ? 1 : 0;
}

const fb::CompressionCoefficients* SampleDataSourceFlat::GetChannelCoefficients(int channel) const
{
    // Negative channels are refused before the cast to unsigned below. Callers turn the null into
    // their own defaults.
    if (mTable == nullptr || channel < 0)
        return nullptr;
    const auto* entries = mTable->compression_coefficients();
    if (entries == nullptr || static_cast<flatbuffers::uoffset_t>(channel) >= entries->size())
        return nullptr;
    return entries->Get(static_cast<flatbuffers::uoffset_t>(channel));
}

void SampleDataSourceFlat::GetMuLawCoefficients(int channel, short* a, short* b) const
{
    *a = 0;
    *b = 0;
    const auto* entry = GetChannelCoefficients(channel);
    // Without exactly two coefficients the zeros set above stand.
    if (entry == nullptr || entry->coefficients() == nullptr || entry->coefficients()->size() != 2)
        return;
    // The low 16 bits of each, as signed 16-bit values.
    *a = static_cast<short>(static_cast<std::uint16_t>(entry->coefficients()->Get(0)));
    *b = static_cast<short>(static_cast<std::uint16_t>(entry->coefficients()->Get(1)));
}

float SampleDataSourceFlat::GetNormalizationFactor(int channel) const
{
    const auto* entry = GetChannelCoefficients(channel);
    return entry != nullptr ? entry->normalization_factor() : 1.0f;
}
} // namespace Calliven
