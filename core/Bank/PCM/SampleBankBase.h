// Calliven::SampleBankBase: the read-only view of one sample bank that the engine plays from:
// its name, multisamples and samples, its UUID and folder, and the handles of its PCM files.
// SampleBankFlat reads it from a bank file; views are read from any thread once built. Lanes
// that play the bank, and the edit tasks they queue with pointers into it, hold it: a bank
// its manager has taken away stays alive until the last hold is given back.
#pragma once

#include "Util/VellUuid.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace Calliven
{
class Context;
class MultiSampleBase;
class ProgressItem;
class SampleBankManager;
class SampleBase;

class SampleBankBase
{
  public:
    /** The index of the preload cache file among the bank's PCM files. */
    static constexpr int kPreloadCacheFileIndex = -2;
    /** PCM files are numbered 0 .. kMaxPcmFiles - 1. */
    static constexpr int kMaxPcmFiles = 128;

    explicit SampleBankBase(Context* context);
    /** Closes every open PCM file handle. */
    virtual ~SampleBankBase();

    SampleBankBase(const SampleBankBase&) = delete;
    SampleBankBase& operator=(const SampleBankBase&) = delete;

    virtual std::string GetBankName() const = 0;
    virtual int GetNumMultiSamples() const = 0;
    virtual int GetNumSamples() const = 0;
    /** Null for an index outside 0 .. count - 1. */
    virtual MultiSampleBase* GetMultiSample(int index) const = 0;
    /** Null for an index outside 0 .. count - 1. */
    virtual SampleBase* GetSample(int index) const = 0;
    virtual bool IsSampleCachePreloaded() const { return false; }
    virtual bool PreloadSampleCache(ProgressItem* progress, std::atomic<bool>* cancel);
    /** The vendor name of the bank's vendor id ("Vell", "QAV", "User", else "Unknown"). */
    virtual std::string GetAuthor() const;
    virtual bool UsesVellUuidsForMultiSamples() const { return true; }
    virtual bool IsSingleFileBank() const { return false; }
    virtual std::int64_t GetSingleFileBankPcmOffsetBytes(int pcmFileIndex) const;

    Context* GetContext() const { return mContext; }
    /** Magic, vendor id, collection type 1, the bank number and index -1. */
    const VellUuid& GetBankUuid() const { return mBankUuid; }
    const std::string& GetFolderPath() const { return mFolderPath; }

    /** The path of PCM file `index` (kPreloadCacheFileIndex for the preload cache): the bank
        folder and the text of the UUID of vendor, type 4, bank number and index; a single-file
        bank's stored path for every index. */
    std::string GetPcmFilePath(int index) const;
    /** A snapshot: one entry per PCM file number in use, -1 while a file is not open. */
    std::vector<int> GetPcmFileHandles() const;

    /** Opens PCM file index read-only and keeps its descriptor (the list grows to index + 1
        entries); -1 when it cannot be opened (a later call tries again) or for an index
        outside 0 .. kMaxPcmFiles - 1. When two threads open one file at once, the first
        descriptor stored is kept and the other is closed. Any thread. */
    int OpenPcmFile(int index);
    /** The kept descriptor of PCM file index, opened on first use. Any thread. */
    int GetPcmFileHandle(int index);

    /** One hold on the bank: a lane playing it, or a queued task that points into it. Any
        thread; an atomic add, no lock, no allocation. */
    void TakeHold() { mHolds.fetch_add(1, std::memory_order_relaxed); }
    /** Gives back one hold. Returns the manager that took the bank away when this was its
        last hold (the manager frees it: SampleBankManager::FreeUnheldBanks), else null. Never
        frees. Any thread; no lock, no allocation. */
    SampleBankManager* GiveBackHold();
    /** The holds now, the registering manager's own included. Any thread. */
    int GetNumHolds() const { return mHolds.load(std::memory_order_acquire); }
    /** The manager registering the bank takes a hold of its own, given back when it takes
        the bank away. Called by that manager before the bank is registered. */
    void SetRegisteringManager(SampleBankManager* manager) { mRegisteringManager = manager; }

  protected:
    /** Makes room for file numbers 0 .. count - 1 (never shrinks). */
    void ReservePcmFileHandles(int count);

    Context* mContext = nullptr;
    VellUuid mBankUuid;
    std::string mFolderPath;

  private:
    // One atomic descriptor per file number: the loader and the voices open files at once.
    std::atomic<int> mPcmFileHandles[kMaxPcmFiles];
    std::atomic<int> mNumPcmFileHandles{0};
    std::atomic<int> mHolds{0};
    // Set before the bank is registered, so before any lane can find it there.
    SampleBankManager* mRegisteringManager = nullptr;
};
} // namespace Calliven
