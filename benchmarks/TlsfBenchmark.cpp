// Allocate/free pairs of random sizes on a 16 MiB TLSF pool filled to 10, 50 and 90 percent,
// against glibc malloc running the same trace. Prints the mean and the maximum time of one
// pair (a new block, then a random live block freed) for each; the maximum is what matters
// for the engine threads.
#include "tlsf.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace
{
constexpr size_t kPoolBytes = 16u << 20;
constexpr size_t kTraceLength = 1u << 16;

struct Trace
{
    std::vector<size_t> fillSizes;  // blocks that bring the pool to its fill level
    std::vector<size_t> sizes;      // the size of each pair's new block
    std::vector<uint32_t> victims;  // which live block each pair frees
};

// The same trace for both allocators: sizes spread evenly over 16 bytes to 16 KiB in
// powers of two, then uniformly within.
Trace MakeTrace(int fillPercent)
{
    std::mt19937 random(12345u + static_cast<unsigned>(fillPercent));
    auto pickSize = [&random] {
        const int power = 4 + static_cast<int>(random() % 11);
        return (size_t(1) << power) + random() % (size_t(1) << power);
    };
    Trace trace;
    size_t filled = 0;
    while (filled < kPoolBytes * static_cast<size_t>(fillPercent) / 100)
    {
        trace.fillSizes.push_back(pickSize());
        filled += trace.fillSizes.back() + 8;
    }
    for (size_t i = 0; i < kTraceLength; ++i)
    {
        trace.sizes.push_back(pickSize());
        trace.victims.push_back(static_cast<uint32_t>(random()));
    }
    return trace;
}

struct TlsfAllocator
{
    // The pool is touched once up front, as an engine pool would be, so that page faults
    // of fresh memory are not counted as allocation time.
    TlsfAllocator() : memory(std::aligned_alloc(64, kPoolBytes)), tlsf(nullptr)
    {
        std::memset(memory, 0, kPoolBytes);
        tlsf = tlsf_create_with_pool(memory, kPoolBytes);
    }
    ~TlsfAllocator() { std::free(memory); }
    void* Allocate(size_t size) { return tlsf_malloc(tlsf, size); }
    void Free(void* p) { tlsf_free(tlsf, p); }

    void* memory;
    tlsf_t tlsf;
};

struct SystemAllocator
{
    void* Allocate(size_t size) { return std::malloc(size); }
    void Free(void* p) { std::free(p); }
};

template <typename Allocator>
void AllocateFreePairs(benchmark::State& state)
{
    const Trace trace = MakeTrace(static_cast<int>(state.range(0)));
    Allocator allocator;
    std::vector<void*> live;
    for (size_t size : trace.fillSizes)
        if (void* p = allocator.Allocate(size))
            live.push_back(p);

    size_t step = 0;
    int64_t pairs = 0;
    int64_t failed = 0;
    double totalNs = 0.0;
    double maxNs = 0.0;
    for (auto _ : state)
    {
        const size_t i = step++ % kTraceLength;
        const size_t victim = live.empty() ? 0 : trace.victims[i] % live.size();

        const auto start = std::chrono::steady_clock::now();
        void* p = allocator.Allocate(trace.sizes[i]);
        if (!live.empty())
            allocator.Free(live[victim]);
        const auto end = std::chrono::steady_clock::now();

        benchmark::DoNotOptimize(p);
        if (!live.empty())
            live[victim] = live.back(), live.pop_back();
        if (p != nullptr)
            live.push_back(p);
        else
            ++failed;

        const double ns = std::chrono::duration<double, std::nano>(end - start).count();
        totalNs += ns;
        maxNs = std::max(maxNs, ns);
        ++pairs;
    }
    for (void* p : live)
        allocator.Free(p);

    state.counters["mean_ns"] = pairs ? totalNs / static_cast<double>(pairs) : 0.0;
    state.counters["max_ns"] = maxNs;
    state.counters["failed"] = static_cast<double>(failed);
}

void BM_TlsfPairs(benchmark::State& state)
{
    AllocateFreePairs<TlsfAllocator>(state);
}

void BM_MallocPairs(benchmark::State& state)
{
    AllocateFreePairs<SystemAllocator>(state);
}
} // namespace

BENCHMARK(BM_TlsfPairs)->Arg(10)->Arg(50)->Arg(90);
BENCHMARK(BM_MallocPairs)->Arg(10)->Arg(50)->Arg(90);
BENCHMARK_MAIN();
