// Calliven::PulseWidthLane: the gate lane (type 8). Each step holds a pulse width, the share
// of the step's length during which the voice's gate is open; the generator asks the lane for
// the current step's width when it sets a step up. A step of 0 % is silent: when a voice
// reaches one (or starts on one) the lane sets the voice's step level to 0 at once. That
// level lives in the wave sequencer's per-voice amplitude state, so the lane silences only
// on a wave sequencer's block; on a plain generator block it supplies widths only.
//
// Threads: the per-voice operations run on the sub-rate thread, touch only their voice's lane
// entry and allocate nothing; store, recall and edits run on the edit side.
#pragma once

#include "Parameter/ModulatableIntParameter.h"
#include "Storage/StorableServerObject.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGenerator.pb.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorLaneBase.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorStepBase.h"

#include <cstdint>

namespace Calliven
{
/** One gate step: "Probability", then "Step Value" (0 to 100 %, default 100). */
class PulseWidthStep
    : public StorableServerObject<VellProtocolMessage::PulseWidthStep, RhythmicStepGeneratorStepBase>
{
  public:
    using MessageType = VellProtocolMessage::PulseWidthStep;

    explicit PulseWidthStep(const char* name);
    ~PulseWidthStep() override;

    void Store(VellProtocolMessage::PulseWidthStep& message) const override;
    /** "Step Value" from its field (absent: 0 %, a silent step); "Probability" only from a
        present field of a message that is not the default instance. */
    void Recall(const VellProtocolMessage::PulseWidthStep& message) override;

    IntParameter& GetStepValue() { return mStepValue; }
    /** "Step Value" with its modulations for the voice lane. Sub-rate thread. */
    int GetStepValueForVoice(const ModulationSourceData* data, int lane) const
    {
        return mStepValue.GetValueWithModulationsInteger(data)[static_cast<std::size_t>(lane & 3)];
    }

  private:
    IntParameter mStepValue{"Step Value"};
};

class PulseWidthStepList : public SequenceControlledStepListOf<PulseWidthStep>
{
  public:
    using SequenceControlledStepListOf<PulseWidthStep>::SequenceControlledStepListOf;
};

/** What a voice hands the gate lane when it starts: its vector's data, its index, its wave
    sequencer state (null: none) and its program patch's amplitude state (null: none). */
struct GateLaneVoice
{
    const ModulationSourceData* mData = nullptr;
    int mVoiceIndex = 0;
    WaveSequencerSubRateParams* mWaveSequencerState = nullptr;
    WaveSeqVoiceAmpSubRateParams* mVoiceAmp = nullptr;
};

class PulseWidthLane
    : public RhythmicStepGeneratorLaneWithStepList<PulseWidthStepList, VellProtocolMessage::PulseWidthLane>
{
  public:
    /** The pulse width of a lane without a current step. */
    static constexpr std::int16_t kFullPulseWidth = 100;

    PulseWidthLane(const char* name, int positionSlot, bool noStartAndEnd);

    std::string GetLaneTypeName() const override { return "Gate Lane "; }

    /** The current step's "Step Value" for the voice lane in percent; 100 without a current
        step. Sub-rate thread. */
    std::int16_t GetStepPulseWidth(const ModulationSourceData* data, int lane,
                                   RhythmicStepGeneratorSubRateParams* state) const;

    /** A 0 % step silences its voice (wave sequencer blocks only). */
    void OnStepChanged(const ModulationSourceData* data, int lane,
                       RhythmicStepGeneratorSubRateParams* state) override;
    void SlaveStart(const ModulationSourceData* data, int lane,
                    RhythmicStepGeneratorSubRateParams* state) override
    {
        OnStepChanged(data, lane, state);
    }

    void Store(VellProtocolMessage::PulseWidthLane& message) const override;
    void Recall(const VellProtocolMessage::PulseWidthLane& message) override;

    /** Silences a starting voice whose start step is 0 %. Nothing for an empty lane or a
        voice without wave sequencer state. Sub-rate thread. */
    void ApplyInitialGateLaneOffset(const GateLaneVoice& voice);
};
} // namespace Calliven
