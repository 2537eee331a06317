// Writing 100,000 filled sound records in one transaction and 10,000 reads of a record by its
// UUID, through the sound table, against the sqlite3 shell running the same inserts (the
// statements our writes ran, taken from SQLite's trace in an untimed run, in one transaction)
// and the same lookups on another file. One run; the ratios are printed (goal <= 2).
#include "Database/SoundDatabase.h"
#include "Util/UuidUtil.h"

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
using Calliven::SoundDatabase;
using namespace VellProtocolMessage::SoundDatabase;

// The result lines below spell out 100,000 and 10,000 as text, so a change to either constant has
// to be made there too.
constexpr int kRecords = 100000;
// Should not exceed kRecords: the lookups step through the records by kRecords / kLookups, here
// 10, and a quotient of 0 would look up record 0 every time.
constexpr int kLookups = 10000;

// The zero-padded number fills the last 12 digits, so 42 ends in 000000000042. That makes 36
// characters plus the terminator, and the same i gives the same key for writing and for lookup.
Poco::UUID MakeUuid(int i)
{
    char text[37];
    std::snprintf(text, sizeof(text), "6ba7b810-9dad-11d1-80b4-%012d", i);
    return Poco::UUID(text);
}

Record MakeRecord(int i)
{
    Record record;
    record.set_data_type(DATA_TYPE_PROGRAM);
    auto& info = *record.mutable_info();
    Calliven::UuidUtil::CopyToBytes(MakeUuid(i), *info.mutable_uuid());
    info.set_name("Program " + std::to_string(i));
    info.set_original_file_path("/Library/Programs/" + std::to_string(i) + ".prog");
    info.add_genre("Jazz");
    info.add_instrument_main_category("Acoustic Piano");
    info.add_instrument_sub_category("Grand");
    info.set_author("Factory");
    info.set_created_unix_time(1700000000 + i);
    info.set_last_modified_unix_time(1700000000 + i);
    info.add_tag("Bright");
    info.add_tag("Soft");
    // Cycles through 0 to 5, so record 8 gets rating 2.
    info.set_rating(uint32_t(i % 6));
    info.set_collection_name("Factory Bank");
    info.set_index_in_collection(uint32_t(i));
    info.set_color_ahsv(0xFF00FF00U);
    info.set_note("A note");
    info.set_product("Synth");
    info.add_additional_type("Keys");
    return record;
}

// Trace callback whose context is the vector of statements. Keeping only texts that start with
// INSERT drops the transaction's own statements, since the script writes its own BEGIN and COMMIT.
int CollectStatement(unsigned type, void* context, void* statement, void*)
{
    if (type == SQLITE_TRACE_STMT)
    {
        // Bound values are expanded into literals, so the shell can run the text by itself. SQLite
        // allocates the string, hence sqlite3_free.
        char* text = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
        if (std::string(text).rfind("INSERT", 0) == 0)
            static_cast<std::vector<std::string>*>(context)->push_back(text);
        sqlite3_free(text);
    }
    return 0;
}

// The time includes starting the shell and parsing the script. A non-zero exit status gives -1.0,
// which shows up as a negative ratio.
double RunShellScript(const std::string& file, const std::string& script)
{
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(("sqlite3 '" + file + "' < '" + script + "' > /dev/null").c_str());
    return status == 0 ? Seconds(start) : -1.0;
}

void BM_WriteAndLookUpSoundRecords(benchmark::State& state)
{
    Poco::TemporaryFile folder;
    folder.createDirectories();
    const std::string traced = folder.path() + "/traced.db";
    const std::string ours = folder.path() + "/ours.db";
    const std::string theirs = folder.path() + "/theirs.db";
    std::vector<Record> records;
    records.reserve(kRecords);
    // Built up front so that filling the records is not part of the timed writes.
    for (int i = 0; i < kRecords; ++i)
        records.push_back(MakeRecord(i));

    // Untimed: the statements our writes run, for the shell.
    std::vector<std::string> inserts;
    {
        SoundDatabase table;
        table.OpenTable(traced, false, true);
        sqlite3* handle = Poco::Data::SQLite::Utility::dbHandle(table.GetSession().GetPocoSession());
        // Set after OpenTable, so statements run while opening are not collected.
        sqlite3_trace_v2(handle, SQLITE_TRACE_STMT, CollectStatement, &inserts);
        SoundDatabase::ScopedTransaction transaction(&table);
        for (const Record& record : records)
            table.WriteRecord(record);
        transaction.mCommit = true;
        transaction.End();
        sqlite3_trace_v2(handle, 0, nullptr, nullptr);
    }
    {
        SoundDatabase table;
        table.OpenTable(theirs, false, true); // the same empty table and indexes
    }
    {
        // Both streams close at the end of this block, which flushes the scripts to disk before
        // the shell reads them.
        std::ofstream out(folder.path() + "/inserts.sql");
        out << "BEGIN;\n";
        for (const std::string& insert : inserts)
            out << insert << ";\n";
        out << "COMMIT;\n";
        std::ofstream lookups(folder.path() + "/lookups.sql");
        // Lookups are spread over the whole table: i = 3 asks for record 30, the last one for
        // record 99,990.
        for (int i = 0; i < kLookups; ++i)
            lookups << "SELECT * FROM Sounds WHERE UUID='"
                    << Calliven::SQLiteUtil::UUIDToFieldString(MakeUuid(i * (kRecords / kLookups))) << "';\n";
    }

    double writeSeconds = 0, readSeconds = 0;
    int found = 0;
    for (auto _ : state)
    {
        SoundDatabase table;
        table.OpenTable(ours, false, true);
        // Starts after OpenTable, so opening the table is not counted.
        auto start = std::chrono::steady_clock::now();
        {
            // The inner scope ends the transaction before the clock is read, so the commit counts
            // as part of the write time.
            SoundDatabase::ScopedTransaction transaction(&table);
            for (const Record& record : records)
                table.WriteRecord(record);
            transaction.mCommit = true;
        }
        writeSeconds = Seconds(start);
        start = std::chrono::steady_clock::now();
        Record record;
        for (int i = 0; i < kLookups; ++i)
            found += table.ReadRecordWithKey(COLUMN_UUID,
                                             Calliven::SQLiteUtil::UUIDToFieldString(MakeUuid(i * (kRecords / kLookups))),
                                             record);
        readSeconds = Seconds(start);
    }
    // Has to run before the lookups, which read the rows it inserts.
    const double shellWrite = RunShellScript(theirs, folder.path() + "/inserts.sql");
    const double shellRead = RunShellScript(theirs, folder.path() + "/lookups.sql");
    std::printf("100,000 WriteRecord in one transaction %.3f s, sqlite3 shell %.3f s, ratio %.2f (goal <= 2)\n",
                writeSeconds, shellWrite, writeSeconds / shellWrite);
    std::printf("10,000 ReadRecordWithKey by UUID %.3f s (%d found), sqlite3 shell %.3f s, ratio %.2f (goal <= 2)\n",
                readSeconds, found, shellRead, readSeconds / shellRead);
    state.counters["write_ratio"] = writeSeconds / shellWrite;
    state.counters["read_ratio"] = readSeconds / shellRead;
}
// One iteration only: another would write the same records into the already filled ours.db and
// keep adding to found.
BENCHMARK(BM_WriteAndLookUpSoundRecords)->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
