// Calliven::SampleStartCache: the bytes of a sample's PCM data right after one or more start
// positions, kept in memory so that a voice can start at once while the rest streams.
//
// A cache either lies inside its bank's preload buffer (loaded from birth, used for ever) or
// is streamed: loaded from the PCM file by the context's background loader while somebody
// uses it, and kept as a suggestion of the context's pool manager while nobody does (when the
// product keeps released data), else dropped again. Positions are bytes of the PCM file's
// payload; start and end are inclusive. It is also the start cache the PCM oscillator's lanes
// use (PcmStartCacheView).
//
// A bank builds one per cached range of every sample at its opening, over 100,000 of them for
// a large bank, so the cache keeps nothing it can reach another way: its context is its data
// source's bank's (the data source and its bank outlive the cache and never change bank), and
// the flags share the pool object's last word (see the static_assert in SampleStartCache.cpp).
#pragma once

#include "Bank/Loading/BackgroundLoader.h"
#include "Bank/Loading/PoolObject.h"
#include "SubRate/Components/PcmOsc/PcmOscViews.h"

#include <atomic>
#include <cstdint>

namespace Calliven
{
class Context;
class SampleDataSourceBase;

// The view comes first so that the members below start in the pool object's tail padding.
class SampleStartCache final : public PcmStartCacheView, public PoolObject
{
public:
    /** Bytes read after the range so that interpolation may look past its end; zero where
        the file ends first. */
    static constexpr int kGuardBytes = 32;

    /** A cache inside the preload buffer: loaded, in use for ever, without a context. */
    SampleStartCache(SampleDataSourceBase* dataSource, char* data, int start, int end, bool reversed);
    /** A streamed cache of the data source's bank's context: unloaded, unused. */
    SampleStartCache(SampleDataSourceBase* dataSource, int start, int end, bool reversed);
    /** Withdraws every load request (cancelling immediate loads of the cache on other threads
        and waiting until no thread loads it), leaves the suggestions and returns its data to
        the heap. */
    ~SampleStartCache() override;

    const char* GetPoolName() const override { return "SampleStartCache"; }
    /** The data source's bank's context for a streamed cache; null for one inside the
        preload buffer and for a bank without a context. Any thread. */
    Context* GetContext() const override;
    /** Leaves the suggestions and drops the data once its load requests are withdrawn. */
    void DeleteFromPool() override;
    /** Loader thread (or an immediate requester): reads the range and the guard bytes. */
    Status DoBackgroundLoad(std::atomic<bool>* cancel) override;
    /** The range's bytes (at most 2^31 - 1). */
    int GetSizeToLoadBytes() override;
    /** Under the context's lock: drops the data when nobody uses the cache. */
    void DoDeleteAfterCancel() override;

    /** Nobody uses the cache: load it in the background and keep it as a suggestion. */
    void Suggest();
    /** One more user: the listener watches a load that is queued with priority unless the
        cache is loaded; one that arrives just after a load ended is told so on this thread.
        An immediate load (or wait for one) that the cache's destruction cancels returns
        without touching the cache again. */
    void UsePcm(Context* context, BackgroundLoader::LoadPriority priority, LoadStatusListener* listener);
    /** The same without a listener: the PCM oscillator's use of a voice's start. */
    void UsePcm(Context* context, int priority) override
    {
        UsePcm(context, static_cast<BackgroundLoader::LoadPriority>(priority), nullptr);
    }
    /** One user less (never below 0). The last one keeps the cache as a suggestion when the
        product keeps released data and force is false, else drops it. */
    void ReleasePcm(Context* caller, bool force);

    /** The cache's memory at payload position (inside the range) and the bytes from there to
        the range's end (towards its start when reversed); null while there is no data. */
    const char* GetDataPointerWithinCache(int position, int* bytesAvailable) const;

    bool Contains(std::int64_t position) const { return position >= mStart && position <= mEnd; }
    int GetStart() const { return mStart; }
    int GetEnd() const { return mEnd; }
    bool IsReversed() const { return mReversed; }
    bool IsStreamed() const { return mStreamed; }
    bool HasData() const { return mData.load(std::memory_order_acquire) != nullptr; }
    SampleDataSourceBase* GetDataSource() const { return mDataSource; }

private:
    /** Leaves the suggestions, marks a streamed cache holding data for its deferred delete
        and withdraws all its load requests. */
    void DropFromLoader(Context& context);
    /** end - start + 1 without overflow: 0 .. 2^31 - 1 has 2^31 bytes. */
    std::int64_t GetRangeBytes() const { return std::int64_t(mEnd) - mStart + 1; }
    void FreeData(Context& context);

    bool mReversed;
    bool mStreamed;
    int mStart;
    int mEnd;
    SampleDataSourceBase* mDataSource;
    std::atomic<char*> mData;
};
} // namespace Calliven
