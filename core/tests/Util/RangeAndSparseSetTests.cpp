// Tests of Range and SparseSet: the documented merge and split cases, the ascending fast
// path, removals at and beyond the edges, and a randomised comparison with a plain std::set
// for both element types (the seed is printed on failure).
#include "Util/SparseSet.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>
#include <string>

namespace Calliven
{
namespace
{

template <typename T>
std::string Dump(const SparseSet<T>& set)
{
    std::ostringstream out;
    for (int i = 0; i < set.GetNumRanges(); ++i)
        out << (i ? " " : "") << "[" << set.GetRange(i).GetStart() << "," << set.GetRange(i).GetEnd() << ")";
    return out.str();
}

TEST(RangeTests, EmptyLengthAndContains)
{
    EXPECT_TRUE(IntRange(3, 3).IsEmpty());
    EXPECT_TRUE(IntRange(5, 2).IsEmpty());
    EXPECT_EQ(IntRange(5, 2).GetLength(), 0);
    EXPECT_EQ(Int64Range(1, 4).GetLength(), 3);
    EXPECT_TRUE(IntRange(1, 4).Contains(1));
    EXPECT_FALSE(IntRange(1, 4).Contains(4));
}

TEST(SparseSetTests, TouchingRangesMergeAndRemovalSplits)
{
    SparseSet<int> set;
    set.AddRange({1, 3});
    set.AddRange({3, 5});
    EXPECT_EQ(Dump(set), "[1,5)");
    set.RemoveRange({2, 4});
    EXPECT_EQ(Dump(set), "[1,2) [4,5)");
    EXPECT_EQ(set.GetNumValues(), 2);
    EXPECT_TRUE(set.Contains(1));
    EXPECT_FALSE(set.Contains(2));
    EXPECT_TRUE(set.Contains(4));
    EXPECT_FALSE(set.Contains(5));
}

TEST(SparseSetTests, AddSortedValueExtendsAppendsOrChangesNothing)
{
    SparseSet<long long> set;
    set.AddSortedValue(1);
    set.AddSortedValue(2);
    set.AddSortedValue(3);
    EXPECT_EQ(Dump(set), "[1,4)");
    set.AddSortedValue(7);
    EXPECT_EQ(Dump(set), "[1,4) [7,8)");
    set.AddSortedValue(2);
    EXPECT_EQ(Dump(set), "[1,4) [7,8)");
    set.AddSortedValue(5); // out of order: falls back to AddRange
    EXPECT_EQ(Dump(set), "[1,4) [5,6) [7,8)");
    set.AddSortedValue(4);
    EXPECT_EQ(Dump(set), "[1,6) [7,8)");
}

TEST(SparseSetTests, RemovalTable)
{
    struct Case
    {
        IntRange removed;
        const char* expected;
    };
    // Starting set: [10,20) [30,40)
    const Case cases[] = {
        {{0, 100}, ""},                    // covers everything
        {{10, 40}, ""},                    // exactly everything
        {{40, 50}, "[10,20) [30,40)"},     // above the last end
        {{0, 10}, "[10,20) [30,40)"},      // below the first start, touching it
        {{15, 15}, "[10,20) [30,40)"},     // empty
        {{25, 15}, "[10,20) [30,40)"},     // reversed = empty
        {{20, 30}, "[10,20) [30,40)"},     // exactly the gap
        {{10, 12}, "[12,20) [30,40)"},     // the start of a range
        {{18, 20}, "[10,18) [30,40)"},     // the end of a range
        {{15, 35}, "[10,15) [35,40)"},     // across the gap
        {{15, 100}, "[10,15)"},            // from inside to beyond the end
        {{5, 32}, "[32,40)"},              // from below to inside
        {{12, 13}, "[10,12) [13,20) [30,40)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE("remove [" + std::to_string(c.removed.GetStart()) + "," + std::to_string(c.removed.GetEnd()) + ")");
        SparseSet<int> set;
        set.AddRange({10, 20});
        set.AddRange({30, 40});
        set.RemoveRange(c.removed);
        EXPECT_EQ(Dump(set), c.expected);
    }
    SparseSet<int> empty;
    empty.RemoveRange({1, 5});
    EXPECT_TRUE(empty.IsEmpty());
}

template <typename T>
void CompareWithModel(unsigned seed)
{
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> position(-40, 40), length(-3, 12), op(0, 3);
    SparseSet<T> set;
    std::set<T> model;
    for (int step = 0; step < 3000; ++step)
    {
        const T a = T(position(random));
        const T b = T(a + length(random));
        switch (op(random))
        {
        case 0:
        case 1:
            set.AddRange({a, b});
            for (T v = a; v < b; ++v)
                model.insert(v);
            break;
        case 2:
            set.RemoveRange({a, b});
            for (T v = a; v < b; ++v)
                model.erase(v);
            break;
        default:
            set.AddSortedValue(a);
            model.insert(a);
            break;
        }
        // Invariant: strictly ascending boundaries, even count.
        const auto& boundaries = set.GetBoundaries();
        ASSERT_EQ(boundaries.size() % 2, 0u) << "step " << step;
        for (size_t i = 1; i < boundaries.size(); ++i)
            ASSERT_LT(boundaries[i - 1], boundaries[i]) << "step " << step << ": " << Dump(set);
        ASSERT_EQ(set.GetNumValues(), (long long)model.size()) << "step " << step;
        for (T v = -45; v < 60; ++v)
            ASSERT_EQ(set.Contains(v), model.count(v) == 1) << "step " << step << " value " << v;
    }
}

TEST(SparseSetTests, RandomOperationsMatchAPlainSet)
{
    const unsigned seed = std::random_device{}();
    CompareWithModel<int>(seed);
    CompareWithModel<long long>(seed + 1);
}

TEST(SparseSetTests, CopiesAreIndependent)
{
    SparseSet<int> a;
    a.AddRange({1, 5});
    SparseSet<int> b = a;
    b.RemoveRange({2, 3});
    EXPECT_EQ(Dump(a), "[1,5)");
    EXPECT_EQ(Dump(b), "[1,2) [3,5)");
}

} // namespace
} // namespace Calliven
