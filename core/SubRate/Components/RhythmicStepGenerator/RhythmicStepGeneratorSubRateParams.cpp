// Returning a voice state's step-order rows to the engine's pool.
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorSubRateParams.h"

#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorStepListMapPool.h"

namespace Calliven
{
void RhythmicStepGeneratorSubRateParams::ReleaseMapRows(RhythmicStepGeneratorStepListMapPool& pool)
{
    for (int slot = 0; slot < kNumPositionSlots; ++slot)
    {
        LaneSequencePositionData* position = GetPosition(slot);
        pool.Release(position->mMapRow);
        position->mMapRow = -1;
    }
}
} // namespace Calliven
