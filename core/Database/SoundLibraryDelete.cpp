// Deleting stored sounds (their rows, then their own files) and duplicating them (a copy of
// the stored file under a new UUID with a new row). Rows of a sample bank or collection file
// have no file of their own, so deleting them leaves the bank file alone and they cannot be
// duplicated.
#include "Database/SoundLibrary.h"

#include "File/FileSystem.h"
#include "Storage/StorableObjectBase.h"

#include <Poco/File.h>
#include <Poco/UUIDGenerator.h>

#include <algorithm>
#include <climits>

namespace Calliven
{
using namespace VellProtocolMessage::SoundDatabase;

namespace
{
// Removes a copy that is not kept; a failure to remove it is not reported beyond the failed
// source.
void RemoveQuietly(const Poco::Path& path)
{
    try
    {
        Poco::File(path).remove(false);
    }
    catch (const std::exception&)
    {
    }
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
        std::vector<Poco::UUID> uuids;
        {
            SQLiteDatabase::ScopedTransaction transaction(mSoundDatabase.get());
            mSoundDatabase->GetUUIDs(rowIds, uuids);
            mSoundDatabase->DeleteRecords(rowIds);
            transaction.mCommit = true;
            if (!transaction.End())
                return false; // nothing deleted, nothing announced, every file kept
        }
        try
        {
            for (const Poco::UUID& uuid : uuids)
            {
                Poco::File file(GetFilePathForUuid(uuid));
                if (file.exists())
                    file.remove(false);
            }
        }
        catch (const Poco::Exception&)
        {
            removedAll = false;
        }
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
    std::vector<Poco::Path> copies(rowIds.size());
    RowIds added;
    bool committed = false;
    {
        std::unique_ptr<SQLiteDatabase::ScopedTransaction> transaction;
        if (HasDatabase())
            transaction = std::make_unique<SQLiteDatabase::ScopedTransaction>(mSoundDatabase.get());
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
                const Poco::Path source = GetFilePathForUuid(sourceUuid);
                bool isFile = false;
                try
                {
                    const Poco::File file(source);
                    isFile = !sourceUuid.isNull() && file.exists() && file.isFile();
                }
                catch (const Poco::Exception&)
                {
                }
                VellProtocolMessage::ObjectInfo& info = *record.mutable_info();
                const Poco::UUID uuid = Poco::UUIDGenerator::defaultGenerator().createOne();
                const Poco::Path target = GetFilePathForUuid(uuid);
                if (isFile)
                {
                    if (option.should_rename)
                        MakeUniqueName(record.data_type(), info);
                    if (option.should_clear_write_protect)
                        info.set_write_protected(false);
                    UuidUtil::CopyToBytes(uuid, *info.mutable_uuid());
                }
                if (isFile && CopyFileWithProgress(option.context, target, Poco::File(source), nullptr))
                {
                    bool written = false;
                    try
                    {
                        if (StorableObjectBase::WriteObjectInfoToFile(target.toString(), info))
                        {
                            record.set_id(0);
                            auto lock = mSoundDatabase->GetSession().Lock();
                            mSoundDatabase->WriteRecord(record);
                            newId = mSoundDatabase->GetLastInsertID();
                            newUuid = uuid;
                            copies[i] = target;
                            written = true;
                        }
                    }
                    catch (const std::exception&)
                    {
                        // A row that cannot be written fails its source like a failed copy.
                    }
                    if (!written)
                        RemoveQuietly(target);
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
            transaction->mCommit = true;
            committed = transaction->End();
        }
    }
    if (!committed)
    {
        // The new rows are gone with the transaction: their copies go too, and every source
        // that had one is reported failed.
        for (std::size_t i = 0; i < rowIds.size(); ++i)
        {
            if (copies[i].toString().empty())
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
