// Restore-image download throughput and peak memory: HttpDownload fetching the address in
// PELVANA_DOWNLOAD_URL (a loopback http server, which the benchmark allows). Reports bytes per
// second and the process's peak resident memory as a multiple of the image size.
// scripts/run-benchmarks.sh serves a 1 GiB file and compares with curl on the same address.
// FreshMemoryFill is the floor beneath any download into memory: writing the same number of
// bytes into newly allocated memory (curl -o /dev/null never pays it).
#include "Network/HttpDownload.h"
#include "Network/RemoteAddressPolicy.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <memory>

static void ImageDownload(benchmark::State& state)
{
    const char* address = std::getenv("PELVANA_DOWNLOAD_URL");
    if (address == nullptr)
    {
        state.SkipWithError("set PELVANA_DOWNLOAD_URL to a loopback http address of a large file");
        return;
    }
    Calliven::Common::RemoteAddressPolicy::SetLoopbackHttpAllowed(true);

    juce::int64 bytes = 0;
    for (auto _ : state)
    {
        Calliven::Common::HttpDownload download;
        juce::MemoryBlock block;
        const auto result = download.Run(address, {}, block);
        if (!result.IsSuccess())
        {
            state.SkipWithError(Calliven::Common::GetStatusName(result.status));
            return;
        }
        bytes = result.bytesReceived;
        benchmark::DoNotOptimize(block.getData());
    }

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
    state.counters["image_bytes"] = double(bytes);
    state.counters["peak_memory_ratio"] = double(usage.ru_maxrss) * 1024.0 / double(bytes);
}
BENCHMARK(ImageDownload)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

static void FreshMemoryFill(benchmark::State& state)
{
    const size_t size = size_t(1) << 30;
    for (auto _ : state)
    {
        std::unique_ptr<char[]> block(new char[size]);
        for (size_t at = 0; at < size; at += 8192)
            std::memset(block.get() + at, int(at), 8192);
        benchmark::DoNotOptimize(block.get());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(FreshMemoryFill)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
