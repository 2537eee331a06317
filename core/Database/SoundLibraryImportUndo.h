// The take-back of one imported record whose file cannot be stored (buffer and file imports).
#pragma once

#include "Database/SoundLibrary.h"

#include <optional>

namespace Calliven
{
// What one imported record did to the import: taken back when its file cannot be stored. The
// row goes back through a savepoint of the call's transaction; counts, entries, row sets and
// the MD5 entry go back from the copies taken before (a record adds at most one entry).
class ImportRecordUndo
{
    using ImportedRecord = SoundLibraryBase::ImportedRecord;

public:
    ImportRecordUndo(SoundDatabase& database, SoundLibrary::ImportContext& context, const Poco::UUID& uuid)
        : mDatabase(database), mContext(context), mUuid(uuid), mImported(context.result.num_records_imported),
          mUpdated(context.result.num_records_updated), mNumEntries(context.result.imported_record.size()),
          mAdded(context.added_rows), mChanged(context.changed_rows), mHadMd5(context.md5_by_uuid.count(uuid) != 0)
    {
        if (const ImportedRecord* found = context.FindImportedRecord(uuid))
        {
            mEntryIndex = static_cast<std::size_t>(found - context.result.imported_record.data());
            mEntry = *found;
        }
        mDatabase.RunImportRecordSavepoint(SoundDatabase::ImportRecordSavepoint::Take);
    }

    // A record left by an exception (a row write that failed) is taken back.
    ~ImportRecordUndo()
    {
        if (mSettled)
            return;
        try
        {
            TakeBack();
        }
        catch (const std::exception&)
        {
        }
    }
    ImportRecordUndo(const ImportRecordUndo&) = delete;
    ImportRecordUndo& operator=(const ImportRecordUndo&) = delete;

    void Keep()
    {
        mSettled = true;
        mDatabase.RunImportRecordSavepoint(SoundDatabase::ImportRecordSavepoint::Release);
    }

    void TakeBack()
    {
        mSettled = true;
        mDatabase.RunImportRecordSavepoint(SoundDatabase::ImportRecordSavepoint::RollBack);
        mDatabase.RunImportRecordSavepoint(SoundDatabase::ImportRecordSavepoint::Release);
        SoundLibraryBase::ImportResult& result = mContext.result;
        result.num_records_imported = mImported;
        result.num_records_updated = mUpdated;
        mContext.TruncateImportedRecords(mNumEntries);
        if (mEntry)
            result.imported_record[mEntryIndex] = *mEntry;
        mContext.added_rows = mAdded;
        mContext.changed_rows = mChanged;
        if (!mHadMd5)
        {
            // Its digest may still be on its way into the entry.
            mContext.digests.Wait();
            mContext.md5_by_uuid.erase(mUuid);
        }
    }

private:
    SoundDatabase& mDatabase;
    SoundLibrary::ImportContext& mContext;
    Poco::UUID mUuid;
    std::int32_t mImported;
    std::int32_t mUpdated;
    std::size_t mNumEntries;
    std::size_t mEntryIndex = 0;
    std::optional<ImportedRecord> mEntry;
    SoundLibraryBase::RowIds mAdded;
    SoundLibraryBase::RowIds mChanged;
    bool mHadMd5;
    bool mSettled = false;
};

} // namespace Calliven
