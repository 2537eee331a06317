// One undoable edit of the object tree.
//
// Actions address their objects by path or id, never by pointer, so an action outlives the
// objects it touched. The undo manager owns every action handed to it.
#pragma once

#include <cstdint>

namespace Calliven
{
class UndoableAction
{
public:
    virtual ~UndoableAction() = default;

    /** Does (or redoes) the edit; false when it could not. Edit side. */
    virtual bool Perform() = 0;
    /** Reverts the edit; false when it could not. Edit side. */
    virtual bool Undo() = 0;
    /** The action's weight in the manager's size budget. */
    virtual std::int32_t GetSizeInUnits() { return 10; }
    /** A new action with the effect of this one followed by next, or null when the two
        cannot be merged. Neither this nor next is changed or deleted. */
    virtual UndoableAction* CreateCoalescedAction(UndoableAction* /*next*/) { return nullptr; }
    /** Takes the effect of next into this action, so that this one has the effect of both,
        when that needs no new action; false (nothing changed) when it cannot. The manager asks
        this before CreateCoalescedAction; next is left unchanged either way. */
    virtual bool MergeFollowing(const UndoableAction& /*next*/) { return false; }
};
} // namespace Calliven
