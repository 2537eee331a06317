// The timbre voice allocator over small voices and clusters: note-group counters and the
// lowest sounding note, the last-voice notification, cluster retrigger and its refusals,
// quick release, exclusive groups, transposed notes at the ends of the range, and that none of
// it allocates.
#include "AllocatorFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace Calliven
{
namespace Testing
{
// The tests file fake voices and clusters with an allocator, send it notices (retrigger, steal,
// free, key-off, quick release) and read back its lists, note-group counters, lowest note and
// refused count. The usual order is to attach voices to a cluster, count them with the allocator,
// file the cluster, and later free the voices before the cluster. The fixture shares one pool,
// track, allocator and patch within a test; cases that need counts from zero build an allocator of
// their own. The allocation counter is read before and after the loop of the last test.
std::uint64_t GetAllocationCount();
}
} // namespace Calliven

using namespace Calliven;
using namespace Calliven::Testing;

namespace
{
// gtest builds a new fixture for each test, so lists and counters start empty. Members are
// destroyed in reverse order, which takes the allocator down before the track and pool it points
// at. Voices and clusters local to a test body are gone before the allocator is.
struct AllocatorTest : public ::testing::Test
{
    FakeVoicePool pool;
    FakeAllocatorTrackData track;
    // Tests further down rely on patch index 2 having lists in this allocator and on 9 and -1
    // having none.
    std::unique_ptr<FakeAllocator> allocator = std::make_unique<FakeAllocator>(&pool, &track, 4);
    FakePatch patch;

    /** A sounding cluster on the note with its voices, filed as the allocation path does. */
    void Start(FakeCluster& cluster, std::initializer_list<AllocatedVoice*> voices)
    {
        for (AllocatedVoice* voice : voices)
        {
            // The two AddVoice calls do different things: this one ties the voice to its cluster,
            // the next counts it with the allocator until a free notice for the voice takes the
            // count back.
            cluster.AddVoice(*voice);
            allocator->AddVoice(voice);
        }
        allocator->AddCluster(&cluster, FakeAllocator::kHolding0);
    }
};

// A note's group is the note divided by 8: 60 lies in group 7 (56 to 63) and 67 in group 8 (64 to
// 71). The first retrigger crosses that border and moves one count; the second, from 60 to 62,
// stays inside group 7 and must neither add nor remove. Groups -1 and 16 lie just outside the 16
// groups of 128 notes and read 0.
TEST_F(AllocatorTest, RetriggerMovesTheNoteGroupCounterOnlyAcrossGroupsOfEight)
{
    AllocatedVoice a(&patch), b(&patch);
    FakeCluster first(60), second(60);
    Start(first, {&a});
    Start(second, {&b});
    ASSERT_EQ(allocator->GetNumSoundingClusters(7), 2);

    allocator->RetriggerCluster(&first, 0, {67, 67}, 100, false, false);
    EXPECT_EQ(allocator->GetNumSoundingClusters(7), 1);
    EXPECT_EQ(allocator->GetNumSoundingClusters(8), 1);

    allocator->RetriggerCluster(&second, 0, {62, 62}, 100, false, false);
    EXPECT_EQ(allocator->GetNumSoundingClusters(7), 1);
    EXPECT_EQ(allocator->GetNumSoundingClusters(8), 1);
    EXPECT_EQ(allocator->GetNumSoundingClusters(-1), 0);
    EXPECT_EQ(allocator->GetNumSoundingClusters(16), 0);
    // The lowest note follows the retriggers: the clusters are now on 67 and 62, and nothing is
    // left on 60.
    EXPECT_EQ(allocator->GetLowestSoundingNote(), 62);
}

TEST_F(AllocatorTest, FreeingClustersRaisesTheLowestSoundingNoteUpTo127)
{
    AllocatedVoice a(&patch), b(&patch);
    FakeCluster low(48), high(52);
    Start(low, {&a});
    Start(high, {&b});
    ASSERT_EQ(allocator->GetLowestSoundingNote(), 48);

    allocator->NotifyFree(&a);
    // The lowest note can rise only when the cluster that held it goes, so the allocator has to
    // find the next one, here 52. With no cluster left it rests at 127, the top of the note range.
    allocator->NotifyFree(&low);
    EXPECT_EQ(allocator->GetLowestSoundingNote(), 52);
    allocator->NotifyFree(&b);
    allocator->NotifyFree(&high);
    EXPECT_EQ(allocator->GetLowestSoundingNote(), 127);
    // Group 6 covers notes 48 to 55 and so held both clusters.
    EXPECT_EQ(allocator->GetNumSoundingClusters(6), 0);
    EXPECT_TRUE(allocator->GetHoldingStateList(0).IsEmpty());
}

TEST_F(AllocatorTest, TheTrackHearsOfTheLastVoiceOnlyOnceItsClusterIsFreedAfterIt)
{
    AllocatedVoice a(&patch), b(&patch);
    FakeCluster cluster(60);
    Start(cluster, {&a, &b});

    allocator->NotifyFree(&cluster);
    EXPECT_EQ(track.mNumLastVoiceFreed, 0) << "its voices are still counted";

    // This cluster has no voices of its own. It is filed so that a cluster free can still follow
    // the two voice frees: the voice count reaching 0 does not notify the track, the next cluster
    // free does.
    FakeCluster again(60);
    allocator->AddCluster(&again, FakeAllocator::kHolding0);
    allocator->NotifyFree(&a);
    allocator->NotifyFree(&b);
    EXPECT_EQ(track.mNumLastVoiceFreed, 0);
    allocator->NotifyFree(&again);
    EXPECT_EQ(track.mNumLastVoiceFreed, 1);
    EXPECT_EQ(allocator->GetNumVoices(), 0);
}

TEST_F(AllocatorTest, TryRetriggerClusterRefusesWhatCannotBeReused)
{
    struct Case
    {
        const char* name;
        int holdingState;
        int voiceState;
        int programUnison;
        bool retriggerAllowed;
        bool expected;
    };
    // The first row is the accepted base case, and each refused row differs from it in exactly one
    // field, so a wrong answer points at one condition. The second row shows that a released key
    // with its voice in state 4 may still be reused.
    const Case cases[] = {
        {"sounding", 0, 3, 1, true, true},
        {"released key", 2, 4, 1, true, true},
        {"holding state 5", 5, 3, 1, true, false},
        {"voice pending", 0, 2, 1, true, false},
        {"voice quick-released", 0, 5, 1, true, false},
        {"unison count changed", 0, 3, 2, true, false},
        {"retrigger not allowed", 0, 3, 1, false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case gets its own allocator because an accepted retrigger refiles the cluster.
        // Voice and cluster are declared after it and so are destroyed before it.
        FakeAllocator local(&pool, &track, 4);
        AllocatedVoice voice(&patch, 3);
        FakeCluster cluster(60);
        cluster.AddVoice(voice);
        local.AddVoice(&voice);
        local.AddCluster(&cluster, static_cast<FakeAllocator::ClusterHoldingState>(c.holdingState));
        // The voice state and the retrigger readiness change only after the filing, so the filing
        // is an ordinary one and TryRetriggerCluster alone meets the odd value.
        voice.mState = c.voiceState;
        cluster.mRetriggerReady = c.retriggerAllowed;
        // The cluster holds one voice, so a program that now asks for two unison voices cannot be
        // served by reusing it.
        track.mInfo.mNumUnisonVoices = c.programUnison;

        // Status 0x93 is a note-on for channel index 3, here with note 64 and velocity 90. All
        // three differ from what the cluster and voice start with, so the checks below see whether
        // they were passed on.
        const std::uint8_t noteOn[3] = {0x93, 64, 90};
        EXPECT_EQ(local.TryRetriggerCluster(&cluster, MidiMessage(noteOn, 3)), c.expected);
        // A refusal has to come before any voice is touched, otherwise a cluster could be left
        // half retriggered.
        EXPECT_EQ(voice.mNumRetriggers, c.expected ? 1 : 0);
        if (c.expected)
        {
            // The released-key case is filed in state 2, so a 0 here shows that a retrigger moves
            // the cluster back to the first holding state.
            EXPECT_EQ(local.GetHoldingState(&cluster), 0);
            EXPECT_EQ(cluster.GetNote(), 64);
            EXPECT_EQ(voice.mStatus, 0x93);
            EXPECT_EQ(voice.mVelocity, 90);
        }
        // The track belongs to the fixture and outlives the case, so its unison count is put back.
        track.mInfo.mNumUnisonVoices = 1;
    }
}

// In MIDI a note-on with velocity 0 usually means note-off. Once such a message reaches this call
// it is played as a note-on, with 64 in place of the 0.
TEST_F(AllocatorTest, ANoteOnWithVelocityZeroRetriggersAt64)
{
    AllocatedVoice voice(&patch);
    FakeCluster cluster(60);
    Start(cluster, {&voice});
    const std::uint8_t noteOn[3] = {0x90, 61, 0};
    ASSERT_TRUE(allocator->TryRetriggerCluster(&cluster, MidiMessage(noteOn, 3)));
    EXPECT_EQ(voice.mVelocity, 64);
    // The message kept by the cluster is rewritten too, so a later reader of the stored note-on
    // finds the same velocity as the voice.
    EXPECT_EQ(cluster.mNoteOn.GetData()[2], 64);
}

TEST_F(AllocatorTest, RetriggeredNotesAreClampedAfterTransposeAndVelocityAfterSoftPedal)
{
    struct Case
    {
        int transpose;
        int note;
        int expectedNote;
    };
    constexpr int kMax = std::numeric_limits<int>::max();
    constexpr int kMin = std::numeric_limits<int>::min();
    // The transposed note is clamped to 0..127: 120 + 12 = 132 gives 127, 10 - 24 = -14 gives 0,
    // and 60 + 5 = 65 passes unchanged. 120 plus the largest int does not fit in an int, so that
    // addition may not be done in plain int, where overflow is undefined; the result is still 127.
    const Case cases[] = {{12, 120, 127}, {-24, 10, 0}, {5, 60, 65}, {0, 127, 127}, {kMax, 120, 127}, {kMin, 10, 0}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.note);
        FakePatch transposing;
        transposing.mTranspose = c.transpose;
        transposing.mSoftPedalDrop = 10;
        AllocatedVoice voice(&transposing);
        FakeCluster cluster(40);
        Start(cluster, {&voice});
        // Velocity 200 shows the order of the two steps: clamping first gives 127, and the drop of
        // 10 then gives 117. Dropping first would give 190, which clamps to 127 and hides the soft
        // pedal.
        allocator->RetriggerCluster(&cluster, 0, {static_cast<unsigned char>(c.note), static_cast<unsigned char>(c.note)},
                                    200, false, false);
        EXPECT_EQ(voice.mNote, c.expectedNote);
        EXPECT_EQ(voice.mSecondNote, c.expectedNote);
        EXPECT_EQ(voice.mVelocity, 117) << "127 after the clamp, less the soft pedal";
        EXPECT_EQ(cluster.GetNote(), c.note) << "the cluster keeps the played note";
        // The allocator lives on through all cases while patch, voice and cluster end with this
        // pass of the loop, so both must leave its lists here.
        allocator->NotifyFree(&voice);
        allocator->NotifyFree(&cluster);
    }
}

TEST_F(AllocatorTest, OnlyAVoiceStillInItsFirstSoundingStateRetriggersLegato)
{
    AllocatedVoice first(&patch, 3), second(&patch, 4);
    FakeCluster cluster(60);
    Start(cluster, {&first, &second});
    // Legato is requested for the whole cluster but granted voice by voice: state 3 gets it, state
    // 4 does not. The last flag has no such condition and reaches both voices.
    allocator->RetriggerCluster(&cluster, 0, {62, 62}, 100, true, true);
    EXPECT_TRUE(first.mLegato);
    EXPECT_FALSE(second.mLegato) << "state 4";
    EXPECT_TRUE(first.mSecondFlag);
    EXPECT_TRUE(second.mSecondFlag);

    // Both flags are written on each retrigger, so a plain one clears what the legato one set.
    allocator->RetriggerCluster(&cluster, 0, {64, 64}, 100, false, false);
    EXPECT_FALSE(first.mLegato);
    EXPECT_FALSE(first.mSecondFlag);
}

TEST_F(AllocatorTest, RetriggerFilesVoicesByPatchNoteAndExclusiveGroupWithinRange)
{
    struct Case
    {
        int group;
        bool filed;
    };
    // The values sit on both sides of each limit: groups 1 to 127 are filed, while 0, 128 and
    // negative numbers mean the voice gets no group link.
    for (const Case c : {Case{0, false}, Case{1, true}, Case{127, true}, Case{128, false}, Case{-3, false}})
    {
        SCOPED_TRACE(c.group);
        FakePatch grouped;
        grouped.mPatchIndex = 2;
        grouped.mExclusiveGroup = c.group;
        AllocatedVoice voice(&grouped);
        FakeCluster cluster(50, 4);
        Start(cluster, {&voice});
        allocator->RetriggerCluster(&cluster, 4, {52, 52}, 100, false, false);
        EXPECT_EQ(allocator->GetPatchVoices(&grouped)->GetHead(), &voice.mPatchLink);
        // The list is keyed by the channel and note of the retrigger, 4 and 52, not by the note 50
        // on which the cluster was started.
        EXPECT_EQ(allocator->GetPatchNoteVoices(&grouped, 4, 52)->GetCount(), 1);
        EXPECT_EQ(voice.mExclusiveGroupLink.IsLinked(), c.filed);
        if (c.filed)
        {
            EXPECT_EQ(allocator->GetExclusiveGroupVoices(&grouped, c.group)->GetCount(), 1);
        }
        // The voice is destroyed at the end of this pass, so its free has to unlink it from the
        // patch and group lists; a link left behind would dangle.
        allocator->NotifyFree(&voice);
        EXPECT_FALSE(voice.mPatchLink.IsLinked());
        EXPECT_FALSE(voice.mExclusiveGroupLink.IsLinked());
        allocator->NotifyFree(&cluster);
    }

    FakePatch outside;
    // Index 9 is beyond the lists of this allocator. The voice must still be retriggered, but no
    // list may be looked up for it.
    outside.mPatchIndex = 9;
    AllocatedVoice voice(&outside);
    FakeCluster cluster(50);
    Start(cluster, {&voice});
    allocator->RetriggerCluster(&cluster, 0, {55, 55}, 100, false, false);
    EXPECT_EQ(voice.mNumRetriggers, 1) << "retriggered without list updates";
    EXPECT_FALSE(voice.mPatchNoteLink.IsLinked());
}

TEST_F(AllocatorTest, QuickReleaseFreesPendingVoicesReleasesSoundingOnesAndLeavesTheRest)
{
    AllocatedVoice pending(&patch, 1), sounding(&patch, 3), releasing(&patch, 5);
    FakeCluster cluster(60);
    Start(cluster, {&pending, &sounding, &releasing});
    allocator->RetriggerCluster(&cluster, 0, {60, 60}, 100, false, false);
    // The states are set again so that the quick releases below meet 1 and 5 whatever the
    // retrigger left in the voices.
    pending.mState = 1;
    releasing.mState = 5;

    // A voice in state 1 goes straight back to the pool and is never asked for a quick release
    // itself.
    allocator->QuickRelease(&pending);
    ASSERT_EQ(pool.mFreed.size(), 1u);
    EXPECT_EQ(pool.mFreed[0], &pending);
    EXPECT_EQ(pending.mNumQuickReleases, 0);

    // A voice already in state 5 is not released a second time, and its patch link stays as it
    // was.
    allocator->QuickRelease(&releasing);
    EXPECT_EQ(releasing.mNumQuickReleases, 0);
    EXPECT_TRUE(releasing.mPatchLink.IsLinked());

    // The sounding voice goes from state 3 to 5 and leaves the patch and patch-note lists at once,
    // before it is freed, so a later walk over those lists does not meet it again.
    allocator->QuickRelease(&sounding);
    EXPECT_EQ(sounding.mState, 5);
    EXPECT_FALSE(sounding.mPatchLink.IsLinked());
    EXPECT_FALSE(sounding.mPatchNoteLink.IsLinked());
}

TEST_F(AllocatorTest, QuickReleaseOfAPatchReachesEachOfItsVoicesOnce)
{
    AllocatedVoice a(&patch), b(&patch), c(&patch);
    FakeCluster cluster(60);
    Start(cluster, {&a, &b, &c});
    // Each quick release unlinks a voice from the very list being emptied, so the walk may not
    // depend on the link of a voice it has just released. A count of 1 on all three voices shows
    // that none was skipped or reached twice.
    allocator->QuickReleaseAllVoicesForPatch(&patch);
    for (AllocatedVoice* voice : {&a, &b, &c})
    {
        EXPECT_EQ(voice->mNumQuickReleases, 1);
        EXPECT_FALSE(voice->mPatchLink.IsLinked());
    }
    EXPECT_TRUE(allocator->GetPatchVoices(&patch)->IsEmpty());

    FakePatch negative;
    // An index of -1 tests the lower bound; used unchecked it would address memory in front of the
    // lists.
    negative.mPatchIndex = -1;
    allocator->QuickReleaseAllVoicesForPatch(&negative); // nothing to do, nothing to crash
}

TEST_F(AllocatorTest, AStolenClusterLeavesTheSoundingListsButKeepsItsCountsUntilFreed)
{
    AllocatedVoice voice(&patch);
    FakeCluster cluster(60);
    Start(cluster, {&voice});
    allocator->NotifySteal(&voice);
    allocator->NotifySteal(&cluster);
    // The repeated steal must not link the cluster into the stolen list again, hence the count of
    // 1 below.
    allocator->NotifySteal(&cluster);
    EXPECT_EQ(allocator->GetStolenClusters().GetCount(), 1);
    // A stolen cluster is in no holding state and reads -1, the same answer as for a cluster never
    // filed. Its note-group count and its voice count stay until the free notices arrive.
    EXPECT_EQ(allocator->GetHoldingState(&cluster), -1);
    EXPECT_EQ(allocator->GetNumSoundingClusters(7), 1);
    EXPECT_EQ(allocator->GetNumVoices(), 1);
    EXPECT_EQ(track.mNumLastVoiceFreed, 0);

    allocator->NotifyFree(&voice);
    allocator->NotifyFree(&cluster);
    EXPECT_TRUE(allocator->GetStolenClusters().IsEmpty());
    EXPECT_EQ(allocator->GetNumSoundingClusters(7), 0);
    EXPECT_EQ(track.mNumLastVoiceFreed, 1);
}

TEST_F(AllocatorTest, ASecondFreeNoticeOfAClusterLeavesTheCountsAlone)
{
    AllocatedVoice a(&patch), b(&patch);
    FakeCluster freed(60), other(61), stolen(62);
    Start(freed, {&a});
    Start(other, {&b});
    // This cluster is filed without voices, since only the cluster counts matter here. Notes 60,
    // 61 and 62 all fall in group 7, which makes the expected count 3.
    allocator->AddCluster(&stolen, FakeAllocator::kHolding0);
    ASSERT_EQ(allocator->GetNumSoundingClusters(7), 3);

    allocator->NotifyFree(&a);
    allocator->NotifyFree(&freed);
    // The first free took group 7 from 3 to 2. A repeat that counted again would take it to 1 and
    // lose a cluster that still sounds.
    allocator->NotifyFree(&freed);
    EXPECT_EQ(allocator->GetNumSoundingClusters(7), 2);
    allocator->NotifySteal(&stolen);
    allocator->NotifyFree(&stolen);
    allocator->NotifyFree(&stolen);
    EXPECT_EQ(allocator->GetNumSoundingClusters(7), 1) << "a stolen cluster is counted until its free, once";
    // 60 and 62 are gone, so 61 is the only note left.
    EXPECT_EQ(allocator->GetLowestSoundingNote(), 61);

    FakeCluster never(63);
    allocator->NotifyFree(&never);
    EXPECT_EQ(allocator->GetNumSoundingClusters(7), 1) << "a cluster never filed was never counted";
}

TEST_F(AllocatorTest, NoticesThatDoNotFitAreRefusedAndEveryCountComesBack)
{
    // Cluster c (note 60, first to steal when filed as the case says) sounds with voice a; x
    // is a cluster never filed. Each notice order ends with everything freed: the counts must
    // be back at their start and the track must have heard of its last voice and of its voice
    // count at each change.
    enum Notice
    {
        kFreeA,
        kFreeC,
        kStealC,
        kStealA,
        kStealX,
        kFreeX,
        kFileC,      // c filed a second time
        kHoldX,      // a holding state set on x
        kHoldC,
        kFlipC,      // c's first-to-steal flag changed after its filing
        kRetriggerC, // c retriggered on note 70 (another group of eight)
        kRetriggerX,
    };
    struct Case
    {
        const char* name;
        bool firstToSteal;
        std::vector<Notice> notices;
        std::int64_t refused;
    };
    // The last column counts the notices that find nothing to act on. A cluster freed, stolen and
    // freed again gives 2, since both notices after the first free are refused; a cluster stolen
    // once and then freed gives 0, because a stolen cluster still awaits its free. Each row frees
    // the voice before the last free of the cluster, so the track can hear of its last voice.
    const Case cases[] = {
        {"in order", false, {kFreeA, kFreeC}, 0},
        {"stolen, then freed", false, {kStealA, kStealC, kFreeA, kFreeC}, 0},
        {"a voice freed twice", false, {kFreeA, kFreeA, kFreeC}, 1},
        {"a cluster freed, then stolen and freed again", false, {kFreeA, kFreeC, kStealC, kFreeC}, 2},
        {"a cluster stolen twice", false, {kStealC, kStealC, kFreeA, kFreeC}, 1},
        {"a cluster never filed, stolen and freed", false, {kStealX, kFreeX, kFreeA, kFreeC}, 2},
        {"a cluster filed twice", false, {kFileC, kFreeA, kFreeC}, 1},
        {"a cluster filed twice after its steal", false, {kStealC, kFileC, kFreeA, kFreeC}, 1},
        {"a holding state set on a cluster never filed", false, {kHoldX, kFreeX, kFreeA, kFreeC}, 2},
        {"a holding state set on a stolen cluster", false, {kStealC, kHoldC, kFreeA, kFreeC}, 1},
        {"first to steal from its filing", true, {kFreeA, kFreeC}, 0},
        {"first to steal set after its filing", false, {kFlipC, kFreeA, kFreeC}, 0},
        {"first to steal cleared after its filing", true, {kFlipC, kFreeA, kFreeC}, 0},
        {"first to steal cleared, then retriggered", true, {kFlipC, kRetriggerC, kFreeA, kFreeC}, 0},
        {"retriggered, then first to steal set", false, {kRetriggerC, kFlipC, kFreeA, kFreeC}, 0},
        {"a cluster never filed retriggered", false, {kRetriggerX, kFreeX, kFreeA, kFreeC}, 2},
        {"a stolen cluster retriggered", false, {kStealA, kStealC, kRetriggerC, kFreeA, kFreeC}, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Track and allocator are new for each case, so the reports and refusals counted below
        // belong to this row alone.
        FakeAllocatorTrackData freshTrack;
        FakeAllocator fresh(&pool, &freshTrack, 4);
        AllocatedVoice a(&patch);
        FakeCluster cluster(60), never(61);
        // The flag is set before AddCluster so that the filing itself sees it; kFlipC later
        // changes it behind the allocator's back.
        cluster.mFirstToSteal = c.firstToSteal;
        cluster.AddVoice(a);
        fresh.AddVoice(&a);
        fresh.AddCluster(&cluster, FakeAllocator::kHolding0);
        for (Notice notice : c.notices)
            switch (notice)
            {
            case kFileC:
                fresh.AddCluster(&cluster, FakeAllocator::kHolding1);
                break;
            case kHoldX:
                fresh.SetHoldingState(&never, FakeAllocator::kHolding2);
                break;
            case kHoldC:
                fresh.SetHoldingState(&cluster, FakeAllocator::kHolding2);
                break;
            case kFlipC:
                // A free has to take back what the filing counted, whatever the flag says by then.
                // Deciding by the present value would leave counts behind in the rows that flip
                // it.
                cluster.mFirstToSteal = !cluster.mFirstToSteal;
                break;
            case kRetriggerC:
                // Note 60 is in group 7 and 70 in group 8, so an accepted retrigger moves the
                // count, and the later free has to lower group 8 instead of 7.
                fresh.RetriggerCluster(&cluster, 0, {70, 70}, 100, false, false);
                break;
            case kRetriggerX:
                fresh.RetriggerCluster(&never, 0, {70, 70}, 100, false, false);
                break;
            case kFreeA:
                fresh.NotifyFree(&a);
                break;
            case kFreeC:
                fresh.NotifyFree(&cluster);
                break;
            case kStealC:
                fresh.NotifySteal(&cluster);
                break;
            case kStealA:
                fresh.NotifySteal(&a);
                break;
            case kStealX:
                fresh.NotifySteal(&never);
                break;
            case kFreeX:
                fresh.NotifyFree(&never);
                break;
            }
        EXPECT_EQ(fresh.GetNumVoices(), 0);
        // The loop runs one past each end, so -1 and 16 are asked for as well and must also read
        // 0.
        for (int group = -1; group <= 16; ++group)
            EXPECT_EQ(fresh.GetNumSoundingClusters(group), 0) << group;
        EXPECT_TRUE(fresh.GetStolenClusters().IsEmpty());
        EXPECT_EQ(fresh.GetLowestSoundingNote(), 127);
        EXPECT_GE(freshTrack.mNumLastVoiceFreed, 1) << "the track heard of its last voice";
        EXPECT_EQ(freshTrack.mNumVoicesReported, 0) << "the track's count follows the allocator's";
        EXPECT_EQ(freshTrack.mNumReports, 2) << "one report when the voice was counted, one when it was freed; "
                                                "a steal or a refused notice reports nothing";
        EXPECT_EQ(fresh.GetNumRefusedNotices(), c.refused);
    }
}

TEST(AllocatorLongRun, FlagsFlippedAfterFilingAndStrayNoticesLeaveNoCountOnceAllIsFreed)
{
    // Clusters of one voice each are filed, moved between holding states, retriggered,
    // stolen and freed in a seeded order, their first-to-steal flags flipped at any time and
    // notices sent that do not fit (filed twice, a state or retrigger for a cluster in no
    // holding state, freed twice). No counter may go below 0 nor the lowest note lie above a
    // sounding cluster's note; once every cluster is freed every counter is 0 again.
    constexpr int kNumClusters = 24;
    for (std::uint32_t seed : {7u, 11u, 19u})
    {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        // The remainder is taken directly because the standard fixes the output of mt19937 but not
        // the algorithm of its distributions. A seed therefore gives the same run on each
        // platform, and a failing one can be repeated.
        auto below = [&random](int n) { return static_cast<int>(random() % static_cast<std::uint32_t>(n)); };
        FakePatch patch;
        FakeVoicePool pool;
        FakeAllocatorTrackData track;
        FakeAllocator allocator(&pool, &track, 4);
        std::vector<std::unique_ptr<FakeCluster>> clusters;
        std::vector<std::unique_ptr<AllocatedVoice>> voices;
        // This is the test's own record of which voices the allocator counts. It keeps the adds
        // and frees of voices in pairs, so only clusters get stray free notices and the voice
        // count must end at 0.
        std::vector<bool> voiceCounted(kNumClusters, false);
        for (int i = 0; i < kNumClusters; ++i)
        {
            clusters.push_back(std::make_unique<FakeCluster>(below(128)));
            voices.push_back(std::make_unique<AllocatedVoice>(&patch));
            clusters.back()->AddVoice(*voices.back());
        }
        // The voice goes first and only if it is counted. The cluster's notice is sent in either
        // case, so a cluster in no list yields a refused notice.
        auto freeCluster = [&](int i) {
            if (voiceCounted[static_cast<std::size_t>(i)])
                allocator.NotifyFree(voices[static_cast<std::size_t>(i)].get());
            voiceCounted[static_cast<std::size_t>(i)] = false;
            allocator.NotifyFree(clusters[static_cast<std::size_t>(i)].get());
        };
        for (int step = 0; step < 200000; ++step)
        {
            const int i = below(kNumClusters);
            FakeCluster& cluster = *clusters[static_cast<std::size_t>(i)];
            AllocatedVoice& voice = *voices[static_cast<std::size_t>(i)];
            // GetHoldingState reads -1 both for a stolen cluster and for one not filed at all, so
            // the stolen link has to be asked as well.
            const bool filed = allocator.GetHoldingState(&cluster) >= 0 || cluster.mStolenLink.IsLinked();
            switch (below(9))
            {
            case 0:
            case 1:
                // Note, flag and voice state are renewed only while the cluster is in no list.
                // Changing the stored note of a filed cluster would set it apart from the group in
                // which it was counted.
                if (!filed)
                {
                    const std::uint8_t noteOn[3] = {0x90, static_cast<std::uint8_t>(below(128)), 100};
                    cluster.mNoteOn = cluster.mSecondNoteOn = MidiMessage(noteOn, 3);
                    cluster.mFirstToSteal = below(3) == 0;
                    voice.mState = 3;
                    if (!voiceCounted[static_cast<std::size_t>(i)])
                        allocator.AddVoice(&voice);
                    voiceCounted[static_cast<std::size_t>(i)] = true;
                }
                // This is sent even when the cluster is already filed or stolen, which makes it
                // one of the stray notices that must be refused.
                allocator.AddCluster(&cluster, static_cast<FakeAllocator::ClusterHoldingState>(below(6)));
                break;
            case 2:
                cluster.mFirstToSteal = !cluster.mFirstToSteal;
                break;
            case 3:
                allocator.SetHoldingState(&cluster, static_cast<FakeAllocator::ClusterHoldingState>(below(6)));
                break;
            case 4:
            {
                const auto note = static_cast<unsigned char>(below(128));
                allocator.RetriggerCluster(&cluster, static_cast<unsigned char>(below(16)), {note, note}, 100, false,
                                           false);
                break;
            }
            case 5:
                // The steal may hit a cluster that was never filed or is already stolen; the
                // cluster notice is then refused.
                allocator.NotifySteal(&voice);
                allocator.NotifySteal(&cluster);
                voice.mState = 6;
                break;
            case 6:
            case 7:
                freeCluster(i);
                break;
            case 8:
                allocator.NotifyFree(&cluster); // may come twice
                break;
            }
            // The lowest note is worked out again from the lists, independently of the allocator's
            // own value. The last holding state is left out because its clusters do not sound.
            int lowestSounding = 127;
            for (int state = 0; state < FakeAllocator::kNumHoldingStates - 1; ++state)
                for (auto* link = allocator.GetHoldingStateList(state).GetHead(); link != nullptr; link = link->GetNext())
                    lowestSounding = std::min(lowestSounding, link->GetObject()->GetNote());
            // Only a bound is required, not equality: the lists walked above no longer hold stolen
            // clusters, which stay counted until their free.
            ASSERT_LE(allocator.GetLowestSoundingNote(), lowestSounding) << "step " << step;
            for (int group = 0; group < FakeAllocator::kNumNoteGroups; ++group)
                ASSERT_GE(allocator.GetNumSoundingClusters(group), 0) << "step " << step << ", group " << group;
        }
        for (int i = 0; i < kNumClusters; ++i)
            freeCluster(i);
        EXPECT_EQ(allocator.GetNumVoices(), 0);
        for (int group = -1; group <= FakeAllocator::kNumNoteGroups; ++group)
            EXPECT_EQ(allocator.GetNumSoundingClusters(group), 0) << "group " << group;
        EXPECT_EQ(allocator.GetLowestSoundingNote(), 127);
        EXPECT_TRUE(allocator.GetStolenClusters().IsEmpty());
        // Without this check a run whose notices all happened to fit would pass without testing
        // the refusals.
        EXPECT_GT(allocator.GetNumRefusedNotices(), 0) << "the run sent notices that do not fit";
    }
}

TEST_F(AllocatorTest, KeyOffReleasesTheVoicesOfTheSoundingClustersOnThatChannelsNoteOnly)
{
    // Channel 0 note 60: a sounding cluster of two voices (one already key-released) and one
    // in state 5; channel 1 note 60 and channel 0 note 61 sound too; one cluster on the note
    // was never filed.
    AllocatedVoice a(&patch), b(&patch, 4), c(&patch), d(&patch), e(&patch), f(&patch);
    FakeCluster target(60, 0), quiet(60, 0), otherChannel(60, 1), otherNote(61, 0), unfiled(60, 0);
    Start(target, {&a, &b});
    quiet.AddVoice(c);
    // The cluster is filed, but in the state that does not sound. Its voice is only attached and
    // not counted with the allocator, which is enough to show that key-off leaves it alone.
    allocator->AddCluster(&quiet, FakeAllocator::kHoldingNotSounding);
    Start(otherChannel, {&d});
    Start(otherNote, {&e});
    unfiled.AddVoice(f);

    // Both voices of the cluster get the key release, but the result counts only those that were
    // still sounding: a goes from state 3 to 4, while b was in 4 already.
    EXPECT_EQ(allocator->KeyOff(0, 60), 1) << "one voice was still sounding";
    EXPECT_EQ(a.mState, 4);
    EXPECT_EQ(b.mNumKeyReleases, 1) << "the released voice hears it again, and stays";
    EXPECT_EQ(b.mState, 4);
    for (AllocatedVoice* untouched : {&c, &d, &e, &f})
    {
        EXPECT_EQ(untouched->mNumKeyReleases, 0);
        EXPECT_EQ(untouched->mState, 3);
    }
    // Both voices are now in state 4, so a repeated key-off finds nothing sounding. Channel 15
    // with note 127 is the upper end of the valid range, where nothing is filed.
    EXPECT_EQ(allocator->KeyOff(0, 60), 0);
    EXPECT_EQ(allocator->KeyOff(15, 127), 0);
}

TEST_F(AllocatorTest, KeyOffOfAChannelOrNoteOutsideTheirRangeReleasesNothing)
{
    // Channel 0 note 60 sounds: a channel or note that only wraps onto it is no note-off of it.
    AllocatedVoice a(&patch);
    FakeCluster target(60, 0);
    Start(target, {&a});
    // Each pair becomes channel 0, note 60 if it is masked to 4 and 7 bits: 16, -16 and 32 give
    // channel 0, while 188 - 128, -68 + 128 and 316 - 256 all give note 60. The range must
    // therefore be checked before any masking or narrowing.
    const std::pair<int, int> outside[] = {{16, 60}, {-16, 60}, {0, 188}, {0, -68}, {32, 316}};
    for (const auto& [channel, note] : outside)
    {
        SCOPED_TRACE("channel " + std::to_string(channel) + " note " + std::to_string(note));
        EXPECT_EQ(allocator->KeyOff(channel, note), 0);
        EXPECT_EQ(a.mNumKeyReleases, 0);
        EXPECT_EQ(a.mState, 3);
    }
    // The valid pair still releases the voice, so the zeros above came from the range check and
    // not from a cluster that had been lost.
    EXPECT_EQ(allocator->KeyOff(0, 60), 1);
}

TEST_F(AllocatorTest, AFreeNoticeForAClusterFiledWithAnotherAllocatorChangesNeither)
{
    // The cluster is filed here; a second allocator (another track) hears of its free by
    // mistake. That notice is refused: it may neither take the cluster out of this
    // allocator's lists nor move a count of either allocator.
    FakeAllocatorTrackData otherTrack;
    FakeAllocator other(&pool, &otherTrack, 4);
    AllocatedVoice a(&patch);
    FakeCluster cluster(60);
    Start(cluster, {&a});

    // The cluster is properly linked, only not with this allocator. Checking that it is in some
    // list is therefore not enough; the allocator must establish that the cluster is its own.
    other.NotifyFree(&cluster);
    EXPECT_EQ(other.GetNumRefusedNotices(), 1);
    EXPECT_EQ(other.GetNumSoundingClusters(7), 0);
    EXPECT_EQ(allocator->GetHoldingState(&cluster), FakeAllocator::kHolding0);
    EXPECT_EQ(allocator->KeyOff(0, 60), 1) << "the cluster is still filed on its note";

    allocator->NotifyFree(&a);
    allocator->NotifyFree(&cluster);
    // The refusal is counted where the wrong notice arrived, so the owner's count stays 0.
    EXPECT_EQ(allocator->GetNumRefusedNotices(), 0);
    for (int group = -1; group <= FakeAllocator::kNumNoteGroups; ++group)
    {
        EXPECT_EQ(allocator->GetNumSoundingClusters(group), 0) << "group " << group;
        EXPECT_EQ(other.GetNumSoundingClusters(group), 0) << "group " << group;
    }
}

TEST_F(AllocatorTest, AFilingOfAClusterThatBelongsToAnotherAllocatorIsRefusedAndChangesNeither)
{
    // A second allocator (another track) is asked to file a cluster of this one: filed here,
    // stolen here, or only made for this allocator. The filing is refused and counted, and
    // once the cluster's voice and the cluster are freed here both allocators are back at
    // their start.
    struct Case
    {
        const char* name;
        bool filedHere;
        bool stolenHere;
    };
    const Case cases[] = {
        {"filed here", true, false},
        {"stolen here", true, true},
        {"made for this allocator, not filed yet", false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        FakeAllocatorTrackData ownTrack, otherTrack;
        FakeAllocator own(&pool, &ownTrack, 4);
        FakeAllocator other(&pool, &otherTrack, 4);
        AllocatedVoice a(&patch);
        FakeCluster cluster(60);
        // For the row that is not filed yet, this pointer is the only sign of an owner, so the
        // refusal there rests on it alone.
        cluster.mAllocator = &own;
        cluster.AddVoice(a);
        own.AddVoice(&a);
        if (c.filedHere)
            own.AddCluster(&cluster, FakeAllocator::kHolding0);
        if (c.stolenHere)
            own.NotifySteal(&cluster);

        other.AddCluster(&cluster, FakeAllocator::kHolding0);
        EXPECT_EQ(other.GetNumRefusedNotices(), 1);
        EXPECT_EQ(other.GetNumSoundingClusters(7), 0);
        EXPECT_EQ(other.GetLowestSoundingNote(), 127);
        // Only a cluster filed and not stolen is in a holding state; the other two rows read -1
        // before the refused filing and must still do so after it.
        EXPECT_EQ(own.GetHoldingState(&cluster), c.filedHere && !c.stolenHere ? FakeAllocator::kHolding0 : -1);

        own.NotifyFree(&a);
        // An unfiled cluster gets no free notice here, because its owner would refuse it and the
        // zero expected below would fail.
        if (c.filedHere)
            own.NotifyFree(&cluster);
        EXPECT_EQ(own.GetNumRefusedNotices(), 0);
        EXPECT_EQ(own.GetNumVoices(), 0);
        EXPECT_TRUE(own.GetStolenClusters().IsEmpty());
        for (int group = -1; group <= FakeAllocator::kNumNoteGroups; ++group)
        {
            EXPECT_EQ(own.GetNumSoundingClusters(group), 0) << "group " << group;
            EXPECT_EQ(other.GetNumSoundingClusters(group), 0) << "group " << group;
        }
        EXPECT_EQ(own.GetLowestSoundingNote(), 127);
        EXPECT_EQ(other.GetLowestSoundingNote(), 127);
    }
}

TEST_F(AllocatorTest, SameNoteTestCountsOnlyOtherSoundingClusters)
{
    FakeCluster a(60), b(60), c(61);
    allocator->AddCluster(&a, FakeAllocator::kHolding0);
    EXPECT_FALSE(allocator->IsAnotherClusterSoundingOnSameNote(&a));
    allocator->AddCluster(&b, FakeAllocator::kHoldingNotSounding);
    allocator->AddCluster(&c, FakeAllocator::kHolding3);
    EXPECT_FALSE(allocator->IsAnotherClusterSoundingOnSameNote(&a)) << "state 5 does not sound";
    // Moving b from state 5 to a sounding one is the only change, and it turns the answer for both
    // a and b. c is on note 61 and stays alone, and no cluster counts itself.
    allocator->SetHoldingState(&b, FakeAllocator::kHolding4);
    EXPECT_TRUE(allocator->IsAnotherClusterSoundingOnSameNote(&a));
    EXPECT_TRUE(allocator->IsAnotherClusterSoundingOnSameNote(&b));
    EXPECT_FALSE(allocator->IsAnotherClusterSoundingOnSameNote(&c));
}

TEST_F(AllocatorTest, RetriggerQuickReleaseAndNotificationsAllocateNothing)
{
    AllocatedVoice voices[4] = {AllocatedVoice(&patch), AllocatedVoice(&patch), AllocatedVoice(&patch), AllocatedVoice(&patch)};
    FakeCluster cluster(60);
    Start(cluster, {&voices[0], &voices[1], &voices[2], &voices[3]});
    const std::uint8_t noteOn[3] = {0x91, 70, 80};
    const MidiMessage message(noteOn, 3);

    // The counter is read after the setup, so what the fixture, voices and message allocated is
    // left out and only the loop is measured.
    const std::uint64_t before = GetAllocationCount();
    for (int i = 0; i < 10000; ++i)
    {
        // i & 127 runs through all 128 notes, so the retriggers keep crossing from one note group
        // to another and exercise the moving of counts and links.
        allocator->RetriggerCluster(&cluster, 1, {static_cast<unsigned char>(i & 127), 64}, 100, false, false);
        // The result is ignored on purpose: neither an accepted nor a refused retrigger may
        // allocate.
        allocator->TryRetriggerCluster(&cluster, message);
        allocator->QuickReleaseAllVoicesForPatch(&patch);
        // The states are set back to 3 so that the next round again finds sounding voices to
        // quick-release, not ones already released.
        for (AllocatedVoice& voice : voices)
            voice.mState = 3;
        allocator->NotifySteal(&cluster);
        allocator->NotifyFree(&cluster);
        // The cluster was just stolen and freed, so it can be filed again. The voices are never
        // freed in the loop and stay attached to it.
        allocator->AddCluster(&cluster, FakeAllocator::kHolding0);
        allocator->SetHoldingState(&cluster, FakeAllocator::kHolding1);
    }
    EXPECT_EQ(GetAllocationCount(), before);
}
} // namespace
