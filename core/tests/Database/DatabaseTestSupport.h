// Test support of the database tests: a small described table (6 columns, one index) with its
// record type and POCO type handler, a trace of the statements a session runs (as SQLite
// expands them, bound values written as literals), and the sqlite3 shell on a file.
#pragma once

#include "Database/SQLiteDatabase.h"

#include <Poco/Data/TypeHandler.h>

#include <sqlite3.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace DatabaseTestSupport
{
struct TestRecord
{
    long long mId = 0;
    std::string key;
    long long kind = 0;
    std::string name;
    std::string tag;
    long long rating = 0;

    long long id() const { return mId; }
    bool operator==(const TestRecord& o) const
    {
        return mId == o.mId && key == o.key && kind == o.kind && name == o.name && tag == o.tag && rating == o.rating;
    }
};

enum TestColumn
{
    ColumnID = 0,
    ColumnKey,
    ColumnKind,
    ColumnName, // keyword-searchable, indexed as "Name"
    ColumnTag,
    ColumnRating,
    NumTestColumns
};

// The described columns of the test table; tests pass shorter or altered lists to stand for
// older stored layouts.
std::vector<Calliven::SQLiteDatabase::ColumnDescriptor> GetTestColumns();

class TestTable : public Calliven::SQLiteDatabase
{
public:
    explicit TestTable(std::vector<ColumnDescriptor> columns = GetTestColumns(), int rangeThreshold = 10,
                       int listBatchSize = 100);

    int GetNumColumns() const override { return int(mColumns.size()); }
    const ColumnDescriptor* GetColumnDescriptor(int column) const override;
    int GetNumIndices() const override { return int(mIndices.size()); }
    const IndexDescriptor* GetIndexDescriptor(int index) const override;

private:
    std::vector<ColumnDescriptor> mColumns;
    std::vector<IndexDescriptor> mIndices;
};

// Records every statement run on a session while it lives, with bound values expanded.
class StatementTrace
{
public:
    explicit StatementTrace(const Calliven::SQLiteSession& session);
    ~StatementTrace();
    std::vector<std::string> GetStatements() const;
    // The statements that begin with prefix.
    std::vector<std::string> GetStatementsBeginningWith(const std::string& prefix) const;
    void Clear();

private:
    static int Callback(unsigned type, void* context, void* statement, void* text);
    sqlite3* mHandle;
    mutable std::mutex mMutex;
    std::vector<std::string> mStatements;
};

// While it lives, every commit on the session fails (SQLite turns it into a rollback) after
// running atCommit, which may look at the files as they stand at that moment.
class CommitRefusal
{
public:
    explicit CommitRefusal(const Calliven::SQLiteSession& session, std::function<void()> atCommit = {});
    ~CommitRefusal();
    int GetNumRefused() const { return mNumRefused; }

private:
    static int Callback(void* context);
    sqlite3* mHandle;
    std::function<void()> mAtCommit;
    int mNumRefused = 0;
};

// Output of `sqlite3 <file> <command>` (standard output and error).
std::string RunShell(const std::string& file, const std::string& command);
// Standard output of a shell command line.
std::string RunCommand(const std::string& line);

TestRecord MakeRecord(const std::string& key, const std::string& name, long long kind = 1);
} // namespace DatabaseTestSupport

namespace Poco
{
namespace Data
{
template <>
class TypeHandler<DatabaseTestSupport::TestRecord> : public AbstractTypeHandler
{
public:
    using Record = DatabaseTestSupport::TestRecord;
    static std::size_t size() { return 6u; }
    static void bind(std::size_t pos, const Record& r, AbstractBinder::Ptr binder, AbstractBinder::Direction dir)
    {
        if (r.mId == 0)
            binder->bind(pos++, Poco::Data::Keywords::null, dir); // a new row: AUTOINCREMENT
        else
            TypeHandler<long long>::bind(pos++, r.mId, binder, dir);
        TypeHandler<std::string>::bind(pos++, r.key, binder, dir);
        TypeHandler<long long>::bind(pos++, r.kind, binder, dir);
        TypeHandler<std::string>::bind(pos++, r.name, binder, dir);
        TypeHandler<std::string>::bind(pos++, r.tag, binder, dir);
        TypeHandler<long long>::bind(pos++, r.rating, binder, dir);
    }
    static void extract(std::size_t pos, Record& r, const Record& d, AbstractExtractor::Ptr extractor)
    {
        TypeHandler<long long>::extract(pos++, r.mId, d.mId, extractor);
        TypeHandler<std::string>::extract(pos++, r.key, d.key, extractor);
        TypeHandler<long long>::extract(pos++, r.kind, d.kind, extractor);
        TypeHandler<std::string>::extract(pos++, r.name, d.name, extractor);
        TypeHandler<std::string>::extract(pos++, r.tag, d.tag, extractor);
        TypeHandler<long long>::extract(pos++, r.rating, d.rating, extractor);
    }
    static void prepare(std::size_t pos, const Record& r, AbstractPreparator::Ptr preparator)
    {
        TypeHandler<long long>::prepare(pos++, r.mId, preparator);
        TypeHandler<std::string>::prepare(pos++, r.key, preparator);
        TypeHandler<long long>::prepare(pos++, r.kind, preparator);
        TypeHandler<std::string>::prepare(pos++, r.name, preparator);
        TypeHandler<std::string>::prepare(pos++, r.tag, preparator);
        TypeHandler<long long>::prepare(pos++, r.rating, preparator);
    }
};
} // namespace Data
} // namespace Poco
