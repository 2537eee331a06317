// Calliven::RhythmicStepGeneratorStepListMapPool: the engine's rows of shuffled step orders.
//
// A sequence control that plays its steps in shuffled order maps each step through a row:
// entry k of a row's map is the step played in place of step start + k. The engine context
// owns one pool for all step generators, voices and lanes; a voice keeps the number of its
// row in the map row of its position record and gives it back with Release when its state
// starts afresh or ends. Every row and the free list are reserved when the pool is built, so
// nothing here allocates for ranges of up to kReservedEntriesPerRow steps.
// Sub-rate thread only; no lock.
#pragma once

#include "Util/RandomGeneratorVector.h"

#include <cstdint>
#include <vector>

namespace Calliven
{
class RhythmicStepGeneratorStepListMapPool
{
public:
    /** Entries reserved in every row: a step list holds at most 64 steps. */
    static constexpr int kReservedEntriesPerRow = 64;
    /** Rows of an engine's pool: every position slot (8) of every step-generator state the
        engine runs, at most 4 step generators in each of its 96 voices. */
    static constexpr int kMaxVoices = 96;
    static constexpr int kMaxStepGeneratorsPerVoice = 4;
    static constexpr int kPositionSlotsPerState = 8;
    static constexpr int kRowsPerEngine = kMaxVoices * kMaxStepGeneratorsPerVoice * kPositionSlotsPerState;

    struct Row
    {
        std::int32_t mRowNumber = -1;
        std::int32_t mStartStep = 0;
        std::int32_t mEndStep = -1;
        std::vector<std::int32_t> mMap;
        bool mFree = true;
    };

    /** numRows rows, all free, each with kReservedEntriesPerRow entries reserved. Edit side. */
    explicit RhythmicStepGeneratorStepListMapPool(int numRows);

    /** Takes the last free row, fills and shuffles it for start .. end and returns its
        number; -1 (nothing changed) when no row is free. */
    int Acquire(RandomGeneratorVector<4u>* generator, int start, int end);
    /** Refills and reshuffles row for start .. end; nothing for -1 or an unknown row. */
    void RandomizeStepList(RandomGeneratorVector<4u>* generator, int row, int start, int end);
    /** Gives a taken row back to the free list; nothing for -1, an unknown or a free row. */
    void Release(int row);
    /** A row of the caller's own holding the same order as the taken row source, without a
        draw: own when it is a taken row, else a free row taken for it. -1 when source is not
        a taken row (own is then given back) or no row is free. */
    int CopyInto(int own, int source);

    /** The row, or null for -1 and unknown numbers. */
    const Row* GetRow(int row) const;
    int GetNumRows() const { return static_cast<int>(mRows.size()); }
    int GetNumFreeRows() const { return static_cast<int>(mFreeList.size()); }

private:
    void FillAndShuffle(Row& row, RandomGeneratorVector<4u>* generator, int start, int end);

    std::vector<Row> mRows;
    std::vector<Row*> mFreeList;
};
} // namespace Calliven
