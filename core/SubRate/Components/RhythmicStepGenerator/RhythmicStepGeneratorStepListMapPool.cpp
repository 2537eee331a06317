// Rows of shuffled step orders: taking, refilling and giving back rows.
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorStepListMapPool.h"

#include "SubRate/Components/RhythmicStepGenerator/StepGeneratorNumerics.h"

namespace Calliven
{
RhythmicStepGeneratorStepListMapPool::RhythmicStepGeneratorStepListMapPool(int numRows)
    : mRows(static_cast<std::size_t>(numRows > 0 ? numRows : 0))
{
    mFreeList.reserve(mRows.size());
    // The free list is a stack: the last row is taken first, so push in reverse and row 0
    // goes out first.
    for (std::size_t i = mRows.size(); i-- > 0;)
    {
        Row& row = mRows[i];
        row.mRowNumber = static_cast<std::int32_t>(i);
        row.mMap.reserve(kReservedEntriesPerRow);
        mFreeList.push_back(&row);
    }
}

int RhythmicStepGeneratorStepListMapPool::Acquire(RandomGeneratorVector<4u>* generator, int start, int end)
{
    if (mFreeList.empty())
        return -1;
    Row* row = mFreeList.back();
    mFreeList.pop_back();
    if (row == nullptr || row->mRowNumber == -1)
        return -1;
    row->mFree = false;
    FillAndShuffle(*row, generator, start, end);
    return row->mRowNumber;
}

void RhythmicStepGeneratorStepListMapPool::RandomizeStepList(RandomGeneratorVector<4u>* generator, int row, int start,
                                                             int end)
{
    if (row < 0 || row >= GetNumRows())
        return;
    FillAndShuffle(mRows[static_cast<std::size_t>(row)], generator, start, end);
}

void RhythmicStepGeneratorStepListMapPool::Release(int row)
{
    if (row < 0 || row >= GetNumRows())
        return;
    Row& entry = mRows[static_cast<std::size_t>(row)];
    // A second release would put the row on the list twice and let two voices share it.
    if (entry.mFree)
        return;
    entry.mFree = true;
    mFreeList.push_back(&entry); // within the capacity reserved for every row
}

int RhythmicStepGeneratorStepListMapPool::CopyInto(int own, int source)
{
    // A row equal to the source is the source's holder's, never the caller's own.
    const bool ownTaken =
        own >= 0 && own < GetNumRows() && own != source && !mRows[static_cast<std::size_t>(own)].mFree;
    if (source < 0 || source >= GetNumRows() || mRows[static_cast<std::size_t>(source)].mFree)
    {
        if (ownTaken)
            Release(own);
        return -1;
    }
    Row* target = ownTaken ? &mRows[static_cast<std::size_t>(own)] : nullptr;
    if (target == nullptr)
    {
        if (mFreeList.empty())
            return -1;
        target = mFreeList.back();
        mFreeList.pop_back();
        if (target == nullptr || target->mRowNumber == -1)
            return -1;
        target->mFree = false;
    }
    const Row& from = mRows[static_cast<std::size_t>(source)];
    target->mStartStep = from.mStartStep;
    target->mEndStep = from.mEndStep;
    target->mMap.assign(from.mMap.begin(), from.mMap.end()); // within the reserved entries
    return target->mRowNumber;
}

const RhythmicStepGeneratorStepListMapPool::Row* RhythmicStepGeneratorStepListMapPool::GetRow(int row) const
{
    if (row < 0 || row >= GetNumRows())
        return nullptr;
    return &mRows[static_cast<std::size_t>(row)];
}

void RhythmicStepGeneratorStepListMapPool::FillAndShuffle(Row& row, RandomGeneratorVector<4u>* generator, int start,
                                                          int end)
{
    row.mMap.clear();
    row.mStartStep = start;
    row.mEndStep = end;
    const int n = end - start + 1;
    if (n <= 0 || generator == nullptr)
        return;
    row.mMap.resize(static_cast<std::size_t>(n)); // no allocation up to the reserved size
    StepGeneratorNumerics::FillAndShuffle(row.mMap.data(), start, n, *generator);
}
} // namespace Calliven
