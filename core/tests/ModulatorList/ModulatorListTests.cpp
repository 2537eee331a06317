// The modulator list and its owner: limits, ids and names kept in step on deletion with undo,
// recall by stored id (hostile ids included), source lookup, descriptor refreshes, and edits
// while the sub-rate thread processes 32 active slots.

#include "ModulatorListFixture.h"
#include "../Support/EngineThreadsForEdits.h"

#include "Engine/Context.h"
#include "../Support/ScopedTestProduct.h"
#include "../Support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace Calliven::Testing
{
namespace
{
/** A product that places recalled modulators by their stored id, while it lives. */
struct PlacingProduct : ScopedTestProduct
{
    PlacingProduct() { mRecallsBySlotNumber = true; }
};

class ModulatorListTest : public ModulatorListFixture
{
protected:
    /** Messages with the ids and names "m<position>", each a number generator. */
    static ModulatorListBase::Messages MessagesWithIds(std::initializer_list<std::uint32_t> ids)
    {
        ModulatorListBase::Messages messages;
        int p = 0;
        for (std::uint32_t id : ids)
        {
            VellProtocolMessage::Modulator* message = messages.Add();
            message->set_id(id);
            message->set_name("m" + std::to_string(p++));
            message->mutable_number_generator();
        }
        return messages;
    }
};

TEST_F(ModulatorListTest, CreatableMembersStopAtThirtyTwo)
{
    AddSlots(30);
    EXPECT_EQ(List().GetNumCreatableChildObjects(5), 2);
    AddSlots(2);
    EXPECT_EQ(List().GetNumCreatableChildObjects(1), 0);
    EXPECT_EQ(List().CreateChildObjectsAt(0, 1, Object::InternalImmediate), 0);
    EXPECT_EQ(List().GetMutableChildObject(31)->GetName(), std::string("31"));
}

TEST_F(ModulatorListTest, DeletingAMemberMovesSelectorsAndUndoRestoresThem)
{
    AddSlots(5);
    for (int i = 0; i < 5; ++i)
        SetType(i, CommonModulatorTypeNumberGenerator);
    selectors.Select(0, 586 + 4 * 3); // member 3, output 0
    selectors.Select(1, 586 + 4 * 2); // the member to delete
    selectors.Select(2, 586 + 4 * 4);
    ASSERT_EQ(selectors.Id(0), 598);

    Manager().BeginNewTransaction("Delete");
    ASSERT_TRUE(List().DeleteChildObjects(2, 1, Object::UserAction));
    ASSERT_EQ(List().GetNumChildObjects(), 4);
    EXPECT_EQ(List().GetMutableChildObject(2)->GetName(), std::string("2"));
    EXPECT_EQ(List().GetMutableChildObject(3)->GetName(), std::string("3"));
    EXPECT_EQ(selectors.Id(0), 594) << "598 moved one member down";
    EXPECT_EQ(selectors.Id(1), 0);
    EXPECT_EQ(selectors.Id(2), 598);

    ASSERT_TRUE(Manager().Undo());
    ASSERT_EQ(List().GetNumChildObjects(), 5);
    EXPECT_EQ(selectors.Id(0), 598);
    EXPECT_EQ(selectors.Id(1), 594);
    EXPECT_EQ(selectors.Id(2), 602);
    EXPECT_EQ(Slot(2).GetNumReferencingSelectors(), 1);
}

TEST_F(ModulatorListTest, DeletingTheLastMemberAndUndoingRestoresItsSelectors)
{
    AddSlots(2);
    SetType(1, CommonModulatorTypeNumberGenerator);
    selectors.Select(0, 590);
    Manager().BeginNewTransaction("Delete");
    ASSERT_TRUE(List().DeleteChildObjects(1, 1, Object::UserAction));
    EXPECT_EQ(selectors.Id(0), 0);
    ASSERT_TRUE(Manager().Undo());
    EXPECT_EQ(selectors.Id(0), 590);
}

// An LFO finds its block in a voice's table by its list position: a position left behind by a
// type change, an insertion, a deletion or a move would hand it another slot's block.
TEST_F(ModulatorListTest, EachLfoKnowsItsListPositionWhereverItsSlotMoves)
{
    AddSlots(4);
    SetType(1, CommonModulatorTypeLFO);
    SetType(3, CommonModulatorTypeLFO);
    const auto lfoAt = [this](int slot) { return dynamic_cast<LFO*>(Slot(slot).GetModulator()); };
    const auto positions = [&] {
        std::vector<int> found;
        for (int i = 0; i < List().GetNumChildObjects(); ++i)
            found.push_back(lfoAt(i) != nullptr ? lfoAt(i)->GetModulatorListPosition() : -1);
        return found;
    };
    EXPECT_EQ(positions(), (std::vector<int>{-1, 1, -1, 3})) << "built in place";

    ASSERT_EQ(List().CreateChildObjectsAt(0, 1, Object::InternalImmediate), 1);
    EXPECT_EQ(positions(), (std::vector<int>{-1, -1, 2, -1, 4})) << "one slot inserted before them";

    ASSERT_TRUE(List().DeleteChildObjects(0, 2, Object::InternalImmediate));
    EXPECT_EQ(positions(), (std::vector<int>{0, -1, 2})) << "two slots deleted before them";

    List().RearrangeChildObjects({2, 1, 0}, Object::InternalImmediate);
    EXPECT_EQ(positions(), (std::vector<int>{0, -1, 2})) << "the two swapped";
    LFO* first = lfoAt(0);
    List().RearrangeChildObjects({1, 0, 2}, Object::InternalImmediate);
    EXPECT_EQ(lfoAt(1), first);
    EXPECT_EQ(positions(), (std::vector<int>{-1, 1, 2}));

    SetType(0, CommonModulatorTypeLFO);
    SetType(2, CommonModulatorTypeNumberGenerator);
    SetType(2, CommonModulatorTypeLFO);
    EXPECT_EQ(positions(), (std::vector<int>{0, 1, 2})) << "built after the moves";
}

TEST_F(ModulatorListTest, RecallByStoredIdPlacesMembersAndKeepsTheOrderMap)
{
    PlacingProduct product;
    AddSlots(2);
    Slot(1).GetNameParameter().SetValue(ParameterValue(std::string("kept")), Object::InternalImmediate);
    List().Recall(MessagesWithIds({3, 1}));
    ASSERT_EQ(List().GetNumChildObjects(), 3);
    EXPECT_EQ(SlotName(0), "m1");
    EXPECT_EQ(SlotName(1), "kept");
    EXPECT_EQ(SlotName(2), "m0");
    EXPECT_EQ(List().GetStoredOrderMap(), (std::vector<int>{1, -1, 0}));

    List().Recall(MessagesWithIds({1, 2, 3}));
    EXPECT_TRUE(List().GetStoredOrderMap().empty());
    EXPECT_EQ(SlotName(2), "m2");

    // Ids from files and peers that name no member are skipped; the others still land.
    struct Case
    {
        std::initializer_list<std::uint32_t> ids;
        int members;
    };
    for (const Case& c : {Case{{2, 0, 40}, 2}, Case{{1, 4294967295u}, 1}, Case{{4294967295u, 33}, 0},
                          Case{{32, 0, 7}, 32}})
    {
        List().Recall(MessagesWithIds(c.ids));
        EXPECT_EQ(List().GetNumChildObjects(), c.members);
        EXPECT_LE(List().GetStoredOrderMap().size(), 32u);
    }
    EXPECT_EQ(SlotName(31), "m0");
    EXPECT_EQ(SlotName(6), "m2");

    // By position when the first id is 0.
    List().Recall(MessagesWithIds({0, 5}));
    EXPECT_EQ(List().GetNumChildObjects(), 2);
    EXPECT_EQ(SlotName(1), "m1");
}

TEST_F(ModulatorListTest, RecallByPositionWithoutThePlacingProduct)
{
    List().Recall(MessagesWithIds({3, 1}));
    ASSERT_EQ(List().GetNumChildObjects(), 2);
    EXPECT_EQ(SlotName(0), "m0");
    EXPECT_TRUE(List().GetStoredOrderMap().empty());
    ModulatorListBase::Messages many;
    for (int i = 0; i < 40; ++i)
        many.Add();
    List().Recall(many);
    EXPECT_EQ(List().GetNumChildObjects(), 32);
}

TEST_F(ModulatorListTest, OwnerResolvesIdsToMembersWithThatOutput)
{
    AddSlots(2);
    SetType(0, CommonModulatorTypeNumberGenerator);
    EXPECT_EQ(patch.GetMaxModulationSourceId(), 713);
    EXPECT_EQ(patch.GetModulationSourceInContext(586), static_cast<ModulationSource*>(&Slot(0)));
    EXPECT_EQ(patch.GetModulationSourceInContext(589), nullptr) << "the generator has no output 3";
    EXPECT_EQ(patch.GetModulationSourceInContext(590), static_cast<ModulationSource*>(&Slot(1))) << "Off has output 0";
    EXPECT_EQ(patch.GetModulationSourceInContext(591), nullptr);
    EXPECT_EQ(patch.GetModulationSourceInContext(594), nullptr) << "no member 2";
    EXPECT_EQ(patch.GetModulationSourceInContext(714), nullptr);
    EXPECT_EQ(patch.GetModulationSourceInContext(585), nullptr);
}

TEST_F(ModulatorListTest, NameAndTypeChangesRefreshTheSourceDescriptors)
{
    AddSlots(1);
    const int before = patch.GetSourceDescriptorUpdater().GetRefreshCount();
    Slot(0).GetNameParameter().SetValue(ParameterValue(std::string("A")), Object::InternalImmediate);
    const int afterName = patch.GetSourceDescriptorUpdater().GetRefreshCount();
    EXPECT_GT(afterName, before);
    SetType(0, CommonModulatorTypeNumberGenerator);
    EXPECT_GT(patch.GetSourceDescriptorUpdater().GetRefreshCount(), afterName);
}

TEST_F(ModulatorListTest, EditsWhileTheSubRateThreadProcessesThirtyTwoSlots)
{
    TestVoiceVector data{&context};
    AddSlots(32);
    for (int i = 0; i < 32; ++i)
        SetType(i, CommonModulatorTypeNumberGenerator);
    std::atomic<int> ticks{0};
    std::atomic<int> sourceReads{0};
    const int watched[] = {0, 6, 17, 30};
    // The tick processes the active slots and, as routings do, reads the watched sources
    // through the patch, skipping while a slot reports a pause (as the engine does);
    // activation (the patch's business) runs as a transaction after each edit.
    context.SetSubrateTickHandler([&] {
        List().ProcessSubRate();
        if (patch.mPauseLevel.load() == 0)
            for (int member : watched)
                if (ModulationSource* source = patch.GetModulationSourceInContext(586 + 4 * member))
                {
                    const ModulationValue value = source->GetModulationValueVector(&data, 0);
                    if (source->HasValidValue(&data) && value.mValue.GetLane(0) <= 1.0f
                        && source->GetModulationSourceCategory() >= 0)
                        sourceReads.fetch_add(1);
                }
        ticks.fetch_add(1);
    });
    auto activateAll = [&] {
        context.GetSubrateTransactionFifo()->AddTransactionAndWaitForCompletion([&] {
            for (int i = 0; i < List().GetNumChildObjects(); ++i)
            {
                DynamicCommonModulator& slot = Slot(i);
                if (slot.GetSubRateParamsForModulator(nullptr) == nullptr && slot.IsEnabled()
                    && slot.IsActivationDelayComplete())
                {
                    slot.SetActivationState(3);
                    slot.CompleteActivation();
                }
            }
        });
    };
    List().SetActiveData(&data);
    root.mPauseForEdits = true;
    StartThreadsForEdits(context);
    activateAll();
    // Selectors on deleted members (6, 30) and on members after deleted ones; every edit keeps
    // output 0 of every member, so each must hold its id after every round.
    for (int i = 0; i < 4; ++i)
        selectors.Select(i, 586 + 4 * watched[i]);

    ModulatorListBase::Messages stored;
    for (int i = 0; i < 32; ++i)
    {
        VellProtocolMessage::Modulator* message = stored.Add();
        message->mutable_number_generator()->mutable_random();
    }
    for (int round = 0; round < 1000; ++round)
    {
        const int member = round % 32;
        Manager().BeginNewTransaction("Edit");
        switch (round % 4)
        {
        case 0:
        case 1:
            SetType(member, (round / 4) % 2 == 0 ? CommonModulatorTypeOff : CommonModulatorTypeNumberGenerator,
                    Object::UserAction);
            break;
        case 2:
            ASSERT_TRUE(List().DeleteChildObjects(member, 1, Object::UserAction));
            ASSERT_TRUE(Manager().Undo());
            break;
        default:
            if (round % 64 == 3)
                List().Recall(stored);
            break;
        }
        ASSERT_EQ(List().GetNumChildObjects(), 32);
        for (int i = 0; i < 4; ++i)
        {
            ASSERT_EQ(selectors.Id(i), 586 + 4 * watched[i]) << "round " << round << ", selector " << i;
            ASSERT_EQ(Slot(watched[i]).GetNumReferencingSelectors(), 1) << "round " << round;
        }
        activateAll();
    }
    const int seen = ticks.load();
    while (ticks.load() < seen + 2)
        std::this_thread::yield();
    EXPECT_GT(sourceReads.load(), 0) << "the sub-rate thread read the slots as sources";
    EXPECT_EQ(patch.mPauseLevel.load(), 0);
    context.GetSubrateTransactionFifo()->AddTransactionAndWaitForCompletion([&] { List().Deactivate(); });
    StopThreadsForEdits(context);
    context.SetSubrateTickHandler(nullptr);
}

TEST_F(ModulatorListTest, ReleasedStateBlocksAreNoLongerInUseByTheTick)
{
    // The patch releases its list, and members are deleted and rebuilt, on this thread while
    // the running tick processes the members' state blocks and reads their outputs as
    // routings do. The root answers, as engine roots do, that edits need no pause. A release
    // that returns while a tick still works in the blocks it released is the fault.
    TestVoiceVector data{&context};
    constexpr int kMembers = 8;
    AddSlots(kMembers); // Off members: built and processed like any other kind
    std::atomic<int> releases{0};
    std::atomic<int> processingTicks{0};
    std::atomic<int> overlaps{0};
    context.SetSubrateTickHandler([&] {
        const int before = releases.load();
        const bool active = List().IsActive();
        List().ProcessSubRate();
        // The routings of 64 voice vectors read every member's output.
        for (int vector = 0; vector < 64; ++vector)
            for (int member = 0; member < List().GetNumChildObjects(); ++member)
                if (ModulationSource* source = patch.GetModulationSourceInContext(586 + 4 * member))
                    if (source->GetModulationValueVector(&data, 0).mValue.GetLane(0) != 0.0f)
                        overlaps.fetch_add(1000); // an Off member gives 0
        if (active)
        {
            processingTicks.fetch_add(1);
            if (releases.load() != before)
                overlaps.fetch_add(1);
        }
    });
    auto activateAll = [&] {
        context.GetSubrateTransactionFifo()->AddTransactionAndWaitForCompletion([&] {
            List().SetActiveData(&data);
            for (int i = 0; i < List().GetNumChildObjects(); ++i)
            {
                DynamicCommonModulator& slot = Slot(i);
                if (slot.GetSubRateParamsForModulator(nullptr) == nullptr && slot.IsEnabled()
                    && slot.IsActivationDelayComplete())
                {
                    slot.SetActivationState(3);
                    slot.CompleteActivation();
                }
            }
        });
    };
    root.mPauseForEdits = false;
    StartThreadsForEdits(context);
    const int target = 150;
    const auto deadline = std::chrono::steady_clock::now() + Calliven::Testing::PatientWaitLimit();
    int round = 0;
    for (; processingTicks.load() < target && std::chrono::steady_clock::now() < deadline; ++round)
    {
        activateAll();
        if (round % 3 == 2)
        {
            // An active member leaves the list and a new one takes its place.
            const int member = round % kMembers;
            EXPECT_TRUE(List().DeleteChildObjects(member, 1, Object::InternalImmediate));
            if (List().CreateChildObjectsAt(member, 1, Object::InternalImmediate) != 1)
                break; // reported below: the member count is checked
        }
        else
        {
            List().Deactivate();
            releases.fetch_add(1);
            EXPECT_FALSE(List().IsActive());
            for (int i = 0; i < kMembers; ++i)
                EXPECT_EQ(Slot(i).GetSubRateParamsForModulator(nullptr), nullptr) << "member " << i;
        }
    }
    EXPECT_EQ(List().GetNumChildObjects(), kMembers);
    const bool processed = processingTicks.load() >= target;
    StopThreadsForEdits(context);
    context.SetSubrateTickHandler(nullptr);
    EXPECT_TRUE(processed) << round << " rounds";
    EXPECT_EQ(overlaps.load(), 0) << "a tick was still processing blocks released meanwhile";
}
} // namespace
} // namespace Calliven::Testing
