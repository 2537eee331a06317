// The multi-stage envelope: its parameters and its stored form.
#include "SubRate/Components/Modulator/EG/GeneralEG.h"

#include <algorithm>

namespace Calliven
{
// Parameters are registered in playing order, with the optional release level last, so the other
// twelve keep the same order either way. The reset runs once they are all registered.
GeneralEG::GeneralEG(ServerObject* owner, int subRateModulo, bool triggerNoteOnOption, const char* name, bool bipolar,
                     bool withReleaseLevel)
    : StorableServerObject<MessageType, EGBase>(name, owner, subRateModulo, bipolar, triggerNoteOnOption),
      mWithReleaseLevel(withReleaseLevel)
{
    RegisterParameters({&GetStartLevel(), &GetAttackTime(), &GetAttackCurve(), &GetAttackLevel(), &GetDecayTime(),
                        &GetDecayCurve(), &GetBreakLevel(), &GetSlopeTime(), &GetSlopeCurve(), &GetSustainLevel(),
                        &GetReleaseTime(), &GetReleaseCurve()});
    if (withReleaseLevel)
        RegisterParameters({&GetReleaseLevel()});
    ResetParamValues();
}

void GeneralEG::ResetParamValues()
{
    // The engine's reset comes first because the levels set below replace what it leaves. The
    // release level is reset even when it isn't registered.
    EGBase::ResetParamValues();
    ResetParameter(GetAttackLevel(), 100);
    ResetParameter(GetBreakLevel(), 0);
    ResetParameter(GetSustainLevel(), 0);
    ResetParameter(GetReleaseLevel(), 0);
}

// Stage entries are appended, so the message must arrive without any: Recall reads only the first
// four.
void GeneralEG::Store(VellProtocolMessage::EG& message) const
{
    GetStartLevel().StoreParameter(message.mutable_start_level_signed_percent());
    auto& self = const_cast<GeneralEG&>(*this);
    for (int s = 0; s < kNumStages; ++s)
    {
        const EGStageParams stage = self.GetStageParams(s);
        VellProtocolMessage::EG::EGStage* entry = message.add_stage();
        stage.mTime.StoreParameter(entry->mutable_time_seconds());
        stage.mCurve.StoreParameter(entry->mutable_curve());
        // Only the last stage, index 3, can go without a level; its entry then carries just time
        // and curve.
        if (s < kNumStages - 1 || mWithReleaseLevel)
            stage.mLevel.StoreParameter(entry->mutable_level_signed_percent());
    }
    if (const ModulatorTrigger* trigger = GetTrigger())
        trigger->Store(*message.mutable_trigger());
}

void GeneralEG::Recall(const VellProtocolMessage::EG& message)
{
    ResetParamValues();
    GetStartLevel().RecallParameter(message.start_level_signed_percent());
    const int n = std::min(message.stage_size(), kNumStages);
    for (int s = 0; s < n; ++s)
    {
        const EGStageParams stage = GetStageParams(s);
        const VellProtocolMessage::EG::EGStage& entry = message.stage(s);
        stage.mTime.RecallParameter(entry.time_seconds());
        stage.mCurve.RecallParameter(entry.curve());
        // Without a registered release level, one in the message is ignored and the 0 from the
        // reset stays.
        if (s < kNumStages - 1 || mWithReleaseLevel)
            stage.mLevel.RecallParameter(entry.level_signed_percent());
    }
    // With two entries, stages 2 and 3 are cleared here. With none, even the attack level ends at
    // 0, not at the 100 set by the reset.
    for (int s = n; s < kNumStages; ++s)
        GetStageParams(s).Reset();
    if (ModulatorTrigger* trigger = GetTrigger())
        trigger->Recall(message.trigger());
}
} // namespace Calliven
