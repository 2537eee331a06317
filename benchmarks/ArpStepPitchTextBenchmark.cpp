// The arpeggiator's step pitch as text: 10^6 values of "Arp Step Pitch" (hundredths of a
// semitone, -4800 .. 4800) through the descriptor's ConvertValueToText, beside snprintf with
// "%+.2f" of the same values in semitones, each text kept as a std::string as a caller would
// (the reference). Goal: at most 1.5 times the reference.
#include "Bank/ArpeggiatorSlotDescriptors.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace
{
constexpr int kValueCount = 1000000;

// Steps through the whole range with a stride that visits odd hundredths as well.
int ValueAt(int i)
{
    return (i * 37) % 9601 - 4800;
}

void ArpStepPitchConvertValueToText(benchmark::State& state)
{
    const Calliven::ParameterDescriptor& pitch = Calliven::ArpeggiatorSlotDescriptors::ParamDescNonModulatableArpPitch;
    for (auto _ : state)
    {
        size_t characters = 0;
        for (int i = 0; i < kValueCount; ++i)
        {
            const std::string text = pitch.ConvertValueToText(Calliven::ParameterValue(ValueAt(i)));
            characters += text.size();
        }
        benchmark::DoNotOptimize(characters);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kValueCount);
}
BENCHMARK(ArpStepPitchConvertValueToText)->Unit(benchmark::kMillisecond);

void SnprintfSignedTwoDecimals(benchmark::State& state)
{
    for (auto _ : state)
    {
        size_t characters = 0;
        for (int i = 0; i < kValueCount; ++i)
        {
            char buffer[32];
            const int length = std::snprintf(buffer, sizeof buffer, "%+.2f", ValueAt(i) / 100.0);
            const std::string text(buffer, static_cast<size_t>(length));
            characters += text.size();
        }
        benchmark::DoNotOptimize(characters);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kValueCount);
}
BENCHMARK(SnprintfSignedTwoDecimals)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
