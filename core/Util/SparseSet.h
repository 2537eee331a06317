// Calliven::SparseSet: a set of integers held as the sorted boundaries of disjoint,
// non-adjacent, non-empty half-open ranges: start0, end0, start1, end1, ... strictly
// ascending (ranges that touch are merged). Used for row ids and indices. T is int or
// long long. Not synchronised: the owner serialises access.
#pragma once

#include "Util/Range.h"

#include <algorithm>
#include <vector>

namespace Calliven
{

template <typename T>
class SparseSet
{
public:
    // The set becomes its union with the range; an empty range changes nothing.
    void AddRange(Range<T> range)
    {
        const T a = range.GetStart();
        const T b = range.GetEnd();
        if (range.IsEmpty())
            return;
        RemoveRange(range);
        InsertSorted(a);
        InsertSorted(b);
        MergeEqualNeighbours(a);
        MergeEqualNeighbours(b);
    }

    // The set becomes its difference with the range; an empty range changes nothing.
    void RemoveRange(Range<T> range)
    {
        if (range.IsEmpty() || mBoundaries.empty())
            return;
        const T a = range.GetStart();
        const T e = std::min(range.GetEnd(), mBoundaries.back());

        // a becomes an end when the last boundary below it is a start.
        auto belowA = std::lower_bound(mBoundaries.begin(), mBoundaries.end(), a);
        const bool aBecomesEnd = belowA != mBoundaries.begin()
                                 && ((belowA - mBoundaries.begin() - 1) % 2) == 0;
        // e becomes a start when the first boundary above it is an end.
        auto aboveE = std::upper_bound(mBoundaries.begin(), mBoundaries.end(), e);
        const bool eBecomesStart = aboveE != mBoundaries.end()
                                   && ((aboveE - mBoundaries.begin()) % 2) == 1;

        if (a <= e)
            mBoundaries.erase(belowA, aboveE); // every boundary with a <= value <= e
        if (aBecomesEnd)
            InsertSorted(a);
        if (eBecomesStart)
            InsertSorted(e);
        MergeEqualNeighbours(a);
        MergeEqualNeighbours(e);
    }

    // Adds the single value v (the range v .. v + 1), fastest for ascending input.
    // v must be below the largest T.
    void AddSortedValue(T v)
    {
        if (mBoundaries.empty() || v > mBoundaries.back())
        {
            mBoundaries.push_back(v);
            mBoundaries.push_back(T(v + 1));
        }
        else if (v == mBoundaries.back())
        {
            mBoundaries.back() = T(v + 1);
        }
        else
        {
            AddRange({v, T(v + 1)});
        }
    }

    // True when v is a member: the first boundary above v stands at an odd index.
    bool Contains(T v) const
    {
        auto it = std::upper_bound(mBoundaries.begin(), mBoundaries.end(), v);
        return it != mBoundaries.end() && ((it - mBoundaries.begin()) % 2) == 1;
    }

    bool IsEmpty() const { return mBoundaries.empty(); }
    void Clear() { mBoundaries.clear(); }

    // The number of members (the sum of the range lengths).
    long long GetNumValues() const
    {
        long long total = 0;
        for (size_t i = 0; i + 1 < mBoundaries.size(); i += 2)
            total += (long long)mBoundaries[i + 1] - (long long)mBoundaries[i];
        return total;
    }

    int GetNumRanges() const { return int(mBoundaries.size() / 2); }

    // Range i in ascending order, 0 <= i < GetNumRanges().
    Range<T> GetRange(int i) const { return {mBoundaries[size_t(2 * i)], mBoundaries[size_t(2 * i + 1)]}; }

    // The boundary vector start0, end0, start1, end1, ...
    const std::vector<T>& GetBoundaries() const { return mBoundaries; }

    bool operator==(const SparseSet& other) const { return mBoundaries == other.mBoundaries; }
    bool operator!=(const SparseSet& other) const { return !(*this == other); }

private:
    void InsertSorted(T value)
    {
        mBoundaries.insert(std::lower_bound(mBoundaries.begin(), mBoundaries.end(), value), value);
    }

    // Erases equal neighbouring boundaries (an end equal to the next start) in pairs. Only a
    // value just inserted can have an equal neighbour, so only its run is looked at.
    void MergeEqualNeighbours(T value)
    {
        const auto run = std::equal_range(mBoundaries.begin(), mBoundaries.end(), value);
        const auto first = run.first - mBoundaries.begin();
        const auto count = run.second - run.first;
        mBoundaries.erase(mBoundaries.begin() + first, mBoundaries.begin() + first + (count / 2) * 2);
    }

    std::vector<T> mBoundaries;
};

} // namespace Calliven
