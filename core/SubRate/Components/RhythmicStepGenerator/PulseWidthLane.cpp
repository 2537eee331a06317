// The gate lane: pulse widths per step and the silencing of 0 % steps.
#include "SubRate/Components/RhythmicStepGenerator/PulseWidthLane.h"

#include "Parameter/Descriptors/LevelParameterDescriptors.h"

namespace Calliven
{
namespace
{
/** The voice's step level to 0, when the voice has an amplitude state. */
void SilenceVoice(WaveSeqVoiceAmpSubRateParams* amp, int voiceIndex)
{
    // Null means the voice has no amplitude state, and then there is nothing to silence. The mask
    // picks the voice's entry among four, so voice 6 writes entry 2.
    if (amp != nullptr)
        amp->mStepLevel[voiceIndex & 3] = 0.0f;
}
} // namespace

PulseWidthStep::PulseWidthStep(const char* name) : StorableServerObject(name)
{
    RegisterParameter(mStepValue, "Step Value", &PercentParameterDescriptor::UnsignedInstance,
                      ParameterValue(100), Enabled);
}

PulseWidthStep::~PulseWidthStep()
{
    // The parameters are members of the step, so they are detached without being deleted.
    RemoveChildObject(0, GetNumChildObjects(), false);
}

void PulseWidthStep::Store(VellProtocolMessage::PulseWidthStep& message) const
{
    mStepValue.StoreParameter(message.mutable_value_unsigned_percent());
    mProbability.StoreParameter(message.mutable_probability_unsigned_percent());
    mOwnFields.AddTo(message);
}

void PulseWidthStep::Recall(const VellProtocolMessage::PulseWidthStep& message)
{
    mOwnFields.Recalling(message);
    mStepValue.RecallParameter(message.value_unsigned_percent());
    // The test compares addresses, not contents: a real message that holds default values still
    // counts. Without a present field the probability keeps the value it had, unlike the step
    // value above, which is read either way.
    if (&message != &VellProtocolMessage::PulseWidthStep::default_instance() &&
        message.has_probability_unsigned_percent())
        mProbability.RecallParameter(message.probability_unsigned_percent());
}

PulseWidthLane::PulseWidthLane(const char* name, int positionSlot, bool noStartAndEnd)
    : RhythmicStepGeneratorLaneWithStepList(name, positionSlot, noStartAndEnd)
{
}

std::int16_t PulseWidthLane::GetStepPulseWidth(const ModulationSourceData* data, int lane,
                                               RhythmicStepGeneratorSubRateParams* state) const
{
    const PulseWidthStep* step = GetStepAtMapped(GetCurrentMappedStep(data, lane, state));
    if (step == nullptr)
        return kFullPulseWidth;
    // Modulation can differ between voices, so two voices on the same step may get different
    // widths.
    return static_cast<std::int16_t>(step->GetStepValueForVoice(data, lane));
}

void PulseWidthLane::OnStepChanged(const ModulationSourceData* data, int lane,
                                   RhythmicStepGeneratorSubRateParams* state)
{
    const PulseWidthStep* step = GetStepAtMapped(GetCurrentMappedStep(data, lane, state));
    // A step wider than 0 % returns here too and leaves the level as it is: this lane lowers the
    // level but does not raise it again.
    if (step == nullptr || step->GetStepValueForVoice(data, lane) != 0)
        return;
    // Only a wave sequencer's block reaches voices; a plain block is left alone.
    if (!state->IsWaveSequencerBlock())
        return;
    // The downcast relies on the block test just above, so keep that order.
    auto* waveSequencerState = static_cast<WaveSequencerSubRateParams*>(state);
    SilenceVoice(waveSequencerState->mCurrentVoiceAmp, waveSequencerState->mCurrentVoiceIndex);
}

void PulseWidthLane::ApplyInitialGateLaneOffset(const GateLaneVoice& voice)
{
    if (mStepList.GetNumChildObjects() == 0 || voice.mWaveSequencerState == nullptr)
        return;
    // Voice 5 reads lane 1. The unmasked index goes on to SilenceVoice, which applies the same
    // mask itself.
    const int lane = voice.mVoiceIndex & 3;
    // The generator never makes a lane follow a master start step here, so the lane's own
    // start step is the one that plays.
    const int start = mStepList.GetStartStepIndex(voice.mData, lane, voice.mWaveSequencerState);
    const PulseWidthStep* step = GetStepAtMapped(start);
    // The amplitude state may still be null here; SilenceVoice makes that test.
    if (step != nullptr && step->GetStepValueForVoice(voice.mData, lane) == 0)
        SilenceVoice(voice.mVoiceAmp, voice.mVoiceIndex);
}

void PulseWidthLane::Store(VellProtocolMessage::PulseWidthLane& message) const
{
    StoreSteps(*message.mutable_steps());
    mOwnFields.AddTo(message);
}

void PulseWidthLane::Recall(const VellProtocolMessage::PulseWidthLane& message)
{
    mOwnFields.Recalling(message);
    RecallSteps(message.steps());
}
} // namespace Calliven
