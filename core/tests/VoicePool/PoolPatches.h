// Patches of the "Off" model that report a chosen level, release and vector cost, and a
// sounding track's data for the allocator (unison and chord summary, stealing priority, level
// factor); shared by the voice pool tests and its benchmark.
#pragma once

#include "Bank/ProgramUnisonAndChordInfo.h"
#include "SubRate/VoiceModels/VoiceModelManager.h"
#include "SubRate/VoiceModels/VoiceModelOff.h"
#include "Voice/VoicePool.h"

namespace Calliven::Testing
{
class LevelPatch : public ProgramPatchOff
{
public:
    LevelPatch(PatchProgram* program, int index)
        : ProgramPatchOff(VoiceModelManager::GetInstance()->GetVoiceModelAt(0), program)
    {
        SetPatchIndex(index);
    }
    float GetCurrentTotalPatchLevel(const PatchVoice*) const override { return mLevel; }
    bool IsVoiceReleaseComplete(const PatchVoice*, ReleaseCompletionIntent) const override { return mReleaseComplete; }
    int GetVoiceVectorCost() const override { return mVectorCost; }

    float mLevel = 1.0f;
    bool mReleaseComplete = false;
    int mVectorCost = 40;
};

class TrackData : public VoiceAllocatorTrackData
{
public:
    ProgramUnisonAndChordInfo GetUnisonAndChordInfo() const override { return mInfo; }
    bool GetStealingPriority() const override { return mPriority; }
    void NotifyLastVoiceFreed() override { ++mLastVoiceFreed; }
    void NotifyNumVoicesChanged(std::int32_t count) override { mNumVoices = count; }
    float GetLevelFactor() const override { return mLevelFactor; }

    ProgramUnisonAndChordInfo mInfo;
    bool mPriority = false;
    float mLevelFactor = 1.0f;
    int mLastVoiceFreed = 0;
    std::int32_t mNumVoices = 0;
};
} // namespace Calliven::Testing
