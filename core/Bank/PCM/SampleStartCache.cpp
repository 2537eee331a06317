#include "Bank/PCM/SampleStartCache.h"

#include "Bank/Loading/DynamicObjectPool.h"
#include "Bank/PCM/SampleDataSourceBase.h"
#include "DynamicMemory/DynamicHeap.h"
#include "Engine/Context.h"
#include "File/BinaryFileRead.h"
#include "ProductBase/ProductBase.h"
#include "Threading/SequentialFence.h"
#include "Util/FileUtil.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>

namespace Calliven
{
// A bank opening builds one cache per cached range: every word here is paid for by each range
// of every bank opened, in memory touched for the first time.
static_assert(sizeof(SampleStartCache) <= 96, "the start cache grew; banks build one per cached range");

SampleStartCache::SampleStartCache(SampleDataSourceBase* dataSource, char* data, int start, int end, bool reversed)
    : mReversed(reversed), mStreamed(false), mStart(start), mEnd(end), mDataSource(dataSource), mData(data)
{
    // Its own address is its id, as for the streamed kind (a cache belongs to no pool).
    SetID(reinterpret_cast<std::intptr_t>(this));
    InitStatus(kLoaded);
    GetUseCount().store(1, std::memory_order_release);
}

SampleStartCache::SampleStartCache(SampleDataSourceBase* dataSource, int start, int end, bool reversed)
    : mReversed(reversed), mStreamed(true), mStart(start), mEnd(end), mDataSource(dataSource), mData(nullptr)
{
    SetID(reinterpret_cast<std::intptr_t>(this));
}

Context* SampleStartCache::GetContext() const
{
    if (!mStreamed)
        return nullptr;
    const SampleBankBase* bank = mDataSource->GetBank();
    return bank != nullptr ? bank->GetContext() : nullptr;
}

SampleStartCache::~SampleStartCache()
{
    Context* const context = GetContext();
    if (context == nullptr)
        return;
    context->GetBackgroundLoader().CancelAllLoadRequestsForDestructingObject(this);
    if (mStreamed)
    {
        DropFromLoader(*context);
        // Still used by somebody (the bank goes while a voice holds the cache): the data goes
        // with the cache all the same.
        std::lock_guard<SharedRecursiveMutex> lock(context->GetLock());
        FreeData(*context);
    }
}

void SampleStartCache::DropFromLoader(Context& context)
{
    context.GetDynamicObjectPoolManager().RemoveSuggestion(this);
    if (mStreamed && HasData())
        context.GetBackgroundLoader().CancelLoadRequestAndDelete(this, true);
    else
        context.GetBackgroundLoader().CancelLoadRequest(this, true);
}

void SampleStartCache::DeleteFromPool()
{
    if (Context* context = GetContext())
        DropFromLoader(*context);
}

void SampleStartCache::FreeData(Context& context)
{
    char* data = mData.exchange(nullptr, std::memory_order_acq_rel);
    if (data != nullptr)
        context.GetDynamicHeap().Free(data);
}

void SampleStartCache::DoDeleteAfterCancel()
{
    Context* const context = GetContext();
    if (GetUseCount().load(std::memory_order_acquire) != 0 || context == nullptr)
        return;
    // Unloaded first, then the count once more: a use that starts meanwhile has counted itself
    // before it reads the status (UsePcm), so either it is seen here and the data stays, or it
    // finds the cache unloaded and asks for a load instead of reading the bytes freed below.
    SetStatus(kUnloaded);
    SequentialFence();
    if (GetUseCount().load(std::memory_order_relaxed) != 0 && HasData())
    {
        SetStatus(kLoaded);
        return;
    }
    FreeData(*context);
}

PoolObject::Status SampleStartCache::DoBackgroundLoad(std::atomic<bool>* cancel)
{
    Context* const context = GetContext();
    if (context == nullptr)
        return kReadFailed;
    if (GetRangeBytes() > std::numeric_limits<std::int32_t>::max())
        return kReadFailed;
    const int rangeBytes = static_cast<int>(GetRangeBytes());
    char* block;
    {
        // Under the lock of DoDeleteAfterCancel, so that data about to be dropped is not taken
        // for loaded.
        std::lock_guard<SharedRecursiveMutex> lock(context->GetLock());
        // Data kept from a load whose end a late cancel overtook: the bytes are whole, and
        // loading again would lose the block.
        if (HasData())
            return kLoaded;
        block = static_cast<char*>(context->GetDynamicHeap().Allocate(size_t(rangeBytes) + kGuardBytes, 1));
    }
    if (block == nullptr)
        return kOutOfMemory;

    const int fileIndex = mDataSource->GetPcmFileIndex();
    const std::int64_t filePosition =
        mDataSource->GetAdditionalPcmFileStartOffset(fileIndex) + mStart + mDataSource->GetFileHeaderSizeBytes();
    BinaryFileRead file;
    bool read = file.Open(mDataSource->GetFilePath()) && file.Seek(filePosition, SEEK_SET) &&
                ReadFileWithProgress(file, block, rangeBytes, cancel);
    const bool cancelled = cancel != nullptr && cancel->load(std::memory_order_acquire);
    if (read && !cancelled)
    {
        // The guard bytes as far as the file has them; a range that ends with its file loads.
        std::int64_t guard = FileUtil::ReadAll(file.GetFileDescriptor(), block + rangeBytes, kGuardBytes);
        if (guard < 0)
            guard = 0;
        std::memset(block + rangeBytes + guard, 0, size_t(kGuardBytes - guard));
        mData.store(block, std::memory_order_release);
        return kLoaded;
    }
    {
        std::lock_guard<SharedRecursiveMutex> lock(context->GetLock());
        context->GetDynamicHeap().Free(block);
    }
    mData.store(nullptr, std::memory_order_release);
    return cancelled ? kCancelled : kReadFailed;
}

void SampleStartCache::Suggest()
{
    Context* const context = GetContext();
    if (context == nullptr || GetUseCount().load(std::memory_order_acquire) != 0)
        return;
    const Status status = GetStatus();
    if (status != kLoading && status != kLoaded)
        context->GetBackgroundLoader().AddLoadRequest(this, BackgroundLoader::kBackground);
    context->GetDynamicObjectPoolManager().AddSuggestion(this);
}

void SampleStartCache::UsePcm(Context*, BackgroundLoader::LoadPriority priority, LoadStatusListener* listener)
{
    // Counted before the status is read: a last release dropping the data at the same time
    // then either sees this use or has already marked the cache unloaded (DoDeleteAfterCancel).
    const std::int32_t usesBefore = GetUseCount().fetch_add(1, std::memory_order_acq_rel);
    Context* const context = GetContext();
    if (context == nullptr)
        return;
    SequentialFence();
    if (usesBefore == 0)
        context->GetDynamicObjectPoolManager().RemoveSuggestion(this);
    if (GetStatus() != kLoaded)
    {
        if (listener != nullptr)
            listener->StartListeningToLoadingPoolObject(this);
        // An immediate load or wait that the cache's destruction (a deleted bank) cancelled:
        // the cache may be gone, and its destructor has detached the listener.
        if (!context->GetBackgroundLoader().AddLoadRequest(this, priority))
            return;
        // A load that ended after the look at the status told the listeners it found, and a
        // loaded cache is not requested again: a listener that came later hears it here.
        TellLateListenerOfLoad(listener);
    }
}

void SampleStartCache::ReleasePcm(Context* caller, bool force)
{
    auto& useCount = GetUseCount();
    std::int32_t count = useCount.load(std::memory_order_acquire);
    do
    {
        if (count <= 0)
            break;
    } while (!useCount.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel));
    Context* const context = GetContext();
    if (count > 1 || context == nullptr)
        return;
    ProductBase* product = ProductBase::sInstance;
    const bool keep = !force && product != nullptr &&
                      product->KeepSampleStartCacheAfterRelease(caller != nullptr ? caller : context, force);
    if (keep)
    {
        if (useCount.load(std::memory_order_acquire) != 0)
            return;
        const Status status = GetStatus();
        if (status != kLoading && status != kLoaded)
            context->GetBackgroundLoader().AddLoadRequest(this, BackgroundLoader::kBackground);
        context->GetDynamicObjectPoolManager().AddSuggestion(this);
        return;
    }
    DropFromLoader(*context);
}

int SampleStartCache::GetSizeToLoadBytes()
{
    return static_cast<int>(std::min<std::int64_t>(GetRangeBytes(), std::numeric_limits<std::int32_t>::max()));
}

const char* SampleStartCache::GetDataPointerWithinCache(int position, int* bytesAvailable) const
{
    const char* data = mData.load(std::memory_order_acquire);
    if (data == nullptr || position < mStart || position > mEnd)
    {
        *bytesAvailable = 0;
        return nullptr;
    }
    if (mReversed)
    {
        *bytesAvailable = position - mStart + 1;
        return data + (mEnd - position);
    }
    *bytesAvailable = mEnd - position + 1;
    return data + (position - mStart);
}
} // namespace Calliven
