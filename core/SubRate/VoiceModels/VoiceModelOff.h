// The "Off" voice model and its patch, which sounds nothing. The model is entry 0 of
// VoiceModelManager: what unknown names, UUIDs and older patches fall back to.
#pragma once

#include "SubRate/VoiceModels/ProgramPatchBase.h"
#include "SubRate/VoiceModels/VoiceModelBase.h"

namespace Calliven
{
class VoiceModelOff : public VoiceModelBase
{
public:
    VoiceModelOff() : VoiceModelBase(0, VellUuid::VoiceModel(0)) {}

    int GetVoiceModelType() const override { return 0; }
    const char* GetVoiceModelName() const override { return "Off"; }
    const char* GetVoiceModelTag() const override { return ""; }
    VoiceObjectSizes GetVoiceObjectSizes() const override { return {}; }
    /** A ProgramPatchOff; the caller owns it. */
    ProgramPatchBase* CreateProgramPatch(PatchProgram* program) const override;
    void* CreateVoiceSubRateParams(void*) const override { return nullptr; }
    void* CreateVoiceAudioRateParams(void*) const override { return nullptr; }
    void* CreateVoiceDsp(SoundingVoiceVector*, void*) const override { return nullptr; }
    int GetVoiceVectorCost() const override { return 0; }
    int GetPatchCost() const override { return 0; }
};

/** The Off model's patch: Output block with random pan, no parameters, no children; every
    voice it is asked to play is silent and released at once. */
class ProgramPatchOff : public ProgramPatchBase
{
public:
    ProgramPatchOff(const VoiceModelBase* model, PatchProgram* program) : ProgramPatchBase(model, program, true) {}

    float GetCurrentTotalPatchLevel(const PatchVoice*) const override { return 0.0f; }
    bool IsVoiceReleaseComplete(const PatchVoice*, ReleaseCompletionIntent) const override { return true; }
    void DoQuickReleaseVoice(PatchVoice*) override {}
    void DoStealVoice(PatchVoice*) override {}
    void DoProcessVoiceListSubRate(PatchVoicePoolData::VectorList&) override {}
    void DoAppendRequiredVoiceInfo(const MidiMessage&, PatchVoiceRequirements&) override {}

protected:
    void DoTriggerVoice(PatchVoice*) override {}
    void DoReleaseVoice(PatchVoice*) override {}
};
} // namespace Calliven
