// The Smooth process's coefficients k = 1 - 2^(-4.6051702 / N) for the attack and decay times
// of 24 voice vectors' worth of processes, in the same run as their references:
// - its single-precision power of two (one four-lane call gives both times of a process, as
//   the process calls it; and with all four lanes used, two processes per call) against two
//   calls of libm's exp2f per process;
// - its largest relative error against exp2 in double precision, over the exponents a time
//   of 1..7500 ticks gives and over the whole normal range (counters of the first run);
// - one Smooth step of a lane whose level sits in the denormal range of doubles, without and
//   with denormals flushed to zero, beside the same step at a normal level.
#include "SubRate/Components/Modulator/ModulationProcessor/ModulationProcess/ModulationProcessSmooth.h"
#include "Util/ScopedFlushDenormalsToZero.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

namespace
{
using namespace Calliven;

constexpr int kNumProcesses = 96;

/** Attack and decay ticks of each process: spread over 0..7500. */
struct Times
{
    Times()
    {
        for (int i = 0; i < kNumProcesses; ++i)
        {
            mAttack[i] = static_cast<float>((i * 7919) % 7501);
            mDecay[i] = static_cast<float>((i * 104729 + 13) % 7501);
        }
    }
    std::array<float, kNumProcesses> mAttack;
    std::array<float, kNumProcesses> mDecay;
};

const Times& GetTimes()
{
    static const Times times;
    return times;
}

float ReferenceCoefficient(float ticks)
{
    // Division by 0 gives minus infinity here as in the process.
    const float e = std::clamp(-4.6051702f / ticks, -127.0f, 128.0f);
    return 1.0f - exp2f(e);
}

void SetErrorCounters(benchmark::State& state)
{
    double worstCoefficient = 0.0;
    for (int n = 1; n <= 7500; ++n)
    {
        const float k = ComputeSmoothCoefficients(FloatVectorBase(static_cast<float>(n))).GetLane(0);
        const float e = -4.6051702f / static_cast<float>(n);
        const double power = ApproximatePowerOfTwo(FloatVectorBase(e)).GetLane(0);
        const double exactPower = std::exp2(static_cast<double>(e));
        const double exactK = 1.0 - exactPower;
        worstCoefficient = std::max(worstCoefficient, std::fabs(k - exactK) / exactK);
        state.counters["max_rel_error_pow2_smooth_range"] =
            std::max<double>(state.counters["max_rel_error_pow2_smooth_range"],
                             std::fabs(power - exactPower) / exactPower);
    }
    double worstPower = 0.0;
    for (int i = -1260000; i <= 0; ++i)
    {
        const float e = static_cast<float>(i) * 1e-4f;
        const double exact = std::exp2(static_cast<double>(e));
        worstPower = std::max(worstPower, std::fabs(ApproximatePowerOfTwo(FloatVectorBase(e)).GetLane(0) - exact) / exact);
    }
    state.counters["max_rel_error_pow2_normal_range"] = worstPower;
    state.counters["max_rel_error_coefficient"] = worstCoefficient;
}

void SmoothCoefficients(benchmark::State& state)
{
    const Times& t = GetTimes();
    std::array<float, 2 * kNumProcesses> out{};
    for (auto _ : state)
    {
        for (int i = 0; i < kNumProcesses; ++i)
        {
            const FloatVectorBase k = ComputeSmoothCoefficients(FloatVectorBase(t.mAttack[i], t.mDecay[i], 1.0f, 1.0f));
            out[2 * i] = k.GetLane(0);
            out[2 * i + 1] = k.GetLane(1);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    SetErrorCounters(state);
}
BENCHMARK(SmoothCoefficients);

/** The same coefficients with every lane used: two processes per call. */
void SmoothCoefficientsFourLanes(benchmark::State& state)
{
    const Times& t = GetTimes();
    std::array<float, 2 * kNumProcesses> out{};
    for (auto _ : state)
    {
        for (int i = 0; i < kNumProcesses; i += 2)
            ComputeSmoothCoefficients(FloatVectorBase(t.mAttack[i], t.mDecay[i], t.mAttack[i + 1], t.mDecay[i + 1]))
                .Store(&out[2 * i]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(SmoothCoefficientsFourLanes);

void SmoothCoefficientsExp2f(benchmark::State& state)
{
    const Times& t = GetTimes();
    std::array<float, 2 * kNumProcesses> out{};
    for (auto _ : state)
    {
        for (int i = 0; i < kNumProcesses; ++i)
        {
            out[2 * i] = ReferenceCoefficient(t.mAttack[i]);
            out[2 * i + 1] = ReferenceCoefficient(t.mDecay[i]);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(SmoothCoefficientsExp2f);

/** One Smooth step over a state whose four levels are reset to `level` before each step;
    the input is 0, both times 1 s. */
void SmoothStepAt(benchmark::State& state, double level, bool flush)
{
    ModulationProcessSmooth smooth(1, "");
    smooth.mAttack.SetValue(ParameterValue(750), Object::InternalImmediate);
    smooth.mDecay.SetValue(ParameterValue(750), Object::InternalImmediate);
    alignas(16) unsigned char buffer[kModulationProcessStateSize];
    auto* s = static_cast<ModulationProcessSmoothSubRateParams*>(smooth.CreateProcessSubRateParams(buffer));
    std::optional<ScopedFlushDenormalsToZero> guard;
    if (flush)
        guard.emplace();
    for (auto _ : state)
    {
        std::fill(s->mLevel, s->mLevel + 4, level);
        benchmark::DoNotOptimize(smooth.Calculate(FloatVectorBase(0.0f), nullptr, s, BoolVectorBase(true)));
        benchmark::ClobberMemory();
    }
}

void SmoothStepNormalLevel(benchmark::State& state)
{
    SmoothStepAt(state, 0.25, false);
}
BENCHMARK(SmoothStepNormalLevel);

void SmoothStepDenormalLevel(benchmark::State& state)
{
    SmoothStepAt(state, 1e-320, false);
}
BENCHMARK(SmoothStepDenormalLevel);

void SmoothStepDenormalLevelFlushed(benchmark::State& state)
{
    SmoothStepAt(state, 1e-320, true);
}
BENCHMARK(SmoothStepDenormalLevelFlushed);
} // namespace

BENCHMARK_MAIN();
