// Calliven::ValueChangeAction and the value-change factory of server objects.

#include "Object/ValueChangeAction.h"

#include "Engine/Context.h"
#include "Engine/ParameterSmoother.h"
#include "Engine/SubrateTransactionFifo.h"
#include "Object/ServerObject.h"

#include <typeinfo>

namespace Calliven
{
ValueChangeAction::ValueChangeAction(ServerObject& object, const ParameterValue& newValue)
    : mContext(object.GetContext()), mObjectPath(object.GetFullPath()), mOldValue(GetValueBeforeChange(object)),
      mNewValue(newValue)
{
}

ParameterValue ValueChangeAction::GetValueBeforeChange(const Object& object)
{
    ParameterValue value = object.GetValue();
    // Asked on every undoable change: the flag, not a dynamic_cast through the parameter's
    // class chain.
    const auto* serverObject = object.IsServerObject() ? static_cast<const ServerObject*>(&object) : nullptr;
    Context* context = serverObject != nullptr ? serverObject->GetContext() : nullptr;
    ParameterSmoother* smoother = context != nullptr ? context->GetParameterSmoother() : nullptr;
    // Glides are started and retargeted by edits on this thread, each waiting for the sub-rate
    // thread to take it: none can be missed here. Only integer values glide.
    if (smoother == nullptr || smoother->GetNumActiveSmoothers() == 0 || value.GetType() != ParameterValue::Int32Type)
        return value;
    int target = 0;
    bool gliding = false;
    const auto find = [&] { gliding = smoother->GetTargetValue(serverObject, target); };
    if (context->IsSubrateThread())
        find();
    else
        context->GetSubrateTransactionFifo()->AddTransactionAndWaitForCompletion(find);
    return gliding ? ParameterValue(target) : value;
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

bool ValueChangeAction::MergeFollowing(const UndoableAction& next)
{
    // Every change of a drag in one transaction comes here: the merge keeps this action and
    // its path instead of building a third.
    if (typeid(*this) != typeid(ValueChangeAction) || typeid(next) != typeid(ValueChangeAction))
        return false;
    const auto& other = static_cast<const ValueChangeAction&>(next);
    if (other.mObjectPath != mObjectPath)
        return false;
    mNewValue = other.mNewValue;
    return true;
}

UndoableAction* ServerObject::CreateValueChangeAction(const ParameterValue& value)
{
    return new ValueChangeAction(*this, value);
}
} // namespace Calliven
