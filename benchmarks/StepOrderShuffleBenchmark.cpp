// Shuffled step orders: refilling and reshuffling one row of the engine's pool for 8 and 64
// steps, against std::shuffle with std::minstd_rand over a std::vector<int> of the same size
// filled the same way; and one GetNextStepIndex of a shuffled 64-step sequence with loops.
#include "Engine/Context.h"
#include "Object/DynamicSizeObjectGroup.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorStepListMapPool.h"
#include "SubRate/Components/RhythmicStepGenerator/SequenceControl.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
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

class BenchmarkSteps : public Calliven::DynamicSizeObjectGroupBase
{
public:
    explicit BenchmarkSteps(int count) : DynamicSizeObjectGroupBase("Steps")
    {
        CreateChildObjectsAt(0, count, InternalImmediate);
    }
    ~BenchmarkSteps() override { DeleteChildObjects(0, GetNumChildObjects(), InternalImmediate); }
    ServerObject* ConstructChildObject(int) override { return new ServerObject("Step"); }
};

void ShuffledNextStep(benchmark::State& state)
{
    using namespace Calliven;
    Context context;
    Context::RootObject root(context, "Generator");
    BenchmarkSteps steps(64);
    auto control = std::make_unique<SequenceControl>("Sequence Control", 0, false, false);
    root.AddChildObject(control.get());
    control->AssociateStepListGroup(&steps);
    const auto set = [](Object& parameter, int value) { parameter.SetValue(ParameterValue(value), Object::Internal); };
    set(control->GetEndStep(), 63);
    set(control->GetLoopEndStep(), 60);
    set(control->GetLoopStartStep(), 3);
    set(control->GetLoopRepeatCount(), SequenceControl::kEndlessLoopCount);
    set(control->GetLoopTypeParameter(), SequenceControl::LoopBackwardForward);
    set(control->GetRandomization(), 1);
    RhythmicStepGeneratorSubRateParams voice;
    LaneSequencePositionData& position = *voice.GetPosition(0);
    position.mLoopsRemaining = SequenceControl::kEndlessLoopsRemaining;
    position.mRunning = true;
    for (auto _ : state)
        benchmark::DoNotOptimize(control->GetNextStepIndex(nullptr, 0, &voice, &position, &position.mMapRow));
    control.reset();
}
} // namespace

BENCHMARK(PoolFillAndShuffle)->Arg(8)->Arg(64);
BENCHMARK(StdShuffleMinstd)->Arg(8)->Arg(64);
BENCHMARK(ShuffledNextStep);
BENCHMARK_MAIN();
