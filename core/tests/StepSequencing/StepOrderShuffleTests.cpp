// Shuffled step orders: the pool's fill-and-shuffle arithmetic, taking and giving back rows,
// sequences that play every step once per pass in a new order at each repeat, voices that
// follow a reference voice, and a shuffled walk that never allocates.
#include "ModulationTestSupport.h"
#include "SequenceTestSupport.h"

#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorStepListMapPool.h"
#include "SubRate/Components/RhythmicStepGenerator/StepGeneratorNumerics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace Calliven::Testing
{
namespace
{
using MapPool = RhythmicStepGeneratorStepListMapPool;

std::string ShuffleMapText(const MapPool::Row& row)
{
    std::ostringstream text;
    for (std::size_t i = 0; i < row.mMap.size(); ++i)
        text << (i ? " " : "") << row.mMap[i];
    return text.str();
}

TEST(StepListMapPool, FillAndShuffleFollowsTheGeneratorExactly)
{
    MapPool pool(4);
    RandomGeneratorVector<4u> generator;
    generator.SetState(1, 11);
    generator.SetState(2, 22);
    generator.SetState(3, 33);
    const int row = pool.Acquire(&generator, 0, 3);
    ASSERT_NE(row, -1);
    EXPECT_EQ(ShuffleMapText(*pool.GetRow(row)), "1 3 2 0");
    // Exactly four steps of lane 0 from 0; the other lanes untouched.
    std::uint32_t x = 0;
    for (int i = 0; i < 4; ++i)
        x = RandomGeneratorVector<4u>::Step(x);
    EXPECT_EQ(x, 4143921812u);
    EXPECT_EQ(generator.GetState(0), 4143921812u);
    EXPECT_EQ(generator.GetState(1), 11u);
    EXPECT_EQ(generator.GetState(2), 22u);
    EXPECT_EQ(generator.GetState(3), 33u);

    // The same generator state gives the same order; one step maps to itself.
    RandomGeneratorVector<4u> again;
    pool.RandomizeStepList(&again, row, 0, 3);
    EXPECT_EQ(ShuffleMapText(*pool.GetRow(row)), "1 3 2 0");
    pool.RandomizeStepList(&again, row, 5, 5);
    EXPECT_EQ(ShuffleMapText(*pool.GetRow(row)), "5");
    EXPECT_EQ(pool.GetRow(row)->mStartStep, 5);
}

TEST(StepListMapPool, SwapIndexStaysInsideTheRange)
{
    for (const std::uint32_t x : {0u, 1u, 0x7fffffffu, 0x80000000u, 0xffffffffu, 4143921812u})
        for (const int n : {1, 2, 8, 63, 64})
        {
            const int j = StepGeneratorNumerics::ShuffleSwapIndex(x, n);
            EXPECT_GE(j, 0) << x << " " << n;
            EXPECT_LT(j, n) << x << " " << n;
        }
    EXPECT_EQ(StepGeneratorNumerics::ProbabilityDraw(0x80000000u), 0);
    EXPECT_EQ(StepGeneratorNumerics::ProbabilityDraw(0x7fffffffu), 10000);
    EXPECT_EQ(StepGeneratorNumerics::ProbabilityDraw(0u), 5000);
    RandomGeneratorVector<4u> generator;
    EXPECT_FALSE(StepGeneratorNumerics::PassesProbability(0, generator));
    EXPECT_EQ(generator.GetState(0), 0u); // 0 % fails without a draw
    EXPECT_TRUE(StepGeneratorNumerics::PassesProbability(100, generator));
    EXPECT_NE(generator.GetState(0), 0u);
}

TEST(StepListMapPool, EmptyFreeListGivesNoRowAndChangesNothing)
{
    MapPool pool(1);
    RandomGeneratorVector<4u> generator;
    ASSERT_EQ(pool.Acquire(&generator, 0, 7), 0);
    const std::uint32_t state = generator.GetState(0);
    EXPECT_EQ(pool.Acquire(&generator, 0, 7), -1);
    EXPECT_EQ(generator.GetState(0), state);
    EXPECT_EQ(pool.GetNumFreeRows(), 0);
}

TEST(StepListMapPool, ReleasedRowsServeLaterVoices)
{
    // Without giving rows back, a pool runs dry after as many voices as it has rows and every
    // later voice plays unshuffled.
    MapPool pool(2);
    RandomGeneratorVector<4u> generator;
    for (int voice = 0; voice < 100; ++voice)
    {
        RhythmicStepGeneratorSubRateParams state;
        state.GetPosition(0)->mMapRow = pool.Acquire(&generator, 0, 7);
        state.GetPosition(7)->mMapRow = pool.Acquire(&generator, 0, 3);
        ASSERT_NE(state.GetPosition(0)->mMapRow, -1) << voice;
        ASSERT_NE(state.GetPosition(7)->mMapRow, -1) << voice;
        state.ReleaseMapRows(pool);
        EXPECT_EQ(state.GetPosition(0)->mMapRow, -1);
    }
    EXPECT_EQ(pool.GetNumFreeRows(), 2);
    pool.Release(0); // a second release of a free row is ignored
    pool.Release(-1);
    pool.Release(5);
    EXPECT_EQ(pool.GetNumFreeRows(), 2);
}

TEST(StepListMapPool, ACopiedOrderLandsInARowOfTheCallersOwnWithoutADraw)
{
    MapPool pool(3);
    RandomGeneratorVector<4u> generator;
    const int source = pool.Acquire(&generator, 2, 6);
    const std::uint32_t state = generator.GetState(0);

    // No row of its own yet: a free row is taken and filled with the source's order.
    const int taken = pool.CopyInto(-1, source);
    ASSERT_GE(taken, 0);
    EXPECT_NE(taken, source);
    EXPECT_EQ(ShuffleMapText(*pool.GetRow(taken)), ShuffleMapText(*pool.GetRow(source)));
    EXPECT_EQ(pool.GetRow(taken)->mStartStep, 2);
    EXPECT_EQ(pool.GetRow(taken)->mEndStep, 6);
    EXPECT_EQ(generator.GetState(0), state);
    EXPECT_EQ(pool.GetNumFreeRows(), 1);
    // Its own row is refilled in place; the source's own number counts as not its own.
    EXPECT_EQ(pool.CopyInto(taken, source), taken);
    const int another = pool.CopyInto(source, source);
    EXPECT_NE(another, source);
    EXPECT_NE(another, taken);
    EXPECT_EQ(pool.GetNumFreeRows(), 0);
    // No free row left: -1; a source that is no taken row gives its own row back.
    EXPECT_EQ(pool.CopyInto(-1, source), -1);
    pool.Release(source);
    EXPECT_EQ(pool.CopyInto(taken, source), -1);
    EXPECT_EQ(pool.CopyInto(another, -1), -1);
    EXPECT_EQ(pool.CopyInto(-1, 17), -1);
    EXPECT_EQ(pool.GetNumFreeRows(), 3);
}

TEST(StepListMapPool, EngineContextReservesEveryRow)
{
    Context context;
    MapPool& pool = context.GetStepListMapPool();
    EXPECT_EQ(pool.GetNumRows(), MapPool::kRowsPerEngine);
    EXPECT_EQ(pool.GetNumFreeRows(), MapPool::kRowsPerEngine);
    for (int row = 0; row < pool.GetNumRows(); row += 97)
        EXPECT_GE(pool.GetRow(row)->mMap.capacity(), std::size_t(MapPool::kReservedEntriesPerRow));
}

/** Splits a walk's text into its steps. */
std::vector<int> ShuffleWalkSteps(const std::string& walk)
{
    std::istringstream text(walk);
    std::vector<int> steps;
    for (int step; text >> step;)
        steps.push_back(step);
    return steps;
}

TEST(SequenceControlShuffle, EveryStepOncePerPassInANewOrderEachRepeat)
{
    SequenceTestRig rig(8);
    rig.SetUp(0, 7, 0, 7, 3, SequenceControl::LoopForward, true);
    RhythmicStepGeneratorSubRateParams state;
    state.mRandomGenerator.SetState(0, 12345);
    const std::vector<int> steps = ShuffleWalkSteps(rig.Walk(state, 8 * 4, true));
    std::set<std::vector<int>> orders;
    for (int pass = 0; pass < 4; ++pass)
    {
        std::vector<int> order(steps.begin() + 8 * pass, steps.begin() + 8 * (pass + 1));
        std::vector<int> sorted = order;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7})) << pass;
        orders.insert(order);
    }
    EXPECT_EQ(orders.size(), 4u) << "the order changes at every repeat";
}

TEST(SequenceControlShuffle, OrdersRenewAtTheLoopEndOrForBackwardLoopsAtTheLoopStart)
{
    const struct
    {
        int loopType;
        int renewedFrom; // the unmapped step the position leaves when the order changes
    } cases[] = {{SequenceControl::LoopForward, 5}, {SequenceControl::LoopBackwardForward, 5},
                 {SequenceControl::LoopBackward, 2}};
    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.loopType);
        SequenceTestRig rig(8);
        rig.SetUp(0, 7, 2, 5, 5, row.loopType, true); // the backward type spends two counts a repeat
        RhythmicStepGeneratorSubRateParams state;
        rig.Walk(state, 1, true);
        LaneSequencePositionData& position = *state.GetPosition(0);
        const MapPool& pool = rig.context.GetStepListMapPool();
        int renewals = 0;
        for (int i = 0; i < 40; ++i)
        {
            const std::vector<std::int32_t> before = pool.GetRow(position.mMapRow)->mMap;
            const int from = position.mStepIndex;
            rig.control->GetNextStepIndex(nullptr, 0, &state, &position, &position.mMapRow);
            if (pool.GetRow(position.mMapRow)->mMap != before)
            {
                ++renewals;
                EXPECT_EQ(from, row.renewedFrom) << i;
            }
        }
        EXPECT_GE(renewals, 2);
    }
}

TEST(SequenceControlShuffle, StepsOutsideStartAndEndAreNotMapped)
{
    SequenceTestRig rig(8);
    rig.SetUp(2, 5, 2, 5, 0, SequenceControl::LoopForward, true);
    RhythmicStepGeneratorSubRateParams state;
    int row = -1;
    std::vector<int> mapped;
    for (int step = 0; step < 8; ++step)
        mapped.push_back(rig.control->MappedStepListIndex(step, nullptr, 0, &state, &row));
    EXPECT_EQ(mapped[0], 0);
    EXPECT_EQ(mapped[1], 1);
    EXPECT_EQ(mapped[6], 6);
    EXPECT_EQ(mapped[7], 7);
    std::vector<int> inside(mapped.begin() + 2, mapped.begin() + 6);
    std::sort(inside.begin(), inside.end());
    EXPECT_EQ(inside, (std::vector<int>{2, 3, 4, 5}));
    EXPECT_EQ(rig.control->MappedStepListIndexLookupOnly(3, nullptr, 0, row, &state), mapped[3]);

    // Randomization off: no mapping, whatever the row says.
    SequenceTestRig::Set(rig.control->GetRandomization(), 0);
    EXPECT_EQ(rig.control->MappedStepListIndexLookupOnly(3, nullptr, 0, row, &state), 3);
}

TEST(SequenceControlShuffle, FollowerPlaysTheReferenceOrderAndNeverReshuffles)
{
    SequenceTestRig rig(8);
    rig.SetUp(0, 7, 0, 7, 2, SequenceControl::LoopForward, true);
    RhythmicStepGeneratorSubRateParams reference;
    reference.mRandomGenerator.SetState(0, 777);
    const std::string referenceFirstPass = rig.Walk(reference, 8, true);
    const std::vector<std::int32_t> referenceMap =
        rig.context.GetStepListMapPool().GetRow(reference.GetPosition(0)->mMapRow)->mMap;
    reference.mStarted = true;

    RhythmicStepGeneratorSubRateParams follower;
    follower.mReferenceState = &reference;
    follower.mRandomGenerator.SetState(0, 999);
    const int freeRows = rig.context.GetStepListMapPool().GetNumFreeRows();
    const std::string followed = rig.Walk(follower, 24, true);
    EXPECT_EQ(followed.substr(0, referenceFirstPass.size()), referenceFirstPass);
    EXPECT_EQ(follower.GetPosition(0)->mMapRow, -1);
    EXPECT_EQ(follower.mRandomGenerator.GetState(0), 999u);
    EXPECT_EQ(rig.context.GetStepListMapPool().GetNumFreeRows(), freeRows);
    EXPECT_EQ(rig.context.GetStepListMapPool().GetRow(reference.GetPosition(0)->mMapRow)->mMap, referenceMap);
}

TEST(SequenceControlShuffle, ABlockGivesItsRowsBackWhenItGoes)
{
    // Voices start and end far more often than the pool has rows: each ending block must
    // give its row back, or shuffled sequences fall back to playing in order.
    SequenceTestRig rig(8);
    rig.SetUp(0, 7, 0, 7, 2, SequenceControl::LoopForward, true);
    MapPool& pool = rig.context.GetStepListMapPool();
    const int allRows = pool.GetNumFreeRows();
    for (int voice = 0; voice < 3 * MapPool::kRowsPerEngine; ++voice)
    {
        auto state = std::make_unique<RhythmicStepGeneratorSubRateParams>();
        state->mRandomGenerator.SetState(0, 1000u + static_cast<std::uint32_t>(voice));
        rig.Walk(*state, 3, true);
        ASSERT_NE(state->GetPosition(0)->mMapRow, -1) << "voice " << voice << " got no row";
        ASSERT_EQ(pool.GetNumFreeRows(), allRows - 1);
    }
    EXPECT_EQ(pool.GetNumFreeRows(), allRows);
}

TEST(SequenceControlShuffle, ABlockThatCopiedAnotherNeverGivesBackARowItDoesNotOwn)
{
    // A block copies a running block (a voice moved between blocks, or a follower taking its
    // master's sequence); the source then ends, another voice takes the freed row, and the
    // copy ends or gives its rows back: the other voice's row must stay taken and in order.
    enum Copy
    {
        kLaneCopy,
        kMasterCopy,
    };
    for (Copy copy : {kLaneCopy, kMasterCopy})
        for (bool released : {false, true})
        {
            SCOPED_TRACE(std::string(copy == kLaneCopy ? "lane copy" : "master copy") +
                         (released ? ", rows given back" : ", block destroyed"));
            SequenceTestRig rig(8);
            rig.SetUp(0, 7, 0, 7, 2, SequenceControl::LoopForward, true);
            MapPool& pool = rig.context.GetStepListMapPool();
            const int allRows = pool.GetNumFreeRows();
            auto source = std::make_unique<RhythmicStepGeneratorSubRateParams>();
            source->mRandomGenerator.SetState(0, 4242);
            rig.Walk(*source, 3, true);
            const int sourceRow = source->GetPosition(0)->mMapRow;
            ASSERT_NE(sourceRow, -1);
            const std::vector<std::int32_t> sourceOrder = pool.GetRow(sourceRow)->mMap;

            auto copied = std::make_unique<RhythmicStepGeneratorSubRateParams>();
            if (copy == kLaneCopy)
                copied->CopyLane(0, 0, *source);
            else
                copied->CopyRunningSequenceFrom(*source, &pool);
            const int copiedRow = copied->GetPosition(0)->mMapRow;
            EXPECT_NE(copiedRow, sourceRow) << "a row of its own";
            ASSERT_NE(copiedRow, -1);
            EXPECT_EQ(pool.GetRow(copiedRow)->mMap, sourceOrder) << "holding the source's order";
            source.reset();

            auto other = std::make_unique<RhythmicStepGeneratorSubRateParams>();
            other->mRandomGenerator.SetState(0, 99);
            rig.Walk(*other, 3, true);
            const int otherRow = other->GetPosition(0)->mMapRow;
            ASSERT_NE(otherRow, -1);
            const std::vector<std::int32_t> otherOrder = pool.GetRow(otherRow)->mMap;

            if (released)
                copied->ReleaseMapRows(pool);
            else
                copied.reset();
            EXPECT_FALSE(pool.GetRow(otherRow)->mFree) << "the other voice's row stays taken";
            EXPECT_EQ(pool.GetNumFreeRows(), allRows - 1);
            EXPECT_EQ(pool.GetRow(otherRow)->mMap, otherOrder);
            copied.reset();
            other.reset();
            EXPECT_EQ(pool.GetNumFreeRows(), allRows);
        }
}

TEST(SequenceControlShuffle, MillionShuffledStepsAllocateNothing)
{
    SequenceTestRig rig(64);
    rig.SetUp(0, 63, 3, 60, SequenceControl::kEndlessLoopCount, SequenceControl::LoopBackwardForward, true);
    RhythmicStepGeneratorSubRateParams states[4];
    for (auto& state : states)
        rig.Walk(state, 2, true); // takes each voice's row
    const std::uint64_t before = GetAllocationCount();
    long sum = 0;
    for (int i = 0; i < 1000000; ++i)
    {
        RhythmicStepGeneratorSubRateParams& state = states[i & 3];
        LaneSequencePositionData& position = *state.GetPosition(0);
        sum += rig.control->GetNextStepIndex(nullptr, 0, &state, &position, &position.mMapRow);
    }
    EXPECT_EQ(GetAllocationCount() - before, 0u);
    EXPECT_GT(sum, 0);
}
} // namespace
} // namespace Calliven::Testing
