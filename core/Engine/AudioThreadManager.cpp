// Cost-ordered voice-vector lists of the synthesis threads.
#include "Engine/AudioThreadManager.h"

#include <algorithm>
#include <climits>

namespace Calliven
{
namespace
{
int AudioThreadCostAdd(int x, int delta)
{
    return static_cast<int>(std::clamp<long long>(static_cast<long long>(x) + delta, INT_MIN, INT_MAX));
}
} // namespace

void SynthesisThread::AdjustSoundingVoiceVectorCost(SoundingVoiceVector* vector, int delta)
{
    mTotalCost = AudioThreadCostAdd(mTotalCost, delta);
    vector->SetCost(AudioThreadCostAdd(vector->GetCost(), delta));
    mVoiceVectors.InsertSorted(vector->GetLink(), &SoundingVoiceVector::GetSortKeyVectorCost);
}

bool SynthesisThread::RemoveSoundingVoiceVector(SoundingVoiceVector* vector)
{
    if (!mVoiceVectors.Remove(vector->GetLink()))
        return false;
    mTotalCost = AudioThreadCostAdd(mTotalCost, -vector->GetCost());
    return true;
}

SynthesisThread* AudioThreadManager::GetSynthesisThread(int index)
{
    if (index < 0 || index >= kNumSynthesisThreads)
        return nullptr;
    return &mSynthesisThreads[static_cast<size_t>(index)];
}

void AudioThreadManager::AdjustVoiceVectorCost(SoundingVoiceVector* vector, int delta)
{
    if (SynthesisThread* thread = GetSynthesisThread(vector->GetSynthesisThreadIndex()))
    {
        // A vector that moved to another thread leaves its old one with its cost first.
        for (SynthesisThread& other : mSynthesisThreads)
            if (&other != thread)
                other.RemoveSoundingVoiceVector(vector);
        thread->AdjustSoundingVoiceVectorCost(vector, delta);
        mVoiceCostChanged.store(true, std::memory_order_release);
    }
    else
        vector->SetCost(AudioThreadCostAdd(vector->GetCost(), delta));
}

void AudioThreadManager::RemoveVoiceVectorFromSynthesisThread(SoundingVoiceVector* vector)
{
    SynthesisThread* thread = GetSynthesisThread(vector->GetSynthesisThreadIndex());
    if (thread != nullptr && thread->RemoveSoundingVoiceVector(vector))
        mVoiceCostChanged.store(true, std::memory_order_release);
}
} // namespace Calliven
