// Views of a 100,000-row sound table against the sqlite3 shell running the same statements
// (taken from SQLite's trace of the view's own run) on the same file: refreshing a view that
// searches "pad" in every keyword column sorted by name, and one that filters a data type
// sorted by rating (goal <= 2x the SELECT); 100-row pages at the start, middle and end of the
// view, 100 reads each (goal <= 2x the shell's "rowid IN" query); and the growth of the peak
// resident memory while paging through the whole view against reading all rows at once
// (goal < 1/10), each from the resident size at its start. One run; the ratios are printed.
#include "Database/SoundDatabaseView.h"
#include "Database/SoundLibrary.h"

#include <Poco/TemporaryFile.h>

#include "BenchmarkTiming.h"
#include "SoundTableTrace.h"

#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace
{
using BenchmarkTiming::Seconds;
using BenchmarkTiming::PeakResidentKiB;
using BenchmarkTiming::TimeCommand;
using Calliven::SoundDatabase;
using Calliven::SoundDatabaseView;
using Calliven::SoundDatabaseViewBase;
using SoundTableTrace::StatementCollector;
using namespace VellProtocolMessage::SoundDatabase;

constexpr int kRows = 100000;
constexpr int kPageReads = 100;

// Lets the peak resident size start again from the current one (Linux 4.0 and later); the
// current resident size in KiB.
long ResetPeakResidentKiB()
{
    std::ofstream("/proc/self/clear_refs") << "5";
    return BenchmarkTiming::StatusKiB("VmRSS:");
}

// Runs the statement repeat times in one shell; its wall seconds.
double Shell(const std::string& folder, const std::string& file, const std::string& statement, int repeat)
{
    const std::string script = folder + "/script.sql";
    {
        std::ofstream out(script);
        for (int i = 0; i < repeat; ++i)
            out << statement << ";\n";
    }
    return TimeCommand("sqlite3 '" + file + "' < '" + script + "' > /dev/null");
}

void BM_SoundDatabaseViews(benchmark::State& state)
{
    Poco::TemporaryFile folder;
    folder.createDirectories();
    const std::string file = folder.path() + "/views.db";
    SoundDatabase table;
    sqlite3* handle = SoundTableTrace::WriteViewTable(table, file, kRows);

    SearchCondition keyword;
    keyword.set_keyword("pad");
    SortCondition byName;
    auto* name = byName.add_sort_key_order();
    name->set_key(SortCondition::KEY_NAME);
    SearchCondition typed;
    typed.add_data_type(DATA_TYPE_PROGRAM);
    SortCondition byRating;
    auto* rating = byRating.add_sort_key_order();
    rating->set_key(SortCondition::KEY_RATING);
    rating->set_order(SortCondition::ORDER_DESCENDING);

    for (auto _ : state)
    {
        struct Refresh
        {
            const char* what;
            const SearchCondition& search;
            const SortCondition& sort;
        } refreshes[] = {{"keyword \"pad\" in every keyword column by name", keyword, byName},
                         {"one data type by rating", typed, byRating}};
        for (const Refresh& r : refreshes)
        {
            SoundDatabaseView view(table, nullptr, {}, r.sort, r.search);
            std::vector<std::string> statements;
            auto collector = std::make_unique<StatementCollector>(handle, "SELECT", statements);
            const auto start = std::chrono::steady_clock::now();
            const int count = view.CountResults();
            const double ours = Seconds(start);
            collector.reset();
            const double theirs = Shell(folder.path(), file, statements.at(0), 1);
            std::printf("refresh, %s: %d rows, %.3f s, sqlite3 shell %.3f s, ratio %.2f (goal <= 2)\n", r.what, count,
                        ours, theirs, ours / theirs);
        }

        SoundDatabaseView view(table, nullptr, {}, byName, keyword);
        const int count = view.CountResults();
        SoundDatabaseViewBase::Records records;
        const int firsts[] = {0, count / 2, count - 100};
        const char* const where[] = {"start", "middle", "end"};
        for (int p = 0; p < 3; ++p)
        {
            std::vector<std::string> statements;
            {
                StatementCollector collector(handle, "SELECT", statements);
                view.ReadRecords(records, 100, firsts[p]);
            }
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < kPageReads; ++i)
                view.ReadRecords(records, 100, firsts[p]);
            const double ours = Seconds(start);
            const double theirs = Shell(folder.path(), file, statements.at(0), kPageReads);
            std::printf("%d reads of the 100-row page at the %s: %.3f s, sqlite3 shell %.3f s, ratio %.2f (goal <= 2)\n",
                        kPageReads, where[p], ours, theirs, ours / theirs);
        }

        SoundDatabaseView whole(table, nullptr, {}, byRating, {});
        const int all = whole.CountResults();
        records.Clear();
        long before = ResetPeakResidentKiB();
        for (int first = 0; first < all; first += 100)
            whole.ReadRecords(records, 100, first);
        const long paging = PeakResidentKiB() - before;
        SoundDatabaseViewBase::Records everything;
        before = ResetPeakResidentKiB();
        whole.ReadRecords(everything, all, 0);
        const long atOnce = PeakResidentKiB() - before;
        std::printf("peak memory growth: paging %d rows by 100 %ld KiB, all at once %ld KiB (%d records), ratio %.3f "
                    "(goal < 0.1)\n",
                    all, paging, atOnce, everything.size(), double(paging) / double(atOnce));
    }
}
BENCHMARK(BM_SoundDatabaseViews)->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
