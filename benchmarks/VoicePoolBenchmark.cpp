// The voice pool's stealing policy in its worst case: 96 single-voice clusters over two tracks
// in mixed holding states (a real Context, real allocators, "Off" patches reporting a level),
// and a request to free one voice vector. Beside it, a straightforward policy that estimates
// every cluster once and sorts them all by bucket, pass, estimate and age, then steals in that
// order. Both steal the same clusters; rebuilding the clusters is not timed. A third run frees
// all 96 voices. run-benchmarks.sh prints the ratio, the policy as a share of one 1.333 ms
// sub-rate tick and the cost of freeing per voice. Apart from those, a long soak of random
// note-ons, note-offs and steals over four seeds, with modulator slots on the same context
// ticking and changing type, reports the seeds whose books did not balance or whose slots
// output something that is no number.
#include "Engine/DelayedActivationBase.h"
#include "MeasureAllocations.h"
#include "ModulatorSlotChurn.h"
#include "PoolPatches.h"
#include "SubRate/VoiceModels/VoiceModelManager.h"
#include "SubRate/VoiceModels/VoiceModelOff.h"
#include "Voice/VoicePool.h"
#include "VoiceModelTestKit.h"
#include "VoicePoolSoak.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <string>

using namespace Calliven;
using Calliven::Testing::LevelPatch;

namespace
{
struct Engine
{
    Engine()
    {
        mTracks[1].mPriority = true;
        for (int v = 0; v < kNumVoiceVectors; ++v)
            Pool().GetVector(v)->SetDynamicVoiceDsp(&mLevels[static_cast<std::size_t>(v)]);
    }

    VoicePool& Pool() { return mContext.GetVoicePool(); }

    /** 96 clusters of one started voice each, states 0..5 mixed, a few young or first to steal. */
    void Fill()
    {
        for (int i = 0; i < kNumVoices; ++i)
        {
            const int track = i % 2;
            mContext.SetTimeStamp(static_cast<std::uint32_t>(i * 31));
            const MidiMessage noteOn(MidiMessage::NoteOn, 1, 20 + i, 100);
            VoiceCluster* cluster = Pool().AllocateCluster(mAllocators[static_cast<std::size_t>(track)].get(), noteOn);
            cluster->SetYoungProtected(i % 5 == 0);
            cluster->SetFirstToSteal(i == 50);
            VoiceInitialState* record = mContext.GetVoiceInitialStatePool().Take();
            record->mVoiceCost = 10;
            Voice* voice = Pool().AllocateVoice(cluster, mPatches[static_cast<std::size_t>(track)].get(), record);
            voice->Retrigger(noteOn, noteOn, cluster->GetUnisonAndChordInfo(), false, false);
            Pool().NotifyVoiceStarted(voice);
            mLevels[static_cast<std::size_t>(i / 4)].mValues[i % 16][voice->GetLane()] = 0.05f + 0.9f * float((i * 37) % 97) / 97.0f;
            mAllocators[static_cast<std::size_t>(track)]->AddCluster(
                cluster, static_cast<TimbreVoiceAllocator::ClusterHoldingState>((i * 7) % 6));
        }
        mContext.SetTimeStamp(4000);
    }

    void FreeAll()
    {
        while (auto* link = Pool().GetVoices(VoicePool::kBeingStolen).GetHead())
            Pool().Free(link->GetObject(), false);
        while (auto* link = Pool().GetVoices(VoicePool::kInUse).GetHead())
            Pool().Free(link->GetObject(), false);
    }

    VoiceStealingContext Request() const
    {
        VoiceStealingContext request;
        request.mMessage = MidiMessage(MidiMessage::NoteOn, 1, 64, 100);
        request.mVectorsToFree = 1;
        return request;
    }

    Context mContext;
    Testing::FakeProgram mProgram{mContext};
    std::array<std::unique_ptr<LevelPatch>, 2> mPatches{std::make_unique<LevelPatch>(&mProgram, 0),
                                                        std::make_unique<LevelPatch>(&mProgram, 1)};
    std::array<Testing::TrackData, 2> mTracks;
    std::array<std::unique_ptr<TimbreVoiceAllocator>, 2> mAllocators{
        std::make_unique<TimbreVoiceAllocator>(&mContext.GetVoicePool(), &mTracks[0], 2),
        std::make_unique<TimbreVoiceAllocator>(&mContext.GetVoicePool(), &mTracks[1], 2)};
    std::array<VoiceDspLevels, kNumVoiceVectors> mLevels{};
};

Engine& TheEngine()
{
    static Engine engine;
    return engine;
}

/** The pass a straightforward policy gives a cluster (0..3) and its weight there. */
std::pair<int, int> PassOf(const VoiceCluster& cluster, std::uint32_t now)
{
    if (cluster.IsFirstToSteal())
        return {0, 0};
    const TimbreVoiceAllocator* allocator = cluster.GetAllocator();
    const int state = allocator->GetHoldingState(const_cast<VoiceCluster*>(&cluster));
    const bool young = cluster.IsYoungProtected();
    const bool stillYoung = young && now - cluster.GetStartStamp() <= VoiceCluster::kYoungProtectionTicks;
    const bool lowest = cluster.GetNoteOn().GetNoteNumber() == allocator->GetLowestSoundingNote() &&
                        !allocator->IsAnotherClusterSoundingOnSameNote(&cluster);
    const bool held = state >= 1 && state <= 3;
    if (state == 5)
        return {1, 0};
    if (state == 4)
        return stillYoung ? std::pair<int, int>{2, 0} : std::pair<int, int>{1, 1};
    if (held && (young ? !stillYoung : !lowest))
        return {1, 2};
    if (state == 0 && (young || !lowest))
        return {2, 4};
    if (held && young)
        return {2, 0};
    return {3, 0};
}

struct Ranked
{
    VoiceCluster* mCluster;
    int mBucket;
    int mPass;
};

void StraightforwardSteal(Engine& engine, VoiceStealingContext& request)
{
    const std::uint32_t now = engine.mContext.GetTimeStamp();
    std::array<Ranked, kNumVoices> ranked;
    int count = 0;
    for (auto* link = engine.Pool().GetClusters(VoicePool::kInUse).GetHead(); link != nullptr && count < kNumVoices;
         link = link->GetNext())
    {
        VoiceCluster* cluster = link->GetObject();
        const auto [pass, weight] = PassOf(*cluster, now);
        cluster->PrepareLevelEstimateForStealingSort(weight, request.mRequestingAllocator,
                                                     request.mMessage.GetNoteNumber());
        ranked[static_cast<std::size_t>(count++)] = {cluster, cluster->GetAllocator()->GetStealingPriority() ? 1 : 0, pass};
    }
    std::sort(ranked.begin(), ranked.begin() + count, [](const Ranked& a, const Ranked& b) {
        if (a.mBucket != b.mBucket)
            return a.mBucket < b.mBucket;
        if (a.mPass != b.mPass)
            return a.mPass < b.mPass;
        return VoiceCluster::CompareLevelEstimates(a.mCluster, b.mCluster);
    });
    for (int i = 0; i < count && !request.IsStealingComplete(); ++i)
        engine.Pool().Steal(request, ranked[static_cast<std::size_t>(i)].mCluster);
}

template <typename Policy>
void RunSteal(benchmark::State& state, Policy policy)
{
    Engine& engine = TheEngine();
    const std::uint64_t before = Calliven::Testing::GetAllocationCount();
    std::uint64_t during = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        engine.FreeAll();
        engine.Fill();
        VoiceStealingContext request = engine.Request();
        const std::uint64_t start = Calliven::Testing::GetAllocationCount();
        state.ResumeTiming();
        policy(engine, request);
        state.PauseTiming();
        during += Calliven::Testing::GetAllocationCount() - start;
        benchmark::DoNotOptimize(request.mVoicesStolen);
        state.counters["stolen"] = request.mVoicesStolen;
        state.ResumeTiming();
    }
    (void)before;
    state.counters["allocations"] = double(during);
}

void PolicySteal(benchmark::State& state)
{
    RunSteal(state, [](Engine& engine, VoiceStealingContext& request) { engine.Pool().Steal(request); });
}
BENCHMARK(PolicySteal)->UseRealTime();

void SortAllOnceSteal(benchmark::State& state)
{
    RunSteal(state, [](Engine& engine, VoiceStealingContext& request) {
        std::lock_guard<std::recursive_mutex> lock(DelayedActivationBase::sRealTimeResourceAllocationMutex);
        const AllocatedCost freed = engine.mContext.GetVdqManager().StealDyingHoldingObjects(request);
        request.mCostToFree = std::max(0, request.mCostToFree - freed.mFixedSynthesisCost);
        if (!request.IsStealingComplete())
            StraightforwardSteal(engine, request);
    });
}
BENCHMARK(SortAllOnceSteal)->UseRealTime();

void FreeAllVoices(benchmark::State& state)
{
    Engine& engine = TheEngine();
    std::uint64_t during = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        engine.FreeAll();
        engine.Fill();
        const std::uint64_t start = Calliven::Testing::GetAllocationCount();
        state.ResumeTiming();
        engine.FreeAll();
        state.PauseTiming();
        during += Calliven::Testing::GetAllocationCount() - start;
        state.ResumeTiming();
    }
    state.counters["allocations"] = double(during);
}
BENCHMARK(FreeAllVoices)->UseRealTime();

/** The voice pool tests' soak, longer: a million random steps (each one tick of the modulator
    slots, which change type now and then) for each of four more seeds on a fresh engine each.
    Counts the seeds whose run broke an invariant, whose slots output something that is no
    number, or whose figures did not come back to their start once every voice was freed. */
void SoakSeeds(benchmark::State& state)
{
    constexpr int kSteps = 1000000;
    int unbalanced = 0;
    int seeds = 0;
    double noteOns = 0.0;
    for (auto _ : state)
        for (std::uint32_t seed = 101; seed <= 104; ++seed)
        {
            auto engine = std::make_unique<Engine>();
            Testing::PoolSoak soak(engine->mContext, {engine->mPatches[0].get(), engine->mPatches[1].get()},
                                   {engine->mAllocators[0].get(), engine->mAllocators[1].get()}, seed);
            Testing::ModulatorSlotChurn slots(engine->mContext, seed);
            bool held = true;
            bool slotsHeld = true;
            for (int step = 0; step < kSteps && held && slotsHeld; ++step)
            {
                held = soak.Step();
                slotsHeld = slots.Step();
            }
            slots.Finish();
            soak.FreeEverything();
            const std::string figures =
                Testing::PoolFigures(engine->mContext, {engine->mPatches[0].get(), engine->mPatches[1].get()},
                                     {engine->mAllocators[0].get(), engine->mAllocators[1].get()});
            if (!held || !slotsHeld || figures != Testing::IdlePoolFigures())
            {
                ++unbalanced;
                state.SetLabel("seed " + std::to_string(seed) + ": " +
                               (!held        ? soak.GetProblem()
                                : !slotsHeld ? slots.GetProblem()
                                             : figures));
            }
            ++seeds;
            noteOns += soak.GetNumNoteOns();
        }
    state.counters["seeds"] = seeds;
    state.counters["unbalanced"] = unbalanced;
    state.counters["note-ons"] = noteOns;
}
BENCHMARK(SoakSeeds)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace

BENCHMARK_MAIN();
