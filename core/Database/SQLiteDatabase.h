// Calliven::SQLiteDatabase: one SQLite table as an object. A subclass describes the columns
// and indexes; the table binds itself to the shared session of its file (SQLiteSession),
// creates or upgrades the stored table, writes and reads whole records through the record
// type's POCO type handler (a row write through a statement the table keeps, bound with
// SQLite's own calls where the handler offers them), reads fields, distinct values and ids
// by key, updates and deletes row sets, and tells its listeners about written and deleted rows.
//
// SQL: table and column names come only from the descriptions; text keys, prefixes and
// updated values are bound parameters; integers (row ids, type numbers) are written in
// decimal. SQL errors are POCO's SQLite exceptions and pass to the caller; operations that
// need a column refuse a number without a descriptor (see each operation).
//
// Threads: any thread. Statements share the file's session and its lock (SQLiteSession);
// listeners are called on the thread that changed the rows, after its statements ran.
#pragma once

#include "Database/SQLiteSession.h"
#include "Database/SQLiteUtil.h"
#include "Util/ListenerList.h"
#include "Util/Range.h"
#include "Util/SparseSet.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>

#include <atomic>
#include <exception>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

namespace Calliven
{
class SQLiteDatabase
{
public:
    enum ColumnType
    {
        ColumnTypeInteger = 0, // "INTEGER"
        ColumnTypeVarchar = 1  // "VARCHAR"
    };
    enum ColumnFlags
    {
        ColumnFlagKeywordSearchable = 1, // searched by keyword, indexed case-insensitively
        ColumnFlagPrimaryKey = 2,
        ColumnFlagAutoIncrement = 4
    };
    enum IndexColumnFlags
    {
        IndexColumnDescending = 1
    };

    struct ColumnDescriptor
    {
        std::string name;
        int type = ColumnTypeInteger;
        int flags = 0;

        // name + " INTEGER"/" VARCHAR" + " PRIMARY KEY" + " AUTOINCREMENT" as flagged.
        void AppendDefinition(std::string& sql) const;
        std::string MakeIdentifier() const { return name; }
        // True when the definition begins with text (one column of a stored CREATE statement).
        bool Defines(const std::string& text) const;
    };

    struct IndexColumn
    {
        int column = 0;
        int flags = 0;
    };

    struct IndexDescriptor
    {
        std::string name; // base name, without "_"
        std::vector<IndexColumn> columns;
    };

    // Row-change observers; called synchronously on the changing thread (ListenerList).
    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void SQLiteDatabaseRecordsAdded(SQLiteDatabase*, const SparseSet<long long>&) {}
        virtual void SQLiteDatabaseRecordsChanged(SQLiteDatabase*, const SparseSet<long long>&) {}
        virtual void SQLiteDatabaseRecordsDeleted(SQLiteDatabase*, const SparseSet<long long>&) {}
    };

    // One transaction of the table's session on the calling thread: begun by the constructor
    // (which raises when it cannot begin), committed at the end when mCommit is set, rolled
    // back otherwise. End() ends it early and tells whether the work was committed; the
    // destructor ends it when End() was not called and never raises: a failed commit is rolled
    // back and logged ("Calliven.SQLite").
    class ScopedTransaction
    {
    public:
        explicit ScopedTransaction(SQLiteDatabase* database);
        virtual ~ScopedTransaction();
        ScopedTransaction(const ScopedTransaction&) = delete;
        ScopedTransaction& operator=(const ScopedTransaction&) = delete;

        // Ends the transaction (once; later calls repeat the answer): true when committed.
        bool End();
        bool IsCommitted() const { return mCommitted; }
        // The error of an End that failed (null otherwise), to tell the user why.
        std::exception_ptr GetFailure() const { return mFailure; }

        bool mCommit = false;

    private:
        SQLiteDatabase* mDatabase;
        bool mEnded = false;
        bool mCommitted = false;
        std::exception_ptr mFailure;
    };

    // tableName is the system's own identifier; the thresholds steer row-set batching.
    SQLiteDatabase(std::string tableName, int rangeThreshold, int listBatchSize);
    virtual ~SQLiteDatabase();
    SQLiteDatabase(const SQLiteDatabase&) = delete;
    SQLiteDatabase& operator=(const SQLiteDatabase&) = delete;

    virtual int GetNumColumns() const = 0;
    // Null for a number that names no column.
    virtual const ColumnDescriptor* GetColumnDescriptor(int column) const = 0;
    virtual int GetNumIndices() const = 0;
    // Null for a number that names no index.
    virtual const IndexDescriptor* GetIndexDescriptor(int index) const = 0;

    // --- Schema ---------------------------------------------------------------------------
    // Binds the table to the file's session (releasing the one held before), then drops and
    // creates the table when drop is set, else upgrades it: columns added at the end are
    // added in place. A table stored in another spelling is compared with its description by
    // meaning: each column's name (in any case), its type's SQLite affinity (so "varchar",
    // "TEXT" or "VARCHAR(36) NOT NULL" all stand for VARCHAR) and whether it is the row-id
    // key; one that matches is rewritten as described with all its rows. A stored table that
    // cannot be used is never dropped: it is renamed aside with its rows and indexes, a new
    // table is created, and GetSetAsideProblem says where the rows are (also logged as an
    // error). Reads the AUTOINCREMENT sequence.
    void OpenTable(const std::string& path, bool drop, bool createIndexes);
    void CreateTable(bool createIndexes);
    // False when there is no stored table to use: it is missing, or its columns cannot stand
    // for the described ones and it was renamed aside.
    bool UpdateTable(bool createIndexes);
    // Why the last OpenTable set the stored table aside, naming the table that now holds its
    // rows; empty when it did not.
    const std::string& GetSetAsideProblem() const { return mSetAsideProblem; }
    // The name the stored table was set aside under by the last OpenTable, or empty.
    const std::string& GetSetAsideTableName() const { return mSetAsideTableName; }
    void InsertNewColumns(unsigned first);
    // Creates every described index that has no stored index of its base name.
    void CreateDefaultIndices();
    void GetIndexNames(std::vector<std::string>& out);
    // Creates index i as <name>_<32 hex digits>; nothing when i names no index. Raises
    // Poco::InvalidArgumentException when the index names a column without a descriptor.
    void CreateIndex(int index);
    void GetAllKeywordSearchableColumns(std::vector<std::string>& out) const;

    // --- A new file -----------------------------------------------------------------------
    // The steps of MakeNewFile, in order: the hidden file made (empty), the table created in
    // it (not committed), the file built and closed, flushed, renamed into place, its folder
    // flushed.
    enum class NewFileStep
    {
        Made,
        TableCreated,
        Built,
        Flushed,
        Placed,
        FolderFlushed,
    };
    // Called on the making thread as MakeNewFile reaches each step; none unless a test sets
    // one (before any file is made), to stop its process there.
    static void (*sNewFileStepHook)(NewFileStep step);
    enum class NewFileResult
    {
        Made,    // the file is at its path, whole, and its name is on disk
        Exists,  // an entry was at the path already (another maker's file included)
        NotMade, // the file could not be built or placed (cause logged); nothing was left
    };
    // Makes the file name in the open folder folderFd (path: the same file by its path) holding
    // this table, with its indexes when createIndexes, in WAL mode, whole or not at all: it is
    // built under a hidden name of its own beside it (".<name>.<32 hex digits>.new", made with
    // O_EXCL) without journal or flush, flushed once, renamed to name only while nothing is
    // there (RENAME_NOREPLACE: of two makers one places its file, the other removes its own)
    // and the folder flushed: two flushes where SQLite's own making of a file in WAL mode
    // flushes seven times. A crash leaves no file at name, or the whole one; at most a hidden
    // file beside it, which RemoveNewFilesLeft removes. Leaves the table bound to no file.
    // Raises std::system_error when the folder cannot be flushed after the file was placed.
    NewFileResult MakeNewFile(int folderFd, const std::string& path, bool createIndexes);
    // Removes from the folder every hidden file MakeNewFile of name left (and any journal of
    // one); the number removed. Only while no maker of that file can be working.
    static int RemoveNewFilesLeft(int folderFd, const std::string& name);

    // --- Rows -----------------------------------------------------------------------------
    // INSERT OR REPLACE of the record; a record with id 0 becomes a new row. Sends
    // records-added (id 0, and the sequence becomes the new id) or records-changed with the
    // written row. The write and the read of its row id hold the session together. A record
    // whose id, given or new, is 2^63 - 1 raises Poco::RangeException without a notification
    // (SQLiteSession::CheckRowId); a given one is not written.
    template <typename Record>
    void WriteRecord(const Record& record)
    {
        SQLiteSession::CheckRowId(record.id());
        SQLiteSession& session = GetSession();
        long long id = 0;
        {
            auto lock = session.Lock();
            session.ExecuteUsingKept(GetWriteStatement(), record);
            id = GetLastInsertID();
        }
        SQLiteSession::CheckRowId(id);
        SparseSet<long long> rows;
        rows.AddRange({id, id + 1});
        if (record.id() == 0)
        {
            mSequence = id;
            mListeners.Call(&Listener::SQLiteDatabaseRecordsAdded, this, rows);
        }
        else
        {
            mListeners.Call(&Listener::SQLiteDatabaseRecordsChanged, this, rows);
        }
    }

    // The first row whose key column equals key into out; false (out untouched) when there is
    // none or the key column has no descriptor.
    template <typename Key, typename Record>
    bool ReadRecordWithKey(int keyColumn, const Key& key, Record& out) const
    {
        const ColumnDescriptor* column = GetColumnDescriptor(keyColumn);
        if (column == nullptr)
            return false;
        std::string sql;
        sql.reserve(64);
        sql = "SELECT * FROM " + mTableIdentifier + " WHERE " + column->MakeIdentifier();
        SQLiteSession::Parameters parameters;
        AppendKeyCondition(sql, parameters, key);
        std::vector<Record> records;
        GetSession().ExecuteIntoKept(sql, records, parameters);
        if (records.empty())
            return false;
        out = records.front();
        return true;
    }

    // The rows of the run / set into out (replaced), in execution order of the batches.
    template <typename Record>
    bool ReadRecords(const Range<long long>& run, std::vector<Record>& out) const
    {
        out.clear();
        return GetSession().ExecuteForRows("SELECT * FROM " + mTableIdentifier,
                                           Poco::Data::Keywords::into(out), run);
    }
    template <typename Record>
    bool ReadRecords(const SparseSet<long long>& rows, std::vector<Record>& out) const
    {
        out.clear();
        return GetSession().ExecuteForRows("SELECT * FROM " + mTableIdentifier,
                                           Poco::Data::Keywords::into(out), rows,
                                           mRangeThreshold, mListBatchSize);
    }

    // SELECT value column WHERE key column = key [ORDER BY order column] [LIMIT limit] into
    // out (a single value keeps its value when no row matches; a vector is replaced). Nothing
    // when a column (or a non-zero order column) has no descriptor.
    template <typename Key, typename Out>
    void GetSingleFieldWithKey(int keyColumn, Key key, int valueColumn, Out& out,
                               int orderColumn = 0, int limit = 0) const
    {
        const ColumnDescriptor* keyDescriptor = GetColumnDescriptor(keyColumn);
        const ColumnDescriptor* valueDescriptor = GetColumnDescriptor(valueColumn);
        const ColumnDescriptor* orderDescriptor = orderColumn != 0 ? GetColumnDescriptor(orderColumn) : nullptr;
        if (keyDescriptor == nullptr || valueDescriptor == nullptr || (orderColumn != 0 && orderDescriptor == nullptr))
            return;
        std::string sql;
        sql.reserve(64);
        sql = "SELECT " + valueDescriptor->MakeIdentifier() + " FROM " + mTableIdentifier + " WHERE " +
              keyDescriptor->MakeIdentifier();
        SQLiteSession::Parameters parameters;
        AppendKeyCondition(sql, parameters, key);
        if (orderDescriptor != nullptr)
            sql += " ORDER BY " + orderDescriptor->MakeIdentifier();
        if (limit != 0)
        {
            sql += " LIMIT ";
            SQLiteUtil::AppendDecimal(sql, limit);
        }
        ExecuteLookUp(sql, out, parameters);
    }

    // The first value (limit 1) into out; false and out untouched when there is none.
    template <typename Key>
    bool GetFirstMatchingFieldValue(int keyColumn, Key key, int valueColumn, std::string& out,
                                    int orderColumn = 0) const
    {
        std::vector<std::string> values;
        GetSingleFieldWithKey(keyColumn, key, valueColumn, values, orderColumn, 1);
        if (values.empty())
            return false;
        out = values.front();
        return true;
    }

    // The column's texts of the rows in the set (batch order; missing rows give nothing).
    // Nothing when the column has no descriptor.
    template <typename Out>
    void GetSingleFields(const SparseSet<long long>& rows, int column, Out& out) const
    {
        const ColumnDescriptor* descriptor = GetColumnDescriptor(column);
        if (descriptor == nullptr)
            return;
        out.clear();
        GetSession().ExecuteForRows("SELECT " + descriptor->MakeIdentifier() + " FROM " + mTableIdentifier,
                                    Poco::Data::Keywords::into(out), rows, mRangeThreshold, mListBatchSize);
    }

    // Distinct values of valueColumn in the rows whose keyColumn equals key, into out
    // (replaced). Nothing when a column has no descriptor.
    template <typename Key, typename Container>
    void GetUniqueValuesWithKey(int keyColumn, Key key, int valueColumn, Container& out) const
    {
        const ColumnDescriptor* keyDescriptor = GetColumnDescriptor(keyColumn);
        const ColumnDescriptor* valueDescriptor = GetColumnDescriptor(valueColumn);
        if (keyDescriptor == nullptr || valueDescriptor == nullptr)
            return;
        std::string sql = "SELECT DISTINCT " + valueDescriptor->MakeIdentifier() + " FROM " + mTableName +
                          " WHERE " + keyDescriptor->MakeIdentifier();
        SQLiteSession::Parameters parameters;
        AppendKeyCondition(sql, parameters, key);
        GetSession().ExecuteInto(sql, out, parameters);
    }

    template <typename Container>
    void GetUniqueValues(int column, Container& out) const
    {
        const ColumnDescriptor* descriptor = GetColumnDescriptor(column);
        if (descriptor == nullptr)
            return;
        GetSession().ExecuteInto("SELECT DISTINCT " + descriptor->MakeIdentifier() + " FROM " + mTableName, out);
    }

    // The ids of the rows whose column begins with prefix, compared byte for byte (case
    // sensitive; "%", "_", "*", "?" and "[" in prefix are plain characters), into out
    // (replaced). The connection's LIKE settings are left alone. Nothing when the column has
    // no descriptor.
    void GetIdsLikeKeyPrefix(SparseSet<long long>& out, int column, const std::string& prefix) const;

    // The number of distinct values of the column in the set's rows, in one statement
    // whose cost follows the rows that exist (long runs as BETWEEN). Raises
    // Poco::InvalidArgumentException for a column without a descriptor.
    int GetNumUniqueValues(const SparseSet<long long>& rows, int column) const;

    // Sets the columns to the values in every row of the set (values bound; booleans as 1 and
    // 0; integer columns take the value as a 64-bit integer). Nothing for an empty set or map.
    // Raises Poco::InvalidArgumentException for a column without a descriptor (nothing runs)
    // and POCO's conversion error for a value an integer column cannot hold.
    void UpdateRecords(const SparseSet<long long>& rows, const std::map<int, Poco::Dynamic::Var>& values);

    // Deletes the rows of the set and sends records-deleted with the set (also when empty).
    void DeleteRecords(const SparseSet<long long>& rows);

    // Appends "INSERT OR REPLACE INTO <table> VALUES(?,...)" with one "?" per column.
    void CreateWriteCommand(std::string& out) const;
    // The kept statement of CreateWriteCommand's text; call it under the session's Lock().
    SQLiteSession::KeptStatement GetWriteStatement() const;
    // last_insert_rowid() of the session; call it under the session's Lock().
    long long GetLastInsertID() const;

    void AddListener(Listener* listener) { mListeners.Add(listener); }
    void RemoveListener(Listener* listener) { mListeners.Remove(listener); }

    // The session of the table's file; OpenTable must have run.
    SQLiteSession& GetSession() const;
    // Releases the table's session handle (the file closes when no one else holds it).
    void ReleaseSession()
    {
        mSession.reset();
        ++mSessionNumber;
    }
    // True while the table is bound to a file (OpenTable ran and no release since).
    bool IsOpen() const { return static_cast<bool>(mSession); }
    const std::string& GetTableName() const { return mTableName; }
    int GetPrimaryKeyColumn() const { return mPrimaryKeyColumn; }
    long long GetSequence() const { return mSequence; }

protected:
    static void AppendKeyCondition(std::string& sql, SQLiteSession::Parameters& parameters,
                                   const std::string& key)
    {
        sql += "=?";
        parameters.emplace_back(key);
    }
    // A bound key keeps the statement's text the same for every key (a kept statement).
    template <typename Key, typename = std::enable_if_t<std::is_integral<Key>::value || std::is_enum<Key>::value>>
    static void AppendKeyCondition(std::string& sql, SQLiteSession::Parameters& parameters, Key key)
    {
        sql += "=?";
        parameters.emplace_back(static_cast<long long>(key));
    }
    // A look-up of one column: rows into a vector through a kept statement, else at once.
    template <typename T>
    void ExecuteLookUp(const std::string& sql, std::vector<T>& out, const SQLiteSession::Parameters& parameters) const
    {
        GetSession().ExecuteIntoKept(sql, out, parameters);
    }
    template <typename Out>
    void ExecuteLookUp(const std::string& sql, Out& out, const SQLiteSession::Parameters& parameters) const
    {
        GetSession().ExecuteInto(sql, out, parameters);
    }

    // A statement the table runs once per row (a row write, a look-up), kept by the session and
    // found here without building and looking up its text. It stands for the session and the
    // number of columns it was made with; a slot is read and set under the session's lock.
    struct KeptTableStatement
    {
        SQLiteSession::KeptStatement statement = nullptr;
        unsigned long long sessionNumber = 0;
        int numColumns = 0;
    };
    // The slot's statement, kept from the text makeSql() gives when the slot holds none for the
    // table's session and columns as they are now. Under the session's Lock().
    template <typename MakeSql>
    SQLiteSession::KeptStatement GetKeptStatement(KeptTableStatement& slot, MakeSql makeSql) const
    {
        if (slot.statement == nullptr || slot.sessionNumber != mSessionNumber ||
            slot.numColumns != mNumColumns)
        {
            slot.statement = GetSession().KeepStatement(makeSql());
            slot.sessionNumber = mSessionNumber;
            slot.numColumns = mNumColumns;
        }
        return slot.statement;
    }

    // The descriptor of a column that an operation needs; raises for an unknown number.
    const ColumnDescriptor& GetRequiredColumn(int column) const;
    // Renames the stored table to the first free "<table>_Unusable_<n>" and records why.
    void SetTableAside(const std::string& reason);
    // Replaces the stored table (its first numStoredColumns columns of the same meaning as
    // described) by one created as described, with every row; all or nothing.
    void RewriteTable(size_t numStoredColumns);
    // prefix + the first number n from 1 that no table or index of the file is named.
    std::string FindFreeTableName(const std::string& prefix) const;

    int mRangeThreshold;
    int mListBatchSize;
    SQLiteSession::Handle mSession;
    // Counts the sessions the table was bound to (OpenTable, ReleaseSession), so that a kept
    // statement of an earlier one is never run on the next.
    unsigned long long mSessionNumber = 1;
    mutable KeptTableStatement mWriteStatement;
    std::string mTableName;
    std::string mTableIdentifier;
    int mNumColumns = 0;
    int mPrimaryKeyColumn = -1;
    std::atomic<long long> mSequence{0};
    std::string mFilePath;
    std::string mSetAsideTableName;
    std::string mSetAsideProblem;
    ListenerList<Listener> mListeners;
};
} // namespace Calliven
