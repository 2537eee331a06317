// Calliven::WaveSequencerSubRateParamsPool: the wave sequencer's per-voice blocks of an engine:
// a free list and one in-use list per performance (indexed by the performance index).
//
// Blocks are handed out from the free list into the in-use list of the requesting performance
// and come back through Free when their last holder's voice is freed. Both lists reserve room
// for every block when the pool is built, so neither taking nor freeing allocates. Sub-rate
// thread (the thread that frees voices); no lock.
#pragma once

#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorSubRateParams.h"

#include <memory>
#include <vector>

namespace Calliven
{
class WaveSequencerSubRateParamsPool
{
public:
    /** numBlocks blocks, all free; numPerformances in-use lists. */
    WaveSequencerSubRateParamsPool(int numBlocks, int numPerformances);
    WaveSequencerSubRateParamsPool(const WaveSequencerSubRateParamsPool&) = delete;
    WaveSequencerSubRateParamsPool& operator=(const WaveSequencerSubRateParamsPool&) = delete;

    /** A free block recorded in the performance's in-use list, or null when none is free or
        the index names no performance. */
    WaveSequencerSubRateParams* Take(int performanceIndex);
    /** Returns a block: status 0, its step-order rows given back to their pool, out of the
        performance's in-use list (the others keep their
        order) and onto the free list, also when it was not in that in-use list. A block already
        back in the pool (status 0 and on the free list) is left alone, so that no two voices
        ever share it; an index that names no performance skips the in-use list. A block that is
        not this pool's is ignored. */
    void Free(int performanceIndex, WaveSequencerSubRateParams* block);

    int GetNumFreeBlocks() const { return static_cast<int>(mFreeList.size()); }
    int GetNumBlocksInUse(int performanceIndex) const;
    int GetNumPerformances() const { return static_cast<int>(mInUse.size()); }

private:
    bool IsOnFreeList(const WaveSequencerSubRateParams* block) const;

    std::vector<std::unique_ptr<WaveSequencerSubRateParams>> mBlocks;
    std::vector<WaveSequencerSubRateParams*> mFreeList;
    std::vector<std::vector<WaveSequencerSubRateParams*>> mInUse;
};
} // namespace Calliven
