// Modulator slots edited on a user thread while the engine's threads run: a type change
// deletes the old kind, selectors and all, while the updates its selectors asked for are
// still queued for (or running on) the edit and sub-rate threads.

#include "ModulatorListFixture.h"
#include "../Support/EngineThreadsForEdits.h"

#include "Engine/Context.h"
#include "../Support/WaitUntil.h"

#include <gtest/gtest.h>

#include <string>
#include <chrono>
#include <thread>
#include <vector>

namespace Calliven::Testing
{
namespace
{
class ModulatorSlotThreadTest : public ModulatorListFixture, public ::testing::WithParamInterface<bool>
{
protected:
    static constexpr int kSlots = 2;

    ~ModulatorSlotThreadTest() override { StopThreadsForEdits(context); }

    std::vector<ModulationSourceSelector*> SelectorsOfSlot(int slot)
    {
        std::vector<ModulationSourceSelector*> selectors;
        CollectSelectors(Slot(slot).GetModulator(), selectors);
        return selectors;
    }
};

TEST_P(ModulatorSlotThreadTest, TypeChangeWhileSelectorUpdatesAreInFlightNeverTouchesTheDeletedSelectors)
{
    // With the parameter, edits pause the slots' sub-rate processing as a sounding engine's
    // do; without, they go ahead at once.
    root.mPauseForEdits = GetParam();
    // Kinds whose selectors start with an empty cache, so that asking for an update posts
    // one; an Off slot has none.
    const int types[] = {CommonModulatorTypeModulationProcessor, CommonModulatorTypeLFO,
                         CommonModulatorTypeModulationProcessor, CommonModulatorTypeOff};
    AddSlots(kSlots);
    for (int slot = 0; slot < kSlots; ++slot)
    {
        SetType(slot, CommonModulatorTypeModulationProcessor);
        ASSERT_FALSE(SelectorsOfSlot(slot).empty());
    }
    StartThreadsForEdits(context);

    constexpr int kRounds = 300;
    int changesWithUpdateInFlight = 0;
    for (int round = 0; round < kRounds; ++round)
    {
        SCOPED_TRACE(round);
        const int slot = round % kSlots;
        // The kind's selectors ask for their update (the edit thread looks each one up and
        // has it run on the sub-rate thread), and the kind is replaced at once.
        bool inFlight = false;
        for (ModulationSourceSelector* selector : SelectorsOfSlot(slot))
        {
            selector->RequestUpdateSource();
            inFlight = inFlight || selector->IsUpdateRequested();
        }
        changesWithUpdateInFlight += inFlight ? 1 : 0;
        const int type = types[(round / kSlots) % 4];
        SetType(slot, type);
        ASSERT_EQ(Slot(slot).GetType(), type);
    }
    EXPECT_GT(changesWithUpdateInFlight, kRounds / 4) << "the type changes rarely met an update in flight";

    // The surviving kinds' selectors are served in the end.
    for (int slot = 0; slot < kSlots; ++slot)
        for (ModulationSourceSelector* selector : SelectorsOfSlot(slot))
            selector->RequestUpdateSource();
    const auto deadline = std::chrono::steady_clock::now() + Calliven::Testing::PatientWaitLimit();
    for (int slot = 0; slot < kSlots; ++slot)
        for (ModulationSourceSelector* selector : SelectorsOfSlot(slot))
            while (selector->GetCachedSource() == nullptr)
            {
                ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "a selector's update never arrived";
                std::this_thread::yield();
            }
}

INSTANTIATE_TEST_SUITE_P(PausedOrNot, ModulatorSlotThreadTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "PausingEdits" : "EditsWithoutPause");
                         });
} // namespace
} // namespace Calliven::Testing
