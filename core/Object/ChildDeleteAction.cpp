// Undoable deletion of children and the factory of server objects.

#include "Object/ChildDeleteAction.h"

#include "Object/ObjectActionSupport.h"

namespace Calliven
{
using namespace ObjectActionSupport;

// Deletes children after saving what is needed to bring them back. The saved state has two forms:
// one buffer per child with mAncestorPath empty, or a single buffer of an ancestor with its path
// set, and Undo picks its way of restoring by that path. Buffers that are present mean a save is
// already held; a successful Undo clears them so that the next Perform saves the children afresh.
ChildDeleteAction::ChildDeleteAction(ServerObject& parent, int index, int count)
    : mContext(parent.GetContext()), mParentPath(parent.GetFullPath()), mIndex(index), mCount(count)
{
}

boost::intrusive_ptr<ServerObject> ChildDeleteAction::GetParentObject() const
{
    return FindServerObject(mContext, mParentPath);
}

bool ChildDeleteAction::SaveChildren(ServerObject& parent)
{
    mAncestorPath.clear();
    mSavedBuffers.clear();
    for (int i = mIndex; i < mIndex + mCount; ++i)
    {
        const Object* child = parent.GetMutableChildObject(i);
        if (child == nullptr)
            break;
        mSavedBuffers.emplace_back();
        if (!WriteWhileSubrateQueueHeld(mContext, *child, mSavedBuffers.back()))
            break;
        // Success needs the last child written too: for index 2 and count 3 this returns at i = 4,
        // and an earlier break falls through to the ancestor.
        if (i == mIndex + mCount - 1)
            return true;
    }
    // A child that cannot be written: the nearest storable ancestor as a whole.
    mSavedBuffers.assign(1, std::string());
    Object* ancestor = parent.FindStorableAncestor();
    if (ancestor != nullptr && WriteWhileSubrateQueueHeld(mContext, *ancestor, mSavedBuffers.front()))
    {
        // Set only after the write succeeded, since a path that is not empty switches Undo to
        // reading the ancestor.
        mAncestorPath = ancestor->GetFullPath();
        return true;
    }
    mSavedBuffers.clear();
    return false;
}

bool ChildDeleteAction::Perform()
{
    if (mCount == 0)
        return true;
    boost::intrusive_ptr<ServerObject> parent = GetParentObject();
    if (parent == nullptr)
        return false;
    // Must come before the deletion, as the children can only be written while they are still in
    // the parent.
    const bool saved = !mSavedBuffers.empty() || SaveChildren(*parent);
    const bool deleted =
        RunPaused(*parent, [&] { return parent->DeleteChildObjects(mIndex, mCount, Object::Internal); });
    if (deleted && saved)
        return true;
    // Without buffers a later Undo refuses, so it cannot add second copies of children that were
    // not deleted.
    mSavedBuffers.clear();
    mAncestorPath.clear();
    return false;
}

bool ChildDeleteAction::RestoreChildren(ServerObject& parent)
{
    if (static_cast<int>(mSavedBuffers.size()) != mCount)
        return false;
    // The children were consecutive: they come back in one insertion (one new child list).
    int position = mIndex;
    if (position < 0 || position > parent.GetNumChildObjects())
        position = parent.GetNumChildObjects();
    const int made = parent.CreateChildObjectsAt(position, mCount, Object::Internal);
    // A group with a maximum may make fewer: 3 asked for with 1 free place gives 1, which is
    // removed again.
    if (made != mCount)
    {
        if (made > 0)
            parent.DeleteChildObjects(position, made, Object::Internal);
        return false;
    }
    for (int i = 0; i < mCount; ++i)
    {
        Object* child = parent.GetMutableChildObject(position + i);
        if (child == nullptr || !child->ReadFromBuffer(mSavedBuffers[static_cast<std::size_t>(i)]))
        {
            // A failed undo leaves the parent as it was.
            parent.DeleteChildObjects(position, mCount, Object::Internal);
            return false;
        }
    }
    return true;
}

bool ChildDeleteAction::Undo()
{
    // Tested before the buffers, because an empty deletion succeeds without saving any.
    if (mCount == 0)
        return true;
    if (mSavedBuffers.empty())
        return false;
    bool restored = false;
    if (!mAncestorPath.empty())
    {
        // The ancestor's recall may replace the parent itself: nothing refers to the parent
        // across it, and the ancestor is the one paused.
        if (GetParentObject() == nullptr)
            return false;
        boost::intrusive_ptr<ServerObject> ancestor = FindServerObject(mContext, mAncestorPath);
        restored = ancestor != nullptr &&
                   RunPaused(*ancestor, [&] { return ancestor->ReadFromBuffer(mSavedBuffers.front()); });
    }
    else
    {
        boost::intrusive_ptr<ServerObject> parent = GetParentObject();
        if (parent == nullptr)
            return false;
        restored = RunPaused(*parent, [&] { return RestoreChildren(*parent); });
    }
    // The buffers stay after a failure, so Undo can be tried again.
    if (!restored)
        return false;
    mSavedBuffers.clear();
    mAncestorPath.clear();
    return true;
}

UndoableAction* ServerObject::CreateChildDeleteAction(int index, int count)
{
    return new ChildDeleteAction(*this, index, count);
}
} // namespace Calliven
