// The undo history: transactions and descriptions, coalescing, the unit budget and the
// minimum of transactions, the dirty flag, the default instance and failing actions.
#include "Object/UndoManager.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

using namespace Calliven;

namespace
{
/** Sets an int; two changes of the same int coalesce when allowed. */
class SetIntAction : public UndoableAction
{
public:
    // Captures the old value from the target now, so the action must be created before the target
    // changes. The target is held by reference and must live as long as the history that holds the
    // action.
    SetIntAction(int& target, int newValue, bool canCoalesce = true)
        : mTarget(target), mOldValue(target), mNewValue(newValue), mCanCoalesce(canCoalesce)
    {
    }
    // Takes the old value explicitly, for a merged action: by then the target already holds a
    // later value. A bool as third argument selects the other constructor, an int selects this
    // one.
    SetIntAction(int& target, int oldValue, int newValue)
        : mTarget(target), mOldValue(oldValue), mNewValue(newValue), mCanCoalesce(true)
    {
    }

    bool Perform() override
    {
        mTarget = mNewValue;
        return true;
    }
    bool Undo() override
    {
        mTarget = mOldValue;
        return true;
    }
    // Builds one action from this one's old value and the next one's new value: 1 to 2 followed by
    // 2 to 3 becomes 1 to 3. A null result means the two stay separate.
    UndoableAction* CreateCoalescedAction(UndoableAction* next) override
    {
        auto* other = dynamic_cast<SetIntAction*>(next);
        // Compares the addresses of the targets, not their contents, since two different ints may
        // hold equal values. Only this action's flag is consulted, not the one of the next action.
        if (!mCanCoalesce || other == nullptr || &other->mTarget != &mTarget)
            return nullptr;
        return new SetIntAction(mTarget, mOldValue, other->mNewValue);
    }

    int& mTarget;
    int mOldValue;
    int mNewValue;
    bool mCanCoalesce;
};

/** Sets an int; a following change of the same int merges into it in place, and each merge
    adds a unit. */
class MergingIntAction : public UndoableAction
{
public:
    MergingIntAction(int& target, int newValue) : mTarget(target), mOldValue(target), mNewValue(newValue) {}

    bool Perform() override
    {
        mTarget = mNewValue;
        return true;
    }
    bool Undo() override
    {
        mTarget = mOldValue;
        return true;
    }
    // Grows with every merge, so a manager that counted the size only when the action was filed
    // would report too few units.
    std::int32_t GetSizeInUnits() override { return 10 + mMerges; }
    // Unlike CreateCoalescedAction this changes the action itself and creates no new one. The old
    // value stays as it was, so one Undo goes back to before the first of the merged changes.
    bool MergeFollowing(const UndoableAction& next) override
    {
        const auto* other = dynamic_cast<const MergingIntAction*>(&next);
        if (other == nullptr || &other->mTarget != &mTarget)
            return false;
        mNewValue = other->mNewValue;
        ++mMerges;
        return true;
    }

    int& mTarget;
    int mOldValue;
    int mNewValue;
    int mMerges = 0;
};

/** Fails at the chosen step; counts its calls. */
class FailingAction : public UndoableAction
{
public:
    enum FailOn
    {
        FailOnFirstPerform,
        FailOnUndo,
        FailOnRedo,
        Throw,
    };
    explicit FailingAction(FailOn failOn) : mFailOn(failOn) {}
    bool Perform() override
    {
        // Throws before the count goes up, so a throwing call is not counted.
        if (mFailOn == Throw)
            throw std::runtime_error("action failed");
        ++mPerforms;
        // A redo is a second Perform: FailOnRedo succeeds at count 1 and fails from count 2 on.
        return !(mFailOn == FailOnFirstPerform || (mFailOn == FailOnRedo && mPerforms > 1));
    }
    bool Undo() override { return mFailOn != FailOnUndo; }

    FailOn mFailOn;
    int mPerforms = 0;
};

// Counts callbacks whatever their source, so a test can tell silence from a notification.
class CountingListener : public ChangeListener
{
public:
    void ChangeListenerCallback(ChangeBroadcaster*) override { ++mCount; }
    int mCount = 0;
};

/** An action that tries to file another action while it is undone. */
class ReentrantAction : public UndoableAction
{
public:
    explicit ReentrantAction(UndoManager& manager) : mManager(manager) {}
    bool Perform() override { return true; }
    bool Undo() override
    {
        int dummy = 0;
        // The nested action refers to a local variable and so must not be kept after this call.
        // Its result is only recorded; the outer undo reports success either way.
        mNestedResult = mManager.Perform(new SetIntAction(dummy, 1), "nested");
        return true;
    }
    UndoManager& mManager;
    // Starts as true, so a false afterwards proves both that Undo ran and that the nested Perform
    // was refused.
    bool mNestedResult = true;
};
} // namespace

// No new transaction is begun between the two changes, so they share one. The second action
// captures 2 as its old value, and the merged action must take 1 from the first. It counts 10
// units, not 20, and a single Undo goes from 3 straight to 1.
TEST(UndoManager, TwoChangesOfOneValueInAnOpenTransactionCoalesce)
{
    UndoManager manager(1000, 10);
    int value = 1;
    ASSERT_TRUE(manager.Perform(new SetIntAction(value, 2), ""));
    ASSERT_TRUE(manager.Perform(new SetIntAction(value, 3), ""));
    EXPECT_EQ(value, 3);
    ASSERT_EQ(manager.GetNumTransactions(), 1);
    ASSERT_EQ(manager.GetTransaction(0)->mActions.size(), 1u);
    const auto* merged = dynamic_cast<const SetIntAction*>(manager.GetTransaction(0)->mActions[0].get());
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(merged->mOldValue, 1);
    EXPECT_EQ(merged->mNewValue, 3);
    EXPECT_EQ(manager.GetNumUnitsInUse(), 10);

    EXPECT_TRUE(manager.Undo());
    EXPECT_EQ(value, 1);
    EXPECT_TRUE(manager.Redo());
    EXPECT_EQ(value, 3);
}

// Three changes of one int leave one action that has merged twice, hence 10 + 2 = 12 units. The
// pointer read back shows the old value 1 of the first change and the new value 4 of the last.
TEST(UndoManager, AChangeMergedInPlaceKeepsTheFirstActionAndItsUnits)
{
    UndoManager manager(1000, 10);
    int value = 1, other = 0;
    ASSERT_TRUE(manager.Perform(new MergingIntAction(value, 2), ""));
    ASSERT_TRUE(manager.Perform(new MergingIntAction(value, 3), ""));
    ASSERT_TRUE(manager.Perform(new MergingIntAction(value, 4), ""));
    ASSERT_TRUE(manager.Perform(new MergingIntAction(other, 5), "")); // another target: its own action
    EXPECT_EQ(value, 4);
    ASSERT_EQ(manager.GetNumTransactions(), 1);
    ASSERT_EQ(manager.GetTransaction(0)->mActions.size(), 2u);
    const auto* merged = dynamic_cast<const MergingIntAction*>(manager.GetTransaction(0)->mActions[0].get());
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(merged->mOldValue, 1);
    EXPECT_EQ(merged->mNewValue, 4);
    EXPECT_EQ(manager.GetNumUnitsInUse(), 12 + 10) << "the merged action's grown size, and the other's";

    // One Undo reverts both actions, as they belong to the same transaction.
    EXPECT_TRUE(manager.Undo());
    EXPECT_EQ(value, 1);
    EXPECT_EQ(other, 0);
    EXPECT_TRUE(manager.Redo());
    EXPECT_EQ(value, 4);
    EXPECT_EQ(other, 5);
}

// Coalescing is switched off here, so each change stays an action of its own and the action count
// is plain to read.
TEST(UndoManager, DescriptionsComeFromBeginNewTransactionAndPerform)
{
    UndoManager manager(1000, 10);
    int a = 0, b = 0, c = 0;
    manager.BeginNewTransaction("Edit");
    ASSERT_TRUE(manager.Perform(new SetIntAction(a, 1, false), ""));
    ASSERT_TRUE(manager.Perform(new SetIntAction(b, 1, false), ""));
    ASSERT_EQ(manager.GetNumTransactions(), 1);
    EXPECT_EQ(manager.GetTransaction(0)->mActions.size(), 2u);
    EXPECT_EQ(manager.GetUndoDescription(), "Edit");

    // Inside the open transaction a description does not rename it, but is kept pending.
    ASSERT_TRUE(manager.Perform(new SetIntAction(c, 1, false), "Other"));
    EXPECT_EQ(manager.GetNumTransactions(), 1);
    EXPECT_EQ(manager.GetUndoDescription(), "Edit");
    manager.ClearUndoHistory(); // keeps the pending description
    // Clearing the history also ended the open transaction, so this change starts a new one, which
    // takes the pending "Other".
    ASSERT_TRUE(manager.Perform(new SetIntAction(c, 2, false), ""));
    EXPECT_EQ(manager.GetUndoDescription(), "Other");

    // Undo clears the pending description: the next transaction is unnamed.
    EXPECT_TRUE(manager.Undo());
    EXPECT_EQ(manager.GetRedoDescription(), "Other");
    // A new change after an undo drops what could be redone, so the count stays at 1 instead of
    // going to 2.
    ASSERT_TRUE(manager.Perform(new SetIntAction(c, 3, false), ""));
    EXPECT_EQ(manager.GetUndoDescription(), "");
    EXPECT_FALSE(manager.CanRedo()); // the undone transaction is gone
    EXPECT_EQ(manager.GetNumTransactions(), 1);
}

TEST(UndoManager, BudgetAndMinimumOfTransactions)
{
    struct Case
    {
        int maxUnits;
        int minTransactions;
        int performs;
        int expectedTransactions;
        // True where trimming dropped the oldest steps: undoing all that is left then cannot bring
        // back the starting state, so the manager stays dirty.
        bool expectedDirtyAfterUndoingAll;
    };
    // Every action counts 10 units. In the third case 3 transactions take 30 units, twice the
    // budget of 15, yet they stay because the minimum forbids dropping more.
    const Case cases[] = {
        {100, 3, 20, 10, true},   // 10 units each: the budget keeps 10
        {100, 30, 20, 20, false}, // the minimum is above the count: nothing trimmed
        {15, 3, 20, 3, true},     // the minimum wins over the budget
        {1000, 0, 20, 20, false}, // everything fits
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "max " << c.maxUnits << " min " << c.minTransactions);
        UndoManager manager(c.maxUnits, c.minTransactions);
        int value = 0;
        for (int i = 0; i < c.performs; ++i)
        {
            // Without a new transaction for each step, the changes of the one int would coalesce
            // into a single action and nothing would be trimmed.
            manager.BeginNewTransaction("step");
            ASSERT_TRUE(manager.Perform(new SetIntAction(value, i + 1), ""));
        }
        EXPECT_EQ(manager.GetNumTransactions(), c.expectedTransactions);
        EXPECT_EQ(manager.GetNumUnitsInUse(), 10 * c.expectedTransactions);

        int undone = 0;
        while (manager.Undo())
            ++undone;
        EXPECT_EQ(undone, c.expectedTransactions);
        // Step i changes the value from i to i + 1, so undoing stops at the number of trimmed
        // steps: 20 - 10 = 10 in the first case, 20 - 3 = 17 in the third, and 0 where all were
        // kept.
        EXPECT_EQ(value, c.performs - c.expectedTransactions);
        EXPECT_EQ(manager.IsDirty(), c.expectedDirtyAfterUndoingAll);
    }
}

// The default instance carries out the action but does not keep it, so there is nothing to undo
// and the value stays at 5. It reports itself dirty all the same, and it is absent from the set of
// registered instances.
TEST(UndoManager, DefaultInstanceRecordsNothing)
{
    UndoManager& manager = UndoManager::defaultInstance;
    int value = 0;
    EXPECT_TRUE(manager.Perform(new SetIntAction(value, 5), "Edit"));
    EXPECT_EQ(value, 5);
    EXPECT_FALSE(manager.CanUndo());
    EXPECT_EQ(manager.GetNumTransactions(), 0);
    EXPECT_EQ(manager.GetNumUnitsInUse(), 0);
    EXPECT_TRUE(manager.IsDirty());
    EXPECT_FALSE(manager.Undo());
    EXPECT_EQ(value, 5);

    std::lock_guard<std::mutex> lock(UndoManager::instanceMutex);
    EXPECT_EQ(UndoManager::instances.count(&manager), 0u);
}

TEST(UndoManager, ManagersAreRegisteredWhileTheyLive)
{
    UndoManager* manager = new UndoManager(100, 1);
    {
        // The inner block releases the mutex before the delete. std::mutex is not recursive, so a
        // destructor that locks it to unregister would otherwise block on this thread.
        std::lock_guard<std::mutex> lock(UndoManager::instanceMutex);
        EXPECT_EQ(UndoManager::instances.count(manager), 1u);
    }
    delete manager;
    std::lock_guard<std::mutex> lock(UndoManager::instanceMutex);
    // The deleted pointer serves only as a lookup key.
    EXPECT_EQ(UndoManager::instances.count(manager), 0u);
}

TEST(UndoManager, NothingToUndoTellsNobody)
{
    UndoManager manager(100, 1);
    CountingListener listener;
    manager.AddChangeListener(&listener);
    EXPECT_FALSE(manager.Undo());
    EXPECT_FALSE(manager.Redo());
    EXPECT_EQ(listener.mCount, 0);

    int value = 0;
    manager.Perform(new SetIntAction(value, 1), "");
    // Read straight after Perform, so the notification has to arrive before Perform returns.
    EXPECT_EQ(listener.mCount, 1);
    manager.BeginNewTransaction("next");
    EXPECT_EQ(listener.mCount, 1); // no notification
    // "next" has been begun but holds no action yet. The call must not reach back into the
    // transaction before it, so the value stays at 1.
    EXPECT_FALSE(manager.UndoCurrentTransactionOnly());
    EXPECT_EQ(value, 1);

    // Now the current transaction has an action, from 1 to 2, and only that one is undone.
    manager.Perform(new SetIntAction(value, 2), "");
    EXPECT_TRUE(manager.UndoCurrentTransactionOnly());
    EXPECT_EQ(value, 1);
    // The listener is declared after the manager and is destroyed first, so it is taken off while
    // both still exist.
    manager.RemoveChangeListener(&listener);
}

TEST(UndoManager, DirtyFlag)
{
    UndoManager manager(100, 1);
    EXPECT_FALSE(manager.IsDirty());
    int value = 0;
    manager.Perform(new SetIntAction(value, 1), "");
    EXPECT_TRUE(manager.IsDirty()); // something to undo
    manager.Undo();
    EXPECT_FALSE(manager.IsDirty());
    // Marks the manager dirty with nothing left to undo. Clearing the history resets this mark
    // too.
    manager.SetDirty();
    EXPECT_TRUE(manager.IsDirty());
    manager.ClearUndoHistory();
    EXPECT_FALSE(manager.IsDirty());
}

// Each round fails at another stage: the first Perform, the Undo, or the Redo after a good Undo.
// The throwing variant has its own test, since there no result comes back.
TEST(UndoManager, FailingActionWipesTheHistoryAndReportsFalse)
{
    for (FailingAction::FailOn failOn : {FailingAction::FailOnFirstPerform, FailingAction::FailOnUndo, FailingAction::FailOnRedo})
    {
        SCOPED_TRACE(static_cast<int>(failOn));
        UndoManager manager(1000, 10);
        CountingListener listener;
        manager.AddChangeListener(&listener);
        int value = 0;
        // A good step comes first, so the test can see that a failure removes earlier transactions
        // too and not just the failing one.
        manager.Perform(new SetIntAction(value, 1), "");
        manager.BeginNewTransaction("failing");
        const bool performed = manager.Perform(new FailingAction(failOn), "");
        bool result = performed;
        if (performed)
        {
            result = manager.Undo();
            if (result && failOn == FailingAction::FailOnRedo)
                result = manager.Redo();
        }
        EXPECT_FALSE(result);
        EXPECT_FALSE(manager.CanUndo());
        EXPECT_FALSE(manager.CanRedo());
        EXPECT_EQ(manager.GetNumTransactions(), 0);
        EXPECT_EQ(manager.GetNumUnitsInUse(), 0);
        // Unlike after ClearUndoHistory, the manager stays dirty: changes were made that can no
        // longer be undone.
        EXPECT_TRUE(manager.IsDirty());
        // One notification for the good step and at least one more after it; the exact number
        // depends on the stage that fails.
        EXPECT_GE(listener.mCount, 2);
        manager.RemoveChangeListener(&listener);
    }
}

TEST(UndoManager, ActionFiledDuringUndoIsRefused)
{
    UndoManager manager(1000, 10);
    // The pointer stays valid for the later check because the undone action is still held for a
    // redo.
    auto* action = new ReentrantAction(manager);
    ASSERT_TRUE(manager.Perform(action, ""));
    ASSERT_TRUE(manager.Undo());
    EXPECT_FALSE(action->mNestedResult);
    // The refused action neither added a transaction nor discarded the one waiting for redo.
    EXPECT_EQ(manager.GetNumTransactions(), 1);
    EXPECT_TRUE(manager.CanRedo());
}

TEST(UndoManager, ExceptionFromAnActionLeavesTheManagerUsable)
{
    UndoManager manager(1000, 10);
    EXPECT_THROW(manager.Perform(new FailingAction(FailingAction::Throw), ""), std::runtime_error);
    // If the mark of a running action outlived the exception, later calls to Perform would be
    // refused like a nested one.
    EXPECT_FALSE(manager.IsPerformingAction());
    EXPECT_EQ(manager.GetNumTransactions(), 0);
    int value = 0;
    EXPECT_TRUE(manager.Perform(new SetIntAction(value, 1), ""));
    EXPECT_TRUE(manager.CanUndo());
    EXPECT_FALSE(manager.Perform(nullptr, ""));
}
