// The engine context: object lookup, edit tasks for deleted objects, child lists installed
// on the sub-rate thread, nested sub-rate pauses, listener clean-up within a context.
#include "Engine/Context.h"
#include "Engine/SubratePauser.h"
#include "../Object/TestObjects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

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
    EXPECT_EQ(context.GetObjectByPath("|Progress").get(), context.GetProgressObject());

    EXPECT_EQ(context.GetObjectByID(b.GetObjectID()).get(), &b);
    ServerObject outsider("Outsider");
    EXPECT_EQ(context.GetObjectByID(outsider.GetObjectID()), nullptr);
    EXPECT_EQ(context.GetObjectByID(0), nullptr);
    EXPECT_EQ(b.GetContext(), &context);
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
    delete value;
    EXPECT_EQ(context.PumpEditThread(), 0); // skipped: the sanitizer build would see a use after free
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
    context.StartThreads();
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

TEST(Context, NestedPausesOfOneHolderPauseOnce)
{
    Context context(5000);
    SoundingRoot root(context);
    Holder holder;
    root.AddChildObject(&holder);
    context.StartThreads();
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
