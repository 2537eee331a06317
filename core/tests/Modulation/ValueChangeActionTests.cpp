// Undoable value changes through the object's factory, and linked values whose whole group
// is restored on undo (also the targets of members that still glide when a sibling changes).
#include "RoutingTestSupport.h"

#include "Engine/EditTransactionFifo.h"
#include "Engine/ParameterSmoother.h"
#include "Object/LinkedValueObject.h"
#include "Object/ValueChangeAction.h"
#include "ProductBase/ProductBase.h"
#include "../Object/TestObjects.h"
#include "../Support/EngineThreadsForEdits.h"
#include "../Support/WaitUntil.h"
#include "../Support/ScopedTestProduct.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Calliven::Testing
{
namespace
{
class ValueChangeActionTest : public ::testing::Test
{
protected:
    ValueChangeActionTest() { root.AddChildObject(&owner); }
    ~ValueChangeActionTest() override { root.RemoveChildObject(0, root.GetNumChildObjects(), false); }

    UndoManager& Manager() { return root.mUndoManager; }

    Context context;
    TestContextRoot root{context, "Root"};
    ParameterOwner owner{"Owner"};
};

TEST_F(ValueChangeActionTest, ChangesOfOneParameterInATransactionUndoAsOne)
{
    owner.mLevel.SetValue(ParameterValue(3), Object::InternalImmediate);
    Manager().BeginNewTransaction("Edit");
    owner.mLevel.SetValue(ParameterValue(5), Object::UserAction);
    owner.mLevel.SetValue(ParameterValue(7), Object::UserAction);
    EXPECT_EQ(owner.mLevel.GetValue(), ParameterValue(7));
    ASSERT_EQ(Manager().GetNumTransactions(), 1);
    EXPECT_EQ(Manager().GetTransaction(0)->mActions.size(), 1u);
    const auto* action = dynamic_cast<const ValueChangeAction*>(Manager().GetTransaction(0)->mActions[0].get());
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->GetObjectPath(), "|Root|Owner|Level");
    EXPECT_EQ(action->GetOldValue(), ParameterValue(3));
    EXPECT_EQ(action->GetNewValue(), ParameterValue(7));
    EXPECT_EQ(Manager().GetNumUnitsInUse(), 10) << "the merged change is counted once";

    ASSERT_TRUE(Manager().Undo());
    EXPECT_EQ(owner.mLevel.GetValue(), ParameterValue(3));
    ASSERT_TRUE(Manager().Redo());
    EXPECT_EQ(owner.mLevel.GetValue(), ParameterValue(7));
}

// Changes filed in steps (T: a new transaction, L/O n: a user change of Level/Other to n, U: an
// undo), then every transaction undone and redone: each state between is the one before or after
// a whole transaction, so a change merged into the wrong action, across a transaction or into an
// undone one shows as a wrong value.
TEST_F(ValueChangeActionTest, MergedChangesUndoAndRedoToTheStatesAroundEachTransaction)
{
    using State = std::pair<int, int>; // Level, Other
    struct Case
    {
        const char* name;
        std::vector<std::pair<char, int>> steps;
        std::vector<State> afterEachUndo;
        std::vector<State> afterEachRedo;
    };
    const std::vector<Case> cases = {
        {"one value three times", {{'T', 0}, {'L', 5}, {'L', 7}, {'L', 9}}, {{3, 1}}, {{9, 1}}},
        {"another value between", {{'T', 0}, {'L', 5}, {'O', 2}, {'L', 7}}, {{3, 1}}, {{7, 2}}},
        {"the other value twice", {{'T', 0}, {'L', 5}, {'O', 2}, {'O', 4}}, {{3, 1}}, {{5, 4}}},
        {"back to the start", {{'T', 0}, {'L', 5}, {'L', 3}}, {{3, 1}}, {{3, 1}}},
        {"a transaction between", {{'T', 0}, {'L', 5}, {'T', 0}, {'L', 7}, {'L', 8}}, {{5, 1}, {3, 1}},
         {{5, 1}, {8, 1}}},
        {"after an undo", {{'T', 0}, {'L', 4}, {'T', 0}, {'L', 5}, {'L', 6}, {'U', 0}, {'L', 8}, {'L', 9}},
         {{4, 1}, {3, 1}}, {{4, 1}, {9, 1}}},
        {"after an undo, another value", {{'T', 0}, {'L', 4}, {'O', 6}, {'U', 0}, {'O', 7}, {'L', 9}},
         {{3, 1}}, {{9, 7}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        owner.mLevel.SetValue(ParameterValue(3), Object::InternalImmediate);
        owner.mOther.SetValue(ParameterValue(1), Object::InternalImmediate);
        Manager().ClearUndoHistory();
        for (const auto& [kind, value] : c.steps)
            if (kind == 'T')
                Manager().BeginNewTransaction("Edit");
            else if (kind == 'U')
                ASSERT_TRUE(Manager().Undo());
            else
                (kind == 'L' ? owner.mLevel : owner.mOther).SetValue(ParameterValue(value), Object::UserAction);
        EXPECT_FALSE(Manager().CanRedo()) << "a change after an undo drops what could be redone";
        std::int32_t units = 0;
        for (int i = 0; i < Manager().GetNumTransactions(); ++i)
            units += Manager().GetTransaction(i)->GetSizeInUnits();
        EXPECT_EQ(Manager().GetNumUnitsInUse(), units);

        const auto state = [&] {
            return State(owner.mLevel.GetValue().GetInt(), owner.mOther.GetValue().GetInt());
        };
        std::vector<State> undone, redone;
        while (Manager().Undo())
            undone.push_back(state());
        while (Manager().Redo())
            redone.push_back(state());
        EXPECT_EQ(undone, c.afterEachUndo);
        EXPECT_EQ(redone, c.afterEachRedo);
    }
}

TEST_F(ValueChangeActionTest, TwoParametersStayTwoActionsAndUndoInReverse)
{
    RecordingListener listener;
    owner.mLevel.AddListener(&listener);
    owner.mOther.AddListener(&listener);
    Manager().BeginNewTransaction("Edit");
    owner.mLevel.SetValue(ParameterValue(11), Object::UserAction);
    owner.mOther.SetValue(ParameterValue(22), Object::UserAction);
    EXPECT_EQ(Manager().GetTransaction(0)->mActions.size(), 2u);
    listener.mEvents.clear();
    ASSERT_TRUE(Manager().Undo());
    EXPECT_EQ(listener.mEvents, (std::vector<std::string>{"about-to-change Other", "changed Other 1",
                                                          "about-to-change Level", "changed Level 1"}));
    EXPECT_EQ(owner.mLevel.GetValue(), ParameterValue(50));
    EXPECT_EQ(owner.mOther.GetValue(), ParameterValue(0));
    owner.mLevel.RemoveListener(&listener);
    owner.mOther.RemoveListener(&listener);
}

TEST_F(ValueChangeActionTest, UndoOfADeletedObjectFailsAndEmptiesTheHistory)
{
    auto gone = std::make_unique<ParameterOwner>("Gone");
    root.AddChildObject(gone.get());
    Manager().BeginNewTransaction("First");
    owner.mLevel.SetValue(ParameterValue(1), Object::UserAction);
    Manager().BeginNewTransaction("Second");
    gone->mLevel.SetValue(ParameterValue(2), Object::UserAction);
    ASSERT_EQ(Manager().GetNumTransactions(), 2);
    gone.reset();

    EXPECT_FALSE(Manager().Undo());
    EXPECT_EQ(Manager().GetNumTransactions(), 0);
    EXPECT_FALSE(Manager().CanUndo());
    EXPECT_EQ(owner.mLevel.GetValue(), ParameterValue(1));
}

TEST_F(ValueChangeActionTest, ObjectWithoutValueOrContextFails)
{
    // A value-less object at the recorded path: no change.
    ServerObject plain("Plain");
    root.AddChildObject(&plain);
    IntValueObject stand("Plain", &GetPlainDescriptor(), 4);
    ValueChangeAction onPlain(stand, ParameterValue(9)); // no context: stand is not in the tree
    EXPECT_FALSE(onPlain.Perform());
    ValueChangeAction onLevel(owner.mLevel, ParameterValue(9));
    ValueChangeAction other(owner.mOther, ParameterValue(9));
    EXPECT_EQ(onLevel.CreateCoalescedAction(&other), nullptr);
    EXPECT_FALSE(onLevel.MergeFollowing(other));
    EXPECT_EQ(onLevel.GetNewValue(), ParameterValue(9));
    root.RemoveChildObject(root.GetIndexOfChildObject(&plain), 1, false);
}

/** Keeps Low <= High by moving the other bound, and counts how often its rule ran. */
class OrderedPair : public LinkedValueGroup
{
public:
    explicit OrderedPair(const char* name) : LinkedValueGroup(name)
    {
        RegisterParameter(mLow, "Low", &GetPlainDescriptor(), ParameterValue(10), Enabled);
        RegisterParameter(mHigh, "High", &GetPlainDescriptor(), ParameterValue(20), Enabled);
    }
    ~OrderedPair() override { RemoveChildObject(0, GetNumChildObjects(), false); }

    void HandleChildLinkedValueChanged(Object* child, ChangeType) override
    {
        ++mRuleCalls;
        if (child == &mLow && mLow.GetRawValue() > mHigh.GetRawValue())
            mHigh.SetValue(mLow.GetValue(), InternalImmediate);
        if (child == &mHigh && mHigh.GetRawValue() < mLow.GetRawValue())
            mLow.SetValue(mHigh.GetValue(), InternalImmediate);
    }

    LinkedValueObject mLow{"Low"};
    LinkedValueObject mHigh{"High"};
    int mRuleCalls = 0;
};

TEST_F(ValueChangeActionTest, LinkedUndoRestoresEverySiblingWithoutReadjusting)
{
    OrderedPair pair("Pair");
    root.AddChildObject(&pair);
    EXPECT_EQ(pair.mLow.GetParameterDescriptor(), &GetPlainDescriptor());

    Manager().BeginNewTransaction("Raise");
    pair.mLow.SetValue(ParameterValue(30), Object::UserAction);
    EXPECT_EQ(pair.mLow.GetValue(), ParameterValue(30));
    EXPECT_EQ(pair.mHigh.GetValue(), ParameterValue(30));

    const int callsBeforeUndo = pair.mRuleCalls;
    ASSERT_TRUE(Manager().Undo());
    EXPECT_EQ(pair.mLow.GetValue(), ParameterValue(10));
    EXPECT_EQ(pair.mHigh.GetValue(), ParameterValue(20));
    EXPECT_EQ(pair.mRuleCalls, callsBeforeUndo);
    EXPECT_TRUE(pair.IsLinkingEnabled());

    // Redo lets the group adjust again; a second undo uses the values saved the first time.
    ASSERT_TRUE(Manager().Redo());
    EXPECT_EQ(pair.mHigh.GetValue(), ParameterValue(30));
    ASSERT_TRUE(Manager().Undo());
    EXPECT_EQ(pair.mHigh.GetValue(), ParameterValue(20));
    root.RemoveChildObject(root.GetIndexOfChildObject(&pair), 1, false);
}
/** A linked value the engine reads, so that internal changes of it glide. */
class GlidingLinkedValue : public LinkedValueObject
{
public:
    using LinkedValueObject::LinkedValueObject;
    bool IsSynthesisParameter() const override { return true; }
};

/** Two gliding linked values without a rule between them. */
class GlidingPair : public LinkedValueGroup
{
public:
    explicit GlidingPair(const char* name) : LinkedValueGroup(name)
    {
        static const BasicParameterDescriptor smoothed("Test Gliding Linked", -10000, 10000, nullptr,
                                                       ParameterDescriptor::TypeNumericInt, nullptr, false, true);
        RegisterParameter(mFirst, "First", &smoothed, ParameterValue(0), Enabled);
        RegisterParameter(mSecond, "Second", &smoothed, ParameterValue(0), Enabled);
    }
    ~GlidingPair() override { RemoveChildObject(0, GetNumChildObjects(), false); }

    GlidingLinkedValue mFirst{"First"};
    GlidingLinkedValue mSecond{"Second"};
};

/** A value whose changes glide, without links. */
class GlidingHolder : public ServerObject
{
public:
    explicit GlidingHolder(const char* name) : ServerObject(name)
    {
        static const BasicParameterDescriptor smoothed("Test Gliding Plain", -10000, 10000, nullptr,
                                                       ParameterDescriptor::TypeNumericInt, nullptr, false, true);
        RegisterParameter(mValue, "Value", &smoothed, ParameterValue(0), Enabled);
    }
    ~GlidingHolder() override { RemoveChildObject(0, GetNumChildObjects(), false); }

    IntParameter mValue{"Value"};
};

TEST_F(ValueChangeActionTest, SettingAGlidingValueToItsTargetAgainFilesNoTransaction)
{
    ScopedTestProduct product;
    GlidingHolder holder("Holder");
    root.AddChildObject(&holder);
    StartThreadsForEdits(context);
    ParameterSmoother& smoother = *context.GetParameterSmoother();
    const auto edit = [this](const std::function<void()>& task) { EditOnEditThread(context, &root, task); };

    // The value is set, and set to the same value again while it still glides there: the
    // second change changes nothing, so there is nothing for an undo to take back.
    int againDuringGlides = 0;
    int rounds = 0;
    for (; rounds < 20 && againDuringGlides < 3; ++rounds)
    {
        SCOPED_TRACE("round " + std::to_string(rounds));
        const int target = rounds % 2 == 0 ? 10000 : -10000;
        edit([&] {
            Manager().BeginNewTransaction("Set");
            holder.mValue.SetValue(ParameterValue(target), Object::UserAction);
            const bool gliding = holder.mValue.GetRawValue() != target;
            Manager().BeginNewTransaction("Set again");
            holder.mValue.SetValue(ParameterValue(target), Object::UserAction);
            againDuringGlides += gliding && smoother.GetNumActiveSmoothers() > 0 ? 1 : 0;
        });
        ASSERT_EQ(Manager().GetNumTransactions(), rounds + 1);
        ASSERT_TRUE(WaitUntil([&smoother] { return smoother.GetNumActiveSmoothers() == 0; }));
        ASSERT_EQ(holder.mValue.GetRawValue(), target);
    }
    EXPECT_GT(againDuringGlides, 0) << "the value was never set again during its glide";

    // One undo goes back over one whole change.
    bool undone = false;
    edit([&] { undone = Manager().Undo(); });
    ASSERT_TRUE(undone);
    ASSERT_TRUE(WaitUntil([&smoother] { return smoother.GetNumActiveSmoothers() == 0; }));
    EXPECT_EQ(holder.mValue.GetRawValue(), rounds % 2 == 0 ? 10000 : -10000);

    StopThreadsForEdits(context);
    root.RemoveChildObject(root.GetIndexOfChildObject(&holder), 1, false);
}

TEST_F(ValueChangeActionTest, LinkedUndoGivesASiblingThatGlidedTheValueItWasSetTo)
{
    ScopedTestProduct product;
    GlidingPair pair("Pair");
    root.AddChildObject(&pair);
    StartThreadsForEdits(context);
    ParameterSmoother& smoother = *context.GetParameterSmoother();
    // Every edit runs on the edit thread, as the user's do, and is waited for.
    const auto edit = [this](const std::function<void()>& task) { EditOnEditThread(context, &root, task); };
    // No glide runs, and the edit thread has announced the ends of the glides (two turns: the
    // sub-rate thread's tasks and ours come from different rings).
    const auto settled = [&] {
        const bool still = WaitUntil([&smoother] { return smoother.GetNumActiveSmoothers() == 0; });
        edit([] {});
        edit([] {});
        return still;
    };

    // The first value is set and glides; its sibling changes while it still does. Undoing the
    // sibling's change puts the whole group back: the first value as the user set it, never
    // a value the glide passed through.
    int changesDuringGlides = 0;
    for (int round = 0; round < 20 && changesDuringGlides < 3; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        const int target = round % 2 == 0 ? 10000 : -10000;
        edit([&] {
            Manager().BeginNewTransaction("First");
            pair.mFirst.SetValue(ParameterValue(target), Object::UserAction);
            const bool gliding = pair.mFirst.GetRawValue() != target;
            Manager().BeginNewTransaction("Second");
            pair.mSecond.SetValue(ParameterValue(round + 1), Object::UserAction);
            changesDuringGlides += gliding && smoother.GetNumActiveSmoothers() > 0 ? 1 : 0;
        });
        ASSERT_TRUE(settled());
        ASSERT_EQ(pair.mFirst.GetRawValue(), target);

        bool undone = false;
        edit([&] { undone = Manager().Undo(); });
        ASSERT_TRUE(undone);
        ASSERT_TRUE(settled());
        EXPECT_EQ(pair.mSecond.GetRawValue(), round);
        EXPECT_EQ(pair.mFirst.GetRawValue(), target) << "the first value as it was set";
        bool redone = false;
        edit([&] { redone = Manager().Redo(); });
        ASSERT_TRUE(redone);
        ASSERT_TRUE(settled());
        EXPECT_EQ(pair.mSecond.GetRawValue(), round + 1);
    }
    EXPECT_GT(changesDuringGlides, 0) << "the sibling never changed during a glide";

    StopThreadsForEdits(context);
    root.RemoveChildObject(root.GetIndexOfChildObject(&pair), 1, false);
}
} // namespace
} // namespace Calliven::Testing
