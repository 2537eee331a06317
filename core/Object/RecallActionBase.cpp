// Undoable recalls and the recall factories of server objects.

#include "Object/RecallActionBase.h"

#include "Object/ObjectActionSupport.h"
#include "Storage/StorableObjectBase.h"

namespace Calliven
{
using namespace ObjectActionSupport;

RecallActionBase::RecallActionBase(ServerObject& object)
    : mContext(object.GetContext()), mObjectPath(object.GetFullPath())
{
}

bool RecallActionBase::Perform()
{
    boost::intrusive_ptr<ServerObject> object = FindServerObject(mContext, mObjectPath);
    if (object == nullptr)
        return false;
    // A state of all defaults writes as no bytes: whether it was saved is kept apart.
    if (!mHasSavedState)
        mHasSavedState = WriteWhileSubrateQueueHeld(mContext, *object, mSavedState);
    mLastResult = RunPaused(*object, [&] { return DoPerform(object.get()); });
    if (!mLastResult && mHasSavedState)
    {
        // A refused read may have recalled part of its message (out of memory midway): the
        // object goes back to the state saved before it; the reason of the refusal stays.
        const std::string reason = StorableObjectBase::GetLastReadError();
        RunPaused(*object, [&] { return object->ReadFromBuffer(mSavedState); });
        StorableObjectBase::SetLastReadError(reason);
    }
    return mHasSavedState && mLastResult;
}

bool RecallActionBase::Undo()
{
    boost::intrusive_ptr<ServerObject> object = FindServerObject(mContext, mObjectPath);
    if (object == nullptr || !mHasSavedState)
        return false;
    return RunPaused(*object, [&] { return object->ReadFromBuffer(mSavedState); });
}

bool ReadFromBufferAction::DoPerform(ServerObject* object)
{
    return object->ReadFromBuffer(mBufferToRead);
}

bool RecallDefaultSettingsAction::DoPerform(ServerObject* object)
{
    return object->RecallDefaultSettings();
}

bool CopyFromDatabaseAction::DoPerform(ServerObject* object)
{
    return object->CopyFromDatabase(mRowId, Object::Internal);
}

UndoableAction* ServerObject::CreateReadFromBufferAction(const std::string& buffer)
{
    return new ReadFromBufferAction(*this, buffer);
}

UndoableAction* ServerObject::CreateRecallDefaultSettingsAction()
{
    return new RecallDefaultSettingsAction(*this);
}
} // namespace Calliven
