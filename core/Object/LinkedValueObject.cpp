// Linked values and the undoable change that restores a whole group.

#include "Object/LinkedValueObject.h"

#include "Engine/Context.h"
#include "Object/UndoableAction.h"
#include "Object/ValueChangeAction.h"
#include "Parameter/DummyParameterDescriptor.h"

#include <string>
#include <vector>

namespace Calliven
{
// Passes a child's pending and finished value changes on to the group's linking rules, and makes a
// user's edit of one linked value undoable for the whole group. The action keeps a path instead of
// a pointer, so Perform and Undo look the object up again and return false when it is not found.
// Perform saves the values of the parent's children before it sets the new one, because the
// group's rules may then move the siblings; Undo writes the saved values back.
void LinkedValueGroup::HandleChildValueAboutToChange(Object* child, ParameterValue& newValue)
{
    if (mLinkingEnabled)
        HandleChildLinkedValueAboutToChange(child, newValue);
}

void LinkedValueGroup::HandleChildValueChanged(Object* child, ChangeType changeType)
{
    if (mLinkingEnabled)
        HandleChildLinkedValueChanged(child, changeType);
}

namespace
{
class LinkedValueChangeAction : public UndoableAction
{
public:
    LinkedValueChangeAction(LinkedValueObject& object, const ParameterValue& newValue)
        : mContext(object.GetContext()), mObjectPath(object.GetFullPath()), mNewValue(newValue)
    {
    }

    bool Perform() override
    {
        boost::intrusive_ptr<Object> object = Find();
        if (object == nullptr)
            return false;
        // Filled only while empty, so a redo keeps the values from before the first perform
        // instead of saving the current ones.
        if (mSavedValues.empty())
            if (Object* parent = object->GetParentObject())
                for (int i = 0; i < parent->GetNumChildObjects(); ++i)
                    mSavedValues.push_back(ValueChangeAction::GetValueBeforeChange(*parent->GetMutableChildObject(i)));
        object->SetValue(mNewValue, Object::Internal);
        return true;
    }

    bool Undo() override
    {
        boost::intrusive_ptr<Object> object = Find();
        if (object == nullptr)
            return false;
        Object* parent = object->GetParentObject();
        // Saved values are matched to children by index, so a different child count is refused
        // before anything is written.
        if (parent == nullptr || parent->GetNumChildObjects() != static_cast<int>(mSavedValues.size()))
            return false;
        auto* group = dynamic_cast<LinkedValueGroup*>(parent);
        // The destructor ends the unlinked stretch, so linking comes back on even if a SetValue
        // throws. A parent that is no LinkedValueGroup leaves the pointer null and is restored
        // without any switching.
        struct Relink
        {
            LinkedValueGroup* mGroup;
            ~Relink()
            {
                if (mGroup != nullptr)
                    mGroup->SetLinkingEnabled(true);
            }
        } relink{group};
        if (group != nullptr)
            group->SetLinkingEnabled(false);
        for (int i = 0; i < parent->GetNumChildObjects(); ++i)
            parent->GetMutableChildObject(i)->SetValue(mSavedValues[static_cast<std::size_t>(i)], Object::Internal);
        return true;
    }

private:
    boost::intrusive_ptr<Object> Find() const
    {
        return mContext != nullptr ? mContext->GetObjectByPath(mObjectPath) : nullptr;
    }

    Context* mContext;
    std::string mObjectPath;
    ParameterValue mNewValue;
    std::vector<ParameterValue> mSavedValues;
};
} // namespace

LinkedValueObject::LinkedValueObject(const char* name) : IntParameter(name, &DummyParameterDescriptor::sInstance, 0)
{
}

LinkedValueObject::~LinkedValueObject() = default;

UndoableAction* LinkedValueObject::CreateValueChangeAction(const ParameterValue& value)
{
    return new LinkedValueChangeAction(*this, value);
}
} // namespace Calliven
