// Test table, statement trace and sqlite3 shell runner of the database tests.
#include "DatabaseTestSupport.h"

#include <Poco/Data/SQLite/Utility.h>

#include <array>
#include <cstdio>
#include <stdexcept>

namespace DatabaseTestSupport
{
using Calliven::SQLiteDatabase;

// Gives the database tests a small table to work on, hooks on a session's raw SQLite connection
// and a look at the file from another process. StatementTrace and CommitRefusal hand their own
// address to SQLite in the constructor, get it back as the context of a static callback and
// withdraw it in the destructor, so the connection must outlive them. RunShell quotes its two
// arguments and leaves the running to RunCommand; as a separate process it sees only what has been
// committed to the file.
std::vector<SQLiteDatabase::ColumnDescriptor> GetTestColumns()
{
    return {
        {"ID", SQLiteDatabase::ColumnTypeInteger, SQLiteDatabase::ColumnFlagPrimaryKey | SQLiteDatabase::ColumnFlagAutoIncrement},
        {"Key", SQLiteDatabase::ColumnTypeVarchar, 0},
        {"Kind", SQLiteDatabase::ColumnTypeInteger, 0},
        {"Name", SQLiteDatabase::ColumnTypeVarchar, SQLiteDatabase::ColumnFlagKeywordSearchable},
        {"Tag", SQLiteDatabase::ColumnTypeVarchar, SQLiteDatabase::ColumnFlagKeywordSearchable},
        {"Rating", SQLiteDatabase::ColumnTypeInteger, 0},
    };
}

TestTable::TestTable(std::vector<ColumnDescriptor> columns, int rangeThreshold, int listBatchSize)
    : SQLiteDatabase("Sounds", rangeThreshold, listBatchSize), mColumns(std::move(columns)),
      mIndices{{"Name", {{ColumnName, 0}}}}
{
}

const SQLiteDatabase::ColumnDescriptor* TestTable::GetColumnDescriptor(int column) const
{
    // The range is checked before the conversion to size_t, which would turn -1 into a huge index.
    // Null means that no such column exists.
    return column >= 0 && column < int(mColumns.size()) ? &mColumns[size_t(column)] : nullptr;
}

const SQLiteDatabase::IndexDescriptor* TestTable::GetIndexDescriptor(int index) const
{
    return index >= 0 && index < int(mIndices.size()) ? &mIndices[size_t(index)] : nullptr;
}

StatementTrace::StatementTrace(const Calliven::SQLiteSession& session)
    : mHandle(Poco::Data::SQLite::Utility::dbHandle(session.GetPocoSession()))
{
    // SQLite holds one trace callback per connection: a second StatementTrace on the same session
    // replaces the first, and destroying either one ends the tracing.
    sqlite3_trace_v2(mHandle, SQLITE_TRACE_STMT, &StatementTrace::Callback, this);
}

StatementTrace::~StatementTrace()
{
    sqlite3_trace_v2(mHandle, 0, nullptr, nullptr);
}

int StatementTrace::Callback(unsigned type, void* context, void* statement, void*)
{
    if (type != SQLITE_TRACE_STMT)
        return 0;
    auto* trace = static_cast<StatementTrace*>(context);
    // The expanded text is allocated by SQLite and is null when memory or its length limit does
    // not suffice; sqlite3_free accepts null too.
    char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
    std::lock_guard<std::mutex> lock(trace->mMutex);
    trace->mStatements.emplace_back(expanded != nullptr ? expanded : "<not expanded>");
    sqlite3_free(expanded);
    return 0;
}

std::vector<std::string> StatementTrace::GetStatements() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mStatements;
}

std::vector<std::string> StatementTrace::GetStatementsBeginningWith(const std::string& prefix) const
{
    std::vector<std::string> out;
    // Works on the copy that GetStatements takes under the lock. Locking mMutex here as well would
    // deadlock, since it is not recursive.
    for (const std::string& statement : GetStatements())
        if (statement.compare(0, prefix.size(), prefix) == 0)
            out.push_back(statement);
    return out;
}

void StatementTrace::Clear()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mStatements.clear();
}

CommitRefusal::CommitRefusal(const Calliven::SQLiteSession& session, std::function<void()> atCommit)
    : mHandle(Poco::Data::SQLite::Utility::dbHandle(session.GetPocoSession())), mAtCommit(std::move(atCommit))
{
    // The commit hook, too, is a single slot per connection.
    sqlite3_commit_hook(mHandle, &CommitRefusal::Callback, this);
}

CommitRefusal::~CommitRefusal()
{
    sqlite3_commit_hook(mHandle, nullptr, nullptr);
}

int CommitRefusal::Callback(void* context)
{
    auto* refusal = static_cast<CommitRefusal*>(context);
    // Counted before mAtCommit runs, so the function already sees this refusal in GetNumRefused.
    ++refusal->mNumRefused;
    if (refusal->mAtCommit)
        refusal->mAtCommit();
    return 1; // the commit becomes a rollback
}

namespace
{
std::string Quote(const std::string& text)
{
    std::string quoted = "'";
    // Inside single quotes the shell has no escape, so a quote closes the text, adds an escaped
    // quote and opens it again: O'Brien becomes 'O'\''Brien'.
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}
} // namespace

std::string RunShell(const std::string& file, const std::string& command)
{
    return RunCommand("sqlite3 " + Quote(file) + " " + Quote(command) + " 2>&1");
}

std::string RunCommand(const std::string& line)
{
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr)
        throw std::runtime_error("cannot start " + line);
    std::string output;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        output.append(buffer.data(), n);
    ::pclose(pipe);
    return output;
}

TestRecord MakeRecord(const std::string& key, const std::string& name, long long kind)
{
    // mId stays 0, which the type handler binds as NULL, so the table assigns the id.
    TestRecord record;
    record.key = key;
    record.name = name;
    record.kind = kind;
    record.tag = "Tag";
    record.rating = 3;
    return record;
}
} // namespace DatabaseTestSupport
