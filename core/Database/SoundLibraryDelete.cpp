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
#include <cstring>
#include <exception>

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
    std::string failure;
    const bool deleted = DeleteSounds(rowIds, failure);
    if (!failure.empty())
        Poco::Logger::get("Calliven.SoundLibrary").error("The sounds could not be deleted: " + failure);
    return deleted;
}

namespace
{
// Puts the files a deletion set aside back at their places, last first.
void PutBack(std::vector<std::pair<std::string, std::string>>& setAside)
{
    for (auto it = setAside.rbegin(); it != setAside.rend(); ++it)
        if (!FileUtil::RenameIntoWritePlace(it->first, it->second))
            Poco::Logger::get("Calliven.SoundLibrary")
                .error(it->second + ": the file set aside for a deletion that did not happen cannot be put back (" +
                       std::strerror(errno) + "); the next start puts it back");
    setAside.clear();
}

void ReportStep(SoundLibrary::CallStep step)
{
    if (SoundLibrary::sCallStepHook != nullptr)
        SoundLibrary::sCallStepHook(step);
}
} // namespace

bool SoundLibrary::DeleteSounds(const RowIds& rowIds, std::string& failure)
{
    failure.clear();
    if (!HasDatabase())
    {
        failure = mDatabaseFilePath.toString() + ": the sound database is not open";
        return false;
    }
    // (hidden name, place) of each file set aside, in order.
    std::vector<std::pair<std::string, std::string>> setAside;
    bool removedAll = true;
    {
        // The session stays held from the rows' deletion to their files' removal: an import
        // of the same UUID on another thread in between would otherwise lose its new file.
        auto hold = mSoundDatabase->GetSession().Lock();
        // Taken before any file is set aside and held through the removals: a reader waits
        // rather than find a row whose file is set aside, a writer that committed these UUIDs'
        // rows before finishes placing their files first, and none places one after its removal.
        PublishLock publishLock;
        // Each hash folder is walked to from the root once, and its descriptor kept for the
        // file's removal after the commit.
        FileUtil::ScopedDeferredFlush keptFolders;
        long long call = 0;
        try
        {
            SQLiteDatabase::ScopedTransaction transaction(mSoundDatabase.get());
            std::vector<Poco::UUID> uuids;
            mSoundDatabase->GetUUIDs(rowIds, uuids);
            mSoundDatabase->DeleteRecords(rowIds);
            // A UUID another row still holds (two rows of one UUID, as another program may
            // write them) keeps its file: that row names it.
            std::vector<long long> remaining;
            GetRowIdsForUuids(uuids, remaining);
            std::size_t kept = 0;
            for (std::size_t i = 0; i < uuids.size(); ++i)
                if (i >= remaining.size() || remaining[i] == 0)
                    uuids[kept++] = uuids[i];
            uuids.resize(kept);
            if (!publishLock.Take(mLibraryPath, failure))
                return false; // rolled back: nothing deleted
            // Every file is set aside before the commit: one its folder keeps (an immutable
            // file or folder, a mount point) fails the call while all can still be put back.
            std::vector<std::string> places;
            places.reserve(uuids.size());
            for (const Poco::UUID& uuid : uuids)
            {
                const std::string path = GetFileTextForUuid(uuid);
                std::string place;
                if (!FileUtil::ResolveWritePlace(path, place))
                    continue; // a place refused below the root: no file of the library's there
                places.push_back(place);
                std::string aside;
                if (!FileUtil::SetAsideForRemoval(path, aside))
                {
                    failure = place + ": the file cannot be removed: " + std::strerror(errno);
                    PutBack(setAside);
                    return false; // rolled back: nothing deleted
                }
                if (!aside.empty())
                {
                    setAside.emplace_back(aside, place);
                    ReportStep(CallStep::FileSetAside);
                }
            }
            // The hidden names reach the disk before the commit that makes them removals, and
            // so do the renames of an earlier call since the last flush before their entries
            // leave: after a power loss the file one replaced would otherwise be back at its
            // place with no row and no entry to undo it.
            int flushError = 0;
            if ((!setAside.empty() || HasRenameJournal()) && !FileSystem::GetInstance()->Synchronize(&flushError))
            {
                failure = mLibraryPath.toString() + ": the library's files could not be flushed: " +
                          std::strerror(flushError);
                PutBack(setAside);
                return false;
            }
            // An entry an earlier call left for one of the files would bring it back without
            // its row at the next start.
            const std::vector<long long> dropped = DropPublishedJournalEntries();
            DropJournalEntriesFor(places);
            call = JournalRemovals(setAside);
            ReportStep(CallStep::Journalled);
            transaction.mCommit = true;
            if (!transaction.End())
            {
                // Why, as an import's failed commit tells it (a full disk, a database or
                // journal that cannot be written).
                failure = mDatabaseFilePath.toString() + ": the deletion could not be committed";
                if (transaction.GetFailure())
                {
                    try
                    {
                        std::rethrow_exception(transaction.GetFailure());
                    }
                    catch (const std::exception& e)
                    {
                        std::string cause;
                        ClassifyFailure(e, std::string(), cause);
                        failure += ": " + cause;
                    }
                }
                PutBack(setAside);
                return false; // nothing deleted, nothing announced
            }
            for (const long long done : dropped)
                mPublishedJournalCalls.erase(
                    std::remove(mPublishedJournalCalls.begin(), mPublishedJournalCalls.end(), done),
                    mPublishedJournalCalls.end());
        }
        catch (const std::exception& e)
        {
            ClassifyFailure(e, mDatabaseFilePath.toString(), failure);
            PutBack(setAside);
            return false; // rolled back: nothing deleted
        }
        ReportStep(CallStep::Committed);
        // Removed in their folders reached from the root without following links. A hidden
        // name that cannot be removed keeps its journal entry: the next start removes it.
        for (const auto& [aside, place] : setAside)
        {
            if (FileUtil::RemoveAtWritePlace(aside))
            {
                ReportStep(CallStep::FileRemoved);
                continue;
            }
            if (removedAll)
                failure = place + ": the deleted file's hidden name " + aside + " cannot be removed: " +
                          std::strerror(errno) + "; the library removes it at its next start";
            removedAll = false;
        }
        ReportStep(CallStep::Published);
        // The entries go with the next call's commit, after its flush.
        if (removedAll && call != 0)
            mPublishedJournalCalls.push_back(call);
    }
    const RowIds removed(rowIds);
    mListeners.Call(&Listener::SoundLibrarySoundRemoved, this, removed);
    FileSystem::GetInstance()->Synchronize();
    return removedAll;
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
                    read = !sourceUuid.isNull() && IsRegularFile(source) && input.OpenWithoutWaiting(source) &&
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
