// Smoothing on a started context: the sub-rate thread moves smoothed values to their targets
// and the edit thread announces them, and leaves deleted while they are smoothed are never
// written to (the thread sanitizer build checks the second).

#include "SmootherTestObjects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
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

protected:
    void SetParameterValueInternal(const ParameterValue& value) override
    {
        mValue->store(value.GetType() == ParameterValue::Int32Type ? value.GetInt() : 0);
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

/** Waits until done() holds, at most timeout; whether it held. */
template <typename Done>
bool WaitFor(std::chrono::milliseconds timeout, Done done)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class RunningContextTest : public ::testing::Test
{
protected:
    void SetUp() override { mContext.StartThreads(); }
    void TearDown() override { mContext.StopThreads(); }

    /** Runs the edit on the context's edit thread, as the engine's edits run, and waits. */
    void Edit(std::function<void()> edit)
    {
        std::promise<void> done;
        mContext.GetEditTransactionFifo()->AddWriteTransaction(&mRoot, [&] {
            edit();
            done.set_value();
        });
        done.get_future().wait();
    }

    TestProduct mProduct;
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

    const auto start = std::chrono::steady_clock::now();
    Edit([&] { parameter.SetValue(ParameterValue(500), Object::Internal); });
    EXPECT_TRUE(WaitFor(std::chrono::milliseconds(100), [&] {
        return parameter.GetValue().GetInt() == 500 && counter.mChanges.load() == 1;
    })) << "value " << parameter.GetValue().GetInt() << ", " << counter.mChanges.load() << " changes";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100) * PELVANA_TEST_TIME_FACTOR);

    // Nothing more comes once the target is reached.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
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
