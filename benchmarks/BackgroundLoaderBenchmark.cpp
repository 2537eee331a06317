// The background loader's throughput: 1 GiB of 128 KiB ranges of one file, each range a pool
// object loaded through an urgent request, against dd with 8 KiB blocks reading the same file
// from the page cache, in one run. Goal: at least 0.8 of dd's throughput. Also the time from
// an urgent request to the loaded status of single ranges, one request at a time. The script's
// quick check (BenchmarkTiming::QuickMode) reads a 64 MiB file.
#include "Bank/Loading/BackgroundLoader.h"
#include "Engine/Context.h"
#include "File/BinaryFileRead.h"

#include <Poco/TemporaryFile.h>

#include "BenchmarkTiming.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

namespace
{
using BenchmarkTiming::Seconds;
using BenchmarkTiming::TimeCommand;
using namespace Calliven;

const long long kFileBytes = BenchmarkTiming::QuickMode() ? 64LL << 20 : 1LL << 30;
constexpr int kRangeBytes = 128 * 1024;
const int kRanges = int(kFileBytes / kRangeBytes);

// Loads finished, read or failed: a failed read must end the wait as well, not spin forever.
std::atomic<int> gRangesFinished{0};

/** Whether the loader is done with a range (its status is set after DoBackgroundLoad returns). */
bool Finished(const PoolObject& range)
{
    const auto status = range.GetStatus();
    return status != PoolObject::kUnloaded && status != PoolObject::kLoading;
}

/** One range of the file; every load reads it into the loader's scratch buffer. */
class FileRange : public PoolObject
{
public:
    FileRange(BinaryFileRead& file, std::vector<char>& scratch, long long offset)
        : mFile(file), mScratch(scratch), mOffset(offset)
    {
    }
    Status DoBackgroundLoad(std::atomic<bool>* cancel) override
    {
        const bool read = mFile.Seek(mOffset, SEEK_SET) &&
                          ReadFileWithProgress(mFile, mScratch.data(), kRangeBytes, cancel);
        ++gRangesFinished;
        return read ? kLoaded : kReadFailed;
    }

private:
    BinaryFileRead& mFile;
    std::vector<char>& mScratch;
    long long mOffset;
};

void BM_UrgentRangeLoads(benchmark::State& state)
{
    Poco::TemporaryFile folder;
    folder.createDirectories();
    const std::string path = folder.path() + "/ranges.bin";
    {
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = char(i * 7 + i / 4096);
        std::ofstream out(path, std::ios::binary);
        for (long long done = 0; done < kFileBytes; done += (long long)block.size())
            out.write(block.data(), std::streamsize(block.size()));
    }
    TimeCommand("cat '" + path + "' > /dev/null");

    Context context;
    context.StartThreads();
    BinaryFileRead file;
    file.Open(path);
    std::vector<char> scratch(kRangeBytes);
    std::vector<std::unique_ptr<FileRange>> ranges;
    for (int i = 0; i < kRanges; ++i)
        ranges.push_back(std::make_unique<FileRange>(file, scratch, (long long)i * kRangeBytes));
    BackgroundLoader& loader = context.GetBackgroundLoader();

    double ours = 0;
    for (auto _ : state)
    {
        for (auto& range : ranges)
            range->SetStatus(PoolObject::kUnloaded);
        gRangesFinished = 0;
        const auto start = std::chrono::steady_clock::now();
        for (auto& range : ranges)
            loader.AddLoadRequest(range.get(), BackgroundLoader::kUrgent);
        while (gRangesFinished.load() < kRanges)
            std::this_thread::yield();
        ours = Seconds(start);
    }
    for (const auto& range : ranges)
        while (!Finished(*range))
            std::this_thread::yield();
    const bool allLoaded = std::all_of(ranges.begin(), ranges.end(),
                                       [](const auto& r) { return r->GetStatus() == PoolObject::kLoaded; });
    const double dd = TimeCommand("dd if='" + path + "' of=/dev/null bs=8k status=none");

    // Request-to-loaded latency, one request at a time.
    std::vector<double> latencies;
    bool latencyLoadsFailed = false;
    for (int i = 0; i < std::min(1000, kRanges); ++i)
    {
        FileRange& range = *ranges[size_t(i)];
        range.SetStatus(PoolObject::kUnloaded);
        const auto start = std::chrono::steady_clock::now();
        loader.AddLoadRequest(&range, BackgroundLoader::kUrgent);
        while (!Finished(range))
            std::this_thread::yield();
        latencies.push_back(Seconds(start) * 1e6);
        latencyLoadsFailed = range.GetStatus() != PoolObject::kLoaded;
        if (latencyLoadsFailed)
            break;
    }
    std::sort(latencies.begin(), latencies.end());
    context.StopThreads();
    if (!allLoaded || latencyLoadsFailed)
        state.SkipWithError("a range was not loaded");

    const double gib = double(kFileBytes) / double(1 << 30);
    state.counters["ours GiB/s"] = gib / ours;
    state.counters["dd GiB/s"] = gib / dd;
    state.counters["throughput ratio"] = dd / ours;
    state.counters["all loaded"] = allLoaded ? 1 : 0;
    state.counters["latency median us"] = latencies[latencies.size() / 2];
    state.counters["latency p99 us"] = latencies[latencies.size() * 99 / 100];
}
BENCHMARK(BM_UrgentRangeLoads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace

BENCHMARK_MAIN();
