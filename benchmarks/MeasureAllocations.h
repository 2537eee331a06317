// Shared by the modulation benchmarks: the voice count and tick, the timed loop (one pass per
// iteration into an output array, recording the heap allocations the loop made as the
// counter "allocations"; the programs count operator new with
// core/tests/Modulation/AllocationCounter.cpp), and the count of differing entries.
#pragma once

#include "ModulationTestSupport.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>

/** The engine's 96 voices as 24 voice vectors, and one sub-rate tick (750 per second). */
constexpr int kNumVoiceVectors = 24;
constexpr int kNumVoices = 4 * kNumVoiceVectors;
constexpr double kTickNanoseconds = 1e9 / 750.0;

template <typename T, std::size_t N, typename Pass>
void MeasureAllocations(benchmark::State& state, std::array<T, N>& out, Pass pass)
{
    const std::uint64_t before = Calliven::Testing::GetAllocationCount();
    for (auto _ : state)
    {
        pass(out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["allocations"] = double(Calliven::Testing::GetAllocationCount() - before);
}

/** The number of entries that differ between the two results. */
template <typename T, std::size_t N>
int CountDifferences(const std::array<T, N>& a, const std::array<T, N>& b)
{
    int differences = 0;
    for (std::size_t i = 0; i < N; ++i)
        differences += a[i] != b[i];
    return differences;
}
