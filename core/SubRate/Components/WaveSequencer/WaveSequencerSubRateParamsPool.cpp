/*
 * Lends preallocated per-voice blocks to performances and takes them back when no voice state
 * holds them any more. Take moves a block from the free list to a performance's in-use list;
 * FreeVoiceInitialState empties one of the block's two holder slots and calls Free once both are
 * empty. The lists hold raw pointers into mBlocks, which is filled only by the constructor, so
 * they stay valid as long as the pool lives.
 */
#include "SubRate/Components/WaveSequencer/WaveSequencerSubRateParamsPool.h"

#include "SubRate/VoiceModels/ProgramPatchBase.h"
#include "SubRate/VoiceModels/ProgramPatchViews.h"

#include <algorithm>

namespace Calliven
{
void WaveSequencerSubRateParams::FreeVoiceInitialState(VoiceInitialState* state, int performanceIndex)
{
    if (mHolders[0] == state)
        mHolders[0] = nullptr;
    else if (mHolders[1] == state)
        mHolders[1] = nullptr;
    // With holders A and B, releasing A leaves B, so the status becomes 3 and the block stays in
    // use; releasing B then returns it to the pool.
    if (mHolders[0] != nullptr || mHolders[1] != nullptr)
    {
        mStatus = 3;
        return;
    }
    if (mPool != nullptr)
        mPool->Free(performanceIndex, this);
}

int WaveSequencerSubRateParams::GetPerformanceIndexOfPatch(const ProgramPatchBase* patch)
{
    if (patch == nullptr)
        return -1;
    const PatchSoundingTrackData* track = patch->GetSoundingInstrumentTrackData();
    // Narrowing to a signed byte turns 255 into -1, the same answer as for no patch or no track.
    // Take refuses that index and Free skips the in-use list for it.
    return track != nullptr ? static_cast<std::int8_t>(track->GetVdqPerformanceIndex()) : -1;
}

WaveSequencerSubRateParamsPool::WaveSequencerSubRateParamsPool(int numBlocks, int numPerformances)
{
    numBlocks = std::max(0, numBlocks);
    mBlocks.reserve(static_cast<std::size_t>(numBlocks));
    mFreeList.reserve(static_cast<std::size_t>(numBlocks));
    for (int i = 0; i < numBlocks; ++i)
    {
        mBlocks.push_back(std::make_unique<WaveSequencerSubRateParams>());
        mBlocks.back()->mPool = this;
        mFreeList.push_back(mBlocks.back().get());
    }
    mInUse.resize(static_cast<std::size_t>(std::max(0, numPerformances)));
    // One performance may take every block, so each list needs the full capacity, not a share of
    // it.
    for (std::vector<WaveSequencerSubRateParams*>& list : mInUse)
        list.reserve(static_cast<std::size_t>(numBlocks));
}

WaveSequencerSubRateParams* WaveSequencerSubRateParamsPool::Take(int performanceIndex)
{
    // Every refusal comes before the pop, so a failed request changes neither list.
    if (performanceIndex < 0 || performanceIndex >= GetNumPerformances() || mFreeList.empty())
        return nullptr;
    WaveSequencerSubRateParams* block = mFreeList.back();
    mFreeList.pop_back();
    block->mStatus = 1;
    mInUse[static_cast<std::size_t>(performanceIndex)].push_back(block);
    return block;
}

bool WaveSequencerSubRateParamsPool::IsOnFreeList(const WaveSequencerSubRateParams* block) const
{
    // A linear search, which Free runs only for a block with status 0, so a normal return does not
    // pay for it.
    return std::find(mFreeList.begin(), mFreeList.end(), block) != mFreeList.end();
}

void WaveSequencerSubRateParamsPool::Free(int performanceIndex, WaveSequencerSubRateParams* block)
{
    // Another pool's block (or nobody's) is not this pool's to hand out, and the free list
    // keeps room for its own blocks only.
    if (block == nullptr || block->mPool != this || (block->mStatus == 0 && IsOnFreeList(block)))
        return;
    block->mStatus = 0;
    // The block outlives its voice here: the step-order rows go back now, or the next voice
    // would play this one's shuffled order and the rows would never serve anyone else.
    if (block->mMapPool != nullptr)
        block->ReleaseMapRows(*block->mMapPool);
    block->mMapPool = nullptr;
    if (performanceIndex >= 0 && performanceIndex < GetNumPerformances())
    {
        std::vector<WaveSequencerSubRateParams*>& list = mInUse[static_cast<std::size_t>(performanceIndex)];
        const auto found = std::find(list.begin(), list.end(), block);
        if (found != list.end())
            list.erase(found);
    }
    mFreeList.push_back(block);
}

int WaveSequencerSubRateParamsPool::GetNumBlocksInUse(int performanceIndex) const
{
    if (performanceIndex < 0 || performanceIndex >= GetNumPerformances())
        return 0;
    return static_cast<int>(mInUse[static_cast<std::size_t>(performanceIndex)].size());
}
} // namespace Calliven
