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
#include <ostream>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

namespace
{
/** Ends the process with the step that went wrong. */
[[noreturn]] void FailStartStep(const char* step)
{
    std::fprintf(stderr, "%s\n", step);
    std::fflush(stderr);
    std::_Exit(1);
}

/** The child's status when this machine lets it make threads whatever its limit. */
constexpr int kThreadsCannotBeDenied = 77;

/** Ends the process telling that the test cannot be made here, and why. */
[[noreturn]] void CannotDenyThreads(const char* why)
{
    std::fprintf(stderr, "%s\n", why);
    std::fflush(stderr);
    std::_Exit(kThreadsCannotBeDenied);
}

/** In a process of its own: an unprivileged user at its limit of processes can make no thread.
    A start must then throw, leave the queue shut down (callers run their own tasks instead of
    waiting for a thread that never came, also those that queued meanwhile), let itself be
    stopped, and start once threads can be made again. */
void StartWhileNoThreadCanBeMade()
{
    // The limit of processes does not apply to the superuser: become an ordinary user first.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
        CannotDenyThreads("could not leave the superuser");
    rlimit allowed{};
    if (getrlimit(RLIMIT_NPROC, &allowed) != 0)
        FailStartStep("could not read the limit of processes");
    const rlimit none{0, allowed.rlim_max};

    SubrateTransactionFifo fifo(0);
    SubrateThread thread(fifo);
    fifo.SetShuttingDown(true);
    // A caller made before the limit asks for tasks between ticks all along: one that queues
    // while a start has cleared the shutdown waits for the thread without limit, so the failed
    // start must serve it.
    std::atomic<bool> stopCaller{false};
    std::atomic<int> callerRuns{0};
    std::thread caller([&] {
        while (!stopCaller.load())
            fifo.AddTransactionAndWaitBetweenTicks([&] { ++callerRuns; });
    });
    if (!Testing::WaitUntil([&] { return callerRuns.load() > 0; }))
        FailStartStep("the caller did not begin");

    if (setrlimit(RLIMIT_NPROC, &none) != 0)
        FailStartStep("could not lower the limit of processes");
    for (int attempt = 0; attempt < 300; ++attempt)
    {
        bool threw = false;
        bool started = false;
        try
        {
            started = thread.Start();
        }
        catch (const std::system_error&)
        {
            threw = true;
        }
        // A user allowed past its limit (one with the capability to raise it) makes threads.
        if (started && attempt == 0)
            CannotDenyThreads("threads are made beyond the limit of processes");
        if (!threw)
            FailStartStep("the start made a thread or did not report that it could not");
        if (!fifo.IsShuttingDown())
            FailStartStep("the failed start left the queue waiting for a thread");
        const int before = callerRuns.load();
        if (!Testing::WaitUntil([&] { return callerRuns.load() > before; }))
            FailStartStep("a caller that queued during a failed start was never served");
    }
    stopCaller.store(true);
    caller.join();
    bool ranHere = false;
    fifo.AddTransactionAndWaitBetweenTicks([&] { ranHere = true; });
    if (!ranHere)
        FailStartStep("a task between ticks did not run in its caller");
    thread.Stop();

    if (setrlimit(RLIMIT_NPROC, &allowed) != 0)
        FailStartStep("could not restore the limit of processes");
    if (!thread.Start())
        FailStartStep("the thread did not start again");
    pthread_t ranOn{};
    fifo.AddTransactionAndWaitBetweenTicks([&] { ranOn = pthread_self(); });
    if (pthread_equal(ranOn, thread.GetThreadID()) == 0)
        FailStartStep("the restarted thread did not run the task");
    thread.Stop();
    if (!fifo.IsShuttingDown())
        FailStartStep("the stop did not shut the queue down");
    std::_Exit(0);
}
} // namespace

// A suite named for death tests runs first, while this process has no other thread to fork.
TEST(SubrateThreadDeathTest, AStartThatCannotMakeItsThreadLeavesTheQueueShutDownAndStartsAgainLater)
{
    int status = 0;
    const auto passedOrCannotDeny = [&status](int exitStatus) {
        status = exitStatus;
        return WIFEXITED(exitStatus)
               && (WEXITSTATUS(exitStatus) == 0 || WEXITSTATUS(exitStatus) == kThreadsCannotBeDenied);
    };
    EXPECT_EXIT(StartWhileNoThreadCanBeMade(), passedOrCannotDeny, "");
    if (WIFEXITED(status) && WEXITSTATUS(status) == kThreadsCannotBeDenied)
        GTEST_SKIP() << "this machine lets the test's process make threads beyond its limit";
}

namespace
{
/** Tells, on its own thread, whether it is known as the running thread from the start. */
class SelfCheckingEngineThread : public EngineThread
{
public:
    SelfCheckingEngineThread() : EngineThread("SelfChecking") {}
    ~SelfCheckingEngineThread() override { StopThread(); }
    std::atomic<int> mUnknownStarts{0};

protected:
    void Run() override
    {
        if (!IsThreadRunning() || pthread_equal(GetThreadID(), pthread_self()) == 0)
            ++mUnknownStarts;
    }
};
} // namespace

// A thread asks whether it is itself (the sub-rate thread's guards, whose other answer queues a
// request that the tick's work then refuses) from its first tick on. Its starter and a busy
// thread share one core, so that the new thread often runs before its starter has gone on.
TEST(EngineThread, IsKnownAsTheRunningThreadFromItsFirstInstruction)
{
    cpu_set_t allowed;
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof allowed, &allowed), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
    std::atomic<bool> stopBusy{false};
    std::thread busy([&] {
        while (!stopBusy.load())
        {
        }
    });
    SelfCheckingEngineThread thread;
    for (int round = 0; round < 2000 && thread.mUnknownStarts.load() == 0; ++round)
    {
        ASSERT_TRUE(thread.StartThread());
        thread.StopThread();
    }
    stopBusy.store(true);
    busy.join();
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof allowed, &allowed), 0);
    EXPECT_EQ(thread.mUnknownStarts.load(), 0);
}

namespace
{
#ifdef NDEBUG
constexpr bool kCheckedBuild = false;
#else
constexpr bool kCheckedBuild = true;
#endif

/** Where the consumer thread asks its own queue outside a task: inside the tick's work of the
    running thread or of a tick driven by hand, or between ticks. */
enum class OwnRequestPlace
{
    RunningTick,
    TickByHand,
    BetweenTicks
};

/** What another thread does meanwhile: nothing, a given-up edit (it holds the consumer's part),
    or a drain's task (it holds the producer mutex) that queues a task of its own once the
    consumer has asked. */
enum class OwnRequestHolder
{
    None,
    GivenUpEdit,
    DrainTask
};

struct SubrateThreadOwnRequestCase
{
    const char* name;
    OwnRequestPlace place;
    bool betweenTicks;
    OwnRequestHolder holder;
    /** Empty: the task runs in place; else the refusal names this cause. */
    const char* refusal;
};

void PrintTo(const SubrateThreadOwnRequestCase& c, std::ostream* os)
{
    *os << c.name;
}

class SubrateThreadOwnRequest : public testing::TestWithParam<SubrateThreadOwnRequestCase>
{
};
} // namespace

// The consumer thread asks its own queue outside a task. It must never wait for itself, never
// run a task between ticks in the middle of its tick's work (the smoother walking its list), and
// never run beside a given-up edit or a drain's task on another thread: it runs the task holding
// the consumer's part (checked inside the task), or is refused at once with the cause.
TEST_P(SubrateThreadOwnRequest, RunsInPlaceHoldingTheQueueOrIsRefusedAtOnce)
{
    const SubrateThreadOwnRequestCase c = GetParam();
    const bool refused = c.refusal[0] != 0;
    if (refused && kCheckedBuild)
        GTEST_SKIP() << "a checked build stops at the refusal's assertion (the death test below)";
    // A given-up edit needs a queue that gives up on its consumer soon; the others wait for it.
    SubrateTransactionFifo fifo(c.holder == OwnRequestHolder::GivenUpEdit ? 5
                                                                          : int(Testing::PatientWaitLimit().count()));
    SubrateThread thread(fifo);

    std::atomic<bool> holderInside{false};
    std::atomic<bool> holderDone{false};
    std::atomic<bool> holderQueuedRan{false};
    std::atomic<bool> asked{false};
    std::atomic<bool> inWalk{false};
    std::atomic<bool> requestReturned{false};
    std::atomic<int> runs{0};
    std::atomic<bool> ranOnAsker{false};
    std::atomic<bool> ranBesideHolder{false};
    std::atomic<bool> ranMidWalk{false};
    std::atomic<bool> partHeldInTask{false};
    std::atomic<bool> consumerWhenAsked{false};
    std::atomic<bool> consumerAfterwards{true};
    std::string refusal;

    const auto ask = [&] {
        const pthread_t asker = pthread_self();
        const std::function<void()> task = [&] {
            ranOnAsker.store(pthread_equal(pthread_self(), asker) != 0);
            ranBesideHolder.store(holderInside.load());
            ranMidWalk.store(inWalk.load());
            partHeldInTask.store(fifo.IsConsumerPartHeld());
            ++runs;
        };
        // Inside a tick the request comes from the middle of the tick's own walk.
        inWalk.store(c.place != OwnRequestPlace::BetweenTicks);
        consumerWhenAsked.store(fifo.IsConsumerThread());
        asked.store(true);
        try
        {
            if (c.betweenTicks)
                fifo.AddTransactionAndWaitBetweenTicks(task);
            else
                fifo.AddTransactionAndWaitForCompletion(task);
        }
        catch (const SubrateRequestRefused& e)
        {
            refusal = e.what();
        }
        inWalk.store(false);
        requestReturned.store(true);
    };
    std::atomic<bool> armed{true};
    thread.SetTickHandler([&] {
        if (armed.exchange(false))
            ask();
    });

    const auto holdWhileAsked = [&] {
        holderInside.store(true);
        ASSERT_TRUE(Testing::WaitUntil([&] { return asked.load(); }));
        if (c.holder == OwnRequestHolder::DrainTask)
            // Served only by a consumer that takes its queued tasks while it waits.
            fifo.AddTransactionAndWaitBetweenTicks([&] { holderQueuedRan.store(true); });
        else if (refused)
            // A refusal comes at once, while this holder still holds the part.
            ASSERT_TRUE(Testing::WaitUntil([&] { return requestReturned.load(); }));
        else
            // A request that waits for the part cannot end before this edit does: give one that
            // runs beside it a fair chance to show (what is checked does not depend on it).
            for (int turn = 0; turn < 20000 && runs.load() == 0; ++turn)
                std::this_thread::yield();
        holderInside.store(false);
    };

    Testing::RunWithHangGuard(c.name, [&] {
        std::thread holder;
        if (c.holder == OwnRequestHolder::GivenUpEdit)
            holder = std::thread([&] {
                // No consumer takes it: it times out and runs here, holding the consumer's part.
                fifo.AddTransactionAndWaitForCompletion(holdWhileAsked);
                holderDone.store(true);
            });
        else if (c.holder == OwnRequestHolder::DrainTask)
            holder = std::thread([&] {
                fifo.DrainFifoAndPreventAddingNewTransactionsWhileProcessing(holdWhileAsked);
                holderDone.store(true);
            });
        else
            holderDone.store(true);
        if (holder.joinable())
        {
            EXPECT_TRUE(Testing::WaitUntil([&] { return holderInside.load(); }));
        }

        switch (c.place)
        {
        case OwnRequestPlace::RunningTick:
            ASSERT_TRUE(thread.Start());
            ASSERT_TRUE(Testing::WaitUntil([&] { return requestReturned.load(); }));
            thread.Stop();
            consumerAfterwards.store(fifo.IsConsumerThread());
            break;
        case OwnRequestPlace::TickByHand:
            thread.Tick();
            // The thread that ran a tick by hand is not marked as the consumer after it.
            consumerAfterwards.store(fifo.IsConsumerThread());
            break;
        case OwnRequestPlace::BetweenTicks:
        {
            const SubrateTransactionFifo::ConsumerThreadScope consumer(fifo);
            ask();
            consumerAfterwards.store(false);
            break;
        }
        }
        // A holder whose request a faulty consumer left queued is served here.
        while (!holderDone.load())
            if (fifo.ProcessPendingTransactions() == 0)
                std::this_thread::yield();
        if (holder.joinable())
            holder.join();
    });

    EXPECT_TRUE(requestReturned.load());
    EXPECT_TRUE(consumerWhenAsked.load());
    EXPECT_FALSE(consumerAfterwards.load());
    EXPECT_FALSE(fifo.IsConsumerPartHeld());
    if (c.holder == OwnRequestHolder::DrainTask)
    {
        EXPECT_TRUE(holderQueuedRan.load());
    }
    if (refused)
    {
        EXPECT_EQ(runs.load(), 0) << "a refused task ran";
        EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
        return;
    }
    EXPECT_EQ(refusal, "");
    EXPECT_EQ(runs.load(), 1);
    EXPECT_TRUE(ranOnAsker.load());
    EXPECT_TRUE(partHeldInTask.load()) << "ran without the consumer's part";
    EXPECT_FALSE(ranBesideHolder.load()) << "ran beside another thread's given-up edit or drain's task";
    if (c.betweenTicks)
    {
        EXPECT_FALSE(ranMidWalk.load()) << "a task between ticks ran in the middle of the tick's work";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SubrateThreadOwnRequest,
    testing::Values(
        SubrateThreadOwnRequestCase{"running thread's tick, task between ticks", OwnRequestPlace::RunningTick, true,
                                    OwnRequestHolder::None, "task between ticks asked inside the sub-rate thread's tick"},
        SubrateThreadOwnRequestCase{"running thread's tick, ordinary task", OwnRequestPlace::RunningTick, false,
                                    OwnRequestHolder::None, ""},
        SubrateThreadOwnRequestCase{"tick by hand, task between ticks", OwnRequestPlace::TickByHand, true,
                                    OwnRequestHolder::None, "task between ticks asked inside the sub-rate thread's tick"},
        SubrateThreadOwnRequestCase{"tick by hand, ordinary task", OwnRequestPlace::TickByHand, false,
                                    OwnRequestHolder::None, ""},
        SubrateThreadOwnRequestCase{"tick by hand, ordinary task, given-up edit holds the part",
                                    OwnRequestPlace::TickByHand, false, OwnRequestHolder::GivenUpEdit,
                                    "holds the consumer's part"},
        SubrateThreadOwnRequestCase{"between ticks, task between ticks", OwnRequestPlace::BetweenTicks, true,
                                    OwnRequestHolder::None, ""},
        SubrateThreadOwnRequestCase{"between ticks, ordinary task", OwnRequestPlace::BetweenTicks, false,
                                    OwnRequestHolder::None, ""},
        SubrateThreadOwnRequestCase{"between ticks, task between ticks, given-up edit holds the part",
                                    OwnRequestPlace::BetweenTicks, true, OwnRequestHolder::GivenUpEdit, ""},
        SubrateThreadOwnRequestCase{"between ticks, ordinary task, given-up edit holds the part",
                                    OwnRequestPlace::BetweenTicks, false, OwnRequestHolder::GivenUpEdit, ""},
        SubrateThreadOwnRequestCase{"between ticks, task between ticks, a drain's task queues meanwhile",
                                    OwnRequestPlace::BetweenTicks, true, OwnRequestHolder::DrainTask, ""},
        SubrateThreadOwnRequestCase{"between ticks, ordinary task, a drain's task queues meanwhile",
                                    OwnRequestPlace::BetweenTicks, false, OwnRequestHolder::DrainTask, ""}),
    [](const testing::TestParamInfo<SubrateThreadOwnRequestCase>& info) {
        std::string name;
        for (const char* p = info.param.name; *p != 0; ++p)
            if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z'))
                name += *p;
        return name;
    });

namespace
{
/** A tick driven by hand asks its queue: a task between ticks, or an ordinary task while a
    given-up edit on another thread holds the consumer's part (that edit never ends). Both are
    refused; in a checked build the refusal does not return. */
void AskInsideATickByHand(bool betweenTicks)
{
    SubrateTransactionFifo fifo(betweenTicks ? 0 : 5);
    SubrateThread thread(fifo);
    std::atomic<bool> holding{false};
    if (!betweenTicks)
    {
        // No consumer takes it: it times out and runs in its caller, holding the part.
        std::thread([&] {
            fifo.AddTransactionAndWaitForCompletion([&] {
                holding.store(true);
                for (;;)
                    std::this_thread::yield();
            });
        }).detach();
        while (!holding.load())
            std::this_thread::yield();
    }
    thread.SetTickHandler([&] {
        if (betweenTicks)
            fifo.AddTransactionAndWaitBetweenTicks([] {});
        else
            fifo.AddTransactionAndWaitForCompletion([] {});
    });
    thread.Tick();
}
} // namespace

// In a checked build the refusal stops the program at its assertion, so that the fault is seen
// where it is made; other builds log it and throw (the table above).
TEST(SubrateThreadOwnRequestDeathTest, ARefusalInsideTheTickStopsACheckedBuild)
{
    if (!kCheckedBuild)
        GTEST_SKIP() << "only a checked build asserts; this one logs and throws";
    for (const bool betweenTicks : {true, false})
    {
        SCOPED_TRACE(betweenTicks ? "task between ticks" : "ordinary task, the part held");
        EXPECT_DEATH(AskInsideATickByHand(betweenTicks), "neither run nor wait");
    }
}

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
