// Calliven::ServerObject: the engine-side object every engine, sound and database object
// derives from.
//
// It takes a process-wide id from CurrentObjectMap, keeps a copy of its name, and keeps its
// children in a vector that is only ever replaced whole, so the sub-rate thread can read it
// while the edit side changes the tree: the swap runs on the sub-rate thread between two
// ticks (at once while no sub-rate thread runs, inside the editing thread's pause of the
// subtree, or where no tick reaches the list), and only then are the old vector and the children removed with it freed, on the
// editing thread. It reaches its engine context, undo manager and the
// sub-rate decisions through its parent; a root with a context overrides GetContext.
// A server object detaches its children when destroyed; it does not delete them.
#pragma once

#include "Object/Object.h"

#include <atomic>
#include <functional>
#include <mutex>

namespace Calliven
{
class Context;
class ModulationContext;
class ModulationSourceData;
class ParameterBase;
class UndoableAction;

class ServerObject : public Object
{
public:
    /** Whether a registered parameter starts enabled for the user. */
    enum Enablement
    {
        Disabled = 0,
        Enabled = 1,
    };

    /** A root or detached object with a copy of the name (null counts as ""). Takes a
        fresh id. */
    explicit ServerObject(const char* name);
    /** Frees the id, detaches the children (without deleting them), leaves the parent and
        sends ObjectDeleted. Edit side. */
    ~ServerObject() override;

    // --- Object ------------------------------------------------------------------------------
    bool IsInitialized() const override { return mParent != nullptr; }
    void SetNameInternal(const char* name) override;
    const char* GetName() const override { return mName.c_str(); }
    std::string GetFullPath() const override;
    std::string GetHumanReadableRelativeLocation(const Object* relativeTo) const override;
    const VellProtocolMessage::SoundDatabase::DataType* GetAssociatedDatabaseTypes() const override { return nullptr; }
    Poco::UUID GetDatabaseUuid() const override { return Poco::UUID::null(); }
    std::int64_t GetDatabaseRowId() const override { return 0; }
    std::int64_t WriteToDatabase(std::int64_t, const Poco::UUID*) override { return 0; }
    bool CopyFromDatabase(std::int64_t, ChangeType) override { return false; }
    int GetNumChildObjects() const override;
    Object* GetMutableChildObject(int index) const override;
    using Object::GetMutableChildObject;
    bool HasDynamicChildren() const override { return false; }
    bool CanCreateChild() const override { return false; }
    std::string GetChildStorageTypeName() const override { return {}; }
    bool CanCreateType(const std::string& typeName) const override { return typeName == GetChildStorageTypeName(); }
    int CreateChildObjectsAt(int index, int count, ChangeType changeType) override;
    bool DeleteChildObjects(int index, int count, ChangeType changeType) override;
    void RearrangeChildObjects(const std::vector<int>& order, ChangeType changeType) override;
    const ParameterDescriptor* GetParameterDescriptor() const override;
    bool HasValue() const override;
    ParameterValue GetValue() const override;
    void SetValue(const ParameterValue& value, ChangeType changeType) override;
    void SetValueByRelativeSteps(int steps, bool coarse, ChangeType changeType) override;
    void SuggestValue(const ParameterValue& value) override;
    bool IsValueEditable() const override { return true; }
    bool UndoableReadFromBuffer(const std::string& buffer) override;
    bool UndoableRecallDefaultSettings() override;
    void CollectModulationTargets(std::vector<boost::intrusive_ptr<Object>>& targets) const override;
    std::string ConvertValueToText(const ParameterValue& value) const override;
    /** The parent's manager; without parent the shared no-history default manager. */
    UndoManagerBase* GetUndoManager() const override;

    // --- new operations ----------------------------------------------------------------------
    /** The engine context: the parent's, null without parent (a root overrides this). */
    virtual Context* GetContext() const;
    /** For every child of the source: the own child of the same name takes over its values. */
    virtual void TransferParameterValuesWithModulations(const Object* source);
    /** Called on the sub-rate thread for each child added while the object is sounding. */
    virtual void ActivateNewlyAddedChild(int /*index*/) {}
    /** Whether ActivateNewlyAddedChild does anything: an object whose children need no
        activation spares the sub-rate round trip of each child it adds. */
    virtual bool ActivatesNewlyAddedChildren() const { return true; }
    /** Builds and inserts count children at the index; returns how many (0 here). */
    virtual int DoCreateChildObjects(int /*index*/, int /*count*/) { return 0; }
    virtual void DoSuggestValue(const ParameterValue& /*value*/) {}
    virtual void HandleChildValueSuggested(Object* /*child*/, ParameterValue& /*value*/) {}
    virtual bool IsSynthesisParameter() const { return false; }
    virtual ServerObject* FindParentPatch();
    virtual ServerObject* FindParentPerformance();
    virtual const ServerObject* FindParentPerformance() const;
    virtual void UpdateShouldManagePcmReferenceCounts();
    /** Runs the task on the calling thread while the object's sub-rate processing is paused;
        without a parent that pauses, runs it at once. Edit side. */
    virtual void PauseSubrateWhileRunningTask(const std::function<void()>& task);
    virtual bool IsSounding() const;
    /** Whether a sub-rate tick may walk this object's child lists: the root's answer, yes
        unless a root says its tree is never read there (its lists are then swapped at once,
        without waiting for a tick). Edit side. */
    virtual bool IsWalkedBySubrate() const;
    /** Whether a tick may walk this object's child list: neither it nor a parent is being
        deleted, and the root's tree is walked. Edit side. */
    bool CanSubrateReachChildList() const;
    /** Called just before deleting an object its parent has already let go of (that swap
        waited for the tick): from then on its lists and those below it change at once, so
        members leaving it in its destructors do not each wait for a tick. Edit side. */
    void BeginDeletionOutOfTree();
    virtual bool CanPerformEditWithoutPausingSubrate() const;
    virtual void HandleChildSubratePauseCountChange(int delta);
    virtual ModulationContext* GetModulationContext() const;
    /** The control position (0 to 1) of a child's value with its modulations for one voice
        lane (0..3) of the data: an integer child through its descriptor, any other child
        the position of its plain value (0 without a descriptor). Sub-rate thread. */
    virtual float GetChildValueWithModulationsAsControlPosition(const Object* child, const ModulationSourceData* data,
                                                                int lane) const;

    // Undo-action factories; the actions are filed in the object's undo manager.
    virtual UndoableAction* CreateValueChangeAction(const ParameterValue& value);
    virtual UndoableAction* CreateChildCreateAction(int index, int count);
    virtual UndoableAction* CreateChildDeleteAction(int index, int count);
    virtual UndoableAction* CreateReadFromBufferAction(const std::string& buffer);
    virtual UndoableAction* CreateRecallDefaultSettingsAction();

    /** Inserts existing objects at the index (below 0 or past the end: appended), makes
        this object their parent, installs the new child list sub-rate-safely, then
        HandleChildAdded and ChildAdded with the index used. Returns true. Edit side. */
    bool AddChildObjects(Object** children, int count, int index);
    bool AddChildObject(Object* child, int index = -1) { return AddChildObjects(&child, 1, index); }

    /** Appends an initialised member parameter as the last child. */
    bool RegisterParameter(ParameterBase& parameter);
    /** Gives a member parameter its name, descriptor, initial value and enablement, then
        appends it as the last child. The owner's destructor detaches it. */
    bool RegisterParameter(ParameterBase& parameter, const char* name, const ParameterDescriptor* descriptor,
                           const ParameterValue& initial, Enablement enablement);

    /** Stores the enablement and sends ObjectEnablementChanged when it changed. */
    void SetEnabled(bool enabled);

    /** Clips the value with the descriptor; true (writing the clipped value back) only when
        it is valid and differs from the current value. */
    bool ClampAndCheckNewValue(ParameterValue& value) const;

    /** Queues SetValue(value, changeType) for the context's edit thread unless the value is
        the current one. Without a context there is no edit thread to queue for, and the
        change is refused (nothing happens): it is never run on the calling thread. Any
        thread. */
    void SetValueAsEditTransaction(const ParameterValue& value, ChangeType changeType);

    // --- values and defaults (ServerObjectValues.cpp) ---------------------------------------
    bool HasDefaultSettings() const override;
    /** Storable objects only: writes the object without metadata as the user defaults file
        of its storage type and loads it into the defaults manager. An image larger than a
        defaults file may be (DefaultsManager::kMaxDefaultsFileBytes) or holding an item no
        reader takes is refused before anything is written, so the file there stays. False,
        with the cause as StorableObjectBase's last write error, when it is refused, the write
        fails or the load of the written file fails. Edit side. */
    bool WriteAsDefaults() const override;
    bool RecallDefaultSettings() override { return DoRecallDefaultSettings(); }
    /** Storable objects only: reads the defaults image held for the storage type; false
        when none is held. Edit side. */
    virtual bool DoRecallDefaultSettings();
    /** Smoother hook: stores the value without any notification. Sub-rate thread. */
    void SetInterimValueFromSmoother(int value);
    /** Smoother hook: the value change has ended (PostSetValue). Edit thread. */
    void NotifySmootherReachedTargetValue(ChangeType changeType);
    /** Stops the smoothers of this object's descendants on the context's sub-rate thread and
        waits; nothing without context or when no smoother runs. Edit side. */
    void CancelSmoothersForDescendants(Context* context, bool applyTarget) const;

    /** Stops the smoothing of this object and of everything below it, on the context's
        sub-rate thread, and waits; nothing without context or when no smoother runs. Call
        before deleting an attached object by other means than its parent's
        RemoveChildObject/DeleteChildObjects (which do it). Edit side. */
    void CancelSmoothingOfSubtree() const;

    /** Withdraws this object and everything below it from the edit tasks (they stay in the
        object map until their destructors), so that no queued edit task for one of them
        starts any more, and waits for such a task that already
        runs (and for the sub-rate work it waits for). Call right before deleting an attached
        object by other means than its parent's RemoveChildObject/DeleteChildObjects (which
        do it). Edit side, not the sub-rate thread. */
    void FinishQueuedWorkOfSubtree();
    /** Whether FinishQueuedWorkOfSubtree has withdrawn the object: it is being deleted and no
        edit task for it starts any more. It stays in the object map until its destructor, so
        that the objects deleted with it still find it to let go of it. Read under the map's
        lock. */
    bool IsWithdrawnFromEditTasks() const { return mWithdrawnFromEditTasks.load(std::memory_order_acquire); }

    /** The smoother's queue entry that refers to this object; cleared by the destructor. */
    void SetPendingSmootherEntry(ServerObject** entry) { mPendingSmootherEntry = entry; }
    ServerObject** GetPendingSmootherEntry() const { return mPendingSmootherEntry; }
    /** Held by the destructor while the object is taken apart. */
    std::mutex& GetMutex() const { return mMutex; }

protected:
    // --- Object ------------------------------------------------------------------------------
    void SetValueInternal(ParameterValue& value, ChangeType changeType) override;
    void SetParameterValueInternal(const ParameterValue&) override {}
    Object* GetChildObjectUnchecked(int index) const override;
    void DoRemoveChildObject(int index, int count, bool deleteChildren) override;
    ListenerState GetListenerState() const override;
    Listener* GetGlobalListener() const override;

    /** Installs the list on the sub-rate thread between two ticks and waits (at once while
        no sub-rate thread runs, inside the calling thread's pause of this subtree, where no
        tick reaches the list (CanSubrateReachChildList), or while this object is destroyed); the caller frees the old list, and any child removed with
        it, afterwards: no tick holds them any more. Edit side. */
    void ReplaceChildList(std::vector<Object*>* list);
    /** The same; where the swap goes to the sub-rate thread, alsoBetweenTicks runs in that
        task right after it. Returns whether it ran (false: swapped at once, without it). */
    bool ReplaceChildList(std::vector<Object*>* list, const std::function<void()>& alsoBetweenTicks);

    /** The current child list (null when there are none), for readers on the sub-rate
        thread: it stays valid until the next tick, since lists are swapped between ticks. */
    const std::vector<Object*>* GetChildListForReading() const { return mChildren.load(std::memory_order_acquire); }

    /** Runs the task on the sub-rate thread of the context between two ticks and waits as
        long as that takes (the task may swap or free what a tick reads); at once without a
        context, on the sub-rate thread, or while its queue shuts down. */
    void RunOnSubrateThread(const std::function<void()>& task) const;
    /** As RunOnSubrateThread for an ordinary value edit, which runs in the caller once the
        sub-rate queue has given up on its thread (SubrateTransactionFifo). */
    void RunValueEditOnSubrateThread(const std::function<void()>& task) const;
    ServerObject* GetServerParent() const;
    /** The context whose listener state this object uses (also while it is destroyed). */
    Context* GetListenerContext() const;
    /** An internal change of a sounding, smoothed synthesis parameter: announced now and
        handed to the context's smoother; true when it was. */
    bool StartSmoothingValue(ParameterValue& value);

    /** Set while the object is destroyed: the context whose listener state it used while
        it still had its place in the tree. */
    Context* mContextWhileDestroyed = nullptr;

    // Listener state of objects without a context.
    static std::mutex sGlobalObjectListenersMutex;
    static int sGlobalumActiveNotifications;
    static std::set<const Object*> sGlobalObjectsWaitingForListenerCleanup;

private:
    mutable std::mutex mMutex;
    ServerObject** mPendingSmootherEntry = nullptr;
    // Set under the object map's lock by FinishQueuedWorkOfSubtree: no edit task for it starts.
    std::atomic<bool> mWithdrawnFromEditTasks{false};
    std::string mName;
    std::atomic<std::vector<Object*>*> mChildren{nullptr};
};
} // namespace Calliven
