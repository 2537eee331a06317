#include "Bank/PCM/SampleDataSourceBase.h"

#include "Bank/PCM/SampleStartCache.h"

#include <limits>

namespace Calliven
{
namespace
{
// Built before main: a function-local static would take its guard (and register its
// destruction) on the first lookup, which may come from a voice.
const std::vector<SampleStartCache*> kNoStartCaches;
} // namespace

SampleDataSourceBase::~SampleDataSourceBase()
{
    DeleteStartCaches();
}

void SampleDataSourceBase::DeleteStartCaches()
{
    const StartCacheList* list = mStartCaches.exchange(nullptr, std::memory_order_acq_rel);
    if (list != nullptr)
        for (SampleStartCache* cache : list->mCaches)
            delete cache;
    // Each list holds the caches of the one before it: the newest named them all.
    mStartCacheLists.reset();
}

const std::vector<SampleStartCache*>& SampleDataSourceBase::GetStartCaches() const
{
    const StartCacheList* list = mStartCaches.load(std::memory_order_acquire);
    return list != nullptr ? list->mCaches : kNoStartCaches;
}

void SampleDataSourceBase::AppendStartCaches(const std::vector<SampleStartCache*>& added)
{
    if (added.empty())
        return;
    auto list = std::make_unique<StartCacheList>();
    const std::vector<SampleStartCache*>& current = GetStartCaches();
    list->mCaches.reserve(current.size() + added.size());
    list->mCaches = current;
    list->mCaches.insert(list->mCaches.end(), added.begin(), added.end());
    list->mPrevious = std::move(mStartCacheLists);
    mStartCacheLists = std::move(list);
    // Filled before it is published: a voice sees the old list or the whole new one.
    mStartCaches.store(mStartCacheLists.get(), std::memory_order_release);
}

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
    if (cache == nullptr || position > std::numeric_limits<std::int32_t>::max())
        return nullptr;
    int bytesAvailable = 0;
    const char* data = cache->GetDataPointerWithinCache(static_cast<int>(position), &bytesAvailable);
    if (data != nullptr)
        *framesAvailable = bytesAvailable / (GetNumChannels() * GetSampleSizeBytes());
    return data;
}
} // namespace Calliven
