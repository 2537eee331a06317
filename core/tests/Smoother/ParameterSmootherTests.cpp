// The parameter smoother: coefficients at the jump break points, retargeting, taking over the
// newest slot when all 64 run, reaching the target, cancellation below an ancestor, and
// parameters deleted while they are smoothed.

#include "SmootherTestObjects.h"

#include <gtest/gtest.h>

#include "Object/ObjectMap.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <future>
#include <mutex>
#include <thread>

using namespace Calliven;
using namespace Calliven::Testing;

namespace
{
class ParameterSmootherTest : public ::testing::Test
{
protected:
    SynthParameter* AddParameter(const char* name, int initial = 0, ServerObject* parent = nullptr)
    {
        mParameters.push_back(std::make_unique<SynthParameter>(name, &mDescriptor, initial));
        SynthParameter* parameter = mParameters.back().get();
        (parent != nullptr ? parent : &mRoot)->AddChildObject(parameter);
        parameter->AddListener(&mListener);
        return parameter;
    }
    ParameterSmoother& Smoother() { return *mContext.GetParameterSmoother(); }

    ScopedTestProduct mProduct;
    SmoothedDescriptor mDescriptor{0, 1000, true, true};
    Context mContext;
    TestRoot mRoot{mContext, "Root"};
    RecordingListener mListener;
    std::vector<std::unique_ptr<SynthParameter>> mParameters;
};
} // namespace

TEST_F(ParameterSmootherTest, CoefficientFollowsTheJumpBreakPoints)
{
    struct Case
    {
        int target;
        float coefficient;
    };
    // Range 1000, starting at 0: jumps of 20% and 35% are still the slower rate.
    for (const Case& c : {Case{0, 0.0975f}, Case{200, 0.0975f}, Case{201, 0.1719f}, Case{350, 0.1719f},
                          Case{351, 0.75f}, Case{1000, 0.75f}})
    {
        SCOPED_TRACE(c.target);
        SynthParameter* parameter = AddParameter("P");
        Smoother().StartValueSmoother(parameter, c.target, Object::Internal);
        const int slot = Smoother().GetActiveSlots().back();
        EXPECT_EQ(Smoother().GetSlot(slot).mCoefficient, c.coefficient);
        EXPECT_EQ(Smoother().GetSlot(slot).mRange, 1000.0f);
        Smoother().CancelSmoothersForDescendants(nullptr, false);
    }
    EXPECT_EQ(ParameterSmoother::GetCoefficientForRelativeJump(std::nanf("")), 0.75f);

    SmoothedDescriptor flat(5, 5, true, true);
    SynthParameter zeroRange("Flat", &flat, 5);
    mRoot.AddChildObject(&zeroRange);
    Smoother().StartValueSmoother(&zeroRange, 5, Object::Internal);
    EXPECT_EQ(Smoother().GetSlot(Smoother().GetActiveSlots().back()).mCoefficient, 0.75f) << "0/0 takes the fastest";
    Smoother().CancelSmoothersForDescendants(nullptr, false);
}

TEST_F(ParameterSmootherTest, SmoothingReachesTheTargetAndNotifiesOnce)
{
    SynthParameter* parameter = AddParameter("P", 100);
    Smoother().StartValueSmoother(parameter, 900, Object::Internal);
    EXPECT_EQ(Smoother().GetNumActiveSmoothers(), 1);
    int previous = 100;
    int steps = 0;
    while (Smoother().GetNumActiveSmoothers() > 0 && steps < 1000)
    {
        Smoother().Process();
        const int value = parameter->GetValue().GetInt();
        EXPECT_GE(value, previous) << "moves toward the target only";
        previous = value;
        ++steps;
    }
    EXPECT_EQ(parameter->GetValue().GetInt(), 900);
    EXPECT_GT(steps, 1);
    EXPECT_TRUE(mListener.mEvents.empty()) << "interim values are silent";
    mContext.PumpEditThread();
    EXPECT_EQ(mListener.mEvents, std::vector<std::string>({"changed P 1"}));
}

TEST_F(ParameterSmootherTest, RetargetingKeepsTheSlotAndEndsTheChangeUnderWay)
{
    SynthParameter* parameter = AddParameter("P", 0);
    Smoother().StartValueSmoother(parameter, 100, Object::Internal);
    Smoother().Process();
    const int slot = Smoother().GetActiveSlots().front();
    const double current = Smoother().GetSlot(slot).mCurrentValue;

    // From the previous target 100, not from the current value: a jump of 40% is fast.
    Smoother().StartValueSmoother(parameter, 500, Object::Internal);
    EXPECT_EQ(Smoother().GetActiveSlots(), std::vector<int>({slot}));
    EXPECT_EQ(Smoother().GetNumActiveSmoothers(), 1);
    EXPECT_EQ(Smoother().GetSlot(slot).mCurrentValue, current);
    EXPECT_EQ(Smoother().GetSlot(slot).mTargetValue, 500.0f);
    EXPECT_EQ(Smoother().GetSlot(slot).mCoefficient, 0.75f);
    mContext.PumpEditThread();
    EXPECT_EQ(mListener.mEvents, std::vector<std::string>({"changed P 1"}));
}

TEST_F(ParameterSmootherTest, TheSixtyFifthParameterTakesOverTheNewestSlot)
{
    std::vector<SynthParameter*> running;
    for (int i = 0; i < ParameterSmoother::kNumSlots; ++i)
    {
        running.push_back(AddParameter(("P" + std::to_string(i)).c_str(), 0));
        Smoother().StartValueSmoother(running.back(), 10 + i, Object::Internal);
    }
    ASSERT_EQ(Smoother().GetNumActiveSmoothers(), 64);
    const std::vector<int> before = Smoother().GetActiveSlots();

    SynthParameter* extra = AddParameter("Extra", 0);
    Smoother().StartValueSmoother(extra, 700, Object::Internal);
    EXPECT_EQ(Smoother().GetNumActiveSmoothers(), 64);
    EXPECT_EQ(Smoother().GetActiveSlots(), before) << "the slot keeps its place";
    EXPECT_EQ(Smoother().GetSlotTarget(before.back()).object, extra);
    EXPECT_EQ(running.back()->GetValue().GetInt(), 10 + 63) << "the displaced parameter jumps to its target";
    EXPECT_EQ(running[62]->GetValue().GetInt(), 0) << "the others keep smoothing";
    mContext.PumpEditThread();
    EXPECT_EQ(mListener.mEvents, std::vector<std::string>({"changed P63 1"}));

    // With the object map held by another thread the newest glide's parameter cannot be
    // written: it keeps its slot and glides on, and the new change jumps to its value instead.
    mListener.mEvents.clear();
    SynthParameter* late = AddParameter("Late", 0);
    std::promise<void> held;
    std::promise<void> release;
    std::thread holder([&] {
        std::lock_guard<std::recursive_mutex> hold(CurrentObjectMap::GetExistingInstance()->GetMutex());
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    Smoother().StartValueSmoother(late, 300, Object::Internal);
    release.set_value();
    holder.join();
    EXPECT_EQ(late->GetValue().GetInt(), 300);
    EXPECT_EQ(Smoother().GetSlotTarget(before.back()).object, extra) << "the glide under way keeps its slot";
    RunSmootherToEnd(mContext);
    EXPECT_EQ(extra->GetValue().GetInt(), 700);
    mContext.PumpEditThread();
    EXPECT_NE(std::find(mListener.mEvents.begin(), mListener.mEvents.end(), "changed Late 1"), mListener.mEvents.end());
}

TEST_F(ParameterSmootherTest, CancelBelowAnAncestorSetsTargetsAndNotifiesOnce)
{
    SynthParameter* group = AddParameter("Group", 0);
    SynthParameter* child = AddParameter("Child", 0, group);
    SynthParameter* other = AddParameter("Other", 0);
    Smoother().StartValueSmoother(group, 300, Object::Internal);
    Smoother().StartValueSmoother(child, 400, Object::Internal);
    Smoother().StartValueSmoother(other, 500, Object::Internal);
    Smoother().Process();
    mContext.PumpEditThread();
    mListener.mEvents.clear();

    Smoother().CancelSmoothersForDescendants(group, true);
    EXPECT_EQ(child->GetValue().GetInt(), 400);
    EXPECT_EQ(Smoother().GetNumActiveSmoothers(), 2) << "the ancestor itself and others keep smoothing";
    mContext.PumpEditThread();
    EXPECT_EQ(mListener.mEvents, std::vector<std::string>({"changed Child 1"}));

    mListener.mEvents.clear();
    const int interim = other->GetValue().GetInt();
    Smoother().CancelSmoothersForDescendants(nullptr, false);
    EXPECT_EQ(Smoother().GetNumActiveSmoothers(), 0);
    EXPECT_EQ(other->GetValue().GetInt(), interim) << "without applyTarget the interim value stays";
    mContext.PumpEditThread();
    EXPECT_TRUE(mListener.mEvents.empty());

    // Through the object: runs on the sub-rate queue and skips the trip when nothing runs.
    Smoother().StartValueSmoother(child, 10, Object::Internal);
    mRoot.CancelSmoothersForDescendants(&mContext, true);
    EXPECT_EQ(child->GetValue().GetInt(), 10);
    EXPECT_EQ(Smoother().GetNumActiveSmoothers(), 0);
}

TEST_F(ParameterSmootherTest, ADeletedParameterIsNeverTouched)
{
    SynthParameter* kept = AddParameter("Kept", 0);
    auto doomed = std::make_unique<SynthParameter>("Doomed", &mDescriptor, 0);
    mRoot.AddChildObject(doomed.get());
    doomed->AddListener(&mListener);
    Smoother().StartValueSmoother(doomed.get(), 800, Object::Internal);
    Smoother().StartValueSmoother(kept, 800, Object::Internal);
    Smoother().Process();
    mContext.PumpEditThread();
    doomed.reset();
    mListener.mEvents.clear();

    RunSmootherToEnd(mContext);
    EXPECT_EQ(kept->GetValue().GetInt(), 800);
    mContext.PumpEditThread();
    EXPECT_EQ(mListener.mEvents, std::vector<std::string>({"changed Kept 1"}));

    auto cancelled = std::make_unique<SynthParameter>("Cancelled", &mDescriptor, 0);
    mRoot.AddChildObject(cancelled.get());
    Smoother().StartValueSmoother(cancelled.get(), 800, Object::Internal);
    cancelled.reset();
    Smoother().CancelSmoothersForDescendants(&mRoot, true);
    EXPECT_EQ(Smoother().GetNumActiveSmoothers(), 0) << "a slot of a deleted object is dropped";
}

// Another thread holds the object map now and then, as edits and stores do while glides run. A
// step that finds the map held writes nothing, so the glide may not end on such a step: its
// last value must reach the parameter before its slot is freed, or the parameter keeps a value
// the glide only passed by.
TEST_F(ParameterSmootherTest, AGlideEndsOnItsTargetWhileAnotherThreadHoldsTheMapNowAndThen)
{
    SynthParameter* parameter = AddParameter("P", 0);
    CurrentObjectMap* map = CurrentObjectMap::GetExistingInstance();
    ASSERT_NE(map, nullptr);

    std::atomic<bool> stop{false};
    std::thread holder([&] {
        while (!stop.load(std::memory_order_relaxed))
        {
            std::lock_guard<std::recursive_mutex> hold(map->GetMutex());
            std::this_thread::yield();
        }
    });

    int wrongEnds = 0;
    for (int glide = 0; glide < 400; ++glide)
    {
        const int target = glide % 2 == 0 ? 1000 : 0;
        Smoother().StartValueSmoother(parameter, target, Object::Internal);
        // The holder may keep the map for many steps on a starved machine; no step limit.
        while (Smoother().GetNumActiveSmoothers() > 0)
            Smoother().Process();
        wrongEnds += parameter->GetValue().GetInt() != target ? 1 : 0;
        // Start the next glide from where this one ended, whatever that was.
        parameter->SetInterimValueFromSmoother(target);
        mContext.PumpEditThread();
    }
    stop = true;
    holder.join();
    EXPECT_EQ(wrongEnds, 0) << "glides of 400 ended away from their target";
}
