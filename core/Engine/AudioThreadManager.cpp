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
    vector->SetCost(AudioThreadCostAdd(vector->GetCost(), delta));
    mVoiceVectors.InsertSorted(vector->GetLink(), &SoundingVoiceVector::GetSortKeyVectorCost);
}

bool SynthesisThread::RemoveSoundingVoiceVector(SoundingVoiceVector* vector)
{
    return mVoiceVectors.Remove(vector->GetLink());
}

int SynthesisThread::GetTotalCost() const
{
    long long total = 0;
    for (const ListLink<SoundingVoiceVector>* link = mVoiceVectors.GetHead(); link != nullptr;
         link = link->GetNext())
        total += link->GetObject()->GetCost();
    return static_cast<int>(std::clamp<long long>(total, INT_MIN, INT_MAX));
}

SynthesisThread* AudioThreadManager::GetSynthesisThread(int index)
{
    if (index < 0 || index >= kNumSynthesisThreads)
        return nullptr;
    return &mSynthesisThreads[static_cast<size_t>(index)];
}

bool AudioThreadManager::LeaveOtherThreads(SoundingVoiceVector* vector, const SynthesisThread* keep)
{
    // The link knows its list, so a vector whose index changed while it was listed is still
    // found where it is (at most one list holds it).
    for (SynthesisThread& thread : mSynthesisThreads)
        if (&thread != keep && thread.RemoveSoundingVoiceVector(vector))
            return true;
    return false;
}

void AudioThreadManager::AdjustVoiceVectorCost(SoundingVoiceVector* vector, int delta)
{
    SynthesisThread* thread = GetSynthesisThread(vector->GetSynthesisThreadIndex());
    // A vector listed on another thread (or on one while its index names none) leaves that
    // thread with its cost first.
    const bool left = LeaveOtherThreads(vector, thread);
    if (thread != nullptr)
        thread->AdjustSoundingVoiceVectorCost(vector, delta);
    else
        vector->SetCost(AudioThreadCostAdd(vector->GetCost(), delta));
    if (thread != nullptr || left)
        mVoiceCostChanged.store(true, std::memory_order_release);
}

void AudioThreadManager::RemoveVoiceVectorFromSynthesisThread(SoundingVoiceVector* vector)
{
    if (LeaveOtherThreads(vector, nullptr))
        mVoiceCostChanged.store(true, std::memory_order_release);
}
} // namespace Calliven
