// Stored sounds as memory buffers: the import of whole object-file images from clients into
// the sound table and the file store, their export back into buffers, and the storage size of
// a set of rows. Buffers come from peers: every length in them is checked before a byte is
// written, and a buffer whose file cannot be stored leaves no row, count or file behind.
#include "Database/SoundLibrary.h"
#include "Database/SoundLibraryImportUndo.h"

#include "Engine/Context.h"
#include "File/BinaryFileRead.h"
#include "Storage/CodedStream.h"
#include "Storage/FileHeader.h"
#include "Storage/StorableObjectBase.h"
#include "Util/FileUtil.h"

#include <Poco/File.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <optional>

namespace Calliven
{
using namespace VellProtocolMessage::SoundDatabase;

namespace
{
// True when the image is an object file whose every payload item lies inside it: the reads
// of the header and the metadata alone would accept a buffer cut short in a later payload.
bool IsWholeObjectImage(const std::string& image)
{
    CodedStreamInput input;
    FileHeader header;
    if (!input.OpenBuffer(image) || !header.Read(input))
        return false;
    for (int p = 0; p < header.GetNumPayloads(); ++p)
        for (int i = 0; i < header.GetPayload(p).num_items(); ++i)
            if (!input.SkipSizedMessage())
                return false;
    return true;
}

bool IsStoredFile(const Poco::Path& path, std::uint64_t* size = nullptr)
{
    try
    {
        Poco::File file(path);
        if (!file.exists() || !file.isFile())
            return false;
        if (size != nullptr)
            *size = file.getSize();
        return true;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

using ImportContext = SoundLibrary::ImportContext;

// Imports count buffers in order in one transaction of the call, stopping after the first
// that fails, also by an exception from its row write; the transaction commits also then
// (that buffer's own row change is already taken back), so the buffers before it keep both
// their rows and their stored files, and the changes are announced after the commit.
bool ImportBuffers(SoundLibrary& library, const std::string* buffers, std::size_t count,
                   const SoundLibraryBase::ImportOption& option, SoundLibraryBase::ImportResult& result)
{
    if (!library.HasDatabase())
        return count == 0;
    ImportContext context(option, result);
    bool ok = true;
    bool committed = false;
    std::unique_lock<std::recursive_mutex> session = library.GetSoundDatabase().GetSession().Lock();
    {
        SQLiteDatabase::ScopedTransaction transaction(&library.GetSoundDatabase());
        // Stored files are compared only once every earlier call's are in place.
        std::string busy;
        if (!library.WaitForEarlierCallsFiles(busy))
        {
            result.failure = SoundLibraryBase::ImportFailure::DatabaseBusy;
            result.failure_text = busy;
            Poco::Logger::get("Calliven.SoundLibrary").error("Import failed: " + busy);
            return false;
        }
        // The stored files wait under temporary names and are flushed once for the call.
        std::optional<FileUtil::ScopedDeferredFlush> deferred;
        if (!option.dry_run)
            deferred.emplace();
        for (std::size_t i = 0; i < count && ok; ++i)
        {
            try
            {
                ok = library.DoImportFromBuffer(buffers[i], context);
            }
            catch (const std::exception&)
            {
                ok = false;
            }
        }
        if (option.dry_run)
        {
            transaction.End();
            committed = true;
        }
        else
        {
            committed = library.CommitAndPublish(transaction, context, false, true, ok);
        }
    }
    session.unlock();
    if (!committed)
        return false;
    library.NotifyChangesInImport(context);
    return ok;
}
} // namespace

bool SoundLibrary::ImportFromBuffer(const std::string& buffer, const ImportOption& option, ImportResult& result)
{
    return ImportBuffers(*this, &buffer, 1, option, result);
}

bool SoundLibrary::ImportFromBuffers(const std::vector<std::string>& buffers, const ImportOption& option,
                                     ImportResult& result, int)
{
    return ImportBuffers(*this, buffers.data(), buffers.size(), option, result);
}

bool SoundLibrary::DoImportFromBuffer(const std::string& buffer, ImportContext& context)
{
    if (!HasDatabase())
        return false;
    std::string typeName;
    Record record;
    if (!StorableObjectBase::ReadFirstPayloadTypeFromBuffer(buffer, typeName) || !IsWholeObjectImage(buffer) ||
        !StorableObjectBase::ReadObjectInfoFromBuffer(buffer, *record.mutable_info()))
        return false;
    // A list item holding ";" would read back from its row as several items.
    std::string item;
    if (FindItemWithListSeparator(record.info(), item))
    {
        Poco::Logger::get("Calliven.SoundLibrary")
            .warning("A buffer import is refused: its list item \"" + item + "\" holds \";\", which separates list items");
        return false;
    }
    const DataType type = GetDatabaseTypeForStoragePayloadType(typeName);
    bool changed = false;
    const Poco::UUID uuid = UpdateUuidAndNameForImportRecord(type, *record.mutable_info(), context, changed);
    if (IsCollectionFileUuid(uuid))
        return false;
    // A payload without a row of its own ("PCM") is placed by its UUID: never over the file
    // of a stored sound, whose row would then name bytes of another kind.
    if (type == DATA_TYPE_UNKNOWN)
    {
        Record stored;
        if (mSoundDatabase->ReadRecordWithKey(COLUMN_UUID, SQLiteUtil::UUIDToFieldString(uuid), stored))
            return false;
    }

    if (context.option.ignore_rating)
    {
        Record stored;
        if (mSoundDatabase->ReadRecordWithKey(COLUMN_UUID, SQLiteUtil::UUIDToFieldString(uuid), stored) &&
            stored.info().rating() != record.info().rating())
        {
            record.mutable_info()->set_rating(stored.info().rating());
            changed = true;
        }
    }
    std::string rewritten;
    if (changed && !StorableObjectBase::WriteObjectInfoToBuffer(rewritten, buffer, record.info()))
        return false;
    const std::string& bytes = changed ? rewritten : buffer;
    FileDigest digest;
    digest.bytes = &bytes;

    if (context.option.dry_run)
    {
        DoImportRecord(typeName, record.info().original_file_path(), record, context, &digest);
        return true;
    }
    ImportRecordUndo undo(*mSoundDatabase, context, uuid);
    if (!DoImportRecord(typeName, record.info().original_file_path(), record, context, &digest))
    {
        undo.Keep(); // a declined record still counts as met
        return true;
    }
    if (!WriteFileWithProgress(context.option.context, GetFileTextForUuid(uuid), bytes))
    {
        undo.TakeBack();
        return false;
    }
    undo.Keep();
    // Pooled objects reload once the call's files are in place.
    context.pool_refreshes.emplace_back(record.id(), false);
    return true;
}

bool SoundLibrary::ExportToBuffer(long long rowId, std::string* buffer, bool excludeRating)
{
    if (!HasDatabase() || buffer == nullptr)
        return false;
    try
    {
        BinaryFileRead input;
        {
            // The row and its file are taken while no writer is between its commit and its
            // renames; once open, the file is the one the row describes whatever is renamed.
            auto session = mSoundDatabase->GetSession().Lock();
            PublishLock published;
            if (!WaitForPublishedFiles(published))
                return false;
            const Poco::UUID uuid = mSoundDatabase->GetUUID(rowId);
            if (uuid.isNull())
                return false;
            const Poco::Path path = GetFilePathForUuid(uuid);
            if (!IsStoredFile(path) || !input.OpenWithoutWaiting(path.toString()))
                return false;
        }
        if (excludeRating)
        {
            std::string scratch;
            if (!input.ReadEntireFile(scratch))
                return false;
            VellProtocolMessage::ObjectInfo info;
            if (StorableObjectBase::ReadObjectInfoFromBuffer(scratch, info) && info.rating() != 0)
            {
                info.set_rating(0);
                return StorableObjectBase::WriteObjectInfoToBuffer(*buffer, scratch, info);
            }
            buffer->swap(scratch);
            return true;
        }
        const std::int64_t size = input.GetSize();
        buffer->resize(static_cast<std::size_t>(size));
        for (std::int64_t done = 0; done < size;)
        {
            const std::int64_t chunk = std::min<std::int64_t>(size - done, kCopyBufferBytes);
            if (!input.Read(&(*buffer)[static_cast<std::size_t>(done)], static_cast<std::size_t>(chunk)))
                return false;
            done += chunk;
        }
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

bool SoundLibrary::ExportToBuffers(const std::vector<long long>& rowIds, std::vector<std::string>* buffers,
                                   bool excludeRating, int)
{
    if (buffers == nullptr)
        return false;
    buffers->resize(rowIds.size());
    for (std::size_t i = 0; i < rowIds.size(); ++i)
        if (!ExportToBuffer(rowIds[i], &(*buffers)[i], excludeRating))
            return false;
    return true;
}

bool SoundLibrary::GetStorageSize(const RowIds& rowIds, std::uint64_t* totalBytes)
{
    if (totalBytes == nullptr)
        return false;
    *totalBytes = 0;
    if (!HasDatabase())
        return rowIds.IsEmpty();
    // Each row's file is measured with no writer between its commit and its renames.
    auto session = mSoundDatabase->GetSession().Lock();
    PublishLock published;
    if (!WaitForPublishedFiles(published))
        return false;
    for (int r = 0; r < rowIds.GetNumRanges(); ++r)
    {
        std::vector<Record> records;
        mSoundDatabase->ReadRecords(rowIds.GetRange(r), records);
        for (const Record& record : records)
        {
            Poco::UUID uuid;
            UuidUtil::CopyFromBytes(record.info().uuid(), uuid);
            std::uint64_t size = 0;
            if (!IsStoredFile(GetFilePathForUuid(uuid), &size))
                return false;
            *totalBytes += size;
        }
    }
    return true;
}
} // namespace Calliven
