// Deleting stored sounds (their rows, then their own files) and duplicating them (a copy of
// the stored file under a new UUID with a new row). Rows of a sample bank or collection file
// have no file of their own, so deleting them leaves the bank file alone and they cannot be
// duplicated.
#include "Database/SoundLibrary.h"

#include "File/BinaryFileRead.h"
#include "File/FileSystem.h"
#include "Storage/StorableObjectBase.h"
#include "Util/FileUtil.h"

#include <Poco/Logger.h>

#include <Poco/File.h>
#include <Poco/UUIDGenerator.h>

#include <algorithm>
#include <climits>

#include <sys/stat.h>

namespace Calliven
{
using namespace VellProtocolMessage::SoundDatabase;

namespace
{
// Removes a copy that is not kept; a failure to remove it is not reported beyond the failed
// source.
bool IsRegularFile(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

void RemoveQuietly(const std::string& path)
{
    FileUtil::RemoveAtWritePlace(path);
}
} // namespace

bool SoundLibrary::DeleteSounds(const RowIds& rowIds)
{
    if (!HasDatabase())
        return false;
    bool removedAll = true;
    {
        // The session stays held from the rows' deletion to their files' removal: an import
        // of the same UUID on another thread in between would otherwise lose its new file.
        auto hold = mSoundDatabase->GetSession().Lock();
        PublishLock publishLock;
        std::vector<Poco::UUID> uuids;
        {
            SQLiteDatabase::ScopedTransaction transaction(mSoundDatabase.get());
            mSoundDatabase->GetUUIDs(rowIds, uuids);
            mSoundDatabase->DeleteRecords(rowIds);
            // An entry an earlier call left for one of the files would bring it back without
            // its row at the next start.
            std::vector<std::string> places;
            for (const Poco::UUID& uuid : uuids)
            {
                std::string place;
                if (FileUtil::ResolveWritePlace(GetFilePathForUuid(uuid).toString(), place))
                    places.push_back(place);
            }
            try
            {
                // Renames an earlier call made since the last flush reach the disk before
                // their entries leave it: after a power loss the file one replaced would
                // otherwise be back at its place with no row and no entry to undo it.
                if (HasRenameJournal() && !FileSystem::GetInstance()->Synchronize())
                    return false; // rolled back: nothing deleted
                DropJournalEntriesFor(places);
            }
            catch (const std::exception&)
            {
                return false; // rolled back: nothing deleted
            }
            // Taken before the commit and held through the removals: a writer that committed
            // these UUIDs' rows before finishes placing their files first, and none places one
            // after its removal.
            std::string busy;
            if (!publishLock.Take(mLibraryPath, busy))
            {
                Poco::Logger::get("Calliven.SoundLibrary").error(busy);
                return false; // rolled back: nothing deleted
            }
            transaction.mCommit = true;
            if (!transaction.End())
                return false; // nothing deleted, nothing announced, every file kept
        }
        // Removed in their folders reached from the root without following links: a hash
        // folder linked out of the root keeps the file it leads to.
        // The first file that cannot be removed ends the removal; the rest stay.
        for (std::size_t i = 0; i < uuids.size() && removedAll; ++i)
            removedAll = FileUtil::RemoveAtWritePlace(GetFilePathForUuid(uuids[i]).toString());
    }
    const RowIds removed(rowIds);
    mListeners.Call(&Listener::SoundLibrarySoundRemoved, this, removed);
    if (!removedAll)
        return false;
    FileSystem::GetInstance()->Synchronize();
    return true;
}

bool SoundLibrary::DeleteSounds(const std::vector<long long>& rowIds, int)
{
    std::vector<long long> sorted(rowIds);
    std::sort(sorted.begin(), sorted.end());
    RowIds rows;
    for (long long id : sorted)
        if (id != LLONG_MAX) // never a row id; its run [id, id + 1) cannot be formed
            rows.AddSortedValue(id);
    return DeleteSounds(rows);
}

bool SoundLibrary::DeleteAllSoundsForType(const std::vector<DataType>& types)
{
    if (!HasDatabase())
        return false;
    RowIds rows;
    mSoundDatabase->GetIdsMatchingDataTypes(types, rows); // an empty list selects every row
    return DeleteSounds(rows);
}

bool SoundLibrary::DuplicateSounds(const std::vector<long long>& rowIds, const DuplicateOption& option,
                                   DuplicateResult& result, int)
{
    result.result_id.reserve(result.result_id.size() + rowIds.size());
    result.result_uuid.reserve(result.result_uuid.size() + rowIds.size());
    const std::size_t firstResult = result.result_id.size();
    std::vector<std::string> copies(rowIds.size());
    RowIds added;
    bool committed = false;
    {
        // Held from the transaction's start to the copies' placing after its commit.
        std::unique_lock<std::recursive_mutex> session;
        std::unique_ptr<SQLiteDatabase::ScopedTransaction> transaction;
        if (HasDatabase())
        {
            session = mSoundDatabase->GetSession().Lock();
            transaction = std::make_unique<SQLiteDatabase::ScopedTransaction>(mSoundDatabase.get());
            // The sources are read only once every earlier call's files are in place; past the
            // wait every source is listed as failed.
            std::string busy;
            if (!WaitForEarlierCallsFiles(busy))
            {
                Poco::Logger::get("Calliven.SoundLibrary").error(busy);
                transaction.reset();
            }
        }
        // The copies wait under temporary names and are flushed once, then put in place after
        // the commit (CommitAndPublish).
        FileUtil::ScopedDeferredFlush deferred;
        for (std::size_t i = 0; i < rowIds.size(); ++i)
        {
            const long long sourceId = rowIds[i];
            long long newId = 0;
            Poco::UUID newUuid;
            Record record;
            if (sourceId != 0 && transaction && mSoundDatabase->ReadRecordWithKey(COLUMN_ID, sourceId, record))
            {
                Poco::UUID sourceUuid;
                UuidUtil::CopyFromBytes(record.info().uuid(), sourceUuid);
                const std::string source = GetFileTextForUuid(sourceUuid);
                // The copy is the source's bytes with the new ObjectInfo, written once.
                std::string image;
                std::string copy;
                bool read = false;
                try
                {
                    BinaryFileRead input;
                    read = !sourceUuid.isNull() && IsRegularFile(source) && input.Open(source) &&
                           input.ReadEntireFile(image);
                }
                catch (const std::exception&)
                {
                    read = false;
                }
                VellProtocolMessage::ObjectInfo& info = *record.mutable_info();
                const Poco::UUID uuid = Poco::UUIDGenerator::defaultGenerator().createOne();
                const std::string target = GetFileTextForUuid(uuid);
                if (read)
                {
                    if (option.should_rename)
                        MakeUniqueName(record.data_type(), info);
                    if (option.should_clear_write_protect)
                        info.set_write_protected(false);
                    UuidUtil::CopyToBytes(uuid, *info.mutable_uuid());
                    read = StorableObjectBase::WriteObjectInfoToBuffer(copy, image, info);
                }
                if (read)
                {
                    // The row sits in a savepoint, taken back when its file cannot be written.
                    SQLiteSession& session = mSoundDatabase->GetSession();
                    auto lock = session.Lock();
                    bool written = false;
                    try
                    {
                        session.ExecuteKept("SAVEPOINT DuplicateSound");
                        record.set_id(0);
                        mSoundDatabase->WriteRecord(record);
                        newId = mSoundDatabase->GetLastInsertID();
                        written = WriteFileWithProgress(option.context, target, copy);
                        session.ExecuteKept(written ? "RELEASE DuplicateSound" : "ROLLBACK TO DuplicateSound");
                        if (!written)
                            session.ExecuteKept("RELEASE DuplicateSound");
                    }
                    catch (const std::exception&)
                    {
                        // A row that cannot be written fails its source like a failed copy.
                        written = false;
                        try
                        {
                            session.ExecuteKept("ROLLBACK TO DuplicateSound");
                            session.ExecuteKept("RELEASE DuplicateSound");
                        }
                        catch (const std::exception&)
                        {
                        }
                    }
                    if (written)
                    {
                        newUuid = uuid;
                        copies[i] = target;
                    }
                    else
                    {
                        newId = 0;
                    }
                }
            }
            result.result_uuid.push_back(newUuid);
            result.result_id.push_back(newId);
            if (sourceId != 0 && newId == 0)
                result.failed_id.push_back(sourceId);
            if (newId != 0)
                added.AddRange({newId, newId + 1});
        }
        if (transaction)
        {
            ImportOption importOption;
            importOption.context = option.context;
            ImportResult importResult;
            ImportContext context(importOption, importResult);
            bool ok = true;
            committed = CommitAndPublish(*transaction, context, false, true, ok);
        }
    }
    if (!committed)
    {
        // The new rows are gone with the transaction: their copies go too, and every source
        // that had one is reported failed.
        for (std::size_t i = 0; i < rowIds.size(); ++i)
        {
            if (copies[i].empty())
                continue;
            RemoveQuietly(copies[i]);
            result.result_id[firstResult + i] = 0;
            result.result_uuid[firstResult + i] = Poco::UUID();
            result.failed_id.push_back(rowIds[i]);
        }
        return true;
    }
    NotifySoundAdded(added);
    return true;
}
} // namespace Calliven
