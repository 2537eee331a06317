// A fixed-mod step-sequence lane's tick (a random-mode step, an "Exp" glide towards a
// random-mode next step, a new step every 128 ticks) beside a straightforward tick of the same
// glide over the same steps and gate fractions that draws with std::minstd_rand and a
// distribution and shapes with std::pow.
#include "FixedModLaneSupport.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>

namespace
{
using namespace Calliven;
using namespace Calliven::Testing;

constexpr int kTicksPerStep = 128;

// Each benchmark keeps its rig on the heap: with the rig (about 66 KB) on the stack, the
// compiler's -O3 (Release) build of this file treated the first parameter change of the rig's
// constructor as unreachable and the program crashed there; -O2 and the tests were not hit.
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
    const auto setup = std::make_unique<Setup>();
    FixedModRig& rig = setup->rig;
    int tick = 0;
    for (auto _ : state)
    {
        if (++tick == kTicksPerStep)
        {
            tick = 0;
            rig.host.mDrawnAheadFlag[0] = 0.0f; // what the step change does
        }
        rig.host.mTiming.mGateProgress = static_cast<float>(tick) * (1.0f / kTicksPerStep);
        setup->lane->ProcessSubRate(&rig.voices, 0, rig.block);
        benchmark::DoNotOptimize(rig.host.mSlotOutputs[0][0]);
    }
}
BENCHMARK(FixedModLaneTick);

void StraightforwardGlideTick(benchmark::State& state)
{
    // The same tick written plainly: the same step look-ups, parameter reads and rest test, a
    // std::minstd_rand draw through a distribution and the curve as std::pow of the gate
    // fraction with the transition's exponent.
    const auto setup = std::make_unique<Setup>();
    FixedModRig& rig = setup->rig;
    FixedModStepSeqLane& lane = *setup->lane;
    std::minstd_rand random(55);
    std::uniform_real_distribution<float> bipolar(-1.0f, 1.0f);
    const double exponents[] = {0.0, 1.0, 2.0, 2.0};
    bool drawn = false;
    float number = 0.0f;
    int tick = 0;
    for (auto _ : state)
    {
        if (++tick == kTicksPerStep)
        {
            tick = 0;
            drawn = false;
        }
        const float g = static_cast<float>(tick) * (1.0f / kTicksPerStep);
        const int mapped = lane.GetCurrentMappedStepLookupOnly(&rig.voices, 0, rig.block);
        const StepSeqStep* current = mapped >= 0 ? lane.GetStepList().GetStep(mapped) : nullptr;
        const LaneSequencePositionData* position = rig.block->GetPosition(lane.GetPositionSlot());
        const StepSeqStep* next = lane.GetStepList().GetStep(position->mLookAheadStepIndex);
        float output = 0.0f;
        if (current != nullptr && next != nullptr)
        {
            const int transition = lane.GetStepSmoothing().GetRawValue();
            const float start = position->mStartValue;
            if (!drawn)
            {
                number = bipolar(random);
                drawn = true;
            }
            const float target = FixedModStepSeqLane::StepValue(*next, &rig.voices, 0) * number;
            const double exponent = exponents[transition & 3];
            const double m = transition == FixedModLaneGlide::TransitionLog ? 1.0 - std::pow(1.0 - g, exponent)
                                                                            : std::pow(static_cast<double>(g), exponent);
            const bool rest = rig.generator.GetTimingLane().CurrentStepIsARest(&rig.voices, 0, rig.block);
            output = rest ? 0.0f : start + static_cast<float>(m) * (target - start);
        }
        rig.host.mSlotOutputs[0][0] = output;
        benchmark::DoNotOptimize(rig.host.mSlotOutputs[0][0]);
    }
}
BENCHMARK(StraightforwardGlideTick);
} // namespace

BENCHMARK_MAIN();
