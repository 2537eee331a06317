// SparseSet insertion: 10^6 ascending values through AddSortedValue (the row-id fast path),
// and 10^4 random ranges through AddRange over a 10^6-wide space, with a std::set of the
// same members as the reference for the random case.
#include "Util/SparseSet.h"

#include <benchmark/benchmark.h>

#include <random>
#include <set>
#include <utility>
#include <vector>

namespace
{

std::vector<std::pair<int, int>> MakeRanges()
{
    std::mt19937 random(42);
    std::uniform_int_distribution<int> start(0, 1000000), length(1, 100);
    std::vector<std::pair<int, int>> ranges(10000);
    for (auto& range : ranges)
    {
        range.first = start(random);
        range.second = range.first + length(random);
    }
    return ranges;
}

// Argument 1: consecutive values (one run); argument 2: every other value (10^6 runs).
void AscendingValues(benchmark::State& state)
{
    const long long stride = state.range(0);
    for (auto _ : state)
    {
        Calliven::SparseSet<long long> set;
        for (long long i = 0; i < 1000000; ++i)
            set.AddSortedValue(i * stride);
        benchmark::DoNotOptimize(set.GetNumRanges());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 1000000);
}

void RandomRanges(benchmark::State& state)
{
    const auto ranges = MakeRanges();
    int numRanges = 0;
    for (auto _ : state)
    {
        Calliven::SparseSet<int> set;
        for (const auto& range : ranges)
            set.AddRange({range.first, range.second});
        numRanges = set.GetNumRanges();
        benchmark::DoNotOptimize(numRanges);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(ranges.size()));
    state.counters["ranges_kept"] = numRanges;
}

void RandomRangesStdSet(benchmark::State& state)
{
    const auto ranges = MakeRanges();
    for (auto _ : state)
    {
        std::set<int> set;
        for (const auto& range : ranges)
            for (int v = range.first; v < range.second; ++v)
                set.insert(v);
        benchmark::DoNotOptimize(set.size());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(ranges.size()));
}

} // namespace

BENCHMARK(AscendingValues)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(RandomRanges)->Unit(benchmark::kMillisecond);
BENCHMARK(RandomRangesStdSet)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
