/*
 * Builds a sample bank over one checked file buffer: arrays of multisample and sample views that
 * read the buffer in place and live as long as the bank. Create makes sure the buffer has passed
 * the checks, and the constructor then fills the views and decides between streamed and preloaded
 * start caches. Streamed caches are built at once; preloaded ones wait until PreloadSampleCache
 * has read the payload into the context's heap. Both ways count first and then publish lists from
 * a store that the bank keeps until its destructor. Heap calls and the publishing of preloaded
 * caches happen under the context's lock.
 */
#include "Bank/PCM/SampleBankFlat.h"

#include "Database/SoundLibrary.h"
#include "DynamicMemory/DynamicHeap.h"
#include "Engine/Context.h"
#include "File/BinaryFileRead.h"
#include "Progress/ProgressItem.h"
#include "ProductBase/ProductBase.h"
#include "Util/UuidUtil.h"

#include <Poco/File.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <new>

namespace Calliven
{
namespace fb = VellFlatSampleBank;

namespace
{
// Shared by all banks and null until set. DecidePreload falls back to SoundLibrary::GetInstance()
// while it is null.
std::atomic<SoundLibraryBase*> sSoundLibrary{nullptr};
}

void SampleBankFlat::SetSoundLibrary(SoundLibraryBase* library)
{
    sSoundLibrary.store(library);
}

SoundLibraryBase* SampleBankFlat::GetSoundLibrary()
{
    return sSoundLibrary.load();
}

std::unique_ptr<SampleBankFlat> SampleBankFlat::Create(Context* context, SampleBankFileBuffer buffer,
                                                       const std::string& folderPath, bool singleFileBank,
                                                       std::string* error)
{
    // A buffer from ReadSampleBankFile with check set is not checked twice. An empty one (null
    // data, size 0) is unchecked and is refused here, before the constructor could read its root.
    if (!buffer.checked)
    {
        if (!CheckSampleBankBuffer(buffer.data.get(), buffer.size, error))
            return nullptr;
        buffer.checked = true;
    }
    // The checks bound what building makes; memory may still run out, and that is the caller's
    // refusal to report, not an exception to end the program with.
    try
    {
        return std::unique_ptr<SampleBankFlat>(
            new SampleBankFlat(context, std::move(buffer), folderPath, singleFileBank));
    }
    catch (const std::bad_alloc&)
    {
        if (error != nullptr)
            *error = "out of memory building the bank";
        return nullptr;
    }
}

SampleBankFlat::SampleBankFlat(Context* context, SampleBankFileBuffer buffer, const std::string& folderPath,
                               bool singleFileBank)
    : SampleBankBase(context), mBuffer(std::move(buffer)), mSingleFileBank(singleFileBank)
{
    // Points into the block of mBuffer, as do the tables handed to the views, so the buffer must
    // stay unchanged while the bank lives.
    mRoot = fb::GetBank(mBuffer.data.get());

    // Validation requires a name, multi_samples and samples but no vendor, hence the null test
    // here and none for the two vectors below.
    const std::uint8_t vendorId = mRoot->vendor() != nullptr
                                      ? VellUuid::GetVendorIdentifier(mRoot->vendor()->str())
                                      : VellUuid::kVendorUnknown;
    // Only the low 16 bits of the bank number are kept: 0x12345 becomes 0x2345.
    mBankUuid = VellUuid(vendorId, 1, static_cast<std::uint16_t>(mRoot->bank_number() & 0xFFFFu), -1);
    mFolderPath = folderPath;

    const auto* multiSamples = mRoot->multi_samples();
    const auto* samples = mRoot->samples();
    mNumMultiSamples = static_cast<int>(multiSamples->size());
    mNumSamples = static_cast<int>(samples->size());
    // Both arrays get their final size here and never grow, so pointers from GetMultiSample and
    // GetSample, also those kept for references, stay good until the destructor.
    mMultiSamples.reset(new MultiSampleFlat[multiSamples->size()]);
    mSamples.reset(new SampleFlat[samples->size()]);

    // One multisample with another kind of UUID clears this; a bank without multisamples keeps it
    // true.
    mUsesVellUuidsForMultiSamples = true;
    for (int m = 0; m < mNumMultiSamples; ++m)
    {
        mMultiSamples[m].InitializeBuffer(multiSamples->Get(static_cast<flatbuffers::uoffset_t>(m)), this, m);
        if (!UuidUtil::IsVellUuid(mMultiSamples[m].GetUuid()))
            mUsesVellUuidsForMultiSamples = false;
    }

    // Needs mBankUuid from above, and must come before the choice to build streamed caches below.
    mPreload = DecidePreload();

    int largestPcmFileIndex = 0;
    // The start caches are counted while each sample's table is at hand: a walk of their own
    // would read every sample's table once more.
    StartCacheCounts counts;
    // Ascending order matters: when sample 5 refers to sample 2, entry 2 is already initialized.
    // In a bank of 10 samples, a reference to 70 gets null from GetSample.
    for (int s = 0; s < mNumSamples; ++s)
    {
        const auto* sample = samples->Get(static_cast<flatbuffers::uoffset_t>(s));
        SampleBase* referenced = nullptr;
        if (const auto* reference = sample->data_as_SampleReference())
            referenced = GetSample(reference->sample_index()); // earlier (validated) or none
        mSamples[s].InitializeBuffer(sample, referenced, this);
        largestPcmFileIndex =
            std::max(largestPcmFileIndex, mSamples[s].GetMutableSampleDataSource()->GetPcmFileIndex());
        CountStartCaches(mSamples[s].GetOwnDataSource(), counts);
    }
    // Streamed caches now, unless the bank preloads (its preload builds them).
    if (!mPreload)
        BuildStartCaches(nullptr, 0, counts);
    // Indices count from 0: a largest index of 3 reserves 4 handles, and a bank without samples
    // still reserves 1.
    ReservePcmFileHandles(largestPcmFileIndex + 1);
}

SampleBankFlat::~SampleBankFlat()
{
    // The start caches go first (their loads read the data sources), then the views, then the
    // buffers they read. No data source names a cache any more once they go.
    for (int s = 0; s < mNumSamples; ++s)
        mSamples[s].GetOwnDataSource().PublishStartCaches(nullptr);
    mStartCacheStores.clear();
    mSamples.reset();
    mMultiSamples.reset();
    // Freed last because preloaded caches point into it. The pointer is set as soon as
    // PreloadSampleCache allocates, so a block whose read then failed is released here too.
    if (mPreloadBuffer != nullptr && mContext != nullptr)
    {
        std::lock_guard<SharedRecursiveMutex> lock(mContext->GetLock());
        mContext->GetDynamicHeap().Free(mPreloadBuffer);
    }
}

// Call before PreloadSampleCache, which finds the size field and the payload from the preload
// base. The PCM offsets are indexed by PCM file index.
void SampleBankFlat::SetSingleFileLayout(std::vector<std::int64_t> pcmOffsetBytes, std::int64_t preloadBaseOffsetBytes)
{
    mSingleFilePcmOffsetBytes = std::move(pcmOffsetBytes);
    mPreloadBaseOffsetBytes = preloadBaseOffsetBytes;
}

namespace
{
constexpr std::int64_t kPreloadSizeFieldOffset = 60;

// Reads the size as little-endian whatever the host's byte order: bytes 10 27 00 00 (hex) give
// 10000. With base 1000 they are bytes 1060 to 1063 of the file. *size means something only when
// this returns true.
bool ReadPreloadSize(BinaryFileRead& file, std::int64_t base, std::uint32_t* size)
{
    unsigned char bytes[4];
    if (!file.Seek(base + kPreloadSizeFieldOffset, SEEK_SET) || !file.Read(bytes, sizeof bytes))
        return false;
    *size = std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
            std::uint32_t(bytes[3]) << 24;
    // The payload is read in one go of at most 2^31 - 1 bytes; a larger size is no size.
    return *size <= std::uint32_t(std::numeric_limits<std::int32_t>::max());
}
} // namespace

// Looks at a file whose header starts at byte 0. The result 0 stands for a file that can't be
// opened or is too short, a size above 2^31 - 1, or a stored 0.
int SampleBankFlat::GetPreloadSampleCacheSizeBytes(const std::string& path)
{
    BinaryFileRead file;
    std::uint32_t size = 0;
    if (!file.Open(path) || !ReadPreloadSize(file, 0, &size))
        return 0;
    return static_cast<int>(size);
}

bool SampleBankFlat::PreloadSampleCache(ProgressItem* progress, std::atomic<bool>* cancel)
{
    std::lock_guard<std::mutex> preloadLock(mPreloadMutex);
    // A buffer already there means an earlier call reached the allocation; replacing it would lose
    // the block that published caches may point into.
    if (mContext == nullptr || mPreloadBuffer != nullptr)
        return false;
    BinaryFileRead file;
    std::uint32_t size = 0;
    if (!file.Open(GetPcmFilePath(kPreloadCacheFileIndex)) || !ReadPreloadSize(file, mPreloadBaseOffsetBytes, &size))
        return false;
    // The stored size is taken only when the file holds that much payload.
    const std::int64_t header = SampleDataSourceFlat::kFileHeaderSizeBytes;
    // Tested before allocating, so a damaged size can't claim up to 2 GiB of the shared heap. The
    // sum is signed 64-bit: a file shorter than base plus header gives a negative rest and is
    // refused.
    if (size == 0 || std::int64_t(size) > file.GetSize() - mPreloadBaseOffsetBytes - header)
        return false;
    {
        // Held for the allocation only. The long read below runs without it, and the report takes
        // it briefly for each step.
        std::lock_guard<SharedRecursiveMutex> lock(mContext->GetLock());
        mPreloadBuffer = static_cast<char*>(mContext->GetDynamicHeap().Allocate(size, 4));
    }
    if (mPreloadBuffer == nullptr || !file.Seek(mPreloadBaseOffsetBytes + header, SEEK_SET))
        return false;
    auto report = [this, progress](int bytes) {
        if (progress == nullptr)
            return;
        std::lock_guard<SharedRecursiveMutex> lock(mContext->GetLock());
        progress->IncrementCurrentProgressValue(bytes);
    };
    if (!PoolObject::ReadFileToSharedMemoryWithProgress(file, mPreloadBuffer, static_cast<int>(size), report, cancel))
        return false;
    std::lock_guard<SharedRecursiveMutex> lock(mContext->GetLock());
    BuildStartCaches(mPreloadBuffer, size);
    // Stored after the lists are built, with release order, so a thread that reads true with
    // acquire also sees the finished caches.
    mSampleCachePreloaded.store(true, std::memory_order_release);
    return true;
}

void SampleBankFlat::CountStartCaches(const SampleDataSourceFlat& source, StartCacheCounts& counts)
{
    const std::size_t ranges = source.GetNumStartCacheRanges();
    if (ranges == 0)
        return;
    counts.caches += ranges;
    // Leaves room for the caches already in the source's list beside the new ones: 2 existing
    // caches and 3 ranges add 3 caches, 5 entries and 1 list.
    counts.entries += source.GetStartCaches().size() + ranges;
    ++counts.lists;
}

void SampleBankFlat::BuildStartCaches(char* preloadBuffer, std::int64_t preloadBytes)
{
    // Counted first, so that the store is three blocks however many ranges the bank has.
    StartCacheCounts counts;
    for (int s = 0; s < mNumSamples; ++s)
        CountStartCaches(mSamples[s].GetOwnDataSource(), counts);
    BuildStartCaches(preloadBuffer, preloadBytes, counts);
}

// The counts must describe the sources as they are now, since they size the store that
// AddStartCaches then fills. A null preloadBuffer means streamed caches.
void SampleBankFlat::BuildStartCaches(char* preloadBuffer, std::int64_t preloadBytes, const StartCacheCounts& counts)
{
    if (counts.lists == 0)
        return;
    // Kept before the first list is published: a published list lives as long as the bank.
    mStartCacheStores.push_back(
        std::make_unique<SampleStartCacheStore>(counts.caches, counts.entries, counts.lists));
    // The vector holds pointers, so this store keeps its address when a later one is added.
    SampleStartCacheStore& store = *mStartCacheStores.back();
    for (int s = 0; s < mNumSamples; ++s)
        mSamples[s].GetOwnDataSource().AddStartCaches(store, preloadBuffer, preloadBytes);
}

// False makes the constructor build streamed caches. The file system is asked last, only when both
// the product and the library's setting for this bank want a preload.
bool SampleBankFlat::DecidePreload() const
{
    ProductBase* product = ProductBase::sInstance;
    if (product == nullptr || !product->SupportsSampleCollectionPreload())
        return false;
    SoundLibraryBase* library = GetSoundLibrary();
    if (library == nullptr)
        library = SoundLibrary::GetInstance(); // null only while the library itself is being made
    if (library == nullptr || !library->GetSampleCollectionPreload(mBankUuid))
        return false;
    return Poco::File(GetPcmFilePath(kPreloadCacheFileIndex)).exists();
}

MultiSampleBase* SampleBankFlat::GetMultiSample(int index) const
{
    return index >= 0 && index < mNumMultiSamples ? &mMultiSamples[index] : nullptr;
}

// The null for an index out of range is relied on: the constructor passes it on as "no referenced
// sample".
SampleBase* SampleBankFlat::GetSample(int index) const
{
    return index >= 0 && index < mNumSamples ? &mSamples[index] : nullptr;
}

// With offsets {4096, 90000}, index 1 gives 90000 and index 2 gives 0. A bank that is not a single
// file gets 0 for every index.
std::int64_t SampleBankFlat::GetSingleFileBankPcmOffsetBytes(int pcmFileIndex) const
{
    if (!mSingleFileBank || pcmFileIndex < 0 ||
        static_cast<std::size_t>(pcmFileIndex) >= mSingleFilePcmOffsetBytes.size())
        return 0;
    return mSingleFilePcmOffsetBytes[static_cast<std::size_t>(pcmFileIndex)];
}
} // namespace Calliven
