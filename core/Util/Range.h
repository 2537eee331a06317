// Calliven::Range: a half-open range of integers [start, end), the unit in which SparseSet
// stores row ids and indices. A range whose start is not below its end is empty.
#pragma once

namespace Calliven
{

template <typename T>
class Range
{
public:
    constexpr Range() = default;
    constexpr Range(T start, T end) : mStart(start), mEnd(end) {}

    constexpr T GetStart() const { return mStart; }
    constexpr T GetEnd() const { return mEnd; }
    constexpr void SetStart(T start) { mStart = start; }
    constexpr void SetEnd(T end) { mEnd = end; }

    // True when the range holds no value (start >= end).
    constexpr bool IsEmpty() const { return !(mStart < mEnd); }

    // The number of values in the range; 0 for an empty range.
    constexpr T GetLength() const { return IsEmpty() ? T(0) : T(mEnd - mStart); }

    // True when start <= value < end.
    constexpr bool Contains(T value) const { return mStart <= value && value < mEnd; }

    constexpr bool operator==(const Range& other) const
    {
        return mStart == other.mStart && mEnd == other.mEnd;
    }
    constexpr bool operator!=(const Range& other) const { return !(*this == other); }

private:
    T mStart = 0;
    T mEnd = 0;
};

using IntRange = Range<int>;
using Int64Range = Range<long long>;

} // namespace Calliven
