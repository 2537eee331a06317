// Calliven::DynamicModulator: one entry of a modulator list. It holds "Enable", "Name" and
// "Type" and one child "Object", the modulator of the kind "Type" selects, and it is the
// modulation source through which routings reach that modulator (four outputs per slot).
// DynamicCommonModulator is the slot of a program patch's common list: it is stored as one
// Modulator message, owns the state block of its modulator in inline storage and pays a fixed
// synthesis cost while active.
//
// The kinds a slot can hold are listed in one table (GetModulatorKindTable, one entry per
// kind, see DynamicModulator.cpp); a type without an entry builds ModulatorOff.
//
// Threads: edits, Store/Recall and type changes run on the edit thread. The sub-rate thread
// reads the state block, the active modulator and the patch-level values; they are written
// only by sub-rate transactions (release, activation) the edit thread waits for.
#pragma once

#include "Engine/DelayedActivationBase.h"
#include "Engine/FixedCostAllocationTracker.h"
#include "Object/DynamicTypedObject.h"
#include "Object/TypeChangeAction.h"
#include "Parameter/FixedStringListParameterDescriptor.h"
#include "Parameter/TableMappingStorageConverter.h"
#include "Storage/KeptFields.h"
#include "Storage/StorableServerObject.h"
#include "SubRate/Components/Modulator/EG/AdsrEG.h"
#include "SubRate/Components/Modulator/EG/AnalogAdsr.h"
#include "SubRate/Components/Modulator/EG/GeneralEG.h"
#include "SubRate/Components/Modulator/KeyTrack/KeyTrack.h"
#include "SubRate/Components/Modulator/KeyTrack/NoteTable.h"
#include "SubRate/Components/Modulator/LFO/LFO.h"
#include "SubRate/Components/Modulator/Modulator.pb.h"
#include "SubRate/Components/Modulator/ModulationProcessor/ModulationProcessor.h"
#include "SubRate/Components/Modulator/ModulatorBase.h"
#include "SubRate/Components/Modulator/NumberGenerator/NumberGenerator.h"
#include "SubRate/Components/Modulator/StepSequencer/StepSequencer.h"
#include "SubRate/Components/Modulator/VectorEG/ClassicVectorEG.h"
#include "SubRate/Modulation/ModulationSource.h"
#include "SubRate/Modulation/ModulationSourceSelector.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

namespace Calliven
{
class CommonModulatorList;
class DynamicModulator;
class ModulationContext;

enum CommonModulatorType : int
{
    CommonModulatorTypeOff = 0,
    CommonModulatorTypeLFO = 1,
    CommonModulatorTypeEG = 2,
    CommonModulatorTypeADSR = 3,
    CommonModulatorTypeAnalogADSR = 4,
    CommonModulatorTypeKeyTrack = 5,
    CommonModulatorTypeNoteTable = 6,
    CommonModulatorTypeStepSequencer = 7,
    CommonModulatorTypeNumberGenerator = 8,
    CommonModulatorTypeModulationProcessor = 9,
    CommonModulatorTypeVectorEG = 10,
};
constexpr int kNumCommonModulatorTypes = 11;
/** Same values; for voice-model slots. */
using VoiceModulatorType = CommonModulatorType;

/** "Off", "LFO", "EG", ... "Vector EG", indexed by the type. */
extern const char* const CommonModulatorTypeNames[kNumCommonModulatorTypes];

/** The capacity of a slot's inline state storage: the largest state block of the kinds the
    table holds. A kind's entry asserts that its block fits. */
constexpr std::size_t kModulatorStateStorageSize =
    std::max({sizeof(ModulatorBaseSubRateParams), sizeof(NumberGeneratorSubRateParams),
              sizeof(ModulationProcessorSubRateParams), sizeof(LfoSubRateParams), sizeof(KeyTrackSubRateParams),
              sizeof(NoteTableSubRateParams), sizeof(AnalogAdsrSubRateParams),
              sizeof(RhythmicStepGeneratorSubRateParams)});

/** One kind a slot can hold: how to build it, and how it is stored in a Modulator. */
struct ModulatorKind
{
    /** The Modulator oneof case that holds the kind (0: none). */
    int mStoredCase = 0;
    /** Builds the kind for the slot (null: ModulatorOff). */
    ModulatorBase* (*mCreate)(DynamicModulator& slot) = nullptr;
    void (*mStore)(const ModulatorBase& modulator, VellProtocolMessage::Modulator& message) = nullptr;
    void (*mRecall)(ModulatorBase& modulator, const VellProtocolMessage::Modulator& message) = nullptr;
};

/** The entry of a kind K with state block P, stored in the member that Mutable and Get reach. */
template <typename K, typename P, typename M, M* (VellProtocolMessage::Modulator::*Mutable)(),
          const M& (VellProtocolMessage::Modulator::*Get)() const>
ModulatorKind MakeModulatorKind(int storedCase, ModulatorBase* (*create)(DynamicModulator&))
{
    static_assert(sizeof(P) <= kModulatorStateStorageSize, "the slot's inline storage holds the kind's state block");
    static_assert(alignof(P) <= 16, "the slot's inline storage is 16-byte aligned");
    ModulatorKind kind;
    kind.mStoredCase = storedCase;
    kind.mCreate = create;
    kind.mStore = [](const ModulatorBase& modulator, VellProtocolMessage::Modulator& message) {
        static_cast<const K&>(modulator).Store(*(message.*Mutable)());
    };
    kind.mRecall = [](ModulatorBase& modulator, const VellProtocolMessage::Modulator& message) {
        // The getter gives the default instance when the oneof holds another case.
        static_cast<K&>(modulator).Recall((message.*Get)());
    };
    return kind;
}

/** The kinds by type; entries without mCreate build ModulatorOff. */
const std::array<ModulatorKind, kNumCommonModulatorTypes>& GetModulatorKindTable();

/** "Common Modulator Type": the 11 texts, stored as the Modulator oneof case. */
class ParameterDescriptorCommonModulatorType : public FixedStringListParameterDescriptor
{
public:
    explicit ParameterDescriptorCommonModulatorType(const char* name = "Common Modulator Type");

    using StorageConverter = TableMappingStorageConverter<int, int, kNumCommonModulatorTypes, 0>;
    static const StorageConverter sStorageConverter;
    static const ParameterDescriptorCommonModulatorType& GetInstance();
};

/** "Voice Modulator Type": the same texts and table, for voice-model slots. */
class ParameterDescriptorVoiceModulatorType : public ParameterDescriptorCommonModulatorType
{
public:
    ParameterDescriptorVoiceModulatorType() : ParameterDescriptorCommonModulatorType("Voice Modulator Type") {}
    static const ParameterDescriptorVoiceModulatorType& GetInstance();
};

/** The undoable change of a slot's "Type": keeps the selectors that pointed at the slot and
    points them back on undo. */
class DynamicModulatorTypeChangeAction : public TypeChangeAction
{
public:
    DynamicModulatorTypeChangeAction(ServerObject& typeParameter, ServerObject& holder, const ParameterValue& newValue);
    ~DynamicModulatorTypeChangeAction() override;

    /** Records the referencing selectors (first time after each undo), then changes the type. */
    bool Perform() override;
    /** Undoes the change, then restores the recorded selectors. */
    bool Undo() override;

private:
    std::unique_ptr<ModulationSourceSelectorRecord> mRecord;
};

/** The parent of slots: where they find the name prefix and the sub-rate modulo. */
class ModulatorSlotParent
{
public:
    virtual ~ModulatorSlotParent() = default;
    virtual const char* GetNamePrefix() const = 0;
    virtual int GetSubRateModulo() const = 0;
    /** Whether the parent takes the kind a member's type change replaced and deletes it
        later (a recall deletes them all once no tick can hold them any more). Edit side. */
    virtual bool KeepReplacedKindUntilRecallEnds(ServerObject* /*old*/) { return false; }
    /** Whether the calling thread recalls the parent while it holds its members paused:
        the members' active periods have ended (their costs freed), and no tick reaches
        them until the recall ends. Edit side. */
    virtual bool IsRecallPausedOnThisThread() const { return false; }
};

class DynamicModulator
    : public StorableServerObject<
          VellProtocolMessage::Modulator,
          NamedDynamicTypedObject<ModulatorBase, CommonModulatorType, DynamicModulatorTypeChangeAction>>,
      public ModulationSource
{
    using Holder = NamedDynamicTypedObject<ModulatorBase, CommonModulatorType, DynamicModulatorTypeChangeAction>;

public:
    using MessageType = VellProtocolMessage::Modulator;
    using ServerObject::GetName;

    DynamicModulator(const char* name, ModulationContext* context);
    /** Sets every referencing selector to Off first. */
    ~DynamicModulator() override;

    ModulatorBase* GetModulator() const { return static_cast<ModulatorBase*>(GetDynamicObject()); }
    BoolParameter& GetEnable() { return mEnable; }
    bool IsEnabled() const { return mEnable.GetRawValue() != 0; }
    int GetNumReferencingSelectors() const { return mSelectors.GetCount(); }

    ModulationContext* GetModulationContext() const override { return mModulationContext; }
    Context* GetContext() const override;
    int GetSubRateModulo() const;

    /** "Off" for type 0, else "<prefix> <abbreviated kind name> <count of same-typed slots>". */
    std::string GetDefaultName() const override;

    void ClearReferencingSelectors();
    void FixUpReferencingSelectors(int firstId, int newIndex);
    /** The slot's position in its list, which its list sets whenever it changes; an LFO the
        slot holds or builds later is told it (the index of its block in its voices' tables).
        Edit side. */
    void SetListPosition(int position);
    int GetListPosition() const { return mListPosition; }
    /** Null when no selector points at the slot. */
    ModulationSourceSelectorRecord* CreateSourceSelectorRecord() const;

    void StoreCommon(MessageType& message) const;
    void RecallCommon(const MessageType& message);

    /** A slot outside any list is reached by no tick: it is built and recalled without
        waiting for one. */
    bool IsWalkedBySubrate() const override;
    /** Nothing of a slot is activated by adding it. */
    bool ActivatesNewlyAddedChildren() const override { return false; }

    // --- the modulation source --------------------------------------------------------------
    std::string GetModulatorName(ModulationSourceId id) const override;
    FloatVectorBase GetValueVector(const ModulationSourceData* data, int outputIndex) const override;
    ModulationValue GetModulationValueVector(const ModulationSourceData* data, int outputIndex) const override;
    bool HasValidValue(const ModulationSourceData* data) const override;
    bool HasOutputIndex(int outputIndex) const override;
    ModulationSourceCategory GetModulationSourceCategory() const override;
    ServerObject* GetObject() override { return this; }
    void IncrementModulatorReferenceCount(ModulationSourceSelector* selector) override { mSelectors.Add(selector); }
    void DecrementModulatorReferenceCount(ModulationSourceSelector* selector) override { mSelectors.Remove(selector); }
    void IncrementUsedAsBuiltInModulation() override;
    void DecrementUsedAsBuiltInModulation() override;
    virtual ModulatorBaseSubRateParams* GetSubRateParamsForModulator(const ModulationSourceData* data) const = 0;

protected:
    ModulatorBase* CreateObjectOfType(CommonModulatorType type) override;
    void HandleChildValueChanged(Object* child, ChangeType changeType) override;
    /** Left to the parent list while it recalls (see KeepReplacedKindUntilRecallEnds). */
    void DeleteOldObjectOnTypeChange(ServerObject* old) override;
    /** The slot's parent list, or null. */
    const ModulatorSlotParent* GetSlotParent() const;

    BoolParameter mEnable{"Enable"};

private:
    ModulationContext* mModulationContext;
    ModulationSourceSelectorList mSelectors;
    int mListPosition = 0;
};

class DynamicCommonModulator : public DynamicModulator, public DelayedActivationBase
{
public:
    DynamicCommonModulator(const char* name, ModulationContext* context, CommonModulatorList* list = nullptr);
    /** Lets a live state block go on the sub-rate thread (waiting for it), then frees the
        fixed cost. Edit side. */
    ~DynamicCommonModulator() override;

    void Store(MessageType& message) const override;
    void Recall(const MessageType& message) override;

    ModulatorBaseSubRateParams* GetSubRateParamsForModulator(const ModulationSourceData*) const override
    {
        return mStateBlock.load(std::memory_order_acquire);
    }

    // --- activation -------------------------------------------------------------------------
    /** Releases the slot: no state block, patch-level values 0, fixed cost freed, state 0.
        The block is let go on the sub-rate thread (the caller waits for it); the cost is
        freed on the calling thread. Any thread. */
    void Deactivate() override;
    /** Lets the state block go: no active modulator or block, patch-level values 0. The
        fixed cost and the activation state stay. Sub-rate thread (or while none runs). */
    void ReleaseStateBlock();
    /** The sub-rate half of a deactivation: the state block goes and the activation state
        and flag are cleared, without a lock; the caller frees the fixed cost on its own
        thread (FreeFixedCost). Sub-rate thread (or while none runs). */
    void EndActivePeriod();
    /** The first half of EndActivePeriod off the sub-rate thread, where the tick no longer
        starts the slot but may still read it through a selector: the block, the active
        modulator and type can no longer be found; returns the block (null: none). Recalling
        thread of the list. */
    ModulatorBaseSubRateParams* DetachStateBlock();
    /** The second half, once no tick holds the block any more: it ends, the patch-level
        values go to 0 and the activation state and flag are cleared. Recalling thread of the
        list. */
    void EndDetachedActivePeriod(ModulatorBaseSubRateParams* block);
    /** Frees the fixed cost under the real-time resource lock. Edit side, never the sub-rate
        thread. */
    void FreeFixedCost();
    /** Allocates the fixed cost when it fits; whether it is allocated now. */
    bool IsActivationDelayComplete() override;
    /** Allocates the fixed cost if not yet, then builds the state block of the current kind
        and starts lane 0 on the list's active data (StartActivePeriod); nothing while
        StartActivePeriod would start nothing. Sub-rate thread. */
    void CompleteActivation() override;
    /** The sub-rate half of an activation whose fixed cost is already allocated (its owner
        polled IsActivationDelayComplete on its own thread): builds the state block of the
        current kind and starts lane 0, without a lock; while a recall holds the list paused or a
        type change holds the slot, it starts nothing and leaves the slot inactive (state 0).
        Sub-rate thread (or while none runs). */
    void StartActivePeriod();

    int GetActiveType() const { return mActiveType.load(); }
    FixedSynthesisCostAllocationTracker& GetFixedCost() { return mFixedCost; }
    CommonModulatorList* GetList() const { return mList; }
    /** Whether the message last recalled gave the slot a stored id (its slot number). */
    bool HasReadStoredId() const { return mReadStoredId; }

    /** One patch-level tick of the active modulator (no-op when inactive). Sub-rate thread. */
    void ProcessSubRate(const ModulationSourceData* data);

protected:
    /** Ends the active period (the state block goes) and holds the slot from being activated
        until the new kind is in place. */
    void EndChildProcessingForTypeChange() override;
    void AboutToDeleteOldObjectOnTypeChange(ServerObject* oldObject) override;
    void HandleDynamicTypedChildReplaced(ServerObject* newObject) override;
    void HandleTypeChangePauseEnded() override;
    void HandleChildValueChanged(Object* child, ChangeType changeType) override;

private:
    /** While a recall holds the list paused or a type change holds the slot. */
    bool IsActivationHeld() const;

    CommonModulatorList* const mList;
    /** Set while a type change has ended the active period and the old kind is still the
        child: no activation may build a block for it. */
    std::atomic<bool> mActivationHeldForTypeChange{false};
    std::atomic<int> mActiveType{-1};
    std::atomic<ModulatorBaseSubRateParams*> mStateBlock{nullptr};
    /** The modulator the state block belongs to (sub-rate reads it instead of the child). */
    std::atomic<ModulatorBase*> mActiveModulator{nullptr};
    alignas(16) unsigned char mStateStorage[kModulatorStateStorageSize];
    /** Patch-level output values, zeroed at activation and release. */
    float mPatchValues[4] = {};
    FixedSynthesisCostAllocationTracker mFixedCost{"DynamicCommonModulator"};
    /** The slot's own fields and its kind's (no store over the kept message). */
    void StoreOwnFields(MessageType& message) const;

    /** What the slot's store leaves out of the message last recalled (its stored id, unknown
        fields, routings of parameters that cannot be modulated), without the kind member:
        each store puts it back. Edit side. */
    UnwrittenFields mKept;
    /** The same for the kind member read (mKeptKindField), put back only while the slot holds
        the modulator object the recall left: a kind changed since, even back to the one read,
        is a new modulator without them. */
    UnwrittenFields mKeptKind;
    const google::protobuf::FieldDescriptor* mKeptKindField = nullptr;
    /** Counts the modulator objects the slot's kind changes put in (any thread); the count
        right after the last recall. */
    std::atomic<unsigned> mKindGeneration{0};
    unsigned mRecalledKindGeneration = 0;
    bool mReadStoredId = false;
};
} // namespace Calliven
