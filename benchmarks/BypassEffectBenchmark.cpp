// BypassEffectDsp::Process of an active slot (one 64-frame stereo block, 512 bytes) beside
// memcpy of the same 512 bytes between the same buffers. Goal: bypass time <= 1.5 x memcpy.
#include "SubRate/Fx/EffectBypass.h"
#include "SubRate/Fx/EffectSlotDsp.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace
{
using Calliven::BypassEffectDsp;
using Calliven::EffectDspBase;
using Calliven::EffectSlotDsp;

struct alignas(64) BypassBuffers
{
    EffectDspBase::AudioBlock input{};
    EffectDspBase::AudioBlock output{};
};

void BypassProcess(benchmark::State& state)
{
    BypassBuffers buffers;
    for (int i = 0; i < 64; ++i)
        buffers.input.GetChannel(0)[i] = buffers.input.GetChannel(1)[i] = float(i);
    alignas(16) unsigned char memory[sizeof(BypassEffectDsp)];
    EffectDspBase* dsp = Calliven::EffectAlgorithmBypass().CreateEffectDsp(memory);
    const EffectSlotDsp slot(true);
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(&buffers.input);
        dsp->Process(slot, buffers.input, &buffers.output);
        benchmark::ClobberMemory();
    }
    state.counters["time ratio goal"] = 1.5;
}

void Memcpy512(benchmark::State& state)
{
    BypassBuffers buffers;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(&buffers.input);
        std::memcpy(&buffers.output, &buffers.input, 512);
        benchmark::ClobberMemory();
    }
}
} // namespace

BENCHMARK(BypassProcess);
BENCHMARK(Memcpy512);
BENCHMARK_MAIN();
