// Calliven::ChildCreateAction: the undoable creation of children of an object with dynamic
// children. A creation followed, in one transaction, by a recall into the one new child
// merges with it, so that redo recreates the child with the same content.
#pragma once

#include "Object/UndoableAction.h"

#include <cstdint>
#include <string>

namespace Calliven
{
class Context;
class ServerObject;

class ChildCreateAction : public UndoableAction
{
public:
    ChildCreateAction(ServerObject& parent, int index, int count);

    /** Creates the children (internal change, parent paused), then reads the kept buffer
        into each, or recalls their defaults when there is none. */
    bool Perform() override;
    /** Deletes the children again, starting at the first one found by its name. */
    bool Undo() override;
    /** With a following recall into the single created child: one creation that reads the
        recall's buffer (or recalls defaults when the recall has none). */
    UndoableAction* CreateCoalescedAction(UndoableAction* next) override;

private:
    ChildCreateAction(Context* context, std::string parentPath, int index, std::string childName,
                      std::string bufferToRead);

    Context* mContext;
    std::string mParentPath;
    std::int32_t mIndex;
    std::int32_t mCount;
    std::string mChildName;
    std::string mBufferToRead;
};
} // namespace Calliven
