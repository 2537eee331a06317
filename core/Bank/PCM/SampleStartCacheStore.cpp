// The start cache store: the caches built in place in one array, the lists stretches of another.
#include "Bank/PCM/SampleStartCacheStore.h"

#include "Bank/PCM/SampleDataSourceBase.h"
#include "Bank/PCM/SampleStartCache.h"

#include <cstddef>
#include <new>
#include <stdexcept>

namespace Calliven
{
// Builds start caches in place in storage sized beforehand and groups pointers to them into lists.
// A caller begins a list, adds its new caches, then ends it to get what the data source publishes.
// An append extends the list begun last, so lists are filled one after another. Running past a
// counted capacity throws rather than grows, since growing would move caches and lists that others
// already point to.
static_assert(alignof(SampleStartCache) <= alignof(std::max_align_t),
              "the cache array's storage is aligned as new[] of bytes aligns it");

SampleStartCacheStore::SampleStartCacheStore(std::size_t caches, std::size_t entries, std::size_t lists)
    : mCacheBytes(new unsigned char[caches * sizeof(SampleStartCache)]), mCacheCapacity(caches),
      mEntries(new SampleStartCache*[entries]), mEntryCapacity(entries), mLists(new StartCacheList[lists]),
      mListCapacity(lists)
{
}

SampleStartCacheStore::~SampleStartCacheStore()
{
    auto* caches = reinterpret_cast<SampleStartCache*>(mCacheBytes.get());
    // The storage is plain bytes, so freeing it runs no cache destructor; only the first
    // mNumCaches slots hold objects.
    while (mNumCaches > 0)
        caches[--mNumCaches].~SampleStartCache();
}

void SampleStartCacheStore::BeginList(const SampleDataSourceBase& source)
{
    if (mNumLists == mListCapacity)
        throw std::length_error("start cache store: more lists than counted");
    StartCacheList& list = mLists[mNumLists++];
    list.mCaches = mEntries.get() + mNumEntries;
    list.mCount = 0;
    // The earlier caches use up entries too: a source with 3 published caches that gains 2 needs
    // room for 5.
    for (SampleStartCache* cache : source.GetStartCaches())
        Append(cache);
}

void* SampleStartCacheStore::NextCacheStorage()
{
    if (mNumCaches == mCacheCapacity)
        throw std::length_error("start cache store: more caches than counted");
    return mCacheBytes.get() + mNumCaches * sizeof(SampleStartCache);
}

void SampleStartCacheStore::AddPreloadedCache(SampleDataSourceBase* source, char* data, int start, int end)
{
    auto* cache = new (NextCacheStorage()) SampleStartCache(source, data, start, end, false);
    // Counted only once the constructor has returned: had it thrown, the destructor must not touch
    // this slot.
    ++mNumCaches;
    Append(cache);
}

void SampleStartCacheStore::AddStreamedCache(SampleDataSourceBase* source, int start, int end)
{
    auto* cache = new (NextCacheStorage()) SampleStartCache(source, start, end, false);
    ++mNumCaches;
    Append(cache);
}

void SampleStartCacheStore::Append(SampleStartCache* cache)
{
    // Without a list begun, the index mNumLists - 1 below would wrap around.
    if (mNumLists == 0 || mNumEntries == mEntryCapacity)
        throw std::length_error("start cache store: more list entries than counted");
    mEntries[mNumEntries++] = cache;
    ++mLists[mNumLists - 1].mCount;
}

const StartCacheList* SampleStartCacheStore::EndList()
{
    return mNumLists > 0 ? &mLists[mNumLists - 1] : nullptr;
}
} // namespace Calliven
