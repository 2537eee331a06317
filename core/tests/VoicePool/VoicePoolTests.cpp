// The voice pool: which clusters the stealing policy takes and in what order, over cluster
// sets built with real allocators and the "Off" model's patches; the level estimates; freeing
// with its cost, vector and counter bookkeeping; when a request is complete; and that the
// policy allocates nothing and may be asked for cost from another thread under the real-time
// allocation mutex.
#include "Bank/Loading/VdqManager.h"
#include "Engine/DelayedActivationBase.h"
#include "ModulationTestSupport.h"
#include "ModulatorSlotChurn.h"
#include "SubRate/Streaming/StreamingManager.h"
#include "VoicePoolTestKit.h"

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Calliven::Testing
{
namespace
{
// Turns cluster pointers into their positions in the start list, so a steal order can be compared
// with plain numbers. A cluster that is not in the list gives clusters.size(), an index no
// expected order contains, so a stray one shows up as a mismatch instead of being dropped.
std::vector<int> IndicesOf(const std::vector<VoiceCluster*>& order, const std::vector<VoiceCluster*>& clusters)
{
    std::vector<int> indices;
    for (VoiceCluster* cluster : order)
        indices.push_back(static_cast<int>(std::find(clusters.begin(), clusters.end(), cluster) - clusters.begin()));
    return indices;
}

// The figures fix the layout the other tests count on: 96 voices over 24 vectors makes four lanes
// a vector, so voice 13 sits in vector 13 / 4 = 3, lane 13 % 4 = 1. There are as many clusters as
// voices, which lets a full pool hold 96 single-voice clusters. The context must also name this
// pool as its cost stealer, since cost reservations reach the pool through it.
TEST_F(VoicePoolTest, StartsWithEveryVoiceVectorAndClusterFree)
{
    EXPECT_EQ(Pool().GetNumVoices(), 96);
    EXPECT_EQ(Pool().GetVoices(VoicePool::kFree).GetCount(), 96);
    EXPECT_EQ(Pool().GetFreeVectors().GetCount(), 24);
    EXPECT_EQ(Pool().GetClusters(VoicePool::kFree).GetCount(), 96);
    EXPECT_EQ(Pool().GetVoice(13)->GetVector(), Pool().GetVector(3));
    EXPECT_EQ(Pool().GetVoice(13)->GetLane(), 1);
    EXPECT_EQ(mContext.GetVoiceCostStealer(), &Pool());
}

// The order is read from outside the policy: a request that one voice satisfies is repeated as
// many times as there are expected entries, and after each call the cluster newly found among
// those being stolen is appended. Each call therefore judges afresh the clusters that are still
// left.
TEST_F(VoicePoolTest, ThePolicyTakesClustersPassByPassQuietestAndOldestFirst)
{
    struct Case
    {
        // The fields with defaults come last, so a case that has no requester, no priority and no
        // special clock can leave them out of its braces. A requesterTrack of -1 leaves the
        // request without an allocator.
        const char* name;
        std::vector<ClusterSetup> clusters;
        std::vector<int> expectedOrder;
        std::uint32_t now = 200;
        bool secondTrackHasPriority = false;
        int requesterTrack = -1;
        int requestNote = 0;
    };
    const auto setup = [](int track, int note, int state, float level, std::uint32_t stamp) {
        ClusterSetup s;
        s.track = track;
        s.note = note;
        s.holdingState = state;
        s.level = level;
        s.startStamp = stamp;
        return s;
    };
    // Holding state stays at 0 here, so what moves such a cluster forward is its flag and not a
    // released or silent state.
    const auto firstToSteal = [&](int track, int note, float level, std::uint32_t stamp) {
        ClusterSetup s = setup(track, note, 0, level, stamp);
        s.firstToSteal = true;
        return s;
    };
    // The stamp matters most here: age is the case's now minus this stamp, so a stamp of 1000 with
    // now at 2500 gives 1500, the last protected age, and 2501 gives the first unprotected one.
    const auto young = [&](int note, int state, float level, std::uint32_t stamp) {
        ClusterSetup s = setup(0, note, state, level, stamp);
        s.youngProtected = true;
        return s;
    };
    // Notes are picked to keep other rules out of the way. Groups are eight notes wide, so 60 and
    // 61 (both group 7), or 64 and 66 (both group 8), get the same crowding reduction and differ
    // only by stamp or by the request note. Where a note such as 30 or 20 is added, it is the
    // lowest one sounding and comes last even as the oldest. In the protection cases the protected
    // cluster has level 0.01 against 1.0, so loudness alone would have put it first.
    std::vector<Case> cases = {
        // A silent first-to-steal cluster of the program with priority still waits for the loud
        // ones (the lowest note among them too) of the program without.
        {"programs without stealing priority first",
         {firstToSteal(1, 60, 0.0f, 100), setup(0, 62, 0, 1.0f, 100), setup(0, 40, 0, 1.0f, 100)},
         {1, 2, 0}, 200, true},
        {"equal estimates: oldest first",
         {setup(0, 60, 0, 0.5f, 200), setup(0, 61, 0, 0.5f, 100), setup(0, 30, 0, 0.5f, 50)},
         {1, 0, 2}, 300},
        {"first-to-steal: estimate 0, oldest first, before everything",
         {firstToSteal(0, 60, 1.0f, 300), firstToSteal(0, 70, 0.2f, 100), firstToSteal(0, 80, 0.5f, 200), setup(0, 50, 5, 0.0f, 10)},
         {1, 2, 0, 3}, 400},
        // The lowest note (alone on it) against a loud cluster in state 0 that pass C takes.
        {"lowest note in state 0 waits for pass D", {setup(0, 30, 0, 0.01f, 100), setup(0, 60, 0, 1.0f, 100)}, {1, 0}},
        {"lowest note in state 1 waits for pass D", {setup(0, 30, 1, 0.01f, 100), setup(0, 60, 0, 1.0f, 100)}, {1, 0}},
        {"lowest note in state 2 waits for pass D", {setup(0, 30, 2, 0.01f, 100), setup(0, 60, 0, 1.0f, 100)}, {1, 0}},
        {"lowest note in state 3 waits for pass D", {setup(0, 30, 3, 0.01f, 100), setup(0, 60, 0, 1.0f, 100)}, {1, 0}},
        {"lowest note in state 4 goes in pass B", {setup(0, 30, 4, 0.01f, 100), setup(0, 60, 0, 1.0f, 100)}, {0, 1}},
        {"a second cluster on the lowest note takes away its protection",
         {setup(0, 30, 1, 0.01f, 100), setup(0, 30, 0, 1.0f, 100), setup(0, 60, 2, 1.0f, 100)}, {0, 2, 1}},
        // Young protection against a loud not-sounding cluster that pass B takes.
        {"young cluster in state 4 at age 1500 waits for pass C",
         {young(60, 4, 0.01f, 1000), setup(0, 70, 5, 1.0f, 1000)}, {1, 0}, 2500},
        {"young cluster in state 4 at age 1501 goes in pass B",
         {young(60, 4, 0.01f, 1000), setup(0, 70, 5, 1.0f, 1000)}, {0, 1}, 2501},
        {"young cluster in state 2 at age 1500 waits for pass C",
         {young(60, 2, 0.01f, 1000), setup(0, 70, 5, 1.0f, 1000)}, {1, 0}, 2500},
        {"young cluster in state 2 at age 1501 goes in pass B",
         {young(60, 2, 0.01f, 1000), setup(0, 70, 5, 1.0f, 1000)}, {0, 1}, 2501},
        {"the requester's cluster on the request note goes first",
         {setup(0, 64, 0, 0.5f, 200), setup(0, 66, 0, 0.5f, 100), setup(0, 20, 0, 0.5f, 50)},
         {0, 1, 2}, 300, false, 0, 64},
        {"another track's cluster on the request note is not favoured",
         {setup(1, 64, 0, 0.5f, 200), setup(1, 66, 0, 0.5f, 100), setup(1, 20, 0, 0.5f, 50)},
         {1, 0, 2}, 300, false, 0, 64},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new rig for each case, since stolen clusters and track settings left by one case would
        // change the next one's crowding, lowest note and order.
        PoolRig fresh;
        fresh.mTracks[1].mPriority = c.secondTrackHasPriority;
        std::vector<VoiceCluster*> clusters;
        for (const ClusterSetup& s : c.clusters)
            clusters.push_back(fresh.Start(s));
        // The clock is set after the clusters have started and before the first steal, so that
        // ages come from each setup's own stamp against one common now.
        fresh.mContext.SetTimeStamp(c.now);
        std::vector<VoiceCluster*> order;
        for (std::size_t i = 0; i < c.expectedOrder.size(); ++i)
        {
            // Taken before the steal so that the loop after it can tell the newly stolen cluster
            // from those earlier rounds took. The pool's own list is not relied on to show the
            // order of theft.
            std::vector<VoiceCluster*> before = fresh.ClustersBeingStolen();
            VoiceStealingContext request;
            request.mMessage = NoteOn(c.requestNote);
            if (c.requesterTrack >= 0)
                request.mRequestingAllocator = fresh.mAllocators[static_cast<std::size_t>(c.requesterTrack)].get();
            // The target of one voice ends the call after one single-voice cluster. The cost of 1
            // keeps the request open until then: a request that asks for no cost, vectors or
            // buffers counts as complete from the start and would steal no cluster.
            request.mVoiceTarget = 1;
            request.mCostToFree = 1;
            fresh.Pool().Steal(request);
            EXPECT_EQ(request.mVoicesStolen, 1);
            for (VoiceCluster* cluster : fresh.ClustersBeingStolen())
                if (std::find(before.begin(), before.end(), cluster) == before.end())
                    order.push_back(cluster);
        }
        EXPECT_EQ(IndicesOf(order, clusters), c.expectedOrder);
        // First-to-steal clusters were given levels up to 1.0, yet must end with an estimate of 0.
        // This shows they lead because of the estimate itself and not through a separate rule in
        // the ordering.
        for (std::size_t i = 0; i < clusters.size(); ++i)
        {
            if (c.clusters[i].firstToSteal)
            {
                EXPECT_EQ(clusters[i]->GetLevelEstimate(), 0.0f);
            }
        }
    }
}

TEST_F(VoicePoolTest, TheRequestersClusterOnTheRequestNoteEstimatesThreeQuarters)
{
    ClusterSetup a;
    a.note = 64;
    ClusterSetup b = a;
    b.note = 66;
    VoiceCluster* onNote = Start(a);
    VoiceCluster* other = Start(b);
    onNote->PrepareLevelEstimateForStealingSort(2, mAllocators[0].get(), 64);
    other->PrepareLevelEstimateForStealingSort(2, mAllocators[0].get(), 64);
    EXPECT_FLOAT_EQ(onNote->GetLevelEstimate(), 0.75f * other->GetLevelEstimate());
    // The same cluster and note, asked for by the other track's allocator: the discount must go,
    // which also shows that preparing an estimate starts afresh and does not multiply the previous
    // result.
    onNote->PrepareLevelEstimateForStealingSort(2, mAllocators[1].get(), 64);
    EXPECT_FLOAT_EQ(onNote->GetLevelEstimate(), other->GetLevelEstimate());
}

TEST_F(VoicePoolTest, LevelEstimatesFollowPeakLevelsHoldingStateAndTrackFactor)
{
    struct Case
    {
        const char* name;
        int holdingState;
        std::vector<float> levels;
        float trackFactor;
        bool started;
        bool firstToSteal;
        float expected;
    };
    const Case cases[] = {
        {"square of level x patch level", 0, {0.5f}, 1.0f, true, false, 0.25f},
        {"released: x 0.7", 4, {0.5f}, 1.0f, true, false, 0.175f},
        {"held: x 0.8", 2, {0.5f}, 1.0f, true, false, 0.2f},
        {"not sounding: no factor", 5, {0.5f}, 1.0f, true, false, 0.25f},
        {"track factor", 0, {0.5f}, 0.5f, true, false, 0.125f},
        {"voices add up", 0, {0.5f, 0.5f}, 1.0f, true, false, 0.5f},
        {"the sum stops at 1", 0, {0.8f, 0.8f, 0.8f}, 1.0f, true, false, 1.0f},
        {"a voice not started: 1, no further factor", 4, {0.1f}, 0.5f, false, false, 1.0f},
        {"first to steal: 0", 0, {1.0f}, 1.0f, true, true, 0.0f},
        {"a level that is no number counts as silent", 0, {0.5f}, std::nanf(""), true, false, 0.0f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        PoolRig fresh;
        fresh.mTracks[0].mLevelFactor = c.trackFactor;
        ClusterSetup s;
        s.holdingState = c.holdingState;
        s.numVoices = static_cast<int>(c.levels.size());
        s.started = c.started;
        s.firstToSteal = c.firstToSteal;
        VoiceCluster* cluster = fresh.Start(s);
        // Levels are handed out in the order of the cluster's voice list. The setup started
        // exactly as many voices as there are levels, so the index stays within the vector.
        int i = 0;
        for (auto* link = cluster->GetVoices().GetHead(); link != nullptr; link = link->GetNext())
            fresh.SetLevel(link->GetObject(), c.levels[static_cast<std::size_t>(i++)]);
        // This variant leaves out crowding, the requester and the request note, so the expected
        // figures are the level rule alone.
        cluster->PrepareLevelEstimateForSort();
        EXPECT_FLOAT_EQ(cluster->GetLevelEstimate(), c.expected);
    }

    // An endless track factor stays a number through the crowding reduction (s = 4 here),
    // and such a cluster sorts after a quiet one.
    {
        // Infinity is the awkward input for the crowding step: subtracting a share of it from
        // itself, or multiplying it by 0, would give a NaN. A NaN compares false with everything,
        // which breaks the strict ordering a sort needs. The result may exceed 1 because the stop
        // at 1 applies to the voice sum, before the track factor.
        PoolRig endless;
        endless.mTracks[0].mLevelFactor = std::numeric_limits<float>::infinity();
        VoiceCluster* loud = endless.Start(ClusterSetup{});
        endless.SetLevel(loud->GetVoices().GetHead()->GetObject(), 0.5f);
        loud->PrepareLevelEstimateForStealingSort(0, nullptr, 0);
        EXPECT_FALSE(std::isnan(loud->GetLevelEstimate()));
        EXPECT_GT(loud->GetLevelEstimate(), 1.0f);
    }

    // Alone in its group: s = 4, one eighth off, then x (1 + 2 / 2).
    ClusterSetup s;
    // Holding state 4 would bring the 0.7 factor for a started cluster. Here the expected 1.0 x
    // 0.875 x 2.0 = 1.75 has no such factor, as the voice has not started.
    s.started = false;
    s.holdingState = 4;
    VoiceCluster* unstarted = Start(s);
    unstarted->PrepareLevelEstimateForStealingSort(2, nullptr, 0);
    EXPECT_FLOAT_EQ(unstarted->GetLevelEstimate(), 1.0f * 0.875f * 2.0f);
}

TEST_F(VoicePoolTest, CrowdingLowersTheEstimateAndTheEdgeGroupsCountNoOuterNeighbour)
{
    // The values sit on the step edges. The reduction is the whole part of s / 4, in eighths, and
    // stops at six eighths: 3 gives 0, 4 gives 0.125, 8 gives 0.25. At 27 the formula itself
    // reaches 6 / 8, and at 28 the limit holds back what would be 7 / 8.
    const std::pair<int, float> reductions[] = {{0, 0.0f}, {3, 0.0f}, {4, 0.125f}, {8, 0.25f}, {27, 0.75f}, {28, 0.75f}, {40, 0.75f}};
    for (const auto& [crowding, reduction] : reductions)
        EXPECT_FLOAT_EQ(VoiceCluster::GetCrowdingReduction(crowding), reduction) << crowding;

    // Group 0 with one cluster in group 1, group 15 with one in group 14: s = 5 each.
    ClusterSetup s;
    // Full level makes the square 1, so with the other factors at 1 the estimate reads directly as
    // one minus the crowding reduction: s = 5 still falls in the step that begins at 4, giving
    // 0.875.
    s.level = 1.0f;
    // With eight notes to a group these fall in groups 0, 1, 15 and 14. The checked clusters are
    // the first and third, on the outermost groups, where the neighbour on one side does not
    // exist.
    const int notes[] = {0, 8, 127, 119};
    std::vector<VoiceCluster*> clusters;
    for (int note : notes)
    {
        s.note = note;
        clusters.push_back(Start(s));
    }
    for (VoiceCluster* cluster : {clusters[0], clusters[2]})
    {
        cluster->PrepareLevelEstimateForStealingSort(0, nullptr, 0);
        EXPECT_FLOAT_EQ(cluster->GetLevelEstimate(), 0.875f);
    }
}

// Clusters are stolen whole, so a target can be overshot: two voices are wanted, the first cluster
// has three, and all three go. The count is compared between clusters, which is why the second one
// stays in use.
TEST_F(VoicePoolTest, AVoiceTargetEndsAfterTheClusterThatReachedIt)
{
    ClusterSetup s;
    s.numVoices = 3;
    s.note = 60;
    VoiceCluster* first = Start(s);
    s.note = 72;
    s.level = 0.9f;
    VoiceCluster* second = Start(s);
    s.note = 20; // the lowest note, so the two above go in pass C
    Start(s);

    VoiceStealingContext request;
    request.mMessage = NoteOn(80);
    request.mVoiceTarget = 2;
    // More than the pool could give here: nine voices at 10 and three vectors at 40 come to 210.
    // The cost can therefore not end the request, and the voice target has to.
    request.mCostToFree = 1000;
    Pool().Steal(request);
    EXPECT_EQ(request.mVoicesStolen, 3);
    EXPECT_EQ(Pool().GetClusterUsage(first), VoicePool::kBeingStolen);
    EXPECT_EQ(Pool().GetClusterUsage(second), VoicePool::kInUse);
    EXPECT_EQ(Pool().GetVoices(VoicePool::kBeingStolen).GetCount(), 3);
    EXPECT_EQ(Pool().GetNumAudibleSteals(), 3) << "the patch's releases were not complete";
    // The same three voices must appear in each set of books: the pool's list, the patch's count
    // and, as one cluster, the allocator's stolen list. Freeing the voices later has to undo all
    // of them.
    EXPECT_EQ(mPatches[0]->GetVoicePoolData().mNumVoicesBeingStolen, 3);
    EXPECT_EQ(mAllocators[0]->GetStolenClusters().GetCount(), 1);
    // The first cluster's three voices share their vector with a voice of the second: no
    // vector empties, whatever the patch's live count is.
    EXPECT_EQ(mContext.GetSystemCost().GetVoiceCostBeingStolen(), 3 * kVoiceCost);
    EXPECT_EQ(Pool().GetNumVectorsBeingFreed(), 0);
}

// A retrigger meets the request without freeing anything: the cluster takes over the new note and
// stays in use. It needs both sides to agree, the request through mRetriggerAllowed and the
// cluster through its readiness, which the second half takes away.
TEST_F(VoicePoolTest, TheRequestersClusterIsRetriggeredInsteadWhenAllowed)
{
    ClusterSetup s;
    s.numVoices = 3;
    s.retriggerReady = true;
    VoiceCluster* cluster = Start(s);

    VoiceStealingContext request;
    request.mRequestingAllocator = mAllocators[0].get();
    request.mRetriggerAllowed = 1;
    request.mMessage = NoteOn(70);
    request.mCostToFree = 1000;
    Pool().Steal(request);
    // Completion comes from mDone here. The cost of 1000 has not been met, so without the flag the
    // request would still look open and the caller would go on stealing.
    EXPECT_EQ(request.mDone, 1);
    EXPECT_TRUE(request.IsStealingComplete());
    EXPECT_EQ(request.mVoicesStolen, 0);
    // The three retriggered voices count as audible steals although mVoicesStolen stays 0: the
    // first counts interruptions of sound, the second voices given up to the request.
    EXPECT_EQ(Pool().GetNumAudibleSteals(), 3);
    EXPECT_EQ(Pool().GetClusterUsage(cluster), VoicePool::kInUse);
    EXPECT_EQ(cluster->GetNoteOn().GetNoteNumber(), 70);

    // Without the cluster's readiness it is stolen.
    cluster->SetRetriggerReady(false);
    // The copy keeps the requester, the permission and the cost, so the cluster's readiness is the
    // one condition that differs. mDone has to be cleared, or the copied request would count as
    // complete before the pool did anything.
    VoiceStealingContext again = request;
    again.mDone = 0;
    Pool().Steal(again);
    EXPECT_EQ(again.mDone, 0);
    EXPECT_EQ(again.mVoicesStolen, 3);
    EXPECT_EQ(Pool().GetClusterUsage(cluster), VoicePool::kBeingStolen);
}

// A voice that has not started has nothing to fade out, so stealing it ends in freeing it within
// the same call. The danger is in the leftovers: the being-stolen counts, the pending count and
// the allocator's stolen list must not keep an entry for a cluster that is already free, since no
// later free would come to remove it.
TEST_F(VoicePoolTest, StealingAClusterOfVoicesThatNeverStartedFreesItAndLeavesNoStolenEntry)
{
    ClusterSetup s;
    s.numVoices = 2;
    s.started = false;
    VoiceCluster* cluster = Start(s);
    EXPECT_EQ(Pool().GetNumPendingVoices(), 2);
    VoiceStealingContext request;
    // Naming the cluster bypasses the choice of victim. It also works for a request that asks for
    // nothing, where the policy would have stopped at once.
    Pool().Steal(request, cluster);
    EXPECT_EQ(request.mVoicesStolen, 2);
    EXPECT_EQ(Pool().GetClusterUsage(cluster), VoicePool::kFree);
    EXPECT_EQ(Pool().GetNumPendingVoices(), 0);
    EXPECT_EQ(mAllocators[0]->GetStolenClusters().GetCount(), 0) << "a freed cluster is not kept as stolen";
    EXPECT_EQ(mAllocators[0]->GetNumVoices(), 0);
    EXPECT_EQ(mPatches[0]->GetVoicePoolData().mNumVoicesBeingStolen, 0);
    EXPECT_EQ(mPatches[0]->GetVoicePoolData().mNumAllocatedVoices, 0);
    EXPECT_EQ(Pool().GetFreeVectors().GetCount(), 24);
    // The track is told once that its last voice has gone, not once for each of the two voices.
    EXPECT_EQ(mTracks[0].mLastVoiceFreed, 1);
}

// A sound held in the dying state that can be added again and again. It counts the calls to
// release its voices and reports a fixed cost, which is what the pool credits to the request;
// StealVoices itself leaves the request untouched.
class HoldingSound : public VdqStateMachine
{
public:
    // The state is set at construction, so the object already counts as dying and holding when it
    // is handed to the manager.
    HoldingSound(Context* context, int cost) : VdqStateMachine(context), mCost(cost) { SetState(kDyingHold); }
    void StealVoices(VoiceStealingContext&) override { ++mSteals; }
    AllocatedCost GetAllocatedCost() const override
    {
        AllocatedCost cost;
        cost.mFixedSynthesisCost = mCost;
        return cost;
    }
    // The other held amounts are 0, so any change in a request comes from the fixed cost alone.
    std::int32_t GetHeldAmountA() const override { return 0; }
    std::int32_t GetHeldAmountB() const override { return 0; }
    std::int32_t GetHeldPatchSlots() const override { return 0; }

    int mCost;
    int mSteals = 0;
};

// Dying sounds are asked before any cluster is considered, and the request is checked again after
// them. A cost of 50 covered by a sound of 50 leaves the cluster playing. With a cost of 0 the
// dying sound is still taken, but the request is then already complete, so no cluster follows.
TEST_F(VoicePoolTest, DyingSoundsComeFirstAndACostOfZeroStealsOnlyThem)
{
    Start(ClusterSetup{});
    HoldingSound sound(&mContext, 50);
    {
        // The list of dying objects is shared with the steal path, so it is changed under the
        // real-time allocation mutex. The inner scope releases the lock before the steal.
        std::lock_guard<std::recursive_mutex> lock(DelayedActivationBase::sRealTimeResourceAllocationMutex);
        mContext.GetVdqManager().AddDyingObject(&sound);
    }
    VoiceStealingContext covered;
    covered.mCostToFree = 50;
    Pool().Steal(covered);
    EXPECT_EQ(sound.mSteals, 1);
    EXPECT_EQ(covered.mCostToFree, 0);
    EXPECT_EQ(covered.mVoicesStolen, 0);
    EXPECT_EQ(Pool().GetClusters(VoicePool::kBeingStolen).GetCount(), 0);

    HoldingSound second(&mContext, 5);
    {
        std::lock_guard<std::recursive_mutex> lock(DelayedActivationBase::sRealTimeResourceAllocationMutex);
        mContext.GetVdqManager().AddDyingObject(&second);
    }
    EXPECT_EQ(Pool().StealCost(0), 0);
    EXPECT_EQ(second.mSteals, 1);
    EXPECT_EQ(Pool().GetClusters(VoicePool::kBeingStolen).GetCount(), 0);
    EXPECT_EQ(Pool().GetClusters(VoicePool::kInUse).GetCount(), 1);
    // Both sounds have been taken by now, so a cost of 1 finds no dying sound to cover it and has
    // to fall on the cluster.
    EXPECT_EQ(Pool().StealCost(1), 1) << "a cost left over steals a cluster";
}

TEST_F(VoicePoolTest, StealingHoldingDyingSoundsAllocatesNothing)
{
    Start(ClusterSetup{});
    // Held through pointers so that a sound keeps its address while the vector grows; the manager
    // is given raw pointers to them.
    std::vector<std::unique_ptr<HoldingSound>> sounds;
    for (int i = 0; i < 8; ++i)
        sounds.push_back(std::make_unique<HoldingSound>(&mContext, 1));
    std::uint64_t allocations = 0;
    // Many rounds, because a container may allocate on some calls and not on others. A single
    // round could miss growth that happens only now and then.
    for (int round = 0; round < 1000; ++round)
    {
        {
            // The sounds die again (the edit side, outside the count); stolen ones hold too.
            std::lock_guard<std::recursive_mutex> lock(DelayedActivationBase::sRealTimeResourceAllocationMutex);
            for (auto& sound : sounds)
                mContext.GetVdqManager().AddDyingObject(sound.get());
        }
        // Read after the sounds have been added, so whatever the adding allocates stays out of the
        // sum and only the steal is measured.
        const std::uint64_t before = GetAllocationCount();
        VoiceStealingContext covered;
        // Eight sounds of cost 1 cover this exactly: one sound missed would leave a remainder, and
        // the cluster would be stolen for it.
        covered.mCostToFree = 8;
        Pool().Steal(covered);
        allocations += GetAllocationCount() - before;
        ASSERT_EQ(covered.mCostToFree, 0);
        ASSERT_TRUE(mContext.GetVdqManager().GetDyingObjects().empty());
    }
    EXPECT_EQ(allocations, 0u);
    for (auto& sound : sounds)
        EXPECT_EQ(sound->mSteals, 1000);
    EXPECT_EQ(Pool().GetClusters(VoicePool::kBeingStolen).GetCount(), 0) << "the dying sounds covered every request";
}

TEST_F(VoicePoolTest, NestedStealsOfHoldingDyingSoundsAllocateNothingAndTakeEachSoundOnce)
{
    // Each sound, asked to release its voices, steals again through the pool (as a sound
    // whose release needs room would); the nested steals run as deep as there are sounds.
    class NestingSound : public HoldingSound
    {
      public:
        NestingSound(Context* context, VoicePool& pool) : HoldingSound(context, 1), mPool(pool) {}
        // The base counts the call first, then the nested steal starts while the outer one is
        // still working through the dying sounds. This is the re-entry the test is after: the
        // outer steal must not come back to a sound that an inner one has already taken.
        void StealVoices(VoiceStealingContext& request) override
        {
            HoldingSound::StealVoices(request);
            // The flag is cleared before the nested call and not after it, so a sound reached
            // again from within its own steal would not nest a second time.
            if (std::exchange(mNest, false))
            {
                VoiceStealingContext nested;
                // With no cost to free, the nested steal takes dying sounds and leaves the
                // clusters alone, which is why no cluster may be found being stolen at the end.
                nested.mCostToFree = 0;
                mPool.Steal(nested);
            }
        }
        VoicePool& mPool;
        bool mNest = false;
    };
    Start(ClusterSetup{});
    std::vector<std::unique_ptr<NestingSound>> sounds;
    for (int i = 0; i < 8; ++i)
        sounds.push_back(std::make_unique<NestingSound>(&mContext, Pool()));
    std::uint64_t allocations = 0;
    constexpr int kRounds = 50;
    for (int round = 0; round < kRounds; ++round)
    {
        {
            std::lock_guard<std::recursive_mutex> lock(
                DelayedActivationBase::sRealTimeResourceAllocationMutex);
            for (auto& sound : sounds)
            {
                // Each round arms the sounds again, as the round before cleared their flags.
                sound->mNest = true;
                mContext.GetVdqManager().AddDyingObject(sound.get());
            }
        }
        // The fixed cost being stolen is not given back between rounds, so it grows by 8 each
        // time. The check therefore works on the difference from this starting value.
        const int fixedBefore = mContext.GetSystemCost().GetFixedCostBeingStolen();
        const std::uint64_t before = GetAllocationCount();
        // The outer steal is credited with the first sound only; the nested ones took the rest.
        VoiceStealingContext covered;
        // The first sound taken covers this cost of 1. The other seven are taken by the steals
        // nested inside it, whose requests are their own, so they are not credited here but still
        // have to be booked.
        covered.mCostToFree = 1;
        Pool().Steal(covered);
        allocations += GetAllocationCount() - before;
        ASSERT_TRUE(mContext.GetVdqManager().GetDyingObjects().empty()) << "round " << round;
        EXPECT_EQ(mContext.GetSystemCost().GetFixedCostBeingStolen() - fixedBefore, 8)
            << "each sound booked once";
    }
    EXPECT_EQ(allocations, 0u);
    for (auto& sound : sounds)
        EXPECT_EQ(sound->mSteals, kRounds);
    EXPECT_EQ(Pool().GetClusters(VoicePool::kBeingStolen).GetCount(), 0);
}

// The value returned by Free is the cost released: the voice's own 10 while other voices share its
// vector, and 40 + 10 = 50 when the vector empties with it. Adding these values over all frees
// must lead back to the allocated cost, here 2 x 40 + 5 x 10 = 130.
TEST_F(VoicePoolTest, FreeingGivesBackVoiceOrVectorCostAndKeepsCountersAtZero)
{
    // Two vectors of patch 0: the first full (four voices), the second with one voice.
    ClusterSetup s;
    s.numVoices = 4;
    VoiceCluster* full = Start(s);
    s.numVoices = 1;
    s.note = 70;
    VoiceCluster* single = Start(s);
    SoundingVoiceVector* fullVector = full->GetVoices().GetHead()->GetObject()->GetVector();
    SoundingVoiceVector* singleVector = single->GetVoices().GetHead()->GetObject()->GetVector();
    PatchVoicePoolData& data = mPatches[0]->GetVoicePoolData();
    ASSERT_NE(fullVector, singleVector);
    EXPECT_EQ(data.mVectorsWithFreeLanes.GetCount(), 1);
    EXPECT_EQ(Pool().GetNumVectorsInUse(), 2);
    // A vector costs its patch's vector cost and the cost of each voice in it.
    EXPECT_EQ(fullVector->GetCost(), 40 + 4 * kVoiceCost);
    EXPECT_EQ(mContext.GetSystemCost().GetVoiceCostAllocated(), 2 * 40 + 5 * kVoiceCost);
    EXPECT_EQ(Pool().GetNumEquivalentVoices(), 5);

    Voice* one = full->GetVoices().GetHead()->GetObject();
    // Taking one voice out of the full vector opens a lane, so the vector joins the patch's list
    // of vectors with room. The cluster keeps its other three voices and stays in use.
    EXPECT_EQ(Pool().Free(one, false), kVoiceCost) << "another voice: its own cost";
    EXPECT_EQ(data.mVectorsWithFreeLanes.GetHead()->GetObject(), fullVector) << "at the front of the patch's list";
    EXPECT_EQ(fullVector->GetCost(), 40 + 3 * kVoiceCost);
    EXPECT_EQ(Pool().GetVoiceUsage(one), VoicePool::kFree);
    EXPECT_EQ(one->GetState(), Voice::kFree);
    // A second free of the same voice must give 0 and leave the books as they are. Otherwise the
    // same 10 would be subtracted from the allocated cost twice.
    EXPECT_EQ(Pool().Free(one, false), 0) << "already free";
    EXPECT_EQ(Pool().GetClusterUsage(full), VoicePool::kInUse);

    Voice* last = single->GetVoices().GetHead()->GetObject();
    // The voice is freed with the being-stolen flag although it was not being stolen. The patch's
    // count must stay at 0 and not drop to -1.
    EXPECT_EQ(Pool().Free(last, true), 40 + kVoiceCost) << "the last voice: the vector's whole cost";
    // An emptied vector leaves both the in-use books and the patch's list, and forgets its patch,
    // so that any patch can take it next.
    EXPECT_EQ(singleVector->GetUsageLink().GetList(), &Pool().GetFreeVectors());
    EXPECT_EQ(singleVector->GetFreeLanesLink().GetList(), nullptr);
    EXPECT_EQ(singleVector->GetProgramPatch(), nullptr);
    EXPECT_EQ(Pool().GetClusterUsage(single), VoicePool::kFree) << "its cluster is empty";
    EXPECT_EQ(data.mNumVoicesBeingStolen, 0) << "stays at 0";
    EXPECT_EQ(Pool().GetNumVectorsInUse(), 1);
    EXPECT_EQ(Pool().GetNumVectorsBeingFreed(), 0);

    // The head is read anew on each pass because Free takes the voice out of the cluster's list;
    // stepping on from a freed voice's link would follow a link that is no longer in that list.
    while (auto* link = full->GetVoices().GetHead())
        Pool().Free(link->GetObject(), true);
    EXPECT_EQ(Pool().GetFreeVectors().GetCount(), 24);
    EXPECT_EQ(Pool().GetVoices(VoicePool::kFree).GetCount(), 96);
    EXPECT_EQ(Pool().GetNumVectorsInUse(), 0);
    EXPECT_EQ(Pool().GetNumEquivalentVoices(), 0);
    EXPECT_EQ(mContext.GetSystemCost().GetVoiceCostAllocated(), 0);
    EXPECT_EQ(mContext.GetSystemCost().GetVoiceCostBeingStolen(), 0);
    EXPECT_EQ(data.mNumAllocatedVoices, 0);
    EXPECT_EQ(data.mVectorsWithFreeLanes.GetCount(), 0);
    // The initial-state records are also back at 96: each freed voice returned the record it had
    // been given.
    EXPECT_EQ(mContext.GetVoiceInitialStatePool().GetNumFreeRecords(), 96);
    EXPECT_EQ(mAllocators[0]->GetNumVoices(), 0);
    EXPECT_EQ(Pool().Free(one, true), 0);
    EXPECT_EQ(Pool().Free(nullptr, true), 0);

    // A freed vector starts again from its new patch's vector cost and its first voice.
    VoiceCluster* again = Start(ClusterSetup{});
    EXPECT_EQ(again->GetVoices().GetHead()->GetObject()->GetVector()->GetCost(), 40 + kVoiceCost);
    EXPECT_EQ(mContext.GetSystemCost().GetVoiceCostAllocated(), 40 + kVoiceCost);
}

// The count covers voices that are pending or fading out as well as sounding ones, so it falls at
// the moment of freeing and not at the moment of stealing. Track 0 goes 5, 5 after the steal of
// the started cluster, 3 after the two pending voices are freed by theirs, then 2.
TEST_F(VoicePoolTest, EachTracksSoundingVoiceCountFollowsItsVoicesUntilTheyAreFreed)
{
    // Track 0: a started cluster of three voices and a cluster of two that never started;
    // track 1: one voice. Each track hears its own count as the pool files and frees voices.
    ClusterSetup s;
    s.numVoices = 3;
    VoiceCluster* sounding = Start(s);
    s.numVoices = 2;
    s.note = 64;
    s.started = false;
    VoiceCluster* pending = Start(s);
    // Back to the defaults, or the unstarted state and the voice count of two would carry over to
    // track 1.
    s = ClusterSetup{};
    s.track = 1;
    VoiceCluster* other = Start(s);
    EXPECT_EQ(mTracks[0].mNumVoices, 5);
    EXPECT_EQ(mTracks[1].mNumVoices, 1);

    // A stolen voice still sounds until it is freed; a voice that never started is freed by
    // its steal at once.
    VoiceStealingContext request;
    Pool().Steal(request, sounding);
    EXPECT_EQ(mTracks[0].mNumVoices, 5) << "stolen voices fade out and still count";
    Pool().Steal(request, pending);
    EXPECT_EQ(mTracks[0].mNumVoices, 3);

    Voice* first = sounding->GetVoices().GetHead()->GetObject();
    Pool().Free(first, true);
    EXPECT_EQ(mTracks[0].mNumVoices, 2);
    // The repeated free returns 0 and must also skip the notice to the track, or the count would
    // fall to 1 with two voices still held.
    EXPECT_EQ(Pool().Free(first, true), 0);
    EXPECT_EQ(mTracks[0].mNumVoices, 2) << "a second free of one voice does not count";
    EXPECT_EQ(mTracks[1].mNumVoices, 1) << "the other track's voices are its own";

    FreeEverything();
    EXPECT_EQ(mTracks[0].mNumVoices, 0);
    EXPECT_EQ(mTracks[1].mNumVoices, 0);
    EXPECT_EQ(Pool().GetClusterUsage(other), VoicePool::kFree);
}

// Filings and starts outside the allocation path's order: each leaves both tracks' counters,
// lowest notes and the pool's pending ring as they were once every voice is freed; a filing
// that would break that is refused and counted by the allocator asked.
TEST(VoicePoolStrayFilings, EveryCounterAndThePendingRingComeBackOnceAllIsFreed)
{
    // The action works on a rig of its own, and refusedByOther is the number of notices the
    // allocator of track 1 must have turned down afterwards.
    struct Case
    {
        const char* name;
        std::function<void(PoolRig&)> act;
        std::int64_t refusedByOther;
    };
    const std::vector<Case> cases = {
        {"filed by its own allocator, then by the other track's",
         [](PoolRig& rig) {
             VoiceCluster* cluster = rig.Start(ClusterSetup{});
             // The cluster already belongs to track 0's allocator. Were this second filing
             // accepted, track 1 would count a sounding cluster that is removed from track 0 when
             // it is freed, and its counters would not return to 0.
             rig.mAllocators[1]->AddCluster(cluster, TimbreVoiceAllocator::kHolding0);
         },
         1},
        {"made for one track, filed only by the other's",
         [](PoolRig& rig) {
             // The steps of the allocation path done by hand: cluster, record, voice, start,
             // notice to the pool. The usual filing with the cluster's own allocator is left out,
             // so the other track's filing is the first one it gets.
             VoiceCluster* cluster = rig.Pool().AllocateCluster(rig.mAllocators[0].get(), PoolRig::NoteOn(60));
             ASSERT_NE(cluster, nullptr);
             VoiceInitialState* record = rig.mContext.GetVoiceInitialStatePool().Take();
             record->mVoiceCost = PoolRig::kVoiceCost;
             Voice* voice = rig.Pool().AllocateVoice(cluster, rig.mPatches[0].get(), record);
             ASSERT_NE(voice, nullptr);
             voice->Retrigger(PoolRig::NoteOn(60), PoolRig::NoteOn(60), cluster->GetUnisonAndChordInfo(), false, false);
             // Comes after the retrigger, since it reports that the voice has started and lets the
             // pool drop it from the pending ones.
             rig.Pool().NotifyVoiceStarted(voice);
             rig.mAllocators[1]->AddCluster(cluster, TimbreVoiceAllocator::kHolding0);
         },
         1},
        {"voices still pending, started by a direct retrigger of their cluster",
         [](PoolRig& rig) {
             ClusterSetup s;
             s.numVoices = 2;
             s.started = false;
             VoiceCluster* cluster = rig.Start(s);
             // A failed ASSERT leaves just this lambda, not the test, so the clean-up and the
             // checks below still run on whatever state the rig is in.
             ASSERT_EQ(rig.Pool().GetNumPendingVoices(), 2);
             // Starts both pending voices without going through the pool's own start of pending
             // voices. They still have to leave the pending ring, or the ring would hold voices
             // that are later freed.
             rig.mAllocators[0]->RetriggerCluster(cluster, 0, {62, 62}, 100, false, false);
         },
         0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        PoolRig rig;
        c.act(rig);
        rig.FreeEverything();
        EXPECT_EQ(rig.mAllocators[1]->GetNumRefusedNotices(), c.refusedByOther);
        for (std::size_t track = 0; track < 2; ++track)
        {
            SCOPED_TRACE(track == 0 ? "track 0" : "track 1");
            const TimbreVoiceAllocator& allocator = *rig.mAllocators[track];
            // Runs one group past each end of 0 to 15. Crowding looks at both neighbours of a
            // group, so the places beyond the edges have to read as empty too.
            for (int group = -1; group <= 16; ++group)
                EXPECT_EQ(allocator.GetNumSoundingClusters(group), 0) << "group " << group;
            // 127, the highest note, is the value for nothing sounding: any note that starts is
            // then at or below it.
            EXPECT_EQ(allocator.GetLowestSoundingNote(), 127);
            EXPECT_EQ(allocator.GetNumVoices(), 0);
            EXPECT_EQ(rig.mTracks[track].mNumVoices, 0);
        }
        EXPECT_EQ(rig.Pool().GetNumPendingVoices(), 0);
    }
}

// An allocator about to go takes every voice and cluster of its own out of the pool, sounding,
// pending, being stolen or voiceless, and nothing of another track: the figures are those of
// the other track alone, and no cluster leads to the allocator any more.
TEST_F(VoicePoolTest, FreeingAnAllocatorsVoicesTakesAllOfItsOwnAndNothingElse)
{
    // Track 1 gets one stolen and one sounding cluster, so its share of the pool covers both
    // states before track 0 adds anything.
    ClusterSetup other;
    other.track = 1;
    other.numVoices = 2;
    VoiceCluster* otherStolen = Start(other);
    other.note = 72;
    VoiceCluster* otherSounding = Start(other);
    VoiceStealingContext request;
    Pool().Steal(request, otherStolen);
    // The figures are kept as one string, taken while track 1 is alone in the pool. Comparing it
    // later checks all of them at once.
    const std::string otherAlone = Figures();

    ClusterSetup s;
    s.numVoices = 3;
    VoiceCluster* sounding = Start(s);
    s.note = 64;
    VoiceCluster* stolen = Start(s);
    s.note = 67;
    s.started = false;
    Start(s);
    // A cluster that has been allocated but holds no voice. Going through the voices alone would
    // not reach it, so the freeing has to look through the clusters as well.
    ASSERT_NE(Pool().AllocateCluster(mAllocators[0].get(), NoteOn(70)), nullptr);
    Pool().Steal(request, stolen);
    // Three clusters of three voices make nine; the voiceless cluster adds none. The next check
    // makes sure the figures did change, since the comparison after the freeing would mean nothing
    // otherwise.
    ASSERT_EQ(mAllocators[0]->GetNumVoices(), 9);
    ASSERT_NE(Figures(), otherAlone);

    EXPECT_EQ(Pool().FreeAllocatorVoices(mAllocators[0].get()), 9);
    EXPECT_EQ(Figures(), otherAlone);
    EXPECT_EQ(mTracks[0].mNumVoices, 0);
    EXPECT_EQ(mAllocators[0]->GetStolenClusters().GetCount(), 0);
    EXPECT_EQ(Pool().GetClusterUsage(sounding), VoicePool::kFree);
    // The pool has as many clusters as voices, so the voice count is the right bound here. Free
    // clusters are checked too: a pointer kept in one would lead to an allocator that no longer
    // exists.
    for (int c = 0; c < Pool().GetNumVoices(); ++c)
        EXPECT_NE(Pool().GetCluster(c)->GetAllocator(), mAllocators[0].get()) << "cluster " << c;
    EXPECT_EQ(otherSounding->GetAllocator(), mAllocators[1].get());
    EXPECT_EQ(otherStolen->GetAllocator(), mAllocators[1].get());
    EXPECT_EQ(Pool().FreeAllocatorVoices(mAllocators[0].get()), 0) << "a second call finds nothing";

    FreeEverything();
    EXPECT_EQ(Figures(), StartFigures());
}

// Stealing only moves amounts to the being-stolen side; freeing is what gives them back. The test
// follows cost, buffers and the vector through both halves and ends with the being-stolen figures
// at 0.
TEST_F(VoicePoolTest, StolenVoicesGiveBackCostAndBuffersWhenFreed)
{
    ClusterSetup s;
    s.numVoices = 4;
    VoiceCluster* cluster = Start(s);
    for (auto* link = cluster->GetVoices().GetHead(); link != nullptr; link = link->GetNext())
        link->GetObject()->GetInitialState()->mNumStreamingBuffers = 1;
    StreamingManager& streaming = mContext.GetStreamingManager();
    // The buffers were written straight into the voices' records, so the manager's total has to be
    // raised by the same four to match what the voices will give back.
    streaming.AddBuffersHeldByVoices(4);

    VoiceStealingContext request;
    // Four voices at 10 bring 45 down to 5, and the emptied vector's 40 then covers the rest. The
    // remainder stops at 0 and does not go to -35; the two buffers asked for are likewise met by
    // four without going negative.
    request.mCostToFree = 45;
    request.mVectorsToFree = 1;
    request.mStreamingBuffersToFree = 2;
    Pool().Steal(request, cluster);
    EXPECT_EQ(request.mVoicesStolen, 4);
    EXPECT_EQ(request.mCostToFree, 0) << "four voices and then the emptied vector";
    EXPECT_EQ(request.mVectorsToFree, 0);
    EXPECT_EQ(request.mStreamingBuffersToFree, 0);
    EXPECT_EQ(streaming.GetNumBuffersBeingFreed(), 4);
    EXPECT_EQ(Pool().GetNumVectorsBeingFreed(), 1);
    EXPECT_EQ(mContext.GetSystemCost().GetVoiceCostBeingStolen(), 4 * kVoiceCost + 40);

    while (auto* link = cluster->GetVoices().GetHead())
        Pool().Free(link->GetObject(), false);
    EXPECT_EQ(streaming.GetNumBuffersBeingFreed(), 0);
    EXPECT_EQ(streaming.GetNumBuffersHeldByVoices(), 0);
    EXPECT_EQ(Pool().GetNumVectorsBeingFreed(), 0);
    EXPECT_EQ(mPatches[0]->GetVoicePoolData().mNumVoicesBeingStolen, 0) << "state 6 counts as stolen";
    EXPECT_EQ(mContext.GetSystemCost().GetVoiceCostBeingStolen(), 0);
    EXPECT_EQ(Pool().GetClusterUsage(cluster), VoicePool::kFree);
    EXPECT_EQ(mAllocators[0]->GetStolenClusters().GetCount(), 0);
}

TEST_F(VoicePoolTest, CompletionCountsOneVectorLessForAPatchWithRoomInAPartUsedVector)
{
    // The first three numbers describe the patch and the open cost, the next two the open vectors
    // and buffers. For 6 live and 5 needed, 5 % 4 = 1 voice fits in the 4 - 2 = 2 free lanes, so
    // one vector and its 40 are taken off and nothing remains. For 6 and 3, three voices do not
    // fit in two lanes and the request stays open. With 5 and 1 but a cost of 50, 10 is still left
    // after the 40.
    struct Case
    {
        int live;
        int need;
        int cost;
        int vectors;
        int buffers;
        bool complete;
    };
    // Vector cost 40; "one vector less" when live % 4 and need % 4 are both non-zero and the
    // need % 4 new voices fit in the 4 - live % 4 free lanes of the part-used vector.
    const Case cases[] = {
        {5, 1, 40, 1, 0, true},  {5, 2, 40, 1, 0, true},  {5, 3, 40, 1, 0, true},  {4, 1, 40, 1, 0, false},
        {6, 5, 40, 1, 0, true},  {6, 2, 40, 1, 0, true},  {6, 3, 40, 1, 0, false}, {7, 1, 40, 1, 0, true},
        {7, 2, 40, 1, 0, false}, {7, 3, 40, 1, 0, false}, {7, 4, 40, 1, 0, false}, {1, 3, 40, 1, 0, true},
        {5, 1, 50, 1, 0, false},
        {5, 1, 0, 1, 0, true},   {5, 1, 40, 2, 0, false}, {5, 1, 40, 1, 1, false}, {5, 0, 40, 1, 0, false},
        {0, 0, 0, 0, 0, true},   {3, 3, 0, 0, 1, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.live) + " live, " + std::to_string(c.need) + " needed, cost " +
                     std::to_string(c.cost) + ", vectors " + std::to_string(c.vectors));
        // Writes the patch's live count directly, with no voices behind it, as completion reads
        // only this number. It is put back to 0 after the loop so the patch's books match its
        // empty state again.
        mPatches[0]->GetVoicePoolData().mNumAllocatedVoices = c.live;
        // The request refers to this array through mPatchNeeds, so the array has to live as long
        // as the request is used.
        const VoiceStealingPatchNeed needs[] = {{mPatches[0].get(), c.need}};
        VoiceStealingContext request;
        request.mPatchNeeds = needs;
        request.mNumPatchNeeds = 1;
        request.mCostToFree = c.cost;
        request.mVectorsToFree = c.vectors;
        request.mStreamingBuffersToFree = c.buffers;
        EXPECT_EQ(request.IsStealingComplete(), c.complete);
        // The allowance of one vector is worked out for the answer only. Writing it back would
        // take it off again at each check during a steal.
        EXPECT_EQ(request.mCostToFree, c.cost) << "changes nothing";
    }
    mPatches[0]->GetVoicePoolData().mNumAllocatedVoices = 0;

    // A voice target is a second way to complete, independent of cost: with 10 still open, two
    // stolen voices out of two are enough. A target of 0 means there is none, so the same request
    // is open again, and mDone then completes it whatever is left.
    VoiceStealingContext target;
    target.mCostToFree = 10;
    target.mVoiceTarget = 2;
    target.mVoicesStolen = 1;
    EXPECT_FALSE(target.IsStealingComplete());
    target.mVoicesStolen = 2;
    EXPECT_TRUE(target.IsStealingComplete());
    target.mVoiceTarget = 0;
    EXPECT_FALSE(target.IsStealingComplete());
    target.mDone = 1;
    EXPECT_TRUE(target.IsStealingComplete());
}

// The steal path runs under the real-time allocation mutex, where a memory allocation could take
// unbounded time. The remainders 2, 6, 7, 5 and 11 mix track, state, level and flags so that the
// passes all have clusters to sort.
TEST_F(VoicePoolTest, ThePolicyAllocatesNothingOverAFullPool)
{
    // 96 single-voice clusters over both tracks in mixed holding states; the policy then steals
    // them all in passes.
    for (int i = 0; i < 96; ++i)
    {
        ClusterSetup s;
        s.track = i % 2;
        s.note = 20 + i;
        s.holdingState = i % 6;
        s.level = static_cast<float>(i % 7) / 7.0f;
        s.youngProtected = i % 5 == 0;
        s.firstToSteal = i % 11 == 0;
        s.startStamp = static_cast<std::uint32_t>(i * 37);
        Start(s);
    }
    mTracks[1].mPriority = true;
    mContext.SetTimeStamp(5000);
    // Read after the clusters have started, so their setup is not counted. The request object
    // itself is part of what is measured.
    const std::uint64_t before = GetAllocationCount();
    VoiceStealingContext request;
    // Far above what the pool holds: 96 voices at 10 and 24 vectors at 40 come to 1920, so the
    // policy has to work through every cluster before it runs out.
    request.mCostToFree = 1000000;
    Pool().Steal(request);
    EXPECT_EQ(GetAllocationCount(), before);
    EXPECT_EQ(request.mVoicesStolen, 96);
    EXPECT_EQ(Pool().GetClusters(VoicePool::kBeingStolen).GetCount(), 96);
}

TEST_F(VoicePoolTest, CostStealsFromAReservationOnAnotherThreadUnderTheMutex)
{
    SystemCost& cost = mContext.GetSystemCost();
    // Room for five voices, while the loop below keeps eight clusters in use. Any further
    // reservation is thus over the total budget and has to steal. The fixed capacity is set so
    // high that it plays no part.
    cost.SetTotalCostCapacity(5 * kVoiceCost);
    cost.SetFixedCostCapacity(1000000);
    std::atomic<bool> stop{false};
    // Only reservations made while clusters sound can steal. On a busy machine the reserving
    // thread may make its first ones before any cluster starts and then get no turn for many
    // rounds, so the rounds go on until ten reservations have met sounding clusters.
    std::atomic<int> reservationsOverClusters{0};
    std::thread reserver([&] {
        while (!stop.load())
        {
            std::lock_guard<std::recursive_mutex> lock(DelayedActivationBase::sRealTimeResourceAllocationMutex);
            // Read under the same lock as the reservation, so the answer still holds when the
            // reservation is made.
            const bool clustersSound = Pool().GetClusters(VoicePool::kInUse).GetCount() > 0;
            bool needsSteal = false;
            // Runs on the reserving thread and reaches the pool through the context's cost
            // stealer. The cancel that follows keeps the fixed cost from piling up over the
            // rounds, while the voices stolen for it remain stolen.
            cost.ReserveFixedSynthesisCost(kVoiceCost, true, &needsSteal, "test");
            cost.CancelFixedSynthesisCostReservation(kVoiceCost, "test");
            if (clustersSound)
                reservationsOverClusters.fetch_add(1);
        }
    });
    // Both conditions have to be met before the loop ends: at least 300 rounds, and ten
    // reservations that found clusters in use. The lock is taken anew in each round, which is what
    // gives the other thread its turns.
    for (int round = 0; round < 300 || reservationsOverClusters.load() < 10; ++round)
    {
        std::lock_guard<std::recursive_mutex> lock(DelayedActivationBase::sRealTimeResourceAllocationMutex);
        // Stolen voices end; new clusters take their place.
        while (auto* link = Pool().GetVoices(VoicePool::kBeingStolen).GetHead())
            Pool().Free(link->GetObject(), false);
        while (Pool().GetClusters(VoicePool::kInUse).GetCount() < 8)
        {
            ClusterSetup s;
            s.note = 30 + round % 60;
            s.startStamp = static_cast<std::uint32_t>(round);
            Start(s);
        }
    }
    // The flag is set with no lock held, so the reserver can finish its pass and be joined. After
    // the join this thread is alone with the pool.
    stop = true;
    reserver.join();
    EXPECT_GT(Pool().GetNumAudibleSteals(), 0) << "reservations over the total budget stole voices";
    std::lock_guard<std::recursive_mutex> lock(DelayedActivationBase::sRealTimeResourceAllocationMutex);
    // Voices being stolen and voices in use are in separate lists, and both have to be emptied for
    // the allocated cost to reach 0.
    while (auto* link = Pool().GetVoices(VoicePool::kBeingStolen).GetHead())
        Pool().Free(link->GetObject(), false);
    while (auto* link = Pool().GetVoices(VoicePool::kInUse).GetHead())
        Pool().Free(link->GetObject(), false);
    EXPECT_EQ(cost.GetVoiceCostAllocated(), 0);
    EXPECT_EQ(cost.GetVoiceCostBeingStolen(), 0);
}

/** Every way of filling vectors of four with 1..8 live voices (each vector holding 1..4). */
std::vector<std::vector<int>> VectorFills(int live)
{
    // One empty fill, not an empty list: it is the end of a recursion path. With an empty list the
    // caller's loop would have nothing to extend, and no fill would ever come out.
    if (live == 0)
        return {{}};
    std::vector<std::vector<int>> fills;
    // The first vector takes 1 to 4 voices and the rest is split the same way, so order counts: 3
    // voices give 1/1/1, 1/2, 2/1 and 3. The remainder strictly shrinks, which ends the recursion.
    for (int first = 1; first <= std::min(live, 4); ++first)
        for (std::vector<int> rest : VectorFills(live - first))
        {
            rest.insert(rest.begin(), first);
            fills.push_back(rest);
        }
    return fills;
}

std::string FillName(const std::vector<int>& fill)
{
    std::string name;
    for (int n : fill)
        name += (name.empty() ? "" : "/") + std::to_string(n);
    return name;
}

// The expected number of emptied vectors is counted by the test itself, from how many voices it
// has stolen out of each vector, and compared with the pool's bookings after every single steal. A
// booking that is too early, too late or doubled shows at the step where it happens.
TEST_F(VoicePoolTest, AStealBooksAVectorOnlyWhenItTakesTheVectorsLastVoiceNotBeingStolen)
{
    // One cluster per layout: whole vectors of patch 0 taken, then voices freed until each
    // vector holds its fill. Its voices are then stolen one by one in three orders; after each
    // steal the booked vectors must be exactly those whose every used voice is being stolen.
    enum Order
    {
        kForward,
        kBackward,
        kRoundRobin,
    };
    int layouts = 0;
    for (int live = 1; live <= 8; ++live)
        for (const std::vector<int>& fill : VectorFills(live))
            for (Order order : {kForward, kBackward, kRoundRobin})
            {
                SCOPED_TRACE(FillName(fill) + " order " + std::to_string(order));
                ++layouts;
                ClusterSetup s;
                // Four voices for each vector of the fill, so the cluster takes whole vectors.
                // Partial fills are then made by freeing, as starting fewer voices would pack them
                // into full vectors first.
                s.numVoices = 4 * static_cast<int>(fill.size());
                VoiceCluster* cluster = Start(s);
                ASSERT_NE(cluster, nullptr);
                std::vector<std::vector<Voice*>> byVector(fill.size());
                std::vector<SoundingVoiceVector*> vectors;
                for (auto* link = cluster->GetVoices().GetHead(); link != nullptr; link = link->GetNext())
                {
                    Voice* voice = link->GetObject();
                    // Groups the voices by vector in the order in which the vectors first appear.
                    // The position in this list is the index used for byVector, fill and stolenIn
                    // alike.
                    auto at = std::find(vectors.begin(), vectors.end(), voice->GetVector());
                    if (at == vectors.end())
                        at = vectors.insert(vectors.end(), voice->GetVector());
                    byVector[static_cast<std::size_t>(at - vectors.begin())].push_back(voice);
                }
                ASSERT_EQ(vectors.size(), fill.size());
                for (std::size_t v = 0; v < fill.size(); ++v)
                    while (static_cast<int>(byVector[v].size()) > fill[v])
                    {
                        // Freed from the back of the vector's group, and dropped from the group
                        // right after, so byVector keeps just the voices that are still live.
                        Pool().Free(byVector[v].back(), false);
                        byVector[v].pop_back();
                    }

                // Built vector by vector, which is already the forward order: for a fill of 2/1
                // the first vector's two voices, then the second's one.
                std::vector<std::pair<std::size_t, Voice*>> steals;
                for (std::size_t v = 0; v < fill.size(); ++v)
                    for (Voice* voice : byVector[v])
                        steals.emplace_back(v, voice);
                if (order == kBackward)
                    std::reverse(steals.begin(), steals.end());
                // Sorts by a voice's place within its vector, so the vectors are drained side by
                // side: for 2/1 the first voice of each vector, then the second voice of the
                // first. The stable sort keeps voices of equal place in vector order, which makes
                // the sequence repeatable.
                if (order == kRoundRobin)
                    std::stable_sort(steals.begin(), steals.end(),
                                     [&](const auto& a, const auto& b)
                                     {
                                         const auto rank = [&](const std::pair<std::size_t, Voice*>& p)
                                         {
                                             const auto& list = byVector[p.first];
                                             return std::find(list.begin(), list.end(), p.second) -
                                                    list.begin();
                                         };
                                         return rank(a) < rank(b);
                                     });

                VoiceStealingContext request;
                // Both amounts are far more than a layout can give, so neither reaches 0. The
                // remainders then show the exact sum taken off.
                request.mVectorsToFree = 100;
                request.mCostToFree = 100000;
                std::vector<int> stolenIn(fill.size(), 0);
                int stolen = 0;
                for (const auto& [v, voice] : steals)
                {
                    Pool().Steal(request, voice);
                    ++stolenIn[v];
                    ++stolen;
                    int emptied = 0;
                    for (std::size_t w = 0; w < fill.size(); ++w)
                        emptied += stolenIn[w] == fill[w] ? 1 : 0;
                    ASSERT_EQ(Pool().GetNumVectorsBeingFreed(), emptied) << "after " << stolen << " steals";
                    EXPECT_EQ(request.mVectorsToFree, 100 - emptied);
                    // After three steals that emptied one vector, 100000 - 3 x 10 - 40 = 99930
                    // remains. The vector's cost comes on top of its voices' and is taken off
                    // once, at the steal that leaves it without a voice not being stolen.
                    EXPECT_EQ(request.mCostToFree, 100000 - stolen * kVoiceCost - emptied * 40);
                    EXPECT_EQ(mContext.GetSystemCost().GetVoiceCostBeingStolen(),
                              stolen * kVoiceCost + emptied * 40);
                }
                FreeEverything();
                // Each layout has to hand the pool back as it found it, since the fixture's one
                // pool is used for them all. The ASSERT stops at the first layout that leaves
                // something behind.
                ASSERT_EQ(Figures(), StartFigures());
            }
    // The number of fills for 1 to 8 live voices. From the fifth on, each is the sum of the four
    // before it, as a vector takes at most four: 1 + 2 + 4 + 8 = 15, then 29, 56 and 108. Together
    // 223, in three orders 669, so a layout lost from the generator is noticed.
    EXPECT_EQ(layouts, 3 * (1 + 2 + 4 + 8 + 15 + 29 + 56 + 108));
    // Vector cost is booked in whole vectors of 40, so the total has to be a multiple of it.
    EXPECT_EQ(mContext.GetSystemCost().GetTotalVoiceVectorCostStolen() % 40, 0);
    EXPECT_EQ(Pool().GetNumRefusedNotices(), 0);
}

// Nine live voices are one more than two full vectors, so a count of the patch's voices alone
// would suggest that any one steal frees a vector. What matters is where the voice sits: voice 0
// shares its vector with three others, voice 8 is alone in its own.
TEST_F(VoicePoolTest, ARequestForAVoiceAndAVectorIsNotCompleteUntilAVectorReallyEmpties)
{
    // Nine voices of one patch in vectors of 4, 4 and 1; a request for one voice and one
    // vector (50).
    ClusterSetup s;
    s.numVoices = 9;
    VoiceCluster* cluster = Start(s);
    std::vector<Voice*> voices;
    for (auto* link = cluster->GetVoices().GetHead(); link != nullptr; link = link->GetNext())
        voices.push_back(link->GetObject());
    ASSERT_EQ(Pool().GetNumUsedVoiceInVector(voices[0]->GetVector()), 4);
    ASSERT_EQ(Pool().GetNumUsedVoiceInVector(voices[8]->GetVector()), 1);
    VoiceStealingContext request;
    request.mCostToFree = 50;

    Pool().Steal(request, voices[0]);
    // 50 - 10 = 40: the voice's own cost is credited and the vector's is still missing.
    EXPECT_EQ(request.mCostToFree, 40) << "a voice of a full vector frees no vector";
    EXPECT_FALSE(request.IsStealingComplete());
    EXPECT_EQ(Pool().GetNumVectorsBeingFreed(), 0);
    EXPECT_EQ(mContext.GetSystemCost().GetVoiceCostBeingStolen(), kVoiceCost);

    // This one is the last voice in its vector, so 10 + 40 is credited against the 40 still open
    // and the request completes.
    Pool().Steal(request, voices[8]);
    EXPECT_TRUE(request.IsStealingComplete());
    EXPECT_EQ(Pool().GetNumVectorsBeingFreed(), 1);
    EXPECT_EQ(mContext.GetSystemCost().GetVoiceCostBeingStolen(), 2 * kVoiceCost + 40);
    // The running totals keep voice cost and vector cost apart: two voices at 10 here, one vector
    // at 40 below, together the 60 being stolen.
    EXPECT_EQ(mContext.GetSystemCost().GetTotalVoiceCostStolen(), 2 * kVoiceCost);
    EXPECT_EQ(mContext.GetSystemCost().GetTotalVoiceVectorCostStolen(), 40);

    // The policy asked for the same 50 over fresh 4/4/1 voices stops only once a vector
    // really empties.
    FreeEverything();
    ASSERT_EQ(Figures(), StartFigures());
    Start(s);
    EXPECT_GE(Pool().StealCost(50), 1);
    EXPECT_GE(Pool().GetNumVectorsBeingFreed(), 1);
    EXPECT_GE(mContext.GetSystemCost().GetVoiceCostBeingStolen(), 50);
    FreeEverything();
    EXPECT_EQ(Figures(), StartFigures());
}

// Runs short sequences of steals, frees and an added voice, and checks two figures after each
// step: the cost being stolen and the vectors booked as emptying. Taking the step-by-step values
// as well as the end state matters, because two wrong bookings could cancel out by the time all is
// freed.
TEST_F(VoicePoolTest, EveryFigureReturnsToItsStartWhateverOrderTheNoticesComeIn)
{
    // Cluster A (track 0): voices 0 and 1 in one vector; cluster B (track 1): voice 2 alone in
    // another. Each voice holds a streaming buffer. "add" gives cluster A a new voice (index 3),
    // which lands in A's vector.
    enum Kind
    {
        // kFree and kFreeAsStolen differ in the flag given to Free, which may disagree with the
        // voice's real state; several cases use exactly that. For kStealClusterA the step's voice
        // index is not used.
        kSteal,
        kFree,
        kFreeAsStolen,
        kFreeInternal,
        kAdd,
        kStealClusterA,
    };
    struct Step
    {
        Kind kind;
        int voice;
        int stolenAfter; // the cost being stolen after the step
        int emptyingAfter;
    };
    struct Case
    {
        const char* name;
        std::vector<Step> steps;
        // Notices the pool turns down over the case: frees of a voice that is already free, or a
        // free marked as stolen for a voice that was not. Stealing a voice that is already free is
        // ignored and not counted, as the cases with 0 show.
        int refused;
    };
    const Case cases[] = {
        {"a voice freed twice", {{kFree, 2, 0, 0}, {kFree, 2, 0, 0}, {kFreeInternal, 2, 0, 0}}, 2},
        {"a voice never stolen freed as stolen beside a steal",
         {{kSteal, 0, 10, 0}, {kFreeAsStolen, 2, 10, 0}, {kFree, 0, 0, 0}},
         1},
        {"a stolen voice freed as not stolen", {{kSteal, 2, 50, 1}, {kFree, 2, 0, 0}}, 0},
        {"a stolen voice freed twice",
         {{kSteal, 2, 50, 1}, {kFreeAsStolen, 2, 0, 0}, {kFreeAsStolen, 2, 0, 0}},
         1},
        {"freed, then stolen", {{kFree, 2, 0, 0}, {kSteal, 2, 0, 0}}, 0},
        {"a vector booked as emptying takes a new voice",
         {{kFree, 1, 0, 0}, {kSteal, 0, 50, 1}, {kAdd, 3, 10, 0}, {kFreeAsStolen, 0, 0, 0}},
         0},
        {"a booked vector's new voice is stolen too",
         {{kFree, 1, 0, 0},
          {kSteal, 0, 50, 1},
          {kAdd, 3, 10, 0},
          {kSteal, 3, 60, 1},
          {kFree, 3, 50, 1},
          {kFree, 0, 0, 0}},
         0},
        {"a cluster stolen after one of its voices", {{kSteal, 1, 10, 0}, {kStealClusterA, 0, 60, 1}}, 0},
        {"a cluster freed, then stolen", {{kFree, 0, 0, 0}, {kFree, 1, 0, 0}, {kStealClusterA, 0, 0, 0}}, 0},
    };
    // To trace the case of the booked vector: freeing voice 1 leaves voice 0 alone, so stealing it
    // books 10 + 40 = 50 and one emptying vector. Adding voice 3 to that vector takes the 40 back,
    // since the vector will not empty now, leaving 10. Stealing voice 3 books its 10 and the 40
    // again, 60 in all. Freeing voice 3 gives 50, and freeing voice 0 gives the rest.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        PoolRig rig;
        ClusterSetup a;
        a.numVoices = 2;
        ClusterSetup b;
        b.track = 1;
        b.note = 70;
        VoiceCluster* clusterA = rig.Start(a);
        VoiceCluster* clusterB = rig.Start(b);
        std::vector<Voice*> voices;
        for (VoiceCluster* cluster : {clusterA, clusterB})
            for (auto* link = cluster->GetVoices().GetHead(); link != nullptr; link = link->GetNext())
                voices.push_back(link->GetObject());
        // Holds the place of voice 3, which exists only once a kAdd step has run. Cases that use
        // index 3 have to add it first.
        voices.push_back(nullptr);
        // Sets the buffer in the voice's record and raises the manager's total with it. The two
        // have to move together, as the freeing of the voice takes its buffer off the total.
        const auto giveBuffer = [&](Voice* voice)
        {
            voice->GetInitialState()->mNumStreamingBuffers = 1;
            rig.mContext.GetStreamingManager().AddBuffersHeldByVoices(1);
        };
        for (int i = 0; i < 3; ++i)
            giveBuffer(voices[static_cast<std::size_t>(i)]);
        // The cases rest on this layout: A's two voices share a vector and B's voice is alone in
        // another, so stealing voice 2 empties a vector at once and stealing voice 0 does not.
        ASSERT_EQ(voices[0]->GetVector(), voices[1]->GetVector());
        ASSERT_NE(voices[0]->GetVector(), voices[2]->GetVector());
        int i = 0;
        for (const Step& step : c.steps)
        {
            SCOPED_TRACE("step " + std::to_string(i++));
            Voice* voice = voices[static_cast<std::size_t>(step.voice)];
            // A new request for each step, so nothing one steal left in it affects the next.
            VoiceStealingContext request;
            switch (step.kind)
            {
            case kSteal:
                rig.Pool().Steal(request, voice);
                break;
            case kFree:
                rig.Pool().Free(voice, false);
                break;
            case kFreeAsStolen:
                rig.Pool().Free(voice, true);
                break;
            case kFreeInternal:
                rig.Pool().FreeInternal(voice, false);
                break;
            case kStealClusterA:
                rig.Pool().Steal(request, clusterA);
                break;
            case kAdd:
            {
                VoiceInitialState* record = rig.mContext.GetVoiceInitialStatePool().Take();
                record->mVoiceCost = kVoiceCost;
                voices[3] = rig.Pool().AllocateVoice(clusterA, rig.mPatches[0].get(), record);
                ASSERT_NE(voices[3], nullptr);
                // The new voice has to land in the vector voice 0 is still in, even if that vector
                // is booked as emptying. In any other vector the case would not test the taking
                // back of a booking.
                ASSERT_EQ(voices[3]->GetVector(), voices[0]->GetVector());
                giveBuffer(voices[3]);
                voices[3]->Retrigger(NoteOn(60), NoteOn(60), clusterA->GetUnisonAndChordInfo(), false, false);
                rig.Pool().NotifyVoiceStarted(voices[3]);
                break;
            }
            }
            EXPECT_EQ(rig.mContext.GetSystemCost().GetVoiceCostBeingStolen(), step.stolenAfter);
            EXPECT_EQ(rig.Pool().GetNumVectorsBeingFreed(), step.emptyingAfter);
        }
        rig.FreeEverything();
        // The rig of this case is compared with the figures of an untouched pool, so the case's
        // steps have to leave no trace in any of them.
        EXPECT_EQ(rig.Figures(), StartFigures());
        EXPECT_EQ(rig.Pool().GetNumRefusedNotices(), c.refused);
        // Refused notices are counted in the pool and stop there. Neither the system cost nor the
        // allocators may have been given a notice that did not fit their own books.
        EXPECT_EQ(rig.mContext.GetSystemCost().GetNumMismatchedVoiceCostNotices(), 0);
        EXPECT_EQ(rig.mAllocators[0]->GetNumRefusedNotices() + rig.mAllocators[1]->GetNumRefusedNotices(), 0);
    }
}

TEST_F(VoicePoolTest, TheBooksBalanceAfterLongRandomRunsUnderATightBudget)
{
    // Random note-ons (stealing for their cost), note-offs, ends of stolen voices with either
    // flag, cost steals and stray notices; each started cluster holds step-order rows. After
    // every step the allocated cost is what the vectors in use hold; at the end, with every
    // voice freed, every figure is back at its start. A longer run of more seeds is the
    // voice pool benchmark's soak.
    constexpr int kSteps = 20000;
    // The seeds are fixed, so a failing run can be repeated exactly from the seed and the step's
    // problem text.
    for (std::uint32_t seed : {1u, 2u, 3u, 5u, 8u, 13u})
    {
        SCOPED_TRACE("seed " + std::to_string(seed));
        PoolRig rig;
        PoolSoak soak(rig.mContext, {rig.mPatches[0].get(), rig.mPatches[1].get()},
                      {rig.mAllocators[0].get(), rig.mAllocators[1].get()}, seed);
        // Stops at the first step that breaks the balance, as later steps would only build on
        // books that are already wrong.
        for (int step = 0; step < kSteps; ++step)
            ASSERT_TRUE(soak.Step()) << soak.GetProblem();
        // These three checks guard against a run that balances because little happened: more than
        // 5000 note-ons, some vector cost stolen, and some stray notices turned down.
        EXPECT_GT(soak.GetNumNoteOns(), kSteps / 4);
        EXPECT_GT(rig.mContext.GetSystemCost().GetTotalVoiceVectorCostStolen(), 0) << "vectors were stolen";
        EXPECT_GT(rig.Pool().GetNumRefusedNotices(), 0) << "stray notices came";
        soak.FreeEverything();
        // The soak's blocks have to be gone as well, since the step-order rows its clusters hold
        // come from a pool of their own and not from the voices' books.
        EXPECT_EQ(soak.GetNumBlocks(), 0u);
        EXPECT_EQ(rig.Figures(), StartFigures());
        EXPECT_EQ(rig.mContext.GetSystemCost().GetNumMismatchedVoiceCostNotices(), 0);
        EXPECT_EQ(rig.mAllocators[0]->GetNumRefusedNotices() + rig.mAllocators[1]->GetNumRefusedNotices(), 0);
    }
}

TEST_F(VoicePoolTest, TheBooksBalanceWhileModulatorSlotsOnTheSameContextChangeType)
{
    // The soak runs while a program patch's modulator slots on the same context tick once per
    // step and change type every few hundred steps (step sequencers with a shuffled order
    // among them, taking rows from the pool the soak's blocks use, and reserving their fixed
    // cost from the soak's tight budget). No slot ever outputs anything but a number, and once
    // the slots are deleted and every voice freed, every figure and every row is back.
    constexpr int kSteps = 12000;
    for (std::uint32_t seed : {4u, 9u, 21u})
    {
        SCOPED_TRACE("seed " + std::to_string(seed));
        PoolRig rig;
        PoolSoak soak(rig.mContext, {rig.mPatches[0].get(), rig.mPatches[1].get()},
                      {rig.mAllocators[0].get(), rig.mAllocators[1].get()}, seed);
        // Shares the rig's context, and with it the row pool and the cost budget, with the soak
        // above. Being declared after the rig, it is also destroyed before it.
        ModulatorSlotChurn slots(rig.mContext, seed);
        for (int step = 0; step < kSteps; ++step)
        {
            // The two take turns on one thread, so what is tested is the mixing of their claims on
            // shared rows and cost, not access from two threads.
            ASSERT_TRUE(soak.Step()) << soak.GetProblem();
            ASSERT_TRUE(slots.Step()) << slots.GetProblem();
        }
        // Makes sure the slots really did change type and start step sequencers; slots that stayed
        // idle would leave the soak undisturbed.
        EXPECT_GT(slots.GetNumTypeChanges(), 50);
        EXPECT_GT(slots.GetNumStepSequencerStarts(), 10);
        // Both sides have to let go before the figures are compared, as the slots' rows and fixed
        // cost stand in the same books as the soak's.
        slots.Finish();
        soak.FreeEverything();
        EXPECT_EQ(rig.Figures(), StartFigures());
        EXPECT_EQ(rig.mContext.GetSystemCost().GetNumMismatchedVoiceCostNotices(), 0);
    }
}
} // namespace
} // namespace Calliven::Testing
