// Calliven::TypeChangeAction: the undoable change of a typed holder's "Type". The holder's
// state (or, when it cannot be written, its nearest storable ancestor's) is saved before the
// first perform and read back on undo, which brings back the former child with its content.
// Several type changes of one holder in a transaction undo to the state before the first.
#pragma once

#include "Object/ValueChangeAction.h"

#include <boost/intrusive_ptr.hpp>

#include <string>

namespace Calliven
{
class TypeChangeAction : public ValueChangeAction
{
public:
    TypeChangeAction(ServerObject& typeParameter, ServerObject& holder, const ParameterValue& newValue);

    /** Saves (first time after each undo), then sets the type with the holder paused and
        recalls the new child's defaults. The type changes even when saving failed; the
        result is then false. */
    bool Perform() override;
    /** Reads the saved state back with that object paused; the state is dropped. */
    bool Undo() override;
    UndoableAction* CreateCoalescedAction(UndoableAction* next) override;

    /** The holder found by its path, or null. */
    boost::intrusive_ptr<ServerObject> GetTargetObject() const;

private:
    TypeChangeAction(const TypeChangeAction& first, const TypeChangeAction& second);

    std::string mHolderPath;
    std::string mSavedObjectPath;
    std::string mSavedState;
    bool mHasSavedState = false;
};
} // namespace Calliven
