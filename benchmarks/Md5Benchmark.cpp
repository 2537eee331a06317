// MD5 throughput over an in-memory buffer (bytes per second). The file-level comparison
// with md5sum is in scripts/run-benchmarks.sh, which times md5digest and md5sum on the same
// 1 GiB file.
#include "md5.h"

#include <benchmark/benchmark.h>

#include <vector>

static void Md5Throughput(benchmark::State& state)
{
    std::vector<unsigned char> data(static_cast<size_t>(state.range(0)), 0x5a);
    unsigned char digest[16];
    for (auto _ : state)
    {
        MD5_CTX ctx;
        MD5_Init(&ctx);
        MD5_Update(&ctx, data.data(), data.size());
        MD5_Final(digest, &ctx);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(Md5Throughput)->Arg(64)->Arg(4096)->Arg(1 << 20)->Arg(64 << 20);

BENCHMARK_MAIN();
