// Tests of progress items: the percentage rule with its edge totals, global items under the
// context's progress object (and not when disabled), value-change notifications, and updates
// from worker threads while the context's lock is held elsewhere.
#include "Engine/Context.h"
#include "Progress/ProgressItem.h"
#include "TestObjects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace Calliven
{
namespace
{
using Testing::RecordingListener;

TEST(ProgressItemTests, PercentageIsTruncatedAndClampedAndZeroForTotalsOfZeroOrLess)
{
    struct Case
    {
        // The total is handed to the constructor and reported back unchanged, even when it is zero
        // or negative.
        int total;
        std::vector<std::pair<bool, int>> steps; // (increment?, amount)
        // The count itself is not limited to the total: 500 of 200 stays 500 and -20 stays -20.
        // Only the percentage is held between 0 and 100.
        int current;
        int percent;
    };
    // 100000 of 100001 is 99.999 %, and truncation keeps it at 99, so 100 is not shown before the
    // work is done. In the last row the count times 100 no longer fits in 32 bits, yet the result
    // must still be 100, so the calculation needs a wider type.
    const Case cases[] = {
        {200, {{false, 50}}, 50, 25},
        {200, {{false, 50}, {true, 25}}, 75, 37}, // 37.5 truncated
        {200, {{false, 500}}, 500, 100},          // beyond the total: clamped
        {200, {{false, -20}}, -20, 0},
        {1, {{false, 1}}, 1, 100},
        {100001, {{false, 100000}}, 100000, 99},
        {0, {{false, 5}}, 5, 0},                  // no total: 0 %, never a division by zero
        {-3, {{false, 5}}, 5, 0},
        {10, {{true, INT32_MAX}, {true, INT32_MAX}}, INT32_MAX, 100}, // the sum saturates
    };
    // A fresh item per row keeps the steps of one case from adding to the next.
    for (const Case& c : cases)
    {
        SCOPED_TRACE("total " + std::to_string(c.total));
        ProgressItem item("Copying file", c.total);
        EXPECT_EQ(item.GetValue().GetInt(), 0);
        for (const auto& step : c.steps)
            step.first ? item.IncrementCurrentProgressValue(step.second) : item.SetCurrentProgressValue(step.second);
        EXPECT_EQ(item.GetCurrentProgressValue(), c.current);
        EXPECT_EQ(item.GetValue().GetInt(), c.percent);
        EXPECT_EQ(item.GetMaxProgressValue(), c.total);
    }
}

TEST(ProgressItemTests, ItemIsAReadOnlyPercentWhoseChangesListenersHear)
{
    ProgressItem item("Loading", 4);
    EXPECT_FALSE(item.IsValueEditable());
    EXPECT_EQ(item.GetParameterDescriptor()->GetMinValue(), 0);
    EXPECT_EQ(item.GetParameterDescriptor()->GetMaxValue(), 100);
    EXPECT_FALSE(item.GetParameterDescriptor()->CanModulate());
    EXPECT_STREQ(item.GetParameterDescriptor()->GetName(), "Percent Unsigned");
    EXPECT_EQ(item.GetParameterDescriptor()->ConvertValueToText(item.GetValue()), "0");
    EXPECT_STREQ(item.GetName(), "Loading");

    RecordingListener listener;
    // The listener is declared after the item and is destroyed before it, so it has to be removed
    // again before the test ends.
    item.AddListener(&listener);
    item.SetCurrentProgressValue(1);
    item.SetCurrentProgressValue(1); // same value: no change
    item.IncrementCurrentProgressValue(1);
    item.RemoveListener(&listener);
    // Three updates give two pairs of events: 0 to 25 %, then no change, then 25 to 50 %. Each
    // change is announced before it happens and reported afterwards.
    EXPECT_EQ(listener.mEvents, (std::vector<std::string>{"about-to-change Loading", "changed Loading 2",
                                                              "about-to-change Loading", "changed Loading 2"}));
    EXPECT_EQ(item.GetValue().GetInt(), 50);
}

TEST(ProgressItemTests, ItemIsAReadOnlyIntParameterWhoseRawValueIsThePercentage)
{
    ProgressItem item("Copying", 8);
    ReadOnlyIntParameter* parameter = dynamic_cast<ReadOnlyIntParameter*>(&item);
    ASSERT_NE(parameter, nullptr) << "observers of parameters see progress";
    // Compares addresses, not contents: the item must use the one shared percent descriptor rather
    // than a copy of its own.
    EXPECT_EQ(parameter->GetParameterDescriptor(), &ProgressItem::GetPercentDescriptor());
    EXPECT_TRUE(item.IsEnabled());
    EXPECT_EQ(item.GetNumCreatableChildObjects(1), 0) << "progress takes no modulation";
    // 3 of 8 is 37.5 %, truncated to 37. Adding 20 makes the count 23 of 8, which is held at 100.
    item.SetCurrentProgressValue(3);
    EXPECT_EQ(parameter->GetRawValue(), 37);
    EXPECT_EQ(item.GetValue().GetInt(), 37);
    item.IncrementCurrentProgressValue(20);
    EXPECT_EQ(parameter->GetRawValue(), 100);
}

TEST(ProgressItemTests, GlobalItemsHangUnderTheProgressObjectUnlessDisabled)
{
    Context context;
    ServerObject* progress = context.GetProgressObject();
    {
        // The items are declared after the lock, so they are destroyed before it is released:
        // adding them, looking at the children and taking them off all happen under one hold.
        std::lock_guard<SharedRecursiveMutex> lock(context.GetLock());
        GlobalProgressItem first(&context, "Copying file", 10);
        GlobalProgressItem second(&context, "Finalizing", 1);
        ASSERT_EQ(progress->GetNumChildObjects(), 2);
        EXPECT_EQ(progress->GetMutableChildObject(1), &second); // appended last
        EXPECT_EQ(first.GetContext(), &context);
        EXPECT_EQ(first.GetFullPath(), "|Progress|Copying file");
        first.SetCurrentProgressValue(5);
        EXPECT_EQ(first.GetValue().GetInt(), 50);
    }
    // The destructors of both items have taken them off the progress object.
    EXPECT_EQ(progress->GetNumChildObjects(), 0);

    // The switch is static and so shared by every global item in the process. It has to be set
    // back before the test ends, and only non-fatal checks stand between the two assignments, so a
    // failed check cannot skip the reset.
    GlobalProgressItem::sEnable = false;
    {
        GlobalProgressItem hidden(&context, "Copying file", 10);
        EXPECT_EQ(progress->GetNumChildObjects(), 0);
        EXPECT_EQ(hidden.GetContext(), nullptr);
        hidden.SetCurrentProgressValue(10); // no context: updated without a lock
        EXPECT_EQ(hidden.GetValue().GetInt(), 100);
    }
    GlobalProgressItem::sEnable = true;

    // With the switch on again, a null context is accepted too, and the item counts like a plain
    // one: 1 of 2 is 50 %.
    GlobalProgressItem noContext(nullptr, "Copying file", 2);
    noContext.IncrementCurrentProgressValue(1);
    EXPECT_EQ(noContext.GetValue().GetInt(), 50);
}

TEST(ProgressItemTests, AHolderOfTheLockUpdatesWithoutBlockingAndWorkersWaitForIt)
{
    Context context;
    // A unique_lock, because the lock has to be given up in the middle of the test and not at the
    // end of the scope.
    std::unique_lock<SharedRecursiveMutex> held(context.GetLock());
    GlobalProgressItem item(&context, "Copying file", 100);
    item.SetCurrentProgressValue(10); // re-entered, no deadlock
    // The update took the lock a second time and released it again, so only the hold of this test
    // remains.
    EXPECT_EQ(context.GetLock().GetRecursionCount(), 1);

    std::atomic<bool> workerDone{false};
    std::thread worker([&] {
        item.SetCurrentProgressValue(60);
        workerDone = true;
    });
    // Gives the worker time to reach the lock. A worker that starts late also leaves the flag
    // false, so a slow machine does not fail the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(workerDone.load()); // waits for the lock
    EXPECT_EQ(item.GetValue().GetInt(), 10);
    // Has to come before the join: the worker cannot finish while this thread holds the lock, and
    // joining first would leave both waiting.
    held.unlock();
    worker.join();
    EXPECT_TRUE(workerDone.load());
    EXPECT_EQ(item.GetValue().GetInt(), 60);
    EXPECT_FALSE(context.GetLock().IsLockedByCurrentThread());
}

TEST(ProgressItemTests, IncrementsFromSeveralWorkersAddUpWhileOthersReadTheValue)
{
    Context context;
    // Held by pointer so that the item can be created under the lock and live on after the lock is
    // released, which the workers need in order to make progress.
    std::unique_ptr<GlobalProgressItem> item;
    {
        std::lock_guard<SharedRecursiveMutex> lock(context.GetLock());
        item = std::make_unique<GlobalProgressItem>(&context, "Preloading", 4 * 5000);
    }
    std::atomic<bool> stop{false};
    // Reads without taking the lock itself, while the workers write. The workers only add, so a
    // value lower than the last one would mean a torn or stale read.
    std::thread reader([&] {
        int last = 0;
        while (!stop)
        {
            const int value = item->GetValue().GetInt();
            EXPECT_GE(value, last); // progress never goes back
            last = value;
        }
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&] {
            for (int i = 0; i < 5000; ++i)
                item->IncrementCurrentProgressValue(1);
        });
    for (auto& t : workers)
        t.join();
    // The reader runs until it is told to stop, so the flag is set only after the workers have
    // finished, and the reader overlaps their whole run.
    stop = true;
    reader.join();
    // Four workers with 5000 steps each must give exactly 20000; a lost update would leave the
    // count short.
    EXPECT_EQ(item->GetCurrentProgressValue(), 20000);
    EXPECT_EQ(item->GetValue().GetInt(), 100);
    // The item is destroyed by hand under the lock. Left to the end of the scope, it would go
    // after this later-declared guard had already released the lock.
    std::lock_guard<SharedRecursiveMutex> lock(context.GetLock());
    item.reset();
}
} // namespace
} // namespace Calliven
