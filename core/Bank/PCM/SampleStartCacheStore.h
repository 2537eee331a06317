// Calliven::SampleStartCacheStore: the start caches a bank builds in one go (at its opening, or
// by its preload) for all of its data sources, and the lists the data sources publish.
//
// A bank of tens of thousands of samples has a start cache or more per sample: the store holds
// the caches in one array, built in place, and every data source's published list is a stretch
// of one array of pointers (the caches it published before, then its new ones), so one
// generation costs three blocks of memory whatever the number of ranges. The bank keeps every
// store until it goes, so a list once published stays valid as long as its data source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Calliven
{
class SampleDataSourceBase;
class SampleStartCache;

/** One published list of a data source's start caches: count pointers, never changed. */
struct StartCacheList
{
    SampleStartCache* const* mCaches = nullptr;
    std::uint32_t mCount = 0;
};

class SampleStartCacheStore
{
  public:
    /** Room for caches cache objects, entries list entries and lists lists. */
    SampleStartCacheStore(std::size_t caches, std::size_t entries, std::size_t lists);
    /** Destroys the caches, last built first. The data sources must outlive the store. */
    ~SampleStartCacheStore();

    SampleStartCacheStore(const SampleStartCacheStore&) = delete;
    SampleStartCacheStore& operator=(const SampleStartCacheStore&) = delete;

    /** Starts the next list of the data source with the caches it publishes now. */
    void BeginList(const SampleDataSourceBase& source);
    /** Builds a cache inside the preload buffer in place and appends it to the list begun
        last. */
    void AddPreloadedCache(SampleDataSourceBase* source, char* data, int start, int end);
    /** Builds a streamed cache in place and appends it to the list begun last. */
    void AddStreamedCache(SampleDataSourceBase* source, int start, int end);
    /** The list begun last, complete: for its data source to publish. */
    const StartCacheList* EndList();

  private:
    /** The storage of the next cache. */
    void* NextCacheStorage();
    void Append(SampleStartCache* cache);

    std::unique_ptr<unsigned char[]> mCacheBytes;
    std::size_t mCacheCapacity;
    std::size_t mNumCaches = 0;
    std::unique_ptr<SampleStartCache*[]> mEntries;
    std::size_t mEntryCapacity;
    std::size_t mNumEntries = 0;
    std::unique_ptr<StartCacheList[]> mLists;
    std::size_t mListCapacity;
    std::size_t mNumLists = 0;
};
} // namespace Calliven
