// Typed holders: an object whose "Type" parameter chooses the class of its one child
// "Object". Changing the type builds a new child of that class and replaces the old one with
// the holder's sub-rate processing paused; a user's change of "Type" is one undoable action
// (the holder's change-action class, TypeChangeAction by default) that saves the holder's
// state first. NamedDynamicTypedObject adds a "Name" that follows the type until the user
// (or a recall) names the holder.
#pragma once

#include "Engine/SubratePauser.h"
#include "Object/ServerObject.h"
#include "Parameter/ModulatableIntParameter.h"
#include "Parameter/ParameterBase.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Calliven
{
class DynamicTypedObjectBase;


/** The "Type" of a typed holder: its user changes are the holder's change action. */
class DynamicObjectTypeParameter : public IntParameter
{
public:
    explicit DynamicObjectTypeParameter(const char* name) : IntParameter(name) {}
    UndoableAction* CreateValueChangeAction(const ParameterValue& value) override;
};

class DynamicTypedObjectBase : public ServerObject
{
public:
    explicit DynamicTypedObjectBase(const char* name);
    /** Deletes the child "Object" and detaches the member parameters. */
    ~DynamicTypedObjectBase() override;

    /** The child "Object" (null only before InitializeType). A tick may ask too: a type change
        makes the new child the current one between two ticks, with the swap of the child
        list. */
    ServerObject* GetDynamicObject() const { return mCurrentObject.load(std::memory_order_acquire); }
    DynamicObjectTypeParameter& GetTypeParameter() { return mType; }
    int GetDynamicType() const { return mType.GetRawValue(); }
    /** Above 0 while the holder's sub-rate processing is paused. */
    int GetSubratePauseCount() const { return mPauser.GetPauseCount(); }

    /** The change action of a user's change of "Type". */
    virtual UndoableAction* CreateTypeChangeAction(DynamicObjectTypeParameter& parameter,
                                                   const ParameterValue& value) = 0;

    /** Through the holder's pauser. */
    void PauseSubrateWhileRunningTask(const std::function<void()>& task) override;
    /** The same for a type change (the task): the sub-rate task that begins the pause also
        ends the current child's processing (EndChildProcessingForTypeChange). Edit side. */
    void PauseForTypeChange(const std::function<void()>& task);
    /** True while the holder itself is paused; else the parent's answer. */
    bool CanPerformEditWithoutPausingSubrate() const override;

protected:
    // A redo of a merged change that ends on the starting type rebuilds the child itself.
    friend class TypeChangeAction;

    /** Registers "Type" with the descriptor and the type as default, then builds "Object". */
    void InitializeType(const ParameterDescriptor* descriptor, int type);
    /** Builds the child of the type and puts it in place of the current one (see the file
        comment); the old child is deleted after ChildChanged. */
    void CreateOrReplaceDynamicObject(int type);
    void HandleChildValueChanged(Object* child, ChangeType changeType) override;

    /** A new, unattached object of the type. */
    virtual ServerObject* ConstructObjectOfType(int type) = 0;

    // Hooks of a type change.
    /** Sub-rate thread (or while none runs), once a type change is under way: in the task
        that pauses the holder for it, or else in the one that swaps the new child in. Ends
        what the tick does with the child being replaced. Not called where neither task
        exists (the swap happens at once): AboutToDeleteOldObjectOnTypeChange, called once the
        new child is the current one, then sees to it. */
    virtual void EndChildProcessingForTypeChange() {}
    /** Edit side, after PauseForTypeChange's task (whether or not it replaced the child). */
    virtual void HandleTypeChangePauseEnded() {}
    virtual bool ShouldPreserveValuesAcrossTypeChange() const { return false; }
    virtual void AboutToDeleteOldObjectOnTypeChange(ServerObject* /*oldObject*/) {}
    /** Edit side, on the new child before it is published (neither in the child list nor
        current yet, so no tick reaches it). */
    virtual void CompleteNewObjectInitializationOnTypeChange(ServerObject* /*newObject*/) {}
    virtual void HandleDynamicTypedChildReplaced(ServerObject* /*newObject*/) {}
    /** The last step of a type change: deletes the old child, which has left the child list
        but still has the holder as its parent. A holder may keep it for a while instead (it
        then deletes it the same way later). Edit side. */
    virtual void DeleteOldObjectOnTypeChange(ServerObject* old);

    DynamicObjectTypeParameter mType{"Type"};

private:
    std::atomic<ServerObject*> mCurrentObject{nullptr};
    SubratePauser<DynamicTypedObjectBase> mPauser;
};

/** The holder over a child base class, a type enumeration and a change-action class, which
    is constructed from (type parameter, holder, new value). */
template <typename BaseClass, typename TypeEnum, typename ChangeAction>
class DynamicTypedObject : public DynamicTypedObjectBase
{
public:
    using DynamicTypedObjectBase::DynamicTypedObjectBase;

    BaseClass* GetObject() const { return static_cast<BaseClass*>(GetDynamicObject()); }
    TypeEnum GetType() const { return static_cast<TypeEnum>(GetDynamicType()); }

    UndoableAction* CreateTypeChangeAction(DynamicObjectTypeParameter& parameter, const ParameterValue& value) override
    {
        return new ChangeAction(parameter, *this, value);
    }

protected:
    void InitializeType(const ParameterDescriptor* descriptor, TypeEnum type)
    {
        DynamicTypedObjectBase::InitializeType(descriptor, static_cast<int>(type));
    }
    virtual BaseClass* CreateObjectOfType(TypeEnum type) = 0;

private:
    ServerObject* ConstructObjectOfType(int type) override { return CreateObjectOfType(static_cast<TypeEnum>(type)); }
};

/** The shared "Name" handling of named holders. */
class DynamicTypedNameSupport
{
public:
    /** A text of at most 256 bytes. */
    static const ParameterDescriptor& GetNameDescriptor();
};

template <typename BaseClass, typename TypeEnum, typename ChangeAction>
class NamedDynamicTypedObject : public DynamicTypedObject<BaseClass, TypeEnum, ChangeAction>
{
    using Holder = DynamicTypedObject<BaseClass, TypeEnum, ChangeAction>;

public:
    using Holder::Holder;
    ~NamedDynamicTypedObject() override
    {
        const int index = this->GetIndexOfChildObject(&mNameParameter);
        if (index >= 0)
            this->RemoveChildObject(index, 1, false);
    }

    /** The name the holder takes while the user has not named it. */
    virtual std::string GetDefaultName() const { return "Object"; }
    bool IsNameSet() const { return mNameSet; }
    StringParameter& GetNameParameter() { return mNameParameter; }
    const StringParameter& GetNameParameter() const { return mNameParameter; }

    /** Unless named: "Name" becomes the default name (internal, at once). */
    void NotifyDefaultNameChanged()
    {
        if (mNameSet)
            return;
        mNameParameter.SetValue(ParameterValue(GetDefaultName()), ServerObject::InternalImmediate);
        mNameSet = false; // that very change set it
    }

protected:
    /** "Name" ("Unnamed"), then "Type" and the first "Object", then the default name. */
    void InitializeType(const ParameterDescriptor* descriptor, TypeEnum type)
    {
        this->RegisterParameter(mNameParameter, "Name", &DynamicTypedNameSupport::GetNameDescriptor(),
                                ParameterValue(std::string("Unnamed")), ServerObject::Enabled);
        Holder::InitializeType(descriptor, type);
        NotifyDefaultNameChanged();
    }

    void HandleChildValueChanged(Object* child, ServerObject::ChangeType changeType) override
    {
        Holder::HandleChildValueChanged(child, changeType);
        if (child == &this->mType)
            NotifyDefaultNameChanged();
        else if (child == &mNameParameter)
            mNameSet = true;
    }

private:
    StringParameter mNameParameter{"Name"};
    bool mNameSet = false;
};
} // namespace Calliven
