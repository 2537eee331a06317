// The bookkeeping every import of the sound library shares: the UUID and, where asked, a
// unique name of an imported record, the write of its row, its comparison with the stored
// version by MD5, the counts and lists of the import's result, and the announcement of the
// added and changed rows at the end. The file's MD5 (CheckMD5) is in SoundLibraryFiles.cpp.
#include "Database/SoundLibrary.h"

#include "Util/StringUtil.h"

#include "md5.h"

#include <Poco/NumberParser.h>
#include <Poco/UUIDGenerator.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <set>

namespace Calliven
{
using namespace VellProtocolMessage::SoundDatabase;

namespace
{
// Decimal digits as a number that saturates at INT_MAX (a longer suffix never overflows).
long long ReadSaturated(const std::string& digits)
{
    long long value = 0;
    for (char c : digits)
    {
        value = value * 10 + (c - '0');
        if (value >= INT_MAX)
            return INT_MAX;
    }
    return value;
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// "<stem>_<digits>" gives the stem and the digits' value; a name ending in anything but a
// digit or "_" is its own stem with 0; a name of digits only is both stem and number.
void SplitName(const std::string& name, std::string& stem, long long& number)
{
    std::size_t start = name.size();
    while (start > 0 && IsDigit(name[start - 1]))
        --start;
    if (start == 0)
    {
        stem = name;
        number = ReadSaturated(name);
    }
    else if (name[start - 1] == '_')
    {
        stem = name.substr(0, start - 1);
        number = ReadSaturated(name.substr(start));
    }
    else
    {
        stem = name;
        number = 0;
    }
}

// The relative form of an imported record's file: the whole text without an import root.
} // namespace

std::string SoundLibrary::RelativeImportPath(const std::string& rootText, const std::string& filePath)
{
    if (rootText.empty())
        return filePath;
    if (filePath.empty())
        return {};
    return filePath.substr(std::min(filePath.size(), rootText.size() + 1));
}

namespace
{

std::string LastComponent(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
} // namespace

bool SoundLibrary::IsCollectionFileUuid(const Poco::UUID& uuid)
{
    if (!UuidUtil::IsVellUuid(uuid))
        return false;
    std::string bytes;
    UuidUtil::CopyToBytes(uuid, bytes);
    return std::all_of(bytes.begin() + 12, bytes.end(), [](char c) { return static_cast<unsigned char>(c) == 0xFF; });
}

SoundLibrary::ImportContext::ImportContext(const ImportOption& importOption, ImportResult& importResult)
    : option(importOption), result(importResult)
{
    md5_by_uuid.max_load_factor(1.0f);
}

Context* SoundLibrary::ImportContext::BankContext()
{
    if (option.context != nullptr)
        return option.context;
    if (made_bank_context == nullptr && option.make_bank_context)
        made_bank_context = option.make_bank_context();
    return made_bank_context;
}

SoundLibraryBase::ImportedRecord* SoundLibrary::ImportContext::FindImportedRecord(const Poco::UUID& uuid)
{
    std::vector<ImportedRecord>& entries = result.imported_record;
    // Between calls the entries are only appended to (TruncateImportedRecords keeps the index
    // in step); a list that shrank otherwise is indexed anew.
    if (mIndexedRecords > entries.size())
    {
        mRecordIndex.clear();
        mIndexedRecords = 0;
    }
    for (; mIndexedRecords < entries.size(); ++mIndexedRecords)
        mRecordIndex.emplace(entries[mIndexedRecords].uuid, mIndexedRecords);
    const auto found = mRecordIndex.find(uuid);
    if (found == mRecordIndex.end())
        return nullptr;
    if (entries[found->second].uuid == uuid)
        return &entries[found->second];
    // An entry replaced by another UUID behind the index's back.
    mRecordIndex.clear();
    mIndexedRecords = 0;
    return FindImportedRecord(uuid);
}

void SoundLibrary::ImportContext::TruncateImportedRecords(std::size_t count)
{
    std::vector<ImportedRecord>& entries = result.imported_record;
    if (count >= entries.size())
        return;
    for (std::size_t i = count; i < std::min(mIndexedRecords, entries.size()); ++i)
    {
        const auto found = mRecordIndex.find(entries[i].uuid);
        if (found != mRecordIndex.end() && found->second == i)
            mRecordIndex.erase(found);
    }
    mIndexedRecords = std::min(mIndexedRecords, count);
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(count), entries.end());
}

Poco::UUID SoundLibrary::UpdateUuidAndNameForImportRecord(DataType type, VellProtocolMessage::ObjectInfo& info,
                                                          ImportContext& context, bool& infoChanged)
{
    Poco::UUID uuid;
    UuidUtil::CopyFromBytes(info.uuid(), uuid);
    if (!uuid.isNull() && !(context.option.make_unique && !info.write_protected()))
    {
        infoChanged = false;
        return uuid;
    }
    if (!uuid.isNull() && HasDatabase() && mSoundDatabase->GetFirstIdMatchingDataTypeAndName(type, info.name()) != 0)
        MakeUniqueName(type, info);
    uuid = Poco::UUIDGenerator::defaultGenerator().createOne();
    UuidUtil::CopyToBytes(uuid, *info.mutable_uuid());
    infoChanged = true;
    return uuid;
}

void SoundLibrary::MakeUniqueName(DataType type, VellProtocolMessage::ObjectInfo& info)
{
    std::string stem;
    long long number = 0;
    SplitName(info.name(), stem, number);

    std::set<long long> used;
    if (HasDatabase())
    {
        std::string pattern;
        pattern.reserve(stem.size() + 3);
        for (char c : stem)
        {
            pattern += c;
            if (c == '$')
                pattern += '$';
        }
        pattern += "$_%";
        std::vector<std::string> names;
        mSoundDatabase->GetNamesForTypeLikePattern(
            type, info.additional_type_size() > 0 ? info.additional_type(0) : std::string(), pattern, '$', names);
        for (const std::string& name : names)
        {
            // A "%" or "_" in the stem is a wildcard, so a match can be shorter than the stem
            // and "_": it has no number.
            if (name.size() <= stem.size() + 1)
                continue;
            int value = 0;
            if (Poco::NumberParser::tryParse(name.substr(stem.size() + 1), value, ',') && value > 0)
                used.insert(value);
        }
    }

    // The smallest free suffix from the first candidate, kept in the int range: when every
    // number up to INT_MAX is taken above the candidate, the search starts again at 2.
    const long long first = number > 0 ? std::min<long long>(number + 1, INT_MAX) : 2;
    const auto freeFrom = [&](long long candidate) {
        for (auto it = used.lower_bound(candidate); it != used.end() && *it == candidate; ++it)
            ++candidate;
        return candidate;
    };
    long long suffix = freeFrom(first);
    if (suffix > INT_MAX)
        suffix = freeFrom(2);
    info.set_name(stem + "_" + std::to_string(suffix));
}

bool SoundLibrary::DoImportRecord(const std::string& payloadType, const std::string& filePath, Record& record,
                                  ImportContext& context, FileDigest* md5)
{
    Poco::UUID uuid;
    UuidUtil::CopyFromBytes(record.info().uuid(), uuid);
    // The row is read only where the record can be written at all.
    Record stored;
    const bool existed = !uuid.isNull() && GetDatabaseTypeForStoragePayloadType(payloadType) != DATA_TYPE_UNKNOWN &&
                         HasDatabase() &&
                         mSoundDatabase->ReadRecordWithKey(COLUMN_UUID, SQLiteUtil::UUIDToFieldString(uuid), stored);
    return DoImportRecord(payloadType, filePath, record, context, md5, existed ? &stored : nullptr);
}

bool SoundLibrary::DoImportRecord(const std::string& payloadType, const std::string& filePath, Record& record,
                                  ImportContext& context, FileDigest* md5, const Record* storedRow)
{
    Poco::UUID uuid;
    UuidUtil::CopyFromBytes(record.info().uuid(), uuid);
    if (uuid.isNull())
        return false;
    const DataType type = GetDatabaseTypeForStoragePayloadType(payloadType);
    if (type == DATA_TYPE_UNKNOWN)
        return payloadType == "PCM";
    if (!HasDatabase())
        return false;

    record.set_data_type(type);
    // A file's name may be any bytes; the stored text must stay readable UTF-8.
    record.mutable_info()->set_original_file_path(StringUtil::RepairUtf8(LastComponent(filePath)));
    const std::string relativePath = RelativeImportPath(context.root_text, filePath);
    ImportResult& result = context.result;

    const bool existed = storedRow != nullptr;
    if (existed && storedRow->info().write_protected() &&
        storedRow->info().last_modified_unix_time() > record.info().last_modified_unix_time())
    {
        result.imported_record.emplace_back(uuid, storedRow->id(), record.info().name(), relativePath, false, true);
        return false;
    }

    record.set_id(existed ? storedRow->id() : 0);
    if (!context.option.dry_run)
    {
        auto lock = mSoundDatabase->GetSession().Lock();
        mSoundDatabase->WriteRecord(record);
        // The table keeps the id of the row it inserted last (under the lock held here).
        if (record.id() == 0)
            record.set_id(mSoundDatabase->GetSequence());
    }
    const long long id = record.id();

    if (type == DATA_TYPE_SAMPLE || type == DATA_TYPE_MULTISAMPLE)
    {
        if (existed)
        {
            ++result.num_records_updated;
            context.changed_rows.AddRange({id, id + 1});
        }
        else
        {
            ++result.num_records_imported;
            context.added_rows.AddRange({id, id + 1});
        }
        return true;
    }

    bool difference = existed;
    if (md5 != nullptr)
    {
        auto entry = context.md5_by_uuid.find(uuid);
        if (entry != context.md5_by_uuid.end())
        {
            context.digests.Wait();
            difference = md5->Get() != entry->second;
        }
        else if (existed)
        {
            MD5Hash before;
            CheckMD5(context.option.context, GetFilePathForUuid(uuid), before);
            entry = context.md5_by_uuid.emplace(uuid, before).first;
            difference = md5->Get() != entry->second;
        }
        else
        {
            // The first file of a new UUID: only a later file of the same UUID compares with
            // its digest, which the file workers work out meanwhile.
            entry = context.md5_by_uuid.emplace(uuid, MD5Hash()).first;
            if (md5->known || md5->bytes == nullptr)
                entry->second = md5->Get();
            else
                context.digests.Add(*md5->bytes, &entry->second);
            difference = false;
        }
    }

    ImportedRecord* found = context.FindImportedRecord(uuid);
    if (found != nullptr)
    {
        found->file.push_back(relativePath);
        found->file_difference.push_back(difference);
        const bool wasUpdated = found->is_updated;
        found->is_updated = difference;
        if (difference)
            found->has_variation = true;
        if (existed && !wasUpdated && difference)
        {
            ++result.num_records_updated;
            context.changed_rows.AddRange({id, id + 1});
        }
        else if (existed && wasUpdated && !difference)
        {
            --result.num_records_updated;
            context.changed_rows.RemoveRange({id, id + 1});
        }
        else if (!existed)
        {
            ++result.num_records_imported;
            context.added_rows.AddRange({id, id + 1});
        }
    }
    else
    {
        result.imported_record.emplace_back(uuid, id, record.info().name(), relativePath, difference, existed);
        if (existed && difference)
        {
            ++result.num_records_updated;
            context.changed_rows.AddRange({id, id + 1});
        }
        else if (!existed)
        {
            ++result.num_records_imported;
            context.added_rows.AddRange({id, id + 1});
        }
    }
    return true;
}

void SoundLibrary::NotifyChangesInImport(ImportContext& context)
{
    if (context.option.dry_run)
        return;
    for (const RowIds& removed : context.removed_rows)
        mListeners.Call(&Listener::SoundLibrarySoundRemoved, this, removed);
    const RowIds added(context.added_rows);
    const RowIds changed(context.changed_rows);
    if (!added.IsEmpty())
        mListeners.Call(&Listener::SoundLibrarySoundAdded, this, added);
    if (!changed.IsEmpty())
        mListeners.Call(&Listener::SoundLibrarySoundChanged, this, changed);
}

const SoundLibrary::MD5Hash& SoundLibrary::FileDigest::Get()
{
    if (!known && bytes != nullptr)
        CheckBufferMD5(*bytes, value);
    known = true;
    return value;
}

namespace
{
// The digests of a task: 8 files, or fewer of up to 1 MiB; at most 16 MiB of copies on their way.
// A larger file is digested by the calling thread: a copy would hold it twice.
constexpr std::size_t kDigestBatch = 8;
constexpr std::size_t kDigestBatchBytes = 1 << 20;
constexpr std::size_t kDigestFileBytes = 1 << 20;
constexpr std::size_t kDigestBytesOnTheirWay = 16 << 20;
} // namespace

void SoundLibrary::DigestsOnWorkers::Add(const std::string& bytes, MD5Hash* into)
{
    if (FileWorkers::GetCount() == 0 || bytes.size() > kDigestFileBytes)
    {
        CheckBufferMD5(bytes, *into);
        return;
    }
    mBatch.emplace_back(bytes, into);
    mBatchBytes += bytes.size();
    if (mBatch.size() >= kDigestBatch || mBatchBytes >= kDigestBatchBytes)
        Post();
}

void SoundLibrary::DigestsOnWorkers::Post()
{
    if (mBatch.empty())
        return;
    // With this batch (at most 2 MiB) the copies on their way stay within the bound.
    mGroup.WaitUntilAtMost(kDigestBytesOnTheirWay - mBatchBytes);
    // The task is made before the batch goes to it: memory running out meanwhile leaves the
    // batch here, posted again by the next Wait.
    const std::size_t bytes = mBatchBytes;
    auto batch = std::make_shared<std::vector<std::pair<std::string, MD5Hash*>>>();
    FileWorkGroup* group = &mGroup;
    std::function<void()> task = [batch, group, bytes] {
        for (const auto& [copy, into] : *batch)
            CheckBufferMD5(copy, *into);
        // The last the task touches of its owner.
        group->Done(bytes);
    };
    batch->swap(mBatch);
    mBatchBytes = 0;
    mPosted = true;
    mGroup.Post(std::move(task), bytes);
}

SoundLibrary::DigestsOnWorkers::~DigestsOnWorkers()
{
    mBatch.clear();
    mGroup.Wait();
}

void SoundLibrary::DigestsOnWorkers::Wait()
{
    if (!mPosted && mBatch.empty())
        return;
    Post();
    mGroup.Wait();
    mPosted = false;
}

void SoundLibrary::CheckBufferMD5(const std::string& buffer, MD5Hash& hash)
{
    MD5_CTX md5;
    MD5_Init(&md5);
    MD5_Update(&md5, buffer.data(), buffer.size());
    MD5_Final(hash.bytes.data(), &md5);
}
} // namespace Calliven
