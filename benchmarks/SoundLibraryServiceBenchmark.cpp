// Answering the service's page reads: 1,000 pages of 100 records read from a view over a
// 100,000-row sound table into ReadRecordsResponse messages and serialised, against the
// sqlite3 shell printing the same 1,000 page statements (taken from SQLite's trace of the
// view's own reads) in JSON mode, in one shell process on the same file. One run; the ratio
// is printed (goal <= 2).
#include "API/Message/SoundLibraryMessages.pb.h"
#include "Database/SoundDatabaseView.h"

#include <Poco/TemporaryFile.h>

#include "BenchmarkTiming.h"
#include "SoundTableTrace.h"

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
using SoundTableTrace::StatementCollector;
using namespace VellProtocolMessage::SoundDatabase;

constexpr int kRows = 100000;
constexpr int kPages = 1000;
constexpr int kPageRows = 100;

void BM_ReadRecordsResponsePages(benchmark::State& state)
{
    Poco::TemporaryFile folder;
    folder.createDirectories();
    const std::string file = folder.path() + "/pages.db";
    SoundDatabase table;
    sqlite3* handle = SoundTableTrace::WriteViewTable(table, file, kRows);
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
            StatementCollector collector(handle, "SELECT", statements);
            for (int page = 0; page < kPages; ++page)
                view.ReadRecords(*response.mutable_record(), kPageRows, page * kPageRows);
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
