// Calliven::DatabaseObject<T>: an engine object (T, a ServerObject) stored as a sound: one row of
// the sound table plus one object file named by its UUID in the sound library.
//
// It adds the object's own row (id, data type, ObjectInfo), the row it was last copied from,
// and the operations that write the object as a row and a file, load it back from a row, copy
// it from a row as an undoable edit, and follow changes of its row made through the library
// (it joins the library's listeners). An ordinary object is a copy of a sound: after a write it
// keeps no row of its own and remembers the written row as its copied-from row. A database
// reference (IsDatabaseReference true) is the row itself: it keeps the row id and UUID it
// writes or loads and reloads its ObjectInfo whenever the library reports its row changed.
//
// Storable classes put it between their engine base and their storage base:
// StorableServerObject<Message, DatabaseObject<Base>>, and store their copied-from UUID with
// StoreCopiedFromUuid / RecallCopiedFromUuid.
//
// Locks: the session of the library's database first, then the context's shared recursive
// lock (both around a write up to its library notice, and around the copied-from
// notifications of loads and recalls; the library's imports hold the session and take the
// context's lock inside it, so a caller must not hold the context's lock already), the record
// mutex inside them, held only while the record is resolved, stamped, swapped or copied:
// never across a notification, a statement, a file access or a change of the "Name" child
// (which re-enters HandleChildValueChanged).
// Threads: writes, loads, copies and recalls on the edit side; the library's notifications
// arrive on the thread that changed the rows, and a reference of a context hands its reload
// to the context's edit thread: only the edit side changes the record and the "Name" child,
// so GetObjectInfo's pointer and the unlocked reads of the edit side stay valid.
// GetObjectInfoCopy and GetDatabaseRowId from any thread.
#pragma once

#include "Database/DatabaseObjectSupport.h"
#include "Database/SoundLibrary.h"
#include "Engine/Context.h"
#include "File/FileSystem.h"
#include "Object/RecallActionBase.h"
#include "Object/UndoManager.h"
#include "Parameter/ParameterValue.h"
#include "Storage/CodedStream.h"
#include "Storage/ObjectInfo.pb.h"
#include "Util/UuidUtil.h"

#include <Poco/File.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

namespace Calliven
{
template <typename T>
class DatabaseObject : public T, public SoundLibraryBase::Listener
{
public:
    using Record = VellProtocolMessage::SoundDatabase::Record;
    using ChangeType = Object::ChangeType;

    enum DatabaseState
    {
        DatabaseStateIdle = 0,
        DatabaseStateWriting = 1, ///< inside WriteToDatabase
        DatabaseStateLoading = 2, ///< inside LoadFromDatabase
    };

    /** Forwards every argument to T; starts with an empty record and no copied-from row. */
    template <typename... Args>
    explicit DatabaseObject(Args&&... args) : T(std::forward<Args>(args)...)
    {
    }

    /** Leaves the library's listeners when it joined them, through an accessor that never
        creates a library. */
    ~DatabaseObject() override
    {
        if (mIsLibraryListener.load())
            SoundLibrary::RemoveListenerIfExists(this);
    }

    // --- Object ----------------------------------------------------------------------------
    /** Mirrors the copied-from row on first request (see LoadObjectInfoIfNecessary), then
        the record's info (the default instance while there is none). The object lives on
        the edit side; other threads read through GetObjectInfoCopy. */
    const VellProtocolMessage::ObjectInfo* GetObjectInfo() const override
    {
        LoadObjectInfoIfNecessary();
        return &mRecord.info();
    }

    /** Takes a copy of the info but keeps the object's own UUID; then the "Name" child and
        ObjectInfoChanged. Edit side. */
    void SetObjectInfo(const VellProtocolMessage::ObjectInfo& info) override
    {
        {
            std::lock_guard<std::mutex> lock(mRecordMutex);
            std::string uuid = mRecord.info().uuid();
            *mRecord.mutable_info() = info;
            mRecord.mutable_info()->set_uuid(std::move(uuid));
        }
        UpdateChildNameValue();
        this->NotifyObjectInfoChanged();
    }

    /** The UUID of the 16 bytes of info.uuid (any other length: the null UUID). No lock. */
    Poco::UUID GetDatabaseUuid() const override
    {
        Poco::UUID uuid;
        UuidUtil::CopyFromBytes(mRecord.info().uuid(), uuid);
        return uuid;
    }
    std::int64_t GetDatabaseRowId() const override
    {
        std::lock_guard<std::mutex> lock(mRecordMutex);
        return mRecord.id();
    }
    /** The copied-from pair. Edit side. */
    Poco::UUID GetCopiedFromDatabaseUuid() const override { return mCopiedFromUuid; }
    std::int64_t GetCopiedFromDatabaseRowId() const override { return mCopiedFromRowId.load(); }

    /** Sets the copied-from UUID and finds its row (0 when none). No notification. */
    void SetCopiedFromUuid(Poco::UUID uuid) override
    {
        mCopiedFromUuid = uuid;
        mCopiedFromRowId = DatabaseObjectSupport::GetRowIdForUuid(uuid);
    }

    /** Writes the object as a row and its file at the place its UUID gives, in one
        transaction (a savepoint when the thread holds one): when the file cannot be written
        or placed, or the commit fails, the row change and the file are taken back, nothing is
        notified, the object keeps its identity and the result is 0. Otherwise the row id
        written.
        rowId 0 with no UUID: a new row with a new UUID. rowId 0 with a UUID: the row of that
        UUID, or a new row with it (the null UUID counts as none). A row id: that row, with the
        given UUID, else the object's own valid UUID, else the row's, else a new one.
        Afterwards an ordinary object has row 0, no UUID, and the written row as copied-from
        row; a reference keeps the row. Sends ObjectInfoChanged, ObjectDatabaseIdChanged(true)
        when the row differs from the object's, and the library's sound-changed (an existing
        row was asked for) or sound-added. Database errors pass to the caller as exceptions,
        with the object's identity as before. Edit side; the session and the context's lock
        are held up to the library's notice, which goes out with neither. */
    std::int64_t WriteToDatabase(std::int64_t rowId, const Poco::UUID* uuid) override
    {
        SoundLibrary* library = SoundLibrary::GetInstance();
        DatabaseObjectSupport::ContextLock contextLock(this->GetContext());
        StateScope state(mDatabaseState, DatabaseStateWriting);
        if (library == nullptr || !library->HasDatabase())
            return 0;
        SoundDatabase& database = library->GetSoundDatabase();
        const std::uint64_t stamp = DatabaseObjectSupport::GetWriteTimestamp(this->GetContext());
        const long long oldRowId = mRecord.id();
        Poco::UUID own;
        {
            std::lock_guard<std::mutex> lock(mRecordMutex);
            UuidUtil::CopyFromBytes(mRecord.info().uuid(), own);
        }

        // The lookups run before the record mutex is taken: no statement under it.
        const bool givenUuid = uuid != nullptr && !uuid->isNull();
        long long resolvedRowId = rowId;
        if (rowId == 0 && givenUuid)
            resolvedRowId = DatabaseObjectSupport::GetRowIdForUuid(*uuid);
        Poco::UUID chosen;
        if (givenUuid)
            chosen = *uuid;
        else if (rowId != 0 && uuid == nullptr && !own.isNull())
            chosen = own;
        else
        {
            if (resolvedRowId != 0)
                chosen = database.GetUUID(resolvedRowId);
            if (chosen.isNull())
                chosen = DatabaseObjectSupport::CreateUuid();
        }

        Record previous;
        Record written;
        {
            std::lock_guard<std::mutex> lock(mRecordMutex);
            previous = mRecord;
            mRecord.set_id(resolvedRowId);
            VellProtocolMessage::ObjectInfo& info = *mRecord.mutable_info();
            UuidUtil::CopyToBytes(chosen, *info.mutable_uuid());
            if (resolvedRowId == 0 || (info.created_unix_time() == 0 && stamp != 0))
                info.set_created_unix_time(stamp);
            if (resolvedRowId == 0 || stamp != 0)
            {
                info.set_last_modified_unix_time(stamp);
                info.set_last_accessed_unix_time(stamp);
            }
            const VellProtocolMessage::SoundDatabase::DataType* types = this->GetAssociatedDatabaseTypes();
            mRecord.set_data_type(types != nullptr ? types[0] : VellProtocolMessage::SoundDatabase::DATA_TYPE_UNKNOWN);
            UpdateManagedObjectInfo(info);
            written = mRecord;
        }

        long long newRowId = 0;
        bool stored = false;
        // The file replaces the old one only once it is on disk and the row change is kept (a
        // failed commit leaves both as they were).
        DatabaseObjectSupport::FilePlacement placement;
        try
        {
            DatabaseObjectSupport::RowWriteScope scope(database);
            database.WriteRecord(written);
            newRowId = written.id();
            if (newRowId == 0)
            {
                auto sessionLock = database.GetSession().Lock();
                newRowId = database.GetLastInsertID();
            }
            stored = this->WriteToFile(library->GetFilePathForUuid(chosen).toString(), &written.info()) &&
                     scope.CommitWithFile(placement);
        }
        catch (...)
        {
            RestoreRecord(previous);
            throw;
        }
        if (!stored)
        {
            RestoreRecord(previous);
            return 0;
        }
        {
            std::lock_guard<std::mutex> lock(mRecordMutex);
            mRecord.set_id(newRowId);
        }
        this->NotifyObjectInfoChanged();

        if (newRowId != oldRowId)
        {
            if (!IsDatabaseReference())
            {
                mCopiedFromRowId = newRowId;
                mCopiedFromUuid = chosen;
                std::lock_guard<std::mutex> lock(mRecordMutex);
                mRecord.set_id(0);
                mRecord.mutable_info()->clear_uuid();
            }
            HandleDatabaseIdChanged(oldRowId, newRowId);
            this->NotifyObjectDatabaseIdChanged(true);
        }
        // The library's notice goes out with no lock held, as after an import: its listeners
        // read rows and take their own locks (a reference of this row reloads it). The state
        // stays "writing" until the end, so this object ignores the notice.
        contextLock.Unlock();
        if (resolvedRowId != 0)
            library->NotifySoundChanged(newRowId);
        else
            library->NotifySoundAdded(newRowId);
        JoinLibraryListeners(library);
        return newRowId;
    }

    /** A user action (change type 0) performs CreateCopyFromDatabaseAction through the undo
        manager (undo reads the state from before back); any other change type loads the row
        with the sub-rate processing paused, taking the row's identity when it is the
        object's own row. Whether the object's data was read. Edit side. */
    bool CopyFromDatabase(std::int64_t rowId, ChangeType changeType) override
    {
        if (changeType == Object::UserAction)
        {
            UndoManagerBase* manager = this->GetUndoManager();
            UndoableAction* action = CreateCopyFromDatabaseAction(rowId);
            if (manager == nullptr)
            {
                delete action;
                return false;
            }
            return manager->Perform(action, "");
        }
        bool result = false;
        this->PauseSubrateWhileRunningTask([&] { result = LoadFromDatabase(rowId, rowId == mRecord.id()); });
        return result;
    }

    // --- new operations --------------------------------------------------------------------
    /** Fills in what the class manages itself while a write prepares the record; called with
        the record mutex held: an override must not take it, notify or touch the database. */
    virtual void UpdateManagedObjectInfo(VellProtocolMessage::ObjectInfo&) {}
    /** Whether the object is the row itself rather than a copy of it. */
    virtual bool IsDatabaseReference() const { return false; }
    /** Sets the row id only. */
    virtual void SetDatabaseRowId(long long rowId)
    {
        std::lock_guard<std::mutex> lock(mRecordMutex);
        mRecord.set_id(rowId);
    }

    /** Reads the row and the object's data. With adoptRow the object takes the row's id and
        UUID; without, it keeps its own, and a row other than its copied-from row becomes the
        copied-from pair (ObjectDatabaseIdChanged(false) once the data was read). The name of
        the row wins over the file's. A row without its own file whose UUID is a maker UUID is
        read from its entry of the collection file. False when the row is missing, or its data
        cannot be found or read (the row's ObjectInfo stays). Edit side. */
    virtual bool LoadFromDatabase(long long rowId, bool adoptRow)
    {
        StateScope state(mDatabaseState, DatabaseStateLoading);
        SoundLibrary* library = SoundLibrary::GetInstance();
        if (library == nullptr || !library->HasDatabase())
            return false;
        Record row;
        Poco::UUID rowUuid;
        // The row is read and its own file opened while no writer of any process is between
        // its commit and its renames, so the file is the one the row describes; it is read
        // from the open file afterwards, whatever is renamed over its place meanwhile.
        CodedStreamInput input;
        bool opened = false;
        {
            auto session = library->GetSoundDatabase().GetSession().Lock();
            SoundLibrary::PublishLock published;
            if (!library->WaitForPublishedFiles(published) || !ReadRow(rowId, row))
                return false;
            UuidUtil::CopyFromBytes(row.info().uuid(), rowUuid);
            const std::string path = library->GetFilePathForUuid(rowUuid).toString();
            opened = IsFile(path) && input.Open(path);
        }
        std::string rowName = row.info().name();
        bool copiedFromChanged = false;
        {
            std::lock_guard<std::mutex> lock(mRecordMutex);
            std::string ownUuid = mRecord.info().uuid();
            const long long ownRowId = mRecord.id();
            mRecord = std::move(row);
            if (!adoptRow)
            {
                mRecord.mutable_info()->set_uuid(std::move(ownUuid));
                mRecord.set_id(ownRowId);
                if (rowId != mCopiedFromRowId.load())
                {
                    mCopiedFromUuid = rowUuid;
                    mCopiedFromRowId = rowId;
                    copiedFromChanged = true;
                }
            }
        }
        this->NotifyObjectInfoChanged();
        JoinLibraryListeners(library);

        bool read = false;
        if (opened)
        {
            read = this->ReadFromStream(input, nullptr);
            if (read)
            {
                {
                    std::lock_guard<std::mutex> lock(mRecordMutex);
                    mRecord.mutable_info()->set_name(rowName);
                }
                UpdateChildNameValue();
            }
        }
        else
        {
            Poco::UUID collection;
            int entry = 0;
            if (DatabaseObjectSupport::GetCollectionEntry(rowUuid, collection, entry))
            {
                const std::string collectionPath = library->GetFilePathForUuid(collection).toString();
                read = IsFile(collectionPath) && this->ReadFromCollectionFile(collectionPath, 0, entry, nullptr);
            }
        }
        if (read && copiedFromChanged)
        {
            DatabaseObjectSupport::ContextLock contextLock(this->GetContext());
            this->NotifyObjectDatabaseIdChanged(false);
        }
        return read;
    }

    /** Hook of WriteToDatabase when the written row differs from the object's; nothing here. */
    virtual void HandleDatabaseIdChanged(long long /*oldRowId*/, long long /*newRowId*/) {}

    /** A new undoable copy of the row into this object, owned by the caller. */
    virtual UndoableAction* CreateCopyFromDatabaseAction(long long rowId)
    {
        return new CopyFromDatabaseAction(*this, rowId);
    }

    /** For a reference that has joined the library (and is not writing): when the set holds
        its row, reloads its ObjectInfo, sets the "Name" child and sends ObjectInfoChanged.
        Called on the thread that changed the rows; with a context the reload is queued for
        its edit thread (once while one is waiting), since the edit side reads the info, UUID
        and "Name" child without a lock. Without a context it runs here. */
    void SoundLibrarySoundChanged(SoundLibraryBase*, const SparseSet<long long>& rows) override
    {
        if (mDatabaseState.load() == DatabaseStateWriting || !mIsLibraryListener.load() || !IsDatabaseReference())
            return;
        long long rowId = 0;
        {
            std::lock_guard<std::mutex> lock(mRecordMutex);
            rowId = mRecord.id();
        }
        if (rowId == 0 || !rows.Contains(rowId))
            return;
        Context* context = this->GetContext();
        if (context == nullptr)
        {
            ReloadObjectInfo(rowId);
            return;
        }
        if (mReloadQueued.exchange(true))
            return; // the waiting reload reads the row as it is when it runs
        // The waiting reload may stand for notices of a row the reference has moved to since:
        // it reloads the row the reference has when it runs.
        const bool queued = context->GetEditTransactionFifo()->AddWriteTransactionForObjectID(
            this->GetObjectID(), [this] {
                mReloadQueued = false;
                const long long current = GetDatabaseRowId();
                if (current != 0)
                    ReloadObjectInfo(current);
            });
        if (!queued)
            mReloadQueued = false;
    }

    // --- non-virtual members ---------------------------------------------------------------
    /** A copy of the ObjectInfo taken under the record mutex. While GetObjectInfo has not yet
        mirrored the copied-from row, the copy holds that row's info as the mirror would (the
        record itself is left to the edit side). Any thread. */
    VellProtocolMessage::ObjectInfo GetObjectInfoCopy() const
    {
        const bool mirrorPending = IsMirrorPending();
        VellProtocolMessage::ObjectInfo copy;
        {
            std::lock_guard<std::mutex> lock(mRecordMutex);
            copy = mRecord.info();
        }
        if (mirrorPending)
        {
            VellProtocolMessage::ObjectInfo row;
            if (ReadRowInfo(mCopiedFromRowId.load(), row))
            {
                row.set_uuid(copy.uuid());
                copy.Swap(&row);
            }
        }
        return copy;
    }

    /** Sets the "Name" child, when there is one, to info.name as an internal change applied at
        once. */
    void UpdateChildNameValue()
    {
        Object* child = this->GetMutableChildObject("Name");
        if (child == nullptr)
            return;
        std::string name;
        {
            std::lock_guard<std::mutex> lock(mRecordMutex);
            name = mRecord.info().name();
        }
        child->SetValue(ParameterValue(name), Object::InternalImmediate);
    }

    /** Takes the ObjectInfo of the row (keeping the object's own UUID); nothing when the row
        does not exist. No notification. */
    void LoadObjectInfo(long long rowId) const
    {
        VellProtocolMessage::ObjectInfo info;
        if (!ReadRowInfo(rowId, info))
            return;
        std::lock_guard<std::mutex> lock(mRecordMutex);
        std::string ownUuid = mRecord.info().uuid();
        mRecord.mutable_info()->Swap(&info);
        mRecord.mutable_info()->set_uuid(std::move(ownUuid));
    }

    /** An ordinary object with a copied-from row that has not joined the library yet mirrors
        that row's ObjectInfo and joins. Edit side (it changes the record GetObjectInfo
        points into). */
    void LoadObjectInfoIfNecessary() const
    {
        if (!IsMirrorPending())
            return;
        LoadObjectInfo(mCopiedFromRowId.load());
        JoinLibraryListeners(SoundLibrary::GetInstance());
    }

    /** For Store: with a copied-from row, writes its UUID's 16 bytes into the field (cleared
        for the null UUID); without one the field stays as it is. */
    void StoreCopiedFromUuid(std::string& field) const
    {
        if (mCopiedFromRowId.load() != 0)
            UuidUtil::CopyToBytesIfNotNull(mCopiedFromUuid, field);
    }

    /** For Recall (nothing while loading from the database): a 16-byte field becomes the
        copied-from UUID and the row holding it (0 when none), anything else clears the pair.
        ObjectDatabaseIdChanged(false) when the copied-from row changed. Edit side. */
    void RecallCopiedFromUuid(const std::string& field)
    {
        if (mDatabaseState.load() == DatabaseStateLoading)
            return;
        const long long previous = mCopiedFromRowId.load();
        if (field.size() == 16)
        {
            UuidUtil::CopyFromBytes(field, mCopiedFromUuid);
            mCopiedFromRowId = DatabaseObjectSupport::GetRowIdForUuid(mCopiedFromUuid);
        }
        else
        {
            mCopiedFromUuid = Poco::UUID::null();
            mCopiedFromRowId = 0;
        }
        if (mCopiedFromRowId.load() != previous)
        {
            DatabaseObjectSupport::ContextLock contextLock(this->GetContext());
            this->NotifyObjectDatabaseIdChanged(false);
        }
    }

protected:
    /** T's handling first; then a change of the child named exactly "Name" becomes info.name
        (its text; any other kind of value: empty) and ObjectInfoChanged. */
    void HandleChildValueChanged(Object* child, ChangeType changeType) override
    {
        T::HandleChildValueChanged(child, changeType);
        if (child == nullptr || std::strcmp(child->GetName(), "Name") != 0)
            return;
        const ParameterValue value = child->GetValue();
        {
            std::lock_guard<std::mutex> lock(mRecordMutex);
            mRecord.mutable_info()->set_name(value.IsString() ? value.GetString() : std::string());
        }
        this->NotifyObjectInfoChanged();
    }

private:
    /** Sets the state for a scope and puts the previous one back on every way out. */
    class StateScope
    {
    public:
        StateScope(std::atomic<int>& state, int value) : mState(state), mPrevious(state.exchange(value)) {}
        ~StateScope() { mState.store(mPrevious); }
        StateScope(const StateScope&) = delete;
        StateScope& operator=(const StateScope&) = delete;

    private:
        std::atomic<int>& mState;
        int mPrevious;
    };

    static bool IsFile(const std::string& path)
    {
        try
        {
            Poco::File file(path);
            return file.exists() && file.isFile();
        }
        catch (const Poco::Exception&)
        {
            return false;
        }
    }

    void RestoreRecord(const Record& previous)
    {
        std::lock_guard<std::mutex> lock(mRecordMutex);
        mRecord = previous;
    }

    bool IsMirrorPending() const
    {
        return !IsDatabaseReference() && mCopiedFromRowId.load() != 0 && !mIsLibraryListener.load();
    }

    /** The row; false when there is no such row or no library with a database. */
    static bool ReadRow(long long rowId, Record& row)
    {
        SoundLibrary* library = SoundLibrary::GetInstance();
        return library != nullptr && library->HasDatabase() &&
               library->GetSoundDatabase().ReadRecordWithKey(VellProtocolMessage::SoundDatabase::COLUMN_ID, rowId, row);
    }

    /** The ObjectInfo of the row; false as ReadRow. */
    static bool ReadRowInfo(long long rowId, VellProtocolMessage::ObjectInfo& info)
    {
        Record row;
        if (!ReadRow(rowId, row))
            return false;
        info.Swap(row.mutable_info());
        return true;
    }

    /** The reference's reload: its row's ObjectInfo, the "Name" child, ObjectInfoChanged. */
    void ReloadObjectInfo(long long rowId)
    {
        LoadObjectInfo(rowId);
        UpdateChildNameValue();
        this->NotifyObjectInfoChanged();
    }

    void JoinLibraryListeners(SoundLibrary* library) const
    {
        if (library == nullptr || mIsLibraryListener.exchange(true))
            return;
        library->mListeners.Add(const_cast<DatabaseObject*>(this));
    }

    mutable Record mRecord;
    Poco::UUID mCopiedFromUuid;
    std::atomic<long long> mCopiedFromRowId{0};
    mutable std::atomic<bool> mIsLibraryListener{false};
    std::atomic<int> mDatabaseState{DatabaseStateIdle};
    std::atomic<bool> mReloadQueued{false}; ///< a reference's reload waits in the edit queue
    mutable std::mutex mRecordMutex;
};
} // namespace Calliven
