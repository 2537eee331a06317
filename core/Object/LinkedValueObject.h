// Linked values: integer parameters inside a group that adjusts their siblings when one of
// them changes (a range whose bounds stay ordered, for example).
//
// LinkedValueGroup forwards its children's value changes to its linking handlers while
// linking is enabled. A user's change of a LinkedValueObject is one undoable action that, on
// undo, restores every sibling as it was before the first perform, with linking switched
// off so that the group adjusts nothing.
#pragma once

#include "Object/ServerObject.h"
#include "Parameter/ModulatableIntParameter.h"

namespace Calliven
{
class LinkedValueGroup : public ServerObject
{
public:
    explicit LinkedValueGroup(const char* name) : ServerObject(name) {}

    /** The group's rule before a child's value is stored; may change the new value. */
    virtual void HandleChildLinkedValueAboutToChange(Object* /*child*/, ParameterValue& /*newValue*/) {}
    /** The group's rule after a child's value changed. */
    virtual void HandleChildLinkedValueChanged(Object* /*child*/, ChangeType /*changeType*/) {}

    bool IsLinkingEnabled() const { return mLinkingEnabled; }
    void SetLinkingEnabled(bool enabled) { mLinkingEnabled = enabled; }

protected:
    void HandleChildValueAboutToChange(Object* child, ParameterValue& newValue) override;
    void HandleChildValueChanged(Object* child, ChangeType changeType) override;

private:
    bool mLinkingEnabled = true;
};

class LinkedValueObject : public IntParameter
{
public:
    /** The dummy descriptor and 0; the owner registers it (RegisterParameter). */
    explicit LinkedValueObject(const char* name);
    ~LinkedValueObject() override;

    /** An action that restores all siblings on undo. */
    UndoableAction* CreateValueChangeAction(const ParameterValue& value) override;
};
} // namespace Calliven
