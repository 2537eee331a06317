// Undoable creation of children and the factory of server objects.

#include "Object/ChildCreateAction.h"

#include "Object/ObjectActionSupport.h"
#include "Object/RecallActionBase.h"

namespace Calliven
{
using namespace ObjectActionSupport;

// Creates children under a parent and takes them away again, finding the parent by its path on
// each run instead of holding a pointer to it. Perform writes the position, count and first name
// it really got back into the action, and Undo relies on that name, so it fails until one is
// known. A following recall into a single new child is folded into a replacement action that
// carries the buffer.
ChildCreateAction::ChildCreateAction(ServerObject& parent, int index, int count)
    : mContext(parent.GetContext()), mParentPath(parent.GetFullPath()), mIndex(index), mCount(count)
{
}

ChildCreateAction::ChildCreateAction(Context* context, std::string parentPath, int index, std::string childName,
                                     std::string bufferToRead)
    : mContext(context), mParentPath(std::move(parentPath)), mIndex(index), mCount(1),
      mChildName(std::move(childName)), mBufferToRead(std::move(bufferToRead))
{
}

bool ChildCreateAction::Perform()
{
    boost::intrusive_ptr<ServerObject> parent = FindServerObject(mContext, mParentPath);
    if (parent == nullptr)
        return false;
    const bool created = RunPaused(*parent, [&] {
        // Out of range means append, and the resolved index is kept for a redo: with 3 children,
        // -1 or 7 becomes 3.
        if (mIndex < 0 || mIndex > parent->GetNumChildObjects())
            mIndex = parent->GetNumChildObjects();
        const int made = parent->ServerObject::CreateChildObjectsAt(mIndex, mCount, Object::Internal);
        if (made <= 0)
            return false;
        // Fewer may be made than asked for, and Undo must delete just those.
        mCount = made;
        for (int i = 0; i < made; ++i)
        {
            Object* child = parent->GetMutableChildObject(mIndex + i);
            if (mBufferToRead.empty())
            {
                if (child == nullptr || !child->RecallDefaultSettings())
                    break; // defaults are best effort
            }
            else if (child == nullptr || !child->ReadFromBuffer(mBufferToRead))
            {
                // A failed action leaves the parent as it was.
                parent->DeleteChildObjects(mIndex, made, Object::Internal);
                return false;
            }
        }
        return true;
    });
    if (!created)
        return false;
    const Object* first = parent->GetMutableChildObject(mIndex);
    if (first == nullptr)
        return false;
    mChildName = first->GetName();
    return true;
}

bool ChildCreateAction::Undo()
{
    boost::intrusive_ptr<ServerObject> parent = FindServerObject(mContext, mParentPath);
    if (parent == nullptr || mChildName.empty())
        return false;
    // The position comes from the name, not from mIndex, and the other mCount - 1 children are
    // taken to follow directly.
    const int index = parent->GetIndexOfChildObject(mChildName.c_str());
    if (index < 0)
        return false;
    return RunPaused(*parent, [&] { return parent->DeleteChildObjects(index, mCount, Object::Internal); });
}

UndoableAction* ChildCreateAction::CreateCoalescedAction(UndoableAction* next)
{
    auto* recall = dynamic_cast<RecallActionBase*>(next);
    if (mCount != 1 || recall == nullptr || mChildName.empty())
        return nullptr;
    // Only a recall aimed at exactly the new child merges; parent path A|B and child 0 give A|B|0.
    if (recall->GetObjectPath() != mParentPath + "|" + mChildName)
        return nullptr;
    // No buffer becomes an empty string, which makes Perform recall defaults.
    const std::string* buffer = recall->GetBufferToRead();
    return new ChildCreateAction(mContext, mParentPath, mIndex, mChildName,
                                 buffer != nullptr ? *buffer : std::string());
}

UndoableAction* ServerObject::CreateChildCreateAction(int index, int count)
{
    return new ChildCreateAction(*this, index, count);
}
} // namespace Calliven
