// Transactions, coalescing, budget trimming and failure handling of the undo history.
#include "Object/UndoManager.h"

#include <Poco/Timestamp.h>

namespace Calliven
{
// Constructed before the default instance, which is defined after them.
std::set<UndoManager*> UndoManager::instances;
std::mutex UndoManager::instanceMutex;
UndoManager UndoManager::defaultInstance{UndoManager::DefaultInstanceTag{}};

namespace
{
/** Restores a flag on every way out, exceptions included. */
class FlagRestorer
{
public:
    FlagRestorer(bool& flag, bool value) : mFlag(flag), mSaved(flag) { mFlag = value; }
    ~FlagRestorer() { mFlag = mSaved; }

private:
    bool& mFlag;
    const bool mSaved;
};

// A count rather than a flag, so that an action performing another leaves IsPerformingAction true
// until the outermost Perform returns.
class PerformingCount
{
public:
    explicit PerformingCount(std::atomic<std::int32_t>& count) : mCount(count) { ++mCount; }
    ~PerformingCount() { --mCount; }

private:
    std::atomic<std::int32_t>& mCount;
};
} // namespace

std::int32_t UndoManager::ActionSet::GetSizeInUnits() const
{
    std::int32_t units = 0;
    for (const auto& action : mActions)
        units += action->GetSizeInUnits();
    return units;
}

UndoManager::UndoManager(std::int32_t maxUnits, std::int32_t minTransactions)
    : mMaxNumUnits(maxUnits), mMinNumTransactions(minTransactions)
{
    std::lock_guard<std::mutex> lock(instanceMutex);
    instances.insert(this);
}

// Stays out of instances. With a budget of 1 and no minimum, an action of the default 10 units is
// trimmed as soon as it is filed.
UndoManager::UndoManager(DefaultInstanceTag) : mMaxNumUnits(1), mMinNumTransactions(0) {}

UndoManager::~UndoManager()
{
    if (this != &defaultInstance)
    {
        std::lock_guard<std::mutex> lock(instanceMutex);
        instances.erase(this);
    }
}

const UndoManager::ActionSet* UndoManager::GetTransaction(int index) const
{
    if (index < 0 || index >= static_cast<int>(mActionSets.size()))
        return nullptr;
    return mActionSets[static_cast<std::size_t>(index)].get();
}

void UndoManager::DeleteHistoryAfterFailure()
{
    // With the history gone CanUndo is false, so only this flag still tells IsDirty that the tree
    // was changed.
    mIsDirty = true;
    mActionSets.clear();
    mNumUnitsInUse = 0;
    mNextIndex = 0;
    NotifyChangeListeners();
}

bool UndoManager::Perform(UndoableAction* action, const std::string& description)
{
    PerformingCount performing(mNumPerforming);
    std::unique_ptr<UndoableAction> owned(action);
    if (!owned)
        return false;
    if (mIsUndoing)
        return false; // an action of Undo or Redo must not file further actions

    if (!description.empty())
        mPendingDescription = description;

    if (!owned->Perform())
    {
        DeleteHistoryAfterFailure();
        return false;
    }

    ActionSet* set = nullptr;
    // Joining needs an existing set: after the history was emptied or trimmed to nothing, a new
    // one is created even without BeginNewTransaction. Filed sets hold at least one action, so
    // back() is valid.
    if (mNextIndex > 0 && !mStartNewTransaction)
    {
        set = mActionSets[static_cast<std::size_t>(mNextIndex - 1)].get();
        UndoableAction* last = set->mActions.back().get();
        // Taken before the merge, which may change the action's own size; only the difference is
        // booked.
        const std::int32_t lastUnits = last->GetSizeInUnits();
        if (last->MergeFollowing(*owned))
        {
            mNumUnitsInUse += last->GetSizeInUnits() - lastUnits;
            mStartNewTransaction = false;
            ClearFutureTransactions();
            return true;
        }
        if (UndoableAction* coalesced = last->CreateCoalescedAction(owned.get()))
        {
            // The action just performed is deleted here. The merged one is filed below in place of
            // last, without being performed again.
            owned.reset(coalesced);
            mNumUnitsInUse -= last->GetSizeInUnits();
            set->mActions.pop_back();
        }
    }
    else
    {
        auto created = std::make_unique<ActionSet>();
        created->mDescription = mPendingDescription;
        created->mTimeStamp = Poco::Timestamp().epochMicroseconds();
        set = created.get();
        // Goes in front of the redo transactions, which the call at the end removes. With three
        // sets and mNextIndex 2, the new set gets index 2, mNextIndex becomes 3 and the old third
        // set is dropped.
        mActionSets.insert(mActionSets.begin() + mNextIndex, std::move(created));
        ++mNextIndex;
    }

    mNumUnitsInUse += owned->GetSizeInUnits();
    set->mActions.push_back(std::move(owned));
    mStartNewTransaction = false;

    ClearFutureTransactions();
    return true;
}

void UndoManager::ClearFutureTransactions()
{
    while (static_cast<int>(mActionSets.size()) > mNextIndex)
    {
        mNumUnitsInUse -= mActionSets.back()->GetSizeInUnits();
        mActionSets.pop_back();
    }

    // With the redo sets gone, mNextIndex equals the number of sets, so reaching 0 means the
    // vector is empty. Given a budget of 25, a minimum of 1 and three sets of 10 units, the oldest
    // goes and 20 units remain. The minimum wins over the budget.
    if (mNextIndex > 0)
        while (mNumUnitsInUse > mMaxNumUnits && static_cast<int>(mActionSets.size()) > mMinNumTransactions)
        {
            mNumUnitsInUse -= mActionSets.front()->GetSizeInUnits();
            mActionSets.erase(mActionSets.begin());
            --mNextIndex;
            // A trimmed change can no longer be undone, so undoing the rest does not lead back to
            // the unmodified tree.
            mIsDirty = true;
            if (mNextIndex == 0)
                break;
        }

    NotifyChangeListeners();
}

void UndoManager::BeginNewTransaction(const std::string& description)
{
    mStartNewTransaction = true;
    mPendingDescription = description;
}

std::string UndoManager::GetUndoDescription() const
{
    return CanUndo() ? mActionSets[static_cast<std::size_t>(mNextIndex - 1)]->mDescription : std::string();
}

std::string UndoManager::GetRedoDescription() const
{
    return CanRedo() ? mActionSets[static_cast<std::size_t>(mNextIndex)]->mDescription : std::string();
}

// Callers check first that a set exists at the chosen index. Undo of three actions runs 2, 1, 0
// and redo 0, 1, 2; mNextIndex moves only when all succeed. Actions that ran before a failing one
// are not rolled back.
bool UndoManager::RunTransaction(bool undo)
{
    ActionSet& set = *mActionSets[static_cast<std::size_t>(undo ? mNextIndex - 1 : mNextIndex)];
    bool succeeded = true;
    {
        FlagRestorer undoing(mIsUndoing, true);
        const int n = static_cast<int>(set.mActions.size());
        for (int i = 0; i < n; ++i)
        {
            UndoableAction& action = *set.mActions[static_cast<std::size_t>(undo ? n - 1 - i : i)];
            if (!(undo ? action.Undo() : action.Perform()))
            {
                succeeded = false;
                break;
            }
        }
        if (!succeeded)
            // The tree is in whatever state the failed action left: no transaction can be
            // trusted any more. (Deletes the set we walked.)
            DeleteHistoryAfterFailure();
        else
            mNextIndex += undo ? -1 : 1;

        // The next action must not join a transaction that was undone or redone;
        // UndoCurrentTransactionOnly also refuses until a new one opens.
        mStartNewTransaction = true;
        mPendingDescription.clear();
        NotifyChangeListeners();
    }
    return succeeded;
}

bool UndoManager::Undo()
{
    if (mNextIndex == 0)
        return false;
    return RunTransaction(true);
}

bool UndoManager::Redo()
{
    if (!CanRedo())
        return false;
    return RunTransaction(false);
}

bool UndoManager::UndoCurrentTransactionOnly()
{
    if (mStartNewTransaction)
        return false;
    return Undo();
}

void UndoManager::ClearUndoHistory()
{
    mActionSets.clear();
    mNumUnitsInUse = 0;
    mNextIndex = 0;
    mIsDirty = false;
    NotifyChangeListeners();
}
} // namespace Calliven
