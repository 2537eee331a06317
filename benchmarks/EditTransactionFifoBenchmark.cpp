// Edit-ring pushes per second from one and from four producer threads while the edit
// thread drains the rings. Tasks that find a ring full are dropped, as in the engine:
// "items_per_second" counts every push, "queued" the share that found room (the producers
// here push far faster than one consumer runs tasks).
#include "Engine/EditTransactionFifo.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace Calliven;

static void EditRingPushes(benchmark::State& state)
{
    const int producers = static_cast<int>(state.range(0));
    const bool privateRings = state.range(1) != 0;
    constexpr int kPushesPerProducer = 100000;
    std::int64_t queued = 0;
    std::int64_t dropped = 0;
    for (auto _ : state)
    {
        EditTransactionFifo fifo(nullptr);
        std::atomic<bool> done{false};
        std::atomic<int> ran{0};
        std::thread consumer([&] {
            while (!done.load(std::memory_order_acquire))
                fifo.ProcessPendingTransactions();
            fifo.ProcessPendingTransactions();
        });
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p)
            threads.emplace_back([&] {
                if (privateRings)
                    fifo.RegisterCallingThreadFifo();
                for (int i = 0; i < kPushesPerProducer; ++i)
                    fifo.AddWriteTransactionForObjectID(0, [&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
                if (privateRings)
                    fifo.UnregisterCallingThreadFifo();
            });
        for (auto& t : threads)
            t.join();
        done = true;
        consumer.join();
        queued += ran.load();
        dropped += static_cast<std::int64_t>(fifo.GetNumDroppedTransactions());
    }
    state.SetItemsProcessed(queued + dropped);
    state.counters["queued"] = queued + dropped > 0 ? static_cast<double>(queued) / static_cast<double>(queued + dropped) : 0.0;
}
// {producers, private rings}: one and four producers on the shared locking ring, and four
// producers each with its own lock-free ring.
BENCHMARK(EditRingPushes)->Args({1, 0})->Args({4, 0})->Args({4, 1})->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
