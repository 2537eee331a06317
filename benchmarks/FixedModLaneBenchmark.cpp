// A fixed-mod step-sequence lane's tick (a random-mode step, an "Exp" glide towards a
// random-mode next step, a new step every 128 ticks) beside a straightforward tick of the same
// glide that draws with std::minstd_rand and a distribution and shapes with std::pow, both over
// the same gate fractions and the same steps' parameters.
#include "FixedModLaneSupport.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

namespace
{
using namespace Calliven;
using namespace Calliven::Testing;

constexpr int kTicksPerStep = 128;

struct Setup
{
    Setup()
    {
        lane = &rig.AddSeq({100, -60}, StepSeqStep::ValueRandomBipolar, FixedModLaneGlide::TransitionExp);
        rig.Begin();
    }
    FixedModRig rig{1};
    FixedModStepSeqLane* lane = nullptr;
};

void FixedModLaneTick(benchmark::State& state)
{
    Setup setup;
    FixedModRig& rig = setup.rig;
    int tick = 0;
    for (auto _ : state)
    {
        if (++tick == kTicksPerStep)
        {
            tick = 0;
            rig.host.mDrawnAheadFlag[0] = 0.0f; // what the step change does
        }
        rig.host.mTiming.mGateProgress = static_cast<float>(tick) * (1.0f / kTicksPerStep);
        setup.lane->ProcessSubRate(&rig.voices, 0, rig.block);
        benchmark::DoNotOptimize(rig.host.mSlotOutputs[0][0]);
    }
}
BENCHMARK(FixedModLaneTick);

void StraightforwardGlideTick(benchmark::State& state)
{
    Setup setup;
    FixedModRig& rig = setup.rig;
    StepSeqStep& current = *setup.lane->GetStepList().GetStep(0);
    StepSeqStep& next = *setup.lane->GetStepList().GetStep(1);
    std::minstd_rand random(55);
    std::uniform_real_distribution<float> bipolar(-1.0f, 1.0f);
    bool drawn = false;
    float number = 0.0f;
    float output = 0.0f;
    int tick = 0;
    for (auto _ : state)
    {
        if (++tick == kTicksPerStep)
        {
            tick = 0;
            drawn = false;
        }
        const float g = static_cast<float>(tick) * (1.0f / kTicksPerStep);
        const float start = FixedModStepSeqLane::StepValue(current, &rig.voices, 0);
        if (!drawn)
        {
            number = bipolar(random);
            drawn = true;
        }
        const float target = FixedModStepSeqLane::StepValue(next, &rig.voices, 0) * number;
        output = start + static_cast<float>(std::pow(static_cast<double>(g), 2.0)) * (target - start);
        benchmark::DoNotOptimize(output);
    }
}
BENCHMARK(StraightforwardGlideTick);
} // namespace

BENCHMARK_MAIN();
