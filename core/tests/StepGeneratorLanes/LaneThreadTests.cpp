// Lane slots recalled and added or removed on the edit side while a started sub-rate thread
// walks the lane list as the generator does.
#include "LaneTestSupport.h"
#include "../Support/EngineThreadsForEdits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace Calliven;
using namespace Calliven::Testing;

namespace
{
using LaneMessage = VellProtocolMessage::RhythmicStepGeneratorLane;

/** A stored gate lane of the widths given (0, 50, 100, ... by index). */
LaneMessage GateLaneMessage(int numSteps, const char* name)
{
    LaneMessage message;
    message.set_name(name);
    auto* gate = message.mutable_pulse_width();
    for (int i = 0; i < numSteps; ++i)
        gate->add_steps()->mutable_value_unsigned_percent()->set_value(static_cast<float>((i % 3) * 50));
    auto* sequence = message.mutable_sequence_control();
    sequence->mutable_end_step()->set_value(numSteps - 1);
    sequence->mutable_loop_end_step()->set_value(numSteps - 1);
    return message;
}
} // namespace

TEST(LaneThreads, SlotsRecalledAddedAndRemovedWhileTheSubrateThreadWalksTheLanes)
{
    LaneListRig rig;
    rig.list.SetAllowedLanes(AllTypes(6));
    rig.list.CreateChildObjectsAt(0, 3, Object::InternalImmediate);
    // From here on, edits of the list and its slots reach the running sub-rate thread only
    // through its transactions.
    rig.root.mPauseForEdits = true;

    std::vector<LaneMessage> messages;
    messages.push_back(GateLaneMessage(64, "Long"));
    messages.emplace_back(); // Off
    messages.push_back(GateLaneMessage(3, "Short"));
    messages.emplace_back();
    messages.back().mutable_shape(); // a lane without steps
    messages.push_back(GateLaneMessage(1, "One"));

    // Sub-rate thread only.
    WaveSeqVoiceAmpSubRateParams amp;
    WaveSequencerSubRateParams state;
    state.mCurrentVoiceAmp = &amp;
    std::atomic<int> walks{0};
    std::atomic<int> skipped{0};
    std::atomic<int> lanesRun{0};
    std::atomic<bool> widthOutOfRange{false};
    int tick = 0;
    rig.context.SetSubrateTickHandler(
        [&]
        {
            // As the generator: nothing while any slot's processing is paused.
            for (int i = 0; i < RhythmicStepGeneratorLaneList::kMaxLanes; ++i)
                if (const DynamicRhythmicStepGeneratorLane* slot = rig.list.GetSlotForReading(i))
                    if (slot->GetSubratePauseCount() > 0)
                    {
                        skipped.fetch_add(1, std::memory_order_relaxed);
                        return;
                    }
            const RhythmicStepGeneratorLaneList::ExecutionOrder order = rig.list.GetExecutionOrder();
            ++tick;
            for (int i = 0; i < order.mCount; ++i)
            {
                const DynamicRhythmicStepGeneratorLane* slot =
                    rig.list.GetSlotForReading(order.mSlots[static_cast<std::size_t>(i)]);
                if (slot == nullptr || slot->GetDynamicType() == LaneTypeOff)
                    continue;
                RhythmicStepGeneratorLaneBase* lane = slot->GetLaneForReading();
                if (lane == nullptr)
                    continue;
                if (tick % 8 == 0)
                    lane->Start(nullptr, tick & 3, &state, false);
                else
                    lane->AdvanceStep(nullptr, tick & 3, &state);
                lane->ProcessSubRate(nullptr, tick & 3, &state);
                if (auto* gate = dynamic_cast<PulseWidthLane*>(lane))
                {
                    const int width = gate->GetStepPulseWidth(nullptr, tick & 3, &state);
                    if (width < 0 || width > 100)
                        widthOutOfRange.store(true, std::memory_order_relaxed);
                }
                lanesRun.fetch_add(1, std::memory_order_relaxed);
            }
            walks.fetch_add(1, std::memory_order_relaxed);
        });
    // Each recall pauses the lanes through the sub-rate thread and waits for it however late
    // it runs, instead of taking the pause itself after the usual time-out.
    StartThreadsForEdits(rig.context);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(60 * PELVANA_TEST_TIME_FACTOR);
    int recalls = 0;
    for (; recalls < 1000 && std::chrono::steady_clock::now() < deadline; ++recalls)
    {
        const int slots = rig.list.GetNumChildObjects();
        rig.list.GetSlot(recalls % slots)
            ->Recall(messages[static_cast<std::size_t>(recalls) % messages.size()]);
        if (recalls % 50 == 49)
        {
            // Take a slot away or add one, and publish the new order.
            if (slots > 2)
                rig.list.DeleteChildObjects(recalls % slots, 1, Object::InternalImmediate);
            else
                rig.list.CreateChildObjectsAt(-1, 2, Object::InternalImmediate);
        }
        if (recalls % 10 == 9)
            rig.list.UpdateActiveValueLaneExecutionOrderList();
    }
    StopThreadsForEdits(rig.context);
    rig.context.SetSubrateTickHandler(nullptr);
    rig.root.mPauseForEdits = false;

    EXPECT_EQ(recalls, 1000);
    EXPECT_GT(lanesRun.load(), 0) << "lanes ran on the sub-rate thread";
    EXPECT_GT(skipped.load(), 0) << "recalls paused it";
    EXPECT_FALSE(widthOutOfRange.load());
    for (int i = 0; i < rig.list.GetNumChildObjects(); ++i)
        EXPECT_EQ(rig.list.GetSlot(i)->GetSubratePauseCount(), 0);
}
