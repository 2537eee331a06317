// Edits while the sub-rate thread is held, again and again, past its queue's time-out: type
// changes of tracks, deletions of sounding records and recalls of a modulator list, with every
// tick reading the tracks, the records and the list's members. The ordinary edits of a third
// thread give up on the held thread and stall the queue each time; what swaps or frees must still
// wait for the thread, and the stall must end once the thread runs again.
#include "ModulatorListTestSupport.h"
#include "../Support/EngineThreadsForEdits.h"
#include "../Support/WaitUntil.h"

#include "Bank/Performance.h"
#include "Bank/SoundingTrackData.h"
#include "Bank/Track.h"
#include "Engine/Context.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace Calliven::Testing
{
namespace
{
constexpr int kTimeoutMilliseconds = 20;
constexpr int kTracks = 2;
constexpr int kMembers = 6;

class HeldSubrateThreadTest : public ::testing::Test
{
protected:
    HeldSubrateThreadTest()
    {
        root.mPauseForEdits = true;
        root.AddChildObject(&patch);
        performance.mTracks.SetNumChildObjects(kTracks);
        for (int t = 0; t < kTracks; ++t)
            SetTrackType(t, TrackType::Instrument);
        List().CreateChildObjectsAt(0, kMembers, Object::InternalImmediate);
    }
    ~HeldSubrateThreadTest() override
    {
        context.StopThreads();
        context.SetSubrateTickHandler(nullptr);
        List().Deactivate();
        root.RemoveChildObject(root.GetIndexOfChildObject(&patch), 1, false);
    }

    CommonModulatorList& List() { return patch.GetModulatorList(); }
    SubrateTransactionFifo& Fifo() { return *context.GetSubrateTransactionFifo(); }

    void SetTrackType(int index, TrackType type)
    {
        performance.GetTrackHolder(index)->GetTypeParameter().SetValue(ParameterValue(int(type)),
                                                                       ServerObject::InternalImmediate);
    }

    /** The list's enabled members start their active period, between two ticks. */
    void ActivateMembers()
    {
        Fifo().AddTransactionAndWaitBetweenTicks([this] {
            List().SetActiveData(&data);
            for (int i = 0; i < List().GetNumChildObjects(); ++i)
            {
                DynamicCommonModulator& slot = patch.Slot(i);
                if (slot.GetSubRateParamsForModulator(nullptr) == nullptr && slot.IsEnabled()
                    && slot.IsActivationDelayComplete())
                {
                    slot.SetActivationState(3);
                    slot.CompleteActivation();
                }
            }
        });
    }

    /** Members of kinds that follow on from `first`. */
    static ModulatorListBase::Messages Kinds(int first, int count)
    {
        ModulatorListBase::Messages messages;
        for (int i = 0; i < count; ++i)
        {
            DynamicCommonModulator slot("Slot", nullptr);
            slot.GetTypeParameter().SetValue(ParameterValue((first + i) % kNumCommonModulatorTypes),
                                             Object::InternalImmediate);
            slot.Store(*messages.Add());
        }
        return messages;
    }

    /** What a tick reads: the list's members as routings do, each track's performance, and each
        held record with its track and the record its program hands out. */
    std::int64_t ReadAsTheTick()
    {
        std::int64_t sum = 0;
        List().ProcessSubRate();
        if (patch.mPauseLevel.load() == 0)
            for (int member = 0; member < kMembers; ++member)
                if (ModulationSource* source = patch.GetModulationSourceInContext(586 + 4 * member))
                    sum += source->HasValidValue(&data) ? 1 : 0;
        for (int t = 0; t < kTracks; ++t)
            if (const Track* track = performance.GetTrackHolder(t)->GetObject())
                sum += track->GetPerformance() != nullptr ? 1 : 0;
        for (const auto& slot : held)
            if (const SoundingInstrumentTrackData* record = slot.load(std::memory_order_acquire))
            {
                sum += record->GetUnisonAndChordInfo().mNumUnisonVoices + record->GetVdqPerformanceIndex();
                if (const InstrumentTrack* track = record->GetInstrumentTrack())
                    if (const PatchSoundingTrackData* bound = track->mProgram.GetSoundingTrackData())
                        sum += bound->GetNumSoundingVoices();
            }
        return sum;
    }

    Context context{kTimeoutMilliseconds};
    TestContextRoot root{context, "Root"};
    ListTestPatch patch{context, &root};
    TestVoiceVector data{&context};
    Performance performance{"Performance", &context};
    std::array<std::atomic<SoundingInstrumentTrackData*>, kTracks> held{};
    std::atomic<std::int64_t> mSink{0};
    std::atomic<std::uint32_t> mTicks{0};
    std::atomic<int> mHolds{0};
    std::atomic<int> mHoldsThatStalled{0};
    std::atomic<bool> mHolding{true};
};

// Every 48th tick holds the sub-rate thread until an ordinary edit has given up on it (or ten
// time-outs have passed). Meanwhile one thread changes track types and deletes records, another
// recalls the list. Before the frees waited for the thread whatever the time-out, the first stall
// let the type change free a track, the record deletion its voices and the recall its members
// beside a tick that read them (ThreadSanitizer: races with the frees; ASan: use after free).
TEST_F(HeldSubrateThreadTest, SwapsAndFreesWaitForAHeldSubrateThreadAndTheStallEndsWithTheHold)
{
    // What the tick uses lives in the fixture, whose destructor stops the threads first.
    std::atomic<std::uint32_t>& ticks = mTicks;
    std::atomic<int>& holds = mHolds;
    std::atomic<int>& holdsThatStalled = mHoldsThatStalled;
    context.SetSubrateTickHandler([this, &ticks, &holds, &holdsThatStalled] {
        mSink.fetch_add(ReadAsTheTick(), std::memory_order_relaxed);
        if (ticks.fetch_add(1, std::memory_order_relaxed) % 48 != 47 || !mHolding.load())
            return;
        holds.fetch_add(1);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(10 * kTimeoutMilliseconds);
        while (!Fifo().IsStalled() && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        if (Fifo().IsStalled())
            holdsThatStalled.fetch_add(1);
    });
    context.StartThreads();
    ActivateMembers();

    constexpr int kRounds = 24;
    std::atomic<bool> editsDone{false};
    std::thread tracks([&] {
        for (int round = 0; round < kRounds; ++round)
        {
            std::array<SoundingInstrumentTrackData*, kTracks> records{};
            for (int t = 0; t < kTracks; ++t)
            {
                auto* track = dynamic_cast<InstrumentTrack*>(performance.GetTrackHolder(t)->GetObject());
                records[std::size_t(t)] = new SoundingInstrumentTrackData(&context, *track);
                records[std::size_t(t)]->SetNumSoundingVoices(1);
                track->SetSoundingTrackData(records[std::size_t(t)]);
                held[std::size_t(t)].store(records[std::size_t(t)], std::memory_order_release);
            }
            // Tracks first in even rounds (the records still point at them), records first in
            // odd ones; the voice side lets go of a record just before it is deleted.
            if (round % 2 == 0)
                for (int t = 0; t < kTracks; ++t)
                    SetTrackType(t, round % 4 == 0 ? TrackType::Off : TrackType::Audio);
            for (int t = 0; t < kTracks; ++t)
            {
                held[std::size_t(t)].store(nullptr, std::memory_order_release);
                delete records[std::size_t(t)];
            }
            for (int t = 0; t < kTracks; ++t)
                SetTrackType(t, TrackType::Instrument);
        }
    });
    std::thread recalls([&] {
        for (int round = 0; round < kRounds; ++round)
        {
            List().Recall(Kinds(round, round % 2 == 0 ? kMembers - 2 : kMembers));
            ActivateMembers();
        }
    });
    std::atomic<int> ordinaryEdits{0};
    std::thread ordinary([&] {
        while (!editsDone.load())
        {
            Fifo().AddTransactionAndWaitForCompletion([] {});
            ordinaryEdits.fetch_add(1);
        }
    });
    tracks.join();
    recalls.join();
    editsDone = true;
    ordinary.join();

    // No more holds, and edits as patient as any run needs: two whole ticks after the last
    // edit the thread runs again, and answers again.
    mHolding = false;
    Fifo().SetTimeoutMilliseconds(kPatientSubrateTimeoutMilliseconds);
    const std::uint32_t after = ticks.load();
    ASSERT_TRUE(WaitUntil([&] { return ticks.load() - after >= 2; }));
    EXPECT_FALSE(Fifo().IsStalled()) << "the stall outlived the hold";
    bool ranOnSubrateThread = false;
    Fifo().AddTransactionAndWaitForCompletion([&] { ranOnSubrateThread = context.IsSubrateThread(); });
    EXPECT_TRUE(ranOnSubrateThread);
    EXPECT_GT(holdsThatStalled.load(), 0) << "no hold outlasted the time-out: " << holds.load() << " holds";
    EXPECT_EQ(List().GetNumChildObjects(), kMembers);
    EXPECT_GT(ordinaryEdits.load(), 0);
}
} // namespace
} // namespace Calliven::Testing
