// Re-sorting a synthesis thread's 24 voice vectors as their costs change
// (AudioThreadManager::AdjustVoiceVectorCost, intrusive list) against std::multiset erase and
// insert of the same keys; and the time to build the 32768-entry peak-level meter table.
// Counts heap allocations per pass (the intrusive list must make none).

#include "Engine/AudioThreadManager.h"
#include "ModulationTestSupport.h"
#include "SubRate/Meters/MeterParameterDescriptors.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <set>
#include <vector>

namespace
{
// Times two ways of keeping 24 costs in order under the same stream of changes, and separately the
// building of a lookup table. Both sorting passes get their input from one deterministic
// generator, so they apply identical starting costs and deltas. A timed iteration plays the
// changes forward and then undoes them, which leaves the costs ready for the next iteration. Setup
// stays outside the timed loops, so neither its time nor its allocations are counted.
constexpr int kVoiceVectorCount = 24;
constexpr int kCostChanges = 4096;

struct CostChange
{
    int vector;
    int delta;
};

/** A fixed pseudo-random walk of cost changes that keeps every cost between 100 and 900. */
std::vector<CostChange> MakeCostChanges(std::array<int, kVoiceVectorCount>& startCosts)
{
    // The fixed seed and the wrapping 32-bit arithmetic give the same sequence on every call. The
    // draws below shift down to the high bits, since the low bits of such a generator repeat with
    // short periods.
    std::uint32_t x = 12345;
    const auto next = [&x] { return x = x * 196314165u + 907633515u; };
    std::array<int, kVoiceVectorCount> costs{};
    // The shift leaves 9 bits, 0 to 511, so the starting costs run from 100 to 611. They go both
    // to the caller and to the local copy that the walk then changes.
    for (int i = 0; i < kVoiceVectorCount; ++i)
        costs[i] = startCosts[i] = 100 + static_cast<int>(next() >> 23) % 800;
    std::vector<CostChange> changes;
    for (int i = 0; i < kCostChanges; ++i)
    {
        // Five bits give 0 to 31, and the remainder folds 24 to 31 back onto vectors 0 to 7, which
        // are therefore picked twice as often.
        const int vector = static_cast<int>(next() >> 27) % kVoiceVectorCount;
        // The delta lies between -100 and 99. A step that would leave the range is mirrored: at
        // cost 150 a delta of -80 would give 70, so +80 is stored and the cost becomes 230. Steps
        // are far smaller than the 800-wide range, so the mirrored step always fits.
        int delta = static_cast<int>(next() >> 24) % 200 - 100;
        if (costs[vector] + delta < 100 || costs[vector] + delta > 900)
            delta = -delta;
        costs[vector] += delta;
        changes.push_back({vector, delta});
    }
    return changes;
}

void AdjustVoiceVectorCostPass(benchmark::State& state)
{
    std::array<int, kVoiceVectorCount> start{};
    const std::vector<CostChange> changes = MakeCostChanges(start);
    Calliven::AudioThreadManager manager;
    std::array<Calliven::SoundingVoiceVector, kVoiceVectorCount> vectors;
    for (int i = 0; i < kVoiceVectorCount; ++i)
    {
        // All vectors go on thread 0, the one whose total cost is read in the loop.
        vectors[i].SetSynthesisThreadIndex(0);
        manager.AdjustVoiceVectorCost(&vectors[i], start[i]);
    }
    std::uint64_t allocations = 0;
    for (auto _ : state)
    {
        const std::uint64_t before = Calliven::Testing::GetAllocationCount();
        for (const CostChange& change : changes)
            manager.AdjustVoiceVectorCost(&vectors[change.vector], change.delta);
        // Walk back so every pass starts from the same costs.
        for (auto it = changes.rbegin(); it != changes.rend(); ++it)
            manager.AdjustVoiceVectorCost(&vectors[it->vector], -it->delta);
        allocations += Calliven::Testing::GetAllocationCount() - before;
        benchmark::DoNotOptimize(manager.GetSynthesisThread(0)->GetTotalCost());
    }
    // The sum over all iterations, reported undivided.
    state.counters["allocations"] = static_cast<double>(allocations);
    state.SetItemsProcessed(state.iterations() * 2 * kCostChanges);
}
BENCHMARK(AdjustVoiceVectorCostPass);

void MultisetEraseInsertPass(benchmark::State& state)
{
    std::array<int, kVoiceVectorCount> start{};
    const std::vector<CostChange> changes = MakeCostChanges(start);
    std::multiset<int> costs;
    // Multiset iterators stay valid while other elements come and go, so each vector can remember
    // its own node.
    std::array<std::multiset<int>::iterator, kVoiceVectorCount> positions;
    for (int i = 0; i < kVoiceVectorCount; ++i)
        positions[i] = costs.insert(start[i]);
    const auto apply = [&](int vector, int delta) {
        // The old cost must be read before the erase, which invalidates the iterator.
        const int cost = *positions[vector] + delta;
        costs.erase(positions[vector]);
        // Before equal keys, as the intrusive list inserts.
        positions[vector] = costs.insert(costs.lower_bound(cost), cost);
    };
    std::uint64_t allocations = 0;
    for (auto _ : state)
    {
        const std::uint64_t before = Calliven::Testing::GetAllocationCount();
        for (const CostChange& change : changes)
            apply(change.vector, change.delta);
        // Undoing from last to first retraces the forward costs, so intermediate values also stay
        // between 100 and 900.
        for (auto it = changes.rbegin(); it != changes.rend(); ++it)
            apply(it->vector, -it->delta);
        allocations += Calliven::Testing::GetAllocationCount() - before;
        benchmark::DoNotOptimize(*costs.begin());
    }
    state.counters["allocations"] = static_cast<double>(allocations);
    state.SetItemsProcessed(state.iterations() * 2 * kCostChanges);
}
BENCHMARK(MultisetEraseInsertPass);

void PeakLevelMeterTableBuild(benchmark::State& state)
{
    // Allocated once, so the loop times only the filling of the table.
    std::vector<std::int32_t> table(Calliven::PeakLevelMeterParameterDescriptor::kTableSize);
    for (auto _ : state)
    {
        Calliven::PeakLevelMeterParameterDescriptor::BuildMeterValueTable(table.data());
        benchmark::DoNotOptimize(table.data());
        // Together with the escaped pointer, this makes the compiler treat the table's writes as
        // observed, so it cannot drop them.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(PeakLevelMeterTableBuild)->Unit(benchmark::kMicrosecond);
} // namespace

BENCHMARK_MAIN();
