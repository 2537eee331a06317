// The sample lane while the started sub-rate thread changes steps: the editing thread
// reselects the steps' multisamples and deletes and reloads their bank a thousand times; the
// sub-rate side reads each step's multisample during its tick (also run under the sanitizers,
// where a multisample freed under a tick is reported).
#include "SampleStepWorld.h"

#include "Bank/PCM/MultiSampleBase.h"
#include "Bank/PCM/MultiSampleKeyZoneBase.h"
#include "EngineThreadsForEdits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace Calliven::Testing
{
namespace
{
using SampleLaneThreadTest = SampleStepWorld;

TEST_F(SampleLaneThreadTest, ReselectingAndReloadingUnderRunningStepChangesReadsNoFreedMultisample)
{
    const std::string path = WriteBank("bank", LaneBank(), 8192);
    SampleBankManager& manager = mContext->GetSampleBankManager();
    auto reload = [&] {
        auto bank = OpenBank(path);
        ASSERT_NE(bank, nullptr);
        manager.AddBank(kBankKey, std::move(bank));
    };
    reload();
    Activate();
    mLane.GetStepList().SetNumChildObjects(2);
    Select(*mLane.GetStepList().GetStep(0), VellUuid(2, 1, 5, 0));
    Select(*mLane.GetStepList().GetStep(1), VellUuid(2, 1, 5, 1));

    // The voice pair of a wave sequencer's block on the patch; the tick alternates the steps.
    SoundingVoiceVector vector(mContext.get());
    Voice first(&vector, 0), second(&vector, 1);
    VoiceInitialState* states[2] = {mContext->GetVoiceInitialStatePool().Take(),
                                    mContext->GetVoiceInitialStatePool().Take()};
    Voice* pair[2] = {&first, &second};
    WaveSequencerSubRateParams block;
    block.mStepChangeCount = 1;
    for (int i = 0; i < 2; ++i)
    {
        states[i]->mProgramPatch = mPatch.get();
        pair[i]->SetInitialState(states[i]);
        block.mVoicePair[i] = pair[i];
    }
    std::atomic<int> stepChanges{0};
    std::atomic<int> zonesSeen{0};
    mContext->SetSubrateTickHandler([&] {
        const int n = stepChanges.load(std::memory_order_relaxed);
        block.mCurrentPairIndex = n & 1;
        block.mLanePositions[0].mStepIndex = n & 1;
        mLane.OnStepChanged(nullptr, 0, &block);
        mLane.ProcessSubRate(nullptr, 0, &block);
        // Within the tick the multisample handed to the oscillator is alive: read it.
        if (const MultiSampleBase* multiSample = mPatch->mOscillator.mLast.mStepMultiSample)
        {
            for (int z = 0; z < multiSample->GetNumKeyZones(); ++z)
                if (const MultiSampleKeyZoneBase* zone = multiSample->GetZone(z))
                    zonesSeen.fetch_add(zone->GetTopKey() > 0 ? 1 : 0, std::memory_order_relaxed);
        }
        stepChanges.fetch_add(1, std::memory_order_relaxed);
    });
    StartThreadsForEdits(*mContext);

    for (int i = 0; i < 1000; ++i)
    {
        NV3Step& step = *mLane.GetStepList().GetStep(i & 1);
        Select(step, VellUuid(2, 1, 5, (i >> 1) & 1));
        Set(step.GetStartOffset(), (i & 2) != 0 ? 8 : 0);
        manager.DeleteBank(kBankKey);
        reload();
        Select(step, Poco::UUID());
        Select(step, VellUuid(2, 1, 5, i & 1));
    }
    // Both steps hold a multisample now: the running ticks get to read one.
    EXPECT_TRUE(SampleBankManagerKit::WaitFor([&] { return zonesSeen.load() > 0; }, 10000));

    StopThreadsForEdits(*mContext);
    mContext->SetSubrateTickHandler(nullptr);

    // The steps' uses match what they hold: after they go, the bank's caches are back at 0.
    SampleBankFlat* bank = static_cast<SampleBankFlat*>(manager.GetBank(kBankKey));
    ASSERT_NE(bank, nullptr);
    mLane.GetStepList().SetNumChildObjects(0);
    EXPECT_EQ(CacheUses(*bank), "0 0");

    for (int i = 0; i < 2; ++i)
    {
        pair[i]->SetInitialState(nullptr);
        mContext->GetVoiceInitialStatePool().Free(states[i]);
    }
}

TEST_F(SampleLaneThreadTest, AnotherStartOffsetGivesTheOldDataBackOnlyAfterTheRunningTick)
{
    SampleBankFlat* bank = HoldFirstMultiSample();
    ASSERT_NE(bank, nullptr);
    NV3Step& step = Step();
    VellProtocolMessage::NV3Step atStart0;
    step.Store(atStart0);

    // A tick that may be restarting a voice with the step's current start: it runs until let go.
    std::atomic<bool> hold{false};
    std::atomic<bool> inTick{false};
    mContext->SetSubrateTickHandler([&] {
        if (!hold.load())
            return;
        inTick.store(true);
        while (hold.load())
            std::this_thread::yield();
        inTick.store(false);
    });
    StartThreadsForEdits(*mContext);

    const struct
    {
        const char* name;
        std::function<void()> change;
        const char* held;
        const char* moved;
    } cases[] = {{"an edit from start 0 to 8", [&] { Set(step.GetStartOffset(), 8); }, "1 0", "0 1"},
                 {"a recall from start 8 to 0", [&] { step.Recall(atStart0); }, "0 1", "1 0"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        hold.store(true);
        ASSERT_TRUE(SampleBankManagerKit::WaitFor([&] { return inTick.load(); }));
        std::thread editor(c.change);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(CacheUses(*bank), c.held); // the running tick may still read the old start
        hold.store(false);
        editor.join();
        EXPECT_EQ(CacheUses(*bank), c.moved);
        EXPECT_EQ(step.GetPcmUseCount(), 1);
    }

    StopThreadsForEdits(*mContext);
    mContext->SetSubrateTickHandler(nullptr);
}

} // namespace
} // namespace Calliven::Testing
