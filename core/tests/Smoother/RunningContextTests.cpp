// Smoothing on a started context: the sub-rate thread moves smoothed values to their targets
// and the edit thread announces them, and leaves deleted while they are smoothed are never
// written to (the thread sanitizer build checks the second).

#include "SmootherTestObjects.h"
#include "Engine/SubrateTransactionFifo.h"
#include "../Support/EngineThreadsForEdits.h"
#include "../Support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

using namespace Calliven;
using namespace Calliven::Testing;

namespace
{
/** A sounding integer parameter whose value lives in storage of its own, freed by its own
    destructor, and may be read from any thread. */
class SharedValueParameter : public ServerObject
{
public:
    SharedValueParameter(const char* name, const ParameterDescriptor* descriptor, int initial)
        : ServerObject(name), mDescriptor(descriptor), mValue(std::make_unique<std::atomic<int>>(initial))
    {
    }
    ~SharedValueParameter() override { mValue.reset(); }

    const ParameterDescriptor* GetParameterDescriptor() const override { return mDescriptor; }
    ParameterValue GetValue() const override { return ParameterValue(mValue->load()); }
    bool IsSynthesisParameter() const override { return true; }

    /** Called with every value stored, on the storing thread; set before the first change. */
    std::function<void(int)> mOnValueStored;

protected:
    void SetParameterValueInternal(const ParameterValue& value) override
    {
        mValue->store(value.GetType() == ParameterValue::Int32Type ? value.GetInt() : 0);
        if (mOnValueStored)
            mOnValueStored(mValue->load());
    }

private:
    const ParameterDescriptor* mDescriptor;
    std::unique_ptr<std::atomic<int>> mValue;
};

class ValueChangeCounter : public Object::Listener
{
public:
    void ObjectValueChanged(Object*, Object::ChangeType) override { ++mChanges; }
    std::atomic<int> mChanges{0};
};

class RunningContextTest : public ::testing::Test
{
protected:
    // Edits wait for the sub-rate thread however late it runs, instead of running its tasks
    // themselves after the usual time-out.
    void SetUp() override { StartThreadsForEdits(mContext); }
    void TearDown() override { StopThreadsForEdits(mContext); }

    /** Runs the edit on the context's edit thread, as the engine's edits run, and waits. */
    void Edit(std::function<void()> edit)
    {
        EditOnEditThread(mContext, &mRoot, edit);
    }

    ScopedTestProduct mProduct;
    SmoothedDescriptor mDescriptor{0, 1000, true, true};
    Context mContext;
    TestRoot mRoot{mContext, "Root"};
};
} // namespace

TEST_F(RunningContextTest, AnInternalChangeIsSmoothedAndAnnouncedOnce)
{
    SharedValueParameter parameter("P", &mDescriptor, 0);
    mRoot.AddChildObject(&parameter);
    ValueChangeCounter counter;
    parameter.AddListener(&counter);
    // What the sub-rate thread stores, and in which of its ticks: time is counted in the
    // smoother's own ticks, which a loaded machine delays together with the smoothing.
    std::atomic<int> interimValues{0};
    std::atomic<std::int64_t> targetTick{-1};
    parameter.mOnValueStored = [&](int value) {
        if (!mContext.IsSubrateThread())
            return;
        if (value == 500)
            targetTick = mContext.GetSubrateTickCount();
        else if (value > 0 && value < 500)
            ++interimValues;
    };
    // Runs after every edit-thread task queued before it (two turns: the sub-rate thread's
    // tasks and this thread's are taken from different queues in one turn).
    const auto editThreadCaughtUp = [&] {
        Edit([] {});
        Edit([] {});
    };

    std::int64_t editTick = 0;
    Edit([&] {
        editTick = mContext.GetSubrateTickCount();
        parameter.SetValue(ParameterValue(500), Object::Internal);
    });
    ASSERT_TRUE(WaitUntil([&] { return targetTick.load() >= 0; }))
        << "value " << parameter.GetValue().GetInt() << ", " << counter.mChanges.load() << " changes";
    EXPECT_GT(interimValues.load(), 0) << "the value jumped to its target";
    // Within 75 ticks (100 ms at 750 ticks a second).
    EXPECT_LE(targetTick.load() - editTick, 75);

    // Announced once, by the edit thread's next turns after the tick that reached the target.
    ASSERT_TRUE(WaitUntil([&] { return std::int64_t(mContext.GetSubrateTickCount()) > targetTick.load(); }));
    editThreadCaughtUp();
    EXPECT_EQ(counter.mChanges.load(), 1);
    EXPECT_EQ(parameter.GetValue().GetInt(), 500);

    // Nothing more comes once the target is reached: 15 more ticks (20 ms), and what they
    // queued for the edit thread has run.
    ASSERT_TRUE(WaitUntil([&] { return std::int64_t(mContext.GetSubrateTickCount()) > targetTick.load() + 15; }));
    editThreadCaughtUp();
    EXPECT_EQ(counter.mChanges.load(), 1);
    EXPECT_EQ(mContext.GetParameterSmoother()->GetNumActiveSmoothers(), 0);
    Edit([&] {
        parameter.RemoveListener(&counter);
        mRoot.RemoveChildObject(0, 1, false);
    });
}

TEST_F(RunningContextTest, LeavesDeletedWhileSmoothedAreNeverWrittenTo)
{
    for (int i = 0; i < 300; ++i)
    {
        Edit([&] {
            auto* leaf = new SharedValueParameter("Leaf", &mDescriptor, 0);
            mRoot.AddChildObject(leaf);
            leaf->SetValue(ParameterValue(1000), Object::Internal);
            // A tick or none for the smoother, so the deletion meets it at every point.
            if (i % 3 == 1)
                std::this_thread::sleep_for(std::chrono::microseconds(700));
            EXPECT_TRUE(mRoot.DeleteChildObjects(0, 1, Object::Internal));
            EXPECT_EQ(mContext.GetParameterSmoother()->GetNumActiveSmoothers(), 0);
        });
    }
    Edit([&] { EXPECT_EQ(mRoot.GetNumChildObjects(), 0); });
}

// A listener of a value the smoother's step stores (the tick's work, in the middle of its walk of
// the glides) asks for the glides under the root to be cancelled. Run there, the cancel would take
// glides out of the list being walked; it is refused at once instead, and the glide goes on.
TEST_F(RunningContextTest, ACancelAskedInTheMiddleOfTheSmoothersStepIsRefusedNotRunThere)
{
#ifndef NDEBUG
    GTEST_SKIP() << "a checked build stops at the refusal's assertion";
#endif
    SharedValueParameter parameter("P", &mDescriptor, 0);
    mRoot.AddChildObject(&parameter);
    std::atomic<bool> asked{false};
    std::atomic<bool> answered{false};
    std::atomic<bool> refused{false};
    parameter.mOnValueStored = [&](int value) {
        if (!mContext.IsSubrateThread() || value <= 0 || value >= 500 || asked.exchange(true))
            return;
        try
        {
            mRoot.CancelSmoothersForDescendants(&mContext, false);
        }
        catch (const SubrateRequestRefused&)
        {
            refused = true;
        }
        answered = true;
    };
    Edit([&] { parameter.SetValue(ParameterValue(500), Object::Internal); });
    ASSERT_TRUE(WaitUntil([&] { return answered.load(); }));
    ASSERT_TRUE(refused.load()) << "the cancel ran in the middle of the smoother's step";
    EXPECT_TRUE(WaitUntil([&] { return parameter.GetValue().GetInt() == 500; }));
    Edit([&] { mRoot.RemoveChildObject(0, 1, false); });
}
