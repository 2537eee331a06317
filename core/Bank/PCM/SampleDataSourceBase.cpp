/*
 * Maps a frame of the sample data to a byte position in its PCM file and from there to the start
 * cache that covers it. Suggesting, using, releasing and load checks all go through that one
 * lookup, so they agree on the cache for a given cache list. File path and handle come from the
 * bank.
 */
#include "Bank/PCM/SampleDataSourceBase.h"

#include "Bank/PCM/SampleStartCache.h"

#include <limits>

namespace Calliven
{
std::string SampleDataSourceBase::GetFilePath() const
{
    return mBank != nullptr ? mBank->GetPcmFilePath(GetPcmFileIndex()) : std::string();
}

int SampleDataSourceBase::GetFileHandle() const
{
    return mBank != nullptr ? mBank->GetPcmFileHandle(GetPcmFileIndex()) : -1;
}

std::int64_t SampleDataSourceBase::GetStartPositionBytes(std::uint32_t frame) const
{
    // Widened to 64 bits before multiplying, as a 32-bit product could wrap. With a file offset of
    // 4096, two channels and 2-byte samples, frame 1000 lies at 4096 + 1000 * 2 * 2 = 8096.
    return std::int64_t(GetFileOffsetBytes()) + std::int64_t(frame) * GetNumChannels() * GetSampleSizeBytes();
}

SampleStartCache* SampleDataSourceBase::GetStartCacheContainingStartOffsetSampleFrames(std::uint32_t frame,
                                                                                       bool reverse) const
{
    if (reverse)
        return nullptr;
    const std::int64_t position = GetStartPositionBytes(frame);
    if (position > std::numeric_limits<std::int32_t>::max())
        return nullptr;
    // The first match wins. A new generation lists the existing caches before its own, so a later
    // release still finds the cache that was used.
    for (SampleStartCache* cache : GetStartCaches())
        if (cache->Contains(position))
            return cache;
    return nullptr;
}

bool SampleDataSourceBase::IsDataLoadedForStartOffset(std::uint32_t frame, bool reverse) const
{
    const SampleStartCache* cache = GetStartCacheContainingStartOffsetSampleFrames(frame, reverse);
    return cache != nullptr && cache->GetStatus() == PoolObject::kLoaded;
}

void SampleDataSourceBase::SuggestPcmForStartOffset(std::uint32_t frame, bool reverse)
{
    if (SampleStartCache* cache = GetStartCacheContainingStartOffsetSampleFrames(frame, reverse))
        cache->Suggest();
}

bool SampleDataSourceBase::UsePcmForStartOffset(Context* context, std::uint32_t frame, bool reverse,
                                                BackgroundLoader::LoadPriority priority,
                                                PoolObject::LoadStatusListener* listener)
{
    SampleStartCache* cache = GetStartCacheContainingStartOffsetSampleFrames(frame, reverse);
    if (cache == nullptr)
        return false;
    cache->UsePcm(context, priority, listener);
    // True means only that a cache covers the frame; its data may still be loading, which
    // IsDataLoadedForStartOffset tells.
    return true;
}

void SampleDataSourceBase::ReleasePcmForStartOffset(Context* context, std::uint32_t frame, bool reverse, bool force)
{
    if (SampleStartCache* cache = GetStartCacheContainingStartOffsetSampleFrames(frame, reverse))
        cache->ReleasePcm(context, force);
}

const char* SampleDataSourceBase::GetSampleDataForStartOffsetImpl(const SampleStartCache* cache, std::uint32_t frame,
                                                                  int* framesAvailable) const
{
    *framesAvailable = 0;
    const std::int64_t position = GetStartPositionBytes(frame);
    // The range check must come before the cast to int below, which would otherwise change the
    // position.
    if (cache == nullptr || position > std::numeric_limits<std::int32_t>::max())
        return nullptr;
    int bytesAvailable = 0;
    const char* data = cache->GetDataPointerWithinCache(static_cast<int>(position), &bytesAvailable);
    // Counts whole frames only: 10 bytes left at 4 bytes a frame give 2. Without data the count
    // stays 0.
    if (data != nullptr)
        *framesAvailable = bytesAvailable / (GetNumChannels() * GetSampleSizeBytes());
    return data;
}
} // namespace Calliven
