// Typed holders: replacing the child "Object" when the type changes.

#include "Object/DynamicTypedObject.h"

#include "Parameter/NameStringParameterDescriptor.h"

namespace Calliven
{
UndoableAction* DynamicObjectTypeParameter::CreateValueChangeAction(const ParameterValue& value)
{
    auto* holder = dynamic_cast<DynamicTypedObjectBase*>(GetParentObject());
    if (holder == nullptr)
        return IntParameter::CreateValueChangeAction(value);
    return holder->CreateTypeChangeAction(*this, value);
}

DynamicTypedObjectBase::DynamicTypedObjectBase(const char* name) : ServerObject(name), mPauser(this) {}

DynamicTypedObjectBase::~DynamicTypedObjectBase()
{
    const int index = GetIndexOfChildObject(mCurrentObject.load());
    if (index >= 0)
        DeleteChildObjects(index, 1, InternalImmediate);
    mCurrentObject.store(nullptr);
    RemoveChildObject(0, GetNumChildObjects(), false);
}

void DynamicTypedObjectBase::PauseSubrateWhileRunningTask(const std::function<void()>& task)
{
    mPauser.PauseSubrateWhileRunningTask(task);
}

void DynamicTypedObjectBase::PauseForTypeChange(const std::function<void()>& task)
{
    try
    {
        mPauser.PauseSubrateWhileRunningTask(task, [this] { EndChildProcessingForTypeChange(); });
    }
    catch (...)
    {
        HandleTypeChangePauseEnded();
        throw;
    }
    HandleTypeChangePauseEnded();
}

bool DynamicTypedObjectBase::CanPerformEditWithoutPausingSubrate() const
{
    return mPauser.GetPauseCount() > 0 || ServerObject::CanPerformEditWithoutPausingSubrate();
}

void DynamicTypedObjectBase::InitializeType(const ParameterDescriptor* descriptor, int type)
{
    RegisterParameter(mType, "Type", descriptor, ParameterValue(type), Enabled);
    CreateOrReplaceDynamicObject(mType.GetRawValue());
}

void DynamicTypedObjectBase::HandleChildValueChanged(Object* child, ChangeType changeType)
{
    if (child == &mType)
        PauseForTypeChange([this] { CreateOrReplaceDynamicObject(mType.GetRawValue()); });
    ServerObject::HandleChildValueChanged(child, changeType);
}

void DynamicTypedObjectBase::CreateOrReplaceDynamicObject(int type)
{
    ServerObject* created = ConstructObjectOfType(type);
    if (created == nullptr)
        return;
    created->SetName("Object");
    // Completed before it is published: a tick may ask it at once what it learns here.
    CompleteNewObjectInitializationOnTypeChange(created);
    ServerObject* old = mCurrentObject.load();
    const int index = old != nullptr ? GetIndexOfChildObject(old) : -1;
    if (index < 0)
    {
        mCurrentObject.store(created, std::memory_order_release);
        HandleDynamicTypedChildReplaced(created);
        AddChildObject(created);
        return;
    }
    if (ShouldPreserveValuesAcrossTypeChange())
        created->TransferParameterValuesWithModulations(old);
    NotifyChildAboutToChange(index, old);

    created->SetParentObject(this);
    const std::vector<Object*>* current = GetChildListForReading();
    auto* list = new std::vector<Object*>(*current);
    (*list)[static_cast<std::size_t>(index)] = created;
    std::vector<Object*>* previous = const_cast<std::vector<Object*>*>(current);
    // The new child becomes the current one with the swap, between two ticks (at once where
    // the list is swapped at once): once it has run, no tick reaches the old child through
    // the list or through the holder.
    ReplaceChildList(list, [this, created] {
        mCurrentObject.store(created, std::memory_order_release);
        EndChildProcessingForTypeChange();
    });
    mCurrentObject.store(created, std::memory_order_release);
    delete previous;
    if (IsSounding() && ActivatesNewlyAddedChildren())
        RunOnSubrateThread([this, index] { ActivateNewlyAddedChild(index); });

    AboutToDeleteOldObjectOnTypeChange(old);
    HandleDynamicTypedChildReplaced(created);
    NotifyChildChanged(index, old);
    DeleteOldObjectOnTypeChange(old);
}

void DynamicTypedObjectBase::DeleteOldObjectOnTypeChange(ServerObject* old)
{
    // The smoother must be done with the old subtree before its destructors run; deleted
    // while its parent pointer still leads to the context (it is no longer in the list).
    old->CancelSmoothingOfSubtree();
    // Nor may an edit task queued for the old subtree (a selector's update, say) run on it.
    old->FinishQueuedWorkOfSubtree();
    old->BeginDeletionOutOfTree();
    delete old;
}

const ParameterDescriptor& DynamicTypedNameSupport::GetNameDescriptor()
{
    return NameStringParameterDescriptor::Instance;
}
} // namespace Calliven
