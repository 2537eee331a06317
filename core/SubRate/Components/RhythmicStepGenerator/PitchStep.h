// Calliven::PitchStep and Calliven::PitchSequencerStep: the steps of the pitch lanes. A step
// holds a pitch offset (a transpose in semitones plus a tune in cents, both modulatable) and a
// step transition type that is only kept with the step. The pitch-sequencer step also carries
// a step type (note, rest, tie) that has no parameter and travels only through storage.
//
// Threads: the per-voice reads run on the sub-rate thread and allocate nothing; store, recall
// and edits run on the edit side.
#pragma once

#include "Parameter/ModulatableIntParameter.h"
#include "Storage/StorableServerObject.h"
#include "SubRate/Components/PitchMod/PitchModParamDescriptors.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGenerator.pb.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorStepBase.h"
#include "SubRate/Components/RhythmicStepGenerator/SequenceControlledStepList.h"

#include <cstdint>

namespace Calliven
{
/** "Pitch Transpose" of a pitch step: -24..24 semitones with a plus sign, modulatable. */
extern const TransposeSemitonesParameterDescriptor sParamDescPitchStepTranspose;

/** What both pitch steps share: "Probability", "Transpose", "Tune", "Step Transition Type". */
class PitchStepBase : public RhythmicStepGeneratorStepBase
{
  public:
    explicit PitchStepBase(const char* name);
    ~PitchStepBase() override;

    IntParameter& GetTranspose() { return mTranspose; }
    IntParameter& GetTune() { return mTune; }
    IntParameter& GetStepTransitionType() { return mStepTransitionType; }
    const IntParameter& GetTranspose() const { return mTranspose; }
    const IntParameter& GetTune() const { return mTune; }

    /** "Transpose" (semitones) and "Tune" (cents) with their modulations for one voice lane,
        as whole numbers. Sub-rate thread. */
    std::int32_t GetTransposeForVoice(const ModulationSourceData* data, int lane) const
    {
        return mTranspose.GetValueWithModulationsInteger(data)[static_cast<std::size_t>(lane & 3)];
    }
    std::int32_t GetTuneForVoice(const ModulationSourceData* data, int lane) const
    {
        return mTune.GetValueWithModulationsInteger(data)[static_cast<std::size_t>(lane & 3)];
    }

  protected:
    /** The fields both step messages share. */
    template <typename Message> void StorePitchFields(Message& message) const
    {
        mTranspose.StoreParameter(message.mutable_transpose());
        mTune.StoreParameter(message.mutable_tune_cents());
        mProbability.StoreParameter(message.mutable_probability_unsigned_percent());
        mStepTransitionType.StoreParameter(message.mutable_step_transition_type());
    }
    /** "Transpose" and "Tune" from their fields (their defaults when absent); "Probability"
        and "Step Transition Type" only from present fields of a message that is not the
        default instance. Returns whether the message is the default instance. */
    template <typename Message> bool RecallPitchFields(const Message& message)
    {
        mTranspose.RecallParameter(message.transpose());
        mTune.RecallParameter(message.tune_cents());
        if (&message == &Message::default_instance())
            return true;
        if (message.has_probability_unsigned_percent())
            mProbability.RecallParameter(message.probability_unsigned_percent());
        if (message.has_step_transition_type())
            mStepTransitionType.RecallParameter(message.step_transition_type());
        return false;
    }
    /** Transpose, tune and transition type 0, probability 100; the modulations of transpose,
        tune and probability go. */
    void ResetPitchFields();

    IntParameter mTranspose{"Transpose"};
    IntParameter mTune{"Tune"};
    IntParameter mStepTransitionType{"Step Transition Type"};
};

/** The step of the pitch lane and the fixed-mod pitch lane. */
class PitchStep : public StorableServerObject<VellProtocolMessage::PitchStep, PitchStepBase>
{
  public:
    using MessageType = VellProtocolMessage::PitchStep;

    explicit PitchStep(const char* name);
    ~PitchStep() override;

    void Store(VellProtocolMessage::PitchStep& message) const override;
    void Recall(const VellProtocolMessage::PitchStep& message) override;
    bool DoRecallDefaultSettings() override;
};

/** The step of the fixed-mod pitch-sequencer lane: a pitch step plus its step type (the
    PitchSequencerStepType numbers: note 0, rest 1, tie 2), which no default resets. */
class PitchSequencerStep : public StorableServerObject<VellProtocolMessage::PitchSequencerStep, PitchStepBase>
{
  public:
    using MessageType = VellProtocolMessage::PitchSequencerStep;

    explicit PitchSequencerStep(const char* name);
    ~PitchSequencerStep() override;

    void Store(VellProtocolMessage::PitchSequencerStep& message) const override;
    /** As a pitch step; the step type only from a present field of a message that is not the
        default instance. */
    void Recall(const VellProtocolMessage::PitchSequencerStep& message) override;
    bool DoRecallDefaultSettings() override;

    std::int32_t GetStepType() const { return mStepType; }
    void SetStepType(std::int32_t type) { mStepType = type; }

  private:
    std::int32_t mStepType = VellProtocolMessage::PITCH_SEQUENCER_STEP_TYPE_NOTE;
};

class PitchStepList : public SequenceControlledStepListOf<PitchStep>
{
  public:
    using SequenceControlledStepListOf<PitchStep>::SequenceControlledStepListOf;
};

class PitchSequencerStepList : public SequenceControlledStepListOf<PitchSequencerStep>
{
  public:
    using SequenceControlledStepListOf<PitchSequencerStep>::SequenceControlledStepListOf;
};
} // namespace Calliven
