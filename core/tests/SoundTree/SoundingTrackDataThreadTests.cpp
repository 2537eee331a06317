// Sounding records and their tracks with the engine threads running: the edit thread binds
// records to instrument tracks, replaces them (the replaced record rings on as a dying sound of
// the same track), deletes tracks by type changes and deletes records, while every sub-rate tick
// reads the records the voice side holds, their tracks and the record each track's program
// hands its patches.
#include "../Support/EngineThreadsForEdits.h"
#include "../Support/WaitUntil.h"
#include "Bank/Performance.h"
#include "Bank/SoundingTrackData.h"
#include "Bank/Track.h"
#include "Engine/Context.h"
#include "Engine/DelayedActivationBase.h"
#include "Engine/SystemCost.h"
#include "SubRate/Streaming/StreamingManager.h"
#include "Voice/VoicePool.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

using namespace Calliven;

namespace
{
constexpr int kTracks = 2;
constexpr int kRecordsPerTrack = 2;

class SoundingTrackDataThreadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        mPerformance.mTracks.SetNumChildObjects(kTracks);
        for (int i = 0; i < kTracks; ++i)
            SetTrackType(i, TrackType::Instrument);
    }

    void TearDown() override
    {
        mContext.StopThreads();
        mContext.SetSubrateTickHandler(nullptr);
    }

    void SetTrackType(int index, TrackType type)
    {
        mPerformance.GetTrackHolder(index)->GetTypeParameter().SetValue(ParameterValue(int(type)),
                                                                        ServerObject::InternalImmediate);
    }

    InstrumentTrack* GetInstrumentTrack(int index)
    {
        return dynamic_cast<InstrumentTrack*>(mPerformance.GetTrackHolder(index)->GetObject());
    }

    /** Blocks the calling (edit) thread until the sub-rate thread has begun two more ticks, so
        at least one whole tick read what the edit side has published. False after the limit. */
    bool WaitForTwoTicks()
    {
        const std::uint32_t start = mContext.GetSubrateTickCount();
        const auto deadline = std::chrono::steady_clock::now() + Calliven::Testing::PatientWaitLimit();
        while (mContext.GetSubrateTickCount() - start < 2)
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::yield();
        }
        return true;
    }

    /** What the voice side reads of every record it holds on each tick: the record, its track
        and the record the track's program hands its patches. */
    std::int64_t ReadRecordsAsTheVoiceSide()
    {
        std::int64_t sum = 0;
        for (const auto& slot : mHeld)
        {
            const SoundingInstrumentTrackData* record = slot.load(std::memory_order_acquire);
            if (record == nullptr)
                continue;
            sum += record->GetAllocatedCost().mFixedSynthesisCost + record->GetHeldPatchSlots();
            sum += record->GetUnisonAndChordInfo().mNumUnisonVoices + int(record->GetStealingPriority());
            sum += record->GetVdqPerformanceIndex() + record->GetNumSoundingVoices();
            if (const InstrumentTrack* track = record->GetInstrumentTrack())
                if (const PatchSoundingTrackData* bound = track->mProgram.GetSoundingTrackData())
                    sum += bound->GetNumSoundingVoices() + bound->GetVdqPerformanceIndex();
        }
        return sum;
    }

    Context mContext;
    Performance mPerformance{"Performance", &mContext};
    /** The records the voice side holds (a dying record stays here after its track lets go). */
    std::array<std::atomic<SoundingInstrumentTrackData*>, kTracks * kRecordsPerTrack> mHeld{};
};

// Each round binds two records per track in turn (the first one replaced while it rings on),
// then deletes either the tracks (type changes) or the bound records first, then the rest. A
// track deleted while records still point at it must leave every one of them, and nothing may
// be freed while a tick still reads it. A replaced record left pointing at its deleted track, a
// record or track freed under a running tick (ASan: use after free) or a record handed to the
// program through a plain pointer (ThreadSanitizer: a race) fail here.
TEST_F(SoundingTrackDataThreadTest, ATrackDeletedWhileItsRecordsAreReadOnTheTickLeavesEveryRecord)
{
    std::atomic<std::int64_t> sink{0};
    std::atomic<int> ticks{0};
    mContext.SetSubrateTickHandler([&] {
        sink.fetch_add(ReadRecordsAsTheVoiceSide(), std::memory_order_relaxed);
        ticks.fetch_add(1, std::memory_order_relaxed);
    });
    Calliven::Testing::StartThreadsForEdits(mContext);

    constexpr int kRounds = 60;
    std::atomic<int> roundsDone{0};
    std::atomic<int> stillPointing{0};
    std::atomic<int> tickWaitsMissed{0};
    std::atomic<bool> finished{false};
    // The whole run is one task of the edit thread, as the engine's edits are.
    mContext.GetEditTransactionFifo()->AddWriteTransaction(nullptr, [&] {
        for (int round = 0; round < kRounds; ++round)
        {
            const bool tracksFirst = round % 2 == 0;
            std::array<SoundingInstrumentTrackData*, kTracks * kRecordsPerTrack> records{};
            for (int t = 0; t < kTracks; ++t)
            {
                InstrumentTrack* track = GetInstrumentTrack(t);
                for (int r = 0; r < kRecordsPerTrack; ++r)
                {
                    auto* record = new SoundingInstrumentTrackData(&mContext, *track);
                    record->SetNumSoundingVoices(r + 1);
                    track->SetSoundingTrackData(record);
                    records[std::size_t(t * kRecordsPerTrack + r)] = record;
                    mHeld[std::size_t(t * kRecordsPerTrack + r)].store(record, std::memory_order_release);
                }
            }
            if (!WaitForTwoTicks())
                ++tickWaitsMissed;

            if (tracksFirst)
            {
                for (int t = 0; t < kTracks; ++t)
                    SetTrackType(t, TrackType::Off);
                for (const SoundingInstrumentTrackData* record : records)
                    if (record->GetTrack() != nullptr)
                        ++stillPointing;
            }
            else
            {
                // The bound (last) record of each track goes first; the dying one stays held.
                for (int t = 0; t < kTracks; ++t)
                {
                    const std::size_t bound = std::size_t(t * kRecordsPerTrack + kRecordsPerTrack - 1);
                    mHeld[bound].store(nullptr, std::memory_order_release);
                    delete records[bound];
                    records[bound] = nullptr;
                    if (GetInstrumentTrack(t)->GetSoundingTrackData() != nullptr ||
                        GetInstrumentTrack(t)->mProgram.GetSoundingTrackData() != nullptr)
                        ++stillPointing;
                }
                for (int t = 0; t < kTracks; ++t)
                    SetTrackType(t, TrackType::Off);
            }
            // The held records of no track are read again before they go.
            if (!WaitForTwoTicks())
                ++tickWaitsMissed;
            for (std::size_t i = 0; i < records.size(); ++i)
            {
                mHeld[i].store(nullptr, std::memory_order_release);
                delete records[i];
            }
            for (int t = 0; t < kTracks; ++t)
                SetTrackType(t, TrackType::Instrument);
            ++roundsDone;
        }
        finished = true;
    });

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60 * PELVANA_TEST_TIME_FACTOR);
    while (!finished.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    if (!finished.load())
    {
        ADD_FAILURE() << "the edit thread ran " << roundsDone.load() << " of " << kRounds << " rounds: a deadlock";
        std::abort(); // the edit thread's task still refers to this frame
    }
    mContext.StopThreads();
    EXPECT_EQ(stillPointing.load(), 0) << "records still pointing at a deleted track, or a deleted record still bound";
    EXPECT_EQ(tickWaitsMissed.load(), 0);
    EXPECT_GT(ticks.load(), 4 * kRounds);
}
// A type change builds the holder's new track and hands it to the tick with the swap; a tick
// that reaches it there asks it for its performance, as the track's sounding record does. The
// track must know its holder by then: one that learns it only after the swap answers no
// performance to the tick (and ThreadSanitizer sees the holder written beside the read).
TEST_F(SoundingTrackDataThreadTest, ANewTrackKnowsItsPerformanceWhenATickFirstReachesIt)
{
    std::atomic<int> reached{0};
    std::atomic<int> withoutPerformance{0};
    mContext.SetSubrateTickHandler([&] {
        for (int t = 0; t < kTracks; ++t)
            if (const Track* track = mPerformance.GetTrackHolder(t)->GetObject())
            {
                reached.fetch_add(1, std::memory_order_relaxed);
                if (track->GetPerformance() != &mPerformance)
                    withoutPerformance.fetch_add(1, std::memory_order_relaxed);
            }
    });
    Calliven::Testing::StartThreadsForEdits(mContext);
    const TrackType kinds[] = {TrackType::Audio, TrackType::Aux, TrackType::Off, TrackType::Instrument};
    for (int change = 0; change < 24; ++change)
        SetTrackType(change % kTracks, kinds[(change / kTracks) % 4]);
    mContext.StopThreads();
    EXPECT_GT(reached.load(), 0);
    EXPECT_EQ(withoutPerformance.load(), 0) << "a tick reached a track that did not know its holder yet";
}

// The engine stops while a tick reads a track, and the edit thread deletes the track meanwhile
// (a type change), before StopThreads has ended the sub-rate thread. The deletion must still
// wait for that last tick. A stop that lets the sub-rate queue run its tasks in their callers
// while the thread still ticks frees the track under it (ASan: use after free;
// ThreadSanitizer: a race with the free). The tick holds on until the deletion has returned or
// is queued behind it.
TEST_F(SoundingTrackDataThreadTest, ATrackDeletedWhileTheEngineStopsOutlivesTheLastTick)
{
    InstrumentTrack* track = GetInstrumentTrack(0);
    auto* record = new SoundingInstrumentTrackData(&mContext, *track);
    track->SetSoundingTrackData(record);
    SubrateTransactionFifo& fifo = *mContext.GetSubrateTransactionFifo();
    const auto deadline = std::chrono::steady_clock::now() + Calliven::Testing::PatientWaitLimit();
    auto late = [&] { return std::chrono::steady_clock::now() > deadline; };

    std::atomic<bool> armed{false};
    std::atomic<bool> loaded{false};
    std::atomic<bool> deleterStarted{false};
    std::atomic<bool> deleted{false};
    std::atomic<bool> timedOut{false};
    std::atomic<std::int64_t> sink{0};
    mContext.SetSubrateTickHandler([&] {
        if (!armed.exchange(false))
            return;
        const InstrumentTrack* seen = record->GetInstrumentTrack();
        if (seen == nullptr)
            return;
        loaded = true;
        while (!deleted.load() && fifo.GetNumQueuedTransactions() == 0)
            if (late())
            {
                timedOut = true;
                break;
            }
            else
                std::this_thread::yield();
        sink.fetch_add(seen->mProgram.GetNumPatches() + (seen->GetPerformance() != nullptr ? 1 : 0));
    });
    Calliven::Testing::StartThreadsForEdits(mContext);
    armed = true;
    while (!loaded.load() && !late())
        std::this_thread::yield();
    if (!loaded.load())
    {
        ADD_FAILURE() << "no tick read the track";
        mContext.StopThreads(); // the tick handler refers to this frame
        delete record;
        return;
    }

    mContext.GetEditTransactionFifo()->AddWriteTransaction(nullptr, [&] {
        deleterStarted = true;
        while (!fifo.IsShuttingDown() && !mContext.IsSubrateThreadStopping())
            if (late())
            {
                timedOut = true;
                break;
            }
            else
                std::this_thread::yield();
        SetTrackType(0, TrackType::Off);
        deleted = true;
    });
    while (!deleterStarted.load() && !late())
        std::this_thread::yield();
    if (!deleterStarted.load())
    {
        ADD_FAILURE() << "the edit thread did not run the deletion";
        std::abort(); // its queued task refers to this frame
    }
    mContext.StopThreads();

    EXPECT_TRUE(deleted.load());
    EXPECT_FALSE(timedOut.load()) << "a deadlock between the stop, the tick and the deletion";
    EXPECT_EQ(record->GetTrack(), nullptr) << "the deleted track's record still points at it";
    delete record;
}

/** The voice pool's running figures, its cost budget's and streaming's, as text. */
std::string PoolFigures(Context& context)
{
    VoicePool& pool = context.GetVoicePool();
    const SystemCost& cost = context.GetSystemCost();
    const StreamingManager& streaming = context.GetStreamingManager();
    const std::pair<const char*, long long> figures[] = {
        {"cost", cost.GetVoiceCostAllocated()},
        {"stolen", cost.GetVoiceCostBeingStolen()},
        {"vectors", pool.GetNumVectorsInUse()},
        {"emptying", pool.GetNumVectorsBeingFreed()},
        {"free vectors", pool.GetFreeVectors().GetCount()},
        {"free voices", pool.GetVoices(VoicePool::kFree).GetCount()},
        {"free clusters", pool.GetClusters(VoicePool::kFree).GetCount()},
        {"equivalent", pool.GetNumEquivalentVoices()},
        {"pending", pool.GetNumPendingVoices()},
        {"buffers held", streaming.GetNumBuffersHeldByVoices()},
        {"buffers being freed", streaming.GetNumBuffersBeingFreed()},
    };
    std::string text;
    for (const auto& [name, value] : figures)
        text += std::string(text.empty() ? "" : " ") + name + " " + std::to_string(value);
    return text;
}

class RecordDeletionTest : public SoundingTrackDataThreadTest, public ::testing::WithParamInterface<bool>
{
};

// A record deleted while its allocator still has clusters sounding, being stolen, not yet
// started and without voices, with the ticks reading every used cluster's allocator and track
// data as the stealing policy does; with the engine running (the voices go on the sub-rate
// thread) or stopped first (they go in the deleting thread). The record must free them before
// it goes: clusters left pointing at the freed allocator are read by the next tick (ASan: use
// after free) and leave the pool's figures short of their start.
TEST_P(RecordDeletionTest, ARecordDeletedWhileItsVoicesSoundLeavesNoneOfThemInThePool)
{
    const bool stopFirst = GetParam();
    InstrumentTrack* track = GetInstrumentTrack(0);
    track->mProgram.mPatches.SetNumChildObjects(1);
    ProgramPatchBase* patch = track->mProgram.GetPatch(0);
    const std::string start = PoolFigures(mContext);
    auto* record = new SoundingInstrumentTrackData(&mContext, *track);
    track->SetSoundingTrackData(record);
    TimbreVoiceAllocator* allocator = &record->GetVoiceAllocator();
    VoicePool& pool = mContext.GetVoicePool();

    std::atomic<int> clustersSeen{0};
    std::atomic<std::int64_t> sink{0};
    mContext.SetSubrateTickHandler([&] {
        int seen = 0;
        float level = 0.0f;
        for (VoicePool::Usage usage : {VoicePool::kInUse, VoicePool::kBeingStolen})
            for (auto* link = pool.GetClusters(usage).GetHead(); link != nullptr; link = link->GetNext())
                if (const TimbreVoiceAllocator* owner = link->GetObject()->GetAllocator())
                {
                    ++seen;
                    level += owner->GetTrackData()->GetLevelFactor();
                    sink.fetch_add(owner->GetNumVoices() + owner->GetLowestSoundingNote(),
                                   std::memory_order_relaxed);
                }
        sink.fetch_add(std::int64_t(level), std::memory_order_relaxed);
        clustersSeen.store(seen, std::memory_order_release);
    });
    Calliven::Testing::StartThreadsForEdits(mContext);

    // The allocation path, on the sub-rate thread: clusters of two voices on notes 60..65, the
    // last one's voices never started; two of them stolen, and one cluster without voices.
    constexpr int kClusters = 6;
    bool onSubrateThread = false;
    mContext.GetSubrateTransactionFifo()->AddTransactionAndWaitForCompletion([&] {
        onSubrateThread = mContext.IsSubrateThread();
        VoiceCluster* clusters[kClusters] = {};
        for (int c = 0; c < kClusters; ++c)
        {
            const MidiMessage noteOn(MidiMessage::NoteOn, 1, 60 + c, 100);
            clusters[c] = pool.AllocateCluster(allocator, noteOn);
            ASSERT_NE(clusters[c], nullptr);
            for (int v = 0; v < 2; ++v)
            {
                VoiceInitialState* initial = mContext.GetVoiceInitialStatePool().Take();
                ASSERT_NE(initial, nullptr);
                initial->mVoiceCost = 10;
                initial->mNoteOn = noteOn;
                initial->mSecondNoteOn = noteOn;
                Voice* voice = pool.AllocateVoice(clusters[c], patch, initial);
                ASSERT_NE(voice, nullptr);
                if (c == kClusters - 1)
                    continue;
                voice->Retrigger(noteOn, noteOn, ProgramUnisonAndChordInfo(), false, false);
                pool.NotifyVoiceStarted(voice);
            }
            allocator->AddCluster(clusters[c], TimbreVoiceAllocator::kHolding0);
        }
        for (int c : {1, 3})
        {
            VoiceStealingContext request;
            pool.Steal(request, clusters[c]);
        }
        ASSERT_NE(pool.AllocateCluster(allocator, MidiMessage(MidiMessage::NoteOn, 1, 70, 100)), nullptr);
    });
    ASSERT_TRUE(onSubrateThread) << "the allocation did not run on the sub-rate thread";
    ASSERT_EQ(allocator->GetNumVoices(), 2 * kClusters);
    ASSERT_EQ(pool.GetClusters(VoicePool::kBeingStolen).GetCount(), 2);
    ASSERT_TRUE(WaitForTwoTicks());
    EXPECT_EQ(clustersSeen.load(std::memory_order_acquire), kClusters + 1);

    if (stopFirst)
        mContext.StopThreads();
    delete record;
    if (!stopFirst)
    {
        // Every tick after the deletion walks the pool's used clusters again.
        ASSERT_TRUE(WaitForTwoTicks());
        EXPECT_EQ(clustersSeen.load(std::memory_order_acquire), 0)
            << "clusters of the deleted record's allocator";
        mContext.StopThreads();
    }
    mContext.SetSubrateTickHandler(nullptr);
    EXPECT_EQ(PoolFigures(mContext), start);
    EXPECT_EQ(track->mProgram.GetSoundingTrackData(), nullptr);
    for (int c = 0; c < pool.GetNumVoices(); ++c)
        EXPECT_EQ(pool.GetCluster(c)->GetAllocator(), nullptr)
            << "cluster " << c << " still leads to the allocator";
}

// A record deleted while another thread reserves more fixed cost than the budget holds, under
// the real-time allocation mutex, so that every reservation runs the pool's stealing over the
// record's clusters: the voices the record frees and those the reservations steal are the same
// pool lists and cost figures, so the two must not interleave (TSan: a data race), and the
// figures return to their start once both are done.
TEST_F(SoundingTrackDataThreadTest, ARecordDeletedWhileAReservationStealsFromThePoolFreesItsVoicesAlone)
{
    InstrumentTrack* track = GetInstrumentTrack(0);
    track->mProgram.mPatches.SetNumChildObjects(1);
    ProgramPatchBase* patch = track->mProgram.GetPatch(0);
    const std::string start = PoolFigures(mContext);
    auto* record = new SoundingInstrumentTrackData(&mContext, *track);
    TimbreVoiceAllocator* allocator = &record->GetVoiceAllocator();
    VoicePool& pool = mContext.GetVoicePool();
    Calliven::Testing::StartThreadsForEdits(mContext);

    constexpr int kClusters = 8;
    mContext.GetSubrateTransactionFifo()->AddTransactionAndWaitForCompletion([&] {
        for (int c = 0; c < kClusters; ++c)
        {
            const MidiMessage noteOn(MidiMessage::NoteOn, 1, 60 + c, 100);
            VoiceCluster* cluster = pool.AllocateCluster(allocator, noteOn);
            VoiceInitialState* initial = mContext.GetVoiceInitialStatePool().Take();
            ASSERT_TRUE(cluster != nullptr && initial != nullptr);
            initial->mVoiceCost = 10;
            initial->mNoteOn = noteOn;
            initial->mSecondNoteOn = noteOn;
            Voice* voice = pool.AllocateVoice(cluster, patch, initial);
            ASSERT_NE(voice, nullptr);
            voice->Retrigger(noteOn, noteOn, ProgramUnisonAndChordInfo(), false, false);
            pool.NotifyVoiceStarted(voice);
            allocator->AddCluster(cluster, TimbreVoiceAllocator::kHolding0);
        }
    });
    ASSERT_EQ(allocator->GetNumVoices(), kClusters);

    std::atomic<bool> stop{false};
    std::atomic<int> reservations{0};
    std::thread reserver([&] {
        SystemCost& cost = mContext.GetSystemCost();
        const int overBudget = cost.GetTotalCostCapacity() + 1000;
        while (!stop.load(std::memory_order_acquire))
        {
            {
                std::lock_guard<std::recursive_mutex> lock(
                    DelayedActivationBase::sRealTimeResourceAllocationMutex);
                cost.ReserveFixedSynthesisCost(overBudget, true, nullptr, "test");
                cost.CancelFixedSynthesisCostReservation(overBudget, "test");
            }
            reservations.fetch_add(1, std::memory_order_release);
            // The deleting thread takes the mutex between two reservations.
            std::this_thread::yield();
        }
    });
    const auto deadline =
        std::chrono::steady_clock::now() + Calliven::Testing::PatientWaitLimit();
    while (reservations.load(std::memory_order_acquire) < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    const int before = reservations.load(std::memory_order_acquire);
    delete record;
    // The reservations go on after the deletion, over clusters that no longer lead to it.
    while (reservations.load(std::memory_order_acquire) < before + 2 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    stop.store(true, std::memory_order_release);
    reserver.join();
    EXPECT_GE(reservations.load(), before + 2) << "the reservations stopped";
    mContext.StopThreads();

    EXPECT_EQ(PoolFigures(mContext), start);
    for (int c = 0; c < pool.GetNumVoices(); ++c)
        EXPECT_EQ(pool.GetCluster(c)->GetAllocator(), nullptr)
            << "cluster " << c << " still leads to the allocator";
}

// A record deleted while a sub-rate task waits for the real-time allocation mutex (as an
// activation or a steal of dying sounds takes it on the sub-rate thread). The deletion's task is
// queued behind that task; a deletion that held the mutex while it waited for its own task would
// keep both waiting until the queue gave up on the sub-rate thread, and stall it.
TEST_F(SoundingTrackDataThreadTest, ARecordDeletedWhileASubrateTaskWaitsForTheAllocationMutexStallsNothing)
{
    InstrumentTrack* track = GetInstrumentTrack(0);
    auto* record = new SoundingInstrumentTrackData(&mContext, *track);
    track->SetSoundingTrackData(record);
    SubrateTransactionFifo& fifo = *mContext.GetSubrateTransactionFifo();
    Testing::StartThreadsForEdits(mContext);
    // Long enough for any scheduler, short enough that a stall shows within the test.
    fifo.SetTimeoutMilliseconds(1000 * PELVANA_TEST_TIME_FACTOR);

    std::atomic<bool> deleting{false};
    std::atomic<bool> taskStarted{false};
    std::atomic<bool> tookTheMutex{false};
    std::thread activation([&] {
        fifo.AddTransactionAndWaitForCompletion([&] {
            taskStarted = true;
            // Until the deletion has queued its own task behind this one.
            Testing::WaitUntil([&] { return deleting.load() && fifo.GetNumQueuedTransactions() > 0; });
            // Waited for without a lock that never ends, so that a deadlock shows as a failure.
            auto& mutex = DelayedActivationBase::sRealTimeResourceAllocationMutex;
            tookTheMutex = Testing::WaitUntil([&] { return mutex.try_lock(); },
                                              Testing::PatientWaitLimit());
            if (tookTheMutex)
                mutex.unlock();
        });
    });
    ASSERT_TRUE(Testing::WaitUntil([&] { return taskStarted.load(); }));
    deleting = true;
    delete record;
    activation.join();
    EXPECT_TRUE(tookTheMutex.load()) << "the deletion held the mutex while it waited for the sub-rate thread";
    EXPECT_FALSE(fifo.IsStalled()) << "the deletion held the mutex the sub-rate task waited for";
    EXPECT_EQ(track->GetSoundingTrackData(), nullptr);
    Testing::StopThreadsForEdits(mContext);
}

INSTANTIATE_TEST_SUITE_P(Engine, RecordDeletionTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info)
                         { return info.param ? "Stopped" : "Running"; });
} // namespace
