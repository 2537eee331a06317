// The step generator's value lanes: a shape-curve read beside std::sin over the same phases,
// and one voice-tick of the timing lane with a shape, a step-sequence, a vector and a volume
// lane (Time mode, 100-tick steps, a 60 % gate, on a wave sequencer's block).
#include "ValueLaneSupport.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace
{
using namespace Calliven;
using namespace Calliven::Testing;

constexpr int kPhases = 4096;

std::vector<float> Phases()
{
    std::mt19937 random(46);
    std::uniform_real_distribution<float> degrees(0.0f, 360.0f);
    std::vector<float> phases(kPhases);
    for (float& phase : phases)
        phase = degrees(random);
    return phases;
}

void ShapeTableRead(benchmark::State& state)
{
    const std::vector<float> phases = Phases();
    const float* table = ShapeLane::sShapeTables.GetTable(ShapeTables::Sine);
    for (auto _ : state)
    {
        float sum = 0.0f;
        for (float phase : phases)
            sum += ShapeTables::Read(table, phase);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kPhases);
}
BENCHMARK(ShapeTableRead);

void StdSin(benchmark::State& state)
{
    const std::vector<float> phases = Phases();
    for (auto _ : state)
    {
        float sum = 0.0f;
        for (float phase : phases)
            sum += std::sin(phase * (6.2831853f / 360.0f));
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kPhases);
}
BENCHMARK(StdSin);

void ValueLanesVoiceTick(benchmark::State& state)
{
    ValueLaneRig rig(3);
    rig.UseWaveBlock(1);
    rig.AddEveryValueLane();
    rig.Begin();
    for (auto _ : state)
    {
        rig.Next();
        benchmark::DoNotOptimize(rig.amp.mStepLevel[1]);
    }
}
BENCHMARK(ValueLanesVoiceTick);
} // namespace

BENCHMARK_MAIN();
