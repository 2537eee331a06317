// The voice entry points of a voice model: each forwards to the voice's program patch.
#include "SubRate/VoiceModels/VoiceModelBase.h"

#include "SubRate/VoiceModels/ProgramPatchBase.h"

namespace Calliven
{
void VoiceModelBase::RetriggerVoice(PatchVoice* voice, bool flag) const
{
    voice->GetProgramPatch()->RetriggerVoice(voice, flag);
}

void VoiceModelBase::QuickReleaseVoice(PatchVoice* voice) const
{
    voice->GetProgramPatch()->DoQuickReleaseVoice(voice);
}

void VoiceModelBase::StealVoice(PatchVoice* voice) const
{
    voice->GetProgramPatch()->DoStealVoice(voice);
}

void VoiceModelBase::FreeVoice(PatchVoice* voice) const
{
    ProgramPatchBase* patch = voice->GetProgramPatch();
    patch->DoFreeVoice(voice);
    patch->FreePatchVoiceNumber(voice);
    voice->ClearAudioRateLaneState();
}
} // namespace Calliven
