/*
 * Works out how loud a cluster probably sounds, as the key by which the voice pool picks what to
 * steal. The plain estimate comes from the levels of the cluster's voices; the stealing estimate
 * starts from it and adds the request's point of view: crowding, the pass weight and a repeated
 * note. Both leave their result in mLevelEstimate, so clusters must be prepared before
 * CompareLevelEstimates can order them.
 */
#include "Voice/VoiceCluster.h"

#include "Engine/Context.h"
#include "SubRate/VoiceModels/ProgramPatchBase.h"
#include "Util/CycleCounter.h"
#include "Voice/VoicePool.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace Calliven
{
std::uint32_t VoiceCluster::sRandomGenerator =
    static_cast<std::uint32_t>(ReadCycleCounter()) +
    static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&VoiceCluster::sRandomGenerator) / 16);

namespace
{
int ClusterNote(const VoiceCluster& cluster)
{
    const MidiMessage& message = cluster.GetNoteOn();
    return message.GetNumBytes() > 1 ? message.GetData()[1] & 0x7F : 0;
}
} // namespace

std::uint32_t VoiceCluster::GetAge() const
{
    return mContext != nullptr ? mContext->GetTimeStamp() - mStartStamp : 0u;
}

void VoiceCluster::PrepareLevelEstimateForSort()
{
    mLevelEstimate = 0.0f;
    if (mFirstToSteal)
        return;
    float estimate = 0.0f;
    for (const ListLink<Voice>* link = mVoices.GetHead(); link != nullptr; link = link->GetNext())
    {
        const Voice* voice = link->GetObject();
        if (voice->GetState() < Voice::kSounding)
        {
            // A voice about to start is taken to be at full level.
            mLevelEstimate = 1.0f;
            return;
        }
        float peak = 0.0f;
        if (const auto* levels = static_cast<const VoiceDspLevels*>(voice->GetDynamicVoiceDsp()))
            for (int i = 0; i < VoiceDspLevels::kNumValues; ++i)
                peak = std::max(peak, levels->mValues[i][voice->GetLane()]);
        const ProgramPatchBase* patch = voice->GetProgramPatch();
        // Levels are squared before they are summed, so two voices at 0.5 give 0.25 + 0.25 = 0.5.
        // A voice without a patch adds nothing.
        const float level = patch != nullptr ? peak * patch->GetCurrentTotalPatchLevel(voice) : 0.0f;
        estimate += level * level;
        if (estimate >= 1.0f)
            break;
    }
    estimate = std::min(estimate, 1.0f);
    const int holdingState = mAllocator != nullptr ? mAllocator->GetHoldingState(this) : -1;
    if (holdingState == TimbreVoiceAllocator::kHolding4)
        estimate *= 0.7f;
    else if (holdingState >= TimbreVoiceAllocator::kHolding1 && holdingState <= TimbreVoiceAllocator::kHolding3)
        estimate *= 0.8f;
    if (mAllocator != nullptr && mAllocator->GetTrackData() != nullptr)
        estimate *= mAllocator->GetTrackData()->GetLevelFactor();
    // The sort needs an order: a level that is not a number counts as silent, and an endless
    // one as the loudest finite level, so that later reductions cannot turn it into no number.
    mLevelEstimate = estimate >= 0.0f ? std::min(estimate, std::numeric_limits<float>::max()) : 0.0f;
}

float VoiceCluster::GetCrowdingReduction(int crowding)
{
    if (crowding < 0)
        return 0.0f;
    // The integer division drops the remainder: crowding 14 gives 3 steps, or 0.375. From 24 to 27
    // the steps already reach 0.75, so the cap joins without a jump.
    return crowding < 28 ? 0.125f * static_cast<float>(crowding / 4) : 0.75f;
}

void VoiceCluster::PrepareLevelEstimateForStealingSort(int weight, const TimbreVoiceAllocator* requester,
                                                       int requestNote)
{
    PrepareLevelEstimateForSort();
    if (mFirstToSteal)
        return;
    const int note = ClusterNote(*this);
    float estimate = mLevelEstimate;
    if (mAllocator != nullptr)
    {
        // The allocator answers 0 for the groups beside 0 and 15.
        const int group = note / 8;
        const int crowding = 4 * mAllocator->GetNumSoundingClusters(group) + mAllocator->GetNumSoundingClusters(group - 1) +
                             mAllocator->GetNumSoundingClusters(group + 1);
        // With an estimate of 0.4, three clusters in the group and one on each side, crowding is 4
        // * 3 + 1 + 1 = 14 and 0.4 falls to 0.25. Weight 2 then doubles it to 0.5, and a match
        // with the request note lowers that to 0.375.
        estimate -= GetCrowdingReduction(crowding) * estimate;
    }
    estimate *= 1.0f + 0.5f * static_cast<float>(weight);
    if (mAllocator != nullptr && mAllocator == requester && note == requestNote)
        estimate *= 0.75f;
    mLevelEstimate = estimate;
}

bool VoiceCluster::CompareLevelEstimates(const VoiceCluster* a, const VoiceCluster* b)
{
    if (a->mLevelEstimate < b->mLevelEstimate)
        return true;
    if (b->mLevelEstimate < a->mLevelEstimate)
        return false;
    // The signed difference keeps the older start first across a wrap of the tick counter, as long
    // as the stamps lie less than 2^31 ticks apart.
    return static_cast<std::int32_t>(a->mStartStamp - b->mStartStamp) < 0;
}
} // namespace Calliven
