// The fixed-mod sequence lanes: value lanes of step values (-100 % to +100 %) whose output goes
// to an output slot of the multi-lane step sequencer that hosts the generator
// (MultiLaneStepSequencerSubRateParams) instead of a modulation source. On every step change
// and tick a lane writes its value for the voice, gliding towards the next step by "Step
// Smoothing" over the gate fraction.
//
// FixedModStepSeqLane (type 11) plays the steps' value modes (a random-mode next step draws
// its number ahead, so the glide aims where the next step then plays) and records a value the
// host hands it into the steps it passes. FixedModZel4100SeqLane (type 12) plays plain values,
// quantized per slot, and also writes the slot three above with the unshaped ramp.
//
// The host assigns the output slot after creating the lane; until it does (-1), and whenever
// the state's self block is not a multi-lane block, a lane writes nothing at all.
//
// Threads: the per-voice operations run on the sub-rate thread and allocate nothing; a
// recorded value reaches its step through the edit thread (an edit transaction, skipped when
// the step is deleted before it runs). The output slot may be set from any thread; recording
// is entered by the host on the sub-rate thread. Store, recall and edits run on the edit side.
#pragma once

#include "Storage/StorableServerObject.h"
#include "SubRate/Components/RhythmicStepGenerator/MultiLaneStepSequencerSubRateParams.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorLaneTypes.h"
#include "SubRate/Components/RhythmicStepGenerator/StepSeqLane.h"

#include <atomic>
#include <cstdint>

namespace Calliven
{
class Voice;

/** What both sequence lanes share: "Step Smoothing", the output slot, the last step index and
    the arithmetic of their values. */
template <typename Message>
class FixedModSequenceLaneBase : public RhythmicStepGeneratorLaneWithStepList<StepSeqStepList, Message>
{
  public:
    using Base = RhythmicStepGeneratorLaneWithStepList<StepSeqStepList, Message>;
    using Base::Base;

    /** The slot the lane writes; -1 (none) until the host sets one. Any thread. */
    void SetOutputSlot(int slot) { mOutputSlot.store(slot, std::memory_order_relaxed); }
    int GetOutputSlot() const { return mOutputSlot.load(std::memory_order_relaxed); }
    /** The mapped step index of the latest step change. */
    int GetLastStepIndex() const { return mLastStepIndex; }

    IntParameter& GetStepSmoothing() { return mStepSmoothing; }

    /** A step's "Step Value" with modulations for the voice lane, as a whole percent / 100. */
    static float StepValue(const StepSeqStep& step, const ModulationSourceData* data, int lane)
    {
        auto& value = const_cast<StepSeqStep&>(step).GetStepValue();
        return static_cast<float>(value.GetValueWithModulationsInteger(data)[static_cast<std::size_t>(lane & 3)]) /
               100.0f;
    }
    /** A number from the first of the block's lane generators: bipolar -1..1 or unipolar 0..1. */
    static float Draw(RhythmicStepGeneratorSubRateParams* state, bool bipolar);

  protected:
    /** What a lane writes for a voice: the host block, the slot and the lane's position. */
    struct Target
    {
        MultiLaneStepSequencerSubRateParams* mHost = nullptr;
        LaneSequencePositionData* mPosition = nullptr;
        int mSlot = -1;
    };
    /** Whether the lane has a slot below maxSlot, the self block is a host block and the
        state has the lane's position; target receives them. */
    bool GetTarget(RhythmicStepGeneratorSubRateParams* state, int maxSlot, Target& target) const
    {
        target.mSlot = GetOutputSlot();
        if (target.mSlot < 0 || target.mSlot >= maxSlot)
            return false;
        target.mHost = MultiLaneStepSequencerSubRateParams::FromState(state);
        target.mPosition = state->GetPosition(this->GetPositionSlot());
        return target.mHost != nullptr && target.mPosition != nullptr;
    }
    /** The transition of the step, by "Step Smoothing". */
    int GetTransition(const StepSeqStep& step) const;
    /** The target of a glide towards next, whose value is nextValue: a random-mode step's value
        times the number drawn ahead for the voice lane (drawn now when none is), a
        sample-and-hold step the voice lane's current factor. */
    static float GlideTarget(const StepSeqStep& next, float nextValue, MultiLaneStepSequencerSubRateParams& host,
                             int voiceLane, RhythmicStepGeneratorSubRateParams* state);

    std::atomic<std::int32_t> mOutputSlot{-1};
    std::int32_t mLastStepIndex = 0;
    IntParameter mStepSmoothing{"Step Smoothing"};
};

class FixedModStepSeqLane : public FixedModSequenceLaneBase<VellProtocolMessage::FixedModStepSeqLane>
{
  public:
    static const LaneLevelStepTransitionTypeParameterDescriptor sParamDescLaneLevelStepTransitionType;

    FixedModStepSeqLane(const char* name, int positionSlot, bool noStartAndEnd);

    std::string GetLaneTypeName() const override { return "Fixed Mod Step Sequence Lane "; }
    void ProcessSubRate(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state) override;
    void OnStepChanged(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state) override;

    void Store(VellProtocolMessage::FixedModStepSeqLane& message) const override;
    void Recall(const VellProtocolMessage::FixedModStepSeqLane& message) override;

    /** The host starts recording value (1.0 = 100 %) of the voice with the index. Sub-rate. */
    void StartRecording(int voiceIndex, float value)
    {
        mRecordingVoice = voiceIndex;
        mRecordedValue = value;
        mRecordingState = MultiLaneStepSequencerSubRateParams::Recording;
    }
    int GetRecordingState() const { return mRecordingState; }
    int GetRecordingVoice() const { return mRecordingVoice; }
    float GetRecordedValue() const { return mRecordedValue; }

    BoolParameter& GetUseShape() { return mUseShape; }
    bool UsesShape() const { return mUseShape.GetRawValue() != 0; }

  private:
    /** The recording part of a step change; whether the recorded value plays. */
    bool RecordAtStepChange(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state,
                            MultiLaneStepSequencerSubRateParams& host, int slot, StepSeqStep* step,
                            const LaneSequencePositionData& position);
    /** The recording part of a tick; true when the recorded value was written and the tick
        is done. */
    bool RecordAtTick(const ModulationSourceData* data, int lane, MultiLaneStepSequencerSubRateParams& host,
                      int slot);
    void EndRecording(MultiLaneStepSequencerSubRateParams& host, int slot, std::int32_t state);

    BoolParameter mUseShape{"Use Shape"};
    std::int32_t mRecordingState = 0;
    std::int32_t mRecordingVoice = 0;
    float mRecordedValue = 0.0f;
};

class FixedModZel4100SeqLane : public FixedModSequenceLaneBase<VellProtocolMessage::FixedModZel4100SeqLane>
{
  public:
    static const LaneLevelStepTransitionTypeParameterDescriptor sParamDescLaneLevelStepTransitionType;

    FixedModZel4100SeqLane(const char* name, int positionSlot, bool noStartAndEnd);

    std::string GetLaneTypeName() const override { return "Zel 4100 Sequence Lane "; }
    void ProcessSubRate(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state) override;
    void OnStepChanged(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state) override;

    void Store(VellProtocolMessage::FixedModZel4100SeqLane& message) const override;
    void Recall(const VellProtocolMessage::FixedModZel4100SeqLane& message) override;

    /** The value as the slot plays it: with the slot's quantize flag, x the quantize scale and
        rounded half away from zero (not divided back). */
    static float Quantize(float value, const MultiLaneStepSequencerSubRateParams& host, int slot);
    /** The unshaped share of the ramp for the slot three above: (1 - remaining) / length + 1,
        within 0..1; 1 for a pulse width of length 0 (or less). */
    static float RampShare(float remaining, float length);
};
} // namespace Calliven
