// A seeded run of random note-ons, note-offs, steals and stray notices over a real Context's
// voice pool under a tight cost budget, each started cluster holding a step-generator block
// with shuffled step-order rows (some copied from a running master) that goes when the
// cluster is freed. Shared by the voice pool tests (a fixed list of short seeds) and the voice
// pool benchmark (a long run); no test framework here, so it reports a text of its figures.
#pragma once

#include "Engine/Context.h"
#include "PoolPatches.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorStepListMapPool.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorSubRateParams.h"
#include "SubRate/Streaming/StreamingManager.h"
#include "Voice/VoicePool.h"

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace Calliven::Testing
{
/** Every running figure of the pool, its cost budget, streaming, the step-order rows and the
    two tracks' patches and allocators, as text. */
inline std::string PoolFigures(Context& context, const std::array<LevelPatch*, 2>& patches,
                               const std::array<TimbreVoiceAllocator*, 2>& allocators)
{
    VoicePool& pool = context.GetVoicePool();
    const SystemCost& cost = context.GetSystemCost();
    const StreamingManager& streaming = context.GetStreamingManager();
    std::string text = "cost " + std::to_string(cost.GetVoiceCostAllocated()) + " stolen " +
                       std::to_string(cost.GetVoiceCostBeingStolen()) + " vectors " +
                       std::to_string(pool.GetNumVectorsInUse()) + " emptying " +
                       std::to_string(pool.GetNumVectorsBeingFreed()) + " free vectors " +
                       std::to_string(pool.GetFreeVectors().GetCount()) + " free voices " +
                       std::to_string(pool.GetVoices(VoicePool::kFree).GetCount()) + " free clusters " +
                       std::to_string(pool.GetClusters(VoicePool::kFree).GetCount()) + " equivalent " +
                       std::to_string(pool.GetNumEquivalentVoices()) + " pending " +
                       std::to_string(pool.GetNumPendingVoices()) + " buffers " +
                       std::to_string(streaming.GetNumBuffersHeldByVoices()) + "/" +
                       std::to_string(streaming.GetNumBuffersBeingFreed());
    for (std::size_t t = 0; t < patches.size(); ++t)
    {
        const PatchVoicePoolData& data = patches[t]->GetVoicePoolData();
        int sounding = 0;
        for (int group = -1; group <= 16; ++group)
            sounding += allocators[t]->GetNumSoundingClusters(group);
        text += " | track " + std::to_string(t) + ": voices " + std::to_string(data.mNumAllocatedVoices) + " stolen " +
                std::to_string(data.mNumVoicesBeingStolen) + " part-used " +
                std::to_string(data.mVectorsWithFreeLanes.GetCount()) + " allocator " +
                std::to_string(allocators[t]->GetNumVoices()) + " stolen clusters " +
                std::to_string(allocators[t]->GetStolenClusters().GetCount()) + " sounding " +
                std::to_string(sounding) + " lowest " + std::to_string(allocators[t]->GetLowestSoundingNote());
    }
    const RhythmicStepGeneratorStepListMapPool& rows = context.GetStepListMapPool();
    return text + " | free rows " + std::to_string(rows.GetNumFreeRows()) + "/" + std::to_string(rows.GetNumRows());
}

/** What PoolFigures reads for an idle context. */
inline std::string IdlePoolFigures()
{
    const std::string track = ": voices 0 stolen 0 part-used 0 allocator 0 stolen clusters 0 sounding 0 lowest 127";
    return "cost 0 stolen 0 vectors 0 emptying 0 free vectors 24 free voices 96 free clusters 96 equivalent 0 "
           "pending 0 buffers 0/0 | track 0" +
           track + " | track 1" + track + " | free rows " +
           std::to_string(RhythmicStepGeneratorStepListMapPool::kRowsPerEngine) + "/" +
           std::to_string(RhythmicStepGeneratorStepListMapPool::kRowsPerEngine);
}

class PoolSoak
{
public:
    /** The budget: a few clusters' worth of voices fit, so note-ons steal all the time. */
    static constexpr int kTotalCostCapacity = 400;

    PoolSoak(Context& context, const std::array<LevelPatch*, 2>& patches,
             const std::array<TimbreVoiceAllocator*, 2>& allocators, std::uint32_t seed)
        : mContext(context), mPatches(patches), mAllocators(allocators), mRandom(seed)
    {
        mContext.GetSystemCost().SetTotalCostCapacity(kTotalCostCapacity);
        mContext.GetSystemCost().SetFixedCostCapacity(1000000);
    }
    PoolSoak(const PoolSoak&) = delete;
    PoolSoak& operator=(const PoolSoak&) = delete;

    /** One random action, then the blocks of freed clusters go. Returns false (with the
        problem set) as soon as an invariant fails. */
    bool Step()
    {
        const int action = Below(100);
        if (action < 40)
            NoteOn();
        else if (action < 62)
            NoteOff();
        else if (action < 82)
            StolenVoiceEnds();
        else if (action < 90)
            Pool().StealCost(Below(120));
        else if (action < 96)
            StrayNotice();
        else
            FreeRandom(VoicePool::kInUse, true); // a voice never stolen, freed as stolen
        DropBlocksOfFreedClusters();
        ++mSteps;
        return Check();
    }

    /** Frees every voice (stolen ones first, as their ends come) and lets every block go. */
    void FreeEverything()
    {
        for (VoicePool::Usage usage : {VoicePool::kBeingStolen, VoicePool::kInUse})
            while (auto* link = Pool().GetVoices(usage).GetHead())
                Pool().Free(link->GetObject(), usage == VoicePool::kBeingStolen);
        DropBlocksOfFreedClusters();
    }

    const std::string& GetProblem() const { return mProblem; }
    int GetNumNoteOns() const { return mNoteOns; }
    int GetNumSteps() const { return mSteps; }
    std::size_t GetNumBlocks() const { return mBlocks.size(); }

private:
    VoicePool& Pool() { return mContext.GetVoicePool(); }
    int Below(int n) { return static_cast<int>(mRandom() % static_cast<std::uint32_t>(n)); }

    void NoteOn()
    {
        const int track = Below(2);
        LevelPatch* patch = mPatches[static_cast<std::size_t>(track)];
        TimbreVoiceAllocator* allocator = mAllocators[static_cast<std::size_t>(track)];
        const int numVoices = 1 + Below(4);
        const int voiceCost = 5 + Below(16);
        const int note = 20 + Below(90);
        const MidiMessage noteOn(MidiMessage::NoteOn, 1, note, 100);
        SystemCost& cost = mContext.GetSystemCost();
        const long long excess = static_cast<long long>(cost.GetVoiceCostAllocated()) - cost.GetVoiceCostBeingStolen() +
                                 numVoices * voiceCost + patch->GetVoiceVectorCost() - cost.GetTotalCostCapacity();
        if (excess > 0)
        {
            if (Below(2) == 0)
            {
                VoiceStealingContext request;
                request.mMessage = noteOn;
                request.mRequestingAllocator = allocator;
                request.mCostToFree = static_cast<std::int32_t>(excess);
                request.mVectorsToFree = Below(2);
                Pool().Steal(request);
            }
            else
            {
                // A fixed-cost reservation over the total budget asks the pool for the excess.
                bool needsSteal = false;
                cost.ReserveFixedSynthesisCost(static_cast<int>(excess), true, &needsSteal, "soak");
                cost.CancelFixedSynthesisCostReservation(static_cast<int>(excess), "soak");
            }
        }
        DropBlocksOfFreedClusters();
        // The first voice must find a lane: a part-used vector of the patch or a free vector.
        if (patch->GetVoicePoolData().mVectorsWithFreeLanes.IsEmpty() && Pool().GetFreeVectors().IsEmpty())
            return;
        VoiceCluster* cluster = Pool().AllocateCluster(allocator, noteOn);
        if (cluster == nullptr)
            return;
        ++mNoteOns;
        int allocated = 0;
        for (int i = 0; i < numVoices; ++i)
        {
            VoiceInitialState* record = mContext.GetVoiceInitialStatePool().Take();
            if (record == nullptr)
                break;
            record->mVoiceCost = voiceCost;
            record->mNumStreamingBuffers = Below(2);
            Voice* voice = Pool().AllocateVoice(cluster, patch, record);
            if (voice == nullptr)
            {
                mContext.GetVoiceInitialStatePool().Free(record);
                break;
            }
            ++allocated;
            if (Below(5) != 0)
            {
                voice->Retrigger(noteOn, noteOn, cluster->GetUnisonAndChordInfo(), false, false);
                Pool().NotifyVoiceStarted(voice);
            }
        }
        allocator->AddCluster(cluster, static_cast<TimbreVoiceAllocator::ClusterHoldingState>(Below(6)));
        if (allocated == 0)
            mNoteOnWithoutVoice = true;
        StartBlock(cluster);
    }

    /** The cluster's step generator takes shuffled rows, or follows a running master. */
    void StartBlock(VoiceCluster* cluster)
    {
        RhythmicStepGeneratorStepListMapPool& rows = mContext.GetStepListMapPool();
        auto block = std::make_unique<RhythmicStepGeneratorSubRateParams>();
        block->mRandomGenerator.SetState(0, static_cast<std::uint32_t>(mRandom()));
        if (!mBlocks.empty() && Below(3) == 0)
        {
            const auto& master = mBlocks[static_cast<std::size_t>(Below(static_cast<int>(mBlocks.size())))];
            block->CopyRunningSequenceFrom(*master.second, &rows);
        }
        else
        {
            for (int slot = 0; slot < 1 + Below(3); ++slot)
            {
                const int start = Below(8);
                block->GetPosition(slot)->mMapRow = rows.Acquire(&block->mRandomGenerator, start, start + Below(24));
                block->mMapPool = &rows;
            }
        }
        mBlocks.emplace_back(cluster, std::move(block));
    }

    VoiceCluster* RandomCluster(VoicePool::Usage usage)
    {
        const int count = Pool().GetClusters(usage).GetCount();
        if (count == 0)
            return nullptr;
        auto* link = Pool().GetClusters(usage).GetHead();
        for (int i = Below(count); i > 0; --i)
            link = link->GetNext();
        return link->GetObject();
    }

    Voice* RandomVoice(VoicePool::Usage usage)
    {
        const int count = Pool().GetVoices(usage).GetCount();
        if (count == 0)
            return nullptr;
        auto* link = Pool().GetVoices(usage).GetHead();
        for (int i = Below(count); i > 0; --i)
            link = link->GetNext();
        return link->GetObject();
    }

    void NoteOff()
    {
        if (VoiceCluster* cluster = RandomCluster(VoicePool::kInUse))
            while (auto* link = cluster->GetVoices().GetHead())
                Pool().Free(link->GetObject(), false);
    }

    void StolenVoiceEnds()
    {
        // The flag of a stolen voice's end is whatever its caller believes; the books must not care.
        if (Voice* voice = RandomVoice(VoicePool::kBeingStolen))
            Pool().Free(voice, Below(2) == 0);
    }

    void FreeRandom(VoicePool::Usage usage, bool stolen)
    {
        if (Voice* voice = RandomVoice(usage))
            Pool().Free(voice, stolen);
    }

    void StrayNotice()
    {
        switch (Below(3))
        {
        case 0: FreeRandom(VoicePool::kFree, Below(2) == 0); break;
        case 1:
            if (Voice* voice = RandomVoice(VoicePool::kFree))
                Pool().FreeInternal(voice, false);
            break;
        default:
            if (VoiceCluster* cluster = RandomCluster(VoicePool::kFree))
            {
                VoiceStealingContext request;
                Pool().Steal(request, cluster);
            }
            break;
        }
    }

    void DropBlocksOfFreedClusters()
    {
        // In start order, so that a seed always picks the same masters.
        for (auto it = mBlocks.begin(); it != mBlocks.end();)
            if (Pool().GetClusterUsage(it->first) == VoicePool::kFree)
                it = mBlocks.erase(it);
            else
                ++it;
    }

    bool Check()
    {
        if (mNoteOnWithoutVoice)
            return Fail("a note-on found a lane yet got no voice");
        // What the voices in use hold is exactly what the budget counts as allocated.
        long long held = 0;
        for (int v = 0; v < Pool().GetNumVoices() / 4; ++v)
            if (Pool().GetVector(v)->GetUsageLink().GetList() != &Pool().GetFreeVectors())
                held += Pool().GetVector(v)->GetCost();
        const SystemCost& cost = mContext.GetSystemCost();
        if (held != cost.GetVoiceCostAllocated())
            return Fail("allocated " + std::to_string(cost.GetVoiceCostAllocated()) + " but vectors hold " +
                        std::to_string(held));
        if (Pool().GetVoices(VoicePool::kBeingStolen).IsEmpty() &&
            (cost.GetVoiceCostBeingStolen() != 0 || Pool().GetNumVectorsBeingFreed() != 0))
            return Fail("nothing is being stolen, yet the stolen figure is " +
                        std::to_string(cost.GetVoiceCostBeingStolen()) + " over " +
                        std::to_string(Pool().GetNumVectorsBeingFreed()) + " vectors");
        for (const TimbreVoiceAllocator* allocator : mAllocators)
            if (allocator->GetNumVoices() < 0)
                return Fail("an allocator counts " + std::to_string(allocator->GetNumVoices()) + " voices");
        return true;
    }

    bool Fail(const std::string& problem)
    {
        mProblem = "step " + std::to_string(mSteps) + ": " + problem;
        return false;
    }

    Context& mContext;
    std::array<LevelPatch*, 2> mPatches;
    std::array<TimbreVoiceAllocator*, 2> mAllocators;
    std::mt19937 mRandom;
    std::vector<std::pair<VoiceCluster*, std::unique_ptr<RhythmicStepGeneratorSubRateParams>>> mBlocks;
    bool mNoteOnWithoutVoice = false;
    std::string mProblem;
    int mNoteOns = 0;
    int mSteps = 0;
};
} // namespace Calliven::Testing
