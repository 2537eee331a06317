#include "Voice/SoundingVoiceVector.h"

#include "SubRate/VoiceModels/ProgramPatchBase.h"
#include "SubRate/VoiceModels/ProgramPatchViews.h"

namespace Calliven
{
PatchProgram* SoundingVoiceVector::GetProgram() const
{
    return mProgramPatch != nullptr ? mProgramPatch->GetProgram() : nullptr;
}

PatchSoundingTrackData* SoundingVoiceVector::GetSoundingTrackData() const
{
    PatchProgram* program = GetProgram();
    return program != nullptr ? program->GetSoundingTrackData() : nullptr;
}

void SoundingVoiceVector::InitializePolyAftertouchSmoother(int lane, int note)
{
    lane &= 3;
    float value = 0.0f;
    if (mLaneActive[lane] != 0 && note >= 0 && note <= 127)
        if (const PatchSoundingTrackData* track = GetSoundingTrackData())
            value = static_cast<float>(track->GetPolyAftertouch(note));
    mSubRateParams.mPolyAftertouch[lane] = value;
    mSubRateParams.mPolyAftertouchSecond[lane] = 1.0f;
    mSubRateParams.mPolyAftertouchState[lane] = value;
}

const ChannelValues* SoundingVoiceVector::GetChannelValues() const
{
    const PatchSoundingTrackData* track = GetSoundingTrackData();
    return track != nullptr ? track->GetChannelValues() : nullptr;
}

std::int32_t SoundingVoiceVector::GetNumSoundingVoices() const
{
    const PatchSoundingTrackData* track = GetSoundingTrackData();
    return track != nullptr ? track->GetNumSoundingVoices() : 0;
}

const PerformanceModulationData* SoundingVoiceVector::GetPerformance() const
{
    const PatchSoundingTrackData* track = GetSoundingTrackData();
    return track != nullptr ? track->GetPerformanceModulationData() : nullptr;
}

const VoiceVariationSettings* SoundingVoiceVector::GetVoiceVariationSettings() const
{
    return mProgramPatch != nullptr ? mProgramPatch->GetVoiceVariationSettings() : nullptr;
}

float SoundingVoiceVector::GetSoundingTrackTune() const
{
    const PatchSoundingTrackData* track = GetSoundingTrackData();
    return track != nullptr ? track->GetTune() : 0.0f;
}

const VoiceModifiers* SoundingVoiceVector::GetVoiceModifiers() const
{
    const PatchSoundingTrackData* track = GetSoundingTrackData();
    return track != nullptr ? track->GetVoiceModifiers() : nullptr;
}
} // namespace Calliven
