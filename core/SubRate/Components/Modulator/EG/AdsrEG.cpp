// The ADSR envelope: its parameters, its changes to the engine, and its stored form.
#include "SubRate/Components/Modulator/EG/AdsrEG.h"

#include <algorithm>

namespace Calliven
{
// Runs an envelope whose decay leads straight to the sustain level, by adapting the general
// envelope of EGBase. Two overrides shape the stages: one gives the decay the sustain level as its
// target, the other ends the decay without passing through a slope stage. The seven registered
// parameters are also the ones stored, together with the trigger if there is one. Recall resets
// everything before it reads the message, so values outside the stored set return to their
// defaults.
AdsrEG::AdsrEG(ServerObject* owner, int subRateModulo, bool triggerNoteOnOption, const char* name, bool bipolar)
    : StorableServerObject<MessageType, EGBase>(name, owner, subRateModulo, bipolar, triggerNoteOnOption)
{
    RegisterParameters({&GetAttackTime(), &GetAttackCurve(), &GetDecayTime(), &GetDecayCurve(), &GetSustainLevel(),
                        &GetReleaseTime(), &GetReleaseCurve()});
    ResetParamValues();
}

void AdsrEG::ResetParamValues()
{
    // The base reset comes first so that the values below win over whatever it sets.
    EGBase::ResetParamValues();
    ResetParameter(GetAttackTime(), 20);
    ResetParameter(GetDecayTime(), 20);
    // The slope, start, attack, break and release levels are neither registered nor stored here;
    // this reset is what fixes them for an ADSR.
    ResetParameter(GetSlopeTime(), 0);
    ResetParameter(GetReleaseTime(), 40);
    ResetParameter(GetAttackCurve(), 3);
    ResetParameter(GetDecayCurve(), 6);
    ResetParameter(GetSlopeCurve(), 0);
    ResetParameter(GetReleaseCurve(), 6);
    ResetParameter(GetStartLevel(), 0);
    ResetParameter(GetAttackLevel(), 100);
    ResetParameter(GetBreakLevel(), 50);
    ResetParameter(GetSustainLevel(), 50);
    ResetParameter(GetReleaseLevel(), 0);
}

// Decay is looked up as sustain, so the decay heads for the sustain level and not for the break
// level; other stages pass through unchanged.
float AdsrEG::GetModulatedLevel(EGState stage, const ModulationSourceData* data, int lane) const
{
    return EGBase::GetModulatedLevel(stage == EGSubRateParams::EGStateDecay ? EGSubRateParams::EGStateSustain : stage,
                                     data, lane);
}

void AdsrEG::MoveToNextEGStage(const ModulationSourceData* data, Params& params, int lane)
{
    if (params.mState[lane] != EGSubRateParams::EGStateDecay)
    {
        EGBase::MoveToNextEGStage(data, params, lane);
        return;
    }
    // Lands the lane exactly on the decay's end value before leaving the stage: a start of 1.0
    // with a delta of -0.5 gives 0.5. The clamp keeps the output within -1 to 1.
    params.mOutputs[0].mValue.SetLane(lane,
                                      std::clamp(params.mStartLevel[lane] + params.mLevelDelta[lane], -1.0f, 1.0f));
    MoveToSustainOrRelease(data, params, lane);
}

void AdsrEG::Store(VellProtocolMessage::ADSR& message) const
{
    GetAttackTime().StoreParameter(message.mutable_attack_time_secs());
    GetDecayTime().StoreParameter(message.mutable_decay_time_secs());
    GetSustainLevel().StoreParameter(message.mutable_sustain_level_percent());
    GetReleaseTime().StoreParameter(message.mutable_release_time_secs());
    GetAttackCurve().StoreParameter(message.mutable_attack_curve());
    GetDecayCurve().StoreParameter(message.mutable_decay_curve());
    GetReleaseCurve().StoreParameter(message.mutable_release_curve());
    // Calling mutable_trigger creates the submessage, so it is reached only with a trigger;
    // otherwise has_trigger stays false for Recall.
    if (const ModulatorTrigger* trigger = GetTrigger())
        trigger->Store(*message.mutable_trigger());
}

void AdsrEG::Recall(const VellProtocolMessage::ADSR& message)
{
    ResetParamValues();
    GetAttackTime().RecallParameter(message.attack_time_secs());
    GetDecayTime().RecallParameter(message.decay_time_secs());
    GetSustainLevel().RecallParameter(message.sustain_level_percent());
    GetReleaseTime().RecallParameter(message.release_time_secs());
    GetAttackCurve().RecallParameter(message.attack_curve());
    GetDecayCurve().RecallParameter(message.decay_curve());
    GetReleaseCurve().RecallParameter(message.release_curve());
    if (&message != &VellProtocolMessage::ADSR::default_instance() && message.has_trigger())
        if (ModulatorTrigger* trigger = GetTrigger())
            trigger->Recall(message.trigger());
}
} // namespace Calliven
