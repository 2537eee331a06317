// Calliven::SampleBankFlat: a sample bank read in place from a bank file buffer ("VBnk"), with
// its multisample and sample views held by value in file order. Create is the only way to build
// one and checks the buffer itself unless its reader already did, so no view ever reads a
// buffer that was not verified and validated.
//
// Whether the bank preloads its start caches is decided once at construction: the product
// must support it, the sound library's setting for the bank's collection must be on, and the
// bank's preload cache file must exist.
#pragma once

#include "Bank/PCM/MultiSampleFlat.h"
#include "Bank/PCM/SampleBankBase.h"
#include "Bank/PCM/SampleBankFile.h"
#include "Bank/PCM/SampleFlat.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Calliven
{
class SoundLibraryBase;

class SampleBankFlat : public SampleBankBase
{
  public:
    /** The bank over `buffer`, which it adopts; null with the reason in error when the buffer
        fails the identifier check, verification or validation (run here unless
        buffer.checked), or when memory runs out while the views are built ("out of memory
        building the bank"; no exception leaves). folderPath: the bank folder, or the single
        file of a single-file bank.
        Runs under the locks of its caller; touches no file but the preload cache's. */
    static std::unique_ptr<SampleBankFlat> Create(Context* context, SampleBankFileBuffer buffer,
                                                  const std::string& folderPath, bool singleFileBank,
                                                  std::string* error);

    ~SampleBankFlat() override;

    std::string GetBankName() const override { return mRoot->name()->str(); }
    int GetNumMultiSamples() const override { return mNumMultiSamples; }
    int GetNumSamples() const override { return mNumSamples; }
    MultiSampleBase* GetMultiSample(int index) const override;
    SampleBase* GetSample(int index) const override;
    bool IsSampleCachePreloaded() const override { return mSampleCachePreloaded.load(std::memory_order_acquire); }
    /** Reads the bank's preload cache file whole into one block of the context's dynamic heap
        and builds the start caches of every sample with its own data inside it (a range
        beyond the file's payload size stays streamed). False, with no caches built, when the
        file cannot be read, its payload size does not fit it, memory runs out or cancel is
        set during the read; the block (if any) then stays the bank's. Once per bank; calls
        on several threads run one after the other. Voices may use the bank meanwhile: each
        data source publishes its new caches whole (SampleDataSourceBase). Any thread but the
        sub-rate and voice threads. */
    bool PreloadSampleCache(ProgressItem* progress, std::atomic<bool>* cancel) override;
    /** The author member (empty: the file holds no bank author). */
    std::string GetAuthor() const override { return mAuthor; }
    bool UsesVellUuidsForMultiSamples() const override { return mUsesVellUuidsForMultiSamples; }
    bool IsSingleFileBank() const override { return mSingleFileBank; }
    std::int64_t GetSingleFileBankPcmOffsetBytes(int pcmFileIndex) const override;

    /** The payload size (header bytes 60-63) of a preload cache file; 0 when it cannot be
        opened or read. */
    static int GetPreloadSampleCacheSizeBytes(const std::string& path);

    /** Where a single-file bank keeps its parts: the offset of each PCM file's header and of
        the preload cache file's header inside the one file. */
    void SetSingleFileLayout(std::vector<std::int64_t> pcmOffsetBytes, std::int64_t preloadBaseOffsetBytes);

    /** Whether construction decided to preload (see the file comment). */
    bool ShouldPreloadSampleCache() const { return mPreload; }
    const VellFlatSampleBank::Bank* GetRoot() const { return mRoot; }

    /** The library asked for a collection's preload setting; null (the default) means the
        SoundLibrary singleton, created on first use. Any thread. */
    static void SetSoundLibrary(SoundLibraryBase* library);
    static SoundLibraryBase* GetSoundLibrary();

  private:
    SampleBankFlat(Context* context, SampleBankFileBuffer buffer, const std::string& folderPath,
                   bool singleFileBank);

    bool DecidePreload() const;

    /** What one generation of start caches holds: caches, list entries (the caches each data
        source has already, then its new ones) and lists. */
    struct StartCacheCounts
    {
        std::size_t caches = 0;
        std::size_t entries = 0;
        std::size_t lists = 0;
    };
    /** Adds a data source's next list to counts. */
    static void CountStartCaches(const SampleDataSourceFlat& source, StartCacheCounts& counts);
    /** One generation of start caches for every data source with ranges, in one store: inside
        the preload buffer where a range lies within it, else streamed (see
        SampleDataSourceFlat::AddStartCaches). */
    void BuildStartCaches(char* preloadBuffer, std::int64_t preloadBytes);
    /** The same, counted already (CountStartCaches over every data source). */
    void BuildStartCaches(char* preloadBuffer, std::int64_t preloadBytes, const StartCacheCounts& counts);

    SampleBankFileBuffer mBuffer;
    const VellFlatSampleBank::Bank* mRoot = nullptr;
    std::unique_ptr<MultiSampleFlat[]> mMultiSamples;
    std::unique_ptr<SampleFlat[]> mSamples;
    /** Every generation of start caches: kept until the bank goes (published lists stay). */
    std::vector<std::unique_ptr<SampleStartCacheStore>> mStartCacheStores;
    int mNumMultiSamples = 0;
    int mNumSamples = 0;
    std::string mAuthor;
    std::mutex mPreloadMutex; // serialises PreloadSampleCache
    char* mPreloadBuffer = nullptr;
    std::atomic<bool> mSampleCachePreloaded{false};
    bool mUsesVellUuidsForMultiSamples = true;
    bool mSingleFileBank = false;
    bool mPreload = false;
    std::int64_t mPreloadBaseOffsetBytes = 0;
    std::vector<std::int64_t> mSingleFilePcmOffsetBytes;
};
} // namespace Calliven
