// The sound library's two hot paths, one run each: CopyFileWithProgress of a 1 GiB file (with
// a context and a progress item) against cp followed by sync of the copy (ours is flushed
// before it replaces the destination), with the growth of the peak resident memory; and
// GetRowIdsForUuids of 10,000 UUIDs on a 100,000-row table against the sqlite3 shell running
// the same lookups on the same file. Goals: at least 0.8 of cp's throughput and under 1 MiB of
// memory growth; at most 2x the shell.
#include "Database/SQLiteUtil.h"
#include "Database/SoundLibrary.h"
#include "Engine/Context.h"
#include "File/FileSystem.h"
#include "Progress/ProgressItem.h"
#include "Util/UuidUtil.h"

#include <Poco/File.h>
#include <Poco/TemporaryFile.h>

#include "BenchmarkTiming.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace
{
using BenchmarkTiming::Seconds;
using BenchmarkTiming::PeakResidentKiB;
using BenchmarkTiming::TimeCommand;
using namespace VellProtocolMessage::SoundDatabase;
using Calliven::SoundLibrary;

constexpr long long kCopyBytes = 1LL << 30;
constexpr int kRows = 100000;
constexpr int kLookups = 10000;

Poco::UUID MakeUuid(int i)
{
    char text[37];
    std::snprintf(text, sizeof(text), "6ba7b810-9dad-41d1-80b4-%012d", i);
    return Poco::UUID(text);
}

void BM_CopyFileWithProgress(benchmark::State& state)
{
    Poco::TemporaryFile folder;
    folder.createDirectories();
    const std::string source = folder.path() + "/source.bin";
    {
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>(i * 7 + i / 4096);
        std::ofstream out(source, std::ios::binary);
        for (long long done = 0; done < kCopyBytes; done += static_cast<long long>(block.size()))
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    // Warm the page cache for every copy alike; each timed copy starts with nothing dirty.
    TimeCommand("cat '" + source + "' > /dev/null");
    TimeCommand("sync");

    Calliven::Context context;
    Calliven::ProgressItem parent("Import", 1 << 21);
    double ours = 0;
    long growth = 0;
    for (auto _ : state)
    {
        const long before = PeakResidentKiB();
        const auto start = std::chrono::steady_clock::now();
        const bool ok = SoundLibrary::CopyFileWithProgress(&context, Poco::Path(folder.path() + "/Sounds/ours.bin"),
                                                           Poco::File(source), &parent);
        ours = ok ? Seconds(start) : -1.0;
        growth = PeakResidentKiB() - before;
    }
    // Our copy is flushed to the disk before it replaces the destination, so cp is timed with
    // the flush of its copy as well (sync FILE); plain cp is printed beside it.
    TimeCommand("sync");
    const double cp = TimeCommand("cp '" + source + "' '" + folder.path() + "/theirs.bin'");
    TimeCommand("sync");
    const double cpSync = TimeCommand("cp '" + source + "' '" + folder.path() + "/synced.bin' && sync '" +
                                      folder.path() + "/synced.bin'");
    std::printf("CopyFileWithProgress 1 GiB %.3f s (%.0f MiB/s); cp + sync %.3f s (%.0f MiB/s), throughput ratio "
                "%.2f (goal >= 0.8); plain cp %.3f s (ratio %.2f); peak memory growth %ld KiB (goal < 1024)\n",
                ours, 1024 / ours, cpSync, 1024 / cpSync, cpSync / ours, cp, cp / ours, growth);
    state.counters["throughput_ratio"] = cpSync / ours;
    state.counters["peak_growth_kib"] = static_cast<double>(growth);
}
BENCHMARK(BM_CopyFileWithProgress)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_GetRowIdsForUuids(benchmark::State& state)
{
    Poco::TemporaryFile folder;
    folder.createDirectories();
    Calliven::FileSystem::GetInstance()->SetRootPath(Poco::Path(folder.path() + "/"));
    SoundLibrary* library = SoundLibrary::GetInstance();
    if (!library->SetUp())
    {
        state.SkipWithError("the library cannot be set up");
        return;
    }
    {
        Calliven::SoundDatabase::ScopedTransaction transaction(&library->GetSoundDatabase());
        for (int i = 0; i < kRows; ++i)
        {
            Record record;
            record.set_data_type(DATA_TYPE_PROGRAM);
            Calliven::UuidUtil::CopyToBytes(MakeUuid(i), *record.mutable_info()->mutable_uuid());
            record.mutable_info()->set_name("Program " + std::to_string(i));
            library->GetSoundDatabase().WriteRecord(record);
        }
        transaction.mCommit = true;
    }
    std::vector<Poco::UUID> uuids;
    const std::string script = folder.path() + "/lookups.sql";
    {
        std::ofstream out(script);
        for (int i = 0; i < kLookups; ++i)
        {
            // Every tenth lookup misses.
            uuids.push_back(i % 10 == 9 ? MakeUuid(kRows + i) : MakeUuid(i * (kRows / kLookups)));
            out << "SELECT ID FROM Sounds WHERE UUID='" << Calliven::SQLiteUtil::UUIDToFieldString(uuids.back())
                << "' LIMIT 1;\n";
        }
    }
    std::vector<long long> ids;
    double ours = 0;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        library->GetRowIdsForUuids(uuids, ids);
        ours = Seconds(start);
    }
    const std::string database = library->GetDatabaseFilePath().toString();
    delete library;
    const double shell = TimeCommand("sqlite3 '" + database + "' < '" + script + "' > /dev/null");
    size_t found = 0;
    for (long long id : ids)
        found += id != 0;
    std::printf("GetRowIdsForUuids 10,000 UUIDs on 100,000 rows %.3f s (%zu found), sqlite3 shell %.3f s, "
                "ratio %.2f (goal <= 2)\n",
                ours, found, shell, ours / shell);
    state.counters["ratio"] = ours / shell;
}
BENCHMARK(BM_GetRowIdsForUuids)->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
