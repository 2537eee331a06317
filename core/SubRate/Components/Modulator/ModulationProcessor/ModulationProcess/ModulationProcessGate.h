// Calliven::ModulationProcessGate: process type 1 of a modulation processor's chain. Per voice
// lane it compares a control value with "Threshold" and outputs the above value when
// threshold <= control, else the below value (a control that is not a number gives the below
// value). Each output value is, by its mode, a fixed value, a modulation source's value or the
// process input; the control is the "Control Source" or the process input, read on every
// evaluation or, with "Control at Note-On Only", captured when the lane starts.
//
// Percentages are held in hundredths (10000 acts as 1.0). The captured control values live in
// the per-voice state (ModulationProcessGateSubRateParams), built in place by the chain.
#pragma once

#include "Parameter/Descriptors/LevelParameterDescriptors.h"
#include "Parameter/FixedStringListParameterDescriptor.h"
#include "Parameter/ModulatableIntParameter.h"
#include "Parameter/TableMappingStorageConverter.h"
#include "Storage/StorableServerObject.h"
#include "SubRate/Components/Modulator/ModulationProcessor/ModulationProcess/ModulationProcessGate.pb.h"
#include "SubRate/Components/Modulator/ModulationProcessor/ModulationProcessBase.h"
#include "SubRate/Modulation/ModulationSourceSelector.h"

namespace Calliven
{
/** "Modulation Process Gate Control Source Mode": "Control Source" (0) or "Process Input" (1),
    stored as the equal enum number (others read as 0). */
class GateControlSourceModeParameterDescriptor : public FixedStringListParameterDescriptor
{
public:
    using StorageConverter = TableMappingStorageConverter<int, int, 2, 0>;
    GateControlSourceModeParameterDescriptor();

    static const StorageConverter sStorageConverter;
};
extern const GateControlSourceModeParameterDescriptor sParamDescGateControlSourceMode;

/** "Modulation Process Gate Output Mode": "Fixed Value" (0), "Source Value" (1) or "Process
    Input Value" (2), stored as the equal enum number (others read as 0). */
class GateOutputModeParameterDescriptor : public FixedStringListParameterDescriptor
{
public:
    using StorageConverter = TableMappingStorageConverter<int, int, 3, 0>;
    GateOutputModeParameterDescriptor();

    static const StorageConverter sStorageConverter;
};
extern const GateOutputModeParameterDescriptor sParamDescGateOutputMode;

/** The control value each lane captured at its start; 0 when built. */
class ModulationProcessGateSubRateParams : public ModulationProcessBaseSubRateParams
{
public:
    void CopyLane(int toLane, int fromLane, const ModulationProcessBaseSubRateParams& source) override;

    alignas(16) float mCapturedControl[4] = {};
};

class ModulationProcessGate
    : public StorableServerObject<VellProtocolMessage::ModulationProcessGate, ModulationProcessBase, false>
{
public:
    enum ControlSourceMode
    {
        ControlSource = 0,
        ProcessInput = 1,
    };
    enum OutputMode
    {
        FixedValue = 0,
        SourceValue = 1,
        ProcessInputValue = 2,
    };

    /** One output of the gate: its mode, its source and its fixed value. */
    class GateThreshold
    {
    public:
        /** The three parameters' names; the selector offers the context's sources. */
        GateThreshold(const char* modeName, const char* sourceName, const char* fixedValueName,
                      ModulationContext* context);

        /** The value of all four lanes: the input for Process Input Value, the fixed value
            for Fixed Value, the source's value for any other mode. Sub-rate thread. */
        FloatVectorBase Read(FloatVectorBase input, const ModulationSourceData* data) const;
        void Store(VellProtocolMessage::ModulationProcessGate::Threshold& message) const;
        void Recall(const VellProtocolMessage::ModulationProcessGate::Threshold& message);

        /** The names, literals given to the constructor. */
        const char* const mModeName;
        const char* const mFixedValueName;
        IntParameter mMode;
        ModulationSourceSelector mSource;
        IntParameter mFixedValue;
    };

    /** owner: the slot, whose modulation context the three selectors offer and register
        with. */
    ModulationProcessGate(ServerObject* owner, const char* name);
    ~ModulationProcessGate() override;

    ModulationProcessBaseSubRateParams* CreateProcessSubRateParams(void* place) const override;
    /** The lanes in the mask capture the control: the "Control Source" value in mode Control
        Source, else the input. Sub-rate thread. */
    void Initialize(FloatVectorBase input, const ModulationSourceData* data, ModulationProcessBaseSubRateParams* state,
                    BoolVectorBase mask) override;
    /** Per lane: above when threshold <= control, else below. Sub-rate thread. */
    FloatVectorBase Calculate(FloatVectorBase input, const ModulationSourceData* data,
                              ModulationProcessBaseSubRateParams* state, BoolVectorBase mask) const override;
    /** Whether any of the three selectors holds a voice-level id, whatever the modes. */
    bool UsesVoiceModulationSource() const override;

    void Store(VellProtocolMessage::ModulationProcessGate& message) const override;
    /** Every field from storage as an internal change; an absent output group recalls its
        defaults (Fixed Value, Off, 0). */
    void Recall(const VellProtocolMessage::ModulationProcessGate& message) override;

    ModulationSourceSelector mControlSource;
    BoolParameter mControlAtNoteOnOnly{"Control at Note-On Only"};
    IntParameter mControlSourceMode{"Control Source Mode"};
    IntParameter mThreshold{"Threshold"};
    GateThreshold mBelow;
    GateThreshold mAbove;

private:
    /** The control value read afresh (not the captured one). */
    FloatVectorBase ReadControl(FloatVectorBase input, const ModulationSourceData* data) const;
};
} // namespace Calliven
