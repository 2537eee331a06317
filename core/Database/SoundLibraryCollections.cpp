// Sample collections in the sound library: a flat sample bank or a collection file holds many
// sounds in one file. Their import writes one row per multisample or object (the data stays in
// the file), after removing the collection's previous rows; the library keeps what it knows of
// each bank (name, vendor, sizes, preload) and tells its listeners of a new one.
#include "Database/SoundLibrary.h"

#include "Bank/PCM/MultiSampleBase.h"
#include "Bank/PCM/SampleBankBase.h"
#include "Bank/PCM/SampleBankManager.h"
#include "Database/SQLiteUtil.h"
#include "Database/SoundLibraryImportProgress.h"
#include "Engine/Context.h"
#include "File/CollectionFileCache.h"
#include "Progress/ProgressItem.h"
#include "Storage/CodedStream.h"
#include "Util/StringUtil.h"

#include <Poco/Logger.h>

#include <memory>

namespace Calliven
{
using namespace VellProtocolMessage::SoundDatabase;

namespace
{
// A UUID has 16 bytes; the first 12 are shared by a collection and its objects, which leaves four
// to tell the objects apart. The row searches and the check on each imported item must use the
// same length, or rows could be written that a later import does not find and delete.
constexpr int kCollectionPrefixBytes = 12;

std::string UuidBytes(const Poco::UUID& uuid)
{
    std::string bytes;
    UuidUtil::CopyToBytes(uuid, bytes);
    return bytes;
}

// The row ids of a bank's multisamples: by the UUIDs of the registered bank when they are its
// own, else every row under the bank's multisample prefix.
SoundLibraryBase::RowIds FindBankRows(SoundDatabase& database, Context* context, const VellUuid& bankUuid)
{
    SoundLibraryBase::RowIds rows;
    // Only the lookup of the registered bank uses the resolved UUID; the prefix search further
    // down starts from the UUID as it was passed in.
    const VellUuid resolved = SampleBankManager::GetVellUuidForUuid(bankUuid);
    SampleBankBase* registered =
        context != nullptr ? context->GetSampleBankManager().GetBank(SampleBankManager::GetBankKey(resolved)) : nullptr;
    // Multisamples with UUIDs of their own share no prefix with the bank, so their rows can only
    // be found one by one through the registered bank. Without a context or a registered bank the
    // prefix search is all that is left.
    if (registered != nullptr && !registered->UsesVellUuidsForMultiSamples())
    {
        for (int i = 0; i < registered->GetNumMultiSamples(); ++i)
        {
            const MultiSampleBase* multiSample = registered->GetMultiSample(i);
            if (multiSample == nullptr)
                continue;
            // The id stays 0 when no row has this UUID, so 0 stands for "no row" below.
            long long id = 0;
            database.GetSingleFieldWithKey(COLUMN_UUID, SQLiteUtil::UUIDToFieldString(multiSample->GetUuid()), COLUMN_ID,
                                           id);
            // The range ends before its second number: row 41 is added as {41, 42}.
            if (id != 0)
                rows.AddRange({id, id + 1});
        }
        return rows;
    }
    VellUuid multiSamples = bankUuid;
    // The type has to be set before the prefix is cut, since the search should match the bank's
    // multisamples; the copy keeps the caller's UUID as it was.
    multiSamples.SetType(2);
    database.GetIdsLikeKeyPrefix(rows, COLUMN_UUID,
                                 SQLiteUtil::PartialUUIDToFieldString(multiSamples, kCollectionPrefixBytes));
    return rows;
}

} // namespace

// Returns true once the bank is opened and its name agrees with its content, even if some of its
// multisamples were skipped. Both checks come before the first row change, so a bank refused by
// them keeps its previous rows.
bool SoundLibrary::DoImportFlatSampleBank(const Poco::File& file, ImportContext& context)
{
    if (!HasDatabase())
        return false;
    try
    {
        Context* engine = context.BankContext();
        if (engine == nullptr)
            return false;
        SampleBankManager& manager = engine->GetSampleBankManager();
        std::string error;
        std::unique_ptr<SampleBankFlat> bank = manager.OpenBankForImport(file.path(), &error);
        if (bank == nullptr)
        {
            Poco::Logger::get("Calliven.SoundLibrary").warning("Bank " + file.path() + " not imported: " + error);
            return false;
        }
        // The bank is placed by its file's name and registered by its content: the two agree.
        const Poco::UUID named = UuidUtil::GetUuidFromFilePath(Poco::Path(file.path()));
        if (named != static_cast<Poco::UUID>(bank->GetBankUuid()))
        {
            Poco::Logger::get("Calliven.SoundLibrary")
                .warning("Bank " + file.path() + " not imported: its name is not its bank's UUID " +
                         static_cast<Poco::UUID>(bank->GetBankUuid()).toString());
            return false;
        }
        // The rows are written while this method still owns the bank, because the next steps hand
        // it over to the import context.
        DoImportMultiSamplesForBank(bank.get(), file.path(), context);
        const std::uint32_t key = SampleBankManager::GetBankKey(bank->GetBankUuid());
        // Ownership moves to the context, where the bank waits under its key; the local pointer is
        // empty from here on.
        context.pending_banks.emplace_back(key, std::move(bank));
        return true;
    }
    catch (const std::exception& e)
    {
        Poco::Logger::get("Calliven.SoundLibrary").error("Bank " + file.path() + " not imported: " + e.what());
        return false;
    }
}

// Replaces all rows of a bank: the old ones are deleted first, so a multisample that is no longer
// in the bank leaves no row behind. Then each usable multisample is written with the bank file's
// path.
void SoundLibrary::DoImportMultiSamplesForBank(SampleBankBase* bank, const std::string& path, ImportContext& context)
{
    const VellUuid bankUuid = bank->GetBankUuid();
    // The old rows go now; listeners hear of them with the import's other changes.
    RowIds removed = FindBankRows(*mSoundDatabase, context.BankContext(), bankUuid);
    mSoundDatabase->DeleteRecords(removed);
    context.removed_rows.push_back(std::move(removed));

    const bool userBank = bankUuid.GetVendorId() == VellUuid::kVendorUser;
    // Holds the fields that are equal for the whole bank. Each multisample starts from a fresh
    // copy, so categories and reference UUIDs added for one do not pile up in the next.
    Record common;
    VellProtocolMessage::ObjectInfo& commonInfo = *common.mutable_info();
    // Peers cannot parse a record holding text that is not UTF-8.
    commonInfo.set_collection_name(StringUtil::RepairUtf8(bank->GetBankName()));
    if (userBank)
        commonInfo.add_tag("UserBank");

    // The index in the collection is the position in the bank, not a count of written rows: if
    // multisample 1 is skipped, its neighbours still get 0 and 2.
    for (int i = 0; i < bank->GetNumMultiSamples(); ++i)
    {
        const MultiSampleBase* multiSample = bank->GetMultiSample(i);
        if (multiSample == nullptr)
            continue;
        const Poco::UUID uuid = multiSample->GetUuid();
        // A UUID of the bank's own choosing must not take over another sound's row or a
        // collection file's place.
        if (uuid.isNull() || IsCollectionFileUuid(uuid))
            continue;
        // A stored row that is itself a multisample does not block the import; only a row of
        // another data type does.
        Record stored;
        if (mSoundDatabase->ReadRecordWithKey(COLUMN_UUID, SQLiteUtil::UUIDToFieldString(uuid), stored) &&
            stored.data_type() != DATA_TYPE_MULTISAMPLE)
        {
            Poco::Logger::get("Calliven.SoundLibrary")
                .warning("Multisample " + std::to_string(i) + " of " + path + " skipped: its UUID names another sound");
            continue;
        }

        Record record = common;
        VellProtocolMessage::ObjectInfo& info = *record.mutable_info();
        info.set_index_in_collection(static_cast<std::uint32_t>(i));
        info.set_name(StringUtil::RepairUtf8(multiSample->GetMultiSampleName()));
        info.set_author(StringUtil::RepairUtf8(multiSample->GetMultiSampleAuthor()));
        for (const std::string& category : multiSample->mCategories)
            info.add_instrument_main_category(StringUtil::RepairUtf8(category));
        info.set_uuid(UuidBytes(uuid));
        // A multisample of a user bank also carries a UUID made from its position: number 3 in
        // bank 5 gets one built from the user vendor, type 2, bank 5 and index 3, beside its own.
        if (userBank)
        {
            const VellUuid position(VellUuid::kVendorUser, 2, bankUuid.GetBankNumber(), i);
            info.add_reference_uuid(UuidBytes(position));
        }
        // No digest is passed because the data stays in the bank file. The result is not looked
        // at, so a declined record does not stop the ones after it.
        DoImportRecord("MultiSample", path, record, context, nullptr);
    }
}

// The ids are collected before the delete, since listeners need them afterwards. Unlike the
// removal during an import, this one is announced at once, and also when no row was found.
void SoundLibrary::RemoveSampleCollectionRecords(Context* context, const VellUuid& bankUuid)
{
    if (!HasDatabase())
        return;
    const RowIds rows = FindBankRows(*mSoundDatabase, context, bankUuid);
    mSoundDatabase->DeleteRecords(rows);
    mListeners.Call(&Listener::SoundLibrarySoundRemoved, this, rows);
}

// Payloads are taken in pairs, the objects first and their infos second; only the infos are read
// here. The cache and the stream are obtained before any row is deleted, so a file that cannot be
// opened keeps its old rows.
bool SoundLibrary::DoImportCollectionFile(const Poco::File& file, const VellUuid& collectionUuid, ImportContext& context)
{
    if (!HasDatabase())
        return false;
    const std::string path = file.path();
    CollectionFileCache* cache = CollectionFileCacheManager::GetInstance()->FindOrCreateCollectionFileCache(path);
    if (cache == nullptr)
        return false;
    CodedStreamInput input;
    if (!input.Open(path, 0))
        return false;

    const std::string prefix = SQLiteUtil::PartialUUIDToFieldString(collectionUuid, kCollectionPrefixBytes);
    RowIds old;
    mSoundDatabase->GetIdsLikeKeyPrefix(old, COLUMN_UUID, prefix);
    mSoundDatabase->DeleteRecords(old);

    const std::string collectionBytes = UuidBytes(collectionUuid);
    const FileHeader& header = cache->GetHeader();
    // One "Importing <type>s" item per pair.
    ImportProgress progress(context.option.context);
    try
    {
        // With five payloads the pairs are 0 and 1, then 2 and 3; payload 4 has no partner and is
        // left unread.
        for (int objects = 0; objects + 1 < header.GetNumPayloads(); objects += 2)
        {
            const int infos = objects + 1;
            const int count = header.GetPayload(objects).num_items();
            const std::vector<std::int32_t>& offsets = cache->GetItemOffsets(infos);
            // Infos are matched to objects by position, so the counts must agree. A pair that
            // differs ends the loop, but the rows of earlier pairs stay and the method still
            // returns true.
            if (header.GetPayload(infos).num_items() != count || offsets.size() != static_cast<std::size_t>(count))
                break;
            const std::string& type = header.GetPayload(objects).type();
            progress.Start("Importing " + type + "s", count);
            for (int item = 0; item < count; ++item)
            {
                // Each item is read at its own offset, so one that does not parse costs
                // only itself.
                const std::int64_t skip = std::int64_t(offsets[std::size_t(item)]) - input.GetPosition();
                // The stream only moves forward: at position 420 an item at offset 500 needs a
                // skip of 80. An offset behind the current position gives a negative skip and ends
                // the import.
                if (skip < 0 || !input.Skip(skip))
                    return false;
                Record record;
                VellProtocolMessage::ObjectInfo& info = *record.mutable_info();
                const bool read = input.ReadSizedMessage(info);
                // Only an object of this collection has its row here: another UUID would
                // replace some other sound's row, the collection's own would name the file.
                if (read && info.uuid().size() == collectionBytes.size() &&
                    info.uuid().compare(0, kCollectionPrefixBytes, collectionBytes, 0, kCollectionPrefixBytes) == 0 &&
                    info.uuid() != collectionBytes)
                    DoImportRecord(type, path, record, context, nullptr);
                else
                    Poco::Logger::get("Calliven.SoundLibrary")
                        .warning("Item " + std::to_string(item) + " of payload " + std::to_string(infos) + " of " +
                                 path + " skipped");
                // Skipped items advance the progress too, so it still reaches the announced count.
                progress.Advance();
            }
        }
    }
    catch (const std::exception& e)
    {
        Poco::Logger::get("Calliven.SoundLibrary").error("Collection " + path + " not fully imported: " + e.what());
        return false;
    }
    return true;
}

// Starts from the entry already known, so fields that are not set here keep their values. The
// mutex is held only for that copy, not while the database and the disk are read.
void SoundLibrary::AddBankToSampleCollectionInfo(const VellUuid& bankUuid, bool preload)
{
    SampleCollectionInfo info;
    {
        std::lock_guard<std::mutex> lock(mSampleCollectionMutex);
        const auto found = mSampleCollectionInfo.find(bankUuid);
        if (found != mSampleCollectionInfo.end())
            info = found->second;
    }
    // The bank's name is read from the row of its first multisample, type 2 and index 0, as the
    // import stores the collection name in each row. Without a database the name becomes empty.
    VellUuid first = bankUuid;
    first.SetType(2);
    first.SetIndex(0);
    std::string name;
    if (HasDatabase())
        mSoundDatabase->GetFirstMatchingFieldValue(COLUMN_UUID, SQLiteUtil::UUIDToFieldString(first),
                                                   COLUMN_COLLECTION_NAME, name);
    info.name = name;
    info.vendor_name = VellUuid::GetVendorName(bankUuid.GetVendorId());
    info.preload = false;
    std::int64_t preloadBytes = 0;
    const std::int64_t storageBytes = SampleBankManager::GetTotalSizeBytesForBankOnDisk(bankUuid, &preloadBytes);
    info.storage_size_bytes = static_cast<std::uint64_t>(storageBytes);
    // A bank with nothing to preload is stored with preload off, even if the caller asked for it,
    // and its RAM size is left as it was.
    if (preloadBytes > 0)
    {
        info.preload = preload;
        info.ram_size_bytes = static_cast<std::uint64_t>(preloadBytes);
    }
    SetSampleCollectionInfo(bankUuid, info);
}

// The info is stored first because the announced name is taken from it. Listeners are called after
// the mutex is released, so one that asks for collection info does not block on it.
void SoundLibrary::AddSampleCollection(const VellUuid& bankUuid, bool preload)
{
    AddBankToSampleCollectionInfo(bankUuid, preload);
    std::map<Poco::UUID, std::string> added;
    {
        std::lock_guard<std::mutex> lock(mSampleCollectionMutex);
        added[bankUuid] = mSampleCollectionInfo[bankUuid].name;
    }
    mListeners.Call(&Listener::SoundLibrarySampleCollectionAdded, this, added);
}
} // namespace Calliven
