// The edit thread's task rings: capacity, dropping, producers of every kind, one consumer.
#include "Engine/EditTransactionFifo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

using namespace Calliven;

// One thread is both producer and consumer here, so nothing empties the ring while it fills and
// its limit shows exactly: tasks 0 to 254 go in, the next is refused.
TEST(EditTransactionFifo, HoldsTwoHundredFiftyFiveTasksAndDropsTheNextUnrun)
{
    EditTransactionFifo fifo(nullptr);
    std::vector<int> ran;
    for (int i = 0; i < 255; ++i)
        EXPECT_TRUE(fifo.AddWriteTransactionForObjectID(0, [&ran, i] { ran.push_back(i); }));
    // Must still be false after the pass below: a refused task is gone, not kept for later.
    bool droppedRan = false;
    EXPECT_FALSE(fifo.AddWriteTransactionForObjectID(0, [&droppedRan] { droppedRan = true; }));
    EXPECT_EQ(fifo.GetNumDroppedTransactions(), 1u);

    EXPECT_EQ(fifo.ProcessPendingTransactions(), 255);
    EXPECT_FALSE(droppedRan);
    // Stops the test on a short vector, since the loop below indexes up to ran[254].
    ASSERT_EQ(ran.size(), 255u);
    for (int i = 0; i < 255; ++i)
        EXPECT_EQ(ran[i], i);

    // Emptied, the ring takes tasks again.
    EXPECT_TRUE(fifo.AddWriteTransactionForObjectID(0, [&droppedRan] { droppedRan = true; }));
    EXPECT_EQ(fifo.ProcessPendingTransactions(), 1);
    EXPECT_TRUE(droppedRan);
    EXPECT_FALSE(fifo.HasPendingTransactions());
}

TEST(EditTransactionFifo, InlineTasksRunInOrderWithTheirValuesAndDropLikeOthers)
{
    EditTransactionFifo fifo(nullptr);
    std::vector<std::int64_t> ran;
    std::vector<std::int64_t>* out = &ran;
    // Four values: past what a std::function keeps without allocating.
    for (std::int64_t i = 0; i < 255; ++i)
    {
        // Even and odd tasks check different captures: i = 4 pushes b / 1000 = 4000 / 1000, i = 5
        // pushes a = 5. A damaged a, b or odd therefore shows up as a wrong number.
        const std::int64_t a = i, b = 1000 * i;
        const bool odd = (i & 1) != 0;
        // Every third task, 85 of the 255, goes in by the other call, so both kinds must share one
        // ring, one order and one limit.
        if (i % 3 == 0)
        {
            EXPECT_TRUE(fifo.AddWriteTransactionForObjectID(0, [out, i] { out->push_back(i); }));
        }
        else
        {
            EXPECT_TRUE(fifo.AddInlineWriteTransactionForObjectID(
                0, [out, a, b, odd] { out->push_back(odd ? a : b / 1000); }));
        }
    }
    bool droppedRan = false;
    bool* dropped = &droppedRan;
    EXPECT_FALSE(fifo.AddInlineWriteTransactionForObjectID(0, [dropped] { *dropped = true; }));
    EXPECT_EQ(fifo.GetNumDroppedTransactions(), 1u);

    EXPECT_EQ(fifo.ProcessPendingTransactions(), 255);
    EXPECT_FALSE(droppedRan);
    ASSERT_EQ(ran.size(), 255u);
    for (std::int64_t i = 0; i < 255; ++i)
        EXPECT_EQ(ran[std::size_t(i)], i);

    EXPECT_TRUE(fifo.AddInlineWriteTransactionForObjectID(0, [dropped] { *dropped = true; }));
    EXPECT_EQ(fifo.ProcessPendingTransactions(), 1);
    EXPECT_TRUE(droppedRan);
}

TEST(EditTransactionFifo, EachKindOfProducerHasItsOwnRing)
{
    EditTransactionFifo fifo(nullptr);
    int count = 0;
    // Returns how many tasks were accepted before the first refusal. It ends only because nothing
    // consumes meanwhile, and the ring it fills depends on the thread that calls it.
    auto fill = [&fifo, &count] {
        int queued = 0;
        while (fifo.AddWriteTransactionForObjectID(0, [&count] { ++count; }))
            ++queued;
        return queued;
    };

    int engineQueued = 0;
    std::thread engine([&] {
        fifo.SetEngineThreadID(pthread_self());
        engineQueued = fill();
    });
    // Each producer is joined before the next one fills, so the plain ints need no atomics.
    engine.join();
    // The system may reuse a joined thread's ID, and the next thread could then pass for the
    // engine thread.
    fifo.ClearEngineThreadID();

    int privateQueued = 0;
    std::thread registered([&] {
        fifo.RegisterCallingThreadFifo();
        privateQueued = fill();
        fifo.UnregisterCallingThreadFifo();
    });
    registered.join();

    const int sharedQueued = fill();

    EXPECT_EQ(engineQueued, 255);
    EXPECT_EQ(privateQueued, 255);
    EXPECT_EQ(sharedQueued, 255);
    // The withdrawn private ring is still emptied by the consumer.
    EXPECT_EQ(fifo.ProcessPendingTransactions(), 3 * 255);
    // A refused task that ran after all would push the count past 765.
    EXPECT_EQ(count, 3 * 255);
    EXPECT_FALSE(fifo.HasPendingTransactions());
}

TEST(EditTransactionFifo, ManyProducersLoseNothingThatFitted)
{
    EditTransactionFifo fifo(nullptr);
    // Four producers add to this one, while ran is touched only by tasks on the consumer thread
    // and read after its join.
    std::atomic<int> queued{0};
    std::atomic<bool> done{false};
    int ran = 0;
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p)
        producers.emplace_back([&fifo, &queued, &ran, p] {
            if (p % 2 == 1)
                fifo.RegisterCallingThreadFifo();
            for (int i = 0; i < 2000; ++i)
                if (fifo.AddWriteTransactionForObjectID(0, [&ran] { ++ran; }))
                    ++queued;
            if (p % 2 == 1)
                fifo.UnregisterCallingThreadFifo();
        });
    std::thread consumer([&] {
        while (!done.load())
            fifo.ProcessPendingTransactions();
        // Takes the tasks queued between the loop's last pass and done, which is set only once the
        // producers are joined.
        fifo.ProcessPendingTransactions();
    });
    for (auto& t : producers)
        t.join();
    done = true;
    consumer.join();
    EXPECT_EQ(ran, queued.load());
    // Each of the 8000 attempts must end either run or counted as dropped.
    EXPECT_EQ(static_cast<std::uint64_t>(ran) + fifo.GetNumDroppedTransactions(), 4u * 2000u);
}

TEST(EditTransactionFifo, InlineTasksFromOtherThreadsArriveWholeAndInOrder)
{
    // The engine thread, a thread with its own ring and two on the shared ring queue tasks
    // that carry their values in the slot while the edit thread runs them.
    EditTransactionFifo fifo(nullptr);
    constexpr int kProducers = 4;
    constexpr std::int64_t kTasks = 3000;
    // What the edit thread saw of one producer's tasks. Only that thread writes it, and the test
    // reads it after the join. mLast starts at -1 so that task 0 counts as in order.
    struct Seen
    {
        std::int64_t mLast = -1;
        std::int64_t mRan = 0;
        int mBroken = 0;
    };
    // One record per producer, because order is checked only within a producer, not between them.
    Seen seen[kProducers];
    std::atomic<std::int64_t> queued{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            if (p == 0)
                fifo.SetEngineThreadID(pthread_self());
            else if (p == 1)
                fifo.RegisterCallingThreadFifo();
            Seen* mine = &seen[p];
            for (std::int64_t i = 0; i < kTasks; ++i)
            {
                // Ties the captures together: i = 1 gives ~7919 = -7920, so a mix of two tasks'
                // values fails the comparison.
                const std::int64_t check = ~(i * 7919);
                const bool odd = (i & 1) != 0;
                // Gaps are allowed because a full ring drops tasks: after 4, a 6 passes, but
                // another 4 or a 3 counts as broken.
                if (fifo.AddInlineWriteTransactionForObjectID(0, [mine, i, check, odd] {
                        // A value torn or from another slot breaks the check or the order.
                        if (check != ~(i * 7919) || odd != ((i & 1) != 0) || i <= mine->mLast)
                            ++mine->mBroken;
                        mine->mLast = i;
                        ++mine->mRan;
                    }))
                    ++queued;
            }
            if (p == 1)
                fifo.UnregisterCallingThreadFifo();
        });
    std::thread edit([&] {
        while (!done.load())
            fifo.ProcessPendingTransactions();
        fifo.ProcessPendingTransactions();
    });
    for (auto& t : producers)
        t.join();
    fifo.ClearEngineThreadID();
    done = true;
    edit.join();

    std::int64_t ran = 0;
    for (const Seen& s : seen)
    {
        EXPECT_EQ(s.mBroken, 0);
        ran += s.mRan;
    }
    EXPECT_EQ(ran, queued.load());
    EXPECT_EQ(static_cast<std::uint64_t>(ran) + fifo.GetNumDroppedTransactions(), std::uint64_t(kProducers * kTasks));
}

TEST(EditTransactionFifo, TasksQueuedByTasksRunOnTheNextPass)
{
    EditTransactionFifo fifo(nullptr);
    int second = 0;
    // The outer task queues the inner one while the pass is running.
    fifo.AddWriteTransactionForObjectID(0, [&] { fifo.AddWriteTransactionForObjectID(0, [&] { ++second; }); });
    // A pass that also took tasks added during it would return 2 here, and a task that requeues
    // itself could keep it from ending.
    EXPECT_EQ(fifo.ProcessPendingTransactions(), 1);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(fifo.ProcessPendingTransactions(), 1);
    EXPECT_EQ(second, 1);
}
