// Returning a voice state's step-order rows to the engine's pool.
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorSubRateParams.h"

#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorStepListMapPool.h"

namespace Calliven
{
namespace
{
/** Positions, timing and the values lanes hand each other; the lane's previous outputs. */
void CopySequence(RhythmicStepGeneratorSubRateParams& to, int toLane, const RhythmicStepGeneratorSubRateParams& from,
                  int fromLane)
{
    // The array holds slots 0 to 6; slot 7 travels inside mTiming. Whole records are copied, map
    // row numbers included, so afterwards the positions name the source's rows until
    // AdoptCopiedRows has run.
    for (int slot = 0; slot < RhythmicStepGeneratorSubRateParams::kNumPositionSlots - 1; ++slot)
        to.mLanePositions[slot] = from.mLanePositions[slot];
    to.mTiming = from.mTiming;
    to.mStepChangeCount = from.mStepChangeCount;
    to.mShapeLevel = from.mShapeLevel;
    to.mStartPhase = from.mStartPhase;
    to.mRandomFactor = from.mRandomFactor;
    to.mVectorStartPosition[0] = from.mVectorStartPosition[0];
    to.mVectorStartPosition[1] = from.mVectorStartPosition[1];
    for (int i = 0; i < kNumModulatorOutputs; ++i)
    {
        // Only the one voice lane is taken over; the other lanes of the target keep their previous
        // outputs.
        to.mPreviousOutputs[i].mValue.SetLane(toLane, from.mPreviousOutputs[i].mValue.GetLane(fromLane));
        to.mPreviousOutputs[i].mSecondValue.SetLane(toLane, from.mPreviousOutputs[i].mSecondValue.GetLane(fromLane));
    }
}
} // namespace

void RhythmicStepGeneratorSubRateParams::CopyLane(int toLane, int fromLane, const ModulatorBaseSubRateParams& source)
{
    ModulatorWithTriggerBaseSubRateParams::CopyLane(toLane, fromLane, source);
    // Null when the source is another kind of modulator block; then the base and trigger lane
    // copied above is all there is to take.
    const auto* from = dynamic_cast<const RhythmicStepGeneratorSubRateParams*>(&source);
    if (from == nullptr || from == this)
        return;
    // Has to be noted before CopySequence overwrites the row numbers. Otherwise this block's rows
    // could never be given back, and two blocks would end up holding the same ones.
    std::int32_t ownRows[kNumPositionSlots];
    for (int slot = 0; slot < kNumPositionSlots; ++slot)
        ownRows[slot] = GetPosition(slot)->mMapRow;
    CopySequence(*this, toLane, *from, fromLane);
    // A block that has no pool yet adopts the source's, to which the copied row numbers belong.
    AdoptCopiedRows(ownRows, mMapPool != nullptr ? mMapPool : from->mMapPool);
    mStarted = from->mStarted;
    mOwnerTag = from->mOwnerTag;
    mGenerator = from->mGenerator;
    mGeneratorType = from->mGeneratorType;
    mTempoSourceIndex = from->mTempoSourceIndex;
    mMasterState = from->mMasterState;
    mReferenceState = from->mReferenceState;
    // mSelf stays this block's own: the vector tick sets it to the block it runs on.
    const auto moveBit = [toLane, fromLane](std::uint8_t to, std::uint8_t from) {
        // Moves one lane's bit and leaves the others: from lane 1 to lane 2, with to = 0001 and
        // from = 0010 in binary, bit and set are both 0100 and the result is 0101.
        const unsigned bit = 1u << (toLane & 3);
        const unsigned set = ((from >> (fromLane & 3)) & 1u) != 0 ? bit : 0u;
        return static_cast<std::uint8_t>((to & ~bit) | set);
    };
    mDeferredTriggers = moveBit(mDeferredTriggers, from->mDeferredTriggers);
    mDeferredNoteOffs = moveBit(mDeferredNoteOffs, from->mDeferredNoteOffs);
}

void RhythmicStepGeneratorSubRateParams::CopyRunningSequenceFrom(const RhythmicStepGeneratorSubRateParams& master,
                                                                 RhythmicStepGeneratorStepListMapPool* pool)
{
    if (&master == this)
        return;
    std::int32_t ownRows[kNumPositionSlots];
    for (int slot = 0; slot < kNumPositionSlots; ++slot)
        ownRows[slot] = GetPosition(slot)->mMapRow;
    // Names the modulator base directly, passing over the trigger class and the override above, so
    // this block's trigger state stays as it is.
    ModulatorBaseSubRateParams::CopyLane(0, 0, master);
    CopySequence(*this, 0, master, 0);
    AdoptCopiedRows(ownRows, pool);
}

// Expects the positions to hold the source's row numbers already. With own row 5 and source row
// 12, row 5 receives the order of row 12 and stays in the slot; if the source has no row, row 5
// goes back to the pool and the slot becomes -1.
void RhythmicStepGeneratorSubRateParams::AdoptCopiedRows(const std::int32_t* ownRows,
                                                         RhythmicStepGeneratorStepListMapPool* pool)
{
    std::int32_t keep[kNumPositionSlots];
    for (int slot = 0; slot < kNumPositionSlots; ++slot)
    {
        keep[slot] = ownRows[slot];
        // Rows of a pool the copy does not use go back to it.
        if (mMapPool != nullptr && mMapPool != pool)
        {
            // Slots without a row pass -1, which Release ignores.
            mMapPool->Release(keep[slot]);
            keep[slot] = -1;
        }
    }
    for (int slot = 0; slot < kNumPositionSlots; ++slot)
    {
        // The reference is read as the source's row and then overwritten with this block's own.
        std::int32_t& row = GetPosition(slot)->mMapRow;
        // Without a pool neither block can hold a row.
        row = pool != nullptr ? pool->CopyInto(keep[slot], row) : -1;
    }
    // Remembered so that the destructor returns the rows to the pool they were taken from.
    if (pool != nullptr)
        mMapPool = pool;
}

RhythmicStepGeneratorSubRateParams::~RhythmicStepGeneratorSubRateParams()
{
    if (mMapPool != nullptr)
        ReleaseMapRows(*mMapPool);
}

void RhythmicStepGeneratorSubRateParams::ReleaseMapRows(RhythmicStepGeneratorStepListMapPool& pool)
{
    for (int slot = 0; slot < kNumPositionSlots; ++slot)
    {
        LaneSequencePositionData* position = GetPosition(slot);
        pool.Release(position->mMapRow);
        // Clearing the number makes a repeated call harmless; a stale one could release a row that
        // another voice has since acquired.
        position->mMapRow = -1;
    }
}
} // namespace Calliven
