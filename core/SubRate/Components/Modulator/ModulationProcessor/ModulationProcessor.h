// Calliven::ModulationProcessor: the modulator kind of type 9 ("Mod Processor"). It reads one
// modulation source, "Source", and passes its four-lane value through a chain of at most five
// process slots ("Processors"); the last result is its only output.
//
// Each slot (DynamicModulationProcess) holds "Bypass", "Type" and the process "Object" that
// "Type" selects. The processor's state block keeps one position per possible slot: the type
// the position's process state was built for, and a 48-byte buffer holding it. The chain
// rebuilds a position's state whenever the process at that position is of another kind than
// the one recorded, so a state is only ever read by the kind that built it.
//
// Threads: the chain runs on the sub-rate thread and reads the slots, their "Bypass" and
// their processes without locks; type changes and recalls run on the edit side with the
// sub-rate processing of the processor's slot paused (the engine does not evaluate a paused
// slot's modulator), and slots leave the chain only through child lists swapped between
// ticks.
#pragma once

#include "Object/DynamicSizeObjectGroup.h"
#include "Object/DynamicTypedObject.h"
#include "Object/TypeChangeAction.h"
#include "Parameter/FixedStringListParameterDescriptor.h"
#include "Parameter/ModulatableIntParameter.h"
#include "Parameter/TableMappingStorageConverter.h"
#include "Storage/StorableServerObject.h"
#include "SubRate/Components/Modulator/ModulationProcessor/ModulationProcess/ModulationProcess.pb.h"
#include "SubRate/Components/Modulator/ModulationProcessor/ModulationProcessBase.h"
#include "SubRate/Components/Modulator/ModulationProcessor/ModulationProcessor.pb.h"
#include "SubRate/Components/Modulator/ModulatorBase.h"
#include "SubRate/Modulation/ModulationSourceSelector.h"

#include <cstdint>
#include <vector>

namespace Calliven
{
/** The most slots a processor's chain holds. */
constexpr int kMaxModulationProcesses = 5;

/** "Modulation Process Type": 0..7 with the kinds' texts (empty text outside), stored as the
    number of the ModulationProcess member; a number outside the table reads as Off. */
class ModulationProcessTypeParameterDescriptor : public FixedStringListParameterDescriptor
{
public:
    using StorageConverter = TableMappingStorageConverter<int, int, kNumModulationProcessTypes, 0>;
    ModulationProcessTypeParameterDescriptor();

    static const StorageConverter sStorageConverter;
};
extern const ModulationProcessTypeParameterDescriptor sParamDescModulationProcessType;

/** One slot of the chain: "Bypass", "Type" and the process "Object". */
class DynamicModulationProcess
    : public StorableServerObject<
          VellProtocolMessage::ModulationProcess,
          DynamicTypedObject<ModulationProcessBase, ModulationProcessType, TypeChangeAction>, true>
{
public:
    using MessageType = VellProtocolMessage::ModulationProcess;

    /** "Bypass" off, "Type" Off with the Off process. */
    explicit DynamicModulationProcess(const char* name);
    ~DynamicModulationProcess() override;

    /** A new process of the type with an empty name; Off for a type without a process. */
    ModulationProcessBase* CreateObjectOfType(ModulationProcessType type) override;

    void Store(VellProtocolMessage::ModulationProcess& message) const override;
    /** "Type" from the set member (none, or one outside the table: Off), then "Bypass", then
        the process from its member (the member's default when absent). */
    void Recall(const VellProtocolMessage::ModulationProcess& message) override;

    BoolParameter& GetBypassParameter() { return mBypass; }
    bool IsBypassed() const { return mBypass.GetRawValue() != 0; }

    /** The process as the sub-rate thread sees it: the third child of the slot's current
        child list (those lists are swapped whole). Sub-rate thread. */
    ModulationProcessBase* GetProcessForReading() const;

private:
    BoolParameter mBypass{"Bypass"};
    /** What the processor's owner's store leaves out of the entry the slot was recalled
        from: it follows the slot wherever the chain moves it. Edit side. */
    UnwrittenFields mOwnFields;
};

/** "Processors": up to five slots named "0".."4". */
class ModulationProcessGroup : public DynamicSizeObjectGroup<DynamicModulationProcess, kMaxModulationProcesses>
{
public:
    using DynamicSizeObjectGroup::DynamicSizeObjectGroup;

    /** The current slot list, or null without slots. Sub-rate thread. */
    const std::vector<Object*>* GetSlotsForReading() const { return GetChildListForReading(); }
    DynamicModulationProcess* GetSlot(int index) const
    {
        return static_cast<DynamicModulationProcess*>(GetMutableChildObject(index));
    }
};

/** One chain position of a state block. */
struct ModulationProcessPosition
{
    /** The process type the state was built for; Off (no state) at first. */
    std::int32_t mRecordedType = 0;
    ModulationProcessBaseSubRateParams* mState = nullptr;
    alignas(kModulationProcessStateAlignment) unsigned char mBuffer[kModulationProcessStateSize];
};

class ModulationProcessorSubRateParams : public ModulatorBaseSubRateParams
{
public:
    /** The base copy, then, for each position where both blocks hold a state of the same
        recorded type, that state's lane copy. A position holding another kind than the
        source's is left as it was. */
    void CopyLane(int toLane, int fromLane, const ModulatorBaseSubRateParams& source) override;

    ModulationProcessPosition mPositions[kMaxModulationProcesses];
};

class ModulationProcessor
    : public StorableServerObject<VellProtocolMessage::ModulationProcessor, ModulatorBase, true>
{
public:
    using MessageType = VellProtocolMessage::ModulationProcessor;
    using Params = ModulationProcessorSubRateParams;

    /** What the modulator slot's type table lists for this kind. */
    static constexpr int kModulatorType = 9;
    static constexpr int kNumOutputs = 1;
    static constexpr int kSubRateCost = 1000;

    /** owner: the future parent (the modulator slot), whose modulation context "Source"
        offers and registers with. */
    ModulationProcessor(ServerObject* owner, int subRateModulo);
    ~ModulationProcessor() override;

    // --- ModulatorBase -----------------------------------------------------------------------
    ModulatorBaseSubRateParams* CreateModulatorSubRateParams(void* memory) const override;
    std::string GetModulatorTypeName() const override { return "Modulation Processor"; }
    std::string GetAbbreviatedModulatorTypeName() const override { return "Mod Processor"; }
    ModulationSourceCategory GetModulationSourceCategory() const override { return ModulationSourceCategoryOther; }
    void ProcessSubRate(const ModulationSourceData* data, ModulatorBaseSubRateParams& params,
                        BoolVectorBase activeLanes) override;
    /** The lane becomes active; the chain runs for all four lanes with only this lane's
        processes initialised. */
    void DoStartProcessing(const ModulationSourceData* data, ModulatorBaseSubRateParams& params, int lane) override;
    /** Whether "Source" resolves to a source with a valid value (false when it resolves to
        none). */
    bool IsValid(const ModulationSourceData* data) const override;
    int GetSubRateCost() const override { return kSubRateCost; }

    // --- stored form -------------------------------------------------------------------------
    void Store(VellProtocolMessage::ModulationProcessor& message) const override;
    /** "Source", then as many slots as entries (at most five), each recalling its entry;
        the whole recall runs with the processor's sub-rate processing paused. */
    void Recall(const VellProtocolMessage::ModulationProcessor& message) override;

    ModulationSourceSelector& GetSourceSelector() { return mSource; }
    ModulationProcessGroup& GetProcessors() { return mProcessors; }

private:
    void ProcessSubRateInternal(const ModulationSourceData* data, Params& params, BoolVectorBase mask, bool start);

    ModulationSourceSelector mSource;
    ModulationProcessGroup mProcessors{"Processors"};
};
} // namespace Calliven
