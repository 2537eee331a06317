// Tests of ListenerList and ChangeBroadcaster: duplicates, removal inside a notification
// (own entry and a later one), nesting, compaction afterwards and while notifications run, and
// a two-thread run in which one thread notifies while another adds and removes listeners.
#include "Util/ChangeBroadcaster.h"
#include "Util/ListenerList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace Calliven
{
namespace
{

struct TestListener
{
    virtual ~TestListener() = default;
    virtual void Changed(int value)
    {
        calls.push_back(value);
        if (onCall)
            onCall();
    }
    std::vector<int> calls;
    std::function<void()> onCall;
};

TEST(ListenerListTests, AddingTheSameListenerTwiceKeepsOneEntry)
{
    ListenerList<TestListener> list;
    TestListener a;
    list.Add(&a);
    list.Add(&a);
    list.Add(nullptr);
    EXPECT_EQ(list.GetNumListeners(), 1u);
    list.Call(&TestListener::Changed, 7);
    EXPECT_EQ(a.calls, std::vector<int>{7});
}

TEST(ListenerListTests, ListenerRemovedInsideNotificationIsNotCalledAndLeavesNoNullEntry)
{
    ListenerList<TestListener> list;
    TestListener a, b, c;
    list.Add(&a);
    list.Add(&b);
    list.Add(&c);
    // a removes c (later in the list) and itself.
    a.onCall = [&] {
        list.Remove(&c);
        list.Remove(&a);
        EXPECT_EQ(list.GetNumEntries(), 3u); // nulled, not erased, while notifying
    };
    list.Call(&TestListener::Changed, 1);
    EXPECT_EQ(a.calls.size(), 1u);
    EXPECT_EQ(b.calls.size(), 1u);
    EXPECT_TRUE(c.calls.empty());
    EXPECT_EQ(list.GetNumEntries(), 1u);
    EXPECT_TRUE(list.Contains(&b));

    list.Call(&TestListener::Changed, 2);
    EXPECT_EQ(a.calls.size(), 1u);
    EXPECT_EQ(b.calls, (std::vector<int>{1, 2}));
}

TEST(ListenerListTests, ListenerAddedInsideNotificationWaitsForTheNextOne)
{
    ListenerList<TestListener> list;
    TestListener a, late;
    list.Add(&a);
    a.onCall = [&] { list.Add(&late); };
    list.Call(&TestListener::Changed, 1);
    EXPECT_TRUE(late.calls.empty());
    list.Call(&TestListener::Changed, 2);
    EXPECT_EQ(late.calls, std::vector<int>{2});
}

TEST(ListenerListTests, NestedNotificationCompactsOnlyAtTheOutermostEnd)
{
    ListenerList<TestListener> list;
    TestListener a, b;
    list.Add(&a);
    list.Add(&b);
    int depth = 0;
    a.onCall = [&] {
        if (depth++ == 0)
        {
            list.Call(&TestListener::Changed, 99); // nested
            list.Remove(&b);
            EXPECT_EQ(list.GetNumEntries(), 2u);
        }
    };
    list.Call(&TestListener::Changed, 1);
    EXPECT_EQ(a.calls, (std::vector<int>{1, 99}));
    EXPECT_EQ(b.calls, std::vector<int>{99});
    EXPECT_EQ(list.GetNumEntries(), 1u);
}

TEST(ListenerListTests, ConcurrentAddRemoveWhileNotifyingNeverCallsARemovedListenerLate)
{
    // Thread 1 notifies; thread 2 toggles a listener in and out. Each notification calls the
    // stable listener exactly once and the toggled one at most once.
    ListenerList<TestListener> list;
    struct Counting : TestListener
    {
        void Changed(int) override { ++count; }
        std::atomic<int> count{0};
    };
    Counting stable, toggled;
    list.Add(&stable);
    constexpr int kNotifications = 20000;
    std::atomic<bool> done{false};
    std::thread toggler([&] {
        while (!done.load())
        {
            list.Add(&toggled);
            list.Remove(&toggled);
        }
    });
    for (int i = 0; i < kNotifications; ++i)
        list.Call(&TestListener::Changed, i);
    done = true;
    toggler.join();
    EXPECT_EQ(stable.count.load(), kNotifications);
    EXPECT_LE(toggled.count.load(), kNotifications);
    EXPECT_EQ(list.GetNumEntries(), 1u);
}

TEST(ListenerListTests, ListenersComingAndGoingWhileNotificationsRunLeaveNoPileOfEntries)
{
    // Two notifications keep running, each held in a callback at its own place, while a
    // listener is added and removed many times: the entries removals leave are compacted
    // meanwhile instead of piling up for every later add, removal and notification to walk.
    // Both running notifications then go on from their places: each listener after them is
    // called once, and none removed or added meanwhile.
    struct Counting : TestListener
    {
        void Changed(int) override
        {
            ++count;
            if (onCall)
                onCall();
        }
        std::atomic<int> count{0};
    };
    // Holds the first notification that reaches it until released.
    struct Holding : Counting
    {
        Holding()
        {
            onCall = [this] {
                if (arrivals++ != 0)
                    return;
                held = true;
                while (!released.load())
                    std::this_thread::yield();
            };
        }
        std::atomic<int> arrivals{0};
        std::atomic<bool> held{false}, released{false};
    };
    ListenerList<TestListener> list;
    Counting before, middle, removed, after, churning, late;
    Holding first, second;
    for (TestListener* listener : std::vector<TestListener*>{&before, &first, &middle, &second, &removed, &after})
        list.Add(listener);
    // The first notification is held in first; the second passes it and is held in second.
    std::thread one([&] { list.Call(&TestListener::Changed, 1); });
    while (!first.held.load())
        std::this_thread::yield();
    std::thread two([&] { list.Call(&TestListener::Changed, 2); });
    while (!second.held.load())
        std::this_thread::yield();

    list.Remove(&before);
    list.Remove(&middle);
    list.Remove(&removed);
    for (int i = 0; i < 2000; ++i)
    {
        list.Add(&churning);
        list.Remove(&churning);
    }
    list.Add(&late);
    EXPECT_LE(list.GetNumEntries(), 8u);
    first.released = true;
    second.released = true;
    one.join();
    two.join();

    EXPECT_EQ(before.count.load(), 2);
    EXPECT_EQ(first.count.load(), 2);
    EXPECT_EQ(middle.count.load(), 1); // by the second only: it was behind the first's place
    EXPECT_EQ(second.count.load(), 2);
    EXPECT_EQ(removed.count.load(), 0);
    EXPECT_EQ(after.count.load(), 2);
    EXPECT_EQ(churning.count.load(), 0);
    EXPECT_EQ(late.count.load(), 0);
    EXPECT_EQ(list.GetNumEntries(), 4u);
    list.Call(&TestListener::Changed, 3);
    EXPECT_EQ(late.count.load(), 1);
}

TEST(ListenerListTests, RemovalWaitsForTheListenersCallbackRunningOnAnotherThread)
{
    // The notifying thread is inside the callback when the other thread removes and deletes
    // the listener; the callback keeps using the listener for a while after the removal
    // started. Removal must return only after the callback has returned.
    struct Slow : TestListener
    {
        void Changed(int value) override
        {
            entered = true;
            while (!removing.load())
                std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            calls.push_back(value); // the listener is still in use here
            returned = true;
        }
        std::atomic<bool>& entered;
        std::atomic<bool>& removing;
        std::atomic<bool>& returned;
        Slow(std::atomic<bool>& e, std::atomic<bool>& r, std::atomic<bool>& d) : entered(e), removing(r), returned(d) {}
    };
    std::atomic<bool> entered{false}, removing{false}, returned{false};
    ListenerList<TestListener> list;
    TestListener other;
    auto slow = std::make_unique<Slow>(entered, removing, returned);
    list.Add(slow.get());
    list.Add(&other);
    std::thread notifier([&] { list.Call(&TestListener::Changed, 1); });
    while (!entered.load())
        std::this_thread::yield();
    removing = true;
    list.Remove(slow.get());
    EXPECT_TRUE(returned.load());
    slow.reset();
    notifier.join();
    EXPECT_EQ(other.calls, std::vector<int>{1});
    EXPECT_EQ(list.GetNumEntries(), 1u);
}

TEST(ListenerListTests, RemovalFromInsideCallbacksDoesNotWaitForItsOwnThread)
{
    // A listener leaving from inside its own callback, and one removing another listener whose
    // callback runs further up the same thread (a nested notification), both return at once.
    ListenerList<TestListener> list;
    TestListener outer, inner;
    list.Add(&outer);
    list.Add(&inner);
    bool nested = false;
    outer.onCall = [&] {
        if (!nested)
        {
            nested = true;
            list.Call(&TestListener::Changed, 2);
        }
    };
    inner.onCall = [&] {
        if (nested)
        {
            list.Remove(&outer); // outer's callback is running below us on this thread
            list.Remove(&inner);
        }
    };
    std::thread notifier([&] { list.Call(&TestListener::Changed, 1); });
    notifier.join();
    EXPECT_EQ(outer.calls, (std::vector<int>{1, 2}));
    EXPECT_EQ(inner.calls, std::vector<int>{2});
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.GetNumEntries(), 0u);
}

TEST(ListenerListTests, ACallbackThatThrowsLeavesNoRunningCallBehind)
{
    // The exception ends that notification on the other thread and reaches its caller; the
    // list then holds no trace of the call: removing the thrower neither waits nor leaves a
    // null entry, and the next notification reaches everyone.
    ListenerList<TestListener> list;
    TestListener thrower, other;
    thrower.onCall = [] { throw std::runtime_error("listener failed"); };
    list.Add(&thrower);
    list.Add(&other);
    bool caught = false;
    std::thread notifier([&] {
        try
        {
            list.Call(&TestListener::Changed, 1);
        }
        catch (const std::runtime_error&)
        {
            caught = true;
        }
    });
    notifier.join();
    EXPECT_TRUE(caught);
    EXPECT_TRUE(other.calls.empty());
    thrower.onCall = nullptr;
    list.Remove(&thrower);
    EXPECT_EQ(list.GetNumEntries(), 1u);
    list.Call(&TestListener::Changed, 2);
    EXPECT_EQ(other.calls, std::vector<int>{2});
    EXPECT_EQ(thrower.calls, std::vector<int>{1});
}

TEST(ListenerListTests, ListenersDeletedWhileAnotherThreadNotifiesAreNeverCalledAfterwards)
{
    // One thread notifies in a loop; another makes, adds, removes and deletes listeners.
    struct Counting : TestListener
    {
        void Changed(int) override
        {
            for (int i = 0; i < 50; ++i)
                ++count;
        }
        int count = 0; // written by the notifier, read after removal by the owner
    };
    ListenerList<TestListener> list;
    std::atomic<bool> done{false};
    std::thread notifier([&] {
        while (!done.load())
            list.Call(&TestListener::Changed, 0);
    });
    for (int i = 0; i < 300; ++i)
    {
        auto listener = std::make_unique<Counting>();
        list.Add(listener.get());
        std::this_thread::yield();
        list.Remove(listener.get());
        EXPECT_EQ(listener->count % 50, 0);
    }
    done = true;
    notifier.join();
    EXPECT_EQ(list.GetNumEntries(), 0u);
}

struct RecordingChangeListener : ChangeListener
{
    void ChangeListenerCallback(ChangeBroadcaster* source) override
    {
        sources.push_back(source);
        if (onCall)
            onCall();
    }
    std::vector<ChangeBroadcaster*> sources;
    std::function<void()> onCall;
};

TEST(ChangeBroadcasterTests, CallsListenersInOrderWithTheBroadcaster)
{
    ChangeBroadcaster broadcaster;
    std::vector<int> order;
    RecordingChangeListener a, b;
    a.onCall = [&] { order.push_back(1); };
    b.onCall = [&] { order.push_back(2); };
    broadcaster.AddChangeListener(&a);
    broadcaster.AddChangeListener(&b);
    broadcaster.AddChangeListener(&a);
    broadcaster.NotifyChangeListeners();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(a.sources, std::vector<ChangeBroadcaster*>{&broadcaster});
}

TEST(ChangeBroadcasterTests, ListenerRemovingItselfAndOthersDuringCallbackIsSafe)
{
    ChangeBroadcaster broadcaster;
    RecordingChangeListener a, b, c;
    a.onCall = [&] {
        broadcaster.RemoveChangeListener(&a);
        broadcaster.RemoveChangeListener(&b);
    };
    broadcaster.AddChangeListener(&a);
    broadcaster.AddChangeListener(&b);
    broadcaster.AddChangeListener(&c);
    broadcaster.NotifyChangeListeners();
    EXPECT_EQ(a.sources.size(), 1u);
    EXPECT_TRUE(b.sources.empty());
    EXPECT_EQ(c.sources.size(), 1u);
    EXPECT_EQ(broadcaster.GetNumChangeListeners(), 1);

    c.onCall = [&] { broadcaster.RemoveAllChangeListeners(); };
    broadcaster.NotifyChangeListeners();
    broadcaster.NotifyChangeListeners();
    EXPECT_EQ(c.sources.size(), 2u);
    EXPECT_EQ(broadcaster.GetNumChangeListeners(), 0);
}

} // namespace
} // namespace Calliven
