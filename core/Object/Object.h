// Calliven::Object: the abstract node of the platform's object tree.
//
// An object has a name, a parent, a 64-bit id, children by index, name or "|"-separated
// path, at most one value seen through its parameter descriptor, and listeners. This class
// holds what every kind of object shares: the listener interface and its notification
// rules, child and path lookups, and the value helpers built on the descriptor. The engine
// side implements the abstract operations in ServerObject.
#pragma once

#include "Storage/StorableObjectBase.h"

#include <Poco/UUID.h>
#include <boost/intrusive_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace VellProtocolMessage
{
namespace SoundDatabase
{
enum DataType : int;
}
} // namespace VellProtocolMessage

namespace Calliven
{
class Object;
class ParameterDescriptor;
class ParameterValue;
class UndoManagerBase;

void intrusive_ptr_add_ref(Object* object);
void intrusive_ptr_release(Object* object);

class Object : public StorableObjectBase
{
public:
    /** Where a change comes from. Operations treat any other value as InternalImmediate. */
    enum ChangeType
    {
        UserAction = 0,        ///< a user's edit: recorded for undo where the object allows it
        Internal = 1,          ///< an internal change that may be smoothed
        InternalImmediate = 2, ///< an internal change applied at once
    };

    /** Observer of one object. Every call runs synchronously on the thread that made the
        change, with no lock of the object held; each does nothing by default. */
    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void ObjectDeleted(Object*) {}
        virtual void ObjectEnablementChanged(Object*) {}
        virtual void ObjectRenamed(Object*) {}
        virtual void ObjectValueAboutToChange(Object*) {}
        virtual void ObjectValueChanged(Object*, ChangeType) {}
        virtual void ObjectValueDescriptorReassigned(Object*) {}
        virtual void ObjectInfoChanged(Object*) {}
        virtual void ObjectDatabaseIdChanged(Object*, bool /*changedByWrite*/) {}
        virtual void ObjectRecallStarted(Object*) {}
        virtual void ObjectRecallCompleted(Object*) {}
        virtual void ChildAboutToChange(Object* /*parent*/, int /*index*/, Object* /*child*/) {}
        virtual void ChildChanged(Object* /*parent*/, int /*index*/, Object* /*oldChild*/) {}
        virtual void ChildAdded(Object* /*parent*/, int /*index*/, int /*count*/) {}
        virtual void ChildRemoved(Object* /*parent*/, int /*index*/, int /*count*/) {}
        virtual void ChildRearranged(Object* /*parent*/, const std::vector<int>& /*newPositions*/) {}
    };

    Object() = default;
    ~Object() override;

    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    // --- identity ------------------------------------------------------------------------
    virtual bool IsInitialized() const = 0;
    virtual std::uint64_t GetObjectID() const { return mObjectID; }
    /** Stores the name without notification; the text is copied. */
    virtual void SetNameInternal(const char* name) = 0;
    virtual const char* GetName() const = 0;
    /** The parent's full path, "|" and the name (see ServerObject). */
    virtual std::string GetFullPath() const = 0;
    /** The location for messages to users, relative to an ancestor (null: the root). */
    virtual std::string GetHumanReadableRelativeLocation(const Object* relativeTo) const = 0;
    virtual Object* GetParentObject() const { return mParent; }
    /** Sets the parent pointer only; the parent's child list is not touched. */
    void SetParentObject(Object* parent) { mParent = parent; }
    /** Whether the object is a ServerObject (set by its constructor): lets a child reach its
        parent as one without a dynamic_cast on every walk up the tree. */
    bool IsServerObject() const { return mIsServerObject; }

    // --- database identity ----------------------------------------------------------------
    /** Null, or the sound-database record types the object refers to, ended by 0. */
    virtual const VellProtocolMessage::SoundDatabase::DataType* GetAssociatedDatabaseTypes() const = 0;
    virtual Poco::UUID GetDatabaseUuid() const = 0;
    virtual std::int64_t GetDatabaseRowId() const { return 0; }
    virtual Poco::UUID GetCopiedFromDatabaseUuid() const { return Poco::UUID::null(); }
    virtual std::int64_t GetCopiedFromDatabaseRowId() const { return 0; }
    virtual void SetCopiedFromUuid(Poco::UUID) {}
    /** Writes the object to the sound database; the row id written, 0 when nothing was. */
    virtual std::int64_t WriteToDatabase(std::int64_t rowId, const Poco::UUID* uuid) = 0;
    virtual bool CopyFromDatabase(std::int64_t rowId, ChangeType changeType) = 0;
    virtual boost::intrusive_ptr<Object> ResolveAlias();

    // --- children ---------------------------------------------------------------------------
    virtual int GetNumChildObjects() const = 0;
    /** The child at the index, or null outside 0 .. count - 1. */
    virtual Object* GetMutableChildObject(int index) const = 0;
    /** The first child (in order) whose name equals the text byte for byte, or null. */
    virtual Object* GetMutableChildObject(const char* name) const;
    /** Walks a "|"-separated path (".." is the parent; empty parts are skipped); null as soon
        as a step fails; the empty path gives this object. */
    virtual Object* GetMutableChildObjectByPath(const char* path) const;
    virtual int GetIndexOfChildObject(const Object* child) const;
    virtual int GetIndexOfChildObject(const char* name) const;
    virtual bool HasDynamicChildren() const = 0;
    virtual bool CanCreateChild() const { return false; }
    virtual std::string GetChildStorageTypeName() const = 0;
    virtual bool CanCreateType(const std::string& typeName) const = 0;
    /** Creates children at the index (below 0 or past the end: at the end); returns how
        many were created. */
    virtual int CreateChildObjectsAt(int index, int count, ChangeType changeType) = 0;
    virtual bool DeleteChildObjects(int index, int count, ChangeType changeType) = 0;
    /** Entry i of the order is the new position of the child now at position i. */
    virtual void RearrangeChildObjects(const std::vector<int>& order, ChangeType changeType) = 0;

    // --- handles ----------------------------------------------------------------------------
    virtual void AddObjectReference() {}
    virtual void ReleaseObjectReference() {}
    virtual int GetObjectReferenceCount() const { return 0; }

    // --- value ------------------------------------------------------------------------------
    virtual const ParameterDescriptor* GetParameterDescriptor() const = 0;
    virtual bool HasValue() const = 0;
    virtual ParameterValue GetValue() const = 0;
    virtual void SetValue(const ParameterValue& value, ChangeType changeType) = 0;
    virtual void SetValueByRelativeSteps(int steps, bool coarse, ChangeType changeType) = 0;
    virtual void SuggestValue(const ParameterValue& value) = 0;
    virtual bool IsValueEditable() const = 0;
    virtual bool UndoableReadFromBuffer(const std::string& buffer) = 0;
    virtual bool UndoableRecallDefaultSettings() = 0;
    virtual void CollectModulationTargets(std::vector<boost::intrusive_ptr<Object>>& targets) const = 0;
    virtual std::string ConvertValueToText(const ParameterValue& value) const = 0;

    // --- listeners --------------------------------------------------------------------------
    /** Adds the listener unless it is already there; allowed during a notification (it is
        not called by a notification already running). Any thread. */
    virtual void AddListener(Listener* listener) const;
    /** Removes the listener; during any notification of the same context its entry is only
        cleared and the list compacted when the outermost notification ends. Any thread. */
    virtual void RemoveListener(Listener* listener) const;

    virtual UndoManagerBase* GetUndoManager() const = 0;

    // --- non-virtual helpers -----------------------------------------------------------------
    /** Stores the name and sends ObjectRenamed, unless it equals the current name. */
    void SetName(const char* name);
    Object* FindStorableAncestor();
    /** True when other is on the parent chain (an object is not its own descendant). */
    bool IsDescendantOf(const Object* other) const;
    bool HasValidDatabaseUuid() const;
    /** Removes count children from index (the end is clamped); false, sending nothing, for
        index < 0, count < 1 or index past the end. */
    bool RemoveChildObject(int index, int count, bool deleteChildren);
    /** Creates or deletes children at the end until there are n, as internal changes. */
    void SetNumChildObjects(int n);

    void SetValueFromStorage(const ParameterValue& stored);
    ParameterValue GetValueForStorage() const;
    ParameterValue GetMinValue() const;
    ParameterValue GetMaxValue() const;
    bool IsValidValue(const ParameterValue& value) const;
    bool CanModulateValue() const;
    /** The value's text with the descriptor's unit: "%" follows directly, any other unit
        after a space, an empty unit adds nothing. */
    std::string ConvertValueToTextWithUnit(const ParameterValue& value) const;
    std::string ValueToString(bool withUnit) const;

    bool IsEnabled() const { return mEnabled; }
    bool ShouldNotifyGlobalListener() const { return mNotifyGlobalListener; }
    void SetShouldNotifyGlobalListener(bool notify) { mNotifyGlobalListener = notify; }

    void RemoveAllListeners() const;
    /** Takes this object and its descendants off the given listener clean-up list, under
        the mutex that guards it (their cleared entries stay until they are next removed or
        added). For an object about to leave its context, so that the context never compacts
        it after it is gone. */
    void LeaveListenerCleanupOfSubtree(std::mutex& listenersMutex, std::set<const Object*>& waiting) const;
    /** Number of listener entries (cleared ones included until compaction). Any thread. */
    int GetNumListenerEntries() const;

    void NotifyObjectDeleted();
    void NotifyObjectEnablementChanged();
    void NotifyObjectRenamed();
    void NotifyObjectValueAboutToChange();
    void NotifyObjectValueChanged(ChangeType changeType);
    void NotifyObjectValueDescriptorReassigned();
    void NotifyObjectInfoChanged();
    void NotifyObjectDatabaseIdChanged(bool changedByWrite);
    void NotifyObjectRecallStarted();
    void NotifyObjectRecallCompleted();
    void NotifyChildAboutToChange(int index, Object* child);
    void NotifyChildChanged(int index, Object* oldChild);
    void NotifyChildAdded(int index, int count);
    void NotifyChildRemoved(int index, int count);
    void NotifyChildRearranged(const std::vector<int>& order);

    /** Names left out of human-readable locations: "Object" and "Filter Matrix". */
    static bool ShouldIgnoreForHumanReadableLocation(const char* name);
    /** ": " */
    static const std::string& GetSeparatorForHumanReadableLocation();

protected:
    virtual void SetValueInternal(ParameterValue& value, ChangeType changeType) = 0;
    /** Hook: the parent may adjust a child's new value before it is stored. */
    virtual void HandleChildValueAboutToChange(Object* /*child*/, ParameterValue& /*newValue*/) {}
    virtual void HandleChildValueChanged(Object* /*child*/, ChangeType /*changeType*/) {}
    virtual void HandleChildAdded(int /*index*/, int /*count*/) {}
    virtual void HandleChildAboutToBeRemoved(int /*index*/, int /*count*/) {}
    virtual void HandleChildRemoved(int /*index*/, int /*count*/) {}
    virtual void HandleChildRearranged(const std::vector<int>& /*order*/) {}
    virtual void SetParameterValueInternal(const ParameterValue& value) = 0;
    virtual Object* GetChildObjectUnchecked(int index) const = 0;
    virtual void DoRemoveChildObject(int index, int count, bool deleteChildren) = 0;

    /** Listener state shared by every object of one engine context: the mutex guarding the
        listener vectors, the number of notifications under way (guarded by it) and the
        objects whose vectors hold removed entries until the last of them ends. */
    struct ListenerState
    {
        std::mutex& mutex;
        int& numActiveNotifications;
        std::set<const Object*>& waiting;
    };
    /** The state this object uses now; it changes when the object moves to or from a
        context, so a notification takes it once and keeps it to the end. */
    virtual ListenerState GetListenerState() const = 0;
    virtual Listener* GetGlobalListener() const = 0;
    std::mutex& GetListenersMutex() const { return GetListenerState().mutex; }
    /** Guarded by the listeners mutex. */
    int GetNumActiveNotifications() const { return GetListenerState().numActiveNotifications; }
    std::set<const Object*>& GetObjectsWaitingForListenerCleanup() const { return GetListenerState().waiting; }

    /** Parent's HandleChildValueAboutToChange, then ObjectValueAboutToChange. */
    void PreSetValue(ParameterValue& newValue);
    /** Parent's HandleChildValueChanged, then ObjectValueChanged. */
    void PostSetValue(ChangeType changeType);

    /** For destructors: sends ObjectDeleted, drops all listeners and leaves the clean-up
        set, so that no later compaction touches this object. */
    void HandleObjectDestruction();

    bool mNotifyGlobalListener = false;
    bool mEnabled = true;
    bool mIsServerObject = false;
    Object* mParent = nullptr;
    std::uint64_t mObjectID = 0;

private:
    template <typename Call>
    void Notify(const Call& call);
    /** Ends a notification begun in state (lock holds its mutex and is released here). */
    void EndNotification(const ListenerState& state, std::unique_lock<std::mutex>& lock);
    /** Removes the entries left empty by deferred removals. Under the listeners mutex. */
    void CompactListeners() const;

    mutable std::vector<Listener*>* mListeners = nullptr;
    /** Notifications of this object under way: removals from its vector wait while any runs
        (its state may change meanwhile, when a listener detaches the object). */
    std::atomic<int> mNumOwnNotifications{0};
    /** Set when a removal left an empty entry; cleared by the compaction. */
    mutable std::atomic<bool> mHasDeferredRemovals{false};
};
} // namespace Calliven
