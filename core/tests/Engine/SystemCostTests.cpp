// The synthesis cost budget with stealers that book what they steal, the fixed-cost
// trackers, the cost-ordered voice-vector lists of the synthesis threads, and the limits.

#include "Engine/Context.h"
#include "Engine/DelayedActivationBase.h"
#include "Engine/FixedCostAllocationTracker.h"
#include "Engine/LinkedList.h"
#include "Engine/SynthLimits.h"
#include "Voice/SoundingVoiceVector.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

using namespace Calliven;

// The fakes and the fixture stay outside an anonymous namespace: the tests derive from the
// fixture (their names are unique within the program).

/** Dying objects of fixed cost 10 each: steals from the front until the request is met and
    books the sum once, as the manager of sounds kept after a sound change does. */
class CostTestDyingStealer : public DyingObjectStealer
{
public:
    explicit CostTestDyingStealer(Context& context) : mContext(context) {}
    // Takes whole objects while either demand is unmet, stopping early when none are left, so it
    // can book less than was asked. With 5 available and a request of 30 fixed cost, three go, 30
    // fixed and 3 other cost are booked, and 2 remain.
    void StealDyingObjectsForFixedCost(int fixedCost, int otherCost) override
    {
        // Recorded before any stealing, so a test sees the request even when nothing could be
        // taken.
        requests.push_back(fixedCost);
        AllocatedCost sum;
        while (available > 0 && (sum.mFixedSynthesisCost < fixedCost || sum.mOtherCost < otherCost))
        {
            AllocatedCost one;
            one.mFixedSynthesisCost = 10;
            one.mOtherCost = 1;
            sum += one;
            --available;
        }
        mContext.GetSystemCost().StealFixedCost(sum);
    }

    // Zero unless a test sets it, so by default a steal yields nothing.
    int available = 0;
    // Holds the fixed part of each request in call order; the other cost asked for is not kept.
    std::vector<int> requests;

private:
    Context& mContext;
};

/** Voices of cost 100: steals enough of them and books each through the stolen figure. */
class CostTestVoiceStealer : public VoiceCostStealer
{
public:
    explicit CostTestVoiceStealer(Context& context) : mContext(context) {}
    // Rounds up to whole voices and returns what was really taken, which can exceed the request:
    // asked for 60 it books and returns 100. A cost of zero or less steals nothing.
    int StealCost(int cost) override
    {
        requests.push_back(cost);
        int stolen = 0;
        while (stolen < cost)
        {
            mContext.GetSystemCost().StealVoiceCost(100);
            stolen += 100;
        }
        return stolen;
    }

    std::vector<int> requests;

private:
    Context& mContext;
};

namespace
{
/** A readable dump of the figures. */
std::string CostFigures(const SystemCost& cost)
{
    // All five figures go into one string, so a single comparison also catches a change in a
    // figure the test did not mean to touch, and a failure prints the whole state.
    return "allocated " + std::to_string(cost.GetFixedCostAllocated()) + ", reserved "
           + std::to_string(cost.GetFixedCostReserved()) + ", fixed stolen "
           + std::to_string(cost.GetFixedCostBeingStolen()) + ", other stolen "
           + std::to_string(cost.GetOtherCostBeingStolen()) + ", voice stolen "
           + std::to_string(cost.GetVoiceCostBeingStolen());
}
} // namespace

// Each test starts with 80 of the 100 fixed budget allocated, which leaves 20 free, and a total
// budget of 1000. Both fakes are installed in the context, so the steals that the budget asks for
// can be read back from their request lists.
class SystemCostTest : public ::testing::Test
{
protected:
    // Members are built in declaration order, so the lock is already held when the body makes its
    // first cost call and stays held for the whole test.
    SystemCostTest() : mDying(mContext), mVoices(mContext), mLock(DelayedActivationBase::sRealTimeResourceAllocationMutex)
    {
        mContext.SetDyingObjectStealer(&mDying);
        mContext.SetVoiceCostStealer(&mVoices);
        mCost.SetFixedCostCapacity(100);
        mCost.SetTotalCostCapacity(1000);
        mCost.SetStealDyingObjectsForFixedCost(true);
        mCost.AllocateFixedSynthesisCost(80, false, "test");
        // Takes and clears the change notice left by the setup, so a notice seen later comes from
        // the test's own calls.
        mContext.GetAudioThreadManager().TakeFixedCostChanged();
    }

    // Must stay the first member: the cost reference and both stealers refer to it, so it has to
    // be built before them and destroyed after them.
    Context mContext;
    SystemCost& mCost = mContext.GetSystemCost();
    CostTestDyingStealer mDying;
    CostTestVoiceStealer mVoices;
    // Declared last, so it is released before the stealers and the context are destroyed. The
    // mutex is recursive, so code called on this thread may lock it again.
    std::lock_guard<std::recursive_mutex> mLock;
};

TEST_F(SystemCostTest, OverTheFixedBudgetWithoutForceStealsDyingObjectsAndReservesNothing)
{
    mDying.available = 1; // frees 10 of the 30 asked for
    bool needsSteal = false;
    // 80 + 50 - 100 is 30 over the budget. The one dying object brings that down to 20, which is
    // still over, so the reservation is refused.
    EXPECT_FALSE(mCost.ReserveFixedSynthesisCost(50, false, &needsSteal, "patch"));
    EXPECT_EQ(mDying.requests, std::vector<int>{30}) << "asked for the part over the budget";
    EXPECT_FALSE(needsSteal);
    // The total budget of 1000 is far from reached at 80 + 50, so no voice has to go.
    EXPECT_TRUE(mVoices.requests.empty());
    // A refused reservation does not take back the steal: the dying object stays booked as being
    // stolen.
    EXPECT_EQ(CostFigures(mCost), "allocated 80, reserved 0, fixed stolen 10, other stolen 1, voice stolen 0")
        << "only the steal's booking changed";
    EXPECT_FALSE(mContext.GetAudioThreadManager().TakeFixedCostChanged());
}

TEST_F(SystemCostTest, EnoughStolenDyingCostLetsTheReservationIn)
{
    mDying.available = 5;
    bool needsSteal = false;
    // The three objects stolen cover the overshoot exactly: 80 + 50 - 30 = 100, and a sum equal to
    // the capacity still fits.
    EXPECT_TRUE(mCost.ReserveFixedSynthesisCost(50, false, &needsSteal, "patch"));
    EXPECT_EQ(mDying.requests, std::vector<int>{30});
    EXPECT_EQ(CostFigures(mCost), "allocated 80, reserved 50, fixed stolen 30, other stolen 3, voice stolen 0");
    // The flag compares reservations with unallocated budget, without counting what is being
    // stolen: 50 > 100 - 80. A granted reservation can therefore still tell the caller that a
    // steal is needed.
    EXPECT_TRUE(needsSteal) << "the reservations exceed the fixed budget not yet allocated";
    EXPECT_TRUE(mContext.GetAudioThreadManager().TakeFixedCostChanged());
}

TEST_F(SystemCostTest, ForceAlwaysReservesAndAsksForAStealWhenOverBudget)
{
    bool needsSteal = false;
    // No dying objects are available here, so only the force argument lets these 50 in.
    EXPECT_TRUE(mCost.ReserveFixedSynthesisCost(50, true, &needsSteal, "patch"));
    EXPECT_TRUE(needsSteal);
    EXPECT_EQ(mCost.GetFixedCostReserved(), 50);

    // Within budget the flag stays as the caller set it.
    SystemCost& cost = mCost;
    // Dropping the allocation and then the reservation empties the fixed budget, so the 20 asked
    // for below fit without any steal.
    cost.FreeFixedSynthesisCost(80, "test");
    cost.CancelFixedSynthesisCostReservation(50, "test");
    bool untouched = false;
    EXPECT_TRUE(cost.ReserveFixedSynthesisCost(20, false, &untouched, "patch"));
    EXPECT_FALSE(untouched);
}

TEST_F(SystemCostTest, WithoutDyingObjectStealingNoFixedBudgetCheckIsMade)
{
    mCost.SetStealDyingObjectsForFixedCost(false);
    bool needsSteal = false;
    // The same request of 50 that is refused for lack of dying objects when stealing is on passes
    // here without force. The flag is still raised, because 50 exceeds the 20 not yet allocated.
    EXPECT_TRUE(mCost.ReserveFixedSynthesisCost(50, false, &needsSteal, "patch"));
    EXPECT_TRUE(mDying.requests.empty());
    EXPECT_TRUE(needsSteal);
}

TEST_F(SystemCostTest, OverTheTotalBudgetTheVoiceStealerIsAskedForTheExcess)
{
    // Raised well above the 130 used at first, so the fixed budget cannot interfere and the total
    // of 1000 is the only limit in play.
    mCost.SetFixedCostCapacity(1000);
    mCost.AllocateVoiceCost(900);
    mCost.SetVoiceCostPending(30);
    bool needsSteal = false;
    // 900 + 30 - 0 + 80 + 0 + 50 - 0 - 1000 = 60 over the total.
    EXPECT_TRUE(mCost.ReserveFixedSynthesisCost(50, false, &needsSteal, "patch"));
    EXPECT_EQ(mVoices.requests, std::vector<int>{60});
    EXPECT_TRUE(needsSteal);
    // The fake takes whole voices, so 100 are booked for the 60 asked.
    EXPECT_EQ(mCost.GetVoiceCostBeingStolen(), 100);

    // The stolen voice counts as gone for the next reservation: 900 + 30 - 100 + 80 + 50 + 40 - 1000 = 0.
    needsSteal = false;
    // A total that exactly reaches the capacity is within budget, so the stealer is not called
    // again and the flag stays false.
    EXPECT_TRUE(mCost.ReserveFixedSynthesisCost(40, false, &needsSteal, "patch"));
    EXPECT_EQ(mVoices.requests.size(), 1u);
    EXPECT_FALSE(needsSteal);

    // Freeing with the stolen flag lowers both figures: 900 - 100 = 800 allocated and 100 - 100 =
    // 0 still being stolen.
    mCost.FreeVoiceCost(100, true);
    EXPECT_EQ(mCost.GetVoiceCostAllocated(), 800);
    EXPECT_EQ(mCost.GetVoiceCostBeingStolen(), 0);
}

TEST_F(SystemCostTest, CumulativeStolenTotalsKeepEveryStealWhileTheStolenFigureFollowsFrees)
{
    // Voice steals and vector steals go to their own totals; ending a steal or freeing lowers
    // only the figure, never the totals.
    mCost.AllocateVoiceCost(200);
    mCost.StealVoiceCost(10);
    mCost.StealVoiceVectorCost(40);
    mCost.StealVoiceCost(10);
    EXPECT_EQ(mCost.GetVoiceCostBeingStolen(), 60);
    // The stolen figure runs 60, 50, 10, 10, 0 over these four calls, while the allocation runs
    // 200, 190, 190, 140, 140. A stolen free lowers both, an ended steal only the stolen figure,
    // and a plain free only the allocation.
    mCost.FreeVoiceCost(10, true);
    mCost.EndVoiceCostSteal(40);
    mCost.FreeVoiceCost(50, false);
    mCost.EndVoiceCostSteal(10);
    EXPECT_EQ(mCost.GetVoiceCostBeingStolen(), 0);
    EXPECT_EQ(mCost.GetVoiceCostAllocated(), 140);
    EXPECT_EQ(mCost.GetTotalVoiceCostStolen(), 20);
    EXPECT_EQ(mCost.GetTotalVoiceVectorCostStolen(), 40);
    // No call took a figure below zero, so nothing is counted as a mismatch.
    EXPECT_EQ(mCost.GetNumMismatchedVoiceCostNotices(), 0);

    // The totals outgrow the int figures without wrapping.
    for (int i = 0; i < 3; ++i)
    {
        mCost.StealVoiceCost(INT_MAX);
        mCost.StealVoiceVectorCost(INT_MAX);
    }
    // The conversion comes before the multiplication, because 3 * INT_MAX would overflow in int
    // arithmetic. The expected sum is 6442450961.
    EXPECT_EQ(mCost.GetTotalVoiceCostStolen(), 20 + 3 * std::int64_t(INT_MAX));
    EXPECT_EQ(mCost.GetTotalVoiceVectorCostStolen(), 40 + 3 * std::int64_t(INT_MAX));
}

TEST_F(SystemCostTest, AVoiceFreeOrEndedStealBeyondItsFigureStopsAtZeroAndIsCounted)
{
    // Each row gives the amounts for four calls made in the order allocate, steal, free, end, then
    // the figures expected afterwards. The count goes up once for each figure that would have
    // passed zero, so the last row, where one free overshoots both figures, expects 2.
    struct Case
    {
        const char* name;
        int allocate, steal, free;
        bool wasStolen;
        int end;
        int allocatedAfter, stolenAfter;
        std::int64_t mismatches;
    };
    const Case cases[] = {
        {"a fitting free", 50, 20, 20, true, 0, 30, 0, 0},
        {"a free beyond the allocation", 10, 0, 30, false, 0, 0, 0, 1},
        {"a stolen free beyond the stolen figure", 50, 10, 30, true, 0, 20, 0, 1},
        {"an ended steal beyond the stolen figure", 50, 10, 0, false, 25, 50, 0, 1},
        {"both beyond", 5, 5, 30, true, 0, 0, 0, 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new object for each row keeps its mismatch count and figures apart from the other rows
        // and from the fixture's budget.
        SystemCost cost(&mContext);
        cost.AllocateVoiceCost(c.allocate);
        cost.StealVoiceCost(c.steal);
        cost.FreeVoiceCost(c.free, c.wasStolen);
        // Runs for every row; ending a steal of 0 must not count as a mismatch, as the fitting row
        // shows.
        cost.EndVoiceCostSteal(c.end);
        EXPECT_EQ(cost.GetVoiceCostAllocated(), c.allocatedAfter);
        EXPECT_EQ(cost.GetVoiceCostBeingStolen(), c.stolenAfter);
        EXPECT_EQ(cost.GetNumMismatchedVoiceCostNotices(), c.mismatches);
    }
}

TEST_F(SystemCostTest, FreeingMoreThanIsHeldLeavesZero)
{
    AllocatedCost stolen;
    stolen.mFixedSynthesisCost = 5;
    mCost.StealFixedCost(stolen);
    // Only 80 are allocated and 5 booked as stolen. Both figures are lowered by the free and stop
    // at zero instead of going negative.
    mCost.FreeFixedSynthesisCost(500, "test");
    EXPECT_EQ(mCost.GetFixedCostAllocated(), 0);
    EXPECT_EQ(mCost.GetFixedCostBeingStolen(), 0);
    EXPECT_TRUE(mContext.GetAudioThreadManager().TakeFixedCostChanged());

    mCost.CancelFixedSynthesisCostReservation(7, "test");
    EXPECT_EQ(mCost.GetFixedCostReserved(), 0);
    // The true argument takes the cost out of the reservations as well. None are held, so that
    // figure stays at zero while the allocation still grows by 3.
    mCost.AllocateFixedSynthesisCost(3, true, "test");
    EXPECT_EQ(mCost.GetFixedCostReserved(), 0);
    EXPECT_EQ(mCost.GetFixedCostAllocated(), 3);
    mCost.FreeVoiceCost(10, true);
    EXPECT_EQ(mCost.GetVoiceCostAllocated(), 0);
    EXPECT_EQ(mCost.GetVoiceCostBeingStolen(), 0);
}

TEST_F(SystemCostTest, TrackerFreesByItsState)
{
    // Each case: 80 allocated, 20 reserved and 50 of stolen fixed cost booked; the tracker
    // holds the 20 as a reservation (1), as an allocation (2) or not at all (0).
    struct Case
    {
        int state;
        const char* figures;
    };
    for (const Case& c : {Case{1, "allocated 80, reserved 0, fixed stolen 30, other stolen 0, voice stolen 0"},
                          Case{2, "allocated 80, reserved 0, fixed stolen 30, other stolen 0, voice stolen 0"},
                          Case{0, "allocated 80, reserved 20, fixed stolen 50, other stolen 0, voice stolen 0"}})
    {
        SCOPED_TRACE(c.state);
        // A context of its own keeps the fixture's 80 out of the figures, and the large capacities
        // below let the 20 be reserved without a steal.
        Context context;
        SystemCost& cost = context.GetSystemCost();
        cost.SetFixedCostCapacity(1000);
        cost.SetTotalCostCapacity(10000);
        cost.AllocateFixedSynthesisCost(80, false, "test");
        ASSERT_TRUE(cost.ReserveFixedSynthesisCost(20, false, nullptr, "test"));
        AllocatedCost stolen;
        stolen.mFixedSynthesisCost = 50;
        cost.StealFixedCost(stolen);
        FixedSynthesisCostAllocationTracker tracker("ProgramPatchBase");
        // Only marks the tracker as holding 20; the budget's own reservation was made above. State
        // 0 skips this, so that tracker has nothing to give back.
        if (c.state != 0)
            tracker.SetReserved(20);
        if (c.state == 2)
        {
            // Moves the 20 from reserved to allocated, 80 to 100 and 20 to 0, and leaves the
            // stolen figure alone.
            tracker.AllocateFixedCost(&context);
            EXPECT_EQ(tracker.GetState(), 2);
            EXPECT_EQ(CostFigures(cost), "allocated 100, reserved 0, fixed stolen 50, other stolen 0, voice stolen 0");
        }
        // State 1 cancels the reservation and state 2 frees the allocation, and either one also
        // lowers the stolen figure from 50 to 30. State 0 must leave the budget untouched.
        tracker.FreeFixedCost(&context);
        EXPECT_EQ(tracker.GetState(), 0);
        EXPECT_EQ(tracker.GetCost(), 0);
        EXPECT_EQ(CostFigures(cost), c.figures);
    }
}

TEST_F(SystemCostTest, TrackerReservesThroughTheBudgetAndReportsItsCost)
{
    FixedSynthesisCostAllocationTracker tracker("CommonModulator");
    tracker.SetReserved(30);
    const AllocatedCost cost = tracker.GetFixedCost();
    EXPECT_EQ(cost.mFirst, 0);
    EXPECT_EQ(cost.mFixedSynthesisCost, 30);
    EXPECT_EQ(cost.mOtherCost, 0);
    EXPECT_EQ(cost.mFourth, 0);
    EXPECT_FALSE(tracker.DoCanAllocate(&mContext)) << "30 > 100 - 80";
    // Replaces the 30 rather than adding to it. 20 equals what is left of the budget, and an exact
    // fit can be allocated.
    tracker.SetReserved(20);
    EXPECT_TRUE(tracker.DoCanAllocate(&mContext));

    bool needsSteal = false;
    EXPECT_TRUE(tracker.DoReserve(&mContext, 20, false, &needsSteal));
    // Exactly 20: the two SetReserved calls above changed the tracker alone and reserved nothing
    // in the budget.
    EXPECT_EQ(mCost.GetFixedCostReserved(), 20);
    EXPECT_FALSE(tracker.DoReserve(nullptr, 20, false, &needsSteal)) << "no context, no budget";
}

// --- synthesis threads -------------------------------------------------------------------------

namespace
{
/** The costs of a thread's list, head first. */
std::string ListedCosts(const SynthesisThread& thread)
{
    std::string text;
    // Follows the forward links only, so a wrong tail would not show here; tests that depend on
    // the tail check it separately.
    for (const ListLink<SoundingVoiceVector>* link = thread.GetVoiceVectors().GetHead(); link != nullptr;
         link = link->GetNext())
        text += (text.empty() ? "" : " ") + std::to_string(link->GetObject()->GetCost());
    return text;
}
} // namespace

TEST(SynthesisThreadLists, ARaisedCostMovesBeforeTheFirstVectorNotBelowIt)
{
    // Declared before the vectors so that it outlives them: a destroyed vector still has to leave
    // a list that the manager's threads own.
    AudioThreadManager manager;
    std::array<SoundingVoiceVector, 4> vectors;
    const int costs[] = {10, 20, 20, 30};
    for (int i = 0; i < 4; ++i)
    {
        // The index has to be set first, because the adjustment uses it to choose the thread. The
        // cost passed is a difference, so on a new vector it becomes the whole cost.
        vectors[i].SetSynthesisThreadIndex(1);
        manager.AdjustVoiceVectorCost(&vectors[i], costs[i]);
    }
    SynthesisThread& thread = *manager.GetSynthesisThread(1);
    EXPECT_EQ(ListedCosts(thread), "10 20 20 30");
    EXPECT_EQ(thread.GetTotalCost(), 80);
    EXPECT_TRUE(manager.TakeVoiceCostChanged());

    // 10 -> 20: before both existing 20s (equal keys: before).
    manager.AdjustVoiceVectorCost(&vectors[0], 10);
    EXPECT_EQ(thread.GetVoiceVectors().GetHead()->GetObject(), &vectors[0]);
    EXPECT_EQ(ListedCosts(thread), "20 20 20 30");
    // 20 -> 35: past every vector, at the tail.
    manager.AdjustVoiceVectorCost(&vectors[1], 15);
    EXPECT_EQ(thread.GetVoiceVectors().GetTail()->GetObject(), &vectors[1]);
    EXPECT_EQ(ListedCosts(thread), "20 20 30 35");
    EXPECT_EQ(thread.GetVoiceVectors().GetCount(), 4);
    // 20 + 20 + 30 + 35, which is also the earlier 80 plus the two raises of 10 and 15.
    EXPECT_EQ(thread.GetTotalCost(), 105);

    // Clears the notice from the raises, so the one checked below can only come from the removal.
    manager.TakeVoiceCostChanged();
    manager.RemoveVoiceVectorFromSynthesisThread(&vectors[3]);
    EXPECT_EQ(ListedCosts(thread), "20 20 35");
    EXPECT_EQ(thread.GetTotalCost(), 75);
    EXPECT_FALSE(vectors[3].GetLink().IsLinked());
    EXPECT_TRUE(manager.TakeVoiceCostChanged());
}

TEST(SynthesisThreadLists, AnIndexOutsideTheThreadsChangesOnlyTheVectorsCost)
{
    AudioThreadManager manager;
    // Stays on thread 0 with cost 40 as a witness: none of the calls below may change that
    // thread's total.
    SoundingVoiceVector listed;
    listed.SetSynthesisThreadIndex(0);
    manager.AdjustVoiceVectorCost(&listed, 40);
    manager.TakeVoiceCostChanged();

    // One below the range, the first index past its end, and one far outside.
    for (int index : {-1, AudioThreadManager::kNumSynthesisThreads, 1000})
    {
        SCOPED_TRACE(index);
        SoundingVoiceVector vector;
        vector.SetSynthesisThreadIndex(index);
        manager.AdjustVoiceVectorCost(&vector, 25);
        EXPECT_EQ(vector.GetCost(), 25);
        EXPECT_FALSE(vector.GetLink().IsLinked());
        manager.RemoveVoiceVectorFromSynthesisThread(&vector);
        EXPECT_FALSE(manager.TakeVoiceCostChanged());
    }
    EXPECT_EQ(manager.GetSynthesisThread(0)->GetTotalCost(), 40);

    // A vector of a real thread that is on no list: removing it changes nothing.
    SoundingVoiceVector unlisted;
    unlisted.SetSynthesisThreadIndex(0);
    unlisted.SetCost(15);
    // Removal goes by whether the vector is linked, not by its index; otherwise thread 0 would
    // drop to 40 - 15 = 25.
    manager.RemoveVoiceVectorFromSynthesisThread(&unlisted);
    EXPECT_EQ(manager.GetSynthesisThread(0)->GetTotalCost(), 40);
    EXPECT_EQ(manager.GetSynthesisThread(0)->GetVoiceVectors().GetCount(), 1);
    EXPECT_FALSE(manager.TakeVoiceCostChanged());
}

TEST(SynthesisThreadLists, AVectorMovedToAnotherThreadLeavesTheOldOneWithItsCost)
{
    AudioThreadManager manager;
    SoundingVoiceVector vector;
    vector.SetSynthesisThreadIndex(0);
    manager.AdjustVoiceVectorCost(&vector, 30);
    vector.SetSynthesisThreadIndex(2);
    // The adjustment finds the vector still linked on thread 0, takes it and its 30 off there, and
    // lists it on thread 2 with 30 + 5.
    manager.AdjustVoiceVectorCost(&vector, 5);
    EXPECT_EQ(manager.GetSynthesisThread(0)->GetTotalCost(), 0);
    EXPECT_TRUE(manager.GetSynthesisThread(0)->GetVoiceVectors().IsEmpty());
    EXPECT_EQ(manager.GetSynthesisThread(2)->GetTotalCost(), 35) << "it brings its whole cost";
    EXPECT_EQ(vector.GetCost(), 35);
    EXPECT_EQ(vector.GetLink().GetList(), &manager.GetSynthesisThread(2)->GetVoiceVectors());
}

TEST(SynthesisThreadLists, DestroyedVectorsLeaveTheirList)
{
    AudioThreadManager manager;
    SoundingVoiceVector kept;
    kept.SetSynthesisThreadIndex(0);
    manager.AdjustVoiceVectorCost(&kept, 1);
    {
        // Costs more than the kept vector, so it is the tail. When the block ends, its destructor
        // must unlink it and make the kept vector both head and tail again.
        SoundingVoiceVector gone;
        gone.SetSynthesisThreadIndex(0);
        manager.AdjustVoiceVectorCost(&gone, 2);
    }
    const auto& list = manager.GetSynthesisThread(0)->GetVoiceVectors();
    EXPECT_EQ(list.GetCount(), 1);
    EXPECT_EQ(list.GetHead(), list.GetTail());
    EXPECT_EQ(list.GetHead()->GetNext(), nullptr);
    EXPECT_EQ(manager.GetSynthesisThread(0)->GetTotalCost(), 1) << "the destroyed vector's cost left with it";
}

TEST(SynthLimitsValues, VoicesBuffersAndFixedPolyNotes)
{
    EXPECT_EQ(SynthLimits::GetMaxNumVoices(), 96);
    EXPECT_EQ(SynthLimits::GetMaxNumStreamingBuffers(), 96);
    EXPECT_EQ(SynthLimits::GetMaxNumNotesForFixedPoly(), 96);
}

TEST(SynthesisThreadLists, AVectorWhoseIndexChangedWhileListedLeavesItsOldThread)
{
    // Listed on thread 0 beside another vector, then its index changes to no thread (-1) or to
    // another thread before it is removed or its cost changes.
    struct Case
    {
        int newIndex;
        bool adjustFirst;
    };
    for (const Case& c : {Case{-1, true}, Case{-1, false}, Case{AudioThreadManager::kNumSynthesisThreads, true},
                          Case{2, false}})
    {
        SCOPED_TRACE(std::to_string(c.newIndex) + (c.adjustFirst ? " adjusted" : " removed"));
        AudioThreadManager manager;
        SoundingVoiceVector other;
        other.SetSynthesisThreadIndex(0);
        manager.AdjustVoiceVectorCost(&other, 20);
        SoundingVoiceVector vector;
        vector.SetSynthesisThreadIndex(0);
        manager.AdjustVoiceVectorCost(&vector, 10);
        manager.TakeVoiceCostChanged();

        vector.SetSynthesisThreadIndex(c.newIndex);
        if (c.adjustFirst)
        {
            manager.AdjustVoiceVectorCost(&vector, 30);
            EXPECT_EQ(vector.GetCost(), 40);
        }
        else
            manager.RemoveVoiceVectorFromSynthesisThread(&vector);
        EXPECT_TRUE(manager.TakeVoiceCostChanged()) << "thread 0 lost a vector";
        EXPECT_FALSE(vector.GetLink().IsLinked());
        const SynthesisThread& old = *manager.GetSynthesisThread(0);
        EXPECT_EQ(ListedCosts(old), "20");
        EXPECT_EQ(old.GetTotalCost(), 20);
        // An index that names no thread gives null, so only the case with index 2 gets here. The
        // removal must be charged to thread 0, where the vector was listed, and not to thread 2.
        if (SynthesisThread* named = manager.GetSynthesisThread(c.newIndex))
        {
            EXPECT_EQ(named->GetTotalCost(), 0);
        }
    }
}

TEST(SynthesisThreadLists, AVectorJoiningAThreadBringsItsWholeCostToTheTotal)
{
    // Its cost grew while its index named no thread; then it is given thread 1.
    AudioThreadManager manager;
    SoundingVoiceVector vector;
    // No index has been set yet, so the 25 are recorded on the vector alone.
    manager.AdjustVoiceVectorCost(&vector, 25);
    vector.SetSynthesisThreadIndex(1);
    manager.AdjustVoiceVectorCost(&vector, 5);
    SynthesisThread& thread = *manager.GetSynthesisThread(1);
    EXPECT_EQ(ListedCosts(thread), "30");
    EXPECT_EQ(thread.GetTotalCost(), 30) << "the total is the sum of the listed costs";

    manager.RemoveVoiceVectorFromSynthesisThread(&vector);
    // Had the thread been credited with only the last change of 5, removing the vector's 30 would
    // leave -25.
    EXPECT_EQ(thread.GetTotalCost(), 0) << "never below what the listed vectors cost";
}
