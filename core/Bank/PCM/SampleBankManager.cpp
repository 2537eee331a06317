#include "Bank/PCM/SampleBankManager.h"

#include "Bank/PCM/MultiSampleBase.h"
#include "Database/SoundLibrary.h"
#include "Engine/Context.h"
#include "File/FileSystem.h"
#include "Storage/CodedStream.h"
#include "Util/UuidUtil.h"

#include <Poco/File.h>
#include <Poco/Path.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>

namespace Calliven
{
namespace
{
constexpr std::size_t kIdentifierBytes = 8;

void SetError(std::string* error, const std::string& text)
{
    if (error != nullptr)
        *error = text;
}

bool EndsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}
} // namespace

SampleBankManager::~SampleBankManager()
{
    DeleteAllBanks();
    std::vector<std::unique_ptr<SampleBankBase>> takenAway;
    {
        std::lock_guard<std::mutex> lock(mTakenAwayMutex);
        takenAway.swap(mTakenAway);
    }
}

std::uint32_t SampleBankManager::GetBankKey(const VellUuid& uuid)
{
    return std::uint32_t(uuid.GetVendorId()) << 16 | uuid.GetBankNumber();
}

VellUuid SampleBankManager::GetBankUuid(std::uint32_t key)
{
    return VellUuid(static_cast<std::uint8_t>(key >> 16), 1, static_cast<std::uint16_t>(key & 0xFFFFu), -1);
}

SampleBankFileBuffer SampleBankManager::OpenAndReadBank(const std::string& path, bool verify, std::string* error)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    CodedStreamInput stream;
    if (!stream.Open(path, 0))
    {
        SetError(error, "cannot open " + path);
        return {};
    }
    return OpenAndReadBank(stream, stream.GetFileSize(), verify, error);
}

SampleBankFileBuffer SampleBankManager::OpenAndReadBank(CodedStreamInput& stream, std::int64_t size, bool verify,
                                                        std::string* error)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (size < std::int64_t(kIdentifierBytes))
    {
        SetError(error, "shorter than a bank file header");
        return {};
    }
    if (size > kMaxBankFileBytes)
    {
        SetError(error, "too large for a bank file");
        return {};
    }
    // The header decides before the size given is trusted with an allocation.
    char header[kIdentifierBytes];
    if (!stream.ReadRaw(header, int(kIdentifierBytes)) || !HasSampleBankIdentifier(header, sizeof header))
    {
        SetError(error, "not a bank file");
        return {};
    }
    SampleBankFileBuffer buffer;
    buffer.data.reset(std::malloc(std::size_t(size)));
    if (buffer.data == nullptr)
    {
        SetError(error, "out of memory");
        return {};
    }
    buffer.size = std::size_t(size);
    auto* bytes = static_cast<char*>(buffer.data.get());
    std::memcpy(bytes, header, sizeof header);
    if (!stream.ReadRaw(bytes + kIdentifierBytes, int(size - std::int64_t(kIdentifierBytes))))
    {
        SetError(error, "short read");
        return {};
    }
    if (verify)
    {
        if (!CheckSampleBankBuffer(bytes, buffer.size, error))
            return {};
        buffer.checked = true;
    }
    return buffer;
}

std::unique_ptr<SampleBankFlat> SampleBankManager::OpenBankForImport(const std::string& path, std::string* error)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    SampleBankFileBuffer buffer = OpenAndReadBank(path, true, error);
    if (buffer.data == nullptr)
        return nullptr;
    const std::string folder = Poco::Path(path).parent().toString(Poco::Path::PATH_UNIX);
    // Without the trailing separator, as the bank joins its file names with "/".
    const std::string folderText = folder.size() > 1 && folder.back() == '/' ? folder.substr(0, folder.size() - 1) : folder;
    return SampleBankFlat::Create(mContext, std::move(buffer), folderText, false, error);
}

void SampleBankManager::AddBank(std::uint32_t key, std::unique_ptr<SampleBankBase> bank)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    DeleteBank(key);
    if (bank == nullptr)
        return;
    // The manager's own hold, given back when it takes the bank away.
    bank->SetRegisteringManager(this);
    bank->TakeHold();
    std::lock_guard<std::mutex> mapLock(mMapMutex);
    mBanks[key] = std::move(bank);
}

void SampleBankManager::DeleteBank(std::uint32_t key)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    SampleBankBase* bank = nullptr;
    {
        std::lock_guard<std::mutex> mapLock(mMapMutex);
        auto it = mBanks.find(key);
        if (it == mBanks.end())
            return;
        // Listed as taken away before the manager's hold goes, so that whoever gives back the
        // last hold finds it there.
        std::lock_guard<std::mutex> takenAwayLock(mTakenAwayMutex);
        mTakenAway.reserve(mTakenAway.size() + 1);
        bank = it->second.get();
        mTakenAway.push_back(std::move(it->second));
        mBanks.erase(it);
    }
    const VellUuid bankUuid = GetBankUuid(key);
    mListeners.Notify([this, &bankUuid](Listener* listener) { listener->SampleBankAboutToBeDeleted(this, bankUuid); });
    // The listeners have dropped the bank's multisamples. Lanes take holds on the sub-rate
    // thread: once it has passed between two ticks, none of them can still take a new one,
    // whether or not a listener waited for that itself. What holds the bank then are lanes
    // still playing it and the tasks they queued. The sweep runs even while they do: it also
    // frees banks whose free a full edit queue dropped.
    if (mContext != nullptr)
        mContext->GetSubrateTransactionFifo()->AddTransactionAndWaitBetweenTicks([] {});
    bank->GiveBackHold();
    FreeUnheldBanks();
    mListeners.Notify([this, &bankUuid](Listener* listener) { listener->SampleBankDeleted(this, bankUuid); });
}

void SampleBankManager::FreeUnheldBanks()
{
    std::vector<std::unique_ptr<SampleBankBase>> unheld;
    {
        std::lock_guard<std::mutex> lock(mTakenAwayMutex);
        // No hold can come back to a bank taken away once its last one went.
        auto held = std::stable_partition(
            mTakenAway.begin(), mTakenAway.end(),
            [](const std::unique_ptr<SampleBankBase>& bank) { return bank->GetNumHolds() > 0; });
        unheld.assign(std::make_move_iterator(held), std::make_move_iterator(mTakenAway.end()));
        mTakenAway.erase(held, mTakenAway.end());
    }
    // Freed outside the lock: a bank's destruction waits for running loads of its caches.
    unheld.clear();
}

void SampleBankManager::FreeUnheldBanksOnEditThread()
{
    if (mContext == nullptr)
        return;
    EditTransactionFifo* edits = mContext->GetEditTransactionFifo();
    edits->AddInlineWriteTransactionForObjectID(0, [this] { FreeUnheldBanks(); });
}

size_t SampleBankManager::GetNumTakenAwayBanks() const
{
    std::lock_guard<std::mutex> lock(mTakenAwayMutex);
    return mTakenAway.size();
}

void SampleBankManager::DeleteAllBanks()
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    for (;;)
    {
        std::uint32_t key;
        {
            std::lock_guard<std::mutex> mapLock(mMapMutex);
            if (mBanks.empty())
                return;
            key = mBanks.begin()->first;
        }
        DeleteBank(key);
    }
}

SampleBankBase* SampleBankManager::GetBank(std::uint32_t key) const
{
    std::lock_guard<std::mutex> lock(mMapMutex);
    auto it = mBanks.find(key);
    return it != mBanks.end() ? it->second.get() : nullptr;
}

size_t SampleBankManager::GetNumBanks() const
{
    std::lock_guard<std::mutex> lock(mMapMutex);
    return mBanks.size();
}

MultiSampleBase* SampleBankManager::GetMultiSample(const Poco::UUID& uuid) const
{
    // The library is read first, outside any lock. Only the map's own mutex is taken, never
    // the one held while banks are read or destroyed: a lookup does not wait for a bank's
    // destruction (which may wait for the loader, which may wait for the context's lock).
    const VellUuid vellUuid = GetVellUuidForUuid(uuid);
    // Only a maker UUID names a bank's multisample. The magic-only UUID, which a missing or
    // unknown UUID maps to, names none, though its key is that of the maker's bank 0; nor does
    // a library record's reference that is not a maker UUID.
    if (vellUuid == VellUuid() || !UuidUtil::IsVellUuid(vellUuid))
        return nullptr;
    std::lock_guard<std::mutex> lock(mMapMutex);
    auto it = mBanks.find(GetBankKey(vellUuid));
    return it != mBanks.end() ? it->second->GetMultiSample(vellUuid.GetIndex()) : nullptr;
}

VellUuid SampleBankManager::GetVellUuidForUuid(const Poco::UUID& uuid)
{
    if (UuidUtil::IsVellUuid(uuid))
        return VellUuid(uuid);
    SoundLibraryBase* library = SampleBankFlat::GetSoundLibrary();
    if (library == nullptr)
        library = SoundLibrary::GetInstance();
    SoundLibraryBase::Record record;
    if (library != nullptr && library->ReadRecord(uuid, record) && record.info().reference_uuid_size() == 1 &&
        record.info().reference_uuid(0).size() >= std::size_t(VellUuid::kNumBytes))
    {
        Poco::UUID reference;
        UuidUtil::CopyFromBytes(record.info().reference_uuid(0).substr(0, VellUuid::kNumBytes), reference);
        return VellUuid(reference);
    }
    return VellUuid();
}

std::int64_t SampleBankManager::GetTotalSizeBytesForBankOnDisk(const VellUuid& bankUuid, std::int64_t* preloadSize)
{
    std::int64_t total = 0;
    try
    {
        FileSystem* fileSystem = FileSystem::GetInstance();
        const Poco::Path collections = fileSystem->GetCollectionsPath();
        if (FileSystemBase::IsEmptyPath(collections))
            return 0;
        const Poco::Path folder = UuidUtil::GetFolderPathForCollectionUuid(collections, bankUuid);
        Poco::File folderFile(folder);
        if (!folderFile.exists() || !folderFile.isDirectory())
            return 0;
        std::vector<FileNode> entries;
        if (!fileSystem->GetFileOrFolderList(folder, entries, false, false))
            return 0;
        // The preload file's name without the magic and the vendor: "-0000-0004-BBBB-feffffff".
        const VellUuid preloadUuid(0, 4, bankUuid.GetBankNumber(), SampleBankBase::kPreloadCacheFileIndex);
        const std::string preloadEnd = static_cast<Poco::UUID>(preloadUuid).toString().substr(13);
        for (const FileNode& entry : entries)
        {
            if (entry.isFolder)
                continue;
            if (EndsWith(entry.name, preloadEnd) && preloadSize != nullptr)
                *preloadSize = SampleBankFlat::GetPreloadSampleCacheSizeBytes(entry.name);
            total += std::int64_t(entry.size);
        }
    }
    catch (const std::exception&)
    {
    }
    return total;
}
} // namespace Calliven
