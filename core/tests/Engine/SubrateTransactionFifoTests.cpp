// The sub-rate task queue: waiting, time-out and stall, full ring, drain, shutdown.
#include "../Support/HangGuard.h"
#include "../Support/WaitUntil.h"
#include "Engine/SubrateTransactionFifo.h"
#include "Threading/WaitClock.h"

#include <pthread.h>
#include <time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace Calliven;
using Clock = std::chrono::steady_clock;

namespace
{
/** A time-out (ms) that no waiting test sits out: a wait for it shows as a test that never ends
    (CTest's limit), never as a slow pass. */
constexpr int kLongerThanAnyTest = 3600 * 1000;

long MillisecondsSince(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

/** Waits until the queue holds an entry (a caller on another thread has queued). */
void WaitUntilQueued(const SubrateTransactionFifo& fifo, int entries = 1)
{
    while (fifo.GetNumQueuedTransactions() < entries)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}
} // namespace

TEST(SubrateTransactionFifo, TaskRunsOnTheConsumerAndTheCallerWaitsForIt)
{
    SubrateTransactionFifo fifo(0); // no time-out: wait however long it takes
    std::atomic<bool> ranOnConsumer{false};
    std::thread::id consumerId;
    std::thread consumer([&] {
        consumerId = std::this_thread::get_id();
        while (fifo.IsEmpty())
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        fifo.ProcessPendingTransactions();
    });
    const auto start = Clock::now();
    fifo.AddTransactionAndWaitForCompletion([&] { ranOnConsumer = std::this_thread::get_id() == consumerId; });
    consumer.join();
    EXPECT_GE(MillisecondsSince(start), 140);
    EXPECT_TRUE(ranOnConsumer);
    EXPECT_FALSE(fifo.IsStalled());
}

TEST(SubrateTransactionFifo, ConsumerThatNeverAnswersStallsTheQueueAfterOneTimeOut)
{
    // A time-out long enough that "at once" below cannot be mistaken for it, even when a
    // loaded machine holds this thread back for a while between two calls.
    SubrateTransactionFifo fifo(300);
    int firstRuns = 0;
    std::thread::id firstRanOn;
    auto start = Clock::now();
    fifo.AddTransactionAndWaitForCompletion([&] {
        ++firstRuns;
        firstRanOn = std::this_thread::get_id();
    });
    EXPECT_GE(MillisecondsSince(start), 295);
    EXPECT_EQ(firstRuns, 1);
    EXPECT_EQ(firstRanOn, std::this_thread::get_id());
    EXPECT_TRUE(fifo.IsStalled());

    // Later callers run at once, in their own thread: never queued, so they wait for nothing.
    // Were they queued, each would wait out the time-out, now far longer than any test runs.
    // (The withdrawn entry's slot still counts as queued until the consumer passes it.)
    fifo.SetTimeoutMilliseconds(kLongerThanAnyTest);
    const int queuedBefore = fifo.GetNumQueuedTransactions();
    int laterRuns = 0;
    int queuedByLaterCallers = 0;
    for (int i = 0; i < 3; ++i)
        fifo.AddTransactionAndWaitForCompletion([&] {
            ++laterRuns;
            queuedByLaterCallers += fifo.GetNumQueuedTransactions() - queuedBefore;
            EXPECT_EQ(std::this_thread::get_id(), firstRanOn);
        });
    EXPECT_EQ(laterRuns, 3);
    EXPECT_EQ(queuedByLaterCallers, 0);

    // The withdrawn entry is not run a second time when the consumer wakes up.
    EXPECT_EQ(fifo.ProcessPendingTransactions(), 0);
    EXPECT_EQ(firstRuns, 1);
    EXPECT_TRUE(fifo.IsEmpty());

    fifo.ClearStalled();
    EXPECT_FALSE(fifo.IsStalled());
}

TEST(SubrateTransactionFifo, FullRingMakesTheProducerWaitNoLongerThanTheTimeOut)
{
    // The first 255 callers wait without limit, so the ring stays full however slowly the
    // machine starts their threads.
    SubrateTransactionFifo fifo(0);
    std::vector<int> runs(256, 0);
    std::vector<std::thread> callers;
    for (int i = 0; i < 255; ++i)
        callers.emplace_back([&fifo, &runs, i] { fifo.AddTransactionAndWaitForCompletion([&runs, i] { ++runs[i]; }); });
    WaitUntilQueued(fifo, 255);

    // The 256th caller finds the ring full and gives up after its time-out.
    fifo.SetTimeoutMilliseconds(80);
    const auto start = Clock::now();
    fifo.AddTransactionAndWaitForCompletion([&runs] { ++runs[255]; });
    // It waited (the time-out is a lower bound) and then gave up on the consumer, which never
    // comes: the run below on this thread and the stall show it.
    EXPECT_GE(MillisecondsSince(start), 75);
    EXPECT_EQ(runs[255], 1);
    EXPECT_TRUE(fifo.IsStalled());

    // The entries already queued still run once each when the consumer gets to them.
    EXPECT_EQ(fifo.ProcessPendingTransactions(), 255);
    for (auto& t : callers)
        t.join();
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(runs[i], 1) << "task " << i;
}

TEST(SubrateTransactionFifo, DrainOfAnEmptyQueueRunsAtOnce)
{
    // A drain that looked for the consumer before running would look for the whole time-out,
    // longer than any test runs; one that runs at once returns.
    SubrateTransactionFifo fifo(kLongerThanAnyTest);
    bool ran = false;
    fifo.DrainFifoAndPreventAddingNewTransactionsWhileProcessing([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_FALSE(fifo.IsStalled());
    EXPECT_TRUE(fifo.IsEmpty());
}

TEST(SubrateTransactionFifo, DrainRunsPendingTasksInOrderAndReleasesTheirCallers)
{
    SubrateTransactionFifo fifo(0); // callers wait without limit: only the drain frees them
    fifo.SetTimeoutMilliseconds(0);
    std::vector<int> order;
    std::mutex orderMutex;
    auto record = [&](int v) {
        std::lock_guard<std::mutex> lock(orderMutex);
        order.push_back(v);
    };
    std::thread first([&] { fifo.AddTransactionAndWaitForCompletion([&] { record(1); }); });
    WaitUntilQueued(fifo);
    std::thread second([&] { fifo.AddTransactionAndWaitForCompletion([&] { record(2); }); });
    WaitUntilQueued(fifo, 2);
    fifo.SetTimeoutMilliseconds(20);
    fifo.DrainFifoAndPreventAddingNewTransactionsWhileProcessing([&] { record(3); });
    first.join();
    second.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(fifo.IsStalled());
    EXPECT_TRUE(fifo.IsEmpty());
}

TEST(SubrateTransactionFifo, AGivenUpTaskThatAsksForATaskBetweenTicksWhileADrainWaitsIsServed)
{
    // The given-up task holds the consumer's part and then wants the producer mutex; the drain
    // holds that mutex and wants the consumer's part. The nested task is served by the
    // consumer once the drain has run, and all three callers end.
    SubrateTransactionFifo fifo(20);
    std::atomic<bool> inGivenUpTask{false};
    std::atomic<bool> nestedRan{false};
    std::atomic<bool> nestedRanOnConsumer{false};
    std::atomic<bool> drained{false};
    std::atomic<bool> stopConsumer{false};
    std::thread::id consumerId;
    Testing::RunWithHangGuard("a given-up task's request between ticks beside a drain", [&] {
        // No consumer yet: the ordinary task times out and runs in its caller, given up.
        std::thread givenUp([&] {
            fifo.AddTransactionAndWaitForCompletion([&] {
                inGivenUpTask.store(true);
                ASSERT_TRUE(Testing::WaitUntil([&] { return fifo.IsDrainUnderWay(); }));
                fifo.AddTransactionAndWaitBetweenTicks([&] {
                    nestedRanOnConsumer.store(std::this_thread::get_id() == consumerId);
                    nestedRan.store(true);
                });
            });
        });
        ASSERT_TRUE(Testing::WaitUntil([&] { return inGivenUpTask.load(); }));
        std::thread consumer([&] {
            while (!stopConsumer.load())
                if (fifo.ProcessPendingTransactions() == 0)
                    std::this_thread::yield();
        });
        consumerId = consumer.get_id();
        std::thread drain([&] { fifo.DrainFifoAndPreventAddingNewTransactionsWhileProcessing([&] { drained.store(true); }); });
        drain.join();
        givenUp.join();
        stopConsumer.store(true);
        consumer.join();
    });
    EXPECT_TRUE(drained.load());
    EXPECT_TRUE(nestedRan.load());
    EXPECT_TRUE(nestedRanOnConsumer.load());
    EXPECT_FALSE(fifo.IsDrainUnderWay());
}

TEST(SubrateTransactionFifo, ShuttingDownRunsTasksInTheCaller)
{
    SubrateTransactionFifo fifo(0);
    fifo.SetShuttingDown(true);
    std::thread::id ranOn;
    fifo.AddTransactionAndWaitForCompletion([&] { ranOn = std::this_thread::get_id(); });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(fifo.IsEmpty());
    EXPECT_FALSE(fifo.IsStalled());
}

TEST(SubrateTransactionFifo, WhatTheTaskThrowsReachesTheCaller)
{
    SubrateTransactionFifo fifo(0);
    std::thread consumer([&] {
        WaitUntilQueued(fifo);
        fifo.ProcessPendingTransactions();
    });
    EXPECT_THROW(fifo.AddTransactionAndWaitForCompletion([] { throw std::runtime_error("task failed"); }),
                 std::runtime_error);
    consumer.join();
    EXPECT_FALSE(fifo.IsStalled());
}

TEST(SubrateTransactionFifo, TimedOutCallersAndTheConsumerRunEachTaskExactlyOnce)
{
    // Callers time out while the consumer takes their entries: whichever of the two takes an
    // entry out of its slot runs it, once, before its caller returns, and never after (the
    // entry lives on the caller's stack). Some tasks hold the consumer until a caller behind
    // them has given up, so that withdrawals meet a consumer at work; the consumer then
    // clears the stall as a restarted sub-rate thread does.
    SubrateTransactionFifo fifo(1);
    constexpr int kCallers = 4;
    constexpr int kTasksPerCaller = 1500;
    std::vector<std::atomic<int>> runs(kCallers * kTasksPerCaller);
    for (auto& r : runs)
        r = 0;
    std::atomic<bool> stop{false};
    std::atomic<int> lateOrDouble{0};
    std::thread consumer([&] {
        while (!stop.load())
        {
            fifo.ProcessPendingTransactions();
            if (fifo.IsStalled())
                fifo.ClearStalled();
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c)
        callers.emplace_back([&, c] {
            for (int i = 0; i < kTasksPerCaller; ++i)
            {
                std::atomic<int>& mine = runs[static_cast<std::size_t>(c * kTasksPerCaller + i)];
                const bool holdsTheConsumer = i % 8 == 0;
                fifo.AddTransactionAndWaitForCompletion([&, holdsTheConsumer] {
                    mine.fetch_add(1);
                    // Until some caller has given up, or a bounded number of turns (what
                    // is checked does not depend on it; it only widens the window).
                    for (int turn = 0; holdsTheConsumer && turn < 2000 && !fifo.IsStalled(); ++turn)
                        std::this_thread::yield();
                });
                if (mine.load() != 1)
                    lateOrDouble.fetch_add(1);
            }
        });
    for (auto& caller : callers)
        caller.join();
    stop = true;
    consumer.join();
    EXPECT_EQ(lateOrDouble.load(), 0) << "a task had not run, or had run twice, when its caller returned";
    int notOnce = 0;
    for (auto& r : runs)
        notOnce += r.load() != 1 ? 1 : 0;
    EXPECT_EQ(notOnce, 0);
}

namespace
{
/** The clocks as a test reader sees them: once stepped, the stepped clock reads an hour later. */
std::atomic<clockid_t> sSteppedClock{CLOCK_REALTIME};
std::atomic<bool> sStepped{false};
std::atomic<int> sReadsAfterStep{0};

int ReadSteppedClock(clockid_t clock, timespec* now)
{
    const int result = clock_gettime(clock, now);
    if (sStepped.load())
    {
        if (clock == sSteppedClock.load())
            now->tv_sec += 3600;
        sReadsAfterStep.fetch_add(1);
    }
    return result;
}

struct ClockStep
{
    const char* mName;
    clockid_t mClock;
    bool mEndsTheWait;
};

class SubrateTransactionFifoClockStep : public ::testing::TestWithParam<ClockStep>
{
protected:
    void TearDown() override
    {
        WaitClock::SetReaderForTesting(nullptr);
        sStepped = false;
    }
};
} // namespace

// A caller waits for the sub-rate thread when a clock steps an hour forward. A step of the wall
// clock (a time server's correction, the user setting the time) must neither end the wait nor
// stall the queue: a wait measured on it gives up at once and from then on every edit runs beside
// the ticks. The wait clock itself stepped that far does end it (the reader reaches the wait), and
// the stall then ends with the next batch the sub-rate thread takes.
TEST_P(SubrateTransactionFifoClockStep, AWaitEndsOnlyWhenTheWaitClockPassesTheTimeOut)
{
    const ClockStep step = GetParam();
    sSteppedClock = step.mClock;
    sReadsAfterStep = 0;
    WaitClock::SetReaderForTesting(&ReadSteppedClock);
    SubrateTransactionFifo fifo(60000);
    std::atomic<bool> done{false};
    std::thread::id ranOn;
    std::thread caller([&] {
        fifo.AddTransactionAndWaitForCompletion([&] { ranOn = std::this_thread::get_id(); });
        done = true;
    });
    WaitUntilQueued(fifo);
    sStepped = true;
    // The waiting caller has looked at the clocks after the step, or given up because of it.
    ASSERT_TRUE(Testing::WaitUntil([&] { return sReadsAfterStep.load() >= 3 || done.load(); }));
    if (step.mEndsTheWait)
    {
        ASSERT_TRUE(Testing::WaitUntil([&] { return done.load(); }));
    }
    const bool timedOut = done.load();
    EXPECT_EQ(timedOut, step.mEndsTheWait);
    EXPECT_EQ(fifo.IsStalled(), step.mEndsTheWait);
    fifo.ProcessPendingTransactions();
    caller.join();
    EXPECT_EQ(ranOn == std::this_thread::get_id(), !step.mEndsTheWait) << "where the task ran";
    EXPECT_FALSE(fifo.IsStalled()) << "the stall outlived the sub-rate thread's next batch";
}

INSTANTIATE_TEST_SUITE_P(Clocks, SubrateTransactionFifoClockStep,
                         ::testing::Values(ClockStep{"WallClock", CLOCK_REALTIME, false},
                                           ClockStep{"WaitClock", WaitClock::kClockID, true}),
                         [](const ::testing::TestParamInfo<ClockStep>& info) { return std::string(info.param.mName); });

namespace
{
/** A caller on its own thread that queues a task between ticks and notes where it ran. */
struct BetweenTicksCaller
{
    explicit BetweenTicksCaller(SubrateTransactionFifo& fifo)
        : mThread([this, &fifo] {
              fifo.AddTransactionAndWaitBetweenTicks([this] {
                  mRanOn = std::this_thread::get_id();
                  mRan = true;
              });
          })
    {
    }
    ~BetweenTicksCaller()
    {
        if (mThread.joinable())
            mThread.join();
    }

    std::atomic<bool> mRan{false};
    std::thread::id mRanOn;
    std::thread mThread;
};
} // namespace

// A task that frees what a tick may read, queued once the queue has stalled: it must still wait
// for the sub-rate thread, however long that takes, and run there; run in its caller it would
// free beside a tick. Its caller meanwhile lets an ordinary edit run in its own thread as before.
TEST(SubrateTransactionFifo, ATaskBetweenTicksWaitsForTheSubrateThreadWhileTheQueueIsStalled)
{
    SubrateTransactionFifo fifo(5);
    fifo.AddTransactionAndWaitForCompletion([] {});
    ASSERT_TRUE(fifo.IsStalled());
    // The withdrawn entry keeps its place in the ring until the consumer passes it.
    const int queuedBefore = fifo.GetNumQueuedTransactions();

    BetweenTicksCaller caller(fifo);
    ASSERT_TRUE(Testing::WaitUntil(
        [&] { return fifo.GetNumQueuedTransactions() == queuedBefore + 1 || caller.mRan.load(); }));
    EXPECT_FALSE(caller.mRan.load()) << "ran in its caller beside the ticks";
    bool ordinaryRanHere = false;
    fifo.AddTransactionAndWaitForCompletion([&] { ordinaryRanHere = true; });
    EXPECT_TRUE(ordinaryRanHere);

    fifo.ProcessPendingTransactions();
    caller.mThread.join();
    EXPECT_TRUE(caller.mRan.load());
    EXPECT_EQ(caller.mRanOn, std::this_thread::get_id());
    EXPECT_FALSE(fifo.IsStalled());
}

// A drain whose sub-rate thread does not empty the ring in time runs ordinary pending tasks
// itself, but never one that must run between ticks: it waits for the sub-rate thread to take it.
TEST(SubrateTransactionFifo, DrainLeavesATaskBetweenTicksToTheSubrateThread)
{
    SubrateTransactionFifo fifo(5);
    BetweenTicksCaller caller(fifo);
    WaitUntilQueued(fifo);
    std::atomic<bool> drained{false};
    std::thread drainer([&] { fifo.DrainFifoAndPreventAddingNewTransactionsWhileProcessing([&] { drained = true; }); });
    // The drain's time-out passes many times over while the entry waits.
    for (int i = 0; i < 20 && !caller.mRan.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(caller.mRan.load()) << "the drain ran it beside the ticks";
    EXPECT_FALSE(drained.load());
    while (!caller.mRan.load())
    {
        fifo.ProcessPendingTransactions();
        std::this_thread::yield();
    }
    caller.mThread.join();
    drainer.join();
    EXPECT_TRUE(drained.load());
    EXPECT_EQ(caller.mRanOn, std::this_thread::get_id());
}
