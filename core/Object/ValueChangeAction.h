// Calliven::ValueChangeAction: the undoable record of a user's change of one value.
//
// The action keeps the object's engine context and full path, never a pointer: each Perform
// and Undo finds the object again by path, so an action outlives the object it changed and
// simply fails (emptying the undo history) when the object is gone. Within one transaction
// repeated changes of one object coalesce into a single action from the first old value to
// the last new one. The old value of a parameter that glides to a value set before is that
// target, never the interim value the glide passes through when the change comes (and
// ServerObject::SetValue files no action for a change to that very target).
#pragma once

#include "Object/UndoableAction.h"
#include "Parameter/ParameterValue.h"

#include <string>

namespace Calliven
{
class Context;
class Object;
class ServerObject;

class ValueChangeAction : public UndoableAction
{
public:
    /** From the object's context, full path and current value to the new value. */
    ValueChangeAction(ServerObject& object, const ParameterValue& newValue);
    /** Context, path and old value of the first; new value of the second. */
    ValueChangeAction(const ValueChangeAction& first, const ValueChangeAction& second);

    /** Sets the new value as an internal change; false when the object is gone or has no
        value. */
    bool Perform() override;
    /** Sets the old value back; the same failures. */
    bool Undo() override;
    /** Merges with a following change of the same path. */
    UndoableAction* CreateCoalescedAction(UndoableAction* next) override;
    /** A plain change followed by a plain change of the same path (neither of a derived kind,
        which coalesces through CreateCoalescedAction): takes its new value. */
    bool MergeFollowing(const UndoableAction& next) override;

    /** The value a change of object starts from: its value, or while the context's smoother
        glides it, the target of that glide. Edit thread (asks the sub-rate thread only while
        some glide runs). */
    static ParameterValue GetValueBeforeChange(const Object& object);

    const std::string& GetObjectPath() const { return mObjectPath; }
    const ParameterValue& GetOldValue() const { return mOldValue; }
    const ParameterValue& GetNewValue() const { return mNewValue; }

protected:
    bool SetObjectValue(const ParameterValue& value) const;

    Context* mContext;
    std::string mObjectPath;
    ParameterValue mOldValue;
    ParameterValue mNewValue;
};
} // namespace Calliven
