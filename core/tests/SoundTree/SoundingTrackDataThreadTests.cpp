// Sounding records and their tracks with the engine threads running: the edit thread binds
// records to instrument tracks, replaces them (the replaced record rings on as a dying sound of
// the same track), deletes tracks by type changes and deletes records, while every sub-rate tick
// reads the records the voice side holds, their tracks and the record each track's program
// hands its patches.
#include "Bank/Performance.h"
#include "Bank/SoundingTrackData.h"
#include "Bank/Track.h"
#include "Engine/Context.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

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
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10 * PELVANA_TEST_TIME_FACTOR);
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
    mContext.StartThreads();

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
    mContext.StartThreads();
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30 * PELVANA_TEST_TIME_FACTOR);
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
    mContext.StartThreads();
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
} // namespace
