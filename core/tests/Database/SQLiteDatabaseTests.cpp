// Tests of the described-table layer over a real file: schema creation, reopening, in-place
// upgrade (also of tables spelled in other ways), setting aside a table that cannot be used;
// records and their notifications; hostile text keys through every text-key operation;
// row-set statements; refused column numbers; transactions whose commit fails; and a file
// that is not a database.
#include "DatabaseTestSupport.h"
#include "TemporaryFolder.h"

#include <Poco/AutoPtr.h>
#include <Poco/Data/SQLite/SQLiteException.h>
#include <Poco/Logger.h>
#include <Poco/StreamChannel.h>

#include <gtest/gtest.h>

#include <csignal>
#include <limits>
#include <regex>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Calliven
{
namespace
{
using namespace DatabaseTestSupport;
using FileTestSupport::TemporaryFolder;

// Drives the table layer through TestTable and checks the outcome mostly through the sqlite3
// shell, which reads the file as another program would. Tests on the SQLiteTable fixture start
// from a fresh table in a folder of their own, while the others mostly prepare a file first, by
// shell commands, an older table or raw bytes, and then open it. Tables opened on one file share a
// session while it is alive, so a StatementTrace placed on that session also sees what a second
// table does. Expected ids follow from the insertion order, as new tables number their rows from
// 1.
const std::string kTableDefinition =
    "CREATE TABLE Sounds(ID INTEGER PRIMARY KEY AUTOINCREMENT,Key VARCHAR,Kind INTEGER,Name VARCHAR,"
    "Tag VARCHAR,Rating INTEGER)";

// A file holding the table as an older program stored it: its first four columns only.
void StoreFourColumnTable(const std::string& file)
{
    // Keeps ID, Key, Kind and Name; Tag and Rating are the two columns a later open has to add.
    auto columns = GetTestColumns();
    columns.resize(4);
    TestTable old(columns);
    old.OpenTable(file, false, true);
}

// Collects the table layer's log lines while it lives.
class LogCapture
{
public:
    LogCapture() : mChannel(new Poco::StreamChannel(mStream))
    {
        // The logger is shared by the whole process, so a second LogCapture takes the lines away
        // from the first from here on.
        Poco::Logger::get("Calliven.SQLite").setChannel(mChannel);
    }
    // The logger keeps its own reference to the channel, which writes into mStream. Without this
    // reset a later log line would go to a destroyed stream.
    ~LogCapture() { Poco::Logger::get("Calliven.SQLite").setChannel(nullptr); }
    std::string GetText() const { return mStream.str(); }

private:
    // Declared before mChannel because the channel is built on this stream; members are
    // constructed in this order and destroyed in reverse.
    std::ostringstream mStream;
    Poco::AutoPtr<Poco::StreamChannel> mChannel;
};

// Keeps one entry per notification, so the size of a list counts the calls and its elements show
// which rows each call named.
struct RecordingListener : SQLiteDatabase::Listener
{
    void SQLiteDatabaseRecordsAdded(SQLiteDatabase*, const SparseSet<long long>& rows) override { added.push_back(rows); }
    void SQLiteDatabaseRecordsChanged(SQLiteDatabase*, const SparseSet<long long>& rows) override { changed.push_back(rows); }
    void SQLiteDatabaseRecordsDeleted(SQLiteDatabase*, const SparseSet<long long>& rows) override { deleted.push_back(rows); }
    std::vector<SparseSet<long long>> added, changed, deleted;
};

// Runs are half open: Set({{5, 7}, {9, 10}}) holds the ids 5, 6 and 9.
SparseSet<long long> Set(std::initializer_list<Range<long long>> runs)
{
    SparseSet<long long> set;
    for (const auto& run : runs)
        set.AddRange(run);
    return set;
}

class SQLiteTable : public ::testing::Test
{
protected:
    void SetUp() override { mTable.OpenTable(mFile, false, true); }

    std::vector<std::string> Column(const std::string& sql) const
    {
        std::vector<std::string> out;
        mTable.GetSession().ExecuteInto(sql, out);
        return out;
    }

    // The order matters: mFile is built from mFolder, and mTable, declared last, is destroyed
    // first, before the folder that holds its file.
    TemporaryFolder mFolder;
    const std::string mFile = mFolder / "sounds.db";
    TestTable mTable;
};

TEST_F(SQLiteTable, ANewFileGetsTheDescribedTableAndIndexAndAReopenAddsNothing)
{
    const std::string schema = RunShell(mFile, ".schema");
    EXPECT_NE(schema.find(kTableDefinition + ";"), std::string::npos) << schema;
    // The index name ends in 32 hexadecimal digits that the test does not predict, hence a pattern
    // instead of a fixed text.
    EXPECT_TRUE(std::regex_search(schema, std::regex("CREATE INDEX Name_[0-9a-f]{32} ON Sounds\\(Name COLLATE NOCASE\\);")))
        << schema;
    EXPECT_EQ(mTable.GetPrimaryKeyColumn(), int(ColumnID));

    StatementTrace trace(mTable.GetSession());
    TestTable again;
    again.OpenTable(mFile, false, true); // shares the session, so the trace sees it
    // Reopening a table that already fits may read the schema but not change it, so a CREATE,
    // ALTER or DROP in the trace fails here.
    for (const std::string& statement : trace.GetStatements())
        EXPECT_TRUE(statement.rfind("SELECT", 0) == 0) << statement;
    EXPECT_EQ(RunShell(mFile, ".schema"), schema);

    std::vector<std::string> searchable;
    mTable.GetAllKeywordSearchableColumns(searchable);
    EXPECT_EQ(searchable, (std::vector<std::string>{"Name", "Tag"}));
}

TEST_F(SQLiteTable, AStoredTableWithoutTheLastColumnsIsExtendedAndKeepsItsRows)
{
    // This test works on a file of its own, so the table opened by the fixture is let go first.
    mTable.ReleaseSession();
    TemporaryFolder folder;
    const std::string file = folder / "old.db";
    StoreFourColumnTable(file);
    // NULL as the id lets AUTOINCREMENT number the rows 1 and 2, which is why the sequence is
    // expected to be 2 after the upgrade.
    RunShell(file, "INSERT INTO Sounds VALUES(NULL,'k1',1,'One'); INSERT INTO Sounds VALUES(NULL,'k2',1,'Two');");

    // A handle held here makes the table share the session, so its statements can be traced.
    SQLiteSession::Handle session = SQLiteSession::GetInstanceForFile(Poco::Path(file));
    StatementTrace trace(*session);
    TestTable upgraded;
    upgraded.OpenTable(file, false, false);
    // Six described columns less four stored ones leave two to add. Together with the absence of
    // DROP this shows that the table was extended in place and not rebuilt.
    EXPECT_EQ(trace.GetStatementsBeginningWith("ALTER TABLE Sounds ADD COLUMN ").size(), 2u);
    EXPECT_TRUE(trace.GetStatementsBeginningWith("DROP").empty());
    EXPECT_EQ(RunShell(file, "SELECT count(*) FROM pragma_table_info('Sounds')"), "6\n");
    EXPECT_NE(RunShell(file, ".schema Sounds").find("Tag VARCHAR"), std::string::npos);
    EXPECT_EQ(upgraded.GetSequence(), 2);
    EXPECT_EQ(RunShell(file, "SELECT Name FROM Sounds ORDER BY ID"), "One\nTwo\n");
}

// Stored tables written by other versions or tools spell the same columns in other ways;
// each must keep its rows and take new ones.
TEST(SQLiteStoredTable, ADifferentlySpelledTableOfTheSameMeaningKeepsItsRows)
{
    struct Case
    {
        const char* what;
        const char* create;
    };
    // Each entry has the described columns in the described order, apart from missing ones at the
    // end, and differs in letter case, quoting, constraints or type names. INT and BIGINT have the
    // same affinity as INTEGER, and TEXT and CHARACTER(20) the same as VARCHAR.
    const Case cases[] = {
        {"lower-case types and keywords",
         "create table Sounds(id integer primary key autoincrement, key varchar, kind integer, name varchar,"
         " tag varchar, rating integer)"},
        {"constraints, sizes and other names of the same affinity",
         "CREATE TABLE Sounds(ID INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, Key VARCHAR(36) NOT NULL,"
         " Kind INT DEFAULT 0, Name TEXT COLLATE NOCASE, Tag CHARACTER(20), Rating BIGINT)"},
        {"quoted names, blanks and a key without AUTOINCREMENT",
         "CREATE TABLE \"Sounds\" (  \"ID\"   INTEGER PRIMARY KEY ,\n \"Key\" VARCHAR , [Kind] INTEGER,"
         " `Name` VARCHAR, Tag VARCHAR, Rating INTEGER )"},
        {"an older table in lower case without the last two columns",
         "create table sounds(id integer primary key autoincrement, key varchar, kind integer, name varchar)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        TemporaryFolder folder;
        const std::string file = folder / "sounds.db";
        // The columns are named because the last case has only four of them. RunShell also returns
        // error output, so an empty result proves that both statements succeeded.
        ASSERT_EQ(RunShell(file, std::string(c.create) + "; INSERT INTO Sounds(Key, Kind, Name) VALUES"
                                                         "('k1', 1, 'One'), ('k2', 2, 'Two'), ('k3', 3, 'Three');"),
                  "");
        LogCapture log;
        TestTable table;
        table.OpenTable(file, false, true);
        EXPECT_EQ(table.GetSetAsideProblem(), "");
        // The log line carries the row count, here the three rows inserted above.
        EXPECT_NE(log.GetText().find("rewritten as described with its 3 rows"), std::string::npos) << log.GetText();
        EXPECT_EQ(RunShell(file, "SELECT ID, Key, Kind, Name FROM Sounds ORDER BY ID"),
                  "1|k1|1|One\n2|k2|2|Two\n3|k3|3|Three\n");
        // Rewritten in the described form (which the record reader needs: it knows the
        // described type names only), with nothing left beside it.
        EXPECT_NE(RunShell(file, ".schema Sounds").find(kTableDefinition), std::string::npos);
        // LIKE ignores the case of ASCII letters, so a helper or leftover table whose name begins
        // with Sounds in whatever case would raise the count above 1.
        EXPECT_EQ(RunShell(file, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name LIKE 'Sounds%'"),
                  "1\n");

        // The table takes new rows under fresh ids and reads them back whole.
        table.WriteRecord(MakeRecord("k4", "Four"));
        TestRecord read;
        ASSERT_TRUE(table.ReadRecordWithKey(ColumnKey, std::string("k2"), read));
        EXPECT_EQ(read.mId, 2);
        EXPECT_EQ(read.name, "Two");
        ASSERT_TRUE(table.ReadRecordWithKey(ColumnKey, std::string("k4"), read));
        // Rows 1 to 3 were copied with their ids, so the next one is 4, also in the case whose
        // stored key had no AUTOINCREMENT.
        EXPECT_EQ(read.mId, 4);
        EXPECT_EQ(read.name, "Four");
        EXPECT_EQ(RunShell(file, "SELECT count(*) FROM Sounds"), "4\n");

        // Reopened, it is used as it is.
        LogCapture quiet;
        TestTable again;
        again.OpenTable(file, false, true);
        // The second capture has replaced the first on the logger, so it receives the lines of
        // this open alone. An empty text means that nothing was rewritten again.
        EXPECT_EQ(quiet.GetText(), "");
        EXPECT_EQ(RunShell(file, "SELECT count(*) FROM Sounds"), "4\n");
    }
}

TEST(SQLiteStoredTable, ARewrittenTableNeverGivesOutAnIdItGaveBefore)
{
    // The last rows were deleted: AUTOINCREMENT still remembers their ids, and so must the
    // rewritten table.
    TemporaryFolder folder;
    const std::string file = folder / "sounds.db";
    // Row 1 remains while sqlite_sequence still says 3. A rewrite that took the sequence from the
    // largest remaining id would hand out 2 next.
    ASSERT_EQ(RunShell(file, "create table Sounds(id integer primary key autoincrement, key varchar, kind integer,"
                             " name varchar, tag varchar, rating integer);"
                             " INSERT INTO Sounds(Key, Name) VALUES ('k1', 'One'), ('k2', 'Two'), ('k3', 'Three');"
                             " DELETE FROM Sounds WHERE ID >= 2;"),
              "");
    TestTable table;
    table.OpenTable(file, false, true);
    ASSERT_NE(RunShell(file, ".schema Sounds").find(kTableDefinition), std::string::npos) << "rewritten";
    table.WriteRecord(MakeRecord("k4", "Four"));
    TestRecord read;
    ASSERT_TRUE(table.ReadRecordWithKey(ColumnKey, std::string("k4"), read));
    EXPECT_EQ(read.mId, 4) << "ids 2 and 3 were given out before";
    // The single line also shows that the rewrite left no sequence entry under another table name.
    EXPECT_EQ(RunShell(file, "SELECT name, seq FROM sqlite_sequence"), "Sounds|4\n");
}

TEST(SQLiteStoredTable, ATableKeptUnderAnotherCaseOfItsNameGetsItsIndexOnceAndItsSequence)
{
    // Used as it is (columns as described, or more of them), only its name in other case.
    const char* const creates[] = {
        "CREATE TABLE sounds(ID INTEGER PRIMARY KEY AUTOINCREMENT,Key VARCHAR,Kind INTEGER,Name VARCHAR,"
        "Tag VARCHAR,Rating INTEGER)",
        "create table SOUNDS(id integer primary key autoincrement, key varchar, kind integer, name varchar,"
        " tag varchar, rating integer, extra varchar)",
    };
    // The second table has a seventh column, extra, beyond the described six, and is still
    // expected to be used without a rewrite.
    for (const char* create : creates)
    {
        SCOPED_TRACE(create);
        TemporaryFolder folder;
        const std::string file = folder / "sounds.db";
        ASSERT_EQ(RunShell(file, std::string(create)
                                     + "; INSERT INTO Sounds(Key, Name) VALUES ('k1', 'One'), ('k2', 'Two');"
                                       " DELETE FROM Sounds WHERE Key='k2';"),
                  "");
        // The first open creates the index. The second and third must recognise it although the
        // stored table name differs in case; otherwise the count below would exceed 1.
        for (int open = 0; open < 3; ++open)
        {
            TestTable table;
            table.OpenTable(file, false, true);
            // Row 2 was deleted, so the 2 can only come from sqlite_sequence. Its entry bears the
            // stored spelling, sounds or SOUNDS, which a plain text comparison with Sounds would
            // miss.
            EXPECT_EQ(table.GetSequence(), 2) << "open " << open;
        }
        EXPECT_EQ(RunShell(file, "SELECT count(*) FROM sqlite_master WHERE type='index'"), "1\n")
            << RunShell(file, ".schema");
        EXPECT_EQ(RunShell(file, "SELECT Name FROM Sounds"), "One\n");
    }
}

TEST(SQLiteStoredTable, ARewriteThatRunsOutOfRoomLeavesTheStoredTableAsItWas)
{
    TemporaryFolder folder;
    const std::string file = folder / "sounds.db";
    const std::string create = "create table Sounds(id integer primary key autoincrement, key varchar, kind integer,"
                               " name varchar, tag varchar, rating integer)";
    // Makes 2000 rows with names of 200 characters, about 400,000 bytes, so that a copy of the
    // rows is far larger than the room the limit below leaves.
    ASSERT_EQ(RunShell(file, create + "; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
                                      " INSERT INTO Sounds(Key, Name) SELECT 'k' || i, printf('%.200c', 'x') FROM n;"),
              "");
    const std::string before = RunShell(file, "SELECT * FROM Sounds ORDER BY ID");
    const std::string schemaBefore = RunShell(file, ".schema");
    struct stat status;
    ASSERT_EQ(::stat(file.c_str(), &status), 0);

    // The copy of the rows cannot fit below the limit: the file may not grow by more than a
    // few pages.
    const pid_t child = ::fork();
    // The size limit and the ignored signal apply to a whole process, and a lowered hard limit
    // cannot normally be raised again, so the attempt runs in a child and the test process stays
    // unrestricted.
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // By default this signal would kill the child at the first write past the limit. Ignored,
        // the write fails with an error that SQLite can report.
        std::signal(SIGXFSZ, SIG_IGN);
        // The limit applies to each file the child writes, so a journal or log beside the database
        // cannot outgrow it either.
        const rlim_t limit = static_cast<rlim_t>(status.st_size) + 16 * 1024;
        struct rlimit rl = {limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &rl);
        // The exit status alone carries the outcome to the parent: 1 if OpenTable returned, 0 if
        // it threw. Leaving by _exit skips the exit handlers and buffered output the child
        // inherited from the test process.
        bool opened = false;
        try
        {
            TestTable table;
            table.OpenTable(file, false, true);
            opened = true;
        }
        catch (const std::exception&)
        {
        }
        ::_exit(opened ? 1 : 0);
    }
    int exitStatus = 0;
    ASSERT_EQ(::waitpid(child, &exitStatus, 0), child);
    // False if a signal ended the child, in which case the exit status would mean nothing.
    ASSERT_TRUE(WIFEXITED(exitStatus));
    EXPECT_EQ(WEXITSTATUS(exitStatus), 0) << "the failed rewrite is reported";
    EXPECT_EQ(RunShell(file, "PRAGMA integrity_check"), "ok\n");
    EXPECT_EQ(RunShell(file, ".schema"), schemaBefore) << "no table renamed, added or lost";
    // Comparing inside EXPECT_TRUE keeps a failure from printing both dumps of some 400,000 bytes.
    EXPECT_TRUE(RunShell(file, "SELECT * FROM Sounds ORDER BY ID") == before) << "every row kept";

    // Without the limit the rewrite then succeeds.
    TestTable table;
    // Opens the very file on which the rewrite failed, which shows that the failure left nothing
    // behind that stands in the way of another try.
    table.OpenTable(file, false, true);
    EXPECT_EQ(RunShell(file, "SELECT count(*) FROM Sounds"), "2000\n");
    EXPECT_NE(RunShell(file, ".schema Sounds").find(kTableDefinition), std::string::npos);
}

TEST(SQLiteStoredTable, AnUnusableTableIsSetAsideWithItsRowsAndTheProblemNamesIt)
{
    // Here column is the part of the problem text that names the offending column, and it goes
    // into the full message expected below.
    struct Case
    {
        const char* what;
        const char* create;
        const char* column;
    };
    // Columns are counted from 1 in the messages. INT PRIMARY KEY is refused because SQLite makes
    // a primary key the row id only when its type is spelled INTEGER, and a plain ID INTEGER is no
    // key at all.
    const Case cases[] = {
        {"a column of another affinity",
         "CREATE TABLE Sounds(ID INTEGER PRIMARY KEY AUTOINCREMENT,Key VARCHAR,Kind VARCHAR,Name VARCHAR)",
         "stored column 3 \"Kind VARCHAR\" cannot stand for \"Kind INTEGER\""},
        {"a column of another name",
         "CREATE TABLE Sounds(ID INTEGER PRIMARY KEY AUTOINCREMENT,Code VARCHAR,Kind INTEGER,Name VARCHAR)",
         "stored column 2 \"Code VARCHAR\" cannot stand for \"Key VARCHAR\""},
        {"a key that is not the row id",
         "CREATE TABLE Sounds(ID INT PRIMARY KEY,Key VARCHAR,Kind INTEGER,Name VARCHAR)",
         "stored column 1 \"ID INT PRIMARY KEY\" cannot stand for \"ID INTEGER PRIMARY KEY AUTOINCREMENT\""},
        {"no key at all",
         "CREATE TABLE Sounds(ID INTEGER,Key VARCHAR,Kind INTEGER,Name VARCHAR)",
         "stored column 1 \"ID INTEGER\" cannot stand for \"ID INTEGER PRIMARY KEY AUTOINCREMENT\""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        TemporaryFolder folder;
        const std::string file = folder / "sounds.db";
        // An earlier table set aside keeps its name; this one takes the next.
        ASSERT_EQ(RunShell(file, std::string(c.create)
                                     + "; CREATE INDEX Name_old ON Sounds(Name);"
                                       " INSERT INTO Sounds VALUES(1, 'k1', 1, 'One'), (2, 'k2', 2, 'Two');"
                                       " CREATE TABLE sounds_unusable_1(x);"),
                  "");
        LogCapture log;
        TestTable table;
        table.OpenTable(file, false, true);

        // Table names ignore case in SQLite, so sounds_unusable_1 already occupies number 1 and
        // the next free number is 2.
        EXPECT_EQ(table.GetSetAsideTableName(), "Sounds_Unusable_2");
        EXPECT_EQ(RunShell(file, "SELECT ID, Kind, Name FROM Sounds_Unusable_2 ORDER BY ID"), "1|1|One\n2|2|Two\n")
            << "every row is kept under the new name";
        // The table set aside earlier was created empty and must still be so, which shows that no
        // rows were moved into it.
        EXPECT_EQ(RunShell(file, "SELECT count(*) FROM sounds_unusable_1"), "0\n");
        EXPECT_EQ(RunShell(file, "SELECT count(*) FROM Sounds"), "0\n");
        EXPECT_NE(RunShell(file, ".schema Sounds").find(kTableDefinition), std::string::npos);
        // The whole sentence is compared, with file, column, row count and new table name, and the
        // same text must appear in the log.
        const std::string expected = "Table Sounds of " + file + " cannot be used: " + c.column
                                     + ". Its 2 rows are kept in table Sounds_Unusable_2 of the same file;"
                                       " a new empty table Sounds was created.";
        EXPECT_EQ(table.GetSetAsideProblem(), expected);
        EXPECT_NE(log.GetText().find(expected), std::string::npos) << log.GetText();

        // The new table works, and the next open finds it usable and sets nothing aside.
        table.WriteRecord(MakeRecord("k9", "Nine"));
        TestTable again;
        again.OpenTable(file, false, true);
        EXPECT_EQ(again.GetSetAsideProblem(), "");
        EXPECT_EQ(RunShell(file, "SELECT Name FROM Sounds"), "Nine\n");
        // Still the two original rows: neither writing to the new table nor opening it again
        // touches the one set aside.
        EXPECT_EQ(RunShell(file, "SELECT count(*) FROM Sounds_Unusable_2"), "2\n");
    }
}

TEST_F(SQLiteTable, WritesNotifyAddedOrChangedAndDeletesRemoveExactlyTheSet)
{
    RecordingListener listener;
    mTable.AddListener(&listener);
    for (int i = 1; i <= 10; ++i)
        mTable.WriteRecord(MakeRecord("k" + std::to_string(i), "Sound " + std::to_string(i)));
    // Ten writes give ten notifications of one row each; they are not gathered into one.
    ASSERT_EQ(listener.added.size(), 10u);
    EXPECT_EQ(listener.added.back(), Set({{10, 11}}));
    EXPECT_EQ(mTable.GetSequence(), 10);

    TestRecord record;
    ASSERT_TRUE(mTable.ReadRecordWithKey(ColumnID, 10LL, record));
    EXPECT_EQ(record.mId, 10);
    record.name = "Renamed";
    // The record now carries id 10, so the write replaces that row and is announced as changed,
    // not added. No id is handed out, and the sequence stays at 10.
    mTable.WriteRecord(record);
    EXPECT_EQ(listener.changed, std::vector<SparseSet<long long>>{Set({{10, 11}})});
    EXPECT_EQ(mTable.GetSequence(), 10);
    EXPECT_EQ(RunShell(mFile, "SELECT Name FROM Sounds WHERE ID=10"), "Renamed\n");

    // Removes the rows 5, 6 and 9; 7 and 10 are the ends of the runs and must survive.
    mTable.DeleteRecords(Set({{5, 7}, {9, 10}}));
    EXPECT_EQ(listener.deleted, std::vector<SparseSet<long long>>{Set({{5, 7}, {9, 10}})});
    EXPECT_EQ(RunShell(mFile, "SELECT group_concat(ID) FROM (SELECT ID FROM Sounds ORDER BY ID)"), "1,2,3,4,7,8,10\n");
    // An empty set deletes nothing but still notifies the listener, so the count goes from 1 to 2.
    mTable.DeleteRecords(SparseSet<long long>());
    EXPECT_EQ(listener.deleted.size(), 2u);

    std::vector<TestRecord> records;
    // The set names 1 to 3 and 8 to 11. Row 9 was deleted and 11 never existed; both are passed
    // over, and the call still returns true.
    EXPECT_TRUE(mTable.ReadRecords(Set({{1, 4}, {8, 12}}), records));
    std::vector<long long> ids;
    for (const TestRecord& r : records)
        ids.push_back(r.mId);
    EXPECT_EQ(ids, (std::vector<long long>{1, 2, 3, 8, 10}));

    // The sequence is read back from the file.
    TestTable reopened;
    reopened.OpenTable(mFile, false, true);
    EXPECT_EQ(reopened.GetSequence(), 10);
    mTable.RemoveListener(&listener);
}

// A row set cannot hold the largest 64-bit row id (its runs end one past their last id). A file
// with such a row, or a sequence one below it, is refused with a clear error instead of a set
// whose run wraps around; a record naming that id is not written.
TEST_F(SQLiteTable, TheLargestRowIdIsRefusedInsteadOfWrappingARowSet)
{
    const std::string top = "9223372036854775807";
    mTable.WriteRecord(MakeRecord("k1", "One"));
    // Written by the shell, since the table itself refuses this id, as the test shows further
    // down.
    RunShell(mFile, "INSERT INTO Sounds VALUES(" + top + ",'k2',1,'Two','Tag',3)");
    SparseSet<long long> ids;
    // A run for this id would have to end at 9223372036854775808, which does not fit in 64 bits.
    // The prefix search and a plain query into a set must both notice it.
    EXPECT_THROW(mTable.GetIdsLikeKeyPrefix(ids, ColumnKey, "k"), Poco::RangeException);
    EXPECT_THROW(mTable.GetSession().ExecuteInto("SELECT ID FROM Sounds ORDER BY ID", ids), Poco::RangeException);

    RecordingListener listener;
    mTable.AddListener(&listener);
    TestRecord record = MakeRecord("k3", "Three");
    record.mId = std::numeric_limits<long long>::max();
    EXPECT_THROW(mTable.WriteRecord(record), Poco::RangeException);
    // The refused record left no row, so the two earlier keys are all there is.
    EXPECT_EQ(RunShell(mFile, "SELECT group_concat(Key) FROM (SELECT Key FROM Sounds ORDER BY ID)"), "k1,k2\n");

    // The next new row of a file whose sequence stands one below the top gets the top id.
    RunShell(mFile, "DELETE FROM Sounds WHERE ID=" + top + "; UPDATE sqlite_sequence SET seq=" + top + "-1");
    // The record has id 0, so the id is chosen by SQLite: the sequence stands at the top less one,
    // which makes the next id the top itself. No notification may follow.
    EXPECT_THROW(mTable.WriteRecord(MakeRecord("k4", "Four")), Poco::RangeException);
    EXPECT_TRUE(listener.added.empty());
    EXPECT_TRUE(listener.changed.empty());
    mTable.RemoveListener(&listener);
}

TEST_F(SQLiteTable, HostileTextKeysMatchExactlyAndLeaveTheTableIntact)
{
    // Each key holds something that would go wrong if pasted into SQL or taken as a pattern:
    // quotes, the wildcards of LIKE and GLOB, letter case, nothing at all. The length 8 is given
    // because the text would otherwise end at its NUL character.
    const std::vector<std::string> keys = {
        "O'Brien", "x'); DROP TABLE Sounds;--", "50%", "a_b", "", "Grüße 音", std::string("nul\0byte", 8),
        "*?[x]", "abc", "ABC", "\"Name\"",
    };
    // These would be found by too loose a match. Read as a LIKE pattern, 50% also fits 500, and
    // a_b followed by a wildcard also fits aXb.
    const std::vector<std::string> decoys = {"O'Brien Jr", "50%off", "500", "a_bc", "aXb", "nul", "abcdef",
                                             "ABCdef", "zzz", "x", "*?[x]!"};
    std::map<long long, std::string> stored;
    for (const auto* list : {&keys, &decoys})
        for (const std::string& key : *list)
        {
            // The key is also stored as the name, so the same text can be looked up through either
            // column.
            TestRecord record = MakeRecord(key, key, static_cast<long long>(key.size()));
            mTable.WriteRecord(record);
            // Right after a write of a new row the sequence is that row's id, so the map ends up
            // in ascending id order.
            stored[mTable.GetSequence()] = key;
        }

    StatementTrace trace(mTable.GetSession());
    for (const std::string& key : keys)
    {
        SCOPED_TRACE(key);
        // Matching is exact for every byte; POCO's text extraction ends a value at a NUL
        // character, so only the text read back is cut there (the decoy "nul" is not found).
        const std::string readBack = key.substr(0, key.find('\0'));
        long long id = 0;
        for (const auto& entry : stored)
            if (entry.second == key)
                id = entry.first;
        TestRecord record;
        ASSERT_TRUE(mTable.ReadRecordWithKey(ColumnKey, key, record));
        EXPECT_EQ(record.mId, id);
        EXPECT_EQ(record.key, readBack);

        std::vector<std::string> names;
        mTable.GetSingleFieldWithKey(ColumnKey, key, ColumnName, names);
        EXPECT_EQ(names, std::vector<std::string>{readBack});
        std::string first;
        // Searches by name and returns the key, the reverse of the call above, with ID as the
        // column to order by.
        EXPECT_TRUE(mTable.GetFirstMatchingFieldValue(ColumnName, key, ColumnKey, first, ColumnID));
        EXPECT_EQ(first, readBack);

        SparseSet<long long> ids;
        mTable.GetIdsLikeKeyPrefix(ids, ColumnKey, key);
        SparseSet<long long> expected;
        // Builds the expected set by comparing bytes. The map yields ascending ids, as
        // AddSortedValue needs. For 50% the result holds 50% and 50%off but not 500; for the empty
        // key it holds all 22 rows.
        for (const auto& entry : stored)
            if (entry.second.compare(0, key.size(), key) == 0)
                expected.AddSortedValue(entry.first);
        EXPECT_EQ(ids, expected);
    }
    // Bound values appear as literals in SQLite's expansion of the statement.
    EXPECT_EQ(trace.GetStatementsBeginningWith("SELECT * FROM Sounds WHERE Key='O''Brien'").size(), 1u);
    for (const std::string& statement : trace.GetStatements())
        EXPECT_EQ(statement.find("PRAGMA"), std::string::npos) << statement;

    // Updates bind their values too.
    const std::string hostile = "x'); DROP TABLE Sounds;--";
    // Rows 1 and 2 get a name that would end the statement and drop the table if it were pasted
    // into the SQL text.
    mTable.UpdateRecords(Set({{1, 3}}), {{ColumnName, Poco::Dynamic::Var(hostile)}});
    std::vector<std::string> names;
    mTable.GetSingleFields(Set({{1, 3}}), ColumnName, names);
    EXPECT_EQ(names, (std::vector<std::string>{hostile, hostile}));

    // The connection's LIKE is still case-insensitive, and the table is whole.
    int count = 0;
    mTable.GetSession().ExecuteInto("SELECT count(*) FROM Sounds WHERE Key LIKE 'abc%'", count);
    // The four are abc, ABC, abcdef and ABCdef.
    EXPECT_EQ(count, 4);
    EXPECT_EQ(RunShell(mFile, "SELECT count(*) FROM Sounds"), std::to_string(keys.size() + decoys.size()) + "\n");
    EXPECT_EQ(RunShell(mFile, ".tables"), "Sounds\n");
}

TEST_F(SQLiteTable, FieldsDistinctValuesAndCountsOverRowSets)
{
    for (int i = 1; i <= 12; ++i)
    {
        TestRecord record = MakeRecord("k" + std::to_string(i), "Sound " + std::to_string(i), i % 3);
        // Rows 1 and 2 are Soft; from row 3 on, odd rows are Bright and even rows Dark. Kind is i
        // % 3, so kind 0 belongs to the rows 3, 6, 9 and 12.
        record.tag = i <= 2 ? "Soft" : (i % 2 ? "Bright" : "Dark");
        mTable.WriteRecord(record);
    }
    StatementTrace trace(mTable.GetSession());
    // The set holds rows 1 and 2, both Soft, so there is one distinct value.
    EXPECT_EQ(mTable.GetNumUniqueValues(Set({{1, 3}}), ColumnTag), 1);
    EXPECT_EQ(trace.GetStatements().back(), "SELECT COUNT(DISTINCT Tag) FROM Sounds WHERE rowid IN(1,2)");
    // A peer's huge set costs one statement over the rows that exist.
    EXPECT_EQ(mTable.GetNumUniqueValues(Set({{1, 2}, {3, 1LL << 62}}), ColumnTag), 3);
    EXPECT_EQ(trace.GetStatements().back(),
              "SELECT COUNT(DISTINCT Tag) FROM Sounds WHERE (rowid IN(1) OR rowid BETWEEN 3 AND 4611686018427387903)");
    // Thousands of long runs stay within SQLite's expression depth.
    SparseSet<long long> manyRuns;
    // Run i covers ten ids from 1 + 20 * i on. The first one, 1 to 10, already meets all three
    // tags; the later ones lie beyond the 12 rows and only make the statement long.
    for (long long i = 0; i < 5000; ++i)
        manyRuns.AddRange({1 + 20 * i, 11 + 20 * i});
    EXPECT_EQ(mTable.GetNumUniqueValues(manyRuns, ColumnTag), 3);
    EXPECT_EQ(mTable.GetNumUniqueValues(SparseSet<long long>(), ColumnTag), 0);

    std::set<std::string> tags;
    mTable.GetUniqueValues(ColumnTag, tags);
    EXPECT_EQ(tags, (std::set<std::string>{"Bright", "Dark", "Soft"}));
    // Soft, left in the set by the call before, must be gone: the result replaces the contents of
    // the set and is not merged into them.
    mTable.GetUniqueValuesWithKey(ColumnKind, 0, ColumnTag, tags);
    EXPECT_EQ(tags, (std::set<std::string>{"Bright", "Dark"}));

    trace.Clear();
    long long id = -1;
    mTable.GetSingleFieldWithKey(ColumnKey, std::string("k7"), ColumnID, id);
    EXPECT_EQ(id, 7);
    EXPECT_EQ(trace.GetStatements(), std::vector<std::string>{"SELECT ID FROM Sounds WHERE Key='k7'"});
    // No row matches, so id keeps the 7 from the previous call. A caller has to set a value
    // beforehand to recognise a miss.
    mTable.GetSingleFieldWithKey(ColumnKey, std::string("missing"), ColumnID, id);
    EXPECT_EQ(id, 7);
    std::string name;
    // Four rows have kind 0, and a single string cannot take more than one result, so this throws
    // where the vector below accepts several.
    EXPECT_THROW(mTable.GetSingleFieldWithKey(ColumnKind, 0, ColumnName, name), Poco::Data::ExtractException);
    std::vector<std::string> names;
    // The last two arguments are the column to order by and the limit. All ratings are equal, so
    // the test checks how many names come back and not which.
    mTable.GetSingleFieldWithKey(ColumnKind, 0, ColumnName, names, ColumnRating, 2);
    EXPECT_EQ(trace.GetStatements().back(), "SELECT Name FROM Sounds WHERE Kind=0 ORDER BY Rating LIMIT 2");
    EXPECT_EQ(names.size(), 2u);
}

TEST_F(SQLiteTable, UpdatesBindTheirValuesPerColumnTypeAndSkipEmptyInput)
{
    for (int i = 1; i <= 3; ++i)
        mTable.WriteRecord(MakeRecord("k" + std::to_string(i), "Sound"));
    StatementTrace trace(mTable.GetSession());
    // The values are given as Rating, Name, Kind, but the statement sets Kind, Name, Rating, in
    // ascending column number. The boolean arrives in the integer column as 1.
    mTable.UpdateRecords(Set({{1, 3}}), {{ColumnRating, Poco::Dynamic::Var(5)},
                                         {ColumnName, Poco::Dynamic::Var(std::string("O'Brien"))},
                                         {ColumnKind, Poco::Dynamic::Var(true)}});
    EXPECT_EQ(trace.GetStatements(),
              std::vector<std::string>{"UPDATE Sounds SET Kind=1,Name='O''Brien',Rating=5 WHERE rowid IN (1,2)"});
    // Row 3 lies at the open end of the run {1, 3} and keeps its name and rating.
    EXPECT_EQ(RunShell(mFile, "SELECT Name, Rating FROM Sounds ORDER BY ID"), "O'Brien|5\nO'Brien|5\nSound|3\n");

    trace.Clear();
    mTable.UpdateRecords(SparseSet<long long>(), {{ColumnRating, Poco::Dynamic::Var(1)}});
    mTable.UpdateRecords(Set({{1, 2}}), {});
    // With no rows or no values there is nothing to do, and not even an empty statement is sent.
    EXPECT_TRUE(trace.GetStatements().empty());
    // An integer column refuses a text that is no number.
    EXPECT_THROW(mTable.UpdateRecords(Set({{1, 2}}), {{ColumnRating, Poco::Dynamic::Var(std::string("1; DROP"))}}),
                 Poco::Exception);
}

TEST_F(SQLiteTable, UnknownColumnNumbersAreRefusedWithoutTouchingTheTable)
{
    mTable.WriteRecord(MakeRecord("k1", "One"));
    StatementTrace trace(mTable.GetSession());
    // Column 99 comes after a valid one, so all numbers must be checked before anything runs;
    // otherwise the name of row 1 would already have changed.
    EXPECT_THROW(mTable.UpdateRecords(Set({{1, 2}}), {{ColumnName, Poco::Dynamic::Var(std::string("x"))}, {99, Poco::Dynamic::Var(1)}}),
                 Poco::InvalidArgumentException);
    EXPECT_THROW(mTable.GetNumUniqueValues(Set({{1, 2}}), -1), Poco::InvalidArgumentException);
    TestRecord record;
    // NumTestColumns is 6, the first number past the last column. Unlike the two calls above, the
    // reads from here on do not throw: they leave their output as it was.
    EXPECT_FALSE(mTable.ReadRecordWithKey(NumTestColumns, std::string("k1"), record));
    std::vector<std::string> names = {"untouched"};
    // Here the column to order by is the unknown one, and this alone is enough to refuse the read.
    mTable.GetSingleFieldWithKey(ColumnKey, std::string("k1"), ColumnName, names, 42);
    mTable.GetSingleFieldWithKey(ColumnKey, std::string("k1"), 42, names);
    mTable.GetSingleFields(Set({{1, 2}}), 42, names);
    std::set<std::string> values = {"untouched"};
    mTable.GetUniqueValues(42, values);
    mTable.GetUniqueValuesWithKey(42, 1, ColumnName, values);
    SparseSet<long long> ids = Set({{7, 8}});
    mTable.GetIdsLikeKeyPrefix(ids, 42, "k");
    EXPECT_EQ(names, std::vector<std::string>{"untouched"});
    EXPECT_EQ(values, std::set<std::string>{"untouched"});
    EXPECT_EQ(ids, Set({{7, 8}}));
    // The refusals happen before any SQL is sent, so the trace stays empty across all the calls
    // above.
    EXPECT_TRUE(trace.GetStatements().empty());
    EXPECT_EQ(RunShell(mFile, "SELECT Name FROM Sounds"), "One\n");
}

TEST_F(SQLiteTable, TransactionsCommitOrRollBackAndAFailedCommitIsReportedNotRaised)
{
    {
        // A transaction commits only if mCommit is set before it ends. The second block leaves it
        // unset, and its row is rolled back when the scope closes.
        SQLiteDatabase::ScopedTransaction transaction(&mTable);
        mTable.WriteRecord(MakeRecord("kept", "Kept"));
        transaction.mCommit = true;
    }
    {
        SQLiteDatabase::ScopedTransaction transaction(&mTable);
        mTable.WriteRecord(MakeRecord("dropped", "Dropped"));
    }
    EXPECT_EQ(RunShell(mFile, "SELECT Key FROM Sounds"), "kept\n");

    // A deferred foreign key that is still broken at the end makes the commit fail.
    mTable.GetSession().Execute("PRAGMA foreign_keys=ON");
    mTable.GetSession().Execute("CREATE TABLE Parent(id INTEGER PRIMARY KEY)");
    mTable.GetSession().Execute(
        "CREATE TABLE Child(parent INTEGER REFERENCES Parent(id) DEFERRABLE INITIALLY DEFERRED)");
    LogCapture log;
    // Starts as true so that the false expected below can only come from End.
    bool committed = true;
    EXPECT_NO_THROW({
        SQLiteDatabase::ScopedTransaction transaction(&mTable);
        mTable.WriteRecord(MakeRecord("orphan", "Orphan"));
        mTable.GetSession().Execute("INSERT INTO Child VALUES(7)");
        transaction.mCommit = true;
        committed = transaction.End();
        EXPECT_FALSE(transaction.IsCommitted());
    });
    EXPECT_FALSE(committed);
    EXPECT_NE(log.GetText().find("not committed"), std::string::npos) << log.GetText();
    // SQLite keeps the transaction open when a deferred key makes the commit fail. That the
    // session is out of it shows that End rolled it back.
    EXPECT_FALSE(mTable.GetSession().IsInTransaction());
    EXPECT_EQ(RunShell(mFile, "SELECT Key FROM Sounds"), "kept\n");

    // The destructor takes the same path without raising.
    EXPECT_NO_THROW({
        SQLiteDatabase::ScopedTransaction transaction(&mTable);
        mTable.GetSession().Execute("INSERT INTO Child VALUES(8)");
        transaction.mCommit = true;
    });
    // Neither 7 nor 8 remained, so both failed commits were undone.
    EXPECT_EQ(RunShell(mFile, "SELECT count(*) FROM Child"), "0\n");
    // A further transaction begins and commits normally, which it could not do if the failed ones
    // had left the connection inside a transaction.
    SQLiteDatabase::ScopedTransaction next(&mTable);
    next.mCommit = true;
    EXPECT_TRUE(next.End());
}

// A table keeps its write statement from row to row; opened on another file it must write
// there, also while the file it wrote before stays open (its session, and the statement,
// alive) or after that session has closed.
TEST(SQLiteTableFile, WritesGoToTheFileTheTableWasLastOpenedOn)
{
    TemporaryFolder folder;
    const std::string first = folder / "first.db";
    const std::string second = folder / "second.db";
    const std::string third = folder / "third.db";
    TestTable table;
    table.OpenTable(first, false, true);
    table.WriteRecord(MakeRecord("k1", "One"));
    // This handle keeps the first file's session alive after the table moves on, so the later
    // return to that file meets the same session.
    const SQLiteSession::Handle firstSession = SQLiteSession::GetInstanceForFile(Poco::Path(first));
    table.OpenTable(second, false, true);
    table.WriteRecord(MakeRecord("k2", "Two"));
    table.OpenTable(third, false, true); // the second file's session closes
    table.WriteRecord(MakeRecord("k3", "Three"));
    table.ReleaseSession();
    table.OpenTable(first, true, true); // dropped and made again on the session that stayed open
    table.WriteRecord(MakeRecord("k4", "Four"));

    // Only k4 is left because the table was dropped and made anew, and its id is 1 because the
    // numbering started over. In the other two files a row written to the wrong place would be
    // missing or extra.
    EXPECT_EQ(RunShell(first, "SELECT ID, Key, Name FROM Sounds"), "1|k4|Four\n");
    EXPECT_EQ(RunShell(second, "SELECT ID, Key, Name FROM Sounds"), "1|k2|Two\n");
    EXPECT_EQ(RunShell(third, "SELECT ID, Key, Name FROM Sounds"), "1|k3|Three\n");
}

// The kept write statement follows the stored table: columns added in place are written, a
// table another connection changed is written as SQLite prepares the statement again, and
// one the described columns no longer fit fails with SQLite's error, writing nothing.
TEST(SQLiteTableFile, AKeptWriteStatementFollowsTheStoredTable)
{
    TemporaryFolder folder;
    const std::string file = folder / "sounds.db";
    StoreFourColumnTable(file);
    RunShell(file, "INSERT INTO Sounds VALUES(NULL,'k1',1,'One')");

    TestTable table;
    table.OpenTable(file, false, true); // adds Tag and Rating
    TestRecord record = MakeRecord("k2", "Two");
    record.tag = "Bright";
    record.rating = 4;
    table.WriteRecord(record);
    EXPECT_EQ(RunShell(file, "CREATE INDEX Rating_1 ON Sounds(Rating)"), "");
    table.WriteRecord(MakeRecord("k3", "Three"));
    // Another process adds a seventh column while the table goes on supplying six values, so the
    // next write has to fail.
    EXPECT_EQ(RunShell(file, "ALTER TABLE Sounds ADD COLUMN Extra INTEGER"), "");
    try
    {
        table.WriteRecord(MakeRecord("k4", "Four"));
        FAIL() << "six values were written into seven columns";
    }
    catch (const Poco::Data::SQLite::SQLiteException& e)
    {
        EXPECT_NE(e.displayText().find("table Sounds has 7 columns but 6 values were supplied"),
                  std::string::npos)
            << e.displayText();
    }
    // Row 1 was stored before Tag and Rating existed and has NULL there, which quote() makes
    // visible as text. k4 is absent because its write failed.
    EXPECT_EQ(RunShell(file, "SELECT ID, Key, Name, quote(Tag), quote(Rating) FROM Sounds ORDER BY ID"),
              "1|k1|One|NULL|NULL\n2|k2|Two|'Bright'|4\n3|k3|Three|'Tag'|3\n");
}

// Only a file without any AUTOINCREMENT table may lack the sequence; a damaged sequence page
// is an error of the file, not a missing row.
TEST(SQLiteTableFile, ADamagedSequenceIsRaisedNotTakenForAMissingOne)
{
    TemporaryFolder folder;
    const std::string file = folder / "sounds.db";
    {
        // The inner block closes the table before the file's bytes are read and changed below.
        TestTable table;
        table.OpenTable(file, false, true);
        table.WriteRecord(MakeRecord("k1", "One"));
    }
    const long long page = std::stoll(RunShell(file, "PRAGMA page_size"));
    const long long root = std::stoll(RunShell(file, "SELECT rootpage FROM sqlite_master WHERE name='sqlite_sequence'"));
    std::string content = FileTestSupport::ReadWholeFile(file);
    ASSERT_GE(content.size(), size_t(root * page));
    // Pages are counted from 1, so page root begins at (root - 1) * page: root 3 with pages of
    // 4096 bytes begins at 8192. The whole page is overwritten, and the check above makes sure
    // that the file reaches its end.
    content.replace(size_t((root - 1) * page), size_t(page), size_t(page), '\xA5');
    FileTestSupport::WriteWholeFile(file, content);

    TestTable table;
    // The damaged page is one that the open has to read for the sequence, so the error must
    // surface here and not at a later write.
    EXPECT_THROW(table.OpenTable(file, false, true), Poco::Data::SQLite::CorruptImageException);
}

TEST(SQLiteTableFile, AFileThatIsNoDatabaseGivesAClearErrorAndStaysByteIdentical)
{
    TemporaryFolder folder;
    const std::string file = folder / "notes.db";
    std::string content;
    // The content must not be empty, since SQLite takes an empty file for a new database. This
    // makes 7800 bytes of text without a database header.
    for (int i = 0; i < 200; ++i)
        content += "These are plain notes, not a database. ";
    FileTestSupport::WriteWholeFile(file, content);

    testing::internal::CaptureStdout();
    TestTable table;
    try
    {
        table.OpenTable(file, false, true);
        FAIL() << "opened a file that is no database";
    }
    catch (const Poco::Data::SQLite::SQLiteException& e)
    {
        EXPECT_NE(e.displayText().find("not a database"), std::string::npos) << e.displayText();
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    // rfind with position 0 tests for a beginning: the message about the journal mode must be the
    // first thing printed.
    EXPECT_EQ(printed.rfind("Failed to set WAL journal mode: ", 0), 0u) << printed;
    EXPECT_NE(printed.find("\n\tThe filesystem may not be compatible.\n\tSee also: "), std::string::npos) << printed;
    // The session is released before the comparison, so that anything written while closing would
    // be noticed too.
    table.ReleaseSession();
    EXPECT_EQ(FileTestSupport::ReadWholeFile(file), content);
    // The folder holds the one file alone, so the failed open left no journal or log file beside
    // it.
    EXPECT_EQ(FileTestSupport::ListNames(folder.GetPath()), "notes.db;");
}
} // namespace
} // namespace Calliven
