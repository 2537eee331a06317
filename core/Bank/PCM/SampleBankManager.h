// Calliven::SampleBankManager: the sample banks one engine context has loaded, by key, and the
// reader of bank files. It reads a bank file into memory (identifier first, verification on
// request), builds a bank over a file for import, registers and deletes banks (telling its
// listeners before and after a bank goes), finds a loaded multisample by UUID and adds up the
// size of a bank's folder on disk.
//
// A bank key is vendor id << 16 | bank number. The manager owns the registered banks. Its
// recursive mutex serialises reading bank files, adding and deleting banks (listeners are
// called with it held); a second, plain mutex guards the map itself and is all that lookups
// take, so a bank is never destroyed while it is being looked up and a lookup never waits for
// a bank's destruction.
//
// A bank deleted or replaced leaves the map at once, but it is freed only when nothing holds
// it: lanes playing it and the edit tasks they queued (uses and releases of its start caches)
// hold it (SampleBankBase::TakeHold). One still held waits in a list of taken-away banks until
// its last hold is given back; then the edit thread frees it (the deleting thread, when nothing
// held it by then). Whoever hands multisamples to lanes must drop them when told a bank is about
// to go and let the sub-rate thread pass before returning, so that no lane takes a new hold on a
// bank taken away. Read, add and delete banks without holding the engine
// context's lock (a bank's start caches cancel the immediate loads of theirs on voice or edit
// threads and wait for every running load of theirs, which reports progress under it, and
// reading or adding waits for a deletion in progress), and not on a thread that is itself
// loading one of the bank's caches.
#pragma once

#include "Bank/PCM/SampleBankFile.h"
#include "Bank/PCM/SampleBankFlat.h"
#include "Util/ListenerList.h"
#include "Util/VellUuid.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Calliven
{
class CodedStreamInput;
class Context;
class MultiSampleBase;
class SampleBankBase;

class SampleBankManager
{
public:
    /** Told on the thread of the deletion, with the manager's mutex held. */
    class Listener
    {
    public:
        virtual ~Listener() = default;
        /** The bank is out of the map (lookups no longer find it) but still alive. Drop its
            multisamples here; the manager then lets the sub-rate thread pass between two
            ticks before it gives back its own hold, so a tick that read them before the drop
            has ended. */
        virtual void SampleBankAboutToBeDeleted(SampleBankManager*, const VellUuid& /*bankUuid*/) {}
        /** The bank is freed, or, while lanes or their queued tasks still hold it, out of
            reach until the last hold is given back. */
        virtual void SampleBankDeleted(SampleBankManager*, const VellUuid& /*bankUuid*/) {}
    };

    /** Bank files of 2^31 bytes or more are refused. */
    static constexpr std::int64_t kMaxBankFileBytes = 0x7FFFFFFF;

    explicit SampleBankManager(Context* context) : mContext(context) {}
    /** Deletes the banks still registered (with their notifications), then frees every bank
        taken away, held or not: the context has stopped its threads, so no lane plays any
        more and no task still queued will run. */
    ~SampleBankManager();

    SampleBankManager(const SampleBankManager&) = delete;
    SampleBankManager& operator=(const SampleBankManager&) = delete;

    /** vendor id << 16 | bank number of a bank UUID (byte 4, bytes 10-11). */
    static std::uint32_t GetBankKey(const VellUuid& uuid);
    /** Magic, vendor, type 1, bank number and index -1 of a key. */
    static VellUuid GetBankUuid(std::uint32_t key);

    /** The whole file as a bank buffer, checked when verify is set; empty (data null) with
        the reason in error when it cannot be opened or read, is not a bank, is too large or
        fails the check. */
    SampleBankFileBuffer OpenAndReadBank(const std::string& path, bool verify, std::string* error = nullptr);
    /** The same over the next size bytes of stream: the identifier in the first 8 bytes is
        compared before the rest is allocated. */
    SampleBankFileBuffer OpenAndReadBank(CodedStreamInput& stream, std::int64_t size, bool verify,
                                         std::string* error = nullptr);
    /** A verified bank over the file for this manager's context, its folder the file's
        folder; not registered. Null when the file is not a good bank. */
    std::unique_ptr<SampleBankFlat> OpenBankForImport(const std::string& path, std::string* error = nullptr);

    /** Deletes the bank under key (with its notifications), then registers bank there. */
    void AddBank(std::uint32_t key, std::unique_ptr<SampleBankBase> bank);
    /** Takes the bank out of the map, tells the listeners it is about to go, waits between
        two ticks of the sub-rate thread (so no lane takes a new hold), frees it (or,
        while lanes or their queued tasks hold it, keeps it until the last hold is given
        back) and tells them it went. Nothing without a bank under key. Not on a thread
        that holds a lock a sub-rate task takes (the real-time allocation mutex). */
    void DeleteBank(std::uint32_t key);
    void DeleteAllBanks();
    /** Frees the banks taken away that nothing holds any more (outside the manager's locks).
        Any thread but the sub-rate thread and one loading a cache of such a bank, never under
        the context's lock: the deleting thread, or the edit thread after a lane's task gave
        back a bank's last hold. */
    void FreeUnheldBanks();
    /** Queues FreeUnheldBanks for the context's edit thread, for a last hold given back on a
        lane's thread; never frees on the calling thread. Without a context, or when the queue
        is full, the next deletion or replacement or the manager's end frees them. Any thread;
        no allocation, and no lock on the sub-rate thread or one with its own edit ring (others
        queue through the shared ring's producer mutex). */
    void FreeUnheldBanksOnEditThread();
    /** The banks taken away and not freed yet. */
    size_t GetNumTakenAwayBanks() const;
    /** The registered bank, or null. */
    SampleBankBase* GetBank(std::uint32_t key) const;
    size_t GetNumBanks() const;

    /** The multisample of a loaded bank that uuid names (after GetVellUuidForUuid): the bank
        of bytes 4 and 10-11, the multisample at the index of bytes 12-15; else null. Null also
        when the UUID maps to the magic-only UUID (the null UUID, an unknown foreign one) or to
        no maker UUID, even while the maker's bank 0 is loaded. */
    MultiSampleBase* GetMultiSample(const Poco::UUID& uuid) const;
    /** A maker UUID itself; else the single reference UUID of the library's record of uuid;
        else the magic-only UUID. Reads the library (outside any lock of the manager). */
    static VellUuid GetVellUuidForUuid(const Poco::UUID& uuid);

    /** The bytes of every file directly in the bank's folder below the collections folder;
        the preload cache file's payload size goes to preloadSize (untouched when there is
        none). 0 when the folder does not exist. */
    static std::int64_t GetTotalSizeBytesForBankOnDisk(const VellUuid& bankUuid, std::int64_t* preloadSize);

    void AddListener(Listener* listener) { mListeners.Add(listener); }
    void RemoveListener(Listener* listener) { mListeners.Remove(listener); }

private:
    Context* mContext;
    mutable std::recursive_mutex mMutex;
    mutable std::mutex mMapMutex;
    std::map<std::uint32_t, std::unique_ptr<SampleBankBase>> mBanks;
    // Banks taken away while held, guarded by their own mutex: the edit thread frees them from
    // its tasks and must not wait for a deletion that holds mMutex.
    mutable std::mutex mTakenAwayMutex;
    std::vector<std::unique_ptr<SampleBankBase>> mTakenAway;
    ListenerList<Listener> mListeners;
};
} // namespace Calliven
