// Object pools, the pool manager's suggestion order, and stealing dying sounds.
#include "../Support/EngineThreadsForEdits.h"
#include "LoadingTestKit.h"

#include "Engine/SystemPreferences.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

using namespace Calliven;
using namespace LoadingTestKit;

namespace
{
// The context lives in the fixture, which the test framework allocates per test. A context on
// the test's stack would leave its mutexes' addresses to the next test's pool objects and
// listeners, and ThreadSanitizer, which is told of no end of a stack mutex, would take the
// loader's request mutex of one test and a listener mutex of another for one lock ordered both
// before and after the status mutex.
class DynamicObjectPoolTests : public ::testing::Test
{
protected:
    // Outlives the locals of a test body, so the destructors of pools and pool objects declared
    // there can still reach the context and its loader.
    Context mContext;
};
} // namespace

// The suggestion list has the most recent object at its front and holds an object once: suggesting
// it again moves it instead of adding a second entry.
TEST_F(DynamicObjectPoolTests, SuggestionsRunFromTheMostRecentAndMoveWhenSuggestedAgain)
{
    Context& context = mContext;
    DynamicObjectPoolManager& manager = context.GetDynamicObjectPoolManager();
    TestPoolObject a, b, c;
    manager.AddSuggestion(&a);
    manager.AddSuggestion(&b);
    manager.AddSuggestion(&c);
    EXPECT_EQ(manager.GetSuggestions(), (std::vector<PoolObject*>{&c, &b, &a}));
    // The object goes from the back to the front while the other two keep their order, so c, b, a
    // becomes a, c, b.
    manager.AddSuggestion(&a);
    EXPECT_EQ(manager.GetSuggestions(), (std::vector<PoolObject*>{&a, &c, &b}));
    manager.RemoveSuggestion(&c);
    EXPECT_EQ(manager.GetSuggestions(), (std::vector<PoolObject*>{&a, &b}));
    EXPECT_EQ(manager.GetLeastRecentSuggestion(), &b);

    // Removing an object that was not suggested leaves the list as it is.
    TestPoolObject never;
    manager.RemoveSuggestion(&never);
    EXPECT_EQ(manager.GetSuggestions(), (std::vector<PoolObject*>{&a, &b}));
    manager.RemoveSuggestion(&a);
    manager.RemoveSuggestion(&b);
    // With the list empty, both ends answer null.
    EXPECT_EQ(manager.GetMostRecentSuggestion(), nullptr);
    EXPECT_EQ(manager.GetLeastRecentSuggestion(), nullptr);
}

// The end of an object has to clear both places that know it, the pool's id map and the manager's
// suggestions; either would otherwise keep a dangling pointer.
TEST_F(DynamicObjectPoolTests, ADestroyedPoolObjectLeavesTheSuggestions)
{
    Context& context = mContext;
    DynamicObjectPoolBase pool("Starts", &context);
    TestPoolObject kept;
    // On the heap, since DeleteFromPool ends the object's life and the test does not delete it
    // itself.
    auto* object = new TestPoolObject;
    ASSERT_TRUE(pool.AddObject(object, 5));
    EXPECT_FALSE(pool.AddObject(&kept, 5)) << "ids are unique";
    EXPECT_EQ(pool.GetObjectByID(5), object);
    EXPECT_STREQ(object->GetPoolName(), "Starts");
    // Joining the pool gives the object its context, which the destructor of TestPoolObject
    // prefers when it withdraws requests from the loader.
    EXPECT_EQ(object->GetContext(), &context);
    context.GetDynamicObjectPoolManager().AddSuggestion(&kept);
    context.GetDynamicObjectPoolManager().AddSuggestion(object);
    object->DeleteFromPool();
    EXPECT_EQ(pool.GetObjectByID(5), nullptr);
    EXPECT_EQ(context.GetDynamicObjectPoolManager().GetSuggestions(), (std::vector<PoolObject*>{&kept}));
}

// A removal from the pool also takes back one load request, even when the object is not in the
// pool's map. The blocker keeps the loader busy so that requests for the second object stay in the
// queue, where they can be counted: two requests make one entry with count 2, the first removal
// leaves 1, and the next empties the queue.
TEST_F(DynamicObjectPoolTests, RemovingAnUnmappedObjectStillWithdrawsARequest)
{
    Context& context = mContext;
    Calliven::Testing::StartThreadsForEdits(context);
    Gate gate;
    // With watchCancel false the gate ignores the cancel flag, so only mOpen lets this load end.
    TestPoolObject blocker([&](TestPoolObject&, std::atomic<bool>* cancel) { return gate.Wait(cancel, false); });
    BackgroundLoader& loader = context.GetBackgroundLoader();
    loader.AddLoadRequest(&blocker, BackgroundLoader::kUrgent);
    // Until the blocker's load has begun, its own request could still be in the queue and upset
    // the size check below.
    gate.WaitUntilEntered();
    LoaderContextOfPoolessObjects() = &context;

    DynamicObjectPoolBase pool("Starts", &context);
    TestPoolObject object;
    ASSERT_TRUE(pool.AddObject(&object, 9));
    // Unmaps the object before it has a request, so the later removals meet an object the map no
    // longer knows.
    pool.RemoveObjectFromPool(&object);
    loader.AddLoadRequest(&object, BackgroundLoader::kBackground);
    loader.AddLoadRequest(&object, BackgroundLoader::kBackground);
    pool.RemoveObjectFromPool(&object); // no longer in the map
    ASSERT_EQ(loader.GetQueue().size(), 1u);
    EXPECT_EQ(loader.GetQueue().front().mCount, 1);
    pool.RemoveObjectFromPool(&object);
    EXPECT_TRUE(loader.GetQueue().empty());
    gate.mOpen = true;
    // The loader thread uses the gate and the blocker, both locals, so the load must finish before
    // they are destroyed.
    EXPECT_TRUE(WaitFor([&] { return blocker.GetStatus() == PoolObject::kLoaded; }));
    // The pointer is static and would otherwise outlast this test's context and be picked up by
    // objects without a pool in later tests.
    LoaderContextOfPoolessObjects() = nullptr;
}

namespace
{
class DyingSoundTest : public ::testing::Test
{
protected:
    VdqManager& Manager() { return mContext.GetVdqManager(); }
    // A copy made at the time of the call.
    std::vector<VdqStateMachine*> List() { return Manager().GetDyingObjects(); }

    Context mContext;
};
} // namespace

// Steal stores the remaining amount negated as the mark: 5 gives -5, and a sound with no remaining
// amount set gets -1. Only the second kind is stamped, with the context's time stamp plus one,
// here 41 + 1 = 42.
TEST_F(DyingSoundTest, StealMarksTheSoundStolenOnceAndKeepsTheFirstReleaseStamp)
{
    mContext.SetTimeStamp(41);
    TestDyingSound sounding(&mContext, 4), quiet(&mContext, 4);
    AddDying(mContext, sounding);
    AddDying(mContext, quiet);
    sounding.SetRemaining(5);
    sounding.Steal();
    EXPECT_EQ(sounding.GetState(), VdqStateMachine::kStolen);
    EXPECT_EQ(sounding.GetStealMark(), -5);
    EXPECT_EQ(sounding.GetReleaseStamp(), 0u);
    EXPECT_TRUE(sounding.IsStolen());

    quiet.Steal();
    EXPECT_EQ(quiet.GetStealMark(), -1);
    EXPECT_EQ(quiet.GetReleaseStamp(), 42u);
    // A later steal renews the mark but not the stamp: -1 becomes -3, while 42 stays although the
    // time has moved on to 90.
    mContext.SetTimeStamp(90);
    quiet.SetRemaining(3);
    quiet.Steal();
    EXPECT_EQ(quiet.GetStealMark(), -3);
    EXPECT_EQ(quiet.GetReleaseStamp(), 42u);
    EXPECT_TRUE(List().empty());

    // The ignored states are exempt: Steal neither changes the state nor makes the sound count as
    // stolen.
    for (int state : {VdqStateMachine::kIgnored, VdqStateMachine::kIgnoredFinal})
    {
        TestDyingSound ignored(&mContext, 4, state);
        ignored.Steal();
        EXPECT_EQ(ignored.GetState(), state);
        EXPECT_FALSE(ignored.IsStolen());
    }
}

TEST_F(DyingSoundTest, DyingHoldTakesTheHoldTimeFromThePreferences)
{
    TestDyingSound sound(&mContext, 4);
    sound.StartDyingHold();
    EXPECT_EQ(sound.GetState(), VdqStateMachine::kDyingHold);
    // Compared with the preference itself, so the test does not depend on its default value.
    EXPECT_EQ(int(sound.GetHoldTicks()), mContext.GetSystemPreferences().GetVdqHoldTicks());
}

// Only the sound in plain dying state is passed over. The two taken cost 5 + 6 = 11, and each has
// its voices stolen once.
TEST_F(DyingSoundTest, HoldingStealTakesSoundsInHoldOrStolenReleasingTheirVoices)
{
    TestDyingSound dying(&mContext, 4, VdqStateMachine::kDying), holding(&mContext, 5, VdqStateMachine::kDyingHold),
        stolen(&mContext, 6, VdqStateMachine::kStolen);
    for (TestDyingSound* s : {&dying, &holding, &stolen})
        AddDying(mContext, *s);
    VoiceStealingContext request;
    const AllocatedCost cost = Manager().StealDyingHoldingObjects(request);
    EXPECT_EQ(cost.mFixedSynthesisCost, 11);
    EXPECT_EQ(List(), (std::vector<VdqStateMachine*>{&dying}));
    EXPECT_EQ(dying.mVoicesStolen, 0);
    EXPECT_EQ(holding.mVoicesStolen, 1);
    EXPECT_EQ(stolen.mVoicesStolen, 1);
    EXPECT_EQ(mContext.GetSystemCost().GetFixedCostBeingStolen(), 11);
    // Each taken sound adds what it holds to the context's totals: 2 * 2 = 4 of A, 2 * 3 = 6 of B
    // and 2 * 1 = 2 patch slots.
    EXPECT_EQ(mContext.GetStolenAmountA().load(), 4);
    EXPECT_EQ(mContext.GetStolenAmountB().load(), 6);
    EXPECT_EQ(mContext.GetPatchSlotsAwaitingRelease().load(), 2);
}

TEST_F(DyingSoundTest, AHoldingStealNestedInASoundsStealStealsAndBooksEachSoundOnce)
{
    TestDyingSound first(&mContext, 4, VdqStateMachine::kDyingHold), second(&mContext, 5, VdqStateMachine::kDyingHold),
        third(&mContext, 6, VdqStateMachine::kDyingHold);
    for (TestDyingSound* s : {&first, &second, &third})
        AddDying(mContext, *s);
    VoiceStealingContext request;
    AllocatedCost nested;
    // Asked for its cost, the first sound steals again: the nested steal takes the two sounds
    // after it (the first is the outer steal's), and the outer steal finds nothing more.
    bool nestedOnce = false;
    // Runs inside the outer steal, through GetAllocatedCost. The flag is set before the nested
    // steal starts, so asking the first sound again neither recurses nor overwrites the nested
    // result.
    first.mOnSteal = [&] {
        if (!std::exchange(nestedOnce, true))
            nested = Manager().StealDyingHoldingObjects(request);
    };
    const AllocatedCost outer = Manager().StealDyingHoldingObjects(request);
    // The nested steal returns 5 + 6 = 11 and the outer one just the first sound's 4; together
    // they match the 15 booked below.
    EXPECT_EQ(nested.mFixedSynthesisCost, 11);
    EXPECT_EQ(outer.mFixedSynthesisCost, 4);
    EXPECT_EQ(first.mVoicesStolen, 1);
    EXPECT_EQ(second.mVoicesStolen, 1);
    EXPECT_EQ(third.mVoicesStolen, 1);
    EXPECT_EQ(mContext.GetSystemCost().GetFixedCostBeingStolen(), 15) << "each sound booked once";
    EXPECT_EQ(mContext.GetStolenAmountA().load(), 3 * 2);
    EXPECT_TRUE(List().empty());
}

// Each sound brings a fixed cost of 4 and an other cost of 1, and sounds are taken from the front
// until both targets are covered or the list runs out.
TEST_F(DyingSoundTest, FixedCostStealTakesFromTheFrontUntilTheTargetsAreMet)
{
    struct Case
    {
        int fixedCost;
        int otherCost;
        size_t stolen;
        int voicesReleased;
    };
    // A target of 10 needs three sounds (4, 8, 12), 8 is met exactly by two, and 100 stops at the
    // three there are. Targets of zero still take one sound. An other cost of 2 takes two sounds
    // without releasing voices, which happens just in the cases with a fixed-cost target.
    const Case cases[] = {{0, 0, 1, 0}, {10, 0, 3, 3}, {8, 0, 2, 2}, {0, 2, 2, 0}, {100, 0, 3, 3}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.fixedCost << "," << c.otherCost);
        // On the heap, like the fixture's context (see DynamicObjectPoolTests).
        auto ownedContext = std::make_unique<Context>();
        // A new context for each case, so the booked cost starts from zero.
        Context& context = *ownedContext;
        TestDyingSound s1(&context, 4), s2(&context, 4), s3(&context, 4);
        for (TestDyingSound* s : {&s1, &s2, &s3})
            AddDying(context, *s);
        context.GetVdqManager().StealDyingObjectsForFixedCost(c.fixedCost, c.otherCost);
        EXPECT_EQ(context.GetVdqManager().GetDyingObjects().size(), 3 - c.stolen);
        EXPECT_EQ(s1.mVoicesStolen + s2.mVoicesStolen + s3.mVoicesStolen, c.voicesReleased);
        EXPECT_EQ(context.GetSystemCost().GetFixedCostBeingStolen(), int(4 * c.stolen));
        if (c.voicesReleased > 0)
        {
            // The first byte of the message handed to StealVoices. The front sound is the first to
            // be released, so it has received one whenever voices were released.
            EXPECT_EQ(s1.mLastRequestStatus, 0x90);
        }
    }
}

// Unlike the holding steal, this one takes sounds in either state and leaves their voices alone.
// The result tells whether there was something to take; the two sounds book 4 + 3 = 7 fixed and 1
// + 1 = 2 other cost.
TEST_F(DyingSoundTest, StealAllTakesEverySoundAndAnEmptyListBooksNothing)
{
    EXPECT_FALSE(Manager().StealAllDyingObjects());
    EXPECT_EQ(mContext.GetSystemCost().GetFixedCostBeingStolen(), 0);
    EXPECT_EQ(mContext.GetPatchSlotsAwaitingRelease().load(), 0);

    TestDyingSound a(&mContext, 4), b(&mContext, 3, VdqStateMachine::kDyingHold);
    AddDying(mContext, a);
    AddDying(mContext, b);
    EXPECT_TRUE(Manager().StealAllDyingObjects());
    EXPECT_TRUE(List().empty());
    EXPECT_EQ(a.mVoicesStolen + b.mVoicesStolen, 0);
    EXPECT_EQ(mContext.GetSystemCost().GetFixedCostBeingStolen(), 7);
    EXPECT_EQ(mContext.GetSystemCost().GetOtherCostBeingStolen(), 2);
}

// A context built as the engine builds it (no stealer set by hand): a fixed-cost reservation
// over the budget must take the cost of the context's own dying sounds, not fail for want of a
// stealer while sounds kept after a sound change still hold their cost.
TEST_F(DyingSoundTest, AReservationOverTheFixedBudgetStealsTheContextsOwnDyingSounds)
{
    EXPECT_EQ(mContext.GetDyingObjectStealer(), &Manager());
    TestDyingSound first(&mContext, 4), second(&mContext, 4), third(&mContext, 4);
    for (TestDyingSound* s : {&first, &second, &third})
        AddDying(mContext, *s);

    // The mutex AddDying takes to change the dying list, held here because the reservation changes
    // that list too. It is recursive, so this thread may lock it again.
    std::lock_guard<std::recursive_mutex> lock(DelayedActivationBase::sRealTimeResourceAllocationMutex);
    SystemCost& cost = mContext.GetSystemCost();
    cost.SetFixedCostCapacity(10);
    // Far above the amounts used, so that the fixed budget of 10 is the limit that matters.
    cost.SetTotalCostCapacity(1000);
    cost.SetStealDyingObjectsForFixedCost(true);
    cost.AllocateFixedSynthesisCost(8, false, "sounding patch");

    bool needsSteal = false;
    // 8 + 6 is 4 over the budget: the first dying sound covers it.
    EXPECT_TRUE(cost.ReserveFixedSynthesisCost(6, false, &needsSteal, "new patch"));
    // Stealing stops as soon as the 4 is covered, so the other two sounds stay listed and keep
    // their cost.
    EXPECT_EQ(List(), (std::vector<VdqStateMachine*>{&second, &third}));
    EXPECT_TRUE(first.IsStolen());
    EXPECT_EQ(cost.GetFixedCostBeingStolen(), 4);
    EXPECT_EQ(cost.GetFixedCostReserved(), 6);
}
