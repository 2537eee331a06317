// The edit and sub-rate threads over their queues, and the engine's shared recursive lock.
#include "Engine/EditThread.h"
#include "Engine/SubrateThread.h"
#include "Threading/SharedRecursiveMutex.h"

#include "../Support/HangGuard.h"
#include "../Support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

using namespace Calliven;

TEST(SubrateThread, RunsQueuedTasksOnItsOwnThreadBetweenTicks)
{
    // The callers wait for the thread as long as any loaded machine could keep it unscheduled.
    SubrateTransactionFifo fifo(int(Testing::PatientWaitLimit().count()));
    SubrateThread thread(fifo);
    std::atomic<int> ticks{0};
    thread.SetTickHandler([&ticks] { ++ticks; });
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(thread.Start());

    pthread_t ranOn{};
    for (int i = 0; i < 20; ++i)
        fifo.AddTransactionAndWaitForCompletion([&ranOn] { ranOn = pthread_self(); });
    EXPECT_TRUE(pthread_equal(ranOn, thread.GetThreadID()));
    EXPECT_FALSE(fifo.IsStalled());

    // 750 ticks per second. It ticks on its own: the thread goes on until it has ticked 21
    // times, however little it is scheduled, and over at least 200 ms never ticks much faster.
    EXPECT_TRUE(Testing::WaitUntil([&] { return ticks.load() > 20; }));
    Testing::WaitUntil([&] { return std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(200); });
    thread.Stop();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GT(ticks.load(), 20);
    EXPECT_LT(ticks.load(), 2000 * seconds) << "in " << seconds << " s";
    EXPECT_EQ(static_cast<int>(thread.GetTickCount()), ticks.load());

    // Stopped: the queue is shutting down and callers run their own tasks.
    EXPECT_TRUE(fifo.IsShuttingDown());
    bool ranHere = false;
    fifo.AddTransactionAndWaitForCompletion([&ranHere] { ranHere = true; });
    EXPECT_TRUE(ranHere);

    // Starting again clears the shutdown and a stall left from before.
    ASSERT_TRUE(thread.Start());
    EXPECT_FALSE(fifo.IsShuttingDown());
    fifo.AddTransactionAndWaitForCompletion([&ranOn] { ranOn = pthread_self(); });
    EXPECT_TRUE(pthread_equal(ranOn, thread.GetThreadID()));
}

/** A sub-rate thread that tells whether it was asked to stop. */
class ObservedSubrateThread : public SubrateThread
{
public:
    using SubrateThread::SubrateThread;
    using EngineThread::ShouldStop;
};

TEST(SubrateThread, StoppingRunsNoCallersTaskBesideTheLastTick)
{
    // A tick still running when Stop is asked may walk what a task frees (a child list): a
    // caller may run its own task only once the thread has left its last tick.
    SubrateTransactionFifo fifo(int(Testing::PatientWaitLimit().count()));
    ObservedSubrateThread thread(fifo);
    std::atomic<bool> hold{false};
    std::atomic<bool> inTick{false};
    std::atomic<bool> release{false};
    thread.SetTickHandler([&] {
        if (!hold.load())
            return;
        inTick.store(true);
        while (!release.load())
            std::this_thread::yield();
        inTick.store(false);
    });
    ASSERT_TRUE(thread.Start());
    hold.store(true);
    ASSERT_TRUE(Testing::WaitUntil([&] { return inTick.load(); }));

    std::thread stopper([&] { thread.Stop(); });
    ASSERT_TRUE(Testing::WaitUntil([&] { return thread.ShouldStop(); }));
    std::atomic<bool> ran{false};
    std::atomic<bool> ranBesideTick{false};
    std::thread caller([&] {
        fifo.AddTransactionAndWaitForCompletion([&] {
            ranBesideTick.store(inTick.load());
            ran.store(true);
        });
    });
    // Either the task ran at once (beside the held tick), or it waits in the queue.
    EXPECT_TRUE(Testing::WaitUntil([&] { return ran.load() || fifo.GetNumQueuedTransactions() > 0; }));
    release.store(true);
    caller.join();
    stopper.join();
    EXPECT_TRUE(ran.load());
    EXPECT_FALSE(ranBesideTick.load());
    EXPECT_FALSE(fifo.IsStalled());

    // Stopped: callers run their own tasks.
    EXPECT_TRUE(fifo.IsShuttingDown());
    bool ranHere = false;
    fifo.AddTransactionAndWaitForCompletion([&ranHere] { ranHere = true; });
    EXPECT_TRUE(ranHere);
}

TEST(SubrateThread, AWaitForTheTickUnderWayEndsWithThatTickAndNeverWaitsForOneToCome)
{
    SubrateTransactionFifo fifo(int(Testing::PatientWaitLimit().count()));
    // Four ticks a second: the gaps between them are far longer than the waits below.
    SubrateThread thread(fifo, 4);
    std::atomic<bool> hold{false};
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    std::atomic<bool> handlerDone{false};
    thread.SetTickHandler([&] {
        if (!hold.exchange(false))
            return;
        inside = true;
        while (!release.load())
            std::this_thread::yield();
        handlerDone = true;
    });
    EXPECT_TRUE(thread.WaitForTicksInProgress(0)) << "no thread, no tick under way";
    ASSERT_TRUE(thread.Start());

    // Between two ticks the wait returns while no tick passes.
    ASSERT_TRUE(Testing::WaitUntil([&] { return thread.GetTickCount() > 0; }));
    const std::uint32_t ticks = thread.GetTickCount();
    EXPECT_TRUE(thread.WaitForTicksInProgress(0));
    EXPECT_EQ(thread.GetTickCount(), ticks) << "the wait waited for a tick to come";

    // A tick under way: while it is held the wait gives up at its limit; once let go, the
    // wait ends with it.
    hold = true;
    ASSERT_TRUE(Testing::WaitUntil([&] { return inside.load(); }));
    EXPECT_EQ(thread.GetTicksBegun(), thread.GetTickCount() + 1);
    EXPECT_FALSE(thread.WaitForTicksInProgress(1)) << "the wait did not wait for the tick under way";
    std::atomic<bool> waited{false};
    std::atomic<bool> sawTheTickEnd{false};
    std::thread waiter([&] {
        waited = thread.WaitForTicksInProgress(0);
        sawTheTickEnd = handlerDone.load();
    });
    release = true;
    waiter.join();
    EXPECT_TRUE(waited.load());
    EXPECT_TRUE(sawTheTickEnd.load());
    thread.Stop();
}

TEST(SubrateThread, TickByHandRunsTasksThenTheHandler)
{
    SubrateTransactionFifo fifo(0);
    SubrateThread thread(fifo);
    std::vector<int> order;
    thread.SetTickHandler([&order] { order.push_back(2); });
    std::thread caller([&] { fifo.AddTransactionAndWaitForCompletion([&order] { order.push_back(1); }); });
    while (fifo.IsEmpty())
        std::this_thread::yield();
    thread.Tick();
    caller.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(thread.GetTickCount(), 1u);
}

TEST(SubrateThread, StartsAndStopsBesideDrainsAndCallersThatWaitBetweenTicks)
{
    // A caller that queues while a start clears the shutdown, and a drain that then waits for
    // it holding the producer mutex, must not keep the start from taking that mutex; a drain's
    // task that queues must not keep a stop from it either.
    SubrateTransactionFifo fifo(5);
    SubrateThread thread(fifo);
    fifo.SetShuttingDown(true);
    std::atomic<bool> stop{false};
    std::atomic<int> betweenTicksRuns{0};
    std::atomic<int> drains{0};
    std::vector<std::thread> helpers;
    for (int i = 0; i < 2; ++i)
        helpers.emplace_back([&] {
            while (!stop.load())
                fifo.AddTransactionAndWaitBetweenTicks([&] { ++betweenTicksRuns; });
        });
    helpers.emplace_back([&] {
        while (!stop.load())
            fifo.DrainFifoAndPreventAddingNewTransactionsWhileProcessing([&] {
                // Half of the drains queue a task of their own under their hold.
                if (drains.fetch_add(1) % 2 == 0)
                    fifo.AddTransactionAndWaitBetweenTicks([&] { ++betweenTicksRuns; });
            });
    });
    helpers.emplace_back([&] {
        while (!stop.load())
            fifo.AddTransactionAndWaitForCompletion([] {});
    });

    int starts = 0;
    Testing::RunWithHangGuard("100 starts and stops beside drains and callers", [&] {
        for (int round = 0; round < 100; ++round)
        {
            if (thread.Start())
                ++starts;
            thread.Stop();
        }
        stop.store(true);
        for (auto& helper : helpers)
            helper.join();
    });
    EXPECT_EQ(starts, 100);
    EXPECT_TRUE(fifo.IsShuttingDown());
    EXPECT_TRUE(fifo.IsEmpty());
    EXPECT_GT(betweenTicksRuns.load(), 0);
    EXPECT_GT(drains.load(), 0);
}

/** Where the consumer thread asks its own queue outside a task: inside the tick's work of the
    running thread, or of a tick driven by hand. */
struct SubrateThreadOwnRequestCase
{
    const char* name;
    bool running;
    bool betweenTicks;
};

class SubrateThreadOwnRequest : public testing::TestWithParam<SubrateThreadOwnRequestCase>
{
};

TEST_P(SubrateThreadOwnRequest, RunsAtOnceOnTheThreadInsteadOfWaitingForItself)
{
    const SubrateThreadOwnRequestCase c = GetParam();
    SubrateTransactionFifo fifo(int(Testing::PatientWaitLimit().count()));
    SubrateThread thread(fifo);
    std::atomic<bool> asked{false};
    std::atomic<int> runs{0};
    std::atomic<bool> ranOnTickThread{false};
    std::atomic<bool> consumerInTick{false};
    std::atomic<bool> consumerAfterwards{true};
    thread.SetTickHandler([&] {
        if (asked.exchange(true))
            return;
        consumerInTick.store(fifo.IsConsumerThread());
        const pthread_t tickThread = pthread_self();
        const std::function<void()> task = [&] {
            ranOnTickThread.store(pthread_equal(pthread_self(), tickThread) != 0);
            ++runs;
        };
        if (c.betweenTicks)
            fifo.AddTransactionAndWaitBetweenTicks(task);
        else
            fifo.AddTransactionAndWaitForCompletion(task);
    });
    Testing::RunWithHangGuard(c.name, [&] {
        if (c.running)
        {
            ASSERT_TRUE(thread.Start());
            ASSERT_TRUE(Testing::WaitUntil([&] { return runs.load() > 0; }));
            thread.Stop();
        }
        else
            thread.Tick();
        // The thread that ran a tick by hand is not marked as the consumer after it.
        consumerAfterwards.store(fifo.IsConsumerThread());
    });
    EXPECT_TRUE(asked.load());
    EXPECT_EQ(runs.load(), 1);
    EXPECT_TRUE(ranOnTickThread.load());
    EXPECT_TRUE(consumerInTick.load());
    EXPECT_FALSE(consumerAfterwards.load());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SubrateThreadOwnRequest,
    testing::Values(SubrateThreadOwnRequestCase{"running thread, task between ticks", true, true},
                    SubrateThreadOwnRequestCase{"running thread, ordinary task", true, false},
                    SubrateThreadOwnRequestCase{"tick by hand, task between ticks", false, true},
                    SubrateThreadOwnRequestCase{"tick by hand, ordinary task", false, false}),
    [](const testing::TestParamInfo<SubrateThreadOwnRequestCase>& info) {
        std::string name;
        for (const char* p = info.param.name; *p != 0; ++p)
            if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z'))
                name += *p;
        return name;
    });

TEST(EditThread, RunsTasksQueuedFromOtherThreads)
{
    EditTransactionFifo fifo(nullptr);
    EditThread thread(fifo);
    ASSERT_TRUE(thread.StartThread());
    std::atomic<int> ran{0};
    std::atomic<bool> onEditThread{true};
    for (int i = 0; i < 100; ++i)
    {
        fifo.AddWriteTransactionForObjectID(0, [&] {
            onEditThread = onEditThread && pthread_equal(pthread_self(), thread.GetThreadID());
            ++ran;
        });
        thread.Wake();
    }
    Testing::WaitUntil([&] { return ran.load() == 100; });
    thread.StopThread();
    EXPECT_EQ(ran.load(), 100);
    EXPECT_TRUE(onEditThread);
}

TEST(EditThread, PumpRunsTasksOnTheCaller)
{
    EditTransactionFifo fifo(nullptr);
    EditThread thread(fifo);
    int ran = 0;
    fifo.AddWriteTransactionForObjectID(0, [&ran] { ++ran; });
    fifo.AddWriteTransactionForObjectID(0, [&ran] { ++ran; });
    EXPECT_EQ(thread.Pump(), 2);
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(thread.Pump(), 0);
}

TEST(SharedRecursiveMutex, OwnerCountsUpAndOtherThreadsWait)
{
    SharedRecursiveMutex mutex;
    mutex.lock();
    mutex.lock();
    EXPECT_TRUE(mutex.IsLockedByCurrentThread());
    EXPECT_EQ(mutex.GetRecursionCount(), 2);

    // The other thread tries while the mutex is held twice, then waits for it.
    std::atomic<bool> tried{false};
    std::atomic<bool> otherGotIt{false};
    std::thread other([&] {
        EXPECT_FALSE(mutex.try_lock());
        tried = true;
        std::lock_guard<SharedRecursiveMutex> lock(mutex);
        otherGotIt = true;
    });
    EXPECT_TRUE(Testing::WaitUntil([&] { return tried.load(); }));
    mutex.unlock();
    // Still held once: a third thread cannot take it, nor has the waiting one.
    bool thirdGotIt = true;
    std::thread([&] {
        thirdGotIt = mutex.try_lock();
        if (thirdGotIt)
            mutex.unlock();
    }).join();
    EXPECT_FALSE(thirdGotIt);
    EXPECT_FALSE(otherGotIt.load());
    mutex.unlock();
    other.join();
    EXPECT_TRUE(otherGotIt.load());
    EXPECT_FALSE(mutex.IsLockedByCurrentThread());
}
