// Shuffled step orders: refilling and reshuffling one row of the engine's pool for 8 and 64
// steps, against std::shuffle with std::minstd_rand over a std::vector<int> of the same size
// filled the same way; and one GetNextStepIndex of a shuffled 64-step sequence with loops.
#include "SequenceTestSupport.h"

#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorStepListMapPool.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

namespace
{
void PoolFillAndShuffle(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    Calliven::RhythmicStepGeneratorStepListMapPool pool(1);
    Calliven::RandomGeneratorVector<4u> generator;
    const int row = pool.Acquire(&generator, 0, n - 1);
    for (auto _ : state)
    {
        pool.RandomizeStepList(&generator, row, 0, n - 1);
        benchmark::DoNotOptimize(pool.GetRow(row)->mMap.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
}

void StdShuffleMinstd(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    std::vector<int> map;
    map.reserve(64);
    std::minstd_rand random(1);
    for (auto _ : state)
    {
        map.resize(static_cast<std::size_t>(n));
        std::iota(map.begin(), map.end(), 0);
        std::shuffle(map.begin(), map.end(), random);
        benchmark::DoNotOptimize(map.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
}

void ShuffledNextStep(benchmark::State& state)
{
    using namespace Calliven;
    Testing::SequenceTestRig rig(64);
    rig.SetUp(0, 63, 3, 60, SequenceControl::kEndlessLoopCount, SequenceControl::LoopBackwardForward, true);
    RhythmicStepGeneratorSubRateParams voice;
    rig.Walk(voice, 2, true);
    LaneSequencePositionData& position = *voice.GetPosition(0);
    for (auto _ : state)
        benchmark::DoNotOptimize(rig.control->GetNextStepIndex(nullptr, 0, &voice, &position, &position.mMapRow));
}
} // namespace

BENCHMARK(PoolFillAndShuffle)->Arg(8)->Arg(64);
BENCHMARK(StdShuffleMinstd)->Arg(8)->Arg(64);
BENCHMARK(ShuffledNextStep);
BENCHMARK_MAIN();
