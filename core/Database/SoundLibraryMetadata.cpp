// Metadata edits of stored sounds: columns from an example record, the values a selection
// shares, tags, whole ObjectInfo messages and the name inside the stored object. Each edit
// writes the row and the ObjectInfo payload of the sound's stored file.
//
// The files of one call are written beside their places and put in place together once the
// call's work is done: one flush puts their contents on disk, the renames follow, a second
// flush makes them durable. Listeners hear of rows after the table work is committed, and
// pooled objects are told to reload only when their files are in place.
#include "Database/SoundLibrary.h"

#include "Bank/PCM/MultiSampleSet.pb.h"
#include "Bank/Performance.pb.h"
#include "Bank/Program.pb.h"
#include "Bank/Scale.pb.h"
#include "Database/SoundList.pb.h"
#include "File/FileSystem.h"
#include "Storage/StorableObjectBase.h"
#include "SubRate/Components/Modulator/MultiLaneStepSequencer/MultiLaneStepSequencer.pb.h"
#include "SubRate/Components/Modulator/StepSequencer/StepSequencer.pb.h"
#include "SubRate/Components/Modulator/VectorEG/ClassicVectorEG.pb.h"
#include "SubRate/Components/Modulator/VormoPhysics/VormoPhysics.pb.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGenerator.pb.h"
#include "SubRate/Components/WaveSequencer/WaveSequencer.pb.h"
#include "SubRate/Fx/Effect.pb.h"
#include "Util/FileUtil.h"
#include "Util/StringUtil.h"
#include "Util/UuidUtil.h"

#include <Poco/Logger.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace Calliven
{
using namespace VellProtocolMessage::SoundDatabase;

namespace
{
using Info = VellProtocolMessage::ObjectInfo;
using Strings = google::protobuf::RepeatedPtrField<std::string>;

// Rows are read this many at a time.
constexpr size_t kRecordBatch = 256;

// The list fields of the list columns whose items are texts (a ";" inside one would split it
// in the row); null for the other columns.
const Strings* TextListOfColumn(const Info& info, int column)
{
    switch (column)
    {
    case COLUMN_GENRE: return &info.genre();
    case COLUMN_INSTRUMENT_MAIN_CATEGORY: return &info.instrument_main_category();
    case COLUMN_INSTRUMENT_SUB_CATEGORY: return &info.instrument_sub_category();
    case COLUMN_SONG_TITLE: return &info.song_title();
    case COLUMN_SONG_ARTIST: return &info.song_artist();
    case COLUMN_TAG: return &info.tag();
    case COLUMN_ADDITIONAL_TYPE: return &info.additional_type();
    default: return nullptr;
    }
}

bool HoldsListSeparator(const std::string& item)
{
    return item.find(SQLiteUtil::ListSeparatorString) != std::string::npos;
}

bool IsValidUtf8(const std::string& text)
{
    return StringUtil::RepairUtf8(text) == text;
}

// Whether every text of the info is valid UTF-8: a stored file whose ObjectInfo holds other
// bytes in a text field can no longer be read.
bool HoldsOnlyValidUtf8(const Info& info)
{
    const google::protobuf::Reflection* reflection = info.GetReflection();
    std::vector<const google::protobuf::FieldDescriptor*> fields;
    reflection->ListFields(info, &fields);
    for (const google::protobuf::FieldDescriptor* field : fields)
    {
        if (field->type() != google::protobuf::FieldDescriptor::TYPE_STRING)
            continue;
        if (!field->is_repeated())
        {
            if (!IsValidUtf8(reflection->GetString(info, field)))
                return false;
            continue;
        }
        for (int i = 0; i < reflection->FieldSize(info, field); ++i)
            if (!IsValidUtf8(reflection->GetRepeatedString(info, field, i)))
                return false;
    }
    return true;
}

// Calls f(record) for every existing row of the set, in ascending id order, reading the rows
// in batches: the cost follows the rows that exist, never the size of the set.
template <typename F>
void ForEachExistingRecord(const SoundDatabase& database, const SoundLibraryBase::RowIds& rowIds, F f)
{
    std::vector<long long> ids;
    database.GetSingleFields(rowIds, COLUMN_ID, ids);
    std::sort(ids.begin(), ids.end());
    std::vector<SoundDatabase::Record> records;
    for (size_t first = 0; first < ids.size(); first += kRecordBatch)
    {
        SoundLibraryBase::RowIds batch;
        const size_t last = std::min(ids.size(), first + kRecordBatch);
        for (size_t i = first; i < last; ++i)
            batch.AddSortedValue(ids[i]);
        database.ReadRecords(batch, records);
        std::sort(records.begin(), records.end(),
                  [](const SoundDatabase::Record& a, const SoundDatabase::Record& b) { return a.id() < b.id(); });
        for (SoundDatabase::Record& record : records)
            f(record);
    }
}

// A stored message that carries the sound's name, at the version its files are written in.
struct NamedMessageType
{
    int data_type;
    const google::protobuf::Message* prototype;
    int version;
};

const std::vector<NamedMessageType>& GetNamedMessageTypes()
{
    namespace M = VellProtocolMessage;
    static const std::vector<NamedMessageType> types = {
        {DATA_TYPE_MULTISAMPLE_SET, &M::MultiSampleSet::default_instance(), M::MultiSampleSet::CURRENT_VERSION},
        {DATA_TYPE_PROGRAM, &M::Program::default_instance(), M::Program::CURRENT_VERSION},
        {DATA_TYPE_PERFORMANCE, &M::Performance::default_instance(), M::Performance::CURRENT_VERSION},
        {DATA_TYPE_SCALE, &M::Scale::default_instance(), M::Scale::CURRENT_VERSION},
        {DATA_TYPE_WAVE_SEQUENCER, &M::WaveSequencer::default_instance(), M::WaveSequencer::CURRENT_VERSION},
        // The step sequencer object stores its files at version 0, not its message's number.
        {DATA_TYPE_STEP_SEQUENCER, &M::StepSequencer::default_instance(), 0},
        {DATA_TYPE_CLASSIC_VECTOR_EG, &M::ClassicVectorEG::default_instance(), M::ClassicVectorEG::CURRENT_VERSION},
        {DATA_TYPE_EFFECT, &M::Effect::default_instance(), M::Effect::CURRENT_VERSION},
        {DATA_TYPE_RHYTHMIC_STEP_GENERATOR_MASTER_CONTROL, &M::RhythmicStepGeneratorMasterControl::default_instance(),
         M::RhythmicStepGeneratorMasterControl::CURRENT_VERSION},
        {DATA_TYPE_RHYTHMIC_STEP_GENERATOR_TIMING_LANE, &M::TimingLane::default_instance(),
         M::TimingLane::CURRENT_VERSION},
        {DATA_TYPE_RHYTHMIC_STEP_GENERATOR_VALUE_LANE, &M::RhythmicStepGeneratorLane::default_instance(),
         M::RhythmicStepGeneratorLane::CURRENT_VERSION},
        {DATA_TYPE_SOUND_LIST, &M::SoundList::default_instance(), M::SoundList::CURRENT_VERSION},
        {DATA_TYPE_MULTI_LANE_STEP_SEQUENCER, &M::MultiLaneStepSequencer::default_instance(),
         M::MultiLaneStepSequencer::CURRENT_VERSION},
        {DATA_TYPE_VORMO_PHYSICS, &M::VormoPhysics::default_instance(), M::VormoPhysics::CURRENT_VERSION},
    };
    return types;
}

// The named message type of the data type, or null when its stored message holds no name.
const NamedMessageType* FindNamedMessageType(int dataType)
{
    const auto& types = GetNamedMessageTypes();
    const auto type = std::find_if(types.begin(), types.end(),
                                   [dataType](const NamedMessageType& t) { return t.data_type == dataType; });
    return type != types.end() ? &*type : nullptr;
}

// The single text field "name" of the type's message, or null.
const google::protobuf::FieldDescriptor* NameFieldOf(const NamedMessageType& type)
{
    const google::protobuf::FieldDescriptor* field = type.prototype->GetDescriptor()->FindFieldByName("name");
    if (field == nullptr || field->type() != google::protobuf::FieldDescriptor::TYPE_STRING || field->is_repeated())
        return nullptr;
    return field;
}
} // namespace

// --- The name inside a stored object -----------------------------------------------------------

bool SoundLibrary::ChangeNameParameterInFile(int dataType, const Poco::Path& file, const std::string& name,
                                             std::string& cause, const VellProtocolMessage::ObjectInfo* info)
{
    const NamedMessageType* type = FindNamedMessageType(dataType);
    if (type == nullptr)
        return true;
    const google::protobuf::Descriptor* descriptor = type->prototype->GetDescriptor();
    const google::protobuf::FieldDescriptor* field = NameFieldOf(*type);
    if (field == nullptr)
        return true;
    std::unique_ptr<google::protobuf::Message> message(type->prototype->New());
    Info fileInfo;
    KeptObjectFileBytes kept;
    const std::string path = file.toString();
    // A write of this call may still wait under its temporary name.
    if (!StorableObjectBase::ReadFromFileForEditStatic(FileUtil::GetPendingPath(path), *message, descriptor->name(),
                                                       type->version, fileInfo, kept))
    {
        cause = "the name inside " + path + " is not changed: " + StorableObjectBase::GetLastReadError();
        return false;
    }
    message->GetReflection()->SetString(message.get(), field, name);
    // Every other item of the file (extra payloads of other writers included) is written back
    // as it was read.
    if (!StorableObjectBase::WriteEditedFileStatic(path, *message, info != nullptr ? *info : fileInfo, kept))
    {
        cause = "the name inside " + path + " is not changed: " + StorableObjectBase::GetLastWriteError();
        return false;
    }
    return true;
}

// --- Columns from an example -----------------------------------------------------------------

bool SoundLibrary::UpdateMetadata(const RowIds& rowIds, std::set<int> columns, const Record& example)
{
    std::string failure;
    const bool updated = UpdateMetadata(rowIds, std::move(columns), example, failure);
    if (!failure.empty())
        Poco::Logger::get("Calliven.SoundLibrary").error("The metadata could not be changed: " + failure);
    return updated;
}

bool SoundLibrary::UpdateMetadata(const RowIds& rowIds, std::set<int> columns, const Record& example,
                                  std::string& failure)
{
    failure.clear();
    if (!HasDatabase())
    {
        failure = mDatabaseFilePath.toString() + ": the sound database is not open";
        return false;
    }
    // The stored file of a row is found through its UUID: rows given another UUID, id or
    // data type would be joined to other sounds' files.
    for (int column : {COLUMN_ID, COLUMN_UUID, COLUMN_DATA_TYPE})
        if (columns.count(column) != 0)
        {
            failure = "the column " + std::to_string(column) + " leads a row to its stored file and is not changed";
            return false;
        }
    for (auto it = columns.begin(); it != columns.end();)
        it = SoundDatabase::GetColumnTypeHandler(*it) == nullptr ? columns.erase(it) : std::next(it);
    Record chosen; // only the values that will be written
    for (int column : columns)
    {
        SoundDatabase::GetColumnTypeHandler(column)->CopyValue(example, chosen);
        if (const Strings* items = TextListOfColumn(example.info(), column))
        {
            const auto found = std::find_if(items->begin(), items->end(), HoldsListSeparator);
            if (found != items->end())
            {
                failure = "the list item \"" + *found + "\" holds \";\", which separates list items";
                return false;
            }
        }
    }
    if (!HoldsOnlyValidUtf8(chosen.info()))
    {
        failure = "a chosen text is not valid UTF-8";
        return false;
    }

    // Rows and files change together: the files are staged inside the rows' transaction,
    // flushed and journalled, and put in place once the rows have committed. A file that
    // cannot take its edit takes the whole call back, so no row claims what its file lacks.
    std::vector<long long> written;
    bool placed = true;
    bool committed = false;
    ImportOption option;
    ImportResult result;
    {
        auto session = mSoundDatabase->GetSession().Lock();
        SQLiteDatabase::ScopedTransaction transaction(mSoundDatabase.get());
        // Stored files are read only once every earlier call's are in place.
        if (!WaitForEarlierCallsFiles(failure))
            return false;
        FileUtil::ScopedDeferredFlush deferred;
        mSoundDatabase->UpdateRecords(rowIds, columns, example);
        const bool renames = columns.count(COLUMN_NAME) != 0;
        ForEachExistingRecord(*mSoundDatabase, rowIds, [&](Record& record) {
            if (!failure.empty())
                return;
            // A sample's or multisample's data lives in a bank: only its row changes.
            if (record.data_type() == DATA_TYPE_SAMPLE || record.data_type() == DATA_TYPE_MULTISAMPLE)
                return;
            Poco::UUID uuid;
            UuidUtil::CopyFromBytes(record.info().uuid(), uuid);
            const std::string path = GetFilePathForUuid(uuid).toString();
            // The chosen columns change the metadata the file holds (a write of this call may
            // still wait under its temporary name), not the row's copy of it.
            const auto chooseColumns = [&](Info& fileInfo) {
                record.mutable_info()->Swap(&fileInfo);
                for (int column : columns)
                    SoundDatabase::GetColumnTypeHandler(column)->CopyValue(example, record);
                fileInfo = record.info();
            };
            // A new name goes into the stored message and the metadata in one write.
            const NamedMessageType* named = renames ? FindNamedMessageType(record.data_type()) : nullptr;
            if (named != nullptr && NameFieldOf(*named) != nullptr)
            {
                Info fileInfo;
                if (StorableObjectBase::ReadObjectInfoFromFile(FileUtil::GetPendingPath(path), fileInfo))
                    chooseColumns(fileInfo);
                else
                    for (int column : columns)
                        SoundDatabase::GetColumnTypeHandler(column)->CopyValue(example, record);
                if (!ChangeNameParameterInFile(record.data_type(), Poco::Path(path), record.info().name(), failure,
                                               &record.info()))
                    return;
            }
            // Any other column changes only the metadata: the file is read once, and its bytes
            // before the metadata are written back as they were.
            else if (!StorableObjectBase::EditObjectInfoInFile(path, chooseColumns))
            {
                failure = "the object information of " + path +
                          " is not changed: " + StorableObjectBase::GetLastWriteError();
                return;
            }
            written.push_back(record.id());
        });
        ImportContext context(option, result);
        committed = CommitAndPublish(transaction, context, false, failure.empty(), placed);
    }
    if (!committed)
    {
        if (failure.empty())
            failure = result.failure_text;
        if (!failure.empty())
            failure += "; no row or file was changed";
        return false;
    }
    const RowIds changed(rowIds);
    mListeners.Call(&Listener::SoundLibrarySoundChanged, this, changed);
    if (!placed)
    {
        // Committed, but a file could not be put in place: the next start places it.
        failure = result.failure_text;
        return false;
    }
    for (long long id : written)
        NotifyRefreshObjectInPool(id, true);
    return true;
}

bool SoundLibrary::GetExampleRecord(const RowIds& rowIds, std::set<int>& columns, Record& example)
{
    const bool known = std::all_of(columns.begin(), columns.end(),
                                   [](int c) { return SoundDatabase::GetColumnTypeHandler(c) != nullptr; });
    if (!HasDatabase() || !known || rowIds.IsEmpty()
        || !mSoundDatabase->ReadRecordWithKey(COLUMN_ID, rowIds.GetRange(0).GetStart(), example))
    {
        columns.clear();
        return false;
    }
    const bool single = rowIds.GetNumRanges() == 1 && rowIds.GetRange(0).GetEnd() - rowIds.GetRange(0).GetStart() == 1;
    if (single)
        return true;
    for (auto it = columns.begin(); it != columns.end();)
        it = mSoundDatabase->GetNumUniqueValues(rowIds, *it) <= 1 ? std::next(it) : columns.erase(it);
    return true;
}

// --- Tags --------------------------------------------------------------------------------------

namespace
{
void AddTags(Strings& list, const std::vector<std::string>& tags)
{
    for (const std::string& tag : tags)
        if (std::find(list.begin(), list.end(), tag) == list.end())
            *list.Add() = tag;
}

void RemoveTags(Strings& list, const std::vector<std::string>& tags)
{
    for (const std::string& tag : tags)
        list.erase(std::remove(list.begin(), list.end(), tag), list.end());
}
} // namespace

bool SoundLibrary::AddTag(const RowIds& rowIds, std::vector<std::string>& tags)
{
    if (std::any_of(tags.begin(), tags.end(), HoldsListSeparator)
        || !std::all_of(tags.begin(), tags.end(), IsValidUtf8))
        return false;
    return EditTags(rowIds, [&tags](Strings& list) { AddTags(list, tags); });
}

bool SoundLibrary::RemoveTag(const RowIds& rowIds, std::vector<std::string>& tags)
{
    return EditTags(rowIds, [&tags](Strings& list) { RemoveTags(list, tags); });
}

bool SoundLibrary::EditTags(const RowIds& rowIds, const std::function<void(Strings&)>& edit)
{
    if (!HasDatabase())
        return false;
    // Rows and files change together: the files are staged inside the rows' transaction,
    // flushed and journalled, and put in place once the rows have committed. A call that
    // cannot commit, or whose file cannot take its tags, leaves both as they were; one killed
    // after its commit is finished at the next start.
    bool committed = false;
    bool placed = false;
    std::string failure;
    {
        auto session = mSoundDatabase->GetSession().Lock();
        SQLiteDatabase::ScopedTransaction transaction(mSoundDatabase.get());
        // Stored files are read only once every earlier call's are in place.
        std::string busy;
        if (!WaitForEarlierCallsFiles(busy))
        {
            Poco::Logger::get("Calliven.SoundLibrary").error(busy);
            return false;
        }
        FileUtil::ScopedDeferredFlush deferred;
        ForEachExistingRecord(*mSoundDatabase, rowIds, [&](Record& record) {
            if (!failure.empty())
                return;
            edit(*record.mutable_info()->mutable_tag());
            mSoundDatabase->WriteRecord(record);
            // A sample's or multisample's data lives in a bank: only its row changes.
            if (record.data_type() == DATA_TYPE_SAMPLE || record.data_type() == DATA_TYPE_MULTISAMPLE)
                return;
            Poco::UUID uuid;
            UuidUtil::CopyFromBytes(record.info().uuid(), uuid);
            const std::string path = GetFilePathForUuid(uuid).toString();
            // The row's metadata replaces the file's, which is read once; a file that cannot
            // take it, here or on a file worker, takes the whole call back.
            const auto rowInfo = [&record](Info& fileInfo) { fileInfo = record.info(); };
            if (!StorableObjectBase::EditObjectInfoInFile(path, rowInfo))
                failure = "the tags of " + path + " are not changed: " + StorableObjectBase::GetLastWriteError();
        });
        committed = CommitWithStagedFiles(transaction, failure.empty(), placed);
    }
    if (!failure.empty())
        Poco::Logger::get("Calliven.SoundLibrary").error(failure + "; no row or file was changed");
    if (!committed)
        return false;
    const RowIds changed(rowIds);
    mListeners.Call(&Listener::SoundLibrarySoundChanged, this, changed);
    return placed;
}

// --- Whole ObjectInfo messages -------------------------------------------------------------------

bool SoundLibrary::FindItemWithListSeparator(const VellProtocolMessage::ObjectInfo& info, std::string& item)
{
    for (int column = 0; column < SoundDatabase::kNumColumns; ++column)
    {
        const Strings* items = TextListOfColumn(info, column);
        if (items == nullptr)
            continue;
        const auto found = std::find_if(items->begin(), items->end(), HoldsListSeparator);
        if (found != items->end())
        {
            item = *found;
            return true;
        }
    }
    return false;
}

bool SoundLibrary::DoUpdateObjectInfo(const VellProtocolMessage::ObjectInfo& info, RowIds& changed,
                                      std::vector<long long>* refreshes)
{
    if (!HasDatabase())
        return false;
    Poco::UUID uuid;
    UuidUtil::CopyFromBytes(info.uuid(), uuid);
    std::string item;
    if (uuid.isNull() || !HoldsOnlyValidUtf8(info))
        return false;
    if (FindItemWithListSeparator(info, item))
    {
        Poco::Logger::get("Calliven.SoundLibrary")
            .warning("The info of " + uuid.toString() + " is refused: its list item \"" + item +
                     "\" holds \";\", which separates list items");
        return false;
    }
    Record record;
    if (!mSoundDatabase->ReadRecordWithKey(COLUMN_UUID, SQLiteUtil::UUIDToFieldString(uuid), record))
        return false;
    // The file first: a file that cannot be written leaves the row as it was.
    const bool inBank = record.data_type() == DATA_TYPE_SAMPLE || record.data_type() == DATA_TYPE_MULTISAMPLE;
    if (!inBank && !StorableObjectBase::WriteObjectInfoToFile(GetFilePathForUuid(uuid).toString(), info))
        return false;
    *record.mutable_info() = info;
    mSoundDatabase->WriteRecord(record);
    changed.AddRange({record.id(), record.id() + 1});
    if (inBank)
        return true; // the data lives in a sample bank
    if (refreshes != nullptr)
        refreshes->push_back(record.id());
    else
        NotifyRefreshObjectInPool(record.id(), true);
    return true;
}

bool SoundLibrary::UpdateObjectInfo(const VellProtocolMessage::ObjectInfo& info, long long& rowId)
{
    RowIds changed;
    if (!UpdateObjectInfos({info}, changed, 0))
        return false;
    rowId = changed.GetRange(0).GetStart();
    return true;
}

bool SoundLibrary::UpdateObjectInfos(const std::vector<VellProtocolMessage::ObjectInfo>& infos, RowIds& changed, int)
{
    if (!HasDatabase())
        return false;
    std::vector<long long> refreshes;
    bool ok = true;
    bool placed = false;
    bool committed = false;
    {
        // The rows and the files of the infos written before a failure are kept together:
        // staged in the rows' transaction, put in place after its commit.
        auto session = mSoundDatabase->GetSession().Lock();
        SQLiteDatabase::ScopedTransaction transaction(mSoundDatabase.get());
        // Stored files are read only once every earlier call's are in place.
        std::string busy;
        if (!WaitForEarlierCallsFiles(busy))
        {
            Poco::Logger::get("Calliven.SoundLibrary").error(busy);
            return false;
        }
        FileUtil::ScopedDeferredFlush deferred;
        RowIds written;
        for (const VellProtocolMessage::ObjectInfo& info : infos)
        {
            ok = DoUpdateObjectInfo(info, written, &refreshes);
            if (!ok)
                break;
        }
        committed = CommitWithStagedFiles(transaction, true, placed);
        if (committed)
            for (int i = 0; i < written.GetNumRanges(); ++i)
                changed.AddRange(written.GetRange(i));
    }
    // After a failure the infos written before it stay, unannounced.
    if (!committed || !ok)
        return false;
    if (placed)
        for (long long id : refreshes)
            NotifyRefreshObjectInPool(id, true);
    if (!changed.IsEmpty())
    {
        const RowIds copy(changed);
        mListeners.Call(&Listener::SoundLibrarySoundChanged, this, copy);
    }
    return ok && placed;
}
} // namespace Calliven
