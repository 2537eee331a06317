// The described-table layer: schema creation and upgrade, indexes, and the row operations
// that are not templates.
#include "Database/SQLiteDatabase.h"

#include "Database/SQLiteUtil.h"

#include <Poco/Logger.h>
#include <Poco/String.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <typeinfo>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Calliven
{
namespace
{
Poco::Logger& GetLogger()
{
    return Poco::Logger::get("Calliven.SQLite");
}

// The prefix as a GLOB pattern that matches only itself, followed by "*".
std::string MakeGlobPrefixPattern(const std::string& prefix)
{
    std::string pattern;
    pattern.reserve(prefix.size() + 8);
    for (char c : prefix)
    {
        // A wildcard in brackets stands for itself, so the prefix "a*b" becomes "a[*]b*". A lone
        // "]" is literal outside brackets and needs no quoting.
        if (c == '*' || c == '?' || c == '[')
        {
            pattern += '[';
            pattern += c;
            pattern += ']';
        }
        else
        {
            pattern += c;
        }
    }
    pattern += '*';
    return pattern;
}

// Joins terms[first, last) with " OR " as a balanced tree, so that SQLite's limit on
// expression depth (1000) is never reached, however many runs a set has.
void AppendOrTree(std::string& sql, const std::vector<std::string>& terms, size_t first, size_t last)
{
    // The range must hold at least one term, since an empty one would split into itself without
    // end. Three terms a, b, c give (a OR (b OR c)); a thousand terms nest only about ten deep.
    if (last - first == 1)
    {
        sql += terms[first];
        return;
    }
    const size_t middle = first + (last - first) / 2;
    sql += '(';
    AppendOrTree(sql, terms, first, middle);
    sql += " OR ";
    AppendOrTree(sql, terms, middle, last);
    sql += ')';
}

// The affinity SQLite gives a column of the declared type (its rules for type names, in
// order): what the column does with stored values, however the type is spelled.
enum class Affinity
{
    Integer,
    Text,
    Blob,
    Real,
    Numeric
};

Affinity AffinityOf(const std::string& declaredType)
{
    const std::string type = Poco::toUpper(declaredType);
    const auto has = [&type](const char* part) { return type.find(part) != std::string::npos; };
    // The order of the tests decides for names that fit several: "FLOATING POINT" contains INT and
    // is therefore Integer, although FLOA would match further down.
    if (has("INT"))
        return Affinity::Integer;
    if (has("CHAR") || has("CLOB") || has("TEXT"))
        return Affinity::Text;
    if (has("BLOB") || Poco::trim(type).empty())
        return Affinity::Blob;
    if (has("REAL") || has("FLOA") || has("DOUB"))
        return Affinity::Real;
    return Affinity::Numeric;
}
} // namespace

// --- Descriptors ------------------------------------------------------------------------

void SQLiteDatabase::ColumnDescriptor::AppendDefinition(std::string& sql) const
{
    sql += name;
    sql += type == ColumnTypeVarchar ? " VARCHAR" : " INTEGER";
    if (flags & ColumnFlagPrimaryKey)
        sql += " PRIMARY KEY";
    if (flags & ColumnFlagAutoIncrement)
        sql += " AUTOINCREMENT";
}

bool SQLiteDatabase::ColumnDescriptor::Defines(const std::string& text) const
{
    std::string definition;
    AppendDefinition(definition);
    // The stored text may be a shorter beginning of the definition: "id INTEGER PRIMARY KEY"
    // passes for a column described with AUTOINCREMENT behind it. The comparison is exact in case
    // and blanks; other spellings are left to the second half of UpdateTable.
    return definition.size() >= text.size() && definition.compare(0, text.size(), text) == 0;
}

// --- Transactions -----------------------------------------------------------------------

SQLiteDatabase::ScopedTransaction::ScopedTransaction(SQLiteDatabase* database) : mDatabase(database)
{
    mDatabase->GetSession().BeginTransaction();
}

SQLiteDatabase::ScopedTransaction::~ScopedTransaction()
{
    End();
}

bool SQLiteDatabase::ScopedTransaction::End()
{
    // Later calls, the destructor's among them, only repeat the first result, so the transaction
    // is ended once.
    if (mEnded)
        return mCommitted;
    mEnded = true;
    try
    {
        mDatabase->GetSession().EndTransaction(mCommit);
        // Reached only when EndTransaction did not throw. A rollback that was asked for also gives
        // false, so a caller that must tell it from a failed commit looks at GetFailure().
        mCommitted = mCommit;
    }
    catch (const std::exception& e)
    {
        const Poco::Exception* poco = dynamic_cast<const Poco::Exception*>(&e);
        GetLogger().error("Transaction on table " + mDatabase->GetTableName() + " was " +
                          (mCommit ? "not committed (rolled back): " : "not rolled back cleanly: ") +
                          (poco != nullptr ? poco->displayText() : std::string(e.what())));
        mCommitted = false;
        // Kept and not thrown, because End() also runs from the destructor, where an exception
        // would end the process. OpenTable raises it again from here.
        mFailure = std::current_exception();
    }
    return mCommitted;
}

// --- Table ------------------------------------------------------------------------------

SQLiteDatabase::SQLiteDatabase(std::string tableName, int rangeThreshold, int listBatchSize)
    : mRangeThreshold(rangeThreshold), mListBatchSize(listBatchSize), mTableName(tableName),
      mTableIdentifier(std::move(tableName))
{
}

SQLiteDatabase::~SQLiteDatabase() = default;

SQLiteSession& SQLiteDatabase::GetSession() const
{
    if (!mSession)
        throw Poco::IllegalStateException("table " + mTableName + " is not open");
    return *mSession;
}

const SQLiteDatabase::ColumnDescriptor& SQLiteDatabase::GetRequiredColumn(int column) const
{
    const ColumnDescriptor* descriptor = GetColumnDescriptor(column);
    if (descriptor == nullptr)
        throw Poco::InvalidArgumentException("table " + mTableName + " has no column " + std::to_string(column));
    return *descriptor;
}

// Takes the session of the file, then either drops and makes the table or lets UpdateTable judge
// the stored one; false from UpdateTable means that the name is free and the table has to be made.
// This comes before the row operations: GetSession throws while no session is set, and the write
// command counts its placeholders by the mNumColumns read here.
void SQLiteDatabase::OpenTable(const std::string& path, bool drop, bool createIndexes)
{
    mSession.reset();
    ++mSessionNumber;
    mSession = SQLiteSession::GetInstanceForFile(Poco::Path(path));
    mNumColumns = GetNumColumns();
    // Stays -1 when no column is described as the key; with several, the first one counts.
    mPrimaryKeyColumn = -1;
    for (int column = 0; column < mNumColumns; ++column)
    {
        const ColumnDescriptor* descriptor = GetColumnDescriptor(column);
        if (descriptor != nullptr && (descriptor->flags & ColumnFlagPrimaryKey) != 0)
        {
            mPrimaryKeyColumn = column;
            break;
        }
    }
    mFilePath = path;
    mSetAsideTableName.clear();
    mSetAsideProblem.clear();
    if (drop)
    {
        mSession->Execute("DROP TABLE IF EXISTS " + mTableIdentifier);
        CreateTable(createIndexes);
    }
    else if (!UpdateTable(createIndexes))
    {
        // Another process opening the same new file may make the table between the check and
        // the creation: the check is made again holding the write lock, and the table made only
        // if it is still missing. (A file that has the table is read without taking the lock,
        // so a read-only file still opens.)
        if (mSession->IsInTransaction())
        {
            // The caller's transaction is already open and a second BEGIN would fail, so the table
            // is made inside it, and the caller's commit or rollback decides whether it stays.
            CreateTable(createIndexes);
        }
        else
        {
            // If the first check renamed an unusable table, this second one finds no table of the
            // name and returns false again; the report about the renamed table stays in
            // mSetAsideProblem.
            ScopedTransaction transaction(this);
            if (!UpdateTable(createIndexes))
                CreateTable(createIndexes);
            transaction.mCommit = true;
            // End() reports a failed commit only by its result. Without the rethrow the opening
            // would carry on with a table that was rolled back.
            if (!transaction.End() && transaction.GetFailure())
                std::rethrow_exception(transaction.GetFailure());
        }
    }
    // sqlite_sequence exists only once some table of the file has an AUTOINCREMENT key; an
    // error reading it (a damaged file) passes to the caller like any other.
    int numSequenceTables = 0;
    mSession->ExecuteInto("SELECT count(*) FROM sqlite_master WHERE type='table' AND name='sqlite_sequence'",
                          numSequenceTables);
    if (numSequenceTables == 0)
        return;
    long long sequence = mSequence;
    std::string sql;
    sql.reserve(64);
    sql = "SELECT seq FROM sqlite_sequence WHERE name=? COLLATE NOCASE";
    mSession->ExecuteInto(sql, sequence, {mTableName});
    mSequence = sequence;
}

// Writes the columns in the order of their numbers. That order matters later: the write command
// binds values by position and UpdateTable compares stored columns by position. mNumColumns must
// be set before, and a number without a description raises an exception before any SQL runs.
void SQLiteDatabase::CreateTable(bool createIndexes)
{
    std::string sql;
    sql.reserve(256);
    sql = "CREATE TABLE " + mTableIdentifier + "(";
    for (int column = 0; column < mNumColumns; ++column)
    {
        if (column > 0)
            sql += ',';
        GetRequiredColumn(column).AppendDefinition(sql);
    }
    sql += ')';
    GetSession().Execute(sql);
    if (createIndexes)
        for (int index = 0; index < GetNumIndices(); ++index)
            CreateIndex(index);
}

// True means that the stored table can be used, after adding columns or rewriting it where needed.
// False means that no table has the name now, either because there was none or because
// SetTableAside renamed it, so the caller can create one. The exact text is tried first; only when
// it differs is SQLite asked for the columns.
bool SQLiteDatabase::UpdateTable(bool createIndexes)
{
    // SQLite's names are without case: "sounds" is the table "Sounds".
    std::string stored;
    GetSession().ExecuteInto("SELECT sql FROM sqlite_master WHERE type='table' AND name=? COLLATE NOCASE", stored,
                             {mTableName});
    if (stored.empty())
        return false;
    const size_t numColumns = static_cast<size_t>(GetNumColumns());

    // Stored as described (or as an older, shorter description): used as it is.
    const size_t open = stored.find('(');
    // The last bracket is taken, so that one inside a type, as in VARCHAR(20), does not cut the
    // list short. Splitting at each comma is crude, but a type such as DECIMAL(10,2) merely yields
    // pieces that match no description and leads to the slower check below.
    const size_t close = stored.rfind(')');
    if (open != std::string::npos && close != std::string::npos && open < close)
    {
        std::vector<std::string> pieces;
        const std::string inner = stored.substr(open + 1, close - open - 1);
        for (size_t start = 0;;)
        {
            const size_t comma = inner.find(',', start);
            pieces.push_back(Poco::trim(inner.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
        bool described = true;
        // Only the positions both sides have are compared. Further stored columns do not count
        // against the table, and further described ones are added below.
        for (size_t i = 0; i < pieces.size() && i < numColumns && described; ++i)
        {
            const ColumnDescriptor& column = GetRequiredColumn(static_cast<int>(i));
            described = column.Defines(pieces[i]);
            // A key column must be stored as the key (AUTOINCREMENT may be missing).
            if ((column.flags & ColumnFlagPrimaryKey) != 0)
                described = described && pieces[i].find(" PRIMARY KEY") != std::string::npos;
        }
        if (described)
        {
            if (pieces.size() < numColumns)
            {
                // The number of stored columns is also the number of the first missing one: with 3
                // stored and 5 described, columns 3 and 4 are added.
                InsertNewColumns(static_cast<unsigned>(pieces.size()));
                mNumColumns = GetNumColumns();
            }
            if (createIndexes)
                CreateDefaultIndices();
            return true;
        }
    }

    // Spelled in another way (case, blanks, quotes, constraints, sizes, other names of a type):
    // judged by SQLite's own reading of the statement, column by column.
    std::vector<std::string> names;
    std::vector<std::string> types;
    std::vector<int> keys;
    // The three lists are read by separate queries and then used with one index, so each is
    // ordered by cid and their lengths are compared before use.
    GetSession().ExecuteInto("SELECT name FROM pragma_table_info(?) ORDER BY cid", names, {mTableName});
    GetSession().ExecuteInto("SELECT type FROM pragma_table_info(?) ORDER BY cid", types, {mTableName});
    GetSession().ExecuteInto("SELECT pk FROM pragma_table_info(?) ORDER BY cid", keys, {mTableName});
    if (names.empty() || types.size() != names.size() || keys.size() != names.size())
    {
        SetTableAside("its columns cannot be read");
        return false;
    }
    for (size_t i = 0; i < names.size() && i < numColumns; ++i)
    {
        const ColumnDescriptor& column = GetRequiredColumn(static_cast<int>(i));
        const bool describedKey = (column.flags & ColumnFlagPrimaryKey) != 0;
        // The key column must be the row id ("INTEGER PRIMARY KEY" exactly, in any case):
        // a written record's id is the row id the insert returns.
        const bool usable = Poco::icompare(names[i], column.name) == 0
                            && AffinityOf(types[i]) == AffinityOf(column.type == ColumnTypeVarchar ? "VARCHAR" : "INTEGER")
                            && (keys[i] != 0) == describedKey
                            && (!describedKey || Poco::icompare(Poco::trim(types[i]), "INTEGER") == 0);
        // "TEXT" can stand for VARCHAR, as both have text affinity. "BIGINT PRIMARY KEY" cannot
        // stand for the key: its affinity is integer too, but SQLite makes a column the row id
        // only when its type is INTEGER.
        if (!usable)
        {
            std::string definition;
            column.AppendDefinition(definition);
            SetTableAside("stored column " + std::to_string(i + 1) + " \"" + names[i] + " " + types[i]
                          + (keys[i] != 0 ? " PRIMARY KEY" : "") + "\" cannot stand for \"" + definition + "\"");
            return false;
        }
    }
    // A newer table with columns beyond the described ones stays as it is: rewriting it would
    // lose them.
    if (names.size() <= numColumns)
        RewriteTable(names.size());
    // A rewritten table has no indexes at this point, as the old ones went with the dropped table;
    // this makes all of them again.
    if (createIndexes)
        CreateDefaultIndices();
    return true;
}

// Renames the stored table, creates the described one under its name, copies the rows and drops
// the renamed table. Only the stored columns are named in the copy, so with 3 stored of 5
// described the last two are NULL in the copied rows. The caller has checked that the stored names
// and types fit the first descriptions.
void SQLiteDatabase::RewriteTable(size_t numStoredColumns)
{
    const std::string previous = FindFreeTableName(mTableName + "_Rewriting_");
    std::string columns;
    for (size_t i = 0; i < numStoredColumns; ++i)
    {
        if (i > 0)
            columns += ',';
        columns += GetRequiredColumn(static_cast<int>(i)).MakeIdentifier();
    }
    // All or nothing, inside a caller's transaction as well as outside one.
    SQLiteSession& session = GetSession();
    // Outside a transaction SAVEPOINT starts one and its RELEASE commits it; inside one it only
    // marks a point to return to.
    session.Execute("SAVEPOINT RewriteTable");
    try
    {
        // The highest id the stored table ever gave out (AUTOINCREMENT remembers the ids of
        // deleted rows too): the rewritten table must not give any of them out again.
        long long sequence = 0;
        int numSequenceTables = 0;
        session.ExecuteInto("SELECT count(*) FROM sqlite_master WHERE type='table' AND name='sqlite_sequence'",
                            numSequenceTables);
        // Read before the rename, because SQLite moves the sqlite_sequence entry along with the
        // renamed table and deletes it with the drop.
        if (numSequenceTables != 0)
            session.ExecuteInto("SELECT ifnull(max(seq), 0) FROM sqlite_sequence WHERE name=? COLLATE NOCASE", sequence,
                                {mTableName});
        session.Execute("ALTER TABLE " + mTableIdentifier + " RENAME TO " + previous);
        // Indexes are left out here; UpdateTable adds them once the rows are in.
        CreateTable(false);
        session.Execute("INSERT INTO " + mTableIdentifier + "(" + columns + ") SELECT " + columns + " FROM " + previous);
        session.Execute("DROP TABLE " + previous);
        // The copy leaves the highest copied id as the new mark, or no mark for an empty table. If
        // ids went up to 12 but the highest row left is 7, the mark 7 is deleted and 12 inserted,
        // so the next id is 13. If the copy already reached 12, neither statement changes
        // anything.
        if (sequence > 0)
        {
            // The new table is AUTOINCREMENT, so sqlite_sequence exists now.
            std::string sql = "DELETE FROM sqlite_sequence WHERE name=" + SQLiteUtil::MakeStringLiteral(mTableName)
                              + " COLLATE NOCASE AND seq < ";
            SQLiteUtil::AppendDecimal(sql, sequence);
            session.Execute(sql);
            sql = "INSERT INTO sqlite_sequence(name, seq) SELECT " + SQLiteUtil::MakeStringLiteral(mTableName) + ", ";
            SQLiteUtil::AppendDecimal(sql, sequence);
            sql += " WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name="
                   + SQLiteUtil::MakeStringLiteral(mTableName) + " COLLATE NOCASE)";
            session.Execute(sql);
        }
        session.Execute("RELEASE RewriteTable");
    }
    catch (...)
    {
        // ROLLBACK TO alone would leave the savepoint open, and with it the transaction it may
        // have started; RELEASE closes it before the exception goes on.
        session.Execute("ROLLBACK TO RewriteTable");
        session.Execute("RELEASE RewriteTable");
        throw;
    }
    long long rows = 0;
    session.ExecuteInto("SELECT count(*) FROM " + mTableIdentifier, rows);
    GetLogger().information("Table " + mTableName + " of " + mFilePath + " was stored in another spelling; it was"
                            " rewritten as described with its " + std::to_string(rows) + " rows");
}

// Counts up from 1 to the first unused name: with Sounds_Unusable_1 present it returns
// Sounds_Unusable_2. Entries of every type are looked at, since SQLite keeps tables, views and
// indexes in one set of names. The name is not reserved, so the caller uses it at once.
std::string SQLiteDatabase::FindFreeTableName(const std::string& prefix) const
{
    for (int n = 1;; ++n)
    {
        std::string name = prefix + std::to_string(n);
        int count = 0;
        GetSession().ExecuteInto("SELECT count(*) FROM sqlite_master WHERE name=? COLLATE NOCASE", count, {name});
        if (count == 0)
            return name;
    }
}

// Moves a table that cannot be used out of the way without losing its rows. The rename frees the
// table's name, which is what lets UpdateTable return false and OpenTable create a new table. The
// fields are set only after the rename succeeded.
void SQLiteDatabase::SetTableAside(const std::string& reason)
{
    const std::string aside = FindFreeTableName(mTableName + "_Unusable_");
    GetSession().Execute("ALTER TABLE " + mTableIdentifier + " RENAME TO " + aside);
    long long rows = 0;
    GetSession().ExecuteInto("SELECT count(*) FROM " + aside, rows);
    mSetAsideTableName = aside;
    // The new table this text speaks of is made by OpenTable, once UpdateTable has returned false.
    mSetAsideProblem = "Table " + mTableName + " of " + mFilePath + " cannot be used: " + reason + ". Its "
                       + std::to_string(rows) + " rows are kept in table " + aside
                       + " of the same file; a new empty table " + mTableName + " was created.";
    GetLogger().error(mSetAsideProblem);
}

// ALTER TABLE adds columns at the end only, so this serves a table that lacks the last described
// ones, and existing rows read NULL there. SQLite does not add a PRIMARY KEY column this way, so
// the key must be among the stored columns. If it stops halfway, the next opening finds a longer
// table and adds the rest.
void SQLiteDatabase::InsertNewColumns(unsigned first)
{
    for (int column = static_cast<int>(first); column < GetNumColumns(); ++column)
    {
        std::string sql = "ALTER TABLE " + mTableIdentifier + " ADD COLUMN ";
        GetRequiredColumn(column).AppendDefinition(sql);
        GetSession().Execute(sql);
    }
}

void SQLiteDatabase::GetIndexNames(std::vector<std::string>& out)
{
    // A table kept under its name in another case ("sounds") has its indexes under that name.
    GetSession().ExecuteInto("SELECT name FROM sqlite_master WHERE type='index' AND tbl_name=? COLLATE NOCASE", out,
                             {mTableName});
}

void SQLiteDatabase::CreateDefaultIndices()
{
    std::vector<std::string> names;
    GetIndexNames(names);
    for (int index = 0; index < GetNumIndices(); ++index)
    {
        const IndexDescriptor* descriptor = GetIndexDescriptor(index);
        if (descriptor == nullptr)
            continue;
        bool found = false;
        // CreateIndex names an index after its descriptor, an underscore and a random part, so the
        // text before the first underscore gives the descriptor back. A descriptor's name must
        // therefore contain no underscore: it would not be recognized, and each opening would add
        // another index.
        for (const std::string& name : names)
            found = found || name.substr(0, name.find('_')) == descriptor->name;
        if (!found)
            CreateIndex(index);
    }
}

void SQLiteDatabase::CreateIndex(int index)
{
    const IndexDescriptor* descriptor = GetIndexDescriptor(index);
    if (descriptor == nullptr)
        return;
    std::string columns;
    for (const IndexColumn& indexColumn : descriptor->columns)
    {
        const ColumnDescriptor* column = GetColumnDescriptor(indexColumn.column);
        // Raised before any SQL runs, so a wrong description leaves no partial index behind.
        if (column == nullptr)
            throw Poco::InvalidArgumentException("index " + descriptor->name + " of table " + mTableName +
                                                 " names column " + std::to_string(indexColumn.column) +
                                                 ", which is not described");
        if (!columns.empty())
            columns += ", ";
        columns += column->MakeIdentifier();
        // SQLite uses an index for a comparison only when both have the same collation, so columns
        // meant for searches without case are indexed that way.
        if (column->flags & ColumnFlagKeywordSearchable)
            columns += " COLLATE NOCASE";
        if (indexColumn.flags & IndexColumnDescending)
            columns += " DESC";
    }
    std::string name;
    name.reserve(36);
    for (;;)
    {
        // Index names are unique in the whole file, not per table. The random part keeps apart
        // equally named descriptors of several tables, and the indexes a renamed table takes along
        // under their old names.
        name = SQLiteUtil::GenerateRandomIdentifier(descriptor->name + "_");
        int count = 0;
        GetSession().ExecuteInto("SELECT count(name) FROM sqlite_master WHERE name=?", count, {name});
        if (count == 0)
            break;
    }
    std::string sql;
    sql.reserve(256);
    sql = "CREATE INDEX " + name + " ON " + mTableName + "(" + columns + ")";
    GetSession().Execute(sql);
}

// --- A new file ---------------------------------------------------------------------------

void (*SQLiteDatabase::sNewFileStepHook)(NewFileStep step) = nullptr;

namespace
{
const char* const kNewFileSuffix = ".new";

void ReportNewFileStep(SQLiteDatabase::NewFileStep step)
{
    if (SQLiteDatabase::sNewFileStepHook != nullptr)
        SQLiteDatabase::sNewFileStepHook(step);
}

// Whether entry is a hidden file MakeNewFile of name makes (or a journal SQLite gave it).
bool IsNewFileOf(const std::string& entry, const std::string& name)
{
    const std::string prefix = "." + name + ".";
    // The random part is taken to be 32 hexadecimal digits. For "a.db" the prefix ".a.db." has 6
    // characters, the digits fill positions 6 to 37 and the suffix starts at 38. The length test
    // that follows keeps each later access inside the entry.
    const size_t suffixAt = prefix.size() + 32;
    if (entry.size() < suffixAt + 4 || entry.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (size_t i = prefix.size(); i < suffixAt; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(entry[i])))
            return false;
    const std::string rest = entry.substr(suffixAt);
    return rest == kNewFileSuffix || rest == std::string(kNewFileSuffix) + "-journal" ||
           rest == std::string(kNewFileSuffix) + "-wal" || rest == std::string(kNewFileSuffix) + "-shm";
}
} // namespace

// Builds the database under a hidden name in the same folder and renames it when it is complete,
// so that no other process opens a half-made file under the real name. folderFd and the folder in
// path must be the same place, as SQLite opens by path and the rest goes by descriptor. After Made
// or Exists the session is released, and the table still has to be opened.
SQLiteDatabase::NewFileResult SQLiteDatabase::MakeNewFile(int folderFd, const std::string& path, bool createIndexes)
{
    const size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string hidden = "." + name + "." + SQLiteUtil::GenerateRandomIdentifier(std::string()) + kNewFileSuffix;
    int fd;
    // O_EXCL guarantees a new file and never opens one that is already there. A call interrupted
    // by a signal is repeated.
    do
        fd = ::openat(folderFd, hidden.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
    {
        GetLogger().warning("Cannot make " + folder + hidden + " (" + std::strerror(errno) + "): " + path +
                            " is made in place");
        return NewFileResult::NotMade;
    }
    // Closed only once the connection has gone: closing another descriptor of a file SQLite
    // has open would drop its locks.
    const auto drop = [&](const std::string& cause) {
        ReleaseSession();
        ::close(fd);
        ::unlinkat(folderFd, hidden.c_str(), 0);
        GetLogger().warning("Cannot build " + path + " under a name of its own (" + cause + "): it is made in place");
        return NewFileResult::NotMade;
    };
    ReportNewFileStep(NewFileStep::Made);
    try
    {
        ReleaseSession();
        mSession = SQLiteSession::GetInstanceForUnsharedFile(Poco::Path(folder + hidden));
        mNumColumns = GetNumColumns();
        // No rollback is needed when a later step throws: drop releases the session and removes
        // the whole file.
        mSession->Execute("BEGIN");
        CreateTable(createIndexes);
        ReportNewFileStep(NewFileStep::TableCreated);
        mSession->Execute("COMMIT");
        std::string mode;
        mSession->ExecuteInto("PRAGMA journal_mode=WAL", mode);
        if (mode != "wal")
            return drop("journal mode " + mode);
        // Closing the last connection moves the content of the WAL into the main file and removes
        // the side files. Only then does renaming this one file carry everything along.
        ReleaseSession(); // the only handle: the connection closes
    }
    catch (const std::exception& e)
    {
        const auto* poco = dynamic_cast<const Poco::Exception*>(&e);
        return drop(poco != nullptr ? poco->displayText() : std::string(e.what()));
    }
    ReportNewFileStep(NewFileStep::Built);
    // The content must be on disk before the real name points to it; otherwise a power loss after
    // the rename could leave that name on an incomplete file.
    if (::fsync(fd) != 0)
        return drop(std::string("flush: ") + std::strerror(errno));
    ::close(fd);
    ReportNewFileStep(NewFileStep::Flushed);
    // RENAME_NOREPLACE makes the check and the rename one step. If another process placed its file
    // first, that file stays, this one is removed and the result is Exists.
    if (::renameat2(folderFd, hidden.c_str(), folderFd, name.c_str(), RENAME_NOREPLACE) != 0)
    {
        // Saved at once, because unlinkat may overwrite errno.
        const int error = errno;
        ::unlinkat(folderFd, hidden.c_str(), 0);
        if (error == EEXIST)
            return NewFileResult::Exists;
        GetLogger().warning("Cannot place " + folder + hidden + " at " + path + " (" + std::strerror(error) +
                            "): it is made in place");
        return NewFileResult::NotMade;
    }
    // From here on the file stands under its real name, so a failed flush of the folder is raised
    // and not answered with NotMade.
    ReportNewFileStep(NewFileStep::Placed);
    // The rename is on disk only once its folder is; a file system that cannot flush a
    // folder (EINVAL) keeps its names by other means.
    if (::fsync(folderFd) != 0 && errno != EINVAL)
        throw std::system_error(errno, std::generic_category(), "flush of the folder of " + path);
    ReportNewFileStep(NewFileStep::FolderFlushed);
    return NewFileResult::Made;
}

// Removes what interrupted calls of MakeNewFile left for this name and returns how many files
// went, journals included. Files are recognized by name alone, so the caller must be sure that no
// other process is making the same file just then. A folder that cannot be listed counts as 0.
int SQLiteDatabase::RemoveNewFilesLeft(int folderFd, const std::string& name)
{
    // Opens the folder again because closedir closes the descriptor it was given; folderFd belongs
    // to the caller and is still needed for the removals.
    const int listFd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0)
        return 0;
    DIR* listing = ::fdopendir(listFd);
    if (listing == nullptr)
    {
        ::close(listFd);
        return 0;
    }
    // The names are collected first, since it is not defined how readdir goes on when entries are
    // removed during the listing.
    std::vector<std::string> found;
    while (const dirent* entry = ::readdir(listing))
        if (IsNewFileOf(entry->d_name, name))
            found.emplace_back(entry->d_name);
    ::closedir(listing);
    int removed = 0;
    for (const std::string& entry : found)
    {
        if (::unlinkat(folderFd, entry.c_str(), 0) == 0)
            ++removed;
        else
            GetLogger().warning("Cannot remove " + entry + ", left by a making of " + name + ": " +
                                std::strerror(errno));
    }
    return removed;
}

void SQLiteDatabase::GetAllKeywordSearchableColumns(std::vector<std::string>& out) const
{
    for (int column = 0; column < GetNumColumns(); ++column)
    {
        const ColumnDescriptor* descriptor = GetColumnDescriptor(column);
        if (descriptor != nullptr && (descriptor->flags & ColumnFlagKeywordSearchable) != 0)
            out.push_back(descriptor->name);
    }
}

// --- Rows -------------------------------------------------------------------------------

void SQLiteDatabase::CreateWriteCommand(std::string& out) const
{
    // Three columns give VALUES(?,?,?). No column names are listed, so the values must be bound in
    // the order of the descriptions. OR REPLACE removes a stored row with the same key before the
    // new one goes in.
    out.reserve(out.size() + 128);
    out += "INSERT OR REPLACE INTO " + mTableIdentifier + " VALUES(?";
    for (int column = 1; column < mNumColumns; ++column)
        out += ",?";
    out += ')';
}

SQLiteSession::KeptStatement SQLiteDatabase::GetWriteStatement() const
{
    return GetKeptStatement(mWriteStatement, [this] {
        std::string sql;
        CreateWriteCommand(sql);
        return sql;
    });
}

long long SQLiteDatabase::GetLastInsertID() const
{
    // SQLite keeps this value per connection, not per table, so it has to be read right after the
    // insert, before another insert on the same session.
    return GetSession().GetLastInsertRowId();
}

void SQLiteDatabase::GetIdsLikeKeyPrefix(SparseSet<long long>& out, int column, const std::string& prefix) const
{
    const ColumnDescriptor* descriptor = GetColumnDescriptor(column);
    // A column without description leaves out as it was; otherwise its old content is replaced.
    if (descriptor == nullptr)
        return;
    out.Clear();
    // GLOB is case-sensitive and can use an index; its pattern ends at a NUL character, so
    // the byte comparison keeps the match exact for any prefix (an empty prefix needs none:
    // SQLite's substr of an empty text is NULL).
    const std::string name = descriptor->MakeIdentifier();
    std::string sql;
    sql.reserve(128);
    sql = "SELECT rowid FROM " + mTableIdentifier + " WHERE " + name + " GLOB ?";
    SQLiteSession::Parameters parameters{MakeGlobPrefixPattern(prefix)};
    if (!prefix.empty())
    {
        // As a BLOB the text is measured in bytes, which matches prefix.size(): a prefix of one
        // accented letter in UTF-8 is compared over 2 bytes, not 2 characters.
        sql += " AND substr(CAST(" + name + " AS BLOB),1,";
        SQLiteUtil::AppendDecimal(sql, static_cast<long long>(prefix.size()));
        sql += ")=CAST(? AS BLOB)";
        parameters.emplace_back(prefix);
    }
    sql += " ORDER BY rowid";
    GetSession().ExecuteInto(sql, out, parameters);
}

int SQLiteDatabase::GetNumUniqueValues(const SparseSet<long long>& rows, int column) const
{
    const ColumnDescriptor& descriptor = GetRequiredColumn(column);
    std::vector<std::string> terms;
    std::string ids;
    for (int i = 0; i < rows.GetNumRanges(); ++i)
    {
        const Range<long long> run = rows.GetRange(i);
        // Subtracted as unsigned, because the length of a very wide run could overflow a signed
        // number.
        const unsigned long long length = static_cast<unsigned long long>(run.GetEnd()) -
                                          static_cast<unsigned long long>(run.GetStart());
        // With a threshold of 4, the run 5 to 8 becomes "rowid BETWEEN 5 AND 8" and the run 12 to
        // 13 goes into the list "rowid IN(12,13)". A threshold of 0 or less makes every run a
        // BETWEEN. The end of a run is exclusive, hence the minus one.
        if (mRangeThreshold <= 0 || length >= static_cast<unsigned long long>(mRangeThreshold))
        {
            std::string term = "rowid BETWEEN ";
            SQLiteUtil::AppendDecimal(term, run.GetStart());
            term += " AND ";
            SQLiteUtil::AppendDecimal(term, run.GetEnd() - 1);
            terms.push_back(std::move(term));
            continue;
        }
        for (long long id = run.GetStart(); id < run.GetEnd(); ++id)
        {
            if (!ids.empty())
                ids += ',';
            SQLiteUtil::AppendDecimal(ids, id);
        }
    }
    // An empty set yields "rowid IN()", which SQLite accepts and which matches no row, so the
    // count is 0. It also gives AppendOrTree the one term it needs.
    if (!ids.empty() || terms.empty())
        terms.insert(terms.begin(), "rowid IN(" + ids + ")");
    // COUNT(DISTINCT) leaves out NULL, so rows without a value do not add to the result.
    std::string sql = "SELECT COUNT(DISTINCT " + descriptor.MakeIdentifier() + ") FROM " + mTableName + " WHERE ";
    AppendOrTree(sql, terms, 0, terms.size());
    int count = 0;
    GetSession().ExecuteInto(sql, count);
    return count;
}

void SQLiteDatabase::UpdateRecords(const SparseSet<long long>& rows, const std::map<int, Poco::Dynamic::Var>& values)
{
    // Without values the statement would have an empty SET list, which is not valid SQL.
    if (rows.IsEmpty() || values.empty())
        return;
    std::string sql;
    sql.reserve(256);
    sql = "UPDATE " + mTableIdentifier + " SET ";
    SQLiteSession::Parameters parameters;
    // Each pass adds one "?" and one parameter, which keeps the two in step and lets an empty
    // parameter list mark the first column. A value that cannot be converted throws here, before
    // any row is changed.
    for (const auto& entry : values)
    {
        const ColumnDescriptor& column = GetRequiredColumn(entry.first);
        const Poco::Dynamic::Var& value = entry.second;
        if (!parameters.empty())
            sql += ',';
        sql += column.MakeIdentifier() + "=?";
        // Handled apart because POCO converts a bool to the text "true" or "false"; a text column
        // is to hold "1" or "0", in line with the number columns.
        if (value.type() == typeid(bool))
        {
            const long long flag = value.extract<bool>() ? 1 : 0;
            if (column.type == ColumnTypeVarchar)
                parameters.emplace_back(std::to_string(flag));
            else
                parameters.emplace_back(flag);
        }
        else if (column.type == ColumnTypeVarchar)
        {
            parameters.emplace_back(value.convert<std::string>());
        }
        else
        {
            parameters.emplace_back(static_cast<long long>(value.convert<Poco::Int64>()));
        }
    }
    // Listeners are not told about updates here, unlike in DeleteRecords.
    GetSession().ExecuteForRows(sql, SQLiteSession::Extraction(), rows, mRangeThreshold, mListBatchSize, parameters);
}

void SQLiteDatabase::DeleteRecords(const SparseSet<long long>& rows)
{
    // The text has no condition of its own; the rows are handed over separately, and a failure
    // here leaves the listeners uncalled.
    GetSession().ExecuteForRows("DELETE FROM " + mTableIdentifier, SQLiteSession::Extraction(), rows,
                                mRangeThreshold, mListBatchSize);
    // A copy, so that a listener that changes the caller's set does not change what the next
    // listener gets. It holds the ids that were asked for, including those that had no row.
    const SparseSet<long long> deleted = rows;
    mListeners.Call(&Listener::SQLiteDatabaseRecordsDeleted, this, deleted);
}

} // namespace Calliven
