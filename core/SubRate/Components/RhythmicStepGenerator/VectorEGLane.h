// Calliven::VectorEGLane: the vector lane (type 6). Each step holds an X and a Y position
// (-127 .. 127); during a step's gate the point glides from the step's position to the next
// step's, offset by the vector controller (control changes 16 and 17), and the lane writes it
// to the generator's four outputs as +X, -X, +Y and -Y, each -1 .. 1.
//
// The lane is stored as its own message (the sequence control goes with the slot's
// message): besides Store and Recall it reads and writes that message as a buffer or a coded
// stream, and gives it as debug text. A buffer or stream that does not parse recalls nothing.
//
// Threads: the per-voice operations run on the sub-rate thread and allocate nothing; store,
// recall and edits run on the edit side.
#pragma once

#include "Parameter/BasicParameterDescriptor.h"
#include "Parameter/IntegerNumberParameterTextConverter.h"
#include "Parameter/ModulatableIntParameter.h"
#include "Storage/StorableServerObject.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGenerator.pb.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorLaneBase.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorStepBase.h"

namespace Calliven
{
/** "Position": -127 .. 127, "+" before positive values, stored as the integer, modulatable,
    smoothed; coarse steps of 10. */
class VectorEGPositionParamDesc : public BasicParameterDescriptor
{
  public:
    VectorEGPositionParamDesc();
    int GetCoarseChangeMultiplier() const override { return 10; }
};
extern const VectorEGPositionParamDesc vectorEGPositionParamDesc;

/** One vector step: "Probability", "X Position", "Y Position" (both 0 by default). */
class VectorEGStep : public StorableServerObject<VellProtocolMessage::VectorEGStep, RhythmicStepGeneratorStepBase>
{
  public:
    using MessageType = VellProtocolMessage::VectorEGStep;

    explicit VectorEGStep(const char* name);
    ~VectorEGStep() override;

    void Store(VellProtocolMessage::VectorEGStep& message) const override;
    /** X and Y from their fields (0 when absent); "Probability" only from a present field of
        a message that is not the default instance. */
    void Recall(const VellProtocolMessage::VectorEGStep& message) override;

    IntParameter& GetXPosition() { return mXPosition; }
    IntParameter& GetYPosition() { return mYPosition; }
    /** X and Y with modulations for the voice lane. Sub-rate thread. */
    void GetPositionForVoice(const ModulationSourceData* data, int lane, std::int32_t position[2]) const;

  private:
    IntParameter mXPosition{"X Position"};
    IntParameter mYPosition{"Y Position"};
};

class VectorEGStepList : public SequenceControlledStepListOf<VectorEGStep>
{
  public:
    using SequenceControlledStepListOf<VectorEGStep>::SequenceControlledStepListOf;
};

class VectorEGLane
    : public StorableServerObject<
          VellProtocolMessage::VectorEGLane,
          RhythmicStepGeneratorLaneWithStepList<VectorEGStepList, VellProtocolMessage::VectorEGLane>, false>
{
  public:
    static constexpr int kNewLaneSteps = 5;
    static constexpr float kPositionLimit = 127.0f;

    /** A new lane has five steps at (0, 0). */
    VectorEGLane(const char* name, int positionSlot, bool noStartAndEnd);

    std::string GetLaneTypeName() const override { return "Vector EG Lane "; }

    /** The step's position becomes the start; the step that follows becomes the look-ahead
        step; the outputs show the start. Nothing without a step. */
    void OnStepChanged(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state) override;
    /** The point between the start and the look-ahead step's position at the gate progress
        ((0, 0) without a look-ahead step), plus the controller offset, to the outputs. */
    void ProcessSubRate(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state) override;
    /** To any step but the last: the step list jumps there. To the last: the point travels
        on from where it is towards the last step. */
    void GoToStep(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state,
                  int target) override;

    /** A starting voice: the start step's position, plus the controller offset, to the
        outputs. Nothing for an empty lane or when the start step does not exist. Sub-rate. */
    void ApplyInitialVectorEGValues(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state);

    /** Only the steps: the centre fields and the old equal-power switch are not written. */
    void Store(VellProtocolMessage::VectorEGLane& message) const override;
    void Recall(const VellProtocolMessage::VectorEGLane& message) override;

    /** The vector controller's offset on one axis: (value - 64) x 127 / 63 with the value at
        least 1, so 64 gives 0 and 0 or 1 and 127 give -127 and +127. */
    static float ControllerOffset(double value);
    /** The four outputs of a point, each coordinate clamped to -127 .. 127. */
    static void WriteOutputs(RhythmicStepGeneratorSubRateParams* state, float x, float y);

  private:
    /** The point of the current tick without the controller offset. */
    void CurrentPoint(const ModulationSourceData* data, int lane, const RhythmicStepGeneratorSubRateParams* state,
                      float& x, float& y) const;
    /** The last step the sequence can reach. */
    int GetLastStepIndex() const;
    static void OutputWithControllerOffset(const ModulationSourceData* data, RhythmicStepGeneratorSubRateParams* state,
                                           float x, float y);
};
} // namespace Calliven
