// Answering the service's page reads: 1,000 pages of 100 records read from a view over a
// 100,000-row sound table into ReadRecordsResponse messages and serialised, against the
// sqlite3 shell printing the same 1,000 page statements (taken from SQLite's trace of the
// view's own reads) in JSON mode, in one shell process on the same file. One run; the ratio
// is printed (goal <= 2).
#include "API/Message/SoundLibraryMessages.pb.h"
#include "Database/SoundDatabaseView.h"

#include <Poco/Data/SQLite/Utility.h>
#include <Poco/TemporaryFile.h>

#include "BenchmarkTiming.h"

#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace
{
using BenchmarkTiming::Seconds;
using BenchmarkTiming::TimeCommand;
using Calliven::SoundDatabase;
using Calliven::SoundDatabaseView;
using namespace VellProtocolMessage::SoundDatabase;

constexpr int kRows = 100000;
constexpr int kPages = 1000;
constexpr int kPageRows = 100;

Record MakeRecord(int i)
{
    static const char* const names[] = {"Warm Pad", "Lead", "Bass", "Soft pad", "Keys", "Bell", "Brass", "Strings"};
    Record record;
    record.set_data_type(DataType(4 + i % 4));
    auto& info = *record.mutable_info();
    info.set_name(std::string(names[i % 8]) + " " + std::to_string(i));
    info.add_genre(i % 3 == 0 ? "Ambient" : "Rock");
    info.add_instrument_main_category("Synth");
    info.set_author("Factory");
    info.add_tag(i % 5 == 0 ? "Padded" : "Bright");
    info.set_rating(uint32_t(i % 6));
    info.set_collection_name("Factory Bank");
    info.set_note("A note about sound " + std::to_string(i));
    return record;
}

int CollectSelect(unsigned type, void* context, void* statement, void*)
{
    if (type == SQLITE_TRACE_STMT)
    {
        char* text = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
        if (std::string(text).rfind("SELECT", 0) == 0)
            static_cast<std::vector<std::string>*>(context)->push_back(text);
        sqlite3_free(text);
    }
    return 0;
}

void BM_ReadRecordsResponsePages(benchmark::State& state)
{
    Poco::TemporaryFile folder;
    folder.createDirectories();
    const std::string file = folder.path() + "/pages.db";
    SoundDatabase table;
    table.OpenTable(file, false, true);
    {
        SoundDatabase::ScopedTransaction transaction(&table);
        for (int i = 0; i < kRows; ++i)
            table.WriteRecord(MakeRecord(i));
        transaction.mCommit = true;
    }
    sqlite3* handle = Poco::Data::SQLite::Utility::dbHandle(table.GetSession().GetPocoSession());
    SortCondition byName;
    byName.add_sort_key_order()->set_key(SortCondition::KEY_NAME);

    for (auto _ : state)
    {
        SoundDatabaseView view(table, nullptr, {}, byName, {});
        const int count = view.CountResults();

        // The statements of every page, from an untimed pass.
        std::vector<std::string> statements;
        {
            VellProtocolMessage::ReadRecordsResponse response;
            sqlite3_trace_v2(handle, SQLITE_TRACE_STMT, CollectSelect, &statements);
            for (int page = 0; page < kPages; ++page)
                view.ReadRecords(*response.mutable_record(), kPageRows, page * kPageRows);
            sqlite3_trace_v2(handle, 0, nullptr, nullptr);
        }

        size_t bytes = 0;
        int records = 0;
        const auto start = std::chrono::steady_clock::now();
        for (int page = 0; page < kPages; ++page)
        {
            VellProtocolMessage::ReadRecordsResponse response;
            view.ReadRecords(*response.mutable_record(), kPageRows, page * kPageRows);
            records += response.record_size();
            std::string wire;
            response.SerializeToString(&wire);
            bytes += wire.size();
        }
        const double ours = Seconds(start);
        benchmark::DoNotOptimize(bytes);

        const std::string script = folder.path() + "/pages.sql";
        {
            std::ofstream out(script);
            out << ".mode json\n";
            for (const std::string& statement : statements)
                out << statement << ";\n";
        }
        const double theirs = TimeCommand("sqlite3 '" + file + "' < '" + script + "' > /dev/null");
        std::printf("%d pages of %d records (%d rows in the view, %d records, %zu bytes serialised): %.3f s, "
                    "sqlite3 shell in JSON mode %.3f s (%zu statements), ratio %.2f (goal <= 2)\n",
                    kPages, kPageRows, count, records, bytes, ours, theirs, statements.size(), ours / theirs);
    }
}
BENCHMARK(BM_ReadRecordsResponsePages)->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
