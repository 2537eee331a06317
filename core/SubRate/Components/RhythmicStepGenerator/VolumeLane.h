// Calliven::VolumeLane: the volume lane (type 7). Each step holds a level in dB; at a step
// change the lane writes the step's linear gain (times the shape level with "Use Shape") into
// the step level of the voice a wave sequencer is playing, and it closes that level at the end
// of the step's gate. Only a wave sequencer's block reaches voices; on any other block, or for
// a voice whose patch has no wave sequencer amplitude state, the lane writes nothing.
//
// The lane is stored as its own message (the sequence control goes with the slot's
// message): besides Store and Recall it reads and writes that message as a buffer or a coded
// stream, and gives it as debug text. A buffer or stream that does not parse recalls nothing.
//
// Threads: the per-voice operations run on the sub-rate thread and allocate nothing; store,
// recall and edits run on the edit side.
#pragma once

#include "Parameter/Descriptors/LevelParameterDescriptors.h"
#include "Parameter/ModulatableIntParameter.h"
#include "Storage/StorableServerObject.h"
#include "SubRate/Components/RhythmicStepGenerator/PulseWidthLane.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGenerator.pb.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorLaneBase.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorStepBase.h"

namespace Calliven
{
/** "Volume": tenths of a dB up to +6.0 dB, -85.0 dB and below minus infinity, modulatable. */
extern MinusInfinityGainDecibelParameterDescriptor OutputVolumeParamDescriptor;

/** One volume step: "Probability", "Volume" (0.0 dB by default). */
class VolumeStep : public StorableServerObject<VellProtocolMessage::VolumeStep, RhythmicStepGeneratorStepBase>
{
  public:
    using MessageType = VellProtocolMessage::VolumeStep;

    explicit VolumeStep(const char* name);
    ~VolumeStep() override;

    void Store(VellProtocolMessage::VolumeStep& message) const override;
    /** "Volume" from `volume_db` (0.0 dB when absent); "Probability" only from a present field
        of a message that is not the default instance. */
    void Recall(const VellProtocolMessage::VolumeStep& message) override;

    IntParameter& GetVolume() { return mVolume; }
    /** The linear gain of "Volume" with its modulations for the voice lane; 0 at minus
        infinity. Sub-rate thread. */
    float GetVolumeLevel(const ModulationSourceData* data, int lane) const;

  private:
    IntParameter mVolume{"Volume"};
};

class VolumeStepList : public SequenceControlledStepListOf<VolumeStep>
{
  public:
    using SequenceControlledStepListOf<VolumeStep>::SequenceControlledStepListOf;
};

class VolumeLane
    : public StorableServerObject<
          VellProtocolMessage::VolumeLane,
          RhythmicStepGeneratorLaneWithStepList<VolumeStepList, VellProtocolMessage::VolumeLane>, false>
{
  public:
    /** A new lane has no steps. */
    VolumeLane(const char* name, int positionSlot, bool noStartAndEnd);

    std::string GetLaneTypeName() const override { return "Volume Lane "; }

    /** The step's gain (x the shape level with "Use Shape") to the voice's step level. */
    void OnStepChanged(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state) override;
    void SlaveStart(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state) override
    {
        OnStepChanged(data, lane, state);
    }
    /** With "Use Shape": the gain x the shape level on every tick, until the gate ends. */
    void ProcessSubRate(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state) override;
    /** The voice's step level to 0 until the next step; nothing for a lane without steps. */
    void OnPulseWidthElapsed(const ModulationSourceData* data, int lane,
                             RhythmicStepGeneratorSubRateParams* state) override;

    /** A starting voice: its start step's gain (without the shape level) to its step level.
        Nothing for an empty lane, a voice without wave sequencer state or amplitude state.
        Sub-rate thread. */
    void ApplyInitialVolumeLaneOffset(const GateLaneVoice& voice);

    void Store(VellProtocolMessage::VolumeLane& message) const override;
    void Recall(const VellProtocolMessage::VolumeLane& message) override;

    BoolParameter& GetUseShape() { return mUseShape; }
    bool UsesShape() const { return mUseShape.GetRawValue() != 0; }

  private:
    BoolParameter mUseShape{"Use Shape"};
};
} // namespace Calliven
