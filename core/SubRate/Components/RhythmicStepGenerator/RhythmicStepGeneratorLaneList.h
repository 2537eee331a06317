// The value lanes of a rhythmic step generator.
//
// DynamicRhythmicStepGeneratorLane is one lane slot: "Name", "Type" and the lane "Object" that
// "Type" selects (a fresh lane on every type change). Which lane class a type builds, and how
// that lane is stored in the slot's message, is one entry of the lane kind table
// (GetLaneKindTable); a type without an entry (Off, YR6, QL7) holds a volume lane and stores no
// member. RhythmicStepGeneratorLaneList ("Value Lanes") holds up to six
// slots, the per-type limits its owner sets, which types each slot may take, and the order in
// which the generator runs the lanes.
//
// Threads: everything here is edited on the edit side. The generator reads the published
// execution order, the slots and their lanes on the sub-rate thread: the order is published
// whole (one atomic word), slot and lane lists are swapped between ticks, and a slot's type
// change or recall runs with the slot's sub-rate processing paused (the generator skips the
// tick while any slot is paused).
#pragma once

#include "Database/DatabaseObject.h"
#include "Object/DynamicSizeObjectGroup.h"
#include "Object/DynamicTypedObject.h"
#include "Object/TypeChangeAction.h"
#include "Storage/StorableServerObject.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGenerator.pb.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorLaneBase.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorLaneTypes.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace Calliven
{
class RhythmicStepGeneratorLaneList;

/** How a lane type is built and stored. */
struct RhythmicStepGeneratorLaneKind
{
    /** Builds the lane (null: the slot holds a volume lane). */
    RhythmicStepGeneratorLaneBase* (*mCreate)(int positionSlot, bool noStartAndEnd) = nullptr;
    /** Fills the type's member of the message (null: the member is only set). */
    void (*mStore)(const RhythmicStepGeneratorLaneBase& lane,
                   VellProtocolMessage::RhythmicStepGeneratorLane& message) = nullptr;
    /** Recalls the lane from the type's member (its default instance when another is set). */
    void (*mRecall)(RhythmicStepGeneratorLaneBase& lane,
                    const VellProtocolMessage::RhythmicStepGeneratorLane& message) = nullptr;
};

/** The entry of lane class L, stored in the member that Mutable and Get reach. */
template <typename L, typename M, M* (VellProtocolMessage::RhythmicStepGeneratorLane::*Mutable)(),
          const M& (VellProtocolMessage::RhythmicStepGeneratorLane::*Get)() const>
RhythmicStepGeneratorLaneKind MakeLaneKind()
{
    RhythmicStepGeneratorLaneKind kind;
    kind.mCreate = [](int positionSlot, bool noStartAndEnd) -> RhythmicStepGeneratorLaneBase*
    { return new L("Object", positionSlot, noStartAndEnd); };
    kind.mStore =
        [](const RhythmicStepGeneratorLaneBase& lane, VellProtocolMessage::RhythmicStepGeneratorLane& message)
    { static_cast<const L&>(lane).Store(*(message.*Mutable)()); };
    kind.mRecall =
        [](RhythmicStepGeneratorLaneBase& lane, const VellProtocolMessage::RhythmicStepGeneratorLane& message)
    { static_cast<L&>(lane).Recall((message.*Get)()); };
    return kind;
}

/** The lane kinds by type (entries of types 0..2 stay empty). */
const std::array<RhythmicStepGeneratorLaneKind, kNumRhythmicStepGeneratorLaneTypes>& GetLaneKindTable();

class DynamicRhythmicStepGeneratorLane
    : public StorableServerObject<
          VellProtocolMessage::RhythmicStepGeneratorLane,
          DatabaseObject<NamedDynamicTypedObject<RhythmicStepGeneratorLaneBase, RhythmicStepGeneratorLaneType,
                                                 TypeChangeAction>>,
          true>
{
  public:
    using MessageType = VellProtocolMessage::RhythmicStepGeneratorLane;

    /** "Name", "Type" Off (only Off allowed until the list says more), its volume lane, the
        default name. index: the slot's index, the position slot of its lanes. Edit side. */
    DynamicRhythmicStepGeneratorLane(RhythmicStepGeneratorLaneList* list, const char* name, int index,
                                     bool noStartAndEnd);
    ~DynamicRhythmicStepGeneratorLane() override;

    const VellProtocolMessage::SoundDatabase::DataType* GetAssociatedDatabaseTypes() const override;

    /** The lane's type name followed by the slot's index + 1. */
    std::string GetDefaultName() const override;

    /** The slot as it stands. A recalled lane whose member it could not hold (a type the
        list refused, a type without a lane class) is written back as read in place of the
        slot's own lane member, with the slot's current name, sequence control and UUID, for
        as long as the slot keeps the type it had after the recall and its own lane is as the
        recall left it: a rename or a change of sequence control keeps it; a change of the
        slot's type (or the slot's deletion) drops it. */
    void Store(MessageType& message) const override;
    /** "Type" from the stored member's number, "Name", the copied-from UUID, the lane from
        its member, the sequence control; all with the slot's sub-rate processing paused.
        A member the slot cannot hold (see Store) is kept as read. */
    void Recall(const MessageType& message) override;

    /** Called by the generator once its recall, which adjusts the recalled lanes, is done:
        what the slot stores from then on while unchanged stands for a member it could not
        hold (see Store). Edit side. */
    void OwnerRecallEnded();

    void UpdateManagedObjectInfo(VellProtocolMessage::ObjectInfo& info) override;

    RhythmicStepGeneratorLaneBase* GetLane() const { return GetObject(); }
    /** The lane as the sub-rate thread sees it: the third child of the current child list
        (those lists are swapped whole). Sub-rate thread. */
    RhythmicStepGeneratorLaneBase* GetLaneForReading() const;
    int GetIndex() const { return mIndex; }
    ValueLaneTypeParameterDescriptor& GetLaneTypeDescriptor() { return mLaneTypeDescriptor; }
    void SetList(RhythmicStepGeneratorLaneList* list) { mList = list; }

  protected:
    RhythmicStepGeneratorLaneBase* CreateObjectOfType(RhythmicStepGeneratorLaneType type) override;
    void HandleChildValueChanged(Object* child, ChangeType changeType) override;

  private:
    /** Store without the fields the entry kept. */
    void StoreOwnFields(MessageType& message) const;

    const int mIndex;
    const bool mNoStartAndEnd;
    RhythmicStepGeneratorLaneList* mList;
    ValueLaneTypeParameterDescriptor mLaneTypeDescriptor{"Lane Types"};
    /** What the lane's owner's store leaves out of the entry the lane was recalled from: it
        follows the lane wherever the list moves it. Edit side. */
    UnwrittenFields mOwnFields;
    /** The recalled entry whose member the slot could not hold, and the bytes of the lane
        member, the sequence control the slot stored and its type right after that recall:
        while the slot has that type and stores that member, the read member is written in its
        place, and the read values of the settings of the sequence control not edited since
        (see Store). Edit side. */
    std::unique_ptr<MessageType> mUnheldRead;
    std::string mLaneAfterRecall;
    VellProtocolMessage::SequenceControlParams mSequenceAfterRecall;
    int mTypeAfterRecall = LaneTypeOff;
};

class RhythmicStepGeneratorLaneList : public DynamicSizeObjectGroupBase
{
  public:
    static constexpr int kMaxLanes = 6;
    static constexpr int kNumPriorities = 16;
    using Limits = std::array<unsigned, kNumRhythmicStepGeneratorLaneTypes>;

    /** The order in which the generator runs the slots: count entries of slot indices. */
    struct ExecutionOrder
    {
        int mCount = 0;
        std::array<int, kMaxLanes> mSlots{};
    };

    /** No limits (no slot may take a type other than Off), priorities = types. Edit side. */
    RhythmicStepGeneratorLaneList(const char* name, bool noStartAndEnd);
    /** Deletes the slots (with their lanes), then detaches. */
    ~RhythmicStepGeneratorLaneList() override;

    std::string GetChildStorageTypeName() const override { return "RhythmicStepGeneratorLane"; }
    int GetMaxNumObjects() const override { return kMaxLanes; }
    ServerObject* ConstructChildObject(int index) override;
    /** The smallest of requested, (sum of the limits of types 1..13) - slots and 6 - slots,
        not below 0. */
    int GetNumCreatableChildObjects(int requested) const override;

    /** The owner's limits by type, once, before it adds its first lane. Every slot may then
        take Off, its own type and each type with a non-zero limit. Edit side. */
    void SetAllowedLanes(const Limits& limits);
    /** Counts the slots per type; each slot may take Off, its own type and each type still
        below its limit. Edit side. */
    void UpdateAllowedLanes();
    /** Rebuilds and publishes the execution order: slots by ascending priority of their
        type, ties by slot index. Edit side. */
    void UpdateActiveValueLaneExecutionOrderList();

    /** The published order (whole, never half-written). Any thread. */
    ExecutionOrder GetExecutionOrder() const;
    /** Whether any slot of the current slot list has its sub-rate processing paused.
        Sub-rate thread. */
    bool IsAnySlotPaused() const;
    /** The slot at the index of the current slot list; null past its end. Sub-rate thread. */
    DynamicRhythmicStepGeneratorLane* GetSlotForReading(int index) const;
    DynamicRhythmicStepGeneratorLane* GetSlot(int index) const
    {
        return static_cast<DynamicRhythmicStepGeneratorLane*>(GetMutableChildObject(index));
    }

    int GetLaneLimit(int type) const { return mLimits[static_cast<std::size_t>(type)]; }
    int GetLaneCount(int type) const { return mCounts[static_cast<std::size_t>(type)]; }
    /** Edit side: the classic vector envelope sets its own. */
    void SetTypePriority(int type, int priority) { mPriorities[static_cast<std::size_t>(type)] = priority; }
    bool HasNoStartAndEnd() const { return mNoStartAndEnd; }

  protected:
    void HandleChildAdded(int index, int count) override;
    void HandleChildRemoved(int index, int count) override;

  private:
    void ApplyAllowedMask(const std::array<bool, kNumRhythmicStepGeneratorLaneTypes>& mask);

    const bool mNoStartAndEnd;
    std::array<int, kNumRhythmicStepGeneratorLaneTypes> mLimits{};
    std::array<int, kNumRhythmicStepGeneratorLaneTypes> mCounts{};
    std::array<int, kNumPriorities> mPriorities{};
    /** Position indexes given to slots built but not yet added. */
    unsigned mPendingIndexes = 0;
    /** The published order: count in the lowest 4 bits, then one 4-bit slot index each. */
    std::atomic<std::uint32_t> mExecutionOrder{0};
};
} // namespace Calliven
