// Undoable recalls: an object's whole state is saved before the first perform and read back
// on undo. ReadFromBufferAction reads a buffer into the object, RecallDefaultSettingsAction
// recalls its defaults and CopyFromDatabaseAction loads it from a sound-database row.
//
// Like every action these keep the context and the object's full path, never a pointer.
#pragma once

#include "Object/UndoableAction.h"

#include <cstdint>
#include <string>

namespace Calliven
{
class Context;
class ServerObject;

class RecallActionBase : public UndoableAction
{
public:
    explicit RecallActionBase(ServerObject& object);

    /** Saves the state (first time only) while the sub-rate queue is held, then recalls with
        the object paused. The recall runs even when saving failed; the result is then false,
        so the manager drops its history. A recall that fails reads the saved state back (a
        refused read may have recalled part of its message). */
    bool Perform() override;
    /** Reads the saved state back with the object paused; the state stays for a redo. */
    bool Undo() override;

    /** The state the recall reads, or null when it reads none (defaults, database). */
    virtual std::string* GetBufferToRead() { return nullptr; }
    const std::string& GetObjectPath() const { return mObjectPath; }

protected:
    virtual bool DoPerform(ServerObject* object) = 0;

private:
    Context* mContext;
    std::string mObjectPath;
    std::string mSavedState;
    bool mHasSavedState = false;
    bool mLastResult = false;
};

class ReadFromBufferAction : public RecallActionBase
{
public:
    ReadFromBufferAction(ServerObject& object, const std::string& buffer)
        : RecallActionBase(object), mBufferToRead(buffer)
    {
    }
    std::string* GetBufferToRead() override { return &mBufferToRead; }

protected:
    bool DoPerform(ServerObject* object) override;

private:
    std::string mBufferToRead;
};

class RecallDefaultSettingsAction : public RecallActionBase
{
public:
    using RecallActionBase::RecallActionBase;

protected:
    bool DoPerform(ServerObject* object) override;
};

class CopyFromDatabaseAction : public RecallActionBase
{
public:
    CopyFromDatabaseAction(ServerObject& object, std::int64_t rowId) : RecallActionBase(object), mRowId(rowId) {}

protected:
    bool DoPerform(ServerObject* object) override;

private:
    std::int64_t mRowId;
};
} // namespace Calliven
