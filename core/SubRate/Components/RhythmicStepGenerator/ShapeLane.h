// Calliven::ShapeLane: the shape lane (type 9). Each step plays one of the 56 shape curves
// over the step (or over its gate, with "Scale by Gate"), with an offset, a level and a start
// phase; the lane writes the result into the voice state's shape level, which lanes with
// "Use Shape" multiply their own value by.
//
// The lane is stored as its own message (the sequence control goes with the slot's
// message): besides Store and Recall it reads and writes that message as a buffer or a coded
// stream, and gives it as debug text. A buffer or stream that does not parse recalls nothing.
//
// Threads: the per-voice operations run on the sub-rate thread, read the steps' parameters
// without a lock and allocate nothing; store, recall and edits run on the edit side.
#pragma once

#include "Parameter/Descriptors/ScaledValueParameterDescriptor.h"
#include "Parameter/FixedStringListParameterDescriptor.h"
#include "Parameter/ModulatableIntParameter.h"
#include "Parameter/TableMappingStorageConverter.h"
#include "Storage/StorableServerObject.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGenerator.pb.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorLaneBase.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorStepBase.h"
#include "SubRate/Components/RhythmicStepGenerator/ShapeTables.h"

namespace Calliven
{
/** "Shape": the 56 curves by name, not modulatable; stored as a Shape number, and a stored
    number no curve has (26, for one) reads as "Triangle". */
class ParameterDescriptorShape : public FixedStringListParameterDescriptor
{
  public:
    using StorageConverter =
        TableMappingStorageConverter<VellProtocolMessage::Shape, int, ShapeTables::kNumShapes, ShapeTables::Triangle>;
    static const StorageConverter sStorageConverter;

    ParameterDescriptorShape();
};

/** "Shape Offset" and "Shape Level": hundredths with two decimals and a sign, modulatable,
    smoothed, stored as the value / 100. */
class ShapeOffsetAndLevelParameterDescriptor : public ScaledValueParameterDescriptor<100>
{
  public:
    using ScaledValueParameterDescriptor<100>::ScaledValueParameterDescriptor;
    int GetCoarseChangeMultiplier() const override { return 25; }
};

extern const ParameterDescriptorShape sParamDescShape;
/** -1.00 .. 1.00. */
extern const ShapeOffsetAndLevelParameterDescriptor sShapeOffsetDescriptor;
/** -2.00 .. 2.00. */
extern const ShapeOffsetAndLevelParameterDescriptor sShapeLevelDescriptor;

/** One shape step: "Probability", "Shape", "Offset", "Level", "Start Phase", "Scale by Gate". */
class ShapeStep : public StorableServerObject<VellProtocolMessage::ShapeStep, RhythmicStepGeneratorStepBase>
{
  public:
    using MessageType = VellProtocolMessage::ShapeStep;

    explicit ShapeStep(const char* name);
    ~ShapeStep() override;

    void Store(VellProtocolMessage::ShapeStep& message) const override;
    /** "Shape", "Offset", "Level" and "Start Phase" from their fields (0 when absent, so a
        step without `level` is silent); "Probability" and "Scale by Gate" only from present
        fields of a message that is not the default instance. */
    void Recall(const VellProtocolMessage::ShapeStep& message) override;

    IntParameter& GetShape() { return mShape; }
    IntParameter& GetOffset() { return mOffset; }
    IntParameter& GetLevel() { return mLevel; }
    IntParameter& GetStartPhase() { return mStartPhase; }
    BoolParameter& GetScaleByGate() { return mScaleByGate; }
    const IntParameter& GetShape() const { return mShape; }
    bool ScalesByGate() const { return mScaleByGate.GetRawValue() != 0; }

    /** (table point + offset) x level for the voice lane, offset and level modulated.
        Sub-rate thread. */
    float Scale(float point, const ModulationSourceData* data, int lane) const;
    /** The modulated start phase of the voice lane in 0 .. 360 degrees. Sub-rate thread. */
    float GetStartPhaseForVoice(const ModulationSourceData* data, int lane) const;

    /** A defaults file when there is one; else the defaults above, modulations removed. */
    bool DoRecallDefaultSettings() override;

  private:
    IntParameter mShape{"Shape"};
    IntParameter mOffset{"Offset"};
    IntParameter mLevel{"Level"};
    IntParameter mStartPhase{"Start Phase"};
    BoolParameter mScaleByGate{"Scale by Gate"};
};

class ShapeStepList : public SequenceControlledStepListOf<ShapeStep>
{
  public:
    using SequenceControlledStepListOf<ShapeStep>::SequenceControlledStepListOf;
};

class ShapeLane
    : public StorableServerObject<
          VellProtocolMessage::ShapeLane,
          RhythmicStepGeneratorLaneWithStepList<ShapeStepList, VellProtocolMessage::ShapeLane>, false>
{
  public:
    /** The curves, built before main and shared by every shape lane. */
    static const ShapeTables sShapeTables;

    ShapeLane(const char* name, int positionSlot, bool noStartAndEnd);

    std::string GetLaneTypeName() const override { return "Shape Lane "; }

    /** The new step's point 0 (scaled) and its start phase; nothing without a step. */
    void OnStepChanged(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state) override;
    /** The curve at start phase + progress x 359 (progress of the gate with "Scale by Gate",
        else of the step); 1 without a step; 0 once the gate has ended with "Scale by Gate". */
    void ProcessSubRate(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state) override;
    /** The shape level to 0; with "Scale by Gate" it stays 0 until the next step. */
    void OnPulseWidthElapsed(const ModulationSourceData* data, int lane,
                             RhythmicStepGeneratorSubRateParams* state) override;

    /** A starting voice: its sequence starts (a started one keeps its step) and the start
        step's level and start phase are set. Nothing for an empty lane. Sub-rate thread. */
    void ApplyInitialShapeLaneOffset(const ModulationSourceData* data, int lane,
                                     RhythmicStepGeneratorSubRateParams* state);

    void Store(VellProtocolMessage::ShapeLane& message) const override;
    void Recall(const VellProtocolMessage::ShapeLane& message) override;

  private:
    void ApplyStep(const ShapeStep& step, const ModulationSourceData* data, int lane,
                   RhythmicStepGeneratorSubRateParams* state) const;
};
} // namespace Calliven
