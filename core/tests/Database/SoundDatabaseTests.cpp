// Tests of the sound table: its 29-column schema and indexes, record round trips through the
// column handlers (lists, flags, unsigned and 64-bit numbers, UUID field strings, broken UUID
// texts), the vocabularies, the library's queries (statement forms from SQLite's trace),
// hostile names, and the encoding of the search and sort condition messages.
#include "Database/SoundDatabase.h"
#include "Database/SoundDatabaseSearchCondition.pb.h"
#include "Database/SoundDatabaseSortCondition.pb.h"
#include "DatabaseTestSupport.h"
#include "TemporaryFolder.h"
#include "Util/UuidUtil.h"

#include <Poco/Data/SQLite/SQLiteException.h>
#include <Poco/Data/SQLite/Utility.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <set>

namespace Calliven
{
namespace
{
using namespace VellProtocolMessage::SoundDatabase;
using DatabaseTestSupport::RunShell;
using DatabaseTestSupport::StatementTrace;
using FileTestSupport::TemporaryFolder;

// This is compared with the schema text the shell prints, so column order, types and spacing all
// count. A new column has to be added here as well as to the table.
const std::string kSoundTable =
    "CREATE TABLE Sounds(ID INTEGER PRIMARY KEY AUTOINCREMENT,UUID VARCHAR,DataType INTEGER,Name VARCHAR,"
    "FilePath VARCHAR,ReferenceUUID VARCHAR,Genre VARCHAR,InstrumentMainCategory VARCHAR,"
    "InstrumentSubCategory VARCHAR,Author VARCHAR,SongTitle VARCHAR,SongArtist VARCHAR,"
    "CreatedDateTime INTEGER,LastModifiedDateTime INTEGER,LastAccessedDateTime INTEGER,TotalPlayTime INTEGER,"
    "Tag VARCHAR,Rating INTEGER,Collection VARCHAR,IndexInCollection INTEGER,PCMMemorySize INTEGER,"
    "SystemMemorySize INTEGER,Color INTEGER,Note VARCHAR,IsInProgramBank INTEGER,BankAndProgram INTEGER,"
    "Product VARCHAR,AdditionalType VARCHAR,WriteProtected INTEGER)";

// The message carries a UUID as 16 raw bytes, neither the dashed text given here nor the
// 24-character field string kept in the column.
std::string UuidBytes(const std::string& text)
{
    std::string bytes;
    UuidUtil::CopyToBytes(Poco::UUID(text), bytes);
    return bytes;
}

// The id is left at 0, which makes a write add a new row. A test that wants a given row number
// sets the id itself afterwards.
Record MakeSound(DataType type, const std::string& name, const std::string& uuid, const std::string& collection = "")
{
    Record record;
    record.set_data_type(type);
    record.mutable_info()->set_name(name);
    record.mutable_info()->set_uuid(UuidBytes(uuid));
    record.mutable_info()->set_collection_name(collection);
    return record;
}

// Every field that has a column, set to a value that is not its default.
Record MakeFilledRecord()
{
    // The name holds both kinds of quote, so a statement built from it shows whether only the
    // single quote is doubled.
    Record record = MakeSound(DATA_TYPE_PROGRAM, "Grand \"Piano\" O'Brien", "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                              "Factory");
    auto& info = *record.mutable_info();
    info.set_original_file_path("/Library/Grand.prog");
    *info.add_reference_uuid() = UuidBytes("00112233-4455-6677-8899-aabbccddeeff");
    *info.add_reference_uuid() = UuidBytes("ffeeddcc-bbaa-9988-7766-554433221100");
    info.add_genre("Jazz");
    info.add_genre("Pop");
    info.add_instrument_main_category("Acoustic Piano");
    info.add_instrument_sub_category("Grand");
    info.set_author("Somebody");
    info.add_song_title("Song");
    info.add_song_artist("Artist");
    // The column is a signed 64-bit integer, so this value is stored as -1 and the next one as the
    // smallest negative number. Both must come back as the same unsigned values.
    info.set_created_unix_time(0xFFFFFFFFFFFFFFFFULL);
    info.set_last_modified_unix_time(0x8000000000000000ULL);
    info.set_last_accessed_unix_time(1700000000);
    info.set_total_play_second(0xFFFFFFFFU);
    info.add_tag("Bright");
    info.add_tag("Soft");
    info.set_rating(5);
    info.set_index_in_collection(0x80000000U);
    info.set_pcm_memory_size(123456789);
    info.set_system_memory_size(42);
    info.set_color_ahsv(0xFF00FF00U);
    // The length is given because the text has a NUL inside: 10 characters before it, the NUL
    // itself and 4 after it make 15. Without the length the string would end at the NUL.
    info.set_note(std::string("note with \0 NUL", 15));
    info.set_is_in_program_bank(true);
    info.set_bank_and_program(0x0102);
    info.set_product("Synth");
    info.add_additional_type("Drums");
    info.set_write_protected(true);
    return record;
}

// Member order matters: mFile is built from mFolder, so the folder must come first. The table
// comes last and is therefore destroyed before the folder it has its file in.
class SoundTable : public ::testing::Test
{
protected:
    void SetUp() override { mTable.OpenTable(mFile, false, true); }

    // The returned sequence is the new row's id when the record has no id of its own, which is how
    // the tests below use it.
    long long Write(const Record& record)
    {
        mTable.WriteRecord(record);
        return mTable.GetSequence();
    }

    TemporaryFolder mFolder;
    const std::string mFile = mFolder / "sounds.db";
    SoundDatabase mTable;
};

TEST_F(SoundTable, ANewFileHolds29ColumnsInColumnOrderAndTheIndexesAUuidLookupUses)
{
    const std::string schema = RunShell(mFile, ".schema Sounds");
    // The added semicolon makes the match reach the end of the statement, so an extra clause after
    // the last bracket would fail.
    EXPECT_NE(schema.find(kSoundTable + ";"), std::string::npos) << schema;
    // Index names end in random hex digits, so they can be matched only by pattern. The Name index
    // ignores case, while the other two use the default comparison.
    EXPECT_TRUE(std::regex_search(schema, std::regex("CREATE INDEX UUID_[0-9a-f]{32} ON Sounds\\(UUID\\);")));
    EXPECT_TRUE(std::regex_search(schema, std::regex("CREATE INDEX DataType_[0-9a-f]{32} ON Sounds\\(DataType\\);")));
    EXPECT_TRUE(std::regex_search(schema, std::regex("CREATE INDEX Name_[0-9a-f]{32} ON Sounds\\(Name COLLATE NOCASE\\);")));
    // The query plan names the index it picks, and the prefix "UUID_" is enough to tell it from
    // the others.
    EXPECT_NE(RunShell(mFile, "EXPLAIN QUERY PLAN SELECT * FROM Sounds WHERE UUID='a6e4EJ2tEdGAtADAT9QwyA=='").find(
                  "USING INDEX UUID_"),
              std::string::npos);

    // The table, the message's column enum and the handlers must agree on the number of columns.
    // Valid numbers run from 0 to 28, so -1 and 29 are the nearest ones outside and give null
    // instead of reading past the array.
    EXPECT_EQ(mTable.GetNumColumns(), Column_descriptor()->value_count());
    for (int column = 0; column < SoundDatabase::kNumColumns; ++column)
        EXPECT_NE(SoundDatabase::GetColumnTypeHandler(column), nullptr) << column;
    EXPECT_EQ(SoundDatabase::GetColumnTypeHandler(-1), nullptr);
    EXPECT_EQ(SoundDatabase::GetColumnTypeHandler(29), nullptr);
    EXPECT_EQ(mTable.GetColumnDescriptor(29), nullptr);
}

TEST(SoundTableVocabularies, EveryDataTypeHasOneNameAndThePresetsAreComplete)
{
    // Names are looked up by the enum's number. Equal counts together with every number from 0 up
    // being valid mean that the enum has no gap and no value without a name.
    ASSERT_EQ(int(SoundDatabase::DataTypeNames.size()), DataType_descriptor()->value_count());
    for (int type = 0; type < SoundDatabase::kNumDataTypes; ++type)
        EXPECT_TRUE(DataType_IsValid(type));
    EXPECT_EQ(SoundDatabase::DataTypeNames[DATA_TYPE_WAVE_SEQUENCER], "Wave Sequence");
    EXPECT_EQ(SoundDatabase::DataTypeNames[DATA_TYPE_WAVE_TABLE], "Wave Table");
    EXPECT_EQ(SoundDatabase::GenrePresets.size(), 27u);
    EXPECT_EQ(SoundDatabase::InstrumentMainCategories.size(), 11u);
    EXPECT_EQ(SoundDatabase::InstrumentPresets.size(), 26u);
    EXPECT_EQ(SoundDatabase::TagPresets.size(), 12u);
    EXPECT_EQ(SoundDatabase::ColorPresetNames.size(), 16u);
    EXPECT_EQ(SoundDatabase::InstrumentPresets[4].second, "Tonewheel Orgran");
    EXPECT_EQ(SoundDatabase::GenrePresets.back(), "70's Fusion");
    EXPECT_EQ(SoundDatabase::ColorPresetNames[9], "Pale Orange");
}

TEST_F(SoundTable, RecordsRoundTripThroughTheColumnHandlers)
{
    Record filled = MakeFilledRecord();
    // These two fields are set only in the written record. The expected record is built afresh
    // without them, so the comparison shows that they are dropped and disturb nothing else.
    filled.add_reference_id(77);
    filled.mutable_info()->set_product_version_major(3);
    EXPECT_EQ(Write(filled), 1);

    Record back;
    ASSERT_TRUE(mTable.ReadRecordWithKey(COLUMN_ID, 1LL, back));
    Record expected = MakeFilledRecord();
    expected.set_id(1); // reference_id and product_version_* have no column
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(back, expected))
        << back.DebugString() << "\n" << expected.DebugString();

    // Each list item is followed by its own semicolon, the last one too, so two tags give
    // "Bright;Soft;". The 32-bit play time stays positive at 4294967295, while the 64-bit creation
    // time wraps to -1.
    EXPECT_EQ(RunShell(mFile, "SELECT length(UUID), Tag, Genre, WriteProtected, IsInProgramBank, CreatedDateTime, "
                              "TotalPlayTime FROM Sounds"),
              "24|Bright;Soft;|Jazz;Pop;|1|1|-1|4294967295\n");

    // An empty list stores the empty text; a broken UUID text reads as the null UUID.
    Record empty = MakeSound(DATA_TYPE_SAMPLE, "Plain", "6ba7b810-9dad-11d1-80b4-00c04fd430c9");
    const long long id = Write(empty);
    // The shell changes the column directly, past the handlers, because a write through the table
    // would encode a proper field string.
    RunShell(mFile, "UPDATE Sounds SET UUID='not a field string' WHERE ID=" + std::to_string(id));
    // quote() tells an empty text, printed as two quotes, from NULL, which a plain SELECT would
    // print the same way.
    EXPECT_EQ(RunShell(mFile, "SELECT quote(Tag), quote(AdditionalType) FROM Sounds WHERE ID=2"), "''|''\n");
    ASSERT_TRUE(mTable.ReadRecordWithKey(COLUMN_ID, id, back));
    EXPECT_EQ(back.info().tag_size(), 0);
    // The null UUID comes back as 16 zero bytes, not as an empty string, so readers still get a
    // value of full length.
    EXPECT_EQ(back.info().uuid(), std::string(16, '\0'));
    EXPECT_EQ(mTable.GetUUID(id), Poco::UUID::null());
}

// A row write binds each column through SQLite's own calls; every column must be stored as
// POCO's binder stores the record (the same type, the same bytes): for a new row (NULL id),
// a row written by id, and a record of empty fields.
TEST_F(SoundTable, AWrittenRowIsStoredByteForByteAsPocosBinderStoresIt)
{
    // The statement starts with the placeholder for ID, and the loop adds one for each of the
    // other 28 columns. The same loop builds the expression that reads a row back.
    std::string insert = "INSERT OR REPLACE INTO Sounds VALUES(?";
    // Only the type of ID is compared, as the two rows being compared must have different ids. For
    // the other columns both the type and the bytes in hex are taken, so text after a NUL counts
    // too.
    std::string stored = "typeof(ID)";
    for (int column = 1; column < SoundDatabase::kNumColumns; ++column)
    {
        const std::string& name = SoundDatabase::Columns[size_t(column)].name;
        insert += ",?";
        stored += "||'|'||typeof(" + name + ")||':'||hex(" + name + ")";
    }
    insert += ')';
    const auto storedRow = [&](long long id) {
        return RunShell(mFile, "SELECT " + stored + " FROM Sounds WHERE ID=" + std::to_string(id));
    };

    Record byId = MakeFilledRecord();
    byId.set_id(40);
    // The three records cover a new row, a row written under id 40 and a record with nothing set.
    // The last one shows how empty text and zero numbers are stored.
    const Record records[] = {MakeFilledRecord(), byId, Record()};
    for (const Record& record : records)
    {
        SCOPED_TRACE(record.DebugString());
        mTable.WriteRecord(record);
        const long long written = record.id() != 0 ? record.id() : mTable.GetSequence();
        // The second copy must not replace the first, because the statement is INSERT OR REPLACE.
        // A record with an id therefore moves to the next one, 40 to 41, and a record without one
        // gets a fresh id.
        Record throughPoco = record;
        if (record.id() != 0)
            throughPoco.set_id(record.id() + 1);
        mTable.GetSession().ExecuteUsing(insert, throughPoco);
        const long long bound =
            throughPoco.id() != 0 ? throughPoco.id() : mTable.GetSession().GetLastInsertRowId();
        ASSERT_NE(bound, written);
        const std::string expected = storedRow(bound);
        // Two empty shell outputs would compare as equal, so the row is first shown to exist with
        // an integer id and a text UUID.
        ASSERT_EQ(expected.rfind("integer|text:", 0), 0u) << expected;
        EXPECT_EQ(storedRow(written), expected);
    }
    // The hex shows 00 followed by 204E554C, so the note is kept beyond its NUL. The reference
    // list takes 50 characters: two field strings of 24, each with a semicolon.
    EXPECT_EQ(RunShell(mFile, "SELECT typeof(Note), hex(Note), length(ReferenceUUID), typeof(Rating) "
                              "FROM Sounds WHERE ID=1"),
              "text|6E6F746520776974682000204E554C|50|integer\n");
}

// A row write that SQLite refuses raises SQLite's error and tells no listener; its statement
// is left reset with nothing bound, so the next write stores its own values.
TEST_F(SoundTable, ARefusedWriteRaisesSQLitesErrorAndTheNextWriteStoresItsOwnValues)
{
    // Added and changed rows go to one counter, so a refused write that was announced in either
    // way would be seen.
    struct Counter : SQLiteDatabase::Listener
    {
        void SQLiteDatabaseRecordsAdded(SQLiteDatabase*, const SparseSet<long long>&) override { ++calls; }
        void SQLiteDatabaseRecordsChanged(SQLiteDatabase*, const SparseSet<long long>&) override { ++calls; }
        int calls = 0;
    } listener;
    mTable.AddListener(&listener);
    // The trigger stops only the row with this name, so the same table accepts the writes before
    // and after it.
    RunShell(mFile, "CREATE TRIGGER Refuse BEFORE INSERT ON Sounds WHEN NEW.Name='Refused' "
                    "BEGIN SELECT RAISE(ABORT, 'refused by the trigger'); END");
    try
    {
        // A good write comes first, so the refused one reuses the insert after it has already
        // carried a full set of values.
        mTable.WriteRecord(MakeFilledRecord());
        Record refused = MakeFilledRecord();
        refused.mutable_info()->set_name("Refused");
        mTable.WriteRecord(refused);
        FAIL() << "the refused row was written";
    }
    catch (const Poco::Data::SQLite::SQLiteException& e)
    {
        EXPECT_NE(e.displayText().find("refused by the trigger"), std::string::npos) << e.displayText();
    }
    // The one call belongs to the first write.
    EXPECT_EQ(listener.calls, 1);
    // The new row gets id 2, so the refused insert used up no number.
    EXPECT_EQ(Write(MakeSound(DATA_TYPE_SAMPLE, "Plain", "6ba7b810-9dad-11d1-80b4-00c04fd430c9")), 2);
    // The second row must show empty Tag and Note texts. Values left bound by the refused record
    // would appear there as "Bright;Soft;" and the note. quote() prints the first note only up to
    // its NUL.
    EXPECT_EQ(RunShell(mFile, "SELECT ID, Name, DataType, quote(Tag), quote(Note) FROM Sounds ORDER BY ID"),
              "1|Grand \"Piano\" O'Brien|4|'Bright;Soft;'|'note with '\n2|Plain|1|''|''\n");
    // The listener lives on this function's stack while the table belongs to the fixture and
    // outlives it, so it has to be taken off before the test returns.
    mTable.RemoveListener(&listener);
}

// The look-up an import makes before each file: exact, and on the file the table is open on.
TEST_F(SoundTable, TheUuidLookUpMatchesExactlyOnTheFileTheTableIsOpenOn)
{
    const std::string uuid = "10000000-0000-0000-0000-000000000001";
    // The look-up takes the stored form of the UUID, so the test encodes it once and passes the
    // text on unchanged.
    const std::string field = SQLiteUtil::UUIDToFieldString(Poco::UUID(uuid));
    EXPECT_FALSE(mTable.HasRowWithUuidField(field));
    Write(MakeSound(DATA_TYPE_PROGRAM, "A", uuid));
    {
        // The trace covers only this block, so the write above is not in it and the list must hold
        // exactly one statement.
        StatementTrace trace(mTable.GetSession());
        EXPECT_TRUE(mTable.HasRowWithUuidField(field));
        EXPECT_EQ(trace.GetStatements(),
                  std::vector<std::string>{"SELECT ID FROM Sounds WHERE UUID='" + field + "' LIMIT 1"});
    }
    // Dropping the last padding character or adding a space changes only the text, not the UUID
    // bytes, and still must not match. The column is compared as text.
    EXPECT_FALSE(mTable.HasRowWithUuidField(field.substr(0, field.size() - 1)));
    EXPECT_FALSE(mTable.HasRowWithUuidField(field + " "));
    EXPECT_FALSE(mTable.HasRowWithUuidField(""));

    // This handle keeps the first file's session alive after the table leaves it. A look-up still
    // tied to that session would go on working and find the row there, which the next check would
    // catch.
    const SQLiteSession::Handle held = SQLiteSession::GetInstanceForFile(Poco::Path(mFile));
    mTable.OpenTable(mFolder / "other.db", false, true);
    EXPECT_FALSE(mTable.HasRowWithUuidField(field));
    Write(MakeSound(DATA_TYPE_PROGRAM, "B", uuid));
    EXPECT_TRUE(mTable.HasRowWithUuidField(field));
}

// The savepoint an imported file's row sits in takes the row back on the file the table is
// open on, also after the table moved to another file.
TEST_F(SoundTable, TheImportSavepointTakesBackItsRowOnTheFileTheTableIsOpenOn)
{
    using Step = SoundDatabase::ImportRecordSavepoint;
    const SQLiteSession::Handle held = SQLiteSession::GetInstanceForFile(Poco::Path(mFile));
    // The first pass opens the table again on its own file and the second moves it to another one,
    // with the first session still held. Each file starts without these two rows.
    for (const std::string& file : {mFile, std::string(mFolder / "other.db")})
    {
        SCOPED_TRACE(file);
        mTable.OpenTable(file, false, true);
        const std::string kept = SQLiteUtil::UUIDToFieldString(Poco::UUID("10000000-0000-0000-0000-000000000001"));
        const std::string taken = SQLiteUtil::UUIDToFieldString(Poco::UUID("10000000-0000-0000-0000-000000000002"));
        // Both savepoints lie inside this transaction, as they would in an import of several
        // files. It rolls back unless mCommit is set before End().
        SQLiteDatabase::ScopedTransaction transaction(&mTable);
        {
            StatementTrace trace(mTable.GetSession());
            mTable.RunImportRecordSavepoint(Step::Take);
            Write(MakeSound(DATA_TYPE_PROGRAM, "Kept", "10000000-0000-0000-0000-000000000001"));
            mTable.RunImportRecordSavepoint(Step::Release);
            // The first and last statements are checked, so the row's insert must lie between
            // taking and releasing the savepoint.
            EXPECT_EQ(trace.GetStatements().front(), "SAVEPOINT ImportRecord");
            EXPECT_EQ(trace.GetStatements().back(), "RELEASE ImportRecord");
        }
        mTable.RunImportRecordSavepoint(Step::Take);
        Write(MakeSound(DATA_TYPE_PROGRAM, "Taken back", "10000000-0000-0000-0000-000000000002"));
        EXPECT_TRUE(mTable.HasRowWithUuidField(taken));
        // In SQLite, rolling back to a savepoint undoes the work since it was taken but leaves the
        // savepoint open. The Release that follows closes it.
        mTable.RunImportRecordSavepoint(Step::RollBack);
        mTable.RunImportRecordSavepoint(Step::Release);
        // The transaction is committed, so the missing second row can only be due to the
        // savepoint, and the first row shows that earlier work was kept.
        transaction.mCommit = true;
        EXPECT_TRUE(transaction.End());
        EXPECT_TRUE(mTable.HasRowWithUuidField(kept));
        EXPECT_FALSE(mTable.HasRowWithUuidField(taken));
    }
}

TEST_F(SoundTable, QueriesOfTheLibrary)
{
    // The four rows are two programs, one performance and one sample, spread over the collections
    // A, B and C with A used twice. The counts below all follow from this.
    const long long program = Write(MakeSound(DATA_TYPE_PROGRAM, "O'Brien", "10000000-0000-0000-0000-000000000001", "B"));
    const long long performance =
        Write(MakeSound(DATA_TYPE_PERFORMANCE, "Stage", "10000000-0000-0000-0000-000000000002", "A"));
    Record drums = MakeSound(DATA_TYPE_PROGRAM, "Kit 1", "10000000-0000-0000-0000-000000000003", "C");
    drums.mutable_info()->add_additional_type("Drums");
    const long long kit = Write(drums);
    const long long sample = Write(MakeSound(DATA_TYPE_SAMPLE, "Kit 2", "10000000-0000-0000-0000-000000000004", "A"));

    StatementTrace trace(mTable.GetSession());
    SparseSet<long long> ids;
    // An empty type list means no filter, so all four rows are found. The following calls reuse
    // the same set, and its size falling from 4 to 2 shows that each call replaces the old
    // content.
    mTable.GetIdsMatchingDataTypes({}, ids);
    EXPECT_EQ(ids.GetNumValues(), 4);
    mTable.GetIdsMatchingDataTypes({DATA_TYPE_PROGRAM}, ids);
    EXPECT_EQ(trace.GetStatements().back(), "SELECT ID FROM Sounds WHERE DataType=4");
    EXPECT_TRUE(ids.Contains(program) && ids.Contains(kit) && ids.GetNumValues() == 2);
    // A single type is compared with "=", several with IN, in the order the caller gave them.
    mTable.GetIdsMatchingDataTypes({DATA_TYPE_PROGRAM, DATA_TYPE_SAMPLE}, ids);
    EXPECT_EQ(trace.GetStatements().back(), "SELECT ID FROM Sounds WHERE DataType IN(4,1)");
    EXPECT_EQ(ids.GetNumValues(), 3);

    std::vector<std::string> names;
    // Collection names use IN even for one type. DISTINCT makes A, which holds two rows, appear
    // once in the unfiltered call below.
    mTable.GetCollectionNames({DATA_TYPE_PROGRAM}, names);
    EXPECT_EQ(trace.GetStatements().back(),
              "SELECT DISTINCT Collection FROM Sounds WHERE DataType IN(4) ORDER BY Collection ASC");
    EXPECT_EQ(names, (std::vector<std::string>{"B", "C"}));
    mTable.GetCollectionNames({}, names);
    EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "C"}));

    EXPECT_EQ(mTable.GetFirstIdMatchingDataTypeAndName(DATA_TYPE_PROGRAM, "O'Brien"), program);
    EXPECT_EQ(trace.GetStatements().back(),
              "SELECT ID FROM Sounds WHERE DataType = 4 AND Name = 'O''Brien' LIMIT 1");
    // The name exists, but under another type, so the answer is 0, which stands for no match
    // because row ids start at 1.
    EXPECT_EQ(mTable.GetFirstIdMatchingDataTypeAndName(DATA_TYPE_PERFORMANCE, "O'Brien"), 0);
    EXPECT_EQ(mTable.GetUUID(performance), Poco::UUID("10000000-0000-0000-0000-000000000002"));
    EXPECT_EQ(mTable.GetUUID(999), Poco::UUID::null());

    std::vector<Poco::UUID> uuids;
    // Deleting the performance leaves three rows for the UUID query below, which is given a range
    // far larger than the table.
    mTable.DeleteRecords([&] {
        SparseSet<long long> gone;
        gone.AddSortedValue(performance);
        return gone;
    }());
    SparseSet<long long> all;
    all.AddRange({1, 1LL << 62}); // a peer's huge set: nothing is sized by it
    mTable.GetUUIDs(all, uuids);
    EXPECT_EQ(uuids.size(), 3u);
    // An empty set of ids clears what the previous call left in the list.
    mTable.GetUUIDs(SparseSet<long long>(), uuids);
    EXPECT_TRUE(uuids.empty());

    std::set<Poco::UUID> byType;
    // This call adds to the set instead of replacing it: two programs and then one sample make
    // three.
    mTable.GetUuidsMatchingDataType(DATA_TYPE_PROGRAM, byType);
    mTable.GetUuidsMatchingDataType(DATA_TYPE_SAMPLE, byType);
    EXPECT_EQ(byType.size(), 3u);

    // An empty additional type leaves that condition out of the statement. The names left by the
    // earlier call are cleared even though nothing matches.
    mTable.GetNamesForTypeLikePattern(DATA_TYPE_PROGRAM, "", "Kit$_%", '$', names);
    EXPECT_EQ(trace.GetStatements().back(),
              "SELECT DISTINCT Name FROM Sounds WHERE DataType=4 AND Name LIKE 'Kit$_%' ESCAPE '$'");
    EXPECT_TRUE(names.empty()); // "_" escaped: "Kit 1" does not match
    // The pattern "%Drums;%" takes in the semicolon that ends each stored list item, so a type
    // that merely begins with "Drums" would not match.
    mTable.GetNamesForTypeLikePattern(DATA_TYPE_PROGRAM, "Drums", "Kit%", '$', names);
    EXPECT_EQ(trace.GetStatements().back(), "SELECT DISTINCT Name FROM Sounds WHERE DataType=4 AND AdditionalType "
                                            "LIKE '%Drums;%' AND Name LIKE 'Kit%' ESCAPE '$'");
    EXPECT_EQ(names, std::vector<std::string>{"Kit 1"});
    (void)sample;
}

TEST_F(SoundTable, UpdatesFromAnExampleWriteOnlyKnownColumns)
{
    for (int i = 0; i < 3; ++i)
        Write(MakeSound(DATA_TYPE_PROGRAM, "Old", "20000000-0000-0000-0000-00000000000" + std::to_string(i)));
    Record example = MakeFilledRecord();
    SparseSet<long long> rows;
    // The end of a range is not part of it: {1, 3} covers rows 1 and 2, as the traced statement
    // shows. Row 3 serves as the untouched control.
    rows.AddRange({1, 3});
    StatementTrace trace(mTable.GetSession());
    // Column numbers outside the table are skipped, and the one known column is still written.
    mTable.UpdateRecords(rows, {COLUMN_NAME, 29, -1}, example);
    EXPECT_EQ(trace.GetStatements(), std::vector<std::string>{
                                         "UPDATE Sounds SET Name='Grand \"Piano\" O''Brien' WHERE rowid IN (1,2)"});
    // Only the listed columns change, so the third row keeps its old name, no tag and zeros.
    mTable.UpdateRecords(rows, {COLUMN_TAG, COLUMN_WRITE_PROTECTED, COLUMN_CREATED_DATE_TIME}, example);
    EXPECT_EQ(RunShell(mFile, "SELECT Name, Tag, WriteProtected, CreatedDateTime FROM Sounds ORDER BY ID"),
              "Grand \"Piano\" O'Brien|Bright;Soft;|1|-1\nGrand \"Piano\" O'Brien|Bright;Soft;|1|-1\nOld||0|0\n");

    // With no rows, no columns or only unknown columns there is nothing to set, and no statement
    // may be sent at all. An UPDATE without a row condition would reach the whole table.
    trace.Clear();
    mTable.UpdateRecords(SparseSet<long long>(), {COLUMN_NAME}, example);
    mTable.UpdateRecords(rows, {}, example);
    mTable.UpdateRecords(rows, {29, 100}, example);
    EXPECT_TRUE(trace.GetStatements().empty());

    Record target;
    // The handler copies its own column only: both tags arrive and the name stays empty.
    SoundDatabase::GetColumnTypeHandler(COLUMN_TAG)->CopyValue(example, target);
    EXPECT_EQ(target.info().tag_size(), 2);
    EXPECT_TRUE(target.info().name().empty());
}

TEST_F(SoundTable, HostileNamesGiveExactResultsAndLeaveTheTableIntact)
{
    const std::vector<std::string> names = {"O'Brien", "x'); DROP TABLE Sounds;--", "50%", "Grüße 音", "a_b"};
    // Each decoy is close to one of the names. "500" would match "50%" and "aXb" would match "a_b"
    // if the wildcards were left unescaped, and "x" is what remains of the second name if its
    // quote ended the text.
    const std::vector<std::string> decoys = {"O'Brien 2", "500", "aXb", "x"};
    std::map<std::string, long long> ids;
    int n = 0;
    for (const auto* list : {&names, &decoys})
        for (const std::string& name : *list)
        {
            // The fixed part has 24 characters and the padded number 12, which with the final NUL
            // fills the 37 bytes exactly.
            char uuid[37];
            std::snprintf(uuid, sizeof(uuid), "30000000-0000-0000-0000-%012d", ++n);
            // The name is used as the collection too, so the collection query below has to return
            // each of the nine texts.
            ids[name] = Write(MakeSound(DATA_TYPE_PROGRAM, name, uuid, name));
        }
    for (const std::string& name : names)
    {
        SCOPED_TRACE(name);
        EXPECT_EQ(mTable.GetFirstIdMatchingDataTypeAndName(DATA_TYPE_PROGRAM, name), ids[name]);
        std::vector<std::string> found;
        // The caller escapes its wildcards with "$" (the unique-name convention).
        std::string pattern;
        // For "50%" this builds "50$%", which matches only a literal percent sign. "$" itself is
        // escaped as well, or it would change the meaning of the character after it.
        for (char c : name)
        {
            if (c == '$' || c == '%' || c == '_')
                pattern += '$';
            pattern += c;
        }
        mTable.GetNamesForTypeLikePattern(DATA_TYPE_PROGRAM, "", pattern, '$', found);
        EXPECT_EQ(found, std::vector<std::string>{name});
    }
    std::vector<std::string> collections;
    mTable.GetCollectionNames({DATA_TYPE_PROGRAM}, collections);
    EXPECT_EQ(collections.size(), names.size() + decoys.size());
    // The count of nine shows that the table still exists and that no look-up removed or added a
    // row.
    EXPECT_EQ(RunShell(mFile, "SELECT count(*) FROM Sounds"), std::to_string(names.size() + decoys.size()) + "\n");
}

// More bank names than one statement may bind: every bank is still looked at.
TEST_F(SoundTable, MultisampleLookupsTakeAnyNumberOfBankNames)
{
    // Two banks from far apart in the list hold "Keys". "Pad" is also in two banks, but one of
    // them, "Elsewhere", is not among the names searched.
    Write(MakeSound(DATA_TYPE_MULTISAMPLE, "Keys", "40000000-0000-0000-0000-000000000001", "Bank 00001"));
    Write(MakeSound(DATA_TYPE_MULTISAMPLE, "Keys", "40000000-0000-0000-0000-000000000002", "Bank 39999"));
    Write(MakeSound(DATA_TYPE_MULTISAMPLE, "Pad", "40000000-0000-0000-0000-000000000003", "Bank 39999"));
    Write(MakeSound(DATA_TYPE_MULTISAMPLE, "Pad", "40000000-0000-0000-0000-000000000004", "Elsewhere"));
    // The lookups bind every bank name: a limit of 1000 parameters per statement stands for
    // SQLite's own (32766 as built by default).
    sqlite3_limit(Poco::Data::SQLite::Utility::dbHandle(mTable.GetSession().GetPocoSession()),
                  SQLITE_LIMIT_VARIABLE_NUMBER, 1000);
    std::set<std::string> banks;
    // At 1000 parameters per statement, 40000 names need at least 40 statements. The rows in banks
    // 1 and 39999 fall into different ones, so the results have to be joined.
    for (int i = 0; i < 40000; ++i)
    {
        char name[16];
        std::snprintf(name, sizeof(name), "Bank %05d", i);
        banks.insert(name);
    }
    std::vector<std::pair<Poco::UUID, std::string>> list;
    mTable.GetBankMultiSampleUuidNameList(banks, list);
    // Sorting by UUID makes the check independent of the order in which the rows were found, and
    // puts the one ending in 3 at index 2.
    std::sort(list.begin(), list.end());
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2], std::make_pair(Poco::UUID("40000000-0000-0000-0000-000000000003"), std::string("Pad")));
    bool unique = false;
    // Only one "Pad" lies in the searched banks, so the match is unique despite the one in
    // "Elsewhere".
    EXPECT_EQ(mTable.FindMultiSampleMatchingNameInBanks("Pad", banks, unique),
              Poco::UUID("40000000-0000-0000-0000-000000000003"));
    EXPECT_TRUE(unique);
    // Both "Keys" rows count although they are found by different statements. The one from the
    // lower bank name is returned, and the flag goes back to false.
    EXPECT_EQ(mTable.FindMultiSampleMatchingNameInBanks("Keys", banks, unique),
              Poco::UUID("40000000-0000-0000-0000-000000000001"));
    EXPECT_FALSE(unique);
}

TEST(SoundConditions, DefaultsEncodeToNothingAndPresenceAndFieldOrderAreKept)
{
    EXPECT_EQ(SearchCondition().SerializeAsString(), "");
    EXPECT_EQ(SortCondition().SerializeAsString(), "");

    SearchCondition rating;
    // Calling the mutable accessor is enough to make the submessage present. It then costs two
    // bytes, the tag 0x52 (10 * 8 + 2) and a length of 0, and has_rating() is still true after
    // parsing.
    rating.mutable_rating();
    EXPECT_EQ(rating.SerializeAsString(), std::string("\x52\x00", 2)); // field 10, empty
    SearchCondition parsed;
    ASSERT_TRUE(parsed.ParseFromString(rating.SerializeAsString()));
    EXPECT_TRUE(parsed.has_rating());

    SearchCondition both;
    // Field 14 is set before field 13 on purpose, since the bytes must follow the field numbers
    // and not the order of the calls.
    both.add_exclude_additional_type("Drums");
    both.mutable_write_protected()->set_write_protected(true);
    const std::string bytes = both.SerializeAsString();
    // The tags are 13 * 8 + 2 = 0x6a and 14 * 8 + 2 = 0x72. The literal is split before "Drums"
    // because the hex escape would otherwise take in the "D" as another digit.
    EXPECT_EQ(bytes, std::string("\x6a\x02\x08\x01\x72\x05" "Drums", 11)); // 13 before 14

    TemporaryFolder folder;
    FileTestSupport::WriteWholeFile(folder / "condition.bin", bytes);
    // protoc decodes the bytes from the .proto source, independently of the generated classes. Its
    // error output is joined to the normal output, so a failure shows in the comparison below.
    const std::string command = std::string(PELVANA_PROTOC) + " --proto_path=" + PELVANA_CORE_SOURCE +
                                " --decode=VellProtocolMessage.SoundDatabase.SearchCondition"
                                " Database/SoundDatabaseSearchCondition.proto < " +
                                (folder / "condition.bin") + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string decoded;
    char buffer[256];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr)
        decoded += buffer;
    ::pclose(pipe);
    EXPECT_EQ(decoded, "write_protected {\n  write_protected: true\n}\nexclude_additional_type: \"Drums\"\n");
}
} // namespace
} // namespace Calliven
