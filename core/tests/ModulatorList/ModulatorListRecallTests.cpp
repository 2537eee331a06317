// Recall of a whole modulator list: every kind comes back as the same objects with the same
// stored bytes, with the engine's threads running (the list active, its members activated)
// or stopped; a recall into a running list completes without waiting for a tick, and never
// lets a tick read a member, kind or state block it is taking apart. The type change of an
// active slot waits for one tick, or for the pause and the resume where the root asks for
// pauses.

#include "ModulatorListTestSupport.h"
#include "../Support/EngineThreadsForEdits.h"

#include "Engine/Context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

namespace Calliven::Testing
{
namespace
{
/** A context whose sub-rate thread ticks at the given rate, its root (edits pause, as a
    sounding engine's do) and a patch with its list. */
class RecallFixture
{
public:
    explicit RecallFixture(int ticksPerSecond) : context(SubrateTransactionFifo::kDefaultTimeoutMilliseconds, ticksPerSecond)
    {
        root.mPauseForEdits = true;
        root.AddChildObject(&patch);
        root.AddChildObject(&selectors);
    }
    ~RecallFixture()
    {
        StopThreadsForEdits(context);
        context.SetSubrateTickHandler(nullptr);
        root.RemoveChildObject(root.GetIndexOfChildObject(&selectors), 1, false);
        List().Deactivate();
        root.RemoveChildObject(root.GetIndexOfChildObject(&patch), 1, false);
    }

    CommonModulatorList& List() { return patch.GetModulatorList(); }
    DynamicCommonModulator& Slot(int i) { return patch.Slot(i); }

    /** The active list's enabled members start their active period, as the patch has them. */
    void ActivateMembers()
    {
        context.GetSubrateTransactionFifo()->AddTransactionAndWaitForCompletion([this] {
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
    }

    /** The tick processes the list and reads every member as routings do, leaving it alone
        while a pause is reported (as the engine does). */
    void ProcessListOnEveryTick()
    {
        context.SetSubrateTickHandler([this] {
            List().ProcessSubRate();
            if (patch.mPauseLevel.load() != 0)
                return;
            for (int member = 0; member < kMaxModulatorsPerList; ++member)
                if (ModulationSource* source = patch.GetModulationSourceInContext(586 + 4 * member))
                    if (source->HasValidValue(&data))
                        sourceReads.fetch_add(1);
        });
    }

    /** Messages of the members as they are now, and their bytes in one string. */
    ModulatorListBase::Messages Store(std::string& bytes)
    {
        ModulatorListBase::Messages messages;
        bytes.clear();
        for (int i = 0; i < List().GetNumChildObjects(); ++i)
        {
            VellProtocolMessage::Modulator* message = messages.Add();
            Slot(i).Store(*message);
            bytes += message->SerializeAsString();
        }
        return messages;
    }

    Context context;
    TestContextRoot root{context, "Root"};
    ListTestPatch patch{context, &root};
    SelectorHolder selectors{"Selectors", &patch, 2};
    TestVoiceVector data{&context};
    std::atomic<int> sourceReads{0};
};

/** The members: one of every kind, some named, some disabled. */
void BuildEveryKind(RecallFixture& f)
{
    ASSERT_EQ(f.List().CreateChildObjectsAt(0, kNumCommonModulatorTypes, Object::InternalImmediate),
              kNumCommonModulatorTypes);
    for (int i = 0; i < kNumCommonModulatorTypes; ++i)
    {
        f.Slot(i).GetTypeParameter().SetValue(ParameterValue(i), Object::InternalImmediate);
        if (i % 2 == 0)
            f.Slot(i).GetNameParameter().SetValue(ParameterValue("Named " + std::to_string(i)),
                                                  Object::InternalImmediate);
        if (i % 3 == 1)
            f.Slot(i).GetEnable().SetValue(ParameterValue(0), Object::InternalImmediate);
    }
}

/** Other messages: fewer members, each of another kind than the one stored at its place. */
ModulatorListBase::Messages OtherKinds(int count)
{
    ModulatorListBase::Messages messages;
    for (int i = 0; i < count; ++i)
    {
        DynamicCommonModulator slot("Slot", nullptr);
        slot.GetTypeParameter().SetValue(ParameterValue((i + 3) % kNumCommonModulatorTypes), Object::InternalImmediate);
        slot.Store(*messages.Add());
    }
    return messages;
}

class ModulatorListRecallTest : public ::testing::TestWithParam<bool>
{
};

TEST_P(ModulatorListRecallTest, EveryKindRecallsAsTheSameObjectsWithTheSameStoredBytes)
{
    const bool running = GetParam();
    RecallFixture f(750);
    BuildEveryKind(f);
    const int sourceId = 586 + 4 * 2; // member 2, output 0
    f.selectors.Select(0, sourceId);
    std::string stored;
    const ModulatorListBase::Messages messages = f.Store(stored);
    std::vector<const Object*> members;
    std::vector<std::string> kinds;
    for (int i = 0; i < kNumCommonModulatorTypes; ++i)
    {
        members.push_back(&f.Slot(i));
        kinds.push_back(typeid(*f.Slot(i).GetModulator()).name());
    }
    if (running)
    {
        f.ProcessListOnEveryTick();
        StartThreadsForEdits(f.context);
        f.ActivateMembers();
    }

    // Away to fewer members of other kinds, and back: every kept member changes its kind
    // twice, the others go and come again.
    constexpr int kKept = 7;
    f.List().Recall(OtherKinds(kKept));
    ASSERT_EQ(f.List().GetNumChildObjects(), kKept);
    for (int i = 0; i < kKept; ++i)
        EXPECT_EQ(f.Slot(i).GetType(), (i + 3) % kNumCommonModulatorTypes) << "member " << i;
    if (running)
        f.ActivateMembers();
    f.List().Recall(messages);

    ASSERT_EQ(f.List().GetNumChildObjects(), kNumCommonModulatorTypes);
    std::string again;
    f.Store(again);
    EXPECT_EQ(again, stored) << "the stored bytes changed on the way";
    for (int i = 0; i < kNumCommonModulatorTypes; ++i)
    {
        SCOPED_TRACE(CommonModulatorTypeNames[i]);
        EXPECT_EQ(f.Slot(i).GetType(), i);
        EXPECT_EQ(typeid(*f.Slot(i).GetModulator()).name(), kinds[static_cast<std::size_t>(i)]);
        EXPECT_EQ(f.Slot(i).GetModulator()->GetParentObject(), &f.Slot(i));
        if (i < kKept)
        {
            EXPECT_EQ(&f.Slot(i), members[static_cast<std::size_t>(i)]) << "a kept member was replaced";
        }
    }
    EXPECT_EQ(f.selectors.Id(0), sourceId);
    EXPECT_EQ(f.List().GetRecallPauseCount(), 0);
    EXPECT_EQ(f.patch.mPauseLevel.load(), 0) << "the pause was not ended";

    if (running)
    {
        // The members start again, and the tick reads them as sources once more.
        f.ActivateMembers();
        for (int i = 0; i < kNumCommonModulatorTypes; ++i)
            EXPECT_EQ(f.Slot(i).GetSubRateParamsForModulator(nullptr) != nullptr, f.Slot(i).IsEnabled())
                << "member " << i;
        const int reads = f.sourceReads.load();
        const std::uint32_t ticks = f.context.GetSubrateTickCount();
        while (f.context.GetSubrateTickCount() < ticks + 2)
            std::this_thread::yield();
        EXPECT_GT(f.sourceReads.load(), reads);
    }
}

INSTANTIATE_TEST_SUITE_P(EngineThreads, ModulatorListRecallTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Running" : "Stopped");
                         });

/** 32 members of the kinds 1 to 10 in turn, named after their place, every other one
    switched off. */
ModulatorListBase::Messages ThirtyTwoOfEveryKind(const std::string& namePrefix)
{
    ModulatorListBase::Messages messages;
    for (int i = 0; i < kMaxModulatorsPerList; ++i)
    {
        DynamicCommonModulator slot("Slot", nullptr);
        slot.GetTypeParameter().SetValue(ParameterValue(i % (kNumCommonModulatorTypes - 1) + 1),
                                         Object::InternalImmediate);
        slot.GetNameParameter().SetValue(ParameterValue(namePrefix + std::to_string(i)), Object::InternalImmediate);
        slot.GetEnable().SetValue(ParameterValue(i % 2), Object::InternalImmediate);
        slot.Store(*messages.Add());
    }
    return messages;
}

TEST(ModulatorListRecallTicks, RecallIntoARunningListCompletesWithoutWaitingForATick)
{
    const ModulatorListBase::Messages messages = ThirtyTwoOfEveryKind("Recalled ");
    // Every member retyped, or every member built (each slot's own children added as it is
    // made, outside the list); half of them switched off.
    for (const int before : {kMaxModulatorsPerList, 0})
    {
        SCOPED_TRACE(std::to_string(before) + " members before");
        RecallFixture f(SubrateThread::kTicksPerSecond);
        if (before > 0)
        {
            ASSERT_EQ(f.List().CreateChildObjectsAt(0, before, Object::InternalImmediate), before);
        }
        f.ProcessListOnEveryTick();
        StartThreadsForEdits(f.context);
        f.ActivateMembers();
        if (before > 0)
        {
            ASSERT_NE(f.Slot(0).GetSubRateParamsForModulator(nullptr), nullptr);
        }
        // Waits for the sub-rate thread are counted where this thread queues them, however the
        // threads were scheduled: the recall queues none (it only waits for a tick under way).
        const std::uint64_t queued = SubrateTransactionFifo::GetNumTasksQueuedByThisThread();
        f.List().Recall(messages);
        EXPECT_EQ(SubrateTransactionFifo::GetNumTasksQueuedByThisThread(), queued)
            << "the recall waited for the sub-rate thread";
        ASSERT_EQ(f.List().GetNumChildObjects(), kMaxModulatorsPerList);
        for (int i = 0; i < kMaxModulatorsPerList; ++i)
        {
            EXPECT_EQ(f.Slot(i).GetNameParameter().GetRawValue(), "Recalled " + std::to_string(i));
            EXPECT_EQ(f.Slot(i).IsEnabled(), i % 2 == 1);
            EXPECT_EQ(f.Slot(i).GetType(), i % (kNumCommonModulatorTypes - 1) + 1);
            EXPECT_EQ(f.Slot(i).GetSubRateParamsForModulator(nullptr), nullptr) << "member " << i << " runs on";
            EXPECT_EQ(f.Slot(i).GetActivationState(), 0);
        }
        EXPECT_EQ(f.List().GetRecallPauseCount(), 0);
        EXPECT_EQ(f.patch.mPauseLevel.load(), 0) << "the pause was not ended";
    }
}

TEST(ModulatorListRecallRace, RecallsRacingTheTickNeverLetItReadAMemberOrBlockBeingTakenApart)
{
    // Fast ticks process the list, read every member as a source and read two members
    // through selectors that chose them, as routings, triggers and processes do; meanwhile
    // the list is recalled again and again, between 32 members of every kind and 7 members of
    // other kinds (every kept member changes its kind, the others go and come), and activated
    // after each recall, or with no member activated (then the recall has only the tick's walk
    // of the list to wait for). Under the thread sanitizer a member, kind, child list or state
    // block freed or ended while a tick still reads it shows as a race.
    constexpr int kRounds = 12;
    const ModulatorListBase::Messages all = ThirtyTwoOfEveryKind("All ");
    const ModulatorListBase::Messages few = OtherKinds(7);
    constexpr int kKeptMember = 2;
    constexpr int kGoingMember = 20;
    for (const bool membersRun : {true, false})
    {
        SCOPED_TRACE(membersRun ? "members activated" : "no member activated");
        RecallFixture f(4000);
        // The list is processed either way; its members start only where they run.
        auto activate = [&f, membersRun] {
            if (membersRun)
                f.ActivateMembers();
            else
                f.context.GetSubrateTransactionFifo()->AddTransactionAndWaitForCompletion(
                    [&f] { f.List().SetActiveData(&f.data); });
        };
        f.List().Recall(all);
        f.selectors.Select(0, 586 + 4 * kKeptMember);
        f.selectors.Select(1, 586 + 4 * kGoingMember);
        std::atomic<int> selectorReads{0};
        std::atomic<std::uint32_t> outputBits{0};
        f.context.SetSubrateTickHandler([&f, &selectorReads, &outputBits] {
            f.List().ProcessSubRate();
            for (int i = 0; i < 2; ++i)
                if (ModulationSource* source = f.selectors[i].GetCachedSource())
                {
                    const ModulationValue value = source->GetModulationValueVector(&f.data, 0);
                    std::uint32_t bits = 0;
                    std::memcpy(&bits, &value, std::min(sizeof bits, sizeof value));
                    outputBits.fetch_xor(bits, std::memory_order_relaxed);
                    if (source->HasValidValue(&f.data))
                        selectorReads.fetch_add(1, std::memory_order_relaxed);
                }
            if (f.patch.mPauseLevel.load() != 0)
                return;
            for (int member = 0; member < kMaxModulatorsPerList; ++member)
                if (ModulationSource* source = f.patch.GetModulationSourceInContext(586 + 4 * member))
                    if (source->HasValidValue(&f.data))
                        f.sourceReads.fetch_add(1, std::memory_order_relaxed);
        });
        StartThreadsForEdits(f.context);
        activate();

        const std::uint32_t firstTick = f.context.GetSubrateTickCount();
        for (int round = 0; round < kRounds; ++round)
        {
            f.List().Recall(few);
            ASSERT_EQ(f.List().GetNumChildObjects(), 7);
            EXPECT_EQ(f.selectors.Id(1), 0) << "a selector still chooses a member that went";
            activate();
            f.List().Recall(all);
            f.selectors.Select(1, 586 + 4 * kGoingMember);
            activate();
        }
        EXPECT_GT(f.context.GetSubrateTickCount(), firstTick) << "no tick ran beside the recalls";

        // The list ends as the last recall left it, and runs.
        std::string stored;
        f.Store(stored);
        std::string expected;
        for (const VellProtocolMessage::Modulator& message : all)
            expected += message.SerializeAsString();
        EXPECT_EQ(stored, expected);
        for (int i = 0; i < kMaxModulatorsPerList; ++i)
        {
            const bool runs = f.Slot(i).GetSubRateParamsForModulator(nullptr) != nullptr;
            EXPECT_EQ(runs, membersRun && f.Slot(i).IsEnabled()) << "member " << i;
        }
        EXPECT_EQ(f.selectors.Id(0), 586 + 4 * kKeptMember);
        EXPECT_EQ(f.List().GetRecallPauseCount(), 0);
        EXPECT_EQ(f.patch.mPauseLevel.load(), 0);
        const int reads = selectorReads.load();
        const std::uint32_t ticks = f.context.GetSubrateTickCount();
        while (f.context.GetSubrateTickCount() < ticks + 2)
            std::this_thread::yield();
        EXPECT_GT(selectorReads.load(), reads) << "the selectors no longer reach their members";
    }
}

/** Runs the sub-rate half of an activation polled earlier (the state block built without the
    lock, as the patch does it) when the watched parameter changes: an activation that lands
    inside whatever edit changes it. */
class LateActivation : public Object::Listener
{
public:
    LateActivation(Context& context, DynamicCommonModulator& slot, Object& watched)
        : mContext(context), mSlot(slot), mWatched(watched)
    {
        mWatched.AddListener(this);
    }
    ~LateActivation() override { mWatched.RemoveListener(this); }

    void ObjectValueChanged(Object*, Object::ChangeType) override
    {
        if (mDone)
            return;
        mDone = true;
        mContext.GetSubrateTransactionFifo()->AddTransactionAndWaitForCompletion([this] {
            mSlot.SetActivationState(3);
            mSlot.StartActivePeriod();
        });
    }

    bool mDone = false;

private:
    Context& mContext;
    DynamicCommonModulator& mSlot;
    Object& mWatched;
};

TEST(ModulatorListRecallActivation, AnActivationPolledBeforeTheRecallLeavesNoStateToAMemberTheRecallSwitchesOff)
{
    // The member stays an LFO and is switched off; the activation's sub-rate half lands inside
    // the recall's pause, before the switch or after it.
    ModulatorListBase::Messages messages;
    {
        DynamicCommonModulator stored("Slot", nullptr);
        stored.GetTypeParameter().SetValue(ParameterValue(CommonModulatorTypeLFO), Object::InternalImmediate);
        stored.GetNameParameter().SetValue(ParameterValue("Recalled"), Object::InternalImmediate);
        stored.GetEnable().SetValue(ParameterValue(0), Object::InternalImmediate);
        stored.Store(*messages.Add());
    }
    for (const bool afterTheSwitch : {false, true})
    {
        SCOPED_TRACE(afterTheSwitch ? "lands after the switch" : "lands before the switch");
        RecallFixture f(750);
        ASSERT_EQ(f.List().CreateChildObjectsAt(0, 1, Object::InternalImmediate), 1);
        DynamicCommonModulator& slot = f.Slot(0);
        slot.GetTypeParameter().SetValue(ParameterValue(CommonModulatorTypeLFO), Object::InternalImmediate);
        f.ProcessListOnEveryTick();
        StartThreadsForEdits(f.context);
        f.context.GetSubrateTransactionFifo()->AddTransactionAndWaitForCompletion(
            [&f] { f.List().SetActiveData(&f.data); });

        // Polled on this thread before the recall begins: the cost is taken, the block not yet.
        ASSERT_TRUE(slot.IsActivationDelayComplete());
        ASSERT_EQ(slot.GetSubRateParamsForModulator(nullptr), nullptr);
        LateActivation late(f.context, slot,
                            afterTheSwitch ? static_cast<Object&>(slot.GetEnable()) : slot.GetNameParameter());
        f.List().Recall(messages);
        ASSERT_TRUE(late.mDone) << "the activation did not land inside the recall";

        ASSERT_FALSE(slot.IsEnabled());
        EXPECT_EQ(slot.GetSubRateParamsForModulator(nullptr), nullptr) << "a switched-off member runs";
        EXPECT_EQ(slot.GetActivationState(), 0);
    }
}

/** Throws when the watched object's value changes; notes objects deleted. */
class Thrower : public Object::Listener
{
public:
    void ObjectValueChanged(Object*, Object::ChangeType) override
    {
        if (mArmed)
            throw std::runtime_error("listener");
    }
    void ObjectDeleted(Object* object) override { mDeleted.push_back(object); }

    bool mArmed = true;
    std::vector<Object*> mDeleted;
};

TEST(ModulatorListRecallFailure, ARecallThatThrowsEndsItsPauseAndDeletesWhatItTookOut)
{
    RecallFixture f(750);
    ASSERT_EQ(f.List().CreateChildObjectsAt(0, 3, Object::InternalImmediate), 3);
    for (int i = 0; i < 3; ++i)
        f.Slot(i).GetTypeParameter().SetValue(ParameterValue(CommonModulatorTypeLFO), Object::InternalImmediate);
    f.ProcessListOnEveryTick();
    StartThreadsForEdits(f.context);
    f.ActivateMembers();

    // Member 0 changes its kind, member 2 goes, then member 1's new name throws.
    ModulatorListBase::Messages messages = OtherKinds(2);
    messages.Mutable(1)->set_name("Throws");
    Thrower thrower;
    Object* replacedKind = f.Slot(0).GetModulator();
    Object* removedMember = &f.Slot(2);
    replacedKind->AddListener(&thrower);
    removedMember->AddListener(&thrower);
    f.Slot(1).GetNameParameter().AddListener(&thrower);
    EXPECT_THROW(f.List().Recall(messages), std::runtime_error);
    thrower.mArmed = false;
    f.Slot(1).GetNameParameter().RemoveListener(&thrower);

    EXPECT_EQ(f.List().GetRecallPauseCount(), 0);
    EXPECT_EQ(f.patch.mPauseLevel.load(), 0) << "the pause was not ended";
    EXPECT_FALSE(f.List().IsRecallPausedOnThisThread());
    for (Object* taken : {replacedKind, removedMember})
        EXPECT_EQ(std::count(thrower.mDeleted.begin(), thrower.mDeleted.end(), taken), 1)
            << "what the recall took out was not deleted";
    // The list runs again, and a later recall holds.
    f.ActivateMembers();
    EXPECT_NE(f.Slot(0).GetSubRateParamsForModulator(nullptr), nullptr);
    f.List().Recall(OtherKinds(3));
    EXPECT_EQ(f.List().GetNumChildObjects(), 3);
    EXPECT_EQ(f.Slot(2).GetType(), 5);
}

/** A common list whose release of the members' costs throws once armed (as a failing lock
    of the real-time resources would). */
class ListWhoseCostReleaseThrows : public CommonModulatorList
{
public:
    using CommonModulatorList::CommonModulatorList;

    bool mArmed = false;

protected:
    void FreeMemberResourcesForRecall() override
    {
        if (mArmed)
            throw std::runtime_error("cost release");
        CommonModulatorList::FreeMemberResourcesForRecall();
    }
};

/** The patch of the other tests over that list. */
class PatchWhoseCostReleaseThrows : public ServerObject, public DynamicModulatorOwner<ListWhoseCostReleaseThrows>
{
public:
    PatchWhoseCostReleaseThrows(Context& context, ModulationContext* parent)
        : ServerObject("Patch"),
          DynamicModulatorOwner(&context, parent, &ListTestPatch::kPatchDescription, 586, 713, "Patch")
    {
        AddChildObject(&GetModulatorList());
    }
    ~PatchWhoseCostReleaseThrows() override
    {
        GetModulatorList().DeleteChildObjects(0, GetModulatorList().GetNumChildObjects(), InternalImmediate);
        UninitializeModulationContext();
    }

    Context* GetContext() const override { return ModulationContext::GetContext(); }
    ModulationContext* GetModulationContext() const override
    {
        return const_cast<PatchWhoseCostReleaseThrows*>(this);
    }
    Object* GetModulationContextOwnerObject() override { return this; }
};

TEST(ModulatorListRecallFailure, ARecallWhoseCostReleaseThrowsStillEndsItsPause)
{
    Context context(SubrateTransactionFifo::kDefaultTimeoutMilliseconds);
    TestContextRoot root{context, "Root"};
    PatchWhoseCostReleaseThrows patch{context, &root};
    root.AddChildObject(&patch);
    ListWhoseCostReleaseThrows& list = patch.GetModulatorList();
    TestVoiceVector data{&context};
    ASSERT_EQ(list.CreateChildObjectsAt(0, 2, Object::InternalImmediate), 2);
    StartThreadsForEdits(context);
    context.GetSubrateTransactionFifo()->AddTransactionAndWaitForCompletion([&list, &data] { list.SetActiveData(&data); });

    list.mArmed = true;
    EXPECT_THROW(list.Recall(OtherKinds(3)), std::runtime_error);
    list.mArmed = false;
    EXPECT_EQ(list.GetRecallPauseCount(), 0) << "the list stays paused: the tick leaves it alone for good";
    EXPECT_FALSE(list.IsRecallPausedOnThisThread());
    // A later recall holds, and the members can start again.
    list.Recall(OtherKinds(3));
    ASSERT_EQ(list.GetNumChildObjects(), 3);
    auto* slot = dynamic_cast<DynamicCommonModulator*>(list.GetModulator(0));
    ASSERT_NE(slot, nullptr);
    EXPECT_TRUE(slot->IsActivationDelayComplete());

    StopThreadsForEdits(context);
    list.Deactivate();
    root.RemoveChildObject(root.GetIndexOfChildObject(&patch), 1, false);
}

TEST(ModulatorSlotTypeChangeTicks, TypeChangeOfAnActiveSlotWaitsForOneTickOrForThePauseAndTheResume)
{
    // The change's waits for the sub-rate thread are counted where they happen: each task this
    // thread queues waits for the next tick's batch (other threads' tasks, such as the edit
    // thread's notifications, are not the change's). A root that asks for pauses costs two
    // (the pause and the resume; the swap runs inside the pause), one that edits without them
    // one (the swap between two ticks). The count does not depend on how the threads were
    // scheduled, so the ticks run at the engine's rate.
    const struct
    {
        bool pausingRoot;
        int waits;
    } cases[] = {{false, 1}, {true, 2}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.pausingRoot ? "a root that asks for pauses" : "a root that edits without pause");
        RecallFixture f(SubrateThread::kTicksPerSecond);
        f.root.mPauseForEdits = c.pausingRoot;
        ASSERT_EQ(f.List().CreateChildObjectsAt(0, 1, Object::InternalImmediate), 1);
        f.Slot(0).GetTypeParameter().SetValue(ParameterValue(CommonModulatorTypeLFO), Object::InternalImmediate);
        f.ProcessListOnEveryTick();
        StartThreadsForEdits(f.context);
        f.ActivateMembers();
        ASSERT_NE(f.Slot(0).GetSubRateParamsForModulator(nullptr), nullptr);

        const std::uint64_t before = SubrateTransactionFifo::GetNumTasksQueuedByThisThread();
        f.Slot(0).GetTypeParameter().SetValue(ParameterValue(CommonModulatorTypeNumberGenerator), Object::UserAction);
        const auto waits = static_cast<int>(SubrateTransactionFifo::GetNumTasksQueuedByThisThread() - before);
        EXPECT_GE(waits, 1) << "the running slot changed its kind beside a tick";
        EXPECT_LE(waits, c.waits) << "the change waited for more ticks than it needs";

        EXPECT_EQ(f.Slot(0).GetType(), CommonModulatorTypeNumberGenerator);
        EXPECT_EQ(f.Slot(0).GetSubRateParamsForModulator(nullptr), nullptr) << "the old kind's block lives on";
        EXPECT_EQ(f.Slot(0).GetActivationState(), 0);
        // The new kind starts when the patch activates it again.
        f.ActivateMembers();
        EXPECT_NE(f.Slot(0).GetSubRateParamsForModulator(nullptr), nullptr);
        EXPECT_EQ(f.Slot(0).GetActiveType(), CommonModulatorTypeNumberGenerator);
    }
}
} // namespace
} // namespace Calliven::Testing
