// The volume lane: its steps and the per-voice step level of a wave sequencer's voices.
#include "SubRate/Components/RhythmicStepGenerator/VolumeLane.h"

#include "Parameter/Descriptors/PitchTempoParameterDescriptors.h"

namespace Calliven
{
// Sets the amplitude step level of a wave sequencer voice from the volume of its current step,
// multiplied by the shape level when "Use Shape" is on. OnStepChanged clears mGateEnded and writes
// the new level, ProcessSubRate refreshes it while the shape is used and the gate is open, and
// OnPulseWidthElapsed sets the flag and silences the voice. The flag lives in the voice's position
// state, so these calls share it. ApplyInitialVolumeLaneOffset gets its voice as an argument
// instead of using the block's current one.
MinusInfinityGainDecibelParameterDescriptor OutputVolumeParamDescriptor("Volume", 6.0f, true);

namespace
{
/** The step level the block's current voice plays at; null on a plain block or for a voice
    without amplitude state. */
float* CurrentVoiceStepLevel(RhythmicStepGeneratorSubRateParams* state)
{
    if (state == nullptr || !state->IsWaveSequencerBlock())
        return nullptr;
    // The downcast is valid only because IsWaveSequencerBlock() was tested above; keep the two
    // together.
    auto* waveSequencerState = static_cast<WaveSequencerSubRateParams*>(state);
    if (waveSequencerState->mCurrentVoiceAmp == nullptr)
        return nullptr;
    // An amplitude state holds levels by lane, and the mask picks the voice's own: voice index 6
    // uses entry 2.
    return &waveSequencerState->mCurrentVoiceAmp->mStepLevel[waveSequencerState->mCurrentVoiceIndex & 3];
}
} // namespace

// --- the step -----------------------------------------------------------------------------------

VolumeStep::VolumeStep(const char* name) : StorableServerObject(name)
{
    RegisterParameter(mVolume, "Volume", &OutputVolumeParamDescriptor, ParameterValue(0), Enabled);
}

VolumeStep::~VolumeStep()
{
    // The child list is emptied here because mVolume, a member, is destroyed before the base
    // class.
    RemoveChildObject(0, GetNumChildObjects(), false);
}

float VolumeStep::GetVolumeLevel(const ModulationSourceData* data, int lane) const
{
    return MinusInfinityGainDecibelParameterDescriptor::GetLevelWithModulationsImp<FloatVectorBase>(mVolume, data)
        .GetLane(lane & 3);
}

void VolumeStep::Store(VellProtocolMessage::VolumeStep& message) const
{
    mVolume.StoreParameter(message.mutable_volume_db());
    mProbability.StoreParameter(message.mutable_probability_unsigned_percent());
    mOwnFields.AddTo(message);
}

void VolumeStep::Recall(const VellProtocolMessage::VolumeStep& message)
{
    mOwnFields.Recalling(message);
    mVolume.RecallParameter(message.volume_db());
    // A missing probability leaves the parameter as it was, while the volume above is recalled
    // without a presence test.
    if (&message != &VellProtocolMessage::VolumeStep::default_instance() && message.has_probability_unsigned_percent())
        mProbability.RecallParameter(message.probability_unsigned_percent());
}

// --- the lane -----------------------------------------------------------------------------------

VolumeLane::VolumeLane(const char* name, int positionSlot, bool noStartAndEnd)
    : StorableServerObject(name, positionSlot, noStartAndEnd)
{
    RegisterParameter(mUseShape, "Use Shape", &BoolParameterDescriptor::NonModulatableInstance, ParameterValue(0),
                      Enabled);
}

void VolumeLane::OnStepChanged(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state)
{
    // The gate is reopened before the early returns below, so the flag is reset even when there is
    // no step or no level to write.
    if (LaneSequencePositionData* position = state->GetPosition(GetPositionSlot()))
        position->mGateEnded = false;
    if (mStepList.GetNumChildObjects() == 0)
        return;
    const VolumeStep* step = GetStepAtMapped(GetCurrentMappedStep(data, lane, state));
    float* level = CurrentVoiceStepLevel(state);
    if (step == nullptr || level == nullptr)
        return;
    // With a gain of 0.5 and a shape level of 0.8 the voice gets 0.4. Without the shape, volume
    // modulation is sampled only here and holds for the step.
    const float gain = step->GetVolumeLevel(data, lane);
    *level = UsesShape() ? gain * state->mShapeLevel : gain;
}

void VolumeLane::ProcessSubRate(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state)
{
    // Without the shape, the level written at the step change stands until the gate ends or the
    // next step starts.
    if (!UsesShape())
        return;
    // A closed gate stays closed until the next step, whatever the shape level does.
    const LaneSequencePositionData* position = state->GetPosition(GetPositionSlot());
    if (position != nullptr && position->mGateEnded)
        return;
    const VolumeStep* step = GetStepAtMapped(GetCurrentMappedStepLookupOnly(data, lane, state));
    float* level = CurrentVoiceStepLevel(state);
    // The step's volume is evaluated again as well, so with the shape on its modulations are
    // followed during the step.
    if (step != nullptr && level != nullptr)
        *level = step->GetVolumeLevel(data, lane) * state->mShapeLevel;
}

void VolumeLane::OnPulseWidthElapsed(const ModulationSourceData*, int, RhythmicStepGeneratorSubRateParams* state)
{
    // Zeroing the level alone would not last with the shape on, as the next ProcessSubRate would
    // write it again; the flag prevents that.
    if (LaneSequencePositionData* position = state->GetPosition(GetPositionSlot()))
        position->mGateEnded = true;
    // A lane without steps never opens the level again, so it must not close it either.
    if (mStepList.GetNumChildObjects() == 0)
        return;
    if (float* level = CurrentVoiceStepLevel(state))
        *level = 0.0f;
}

void VolumeLane::ApplyInitialVolumeLaneOffset(const GateLaneVoice& voice)
{
    if (mStepList.GetNumChildObjects() == 0 || voice.mWaveSequencerState == nullptr || voice.mVoiceAmp == nullptr)
        return;
    const int lane = voice.mVoiceIndex & 3;
    // The generator never makes a lane follow a master start step here.
    const int start = mStepList.GetStartStepIndex(voice.mData, lane, voice.mWaveSequencerState);
    // The shape level is left out here even when "Use Shape" is on, and mGateEnded is not touched.
    // If the start step does not exist, the voice keeps its present level.
    if (const VolumeStep* step = GetStepAtMapped(start))
        voice.mVoiceAmp->mStepLevel[lane] = step->GetVolumeLevel(voice.mData, lane);
}

void VolumeLane::Store(VellProtocolMessage::VolumeLane& message) const
{
    mUseShape.StoreParameter(message.mutable_use_shape());
    StoreSteps(*message.mutable_steps());
    mOwnFields.AddTo(message);
}

void VolumeLane::Recall(const VellProtocolMessage::VolumeLane& message)
{
    mOwnFields.Recalling(message);
    // The switch is recalled without a presence test, unlike a step's probability.
    mUseShape.RecallParameter(message.use_shape());
    RecallSteps(message.steps());
}
} // namespace Calliven
