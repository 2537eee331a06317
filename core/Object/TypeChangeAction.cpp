// Undoable type changes of typed holders.

#include "Object/TypeChangeAction.h"

#include "Object/DynamicTypedObject.h"
#include "Object/ObjectActionSupport.h"

namespace Calliven
{
using namespace ObjectActionSupport;

// Records a type change together with a snapshot of the object around it, because setting the old
// value back would not restore the replaced child's content. Perform fills mSavedState from the
// object at mSavedObjectPath, then sets the type through the parameter at mObjectPath; Undo reads
// the buffer into that same object and empties it. Undo therefore needs a Perform that saved, and
// a redo saves afresh. The undo manager merges two changes of one parameter through
// CreateCoalescedAction.
TypeChangeAction::TypeChangeAction(ServerObject& typeParameter, ServerObject& holder, const ParameterValue& newValue)
    : ValueChangeAction(typeParameter, newValue), mHolderPath(holder.GetFullPath()), mSavedObjectPath(mHolderPath)
{
}

// Only the first buffer is kept, since the second was taken after the first change. Merging A to B
// with B to C undoes to the A state and redoes straight to C.
TypeChangeAction::TypeChangeAction(const TypeChangeAction& first, const TypeChangeAction& second)
    : ValueChangeAction(first, second), mHolderPath(first.mHolderPath), mSavedObjectPath(first.mSavedObjectPath),
      mSavedState(first.mSavedState), mHasSavedState(first.mHasSavedState)
{
}

boost::intrusive_ptr<ServerObject> TypeChangeAction::GetTargetObject() const
{
    return FindServerObject(mContext, mHolderPath);
}

bool TypeChangeAction::Perform()
{
    bool saved = mHasSavedState;
    if (!saved)
    {
        boost::intrusive_ptr<ServerObject> object = FindServerObject(mContext, mSavedObjectPath);
        if (object == nullptr)
            return false;
        saved = WriteWhileSubrateQueueHeld(mContext, *object, mSavedState);
        if (!saved)
            if (Object* ancestor = object->FindStorableAncestor())
            {
                // Undo must read the buffer into the object it was written from, so the path moves
                // with it. It stays on the ancestor, and a later redo starts there.
                mSavedObjectPath = ancestor->GetFullPath();
                saved = WriteWhileSubrateQueueHeld(mContext, *ancestor, mSavedState);
            }
        mHasSavedState = saved;
    }
    boost::intrusive_ptr<ServerObject> holder = GetTargetObject();
    if (holder == nullptr)
        return false;
    auto* typedHolder = dynamic_cast<DynamicTypedObjectBase*>(holder.get());
    auto change = [&] {
        // At once, never smoothed: a gliding type would build every type in between.
        boost::intrusive_ptr<ServerObject> parameter = FindServerObject(mContext, mObjectPath);
        if (parameter == nullptr || !parameter->HasValue())
            return false;
        // A merged change back to the type it started from sets nothing on redo; the
        // original still built a fresh child, and so does the redo.
        auto* typed = dynamic_cast<DynamicTypedObjectBase*>(holder.get());
        if (typed != nullptr && parameter.get() == &typed->GetTypeParameter() && parameter->GetValue() == mNewValue)
            typed->CreateOrReplaceDynamicObject(typed->GetDynamicType());
        else
            parameter->SetValue(mNewValue, Object::InternalImmediate);
        if (Object* child = holder->GetMutableChildObject("Object"))
            child->RecallDefaultSettings();
        return true;
    };
    // A typed holder's pause for the change also ends its child's processing as it begins.
    bool changed = false;
    if (typedHolder != nullptr)
        typedHolder->PauseForTypeChange([&] { changed = change(); });
    else
        changed = RunPaused(*holder, change);
    // An unsaved change reports failure although the type was set, which makes the undo manager
    // drop its history: this step could not be reverted.
    return changed && saved;
}

bool TypeChangeAction::Undo()
{
    boost::intrusive_ptr<ServerObject> object = FindServerObject(mContext, mSavedObjectPath);
    if (object == nullptr || !mHasSavedState)
        return false;
    const bool restored = RunPaused(*object, [&] { return object->ReadFromBuffer(mSavedState); });
    mSavedState.clear();
    mHasSavedState = false;
    return restored;
}

UndoableAction* TypeChangeAction::CreateCoalescedAction(UndoableAction* next)
{
    const auto* other = dynamic_cast<const TypeChangeAction*>(next);
    // A plain value change of the same path is refused too, as it carries no buffer.
    if (other == nullptr || other->GetObjectPath() != GetObjectPath())
        return nullptr;
    return new TypeChangeAction(*this, *other);
}
} // namespace Calliven
