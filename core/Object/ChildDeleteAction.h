// Calliven::ChildDeleteAction: the undoable deletion of children. Each deleted child is saved
// as its buffer first; when a child cannot be written, the nearest storable ancestor is saved
// as a whole instead and read back on undo.
#pragma once

#include "Object/UndoableAction.h"

#include <boost/intrusive_ptr.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace Calliven
{
class Context;
class ServerObject;

class ChildDeleteAction : public UndoableAction
{
public:
    ChildDeleteAction(ServerObject& parent, int index, int count);

    /** Saves the children (first time after each undo), then deletes them with the parent
        paused. False when they could not be saved or deleted; they may be gone then. */
    bool Perform() override;
    /** Recreates the children at their positions and reads their buffers back, or reads the
        saved ancestor back. */
    bool Undo() override;

    /** The parent found by its path, or null. */
    boost::intrusive_ptr<ServerObject> GetParentObject() const;

private:
    bool SaveChildren(ServerObject& parent);
    bool RestoreChildren(ServerObject& parent);

    Context* mContext;
    std::string mParentPath;
    std::int32_t mIndex;
    std::int32_t mCount;
    std::string mAncestorPath;
    std::vector<std::string> mSavedBuffers;
};
} // namespace Calliven
