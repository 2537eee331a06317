// FileSystem::WriteFile of a 32 MiB file in 64 KiB chunks, as a remote client uploads one,
// followed by the Synchronize that finishes the upload, against cp of the same file followed
// by sync. Goal: at most 2x. Each side runs five times, alternately, into a file removed
// before each run; the medians are reported. The file system's root is a temporary folder.
#include "File/FileSystem.h"

#include <Poco/File.h>
#include <Poco/TemporaryFile.h>

#include "BenchmarkTiming.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace
{
using BenchmarkTiming::Seconds;
using BenchmarkTiming::TimeCommand;

constexpr int64_t kFileBytes = 32 << 20;
constexpr int64_t kChunkBytes = 64 << 10;
const int kRuns = BenchmarkTiming::QuickMode() ? 1 : 5;

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void BM_ChunkedWriteAgainstCp(benchmark::State& state)
{
    Poco::TemporaryFile folder;
    folder.createDirectories();
    const std::string root = folder.path();
    Calliven::FileSystem& fileSystem = *Calliven::FileSystem::GetInstance();
    fileSystem.SetRootPath(Poco::Path(root + "/"));

    // The source, made and flushed before anything is timed; cp reads it from the page cache
    // as the client's chunks come from memory.
    std::string bytes(static_cast<size_t>(kFileBytes), '\0');
    std::mt19937 random(7);
    for (char& byte : bytes)
        byte = static_cast<char>(random());
    const std::string source = root + "/source.bin";
    std::ofstream(source, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const std::vector<std::string> chunks = [&bytes] {
        std::vector<std::string> list;
        for (int64_t offset = 0; offset < kFileBytes; offset += kChunkBytes)
            list.push_back(bytes.substr(static_cast<size_t>(offset), static_cast<size_t>(kChunkBytes)));
        return list;
    }();
    TimeCommand("sync");

    std::vector<double> ours;
    std::vector<double> cp;
    bool ok = true;
    for (auto _ : state)
    {
        for (int run = 0; run < kRuns; ++run)
        {
            std::remove((root + "/upload.bin").c_str());
            TimeCommand("sync");
            const auto start = std::chrono::steady_clock::now();
            for (size_t i = 0; i < chunks.size(); ++i)
                ok = fileSystem.WriteFile(Poco::Path("upload.bin"), static_cast<int64_t>(i) * kChunkBytes, chunks[i]) && ok;
            ok = fileSystem.Synchronize() && ok;
            ours.push_back(Seconds(start));

            std::remove((root + "/copy.bin").c_str());
            TimeCommand("sync");
            cp.push_back(TimeCommand("cp '" + source + "' '" + root + "/copy.bin' && sync"));
        }
    }
    uint64_t size = 0;
    ok = fileSystem.GetFileSize(Poco::Path("upload.bin"), size) && size == static_cast<uint64_t>(kFileBytes) && ok;
    fileSystem.SetRootPath(Poco::Path());
    if (!ok || std::find(cp.begin(), cp.end(), -1.0) != cp.end())
        return state.SkipWithError("a write, the flush or cp failed");
    state.counters["ours s"] = Median(ours);
    state.counters["cp s"] = Median(cp);
}
BENCHMARK(BM_ChunkedWriteAgainstCp)->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
