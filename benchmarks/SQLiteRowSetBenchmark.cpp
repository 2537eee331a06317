// UpdateRecords and DeleteRecords of the table layer over a 100,000-row set of short and long
// runs (one transaction each) in a 200,000-row table, against the sqlite3 shell running the
// very statements our calls ran (taken from SQLite's statement trace) in one transaction on a
// copy of the same file. One run; the figures are printed with their ratio (goal <= 2).
#include "Database/SQLiteDatabase.h"

#include <Poco/Data/SQLite/Utility.h>
#include <Poco/File.h>
#include <Poco/TemporaryFile.h>

#include "BenchmarkTiming.h"

#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace
{
using BenchmarkTiming::Seconds;
using BenchmarkTiming::TimeCommand;
using Calliven::SQLiteDatabase;

// Schema for the benchmark table. A column is known by its position in mColumns, so the order
// there has to agree with the 2 in mIndex and with the 3 and 2 that the benchmark hands to
// UpdateRecords.
class BenchTable : public SQLiteDatabase
{
public:
    BenchTable() : SQLiteDatabase("Sounds", 10, 100) {}
    int GetNumColumns() const override { return int(mColumns.size()); }
    const ColumnDescriptor* GetColumnDescriptor(int c) const override
    {
        // The range test comes before the cast to size_t, so a negative or too large c gives
        // nullptr and not a read outside the vector.
        return c >= 0 && c < GetNumColumns() ? &mColumns[size_t(c)] : nullptr;
    }
    int GetNumIndices() const override { return 1; }
    const IndexDescriptor* GetIndexDescriptor(int i) const override { return i == 0 ? &mIndex : nullptr; }

private:
    std::vector<ColumnDescriptor> mColumns = {
        {"ID", ColumnTypeInteger, ColumnFlagPrimaryKey | ColumnFlagAutoIncrement},
        {"Key", ColumnTypeVarchar, 0},
        {"Name", ColumnTypeVarchar, ColumnFlagKeywordSearchable},
        {"Rating", ColumnTypeInteger, 0},
    };
    IndexDescriptor mIndex = {"Name", {{2, 0}}};
};

int CollectStatement(unsigned type, void* context, void* statement, void*)
{
    if (type == SQLITE_TRACE_STMT)
    {
        // The expanded text has the bound values written into it, so the shell can run it without
        // any bindings. SQLite allocates the string; it is copied into the vector and must then be
        // given back with sqlite3_free.
        char* text = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
        static_cast<std::vector<std::string>*>(context)->push_back(text);
        sqlite3_free(text);
    }
    return 0;
}

// Runs BEGIN, the statements and COMMIT through the sqlite3 shell on file; wall time.
double RunShell(const std::string& file, const std::vector<std::string>& statements, const std::string& script)
{
    {
        // The inner scope closes the stream, which flushes the script to disk before the shell
        // reads it.
        std::ofstream out(script);
        out << "BEGIN;\n";
        // The trace also holds statements such as the transaction's own. Only texts that begin
        // with UPDATE or DELETE are kept, since the script brings its own BEGIN and COMMIT.
        for (const std::string& statement : statements)
            if (statement.rfind("UPDATE", 0) == 0 || statement.rfind("DELETE", 0) == 0)
                out << statement << ";\n";
        out << "COMMIT;\n";
    }
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(("sqlite3 '" + file + "' < '" + script + "'").c_str());
    const double seconds = Seconds(start);
    // A failed shell run gives -1, which turns the ratio negative: 0.5 s of ours would print as
    // -0.50.
    return status == 0 ? seconds : -1.0;
}

void BM_UpdateAndDeleteRowSet(benchmark::State& state)
{
    Poco::TemporaryFile folder;
    folder.createDirectories();
    const std::string ours = folder.path() + "/ours.db";
    const std::string theirs = folder.path() + "/theirs.db";
    {
        // The scope ends the transaction and then the table before the file is copied, so both
        // databases start with the same rows.
        BenchTable table;
        table.OpenTable(ours, false, true);
        SQLiteDatabase::ScopedTransaction fill(&table);
        // ID is left out, so SQLite numbers the rows of the new table from 1 to 200000, which the
        // row set below relies on. Ratings are 0 to 4, so the later update to 7 changes every row
        // it touches.
        table.GetSession().Execute(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000) "
            "INSERT INTO Sounds(Key, Name, Rating) SELECT 'key' || i, 'Sound ' || i, i % 5 FROM n");
        fill.mCommit = true;
    }
    Poco::File(ours).copyTo(theirs);

    // 1000 blocks of ten short runs (3 ids) and one long run (70 ids): 100,000 ids.
    Calliven::SparseSet<long long> rows;
    long long next = 1;
    // Ranges exclude their end. The first block holds 1-3, 5-7 and so on to 37-39, then 41-110,
    // and the next block starts at 112. The one-id gaps keep runs from merging. The last id is
    // 110999, well inside the table.
    for (int block = 0; block < 1000; ++block)
    {
        for (int shortRun = 0; shortRun < 10; ++shortRun, next += 4)
            rows.AddRange({next, next + 3});
        rows.AddRange({next, next + 70});
        next += 71;
    }

    BenchTable table;
    table.OpenTable(ours, false, true);
    std::vector<std::string> updates, deletes;
    sqlite3* handle = Poco::Data::SQLite::Utility::dbHandle(table.GetSession().GetPocoSession());
    double updateSeconds = 0, deleteSeconds = 0;
    for (auto _ : state)
    {
        // Tracing is set up before the clock starts, but collecting the texts runs inside our
        // timed part and counts towards our figure.
        sqlite3_trace_v2(handle, SQLITE_TRACE_STMT, CollectStatement, &updates);
        auto start = std::chrono::steady_clock::now();
        {
            // The transaction ends with this scope, before the time is taken, so the commit is
            // measured as it is in the shell's script.
            SQLiteDatabase::ScopedTransaction transaction(&table);
            table.UpdateRecords(rows, {{3, Poco::Dynamic::Var(7)}, {2, Poco::Dynamic::Var(std::string("Updated"))}});
            transaction.mCommit = true;
        }
        updateSeconds = Seconds(start);
        // A connection has one trace callback, so this replaces the former one and sends the
        // deletes to their own vector.
        sqlite3_trace_v2(handle, SQLITE_TRACE_STMT, CollectStatement, &deletes);
        start = std::chrono::steady_clock::now();
        {
            SQLiteDatabase::ScopedTransaction transaction(&table);
            table.DeleteRecords(rows);
            transaction.mCommit = true;
        }
        deleteSeconds = Seconds(start);
        // Tracing must stop here: the vectors are destroyed before the table, whose closing could
        // otherwise still write to them.
        sqlite3_trace_v2(handle, 0, nullptr, nullptr);
    }
    // The copy gets the updates first and then the deletes, the same order as ours, so both delete
    // rows that were already updated.
    const double shellUpdate = RunShell(theirs, updates, folder.path() + "/update.sql");
    const double shellDelete = RunShell(theirs, deletes, folder.path() + "/delete.sql");
    std::printf("UpdateRecords %.3f s, sqlite3 shell %.3f s, ratio %.2f (goal <= 2)\n", updateSeconds, shellUpdate,
                updateSeconds / shellUpdate);
    std::printf("DeleteRecords %.3f s, sqlite3 shell %.3f s, ratio %.2f (goal <= 2)\n", deleteSeconds, shellDelete,
                deleteSeconds / shellDelete);
    state.counters["update_ratio"] = updateSeconds / shellUpdate;
    state.counters["delete_ratio"] = deleteSeconds / shellDelete;
}
// One iteration only: a second would find the rows deleted and append to the collected statements.
BENCHMARK(BM_UpdateAndDeleteRowSet)->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
