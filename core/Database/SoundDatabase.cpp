// The sound table: its 29 columns with their handlers (one table below), vocabularies, and
// the sound library's queries.
#include "Database/SoundDatabase.h"

#include "Util/UuidUtil.h"

#include <algorithm>

#include <Poco/Data/LOB.h>
#include <Poco/Data/SQLite/Utility.h>
#include <Poco/Tuple.h>

#include <sqlite3.h>

namespace Calliven
{
namespace
{
using Record = SoundDatabase::Record;
using Info = VellProtocolMessage::ObjectInfo;
using Strings = google::protobuf::RepeatedPtrField<std::string>;
using Binder = Poco::Data::AbstractBinder;
using Extractor = Poco::Data::AbstractExtractor;
using Preparator = Poco::Data::AbstractPreparator;

// Texts are read as bytes, so that a text holding a NUL character comes back whole.
void ExtractText(std::size_t position, Extractor::Ptr extractor, std::string& out)
{
    // NULL and zero-length values both end in clear(), so a string that held an earlier row's text
    // does not keep it.
    Poco::Data::BLOB blob;
    if (extractor->extract(position, blob) && blob.size() > 0)
        out.assign(reinterpret_cast<const char*>(blob.rawContent()), blob.size());
    else
        out.clear();
}

// NULL reads as 0, so the number, flag and type columns need no NULL case of their own.
Poco::Int64 ExtractNumber(std::size_t position, Extractor::Ptr extractor)
{
    Poco::Int64 value = 0;
    return extractor->extract(position, value) ? value : 0;
}

// The separator also follows the last item: Jazz and Blues give "Jazz;Blues;", and an empty list
// gives an empty text. That lets a search for an item plus ";" find it in any position. An item
// must not contain ";" itself, or SplitList would read it back as two.
std::string JoinList(const Strings& items, bool uuids)
{
    std::string text;
    for (const std::string& item : items)
    {
        if (uuids)
        {
            Poco::UUID uuid;
            UuidUtil::CopyFromBytes(item, uuid);
            text += SQLiteUtil::UUIDToFieldString(uuid);
        }
        else
        {
            text += item;
        }
        text += SQLiteUtil::ListSeparatorString;
    }
    return text;
}

// The inverse of JoinList. "Jazz;Blues;" gives two items, because start reaches the end of the
// text after the last separator and no empty item is added; "a;;b;" does give an empty item in the
// middle.
void SplitList(const std::string& text, bool uuids, Strings& items)
{
    items.Clear();
    size_t start = 0;
    while (start < text.size())
    {
        size_t end = text.find(SQLiteUtil::ListSeparatorString, start);
        // A last item without its separator is still accepted; start then moves past the end of
        // the text and the loop stops.
        if (end == std::string::npos)
            end = text.size();
        std::string item = text.substr(start, end - start);
        if (uuids)
        {
            std::string bytes;
            // An item that is no valid field string is converted as the null UUID instead of being
            // skipped, so the list keeps its number of items.
            UuidUtil::CopyToBytes(SQLiteUtil::FieldStringToUUID(item), bytes);
            item = bytes;
        }
        *items.Add() = std::move(item);
        start = end + SQLiteUtil::ListSeparatorString.size();
    }
}

// --- The column kinds -------------------------------------------------------------------

class IdColumn : public SoundDatabase::ColumnTypeHandler
{
public:
    // Each column kind has two binding routes that must write the same value: Bind goes through
    // Poco's binder at a position given by the caller, BindStatement through the session's own
    // binder on a kept statement.
    void Bind(std::size_t p, Binder::Ptr b, const Record& r, Binder::Direction d) const override
    {
        // A new record: NULL makes SQLite give the row the next AUTOINCREMENT id.
        if (r.id() == 0)
            b->bind(p, Poco::Data::Keywords::null, d);
        else
            b->bind(p, Poco::Int64(r.id()), d);
    }
    void BindStatement(int p, SQLiteSession::StatementBinder& b, const Record& r) const override
    {
        // The same rule as in Bind: id 0 marks a record that has no row yet and must not be
        // written as the number 0.
        if (r.id() == 0)
            b.BindNull(p);
        else
            b.BindInteger(p, r.id());
    }
    // The value handed to prepare is a dummy; its type selects the overload and so tells Poco what
    // the column holds. The other column kinds do the same.
    void Prepare(std::size_t p, Preparator::Ptr pr) const override { pr->prepare(p, Poco::Int64()); }
    void Extract(std::size_t p, Extractor::Ptr e, Record& r) const override { r.set_id(ExtractNumber(p, e)); }
    Poco::Dynamic::Var GetValue(const Record& r) const override { return Poco::Int64(r.id()); }
    void CopyValue(const Record& s, Record& t) const override { t.set_id(s.id()); }
};

// The record keeps the UUID as bytes while the column holds a 24-character field string, so
// binding, reading and GetValue convert. CopyValue moves the bytes directly from record to record.
class UuidColumn : public SoundDatabase::ColumnTypeHandler
{
public:
    void Bind(std::size_t p, Binder::Ptr b, const Record& r, Binder::Direction d) const override
    {
        b->bind(p, GetText(r), d);
    }
    void BindStatement(int p, SQLiteSession::StatementBinder& b, const Record& r) const override
    {
        // The text is made for this call and gone when it returns, unlike a text that lies in the
        // record, hence BindOwnText and not BindText.
        b.BindOwnText(p, GetText(r));
    }
    void Prepare(std::size_t p, Preparator::Ptr pr) const override { pr->prepare(p, std::string()); }
    void Extract(std::size_t p, Extractor::Ptr e, Record& r) const override
    {
        std::string text;
        ExtractText(p, e, text);
        // Empty or invalid column text arrives here as the null UUID, so a damaged field does not
        // stop the row from being read.
        UuidUtil::CopyToBytes(SQLiteUtil::FieldStringToUUID(text), *r.mutable_info()->mutable_uuid());
    }
    Poco::Dynamic::Var GetValue(const Record& r) const override { return GetText(r); }
    void CopyValue(const Record& s, Record& t) const override { t.mutable_info()->set_uuid(s.info().uuid()); }

private:
    static std::string GetText(const Record& r)
    {
        Poco::UUID uuid;
        UuidUtil::CopyFromBytes(r.info().uuid(), uuid);
        return SQLiteUtil::UUIDToFieldString(uuid);
    }
};

// The data type lies in the record itself and not in its info message, so NumberColumn, whose
// accessors take an Info, cannot serve it.
class DataTypeColumn : public SoundDatabase::ColumnTypeHandler
{
public:
    void Bind(std::size_t p, Binder::Ptr b, const Record& r, Binder::Direction d) const override
    {
        b->bind(p, Poco::Int64(r.data_type()), d);
    }
    void BindStatement(int p, SQLiteSession::StatementBinder& b, const Record& r) const override
    {
        b.BindInteger(p, r.data_type());
    }
    void Prepare(std::size_t p, Preparator::Ptr pr) const override { pr->prepare(p, Poco::Int64()); }
    void Extract(std::size_t p, Extractor::Ptr e, Record& r) const override
    {
        // The 64-bit column value is narrowed to int before it becomes the enum; NULL gives type
        // 0. There is no check against the known types.
        r.set_data_type(static_cast<SoundDatabase::DataType>(static_cast<int>(ExtractNumber(p, e))));
    }
    Poco::Dynamic::Var GetValue(const Record& r) const override { return Poco::Int64(r.data_type()); }
    void CopyValue(const Record& s, Record& t) const override { t.set_data_type(s.data_type()); }
};

// One class serves every single-text field. The field is chosen by two plain function pointers,
// which is why the lambdas passed in must not capture anything. The getter returns a reference
// into the record, so reading a text for binding makes no copy.
class TextColumn : public SoundDatabase::ColumnTypeHandler
{
public:
    using Get = const std::string& (*)(const Info&);
    using Mutable = std::string* (*)(Info&);
    TextColumn(Get get, Mutable get_mutable) : mGet(get), mMutable(get_mutable) {}
    void Bind(std::size_t p, Binder::Ptr b, const Record& r, Binder::Direction d) const override
    {
        b->bind(p, mGet(r.info()), d);
    }
    // The record outlives the run, so its text is bound as it is.
    void BindStatement(int p, SQLiteSession::StatementBinder& b, const Record& r) const override
    {
        b.BindText(p, mGet(r.info()));
    }
    void Prepare(std::size_t p, Preparator::Ptr pr) const override { pr->prepare(p, std::string()); }
    void Extract(std::size_t p, Extractor::Ptr e, Record& r) const override
    {
        // mutable_info() creates the info message if the record has none yet, and the text is then
        // written straight into its field.
        ExtractText(p, e, *mMutable(*r.mutable_info()));
    }
    Poco::Dynamic::Var GetValue(const Record& r) const override { return mGet(r.info()); }
    void CopyValue(const Record& s, Record& t) const override { *mMutable(*t.mutable_info()) = mGet(s.info()); }

private:
    Get mGet;
    Mutable mMutable;
};

// Items each followed by ";"; reference UUIDs as field strings.
class ListColumn : public SoundDatabase::ColumnTypeHandler
{
public:
    using Get = const Strings& (*)(const Info&);
    using Mutable = Strings* (*)(Info&);
    // The uuids flag applies in both directions: JoinList and SplitList must get the same value,
    // or bytes would be stored as plain text or field strings would be left undecoded.
    ListColumn(Get get, Mutable get_mutable, bool uuids) : mGet(get), mMutable(get_mutable), mUuids(uuids) {}
    void Bind(std::size_t p, Binder::Ptr b, const Record& r, Binder::Direction d) const override
    {
        b->bind(p, JoinList(mGet(r.info()), mUuids), d);
    }
    void BindStatement(int p, SQLiteSession::StatementBinder& b, const Record& r) const override
    {
        // The joined text exists for this call alone, so it is bound with BindOwnText like the
        // UUID's.
        b.BindOwnText(p, JoinList(mGet(r.info()), mUuids));
    }
    void Prepare(std::size_t p, Preparator::Ptr pr) const override { pr->prepare(p, std::string()); }
    void Extract(std::size_t p, Extractor::Ptr e, Record& r) const override
    {
        std::string text;
        ExtractText(p, e, text);
        // SplitList clears the field first, so reading into a used record replaces the list and
        // does not extend it.
        SplitList(text, mUuids, *mMutable(*r.mutable_info()));
    }
    Poco::Dynamic::Var GetValue(const Record& r) const override { return JoinList(mGet(r.info()), mUuids); }
    // The list is copied item by item without passing through the joined text, so here the
    // separator plays no part.
    void CopyValue(const Record& s, Record& t) const override { *mMutable(*t.mutable_info()) = mGet(s.info()); }

private:
    Get mGet;
    Mutable mMutable;
    bool mUuids;
};

// Unsigned and 64-bit fields as SQLite's signed 64-bit integers, bit for bit.
class NumberColumn : public SoundDatabase::ColumnTypeHandler
{
public:
    using Get = Poco::Int64 (*)(const Info&);
    using Set = void (*)(Info&, Poco::Int64);
    // The getter and setter cast between the field's type and Int64. An unsigned 64-bit
    // 18446744073709551615 is stored as -1 and comes back unchanged, but comparisons and sorting
    // in SQL see the signed number.
    NumberColumn(Get get, Set set) : mGet(get), mSet(set) {}
    void Bind(std::size_t p, Binder::Ptr b, const Record& r, Binder::Direction d) const override
    {
        b->bind(p, mGet(r.info()), d);
    }
    void BindStatement(int p, SQLiteSession::StatementBinder& b, const Record& r) const override
    {
        b.BindInteger(p, mGet(r.info()));
    }
    void Prepare(std::size_t p, Preparator::Ptr pr) const override { pr->prepare(p, Poco::Int64()); }
    void Extract(std::size_t p, Extractor::Ptr e, Record& r) const override { mSet(*r.mutable_info(), ExtractNumber(p, e)); }
    Poco::Dynamic::Var GetValue(const Record& r) const override { return mGet(r.info()); }
    // The copy takes the same way through Int64 as a write and a read of the column would.
    void CopyValue(const Record& s, Record& t) const override { mSet(*t.mutable_info(), mGet(s.info())); }

private:
    Get mGet;
    Set mSet;
};

// A flag is stored as 1 or 0. When read, any number other than 0 counts as true, and NULL as
// false. GetValue hands out a bool, not the integer that is bound.
class FlagColumn : public SoundDatabase::ColumnTypeHandler
{
public:
    using Get = bool (*)(const Info&);
    using Set = void (*)(Info&, bool);
    FlagColumn(Get get, Set set) : mGet(get), mSet(set) {}
    void Bind(std::size_t p, Binder::Ptr b, const Record& r, Binder::Direction d) const override
    {
        b->bind(p, Poco::Int64(mGet(r.info()) ? 1 : 0), d);
    }
    void BindStatement(int p, SQLiteSession::StatementBinder& b, const Record& r) const override
    {
        b.BindInteger(p, mGet(r.info()) ? 1 : 0);
    }
    void Prepare(std::size_t p, Preparator::Ptr pr) const override { pr->prepare(p, Poco::Int64()); }
    void Extract(std::size_t p, Extractor::Ptr e, Record& r) const override { mSet(*r.mutable_info(), ExtractNumber(p, e) != 0); }
    Poco::Dynamic::Var GetValue(const Record& r) const override { return mGet(r.info()); }
    void CopyValue(const Record& s, Record& t) const override { mSet(*t.mutable_info(), mGet(s.info())); }

private:
    Get mGet;
    Set mSet;
};

// --- The columns, in `Column` order -----------------------------------------------------

struct ColumnEntry
{
    // Name, type and flags stand beside the handler in one entry, so the two cannot get out of
    // step when a column is added or moved.
    SQLiteDatabase::ColumnDescriptor descriptor;
    std::unique_ptr<SoundDatabase::ColumnTypeHandler> handler;
};

constexpr int kInteger = SQLiteDatabase::ColumnTypeInteger;
constexpr int kVarchar = SQLiteDatabase::ColumnTypeVarchar;
constexpr int kKeyword = SQLiteDatabase::ColumnFlagKeywordSearchable;

// The field name is pasted into the protobuf accessors: SOUND_TEXT(name) reads with i.name() and
// writes through i.mutable_name(). A misspelt field therefore fails to compile.
#define SOUND_TEXT(field)                                                                      \
    std::make_unique<TextColumn>([](const Info& i) -> const std::string& { return i.field(); }, \
                                 [](Info& i) { return i.mutable_##field(); })
#define SOUND_LIST(field, uuids)                                                           \
    std::make_unique<ListColumn>([](const Info& i) -> const Strings& { return i.field(); }, \
                                 [](Info& i) { return i.mutable_##field(); }, uuids)
// decltype takes the field's own type for the way back, so one macro fits fields of different
// width and sign.
#define SOUND_NUMBER(field)                                                                       \
    std::make_unique<NumberColumn>([](const Info& i) { return static_cast<Poco::Int64>(i.field()); }, \
                                   [](Info& i, Poco::Int64 v) { i.set_##field(static_cast<decltype(i.field())>(v)); })
#define SOUND_FLAG(field) \
    std::make_unique<FlagColumn>([](const Info& i) { return i.field(); }, [](Info& i, bool v) { i.set_##field(v); })

// The table is built on the first call and not at a fixed point of program start, because Columns
// below is filled from it during static initialization. Building it once is thread-safe by the
// language. The handlers live until the program ends, so pointers to them can be kept.
const std::vector<ColumnEntry>& GetColumnEntries()
{
    static const std::vector<ColumnEntry> entries = [] {
        std::vector<ColumnEntry> e;
        // The order of the add calls is the column number. A new column must be added at the place
        // its Column value gives, and kNumColumns must grow with it; otherwise the handlers read
        // and write their neighbours' fields.
        const auto add = [&e](std::string name, int type, int flags, std::unique_ptr<SoundDatabase::ColumnTypeHandler> h) {
            e.push_back(ColumnEntry{{std::move(name), type, flags}, std::move(h)});
        };
        // The auto-increment flag belongs together with IdColumn, which binds NULL for a new
        // record and relies on SQLite to choose the id.
        add("ID", kInteger, SQLiteDatabase::ColumnFlagPrimaryKey | SQLiteDatabase::ColumnFlagAutoIncrement,
            std::make_unique<IdColumn>());
        add("UUID", kVarchar, 0, std::make_unique<UuidColumn>());
        add("DataType", kInteger, 0, std::make_unique<DataTypeColumn>());
        add("Name", kVarchar, kKeyword, SOUND_TEXT(name));
        add("FilePath", kVarchar, 0, SOUND_TEXT(original_file_path));
        // The one list whose items are UUIDs: true makes ListColumn convert each to a field
        // string, 25 characters with its separator. The other lists store their items as they are.
        add("ReferenceUUID", kVarchar, 0, SOUND_LIST(reference_uuid, true));
        add("Genre", kVarchar, kKeyword, SOUND_LIST(genre, false));
        add("InstrumentMainCategory", kVarchar, kKeyword, SOUND_LIST(instrument_main_category, false));
        add("InstrumentSubCategory", kVarchar, kKeyword, SOUND_LIST(instrument_sub_category, false));
        add("Author", kVarchar, kKeyword, SOUND_TEXT(author));
        add("SongTitle", kVarchar, kKeyword, SOUND_LIST(song_title, false));
        add("SongArtist", kVarchar, kKeyword, SOUND_LIST(song_artist, false));
        add("CreatedDateTime", kInteger, 0, SOUND_NUMBER(created_unix_time));
        add("LastModifiedDateTime", kInteger, 0, SOUND_NUMBER(last_modified_unix_time));
        add("LastAccessedDateTime", kInteger, 0, SOUND_NUMBER(last_accessed_unix_time));
        add("TotalPlayTime", kInteger, 0, SOUND_NUMBER(total_play_second));
        add("Tag", kVarchar, kKeyword, SOUND_LIST(tag, false));
        add("Rating", kInteger, 0, SOUND_NUMBER(rating));
        add("Collection", kVarchar, kKeyword, SOUND_TEXT(collection_name));
        add("IndexInCollection", kInteger, 0, SOUND_NUMBER(index_in_collection));
        add("PCMMemorySize", kInteger, 0, SOUND_NUMBER(pcm_memory_size));
        add("SystemMemorySize", kInteger, 0, SOUND_NUMBER(system_memory_size));
        add("Color", kInteger, 0, SOUND_NUMBER(color_ahsv));
        add("Note", kVarchar, kKeyword, SOUND_TEXT(note));
        add("IsInProgramBank", kInteger, 0, SOUND_FLAG(is_in_program_bank));
        add("BankAndProgram", kInteger, 0, SOUND_NUMBER(bank_and_program));
        add("Product", kVarchar, kKeyword, SOUND_TEXT(product));
        add("AdditionalType", kVarchar, kKeyword, SOUND_LIST(additional_type, false));
        add("WriteProtected", kInteger, 0, SOUND_FLAG(write_protected));
        return e;
    }();
    return entries;
}

#undef SOUND_TEXT
#undef SOUND_LIST
#undef SOUND_NUMBER
#undef SOUND_FLAG

// at() throws when the table has fewer than kNumColumns entries, so a forgotten column stops the
// program at start instead of giving a wrong layout. Surplus entries would not be noticed here.
std::array<SQLiteDatabase::ColumnDescriptor, SoundDatabase::kNumColumns> MakeColumns()
{
    std::array<SQLiteDatabase::ColumnDescriptor, SoundDatabase::kNumColumns> columns;
    for (int i = 0; i < SoundDatabase::kNumColumns; ++i)
        columns[size_t(i)] = GetColumnEntries().at(size_t(i)).descriptor;
    return columns;
}

// Types 1 and 4 give " IN(1,4)". The values are integers and need neither quoting nor binding.
// Both callers test for an empty list first, where leaving out the condition means every type.
void AppendTypeList(std::string& sql, const std::vector<SoundDatabase::DataType>& types)
{
    sql += " IN(";
    for (size_t i = 0; i < types.size(); ++i)
    {
        if (i > 0)
            sql += ',';
        SQLiteUtil::AppendDecimal(sql, static_cast<long long>(types[i]));
    }
    sql += ')';
}
} // namespace

using VellProtocolMessage::SoundDatabase::Column;

const std::array<SQLiteDatabase::ColumnDescriptor, SoundDatabase::kNumColumns> SoundDatabase::Columns = MakeColumns();

// UUID: every import looks rows up by UUID; DataType: the type queries; Name: name lookups
// and views sorted by name (case-insensitive, as a keyword-searchable column).
const std::vector<SQLiteDatabase::IndexDescriptor> SoundDatabase::IndexDescriptors = {
    {"UUID", {{VellProtocolMessage::SoundDatabase::COLUMN_UUID, 0}}},
    {"DataType", {{VellProtocolMessage::SoundDatabase::COLUMN_DATA_TYPE, 0}}},
    {"Name", {{VellProtocolMessage::SoundDatabase::COLUMN_NAME, 0}}},
};

// The array's size guards one direction only: too many names do not compile, while too few would
// leave empty strings at the end.
const std::array<std::string, SoundDatabase::kNumDataTypes> SoundDatabase::DataTypeNames = {
    "Unknown", "Sample", "Multisample", "Multisample Set", "Program", "Performance", "Arpeggio Pattern",
    "Piano Type", "Scale", "Wave Sequence", "Step Sequence", "Vector EG", "Effect", "Master Lane",
    "Timing Lane", "Value Lane", "Sound List", "Multi Lane Step Sequence", "Vormo Physics", "Wave Table",
};

// Genre is a list column, so a preset must not contain ";" or it would come back as two genres.
const std::array<std::string, 27> SoundDatabase::GenrePresets = {
    "60's Rock", "70's Rock", "80's Rock", "Modern Rock", "80's Synthpop", "90's Alternative", "50's Country",
    "Electronic", "House", "Hardcore", "Techno", "Ambient", "EDM", "Pop", "Funk", "Hip-hop", "R&B/Soul",
    "Reggae", "Latin", "Middle East", "Metal", "Progressive", "Blues", "Gospel", "Jazz", "Orchestral",
    "70's Fusion",
};

// Each of these appears at least once as the first text of a pair in InstrumentPresets; a category
// added or renamed here needs the same change there.
const std::array<std::string, 11> SoundDatabase::InstrumentMainCategories = {
    "Acoustic Piano", "Electric Piano", "Keys", "Organ", "Bass", "Brass",
    "Strings", "Drums", "Mallets", "Vocal", "Synth",
};

// Pairs of main and sub category, grouped in the order of the main categories. An empty second
// text is a category without subdivision. "Section" and "Solo" occur under both Brass and Strings,
// so a sub category alone does not identify a pair. The outer double braces are needed because the
// elements are braced themselves.
const std::array<std::pair<std::string, std::string>, 26> SoundDatabase::InstrumentPresets = {{
    {"Acoustic Piano", ""},     {"Electric Piano", ""},      {"Keys", "Clav"},
    {"Organ", "Harpsichord"},   {"Organ", "Tonewheel Orgran"}, {"Organ", "Electric Organ"},
    {"Bass", "Electric Bass"},  {"Bass", "Acoustic Bass"},   {"Brass", "Section"},
    {"Brass", "Solo"},          {"Brass", "Trumpet"},        {"Brass", "Trombone"},
    {"Strings", "Section"},     {"Strings", "Solo"},         {"Strings", "Violin"},
    {"Strings", "Cello"},       {"Drums", "Acoustic"},       {"Drums", "Electronic"},
    {"Drums", "Percussion"},    {"Drums", "Orchestral"},     {"Mallets", "Marimba"},
    {"Mallets", "Vibes"},       {"Mallets", "Xylophone/Glock"}, {"Vocal", ""},
    {"Synth", "Analog"},        {"Synth", "Digital"},
}};

const std::array<std::string, 12> SoundDatabase::TagPresets = {
    "Bright", "Dark", "Fast", "Slow", "Fat", "Soft", "Split", "Layer", "Acoustic", "Electric", "Ethnic", "Synthesized",
};

const std::array<std::string, 16> SoundDatabase::ColorPresetNames = {
    "Off", "Orange", "Red", "Yellow", "Aqua", "Purple", "Green", "Gray",
    "Navy", "Pale Orange", "Pink", "Maroon", "Blue", "Fuchsia", "Olive", "Teal",
};

// The handler stays owned by the table and must not be deleted. Null for a number out of range
// matters to UpdateRecords, whose columns come from its caller; the record loops below stay within
// the range and use the result directly.
const SoundDatabase::ColumnTypeHandler* SoundDatabase::GetColumnTypeHandler(int column)
{
    if (column < 0 || column >= kNumColumns)
        return nullptr;
    return GetColumnEntries()[size_t(column)].handler.get();
}

void SoundDatabase::RecordTypeHandler::bind(std::size_t position, const Record& record, Binder::Ptr binder,
                                            Binder::Direction direction)
{
    // A record takes kNumColumns successive positions, column i at position + i. The loops of
    // bind, bindStatement, prepare and extract must keep this one order, and the SQL must name all
    // columns in it.
    for (int i = 0; i < kNumColumns; ++i)
        GetColumnTypeHandler(i)->Bind(position + size_t(i), binder, record, direction);
}

void SoundDatabase::RecordTypeHandler::bindStatement(SQLiteSession::StatementBinder& binder,
                                                     const Record& record)
{
    // SQLite counts parameters from 1, so ID is parameter 1 and WriteProtected, column 28, is
    // parameter 29.
    for (int i = 0; i < kNumColumns; ++i)
        GetColumnTypeHandler(i)->BindStatement(1 + i, binder, record);
}

void SoundDatabase::RecordTypeHandler::prepare(std::size_t position, const Record&, Preparator::Ptr preparator)
{
    // The record is not looked at, because the column types are the same for every record.
    for (int i = 0; i < kNumColumns; ++i)
        GetColumnTypeHandler(i)->Prepare(position + size_t(i), preparator);
}

void SoundDatabase::RecordTypeHandler::extract(std::size_t position, Record& record, const Record&,
                                               Extractor::Ptr extractor)
{
    // The default record Poco offers for NULL values is ignored; ExtractText and ExtractNumber
    // turn NULL into an empty text or 0 instead.
    for (int i = 0; i < kNumColumns; ++i)
        GetColumnTypeHandler(i)->Extract(position + size_t(i), extractor, record);
}

// --- The table --------------------------------------------------------------------------

SoundDatabase::SoundDatabase() : SQLiteDatabase("Sounds", 8, 256)
{
}

const SQLiteDatabase::ColumnDescriptor* SoundDatabase::GetColumnDescriptor(int column) const
{
    // The pointer leads into the static array and stays valid as long as the program runs; any
    // number outside the columns gives null.
    return column >= 0 && column < kNumColumns ? &Columns[size_t(column)] : nullptr;
}

const SQLiteDatabase::IndexDescriptor* SoundDatabase::GetIndexDescriptor(int index) const
{
    // The range comes from the list itself, so an index added to IndexDescriptors needs no
    // separate count.
    return index >= 0 && index < int(IndexDescriptors.size()) ? &IndexDescriptors[size_t(index)] : nullptr;
}

// The field is compared as the text stored in the column, not decoded first, so it must have the
// form UUIDToFieldString writes.
bool SoundDatabase::HasRowWithUuidField(const std::string& field) const
{
    SQLiteSession& session = GetSession();
    // The lock covers both fetching the kept statement and running it, since every caller of this
    // method shares that one statement.
    auto lock = session.Lock();
    // The text GetSingleFieldWithKey gives the same look-up.
    const SQLiteSession::KeptStatement statement = GetKeptStatement(mUuidLookUp, [this] {
        using namespace VellProtocolMessage::SoundDatabase;
        // One row is enough to answer whether there is any, so LIMIT 1 ends the search at the
        // first match.
        return "SELECT " + Columns[COLUMN_ID].MakeIdentifier() + " FROM " + mTableIdentifier + " WHERE " +
               Columns[COLUMN_UUID].MakeIdentifier() + "=? LIMIT 1";
    });
    bool found = false;
    // The row callback ignores the statement's values: being called at all means that a row
    // matched. The field outlives the run, so BindText is enough.
    session.RunKept(
        statement, [&](SQLiteSession::StatementBinder& binder) { binder.BindText(1, field); },
        [&](sqlite3_stmt*) { found = true; });
    return found;
}

void SoundDatabase::RunImportRecordSavepoint(ImportRecordSavepoint step) const
{
    // The step's numeric value is the index, so these texts must stand in the order of the
    // ImportRecordSavepoint values. In SQLite, ROLLBACK TO undoes the changes made since the
    // savepoint but leaves it open; a RELEASE must still follow to remove it.
    static const char* const kSteps[] = {"SAVEPOINT ImportRecord", "RELEASE ImportRecord", "ROLLBACK TO ImportRecord"};
    const auto index = static_cast<std::size_t>(step);
    SQLiteSession& session = GetSession();
    auto lock = session.Lock();
    // Each step has its own slot for a kept statement, so an import that repeats the steps for
    // many records does not mix up their texts.
    const SQLiteSession::KeptStatement statement =
        GetKeptStatement(mImportRecordSavepoint[index], [&] { return std::string(kSteps[index]); });
    // These statements have neither parameters nor result rows, so both callbacks are empty.
    session.RunKept(
        statement, [](SQLiteSession::StatementBinder&) {}, [](sqlite3_stmt*) {});
}

Poco::UUID SoundDatabase::GetUUID(long long rowId) const
{
    // The text starts empty, and an empty text decodes to the null UUID; that is also the answer
    // when the look-up finds nothing to put there.
    std::string text;
    GetSingleFieldWithKey(mPrimaryKeyColumn, rowId, VellProtocolMessage::SoundDatabase::COLUMN_UUID, text);
    return SQLiteUtil::FieldStringToUUID(text);
}

void SoundDatabase::GetUUIDs(SparseSet<long long> rows, std::vector<Poco::UUID>& out) const
{
    out.clear();
    std::vector<std::string> texts;
    GetSingleFields(rows, VellProtocolMessage::SoundDatabase::COLUMN_UUID, texts);
    out.reserve(texts.size());
    // A field that cannot be decoded adds a null UUID and is not left out, so out has one entry
    // for each text, in the same order.
    for (const std::string& text : texts)
        out.push_back(SQLiteUtil::FieldStringToUUID(text));
}

void SoundDatabase::GetIdsMatchingDataTypes(const std::vector<DataType>& types, SparseSet<long long>& out) const
{
    std::string sql;
    sql.reserve(128);
    sql = "SELECT ID FROM " + mTableIdentifier;
    // No type at all leaves the WHERE clause out, so an empty list selects every row. One type is
    // compared with "=", while types 1 and 4 give " WHERE DataType IN(1,4)".
    if (types.size() == 1)
    {
        sql += " WHERE DataType=";
        SQLiteUtil::AppendDecimal(sql, static_cast<long long>(types.front()));
    }
    else if (types.size() > 1)
    {
        sql += " WHERE DataType";
        AppendTypeList(sql, types);
    }
    GetSession().ExecuteInto(sql, out);
}

// There is no ORDER BY, so when several rows match, the id returned is that of the row SQLite
// reaches first, not necessarily the lowest.
long long SoundDatabase::GetFirstIdMatchingDataTypeAndName(DataType type, const std::string& name) const
{
    std::string sql;
    sql.reserve(128);
    sql = "SELECT ID FROM " + mTableIdentifier + " WHERE DataType = ";
    SQLiteUtil::AppendDecimal(sql, static_cast<long long>(type));
    // The name is bound because it may contain quotes; the type is an integer and can stand in the
    // text.
    sql += " AND Name = ? LIMIT 1";
    // 0 is the answer for no match. It cannot be mistaken for a row, since IdColumn treats id 0 as
    // a record not yet stored.
    long long id = 0;
    GetSession().ExecuteInto(sql, id, {name});
    return id;
}

void SoundDatabase::GetUuidsMatchingDataType(DataType type, std::set<Poco::UUID>& out) const
{
    std::vector<std::string> texts;
    GetUniqueValuesWithKey(VellProtocolMessage::SoundDatabase::COLUMN_DATA_TYPE, static_cast<int>(type),
                           VellProtocolMessage::SoundDatabase::COLUMN_UUID, texts);
    // The set is added to and not cleared, so calls for several types can collect into one set.
    // Fields that cannot be decoded all become the same null UUID and leave at most one entry.
    for (const std::string& text : texts)
        out.insert(SQLiteUtil::FieldStringToUUID(text));
}

// The caller escapes "%" and "_" in the pattern with the given character where they are meant
// literally: with a backslash as escape, 100\%% finds names that begin with "100%". DISTINCT
// returns a name shared by several sounds once.
void SoundDatabase::GetNamesForTypeLikePattern(DataType type, const std::string& additionalType,
                                               const std::string& pattern, char escape,
                                               std::vector<std::string>& out) const
{
    std::string sql;
    sql.reserve(64 + pattern.size());
    sql = "SELECT DISTINCT Name FROM " + mTableName + " WHERE DataType=";
    SQLiteUtil::AppendDecimal(sql, static_cast<long long>(type));
    sql += " AND ";
    // Parameters are bound by position, so they must be added in the order of their "?" in the
    // text: the additional type if there is one, then the pattern, then the escape character.
    SQLiteSession::Parameters parameters;
    if (!additionalType.empty())
    {
        // The additional type's own "%" and "_" stay wildcards, as in a keyword search.
        sql += "AdditionalType LIKE ? AND ";
        // Every item in the column is followed by the separator, so "%Piano;%" finds Piano at any
        // place in the list. The separator fixes the end of the item but not its start: "Grand
        // Piano;" matches as well.
        parameters.emplace_back("%" + additionalType + SQLiteUtil::ListSeparatorString + "%");
    }
    sql += "Name LIKE ? ESCAPE ?";
    parameters.emplace_back(pattern);
    // SQLite demands exactly one character after ESCAPE, which a string built from a single char
    // ensures.
    parameters.emplace_back(std::string(1, escape));
    GetSession().ExecuteInto(sql, out, parameters);
}

// The example supplies values for the listed columns alone; its other fields are ignored, and all
// the rows get the same values.
void SoundDatabase::UpdateRecords(const SparseSet<long long>& rows, std::set<int> columns, const Record& example)
{
    std::map<int, Poco::Dynamic::Var> values;
    // A number that is no column has no handler and is passed over without an error.
    for (int column : columns)
        if (const ColumnTypeHandler* handler = GetColumnTypeHandler(column))
            values[column] = handler->GetValue(example);
    // The class name is needed because this method hides the base class's method of the same name,
    // which takes the finished values.
    SQLiteDatabase::UpdateRecords(rows, values);
}

// An empty list of types means all sounds. Sounds without a collection contribute one empty name
// to the result, because TextColumn stores a missing name as an empty text.
void SoundDatabase::GetCollectionNames(const std::vector<DataType>& types, std::vector<std::string>& out) const
{
    std::string sql;
    sql.reserve(128);
    sql = "SELECT DISTINCT Collection FROM " + mTableName;
    if (!types.empty())
    {
        sql += " WHERE DataType";
        AppendTypeList(sql, types);
    }
    SQLiteUtil::AppendOrder(sql, {"Collection"}, true);
    GetSession().ExecuteInto(sql, out);
}

namespace
{
// " IN (?,?,...)" with one bound parameter per name.
void AppendBoundNameList(std::string& sql, SQLiteSession::Parameters& parameters,
                         std::set<std::string>::const_iterator begin, std::set<std::string>::const_iterator end)
{
    sql += " IN (";
    // Three names give " IN (?,?,?)". Each "?" and its parameter are added in the same step, so
    // the two stay in line as long as the parameters of any earlier "?" are already in the list.
    for (auto it = begin; it != end; ++it)
    {
        if (it != begin)
            sql += ',';
        sql += '?';
        parameters.emplace_back(*it);
    }
    sql += ')';
}

// Names bound per statement: at most 10000, and one less than the parameters the session's
// SQLite allows in a statement (the other value of a lookup takes one).
std::size_t GetNamesPerStatement(const SQLiteSession& session)
{
    // A new limit of -1 changes nothing and makes sqlite3_limit return the current one.
    const int limit = sqlite3_limit(Poco::Data::SQLite::Utility::dbHandle(session.GetPocoSession()),
                                    SQLITE_LIMIT_VARIABLE_NUMBER, -1);
    // A limit of 999 gives 998 names and a limit of 32766 gives 10000. The lower bound of 1 keeps
    // ForEachNameChunk moving: runs of 0 names would never reach the end of the set.
    return static_cast<std::size_t>(std::max(1, std::min(limit - 1, 10000)));
}

// Runs run(begin, end) for each run of names that one statement can bind, in order, while it
// answers true.
template <typename Run>
void ForEachNameChunk(const SQLiteSession& session, const std::set<std::string>& names, Run run)
{
    // With 10000 names per statement, 25000 names make runs of 10000, 10000 and 5000. An empty set
    // makes no run at all, so callers must decide beforehand what no names means.
    const std::size_t perStatement = GetNamesPerStatement(session);
    auto begin = names.begin();
    while (begin != names.end())
    {
        auto end = begin;
        // A set's iterator cannot jump ahead, so it is moved name by name, and the test for the
        // end cuts the last run short.
        for (std::size_t n = 0; n < perStatement && end != names.end(); ++n)
            ++end;
        if (!run(begin, end))
            return;
        // end is one past the last name used, so the next run starts there without skipping or
        // repeating a name.
        begin = end;
    }
}
} // namespace

// No bank names means all multisamples here, whereas FindMultiSampleMatchingNameInBanks finds
// nothing for an empty set. Results are appended to out, which is not cleared.
void SoundDatabase::GetBankMultiSampleUuidNameList(const std::set<std::string>& bankNames,
                                                   std::vector<std::pair<Poco::UUID, std::string>>& out) const
{
    std::string select = "SELECT UUID, Name FROM " + mTableIdentifier + " WHERE DataType=";
    SQLiteUtil::AppendDecimal(select,
                              static_cast<long long>(VellProtocolMessage::SoundDatabase::DATA_TYPE_MULTISAMPLE));
    const auto run = [&](const std::string& sql, const SQLiteSession::Parameters& parameters) {
        std::vector<Poco::Tuple<std::string, std::string>> rows;
        GetSession().Execute(sql, Poco::Data::Keywords::into(rows), parameters);
        // Called once per run of names, so room is made for the rows already collected plus the
        // new ones.
        out.reserve(out.size() + rows.size());
        for (const auto& row : rows)
            out.emplace_back(SQLiteUtil::FieldStringToUUID(row.get<0>()), row.get<1>());
    };
    if (bankNames.empty())
    {
        run(select, {});
        return;
    }
    // A row has one collection, so the runs of names find each row once.
    ForEachNameChunk(GetSession(), bankNames, [&](auto begin, auto end) {
        // The common start is copied for each run, because the last run can need fewer "?" than
        // the others.
        std::string sql = select + " AND Collection";
        SQLiteSession::Parameters parameters;
        AppendBoundNameList(sql, parameters, begin, end);
        run(sql, parameters);
        // Unlike the search for a single name below, the full list needs every run.
        return true;
    });
}

// isUnique is written only when a row was found; after a null result it still holds what the
// caller put there, so the result must be tested first.
Poco::UUID SoundDatabase::FindMultiSampleMatchingNameInBanks(const std::string& name,
                                                            const std::set<std::string>& bankNames,
                                                            bool& isUnique) const
{
    if (bankNames.empty())
        return Poco::UUID::null(); // "Collection IN ()" matches no row
    // A second row only tells that the first is not the only one.
    std::vector<std::string> uuids;
    ForEachNameChunk(GetSession(), bankNames, [&](auto begin, auto end) {
        std::string sql = "SELECT UUID FROM " + mTableIdentifier + " WHERE Name = ? AND Collection";
        // The name comes first, as its "?" stands before the list. It takes the one parameter that
        // GetNamesPerStatement leaves free.
        SQLiteSession::Parameters parameters{name};
        AppendBoundNameList(sql, parameters, begin, end);
        // Until a row is found the limit is 2, after one row it is 1. The loop stops at two rows,
        // so the unsigned subtraction cannot go below 1.
        sql += " LIMIT " + std::to_string(2 - uuids.size());
        std::vector<std::string> found;
        GetSession().ExecuteInto(sql, found, parameters);
        uuids.insert(uuids.end(), found.begin(), found.end());
        // One match is not enough to stop, since a later run may hold the second that makes the
        // name ambiguous.
        return uuids.size() < 2;
    });
    if (uuids.empty())
        return Poco::UUID::null();
    // With two matches the first one found is still returned, and isUnique is false to tell the
    // caller that it was a choice.
    isUnique = uuids.size() == 1;
    return SQLiteUtil::FieldStringToUUID(uuids.front());
}

} // namespace Calliven
