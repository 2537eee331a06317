// Modulator lists and their owner.
//
// DynamicModulatorList<T> is a group of at most 32 slots named by their index. It keeps the
// slots' source ids and the selectors pointing at them in step when slots are added, removed
// or moved, recalls itself from repeated Modulator messages (by position, or by the stored id
// where the product asks for it) and deletes slots undoably (ChildModulatorDeleteAction).
// CommonModulatorList holds DynamicCommonModulator slots and releases a slot's real-time
// resources on the sub-rate thread before it goes. DynamicModulatorOwner<L> is the
// modulation context owning a list: member i answers for the ids first + 4 i .. first + 4 i + 3.
//
// A recall into a list a tick can reach holds the list paused for the whole recall, and
// waits for no tick: the recalling thread raises the pause count, waits only for the end of
// a tick already under way (if any; Context::WaitForSubrateTicksInProgress), ends what the
// members run (the common list's state blocks) itself, adds, removes, retypes and recalls
// every member at once, and lowers the count again. What the recall took out of the tree
// (removed members, replaced kinds) is deleted right after, once a tick under way (which may
// still hold one through a selector) has ended. While the pause holds, the tick leaves the
// list alone: the common list is not processed, its members are not activated and the owner
// answers no source of the list on the sub-rate thread (each reads the count sequentially
// consistent, so a tick that begins after it was raised sees it). A list no tick reaches
// (its tree not yet in the engine) is recalled without any of this.
//
// Threads: all list operations run on the edit thread; releases outside a recall run as
// sub-rate transactions the edit thread waits for. GetModulationSourceInContext only reads.
#pragma once

#include "Engine/Context.h"
#include "Object/ChildDeleteAction.h"
#include "Object/DynamicSizeObjectGroup.h"
#include "ProductBase/ProductBase.h"
#include "SubRate/Components/Modulator/DynamicModulator.h"
#include "SubRate/Modulation/ModulationContext.h"

#include <google/protobuf/repeated_field.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Calliven
{
class ModulationSourceData;

constexpr int kMaxModulatorsPerList = 32;

/** The undoable deletion of slots: also points the selectors that chose the deleted slots or
    the ones after them back on undo. */
class ChildModulatorDeleteAction : public ChildDeleteAction
{
public:
    ChildModulatorDeleteAction(ServerObject& list, int index, int count);
    ~ChildModulatorDeleteAction() override;

    bool Perform() override;
    bool Undo() override;

private:
    std::int32_t mFirst;
    std::vector<std::unique_ptr<ModulationSourceSelectorRecord>> mRecords;
};

/** What the list template shares, whatever its slot class. */
class ModulatorListBase : public DynamicSizeObjectGroupBase, public ModulatorSlotParent
{
public:
    using Messages = google::protobuf::RepeatedPtrField<VellProtocolMessage::Modulator>;

    /** idCount: the source ids handed to the list (also a bound on its members). */
    ModulatorListBase(const char* name, int idCount, const char* namePrefix, int firstSourceId);

    const char* GetNamePrefix() const override { return mNamePrefix; }
    int GetSubRateModulo() const override { return mSubRateModulo; }
    int GetFirstSourceId() const { return mFirstSourceId; }
    int GetIdCount() const { return mIdCount; }
    /** After a recall by stored id: per member the position of its message, -1 for none;
        else empty. */
    const std::vector<int>& GetStoredOrderMap() const { return mStoredOrderMap; }

    int GetMaxNumObjects() const override { return kMaxModulatorsPerList; }
    /** The smallest of requested, the free places and the free ids. */
    int GetNumCreatableChildObjects(int requested) const override;
    ServerObject* ConstructChildObject(int index) override { return ConstructModulator(index); }
    virtual ServerObject* ConstructModulator(int index) = 0;
    UndoableAction* CreateChildDeleteAction(int index, int count) override;

    /** By position, or by stored id when the product places modulators so; paused once as
        the file comment says. Edit side. */
    void Recall(const Messages& messages);
    /** The member's slot, or null. */
    DynamicModulator* GetModulator(int index) const;

    /** Above 0 while a recall holds the list paused. Any thread; the tick's reading is
        sequentially consistent, as the recall's wait for a tick under way needs. */
    int GetRecallPauseCount() const { return mRecallPauseCount.load(std::memory_order_seq_cst); }
    /** True while a recall holds the list paused, else the parent's answer. */
    bool CanPerformEditWithoutPausingSubrate() const override;
    bool ActivatesNewlyAddedChildren() const override { return false; }
    bool KeepReplacedKindUntilRecallEnds(ServerObject* old) override;
    bool IsRecallPausedOnThisThread() const override;

protected:
    /** Recalling thread, once the pause holds and no tick is inside the list any more: ends
        what the members run. */
    virtual void EndMemberActivityForRecall() {}
    /** Recalling thread, right after that: frees what it left for the edit side. */
    virtual void FreeMemberResourcesForRecall() {}

    void HandleChildAdded(int index, int count) override;
    void HandleChildAboutToBeRemoved(int index, int count) override;
    void HandleChildRemoved(int index, int count) override;
    void HandleChildRearranged(const std::vector<int>& order) override;

private:
    void RecallMembers(const Messages& messages);
    void RecallByStoredId(const Messages& messages);
    /** Sets the number of members; inside a recall's pause the removed ones are detached and
        kept for deletion after it. */
    void SetNumMembers(int count);
    void BeginRecallPause();
    void EndRecallPause();

    const int mIdCount;
    const char* const mNamePrefix;
    const int mSubRateModulo = 1;
    const int mFirstSourceId;
    std::vector<int> mStoredOrderMap;
    std::atomic<int> mRecallPauseCount{0};
    /** The thread that recalls the list paused; none otherwise. */
    std::atomic<std::thread::id> mRecallingThread{};
    /** Removed members and replaced kinds, deleted when the recall's pause ends. */
    std::vector<ServerObject*> mKeptUntilRecallEnds;
};

template <typename T>
class DynamicModulatorList : public ModulatorListBase
{
public:
    using ModulatorListBase::ModulatorListBase;
    ~DynamicModulatorList() override { DeleteChildObjects(0, GetNumChildObjects(), InternalImmediate); }

    std::string GetChildStorageTypeName() const override { return T::MessageType::descriptor()->name(); }
    ServerObject* ConstructModulator(int index) override
    {
        return new T(LiteralNumberStrings::GetIndexName(index), GetModulationContext());
    }
};

class CommonModulatorList : public DynamicModulatorList<DynamicCommonModulator>
{
public:
    using DynamicModulatorList::DynamicModulatorList;

    ServerObject* ConstructModulator(int index) override;

    bool IsActive() const { return GetActiveData() != nullptr; }
    /** The patch-level data the slots are processed on; null while inactive. */
    const ModulationSourceData* GetActiveData() const { return mActiveData.load(std::memory_order_acquire); }
    /** Set by the patch's activation. */
    void SetActiveData(const ModulationSourceData* data) { mActiveData.store(data, std::memory_order_release); }
    /** The list turns inactive and every member's state block goes, on the sub-rate thread
        between two ticks (the caller waits); then each member is released. Any thread. */
    void Deactivate();
    /** One patch-level tick of every active member; nothing while a recall holds the list
        paused. Sub-rate thread. */
    void ProcessSubRate();

protected:
    void HandleChildAboutToBeRemoved(int index, int count) override;
    /** Every member's active period ends: its state block is put out of the tick's reach,
        then ended once no tick under way holds it. */
    void EndMemberActivityForRecall() override;
    /** Every member's fixed cost is freed. */
    void FreeMemberResourcesForRecall() override;

private:
    std::atomic<const ModulationSourceData*> mActiveData{nullptr};
};

class ModulationContextRefresher
{
public:
    virtual ~ModulationContextRefresher() = default;
    virtual void RefreshSourceDescriptors() = 0;
};

/** Listens to a list and its members' "Name" and "Type", and has the owner refresh its
    source descriptors on every change. */
class SourceDescriptorUpdater : public Object::Listener
{
public:
    explicit SourceDescriptorUpdater(ModulationContextRefresher& owner) : mOwner(owner) {}

    void ChildAdded(Object* parent, int index, int count) override;
    void ChildChanged(Object*, int, Object*) override { Refresh(); }
    void ChildRemoved(Object*, int, int) override { Refresh(); }
    void ChildRearranged(Object*, const std::vector<int>&) override { Refresh(); }
    void ObjectValueChanged(Object*, Object::ChangeType) override { Refresh(); }

    int GetRefreshCount() const { return mRefreshCount.load(); }

private:
    void Refresh();

    ModulationContextRefresher& mOwner;
    std::atomic<int> mRefreshCount{0};
};

/** The modulation context that owns a list L ("Modulators") of source ids first..last. */
template <typename L>
class DynamicModulatorOwner : public ModulationContext, public ModulationContextRefresher
{
public:
    DynamicModulatorOwner(Context* context, ModulationContext* parent, const ContextDescription* description,
                          int firstId, int lastId, const char* namePrefix)
        : ModulationContext(context, parent, description),
          mList("Modulators", lastId - firstId + 1, namePrefix, firstId), mFirstSourceId(firstId), mUpdater(*this)
    {
        mList.AddListener(&mUpdater);
    }
    ~DynamicModulatorOwner() override
    {
        mList.RemoveListener(&mUpdater);
        mList.DeleteChildObjects(0, mList.GetNumChildObjects(), Object::InternalImmediate);
    }

    L& GetModulatorList() { return mList; }
    const SourceDescriptorUpdater& GetSourceDescriptorUpdater() const { return mUpdater; }

    ModulationSourceId GetMaxModulationSourceId() const override { return mFirstSourceId + mList.GetIdCount() - 1; }
    ModulationSource* GetModulationSourceInContext(ModulationSourceId id) override
    {
        if (id < mFirstSourceId || id >= mFirstSourceId + mList.GetIdCount())
            return nullptr;
        // A recall is rebuilding the list: a tick does not look inside until it has ended.
        if (mList.GetRecallPauseCount() > 0)
            if (Context* context = ModulationContext::GetContext(); context != nullptr && context->IsSubrateThread())
                return nullptr;
        DynamicModulator* slot = mList.GetModulator((id - mFirstSourceId) / 4);
        if (slot == nullptr || !slot->HasOutputIndex(GetModulationSourceOutputIndex(id)))
            return nullptr;
        return slot;
    }
    void RefreshSourceDescriptors() override { RefreshModulationSourceDescriptors(); }

private:
    L mList;
    const int mFirstSourceId;
    SourceDescriptorUpdater mUpdater;
};
} // namespace Calliven
