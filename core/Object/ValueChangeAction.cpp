// Calliven::ValueChangeAction and the value-change factory of server objects.

#include "Object/ValueChangeAction.h"

#include "Engine/Context.h"
#include "Object/ServerObject.h"

namespace Calliven
{
ValueChangeAction::ValueChangeAction(ServerObject& object, const ParameterValue& newValue)
    : mContext(object.GetContext()), mObjectPath(object.GetFullPath()), mOldValue(object.GetValue()),
      mNewValue(newValue)
{
}

ValueChangeAction::ValueChangeAction(const ValueChangeAction& first, const ValueChangeAction& second)
    : mContext(first.mContext), mObjectPath(first.mObjectPath), mOldValue(first.mOldValue),
      mNewValue(second.mNewValue)
{
}

bool ValueChangeAction::SetObjectValue(const ParameterValue& value) const
{
    if (mContext == nullptr)
        return false;
    boost::intrusive_ptr<Object> object = mContext->GetObjectByPath(mObjectPath);
    if (object == nullptr || !object->HasValue())
        return false;
    object->SetValue(value, Object::Internal);
    return true;
}

bool ValueChangeAction::Perform()
{
    return SetObjectValue(mNewValue);
}

bool ValueChangeAction::Undo()
{
    return SetObjectValue(mOldValue);
}

UndoableAction* ValueChangeAction::CreateCoalescedAction(UndoableAction* next)
{
    const auto* other = dynamic_cast<const ValueChangeAction*>(next);
    if (other == nullptr || other->mObjectPath != mObjectPath)
        return nullptr;
    return new ValueChangeAction(*this, *other);
}

UndoableAction* ServerObject::CreateValueChangeAction(const ParameterValue& value)
{
    return new ValueChangeAction(*this, value);
}
} // namespace Calliven
