// The engine context: object lookup, edit tasks for deleted objects, child lists installed
// on the sub-rate thread, nested sub-rate pauses, listener clean-up within a context.
#include "../Support/EngineThreadsForEdits.h"
#include "Engine/Context.h"
#include "Engine/SubratePauser.h"
#include "Progress/ProgressItem.h"
#include "../Object/TestObjects.h"
#include "../Support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

using namespace Calliven;
using namespace Calliven::Testing;

TEST(Context, FindsObjectsByPathAndId)
{
    Context context;
    Context::RootObject root(context, "Root");
    context.AddRootObject(&root);
    ServerObject a("A"), b("B");
    root.AddChildObject(&a);
    a.AddChildObject(&b);

    EXPECT_EQ(context.GetObjectByPath("|Root").get(), &root);
    EXPECT_EQ(context.GetObjectByPath("|Root|A|B").get(), &b);
    EXPECT_EQ(context.GetObjectByPath(b.GetFullPath()).get(), &b);
    EXPECT_EQ(context.GetObjectByPath("|Ro|A"), nullptr);
    EXPECT_EQ(context.GetObjectByPath("|RootA"), nullptr);
    EXPECT_EQ(context.GetObjectByPath("|Root|Missing"), nullptr);
    for (const char* path : {"", "|", "Root", "Root|A", "|Roo", "|Root|A|B|C", "||Root"})
        EXPECT_EQ(context.GetObjectByPath(path), nullptr) << path;
    EXPECT_EQ(context.GetObjectByPath("|Progress").get(), context.GetProgressObject());

    EXPECT_EQ(context.GetObjectByID(b.GetObjectID()).get(), &b);
    ServerObject outsider("Outsider");
    EXPECT_EQ(context.GetObjectByID(outsider.GetObjectID()), nullptr);
    EXPECT_EQ(context.GetObjectByID(0), nullptr);
    EXPECT_EQ(b.GetContext(), &context);
}

// Roots whose names are prefixes of one another, hold the separator, are empty or were
// renamed: a path finds the root whose whole name it starts with, and a child only below it.
TEST(Context, FindsObjectsByPathBelowRootsOfAnyName)
{
    Context context;
    Context::RootObject ro(context, "Ro"), root(context, "Root"), withSeparator(context, "P|Q"),
        unnamed(context, ""), renamed(context, "Old");
    for (ServerObject* each : {&ro, &root, &withSeparator, &unnamed, &renamed})
        context.AddRootObject(each);
    ServerObject x("X"), a("A"), c("C"), d("D"), e("E");
    ro.AddChildObject(&x);
    root.AddChildObject(&a);
    withSeparator.AddChildObject(&c);
    unnamed.AddChildObject(&d);
    renamed.AddChildObject(&e);
    renamed.SetName("New");

    const std::vector<std::pair<const char*, const Object*>> lookups = {
        {"|Ro", &ro},
        {"|Ro|X", &x},
        {"|Root", &root},
        {"|Root|A", &a},
        {"|Ro|A", nullptr},
        {"|Root|X", nullptr},
        {"|Rootx", nullptr},
        {"|P|Q", &withSeparator},
        {"|P|Q|C", &c},
        {"|P", nullptr},
        {"|P|QC", nullptr},
        {"||D", nullptr},
        {"|New", &renamed},
        {"|New|E", &e},
        {"|Old|E", nullptr},
        {"|Ne", nullptr},
        {"|NewE", nullptr},
    };
    for (const auto& [path, expected] : lookups)
        EXPECT_EQ(context.GetObjectByPath(path).get(), expected) << path;
    for (const ServerObject* each : {&x, &a, &c, &e})
        EXPECT_EQ(context.GetObjectByPath(each->GetFullPath()).get(), each) << each->GetFullPath();
    for (ServerObject* each : {&ro, &root, &withSeparator, &unnamed, &renamed})
        context.RemoveRootObject(each);
}

TEST(Context, EditTaskOfADeletedObjectIsSkipped)
{
    Context context;
    Context::RootObject root(context, "Root");
    const RangeDescriptor range(0, 10);
    auto* value = new IntValueObject("v", &range, 1);
    root.AddChildObject(value);

    value->SetValueAsEditTransaction(ParameterValue(1), Object::InternalImmediate); // current value
    EXPECT_FALSE(context.GetEditTransactionFifo()->HasPendingTransactions());

    value->SetValueAsEditTransaction(ParameterValue(5), Object::InternalImmediate);
    EXPECT_EQ(value->GetValue().GetInt(), 1); // only queued
    EXPECT_EQ(context.PumpEditThread(), 1);
    EXPECT_EQ(value->GetValue().GetInt(), 5);

    value->SetValueAsEditTransaction(ParameterValue(7), Object::InternalImmediate);
    bool inlineRan = false;
    bool* ran = &inlineRan;
    EXPECT_TRUE(context.GetEditTransactionFifo()->AddInlineWriteTransactionForObjectID(value->GetObjectID(),
                                                                                       [ran] { *ran = true; }));
    delete value;
    EXPECT_EQ(context.PumpEditThread(), 0); // skipped: the sanitizer build would see a use after free
    EXPECT_FALSE(inlineRan) << "a task kept in the slot is skipped as well";
    EXPECT_EQ(root.GetNumChildObjects(), 0);
}

namespace
{
/** An object that owns its child value, as a component owns its parameters. */
class OwningObject : public ServerObject
{
public:
    explicit OwningObject(const RangeDescriptor* range) : ServerObject("Child"), mValue("v", range, 1)
    {
        AddChildObject(&mValue);
    }
    ~OwningObject() override { RemoveChildObject(0, GetNumChildObjects(), false); }

    IntValueObject mValue;
};
} // namespace

TEST(Context, DeletingThroughTheParentWaitsForTheRunningEditTaskOfADescendant)
{
    // The edit thread runs a task for a grandchild; another thread deletes the child. The
    // delete must not go on until that task (and the sub-rate work it waits for) is over,
    // and a task for the subtree queued meanwhile must not start.
    Context context;
    Context::RootObject root(context, "Root");
    const RangeDescriptor range(0, 10);
    auto* child = new OwningObject(&range);
    root.AddChildObject(child);
    IntValueObject* grandchild = &child->mValue;
    const std::uint64_t id = grandchild->GetObjectID();
    Calliven::Testing::StartThreadsForEdits(context);

    std::atomic<bool> started{false};
    std::atomic<bool> withdrawn{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> lateTaskRan{false};
    ASSERT_TRUE(context.GetEditTransactionFifo()->AddWriteTransactionForObjectID(id, [&] {
        started = true;
        // Runs until the deleting thread has taken the subtree out of the map, then goes on
        // using its object, on this thread and on the sub-rate thread.
        while (context.GetObjectByID(id) != nullptr)
            std::this_thread::yield();
        withdrawn = true;
        context.GetSubrateTransactionFifo()->AddTransactionAndWaitForCompletion(
            [grandchild] { grandchild->SetValue(ParameterValue(3), Object::InternalImmediate); });
        finished = grandchild->GetValue().GetInt() == 3;
    }));
    while (!started)
        std::this_thread::yield();
    std::thread deleter(
        [&] { root.DeleteChildObjects(root.GetIndexOfChildObject(child), 1, Object::InternalImmediate); });
    while (!withdrawn)
        std::this_thread::yield();
    std::atomic<bool>* late = &lateTaskRan;
    context.GetEditTransactionFifo()->AddInlineWriteTransactionForObjectID(id, [late] { *late = true; });
    deleter.join();
    EXPECT_TRUE(finished.load()) << "the object was deleted under its running task";
    while (context.GetEditTransactionFifo()->HasPendingTransactions())
        std::this_thread::yield();
    context.StopThreads();
    EXPECT_FALSE(lateTaskRan.load());
    EXPECT_EQ(root.GetNumChildObjects(), 0);
}

namespace
{
class CountingListener : public Object::Listener
{
public:
    void ObjectRenamed(Object*) override { ++mCalls; }
    int mCalls = 0;
};

class DeletingListener : public Object::Listener
{
public:
    DeletingListener(ServerObject* child, Object::Listener* childListener) : mChild(child), mChildListener(childListener) {}
    void ObjectRenamed(Object*) override
    {
        mChild->RemoveListener(mChildListener); // deferred: the child waits for clean-up
        delete mChild;
    }
    ServerObject* mChild;
    Object::Listener* mChildListener;
};
} // namespace

TEST(Context, EditTransactionsWithoutAContextAreRefused)
{
    const RangeDescriptor range(0, 10);
    IntValueObject value("v", &range, 1);
    RecordingListener listener;
    value.AddListener(&listener);
    value.SetValueAsEditTransaction(ParameterValue(5), Object::InternalImmediate);
    EXPECT_EQ(value.GetValue().GetInt(), 1) << "not run on the calling thread";
    EXPECT_TRUE(listener.mEvents.empty());
    value.RemoveListener(&listener);
}

TEST(Context, ObjectDeletedWhileWaitingForListenerCleanUpIsForgotten)
{
    Context context;
    Context::RootObject root(context, "Root");
    auto* child = new ServerObject("child");
    root.AddChildObject(child);
    CountingListener onChild;
    child->AddListener(&onChild);
    DeletingListener deleter(child, &onChild);
    root.AddListener(&deleter);
    root.SetName("Renamed"); // clean-up after the notification must not touch the child
    EXPECT_EQ(root.GetNumChildObjects(), 0);
    EXPECT_TRUE(context.GetObjectsWaitingForListenerCleanup().empty());
    root.RemoveListener(&deleter);
}

namespace
{
/** On the root's rename: drops its listener from the grandchild, detaches the child and
    deletes both, all before the notification ends. */
class DetachingListener : public Object::Listener
{
public:
    DetachingListener(ServerObject* child, ServerObject* grandChild, Object::Listener* listener)
        : mChild(child), mGrandChild(grandChild), mListener(listener)
    {
    }
    void ObjectRenamed(Object* root) override
    {
        mGrandChild->RemoveListener(mListener); // deferred while the notification runs
        root->RemoveChildObject(0, 1, false);   // the subtree leaves the context
        delete mGrandChild;                     // outside the context now
        delete mChild;
    }
    ServerObject* mChild;
    ServerObject* mGrandChild;
    Object::Listener* mListener;
};
} // namespace

TEST(Context, DetachedSubtreeLeavesTheContextsListenerCleanUp)
{
    CountingListener onGrandChild;
    Context context;
    Context::RootObject root(context, "Root");
    auto* child = new ServerObject("child");
    auto* grandChild = new ServerObject("grandChild");
    root.AddChildObject(child);
    child->AddChildObject(grandChild);
    grandChild->AddListener(&onGrandChild);
    DetachingListener detacher(child, grandChild, &onGrandChild);
    root.AddListener(&detacher);

    // The compaction at the end of this notification must not touch the deleted grandchild
    // (the sanitizer build reports a use after free if it is still listed).
    root.SetName("Renamed");
    EXPECT_TRUE(context.GetObjectsWaitingForListenerCleanup().empty());
    EXPECT_EQ(root.GetNumChildObjects(), 0);
    root.RemoveListener(&detacher);
}

TEST(Context, ChildrenOfADestroyedRootLeaveTheContextsListenerCleanUp)
{
    CountingListener onChild;
    Context context;
    auto root = std::make_unique<Context::RootObject>(context, "Root");
    auto* child = new ServerObject("child");
    root->AddChildObject(child);
    child->AddListener(&onChild);

    // While a notification of the context runs, the child's listener goes (deferred) and
    // the root is destroyed, which detaches the child; the child is deleted afterwards.
    Context::RootObject other(context, "Other");
    struct Trigger : Object::Listener
    {
        std::function<void()> mAction;
        void ObjectRenamed(Object*) override { mAction(); }
    } trigger;
    trigger.mAction = [&] {
        child->RemoveListener(&onChild);
        root.reset();
        delete child;
    };
    other.AddListener(&trigger);
    other.SetName("Renamed"); // compaction at the end: a use after free if the child was left listed
    EXPECT_TRUE(context.GetObjectsWaitingForListenerCleanup().empty());
    other.RemoveListener(&trigger);
}

namespace
{
/** A context-less object that shows the notification count of objects without context. */
class WithoutContext : public ServerObject
{
public:
    WithoutContext() : ServerObject("alone") {}
    using Object::GetNumActiveNotifications;
};

/** Runs an action on each rename, then counts. */
class RenameAction : public Object::Listener
{
public:
    void ObjectRenamed(Object*) override
    {
        ++mCalls;
        if (mAction)
            mAction();
    }
    std::function<void()> mAction;
    int mCalls = 0;
};
} // namespace

TEST(Context, ListenerThatDetachesTheNotifierLeavesEveryCountAtZero)
{
    Context context;
    Context::RootObject root(context, "Root");
    ServerObject child("child");
    root.AddChildObject(&child);
    RenameAction detacher;
    CountingListener after;
    detacher.mAction = [&] {
        root.RemoveChildObject(0, 1, false);  // the child leaves the context mid-notification
        child.RemoveListener(&detacher);       // and its first listener goes
    };
    child.AddListener(&detacher);
    child.AddListener(&after);

    child.SetName("renamed");
    EXPECT_EQ(after.mCalls, 1) << "the listener after the removed one is still called";
    EXPECT_EQ(context.GetNumActiveNotificationsRef(), 0);
    EXPECT_EQ(WithoutContext().GetNumActiveNotifications(), 0);
    EXPECT_TRUE(context.GetObjectsWaitingForListenerCleanup().empty());
    EXPECT_EQ(child.GetNumListenerEntries(), 1) << "the removed entry is gone, not left empty";

    // Later notifications of the context-less object reach every listener: a listener that
    // removes another while it runs does not make the walk skip or fail.
    RenameAction remover;
    CountingListener removed;
    CountingListener last;
    remover.mAction = [&] { child.RemoveListener(&removed); };
    child.AddListener(&remover);
    child.AddListener(&removed);
    child.AddListener(&last);
    EXPECT_NO_THROW(child.SetName("again"));
    EXPECT_EQ(after.mCalls, 2);
    EXPECT_EQ(removed.mCalls, 0);
    EXPECT_EQ(last.mCalls, 1);
    EXPECT_EQ(WithoutContext().GetNumActiveNotifications(), 0);
    EXPECT_EQ(child.GetNumListenerEntries(), 3);
    for (Object::Listener* listener : std::initializer_list<Object::Listener*>{&after, &remover, &last})
        child.RemoveListener(listener);
    EXPECT_EQ(child.GetNumListenerEntries(), 0);
}

TEST(Context, ExceptionFromAListenerEndsTheNotification)
{
    Context context;
    Context::RootObject root(context, "Root");
    RenameAction thrower;
    thrower.mAction = [] { throw std::runtime_error("listener failed"); };
    root.AddListener(&thrower);
    EXPECT_THROW(root.SetName("renamed"), std::runtime_error);
    EXPECT_EQ(context.GetNumActiveNotificationsRef(), 0);
    root.RemoveListener(&thrower);
    EXPECT_EQ(root.GetNumListenerEntries(), 0) << "removed at once: no notification runs";

    WithoutContext alone;
    alone.AddListener(&thrower);
    EXPECT_THROW(alone.SetName("renamed"), std::runtime_error);
    EXPECT_EQ(alone.GetNumActiveNotifications(), 0);
    alone.RemoveListener(&thrower);
    EXPECT_EQ(alone.GetNumListenerEntries(), 0);
}

namespace
{
/** A sounding root that cannot be edited without pausing the sub-rate thread. */
class SoundingRoot : public Context::RootObject
{
public:
    SoundingRoot(Context& context) : RootObject(context, "Sounding") {}
    bool IsSounding() const override { return true; }
    bool CanPerformEditWithoutPausingSubrate() const override { return mPauseCount.load() > 0; }
    void HandleChildSubratePauseCountChange(int delta) override
    {
        mPauseCount += delta;
        mDeltas.push_back(delta);
        mOnSubrateThread = mOnSubrateThread && pthread_equal(pthread_self(), mSubrateThread);
    }
    void ActivateNewlyAddedChild(int index) override
    {
        mActivated.push_back(index);
        mOnSubrateThread = mOnSubrateThread && pthread_equal(pthread_self(), mSubrateThread);
    }

    std::atomic<int> mPauseCount{0};
    std::vector<int> mDeltas;
    std::vector<int> mActivated;
    bool mOnSubrateThread = true;
    pthread_t mSubrateThread{};
};

/** A holder that pauses its sounding parent around edits. */
class Holder : public ServerObject
{
public:
    Holder() : ServerObject("Holder"), mPauser(this) {}
    void PauseSubrateWhileRunningTask(const std::function<void()>& task) override
    {
        mPauser.PauseSubrateWhileRunningTask(task);
    }
    SubratePauser<Holder> mPauser;
};
} // namespace

TEST(Context, ChildListOfASoundingObjectIsInstalledOnTheSubrateThread)
{
    Context context(5000);
    SoundingRoot root(context);
    Calliven::Testing::StartThreadsForEdits(context);
    std::atomic<pthread_t> subrate{};
    context.GetSubrateTransactionFifo()->AddTransactionAndWaitForCompletion([&] { subrate = pthread_self(); });
    root.mSubrateThread = subrate;

    ServerObject a("a"), b("b");
    Object* children[] = {&a, &b};
    root.AddChildObjects(children, 2, -1);
    EXPECT_EQ(root.mActivated, (std::vector<int>{0, 1}));
    EXPECT_TRUE(root.mOnSubrateThread);
    EXPECT_FALSE(context.GetSubrateTransactionFifo()->IsStalled());
    root.RemoveChildObject(0, 2, false);
    context.StopThreads();
}

TEST(Context, ProgressItemsComeAndGoUnderTheContextLockWhileATickWaitsForIt)
{
    // Library work adds and removes progress items while it holds the context's lock, and an
    // immediate load on the sub-rate thread takes that lock too. The tick never walks the
    // progress root: its list changes must not wait for a tick, which would wait for them.
    Context context(5000);
    std::atomic<bool> takeLock{false};
    std::atomic<int> lockedTicks{0};
    context.SetSubrateTickHandler([&] {
        if (!takeLock.load())
            return;
        std::lock_guard<SharedRecursiveMutex> lock(context.GetLock());
        lockedTicks.fetch_add(1);
    });
    Calliven::Testing::StartThreadsForEdits(context);
    ServerObject* progress = context.GetProgressObject();
    {
        std::lock_guard<SharedRecursiveMutex> lock(context.GetLock());
        takeLock.store(true);
        GlobalProgressItem item(&context, "Copying file", 10);
        EXPECT_EQ(progress->GetNumChildObjects(), 1);
        item.SetCurrentProgressValue(5);
    }
    EXPECT_EQ(progress->GetNumChildObjects(), 0);
    EXPECT_FALSE(context.GetSubrateTransactionFifo()->IsStalled());
    // The ticks go on taking the lock once it is free.
    EXPECT_TRUE(Testing::WaitUntil([&] { return lockedTicks.load() > 0; }));
    context.StopThreads();
}

namespace
{
/** An object with member children; its destructor body runs before they go. */
class MemberOwner : public ServerObject
{
public:
    explicit MemberOwner(std::function<void()> onDestroy) : ServerObject("Owner"), mOnDestroy(std::move(onDestroy))
    {
        for (ServerObject* member : {&mA, &mB, &mC})
            AddChildObject(member);
    }
    ~MemberOwner() override { mOnDestroy(); }

private:
    std::function<void()> mOnDestroy;
    ServerObject mA{"a"};
    ServerObject mB{"b"};
    ServerObject mC{"c"};
};
} // namespace

TEST(Context, ListsBelowAnObjectOutOfTheTreeChangeWithoutATick)
{
    // A deleted child is out of its parent's list before its destructors run, so no tick
    // reaches it: its members leaving its list must not each wait for a tick (an object with
    // hundreds of members took hundreds of ticks to delete). The tick is held meanwhile: a
    // wait for it would run into the time-out and leave the queue stalled.
    Context context(5000);
    Context::RootObject root(context, "Root");
    std::atomic<bool> hold{false};
    std::atomic<bool> inTick{false};
    std::atomic<bool> release{false};
    context.SetSubrateTickHandler([&] {
        if (!hold.load())
            return;
        inTick.store(true);
        while (!release.load())
            std::this_thread::yield();
    });
    Calliven::Testing::StartThreadsForEdits(context);
    std::atomic<bool> held{false};
    root.AddChildObject(new MemberOwner([&] {
        hold.store(true);
        held.store(Testing::WaitUntil([&] { return inTick.load(); }));
    }));
    ASSERT_EQ(root.GetNumChildObjects(), 1);
    EXPECT_TRUE(root.DeleteChildObjects(0, 1, Object::InternalImmediate));
    release.store(true);
    EXPECT_TRUE(held.load());
    EXPECT_EQ(root.GetNumChildObjects(), 0);
    EXPECT_FALSE(context.GetSubrateTransactionFifo()->IsStalled());
    context.StopThreads();
}

TEST(Context, NestedPausesOfOneHolderPauseOnce)
{
    Context context(5000);
    SoundingRoot root(context);
    Holder holder;
    root.AddChildObject(&holder);
    Calliven::Testing::StartThreadsForEdits(context);
    std::atomic<pthread_t> subrate{};
    context.GetSubrateTransactionFifo()->AddTransactionAndWaitForCompletion([&] { subrate = pthread_self(); });
    root.mSubrateThread = subrate;
    root.mOnSubrateThread = true; // the holder was attached before the thread ran
    root.mActivated.clear();

    int innerRuns = 0;
    int countInside = -1;
    holder.PauseSubrateWhileRunningTask([&] {
        countInside = holder.mPauser.GetPauseCount();
        EXPECT_TRUE(root.CanPerformEditWithoutPausingSubrate());
        holder.PauseSubrateWhileRunningTask([&] { ++innerRuns; }); // runs directly
    });
    EXPECT_EQ(countInside, 1);
    EXPECT_EQ(innerRuns, 1);
    EXPECT_EQ(holder.mPauser.GetPauseCount(), 0);
    EXPECT_EQ(root.mDeltas, (std::vector<int>{1, -1}));
    EXPECT_TRUE(root.mOnSubrateThread);

    // Without a parent the task runs at once.
    Holder loose;
    int looseRuns = 0;
    loose.PauseSubrateWhileRunningTask([&] { ++looseRuns; });
    EXPECT_EQ(looseRuns, 1);

    context.StopThreads();
    EXPECT_TRUE(context.GetSubrateTransactionFifo()->IsShuttingDown());
    root.RemoveChildObject(0, 1, false);
}
