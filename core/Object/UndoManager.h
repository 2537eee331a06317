// The undo history of a tree of platform objects.
//
// Every undoable edit is an UndoableAction that the object hands to Perform; the manager
// performs it and files it in the current transaction (an ActionSet with a description and
// a time stamp). Undo and Redo walk whole transactions, consecutive actions of one
// transaction may be coalesced, and the history is trimmed to a budget in units while
// keeping a minimum number of transactions. A failed action wipes the whole history.
// UndoManager::defaultInstance (a budget of 1 unit) performs actions but keeps none: it is
// what a root object without a manager of its own answers.
// One manager is driven by one thread at a time; only IsPerformingAction may be asked from
// any thread. The change listeners are told on the calling thread after each change.
#pragma once

#include "Object/UndoableAction.h"
#include "Util/ChangeBroadcaster.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Calliven
{
class UndoManagerBase : public ChangeBroadcaster
{
public:
    ~UndoManagerBase() override = default;

    virtual void ClearUndoHistory() = 0;
    virtual bool Perform(UndoableAction* action, const std::string& description) = 0;
    virtual bool IsPerformingAction() const = 0;
    virtual void BeginNewTransaction(const std::string& description) = 0;
    virtual bool CanUndo() const = 0;
    virtual std::string GetUndoDescription() const = 0;
    virtual bool Undo() = 0;
    virtual bool UndoCurrentTransactionOnly() = 0;
    virtual bool CanRedo() const = 0;
    virtual std::string GetRedoDescription() const = 0;
    virtual bool Redo() = 0;
    virtual void ClearFutureTransactions() = 0;
    virtual bool IsDirty() const = 0;
    virtual void SetDirty() = 0;
};

class UndoManager : public UndoManagerBase
{
public:
    /** One transaction: its actions in the order performed, a description and the time it
        was opened (microseconds since the epoch). */
    struct ActionSet
    {
        std::vector<std::unique_ptr<UndoableAction>> mActions;
        std::string mDescription;
        std::int64_t mTimeStamp = 0;

        std::int32_t GetSizeInUnits() const;
    };

    /** A manager keeping at most maxUnits of actions, but never fewer than
        minTransactions transactions. Registered in UndoManager::instances. */
    UndoManager(std::int32_t maxUnits, std::int32_t minTransactions);
    /** Deletes the history; leaves UndoManager::instances. */
    ~UndoManager() override;

    UndoManager(const UndoManager&) = delete;
    UndoManager& operator=(const UndoManager&) = delete;

    /** Deletes every transaction, clears the dirty flag, tells the listeners. */
    void ClearUndoHistory() override;
    /** Takes ownership of the action (null allowed), performs it and files it; a non-empty
        description becomes the pending description of the next new transaction. False when
        the action is null, arrives while Undo or Redo runs (deleted unperformed), or fails
        (then the whole history is deleted and the dirty flag set). Exceptions from the action
        pass through with the manager's state restored. */
    bool Perform(UndoableAction* action, const std::string& description) override;
    /** True while a Perform runs. Any thread. */
    bool IsPerformingAction() const override { return mNumPerforming.load() > 0; }
    /** The next performed action opens a new transaction with this description. */
    void BeginNewTransaction(const std::string& description) override;
    bool CanUndo() const override { return mNextIndex > 0; }
    std::string GetUndoDescription() const override;
    /** Undoes the last transaction, last action first. False when there is nothing to undo,
        or when an action failed (the whole history is then deleted and the dirty flag set). */
    bool Undo() override;
    /** Undo, but only while the last transaction is still open; else false. */
    bool UndoCurrentTransactionOnly() override;
    bool CanRedo() const override { return mNextIndex < static_cast<int>(mActionSets.size()); }
    std::string GetRedoDescription() const override;
    /** Performs the next undone transaction again. False when there is none, or when an
        action failed (the whole history is then deleted and the dirty flag set). */
    bool Redo() override;
    /** Deletes the redo transactions, trims the oldest transactions to the budget, tells the
        listeners. */
    void ClearFutureTransactions() override;
    /** True when the dirty flag is set or something can be undone. */
    bool IsDirty() const override { return mIsDirty || CanUndo(); }
    void SetDirty() override { mIsDirty = true; }

    std::int32_t GetNumUnitsInUse() const { return mNumUnitsInUse; }
    std::int32_t GetMaxNumUnits() const { return mMaxNumUnits; }
    std::int32_t GetMinNumTransactions() const { return mMinNumTransactions; }
    int GetNumTransactions() const { return static_cast<int>(mActionSets.size()); }
    /** The transaction at the index (oldest first), or null. */
    const ActionSet* GetTransaction(int index) const;

    /** Performs actions but keeps none (budget 1 unit, no minimum); never in instances. */
    static UndoManager defaultInstance;
    /** Every live manager other than defaultInstance; guarded by instanceMutex. */
    static std::set<UndoManager*> instances;
    static std::mutex instanceMutex;

private:
    struct DefaultInstanceTag
    {
    };
    explicit UndoManager(DefaultInstanceTag);

    void DeleteHistoryAfterFailure();
    bool RunTransaction(bool undo);

    std::vector<std::unique_ptr<ActionSet>> mActionSets;
    std::string mPendingDescription;
    std::int32_t mNumUnitsInUse = 0;
    std::int32_t mMaxNumUnits;
    std::int32_t mMinNumTransactions;
    int mNextIndex = 0;
    bool mStartNewTransaction = true;
    bool mIsUndoing = false;
    std::atomic<std::int32_t> mNumPerforming{0};
    bool mIsDirty = false;
};
} // namespace Calliven
