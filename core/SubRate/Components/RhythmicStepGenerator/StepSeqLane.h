// Calliven::StepSeqLane: the step-sequence lane (type 5), the classic step sequencer. Each
// step holds a value from -100 % to +100 %; the lane writes the current step's value into the
// generator's first output, continuously modulated, scaled by a random factor drawn at the
// step change, or sampled at the step change, and optionally multiplied by the shape level.
//
// The lane is stored as its own message (the sequence control goes with the slot's
// message): besides Store and Recall it reads and writes that message as a buffer or a coded
// stream, and gives it as debug text. A buffer or stream that does not parse recalls nothing.
//
// Threads: the per-voice operations run on the sub-rate thread and allocate nothing; store,
// recall and edits run on the edit side.
#pragma once

#include "Parameter/FixedStringListParameterDescriptor.h"
#include "Parameter/ModulatableIntParameter.h"
#include "Parameter/TableMappingStorageConverter.h"
#include "Storage/StorableServerObject.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGenerator.pb.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorLaneBase.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorStepBase.h"

namespace Calliven
{
/** "Value Mode": the four modes by name; through the descriptor the random-unipolar and the
    sample-and-hold modes swap their numbers (2 <-> 3); other stored numbers read as 0. */
class ParameterDescriptorValueMode : public FixedStringListParameterDescriptor
{
  public:
    using StorageConverter = TableMappingStorageConverter<VellProtocolMessage::StepSeqStep::ValueMode, int, 4, 0>;
    static const StorageConverter sStorageConverter;
    ParameterDescriptorValueMode();
};

/** "Types": "Step", "Linear", "Exp", "Log"; other stored numbers read as "Step". */
class StepTransitionTypeParameterDescriptor : public FixedStringListParameterDescriptor
{
  public:
    static constexpr int kNumTypes = 4;
    static const char* const StepTransitionTypeNames[kNumTypes];
    using StorageConverter = TableMappingStorageConverter<int, int, kNumTypes, 0>;
    static const StorageConverter sStorageConverter;
    StepTransitionTypeParameterDescriptor();
};

extern const ParameterDescriptorValueMode sParamDescValueMode;
extern const StepTransitionTypeParameterDescriptor sParamDescStepTransitionType;

/** One step: "Probability", "Value Mode", "Step Value" (signed percent, default 100),
    "Step Transition Type" (kept with the step; this lane jumps from step to step). */
class StepSeqStep : public StorableServerObject<VellProtocolMessage::StepSeqStep, RhythmicStepGeneratorStepBase>
{
  public:
    using MessageType = VellProtocolMessage::StepSeqStep;

    enum ValueMode : int
    {
        ValueContinuous = 0, ///< "Value + Continuous Mod"
        ValueRandomBipolar = 1, ///< "Value * Random +/-"
        ValueRandomUnipolar = 2, ///< "Value * Random +"
        ValueSampleAndHold = 3, ///< "Value + S & H Mod"
    };
    static const char* const ValueModeNames[4];

    explicit StepSeqStep(const char* name);
    ~StepSeqStep() override;

    /** `value_mode` holds the list index itself (not the descriptor's number). */
    void Store(VellProtocolMessage::StepSeqStep& message) const override;
    /** "Value Mode" from `value_mode` as it is; "Step Value" from its field (0 when absent);
        "Probability" and "Step Transition Type" only from present fields of a message that is
        not the default instance. */
    void Recall(const VellProtocolMessage::StepSeqStep& message) override;
    bool DoRecallDefaultSettings() override;

    IntParameter& GetValueMode() { return mValueMode; }
    IntParameter& GetStepValue() { return mStepValue; }
    IntParameter& GetStepTransitionType() { return mStepTransitionType; }
    int GetValueModeIndex() const { return mValueMode.GetRawValue(); }
    /** "Step Value" with modulations for the voice lane, as a factor (-1 .. 1). Sub-rate. */
    float GetValueForVoice(const ModulationSourceData* data, int lane) const
    {
        return RhythmicStepGeneratorStepBase::GetValueForVoice(mStepValue, data, lane) / 100.0f;
    }

  private:
    IntParameter mValueMode{"Value Mode"};
    IntParameter mStepValue{"Step Value"};
    IntParameter mStepTransitionType{"Step Transition Type"};
};

class StepSeqStepList : public SequenceControlledStepListOf<StepSeqStep>
{
  public:
    using SequenceControlledStepListOf<StepSeqStep>::SequenceControlledStepListOf;
};

class StepSeqLane
    : public StorableServerObject<
          VellProtocolMessage::StepSeqLane,
          RhythmicStepGeneratorLaneWithStepList<StepSeqStepList, VellProtocolMessage::StepSeqLane>, false>
{
  public:
    StepSeqLane(const char* name, int positionSlot, bool noStartAndEnd);

    std::string GetLaneTypeName() const override { return "Step Sequence Lane "; }

    /** Keeps the previous output, draws the random factor (random modes, one generator step)
        or samples the value, and outputs the step's value. Nothing without a step. */
    void OnStepChanged(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state) override;
    /** The step's value by its mode (x the shape level with "Use Shape"); 0 without a step
        and from the gate's end to the next step. */
    void ProcessSubRate(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state) override;
    /** Keeps the previous output and outputs 0 until the next step. */
    void OnPulseWidthElapsed(const ModulationSourceData* data, int lane,
                             RhythmicStepGeneratorSubRateParams* state) override;

    void Store(VellProtocolMessage::StepSeqLane& message) const override;
    void Recall(const VellProtocolMessage::StepSeqLane& message) override;

    BoolParameter& GetUseShape() { return mUseShape; }
    bool UsesShape() const { return mUseShape.GetRawValue() != 0; }

  private:
    BoolParameter mUseShape{"Use Shape"};
};
} // namespace Calliven
