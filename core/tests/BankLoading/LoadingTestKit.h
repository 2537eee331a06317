// Pool objects, listeners and dying sounds for the loading tests.
#pragma once

#include "Bank/Loading/BackgroundLoader.h"
#include "Bank/Loading/DynamicObjectPool.h"
#include "Bank/Loading/PoolObject.h"
#include "Bank/Loading/VdqManager.h"
#include "Engine/Context.h"
#include "Engine/DelayedActivationBase.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace LoadingTestKit
{
using namespace Calliven;

/** The context whose loader objects without a pool withdraw their requests from when they
    are destroyed (set by the loader tests). */
inline std::atomic<Context*>& LoaderContextOfPoolessObjects()
{
    static std::atomic<Context*> context{nullptr};
    return context;
}

/** A pool object whose load runs a function (loaded by default), counting the loads. */
class TestPoolObject : public PoolObject
{
public:
    using LoadFunction = std::function<Status(TestPoolObject&, std::atomic<bool>*)>;

    explicit TestPoolObject(LoadFunction load = {}, std::atomic<int>* destroyed = nullptr)
        : mLoad(std::move(load)), mDestroyed(destroyed)
    {
    }
    ~TestPoolObject() override
    {
        Context* context = GetContext() != nullptr ? GetContext() : LoaderContextOfPoolessObjects().load();
        if (context != nullptr)
            context->GetBackgroundLoader().CancelAllLoadRequestsForDestructingObject(this);
        if (mDestroyed != nullptr)
            ++*mDestroyed;
    }

    Status DoBackgroundLoad(std::atomic<bool>* cancel) override
    {
        ++mLoads;
        mLoadThread = pthread_self();
        return mLoad ? mLoad(*this, cancel) : kLoaded;
    }
    int GetSizeToLoadBytes() override { return 1000; }

    std::atomic<int> mLoads{0};
    std::atomic<pthread_t> mLoadThread{};

private:
    LoadFunction mLoad;
    std::atomic<int>* mDestroyed;
};

/** A load that waits until released (or cancelled, when watchCancel is set). */
struct Gate
{
    std::atomic<bool> mEntered{false};
    std::atomic<bool> mOpen{false};

    PoolObject::Status Wait(std::atomic<bool>* cancel, bool watchCancel, PoolObject::Status result = PoolObject::kLoaded)
    {
        mEntered = true;
        while (!mOpen && !(watchCancel && cancel != nullptr && *cancel))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return result;
    }
    void WaitUntilEntered() const
    {
        while (!mEntered)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

/** Records what it is told, in order ("failed:3", "finished"). */
class RecordingListener : public PoolObject::LoadStatusListener
{
public:
    using LoadStatusListener::LoadStatusListener;

    void HandleLoadingFinished() override { Record("finished"); }
    void HandleLoadFailed(PoolObject*, PoolObject::Status status) override { Record("failed:" + std::to_string(status)); }

    std::vector<std::string> GetCalls() const
    {
        std::lock_guard<std::mutex> lock(mCallsMutex);
        return mCalls;
    }

private:
    void Record(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(mCallsMutex);
        mCalls.push_back(call);
    }
    mutable std::mutex mCallsMutex;
    std::vector<std::string> mCalls;
};

/** A dying sound holding fixed amounts; it notes the threads it was asked on. */
class TestDyingSound : public VdqStateMachine
{
public:
    TestDyingSound(Context* context, int fixedCost, int state = kDying) : VdqStateMachine(context), mFixedCost(fixedCost)
    {
        SetState(State(state));
    }

    void StealVoices(VoiceStealingContext& request) override
    {
        ++mVoicesStolen;
        mLastRequestStatus = request.mMessage.GetNumBytes() > 0 ? request.mMessage.GetData()[0] : 0;
    }
    AllocatedCost GetAllocatedCost() const override
    {
        mAskedOnSubrateThread = GetContext()->IsSubrateThread();
        if (mOnSteal)
            mOnSteal();
        AllocatedCost cost;
        cost.mFixedSynthesisCost = mFixedCost;
        cost.mOtherCost = 1;
        return cost;
    }
    std::int32_t GetHeldAmountA() const override { return 2; }
    std::int32_t GetHeldAmountB() const override { return 3; }
    std::int32_t GetHeldPatchSlots() const override { return 1; }

    int mFixedCost;
    int mVoicesStolen = 0;
    int mLastRequestStatus = -1;
    mutable bool mAskedOnSubrateThread = false;
    std::function<void()> mOnSteal;
};

inline void AddDying(Context& context, VdqStateMachine& sound)
{
    std::lock_guard<std::recursive_mutex> lock(DelayedActivationBase::sRealTimeResourceAllocationMutex);
    context.GetVdqManager().AddDyingObject(&sound);
}

// Waits until condition holds; false when it still does not after the limit (times the sanitizer
// factor). The default is a hang guard that a starved machine never reaches and that still ends
// below the test runner's limit with the factor of four.
inline bool WaitFor(const std::function<bool()>& condition, int milliseconds = 45000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds * PELVANA_TEST_TIME_FACTOR);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
} // namespace LoadingTestKit
