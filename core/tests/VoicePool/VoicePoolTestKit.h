// A real Context with its voice pool, two sounding tracks (allocators over PoolPatches.h's track
// data) with a patch each, and the allocation path's part of starting clusters of voices at a
// chosen level.
#pragma once

#include "Engine/Context.h"
#include "PoolPatches.h"
#include "VoicePoolSoak.h"
#include "SubRate/VoiceModels/VoiceModelManager.h"
#include "SubRate/VoiceModels/VoiceModelOff.h"
#include "Voice/VoicePool.h"
#include "VoiceModelTestKit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

namespace Calliven::Testing
{
/** How a constructed cluster starts. */
struct ClusterSetup
{
    int track = 0;
    int note = 60;
    int holdingState = 0;
    float level = 0.5f;
    std::uint32_t startStamp = 100;
    int numVoices = 1;
    bool firstToSteal = false;
    bool youngProtected = false;
    bool retriggerReady = false;
    bool started = true;
};

/** A context with its pool, two tracks and their patches; clusters are started at chosen
    levels, holding states and start stamps. */
class PoolRig
{
public:
    static constexpr int kVoiceCost = 10;

    PoolRig()
    {
        for (std::size_t v = 0; v < mLevels.size(); ++v)
            Pool().GetVector(static_cast<int>(v))->SetDynamicVoiceDsp(&mLevels[v]);
    }

    VoicePool& Pool() { return mContext.GetVoicePool(); }

    static MidiMessage NoteOn(int note, int velocity = 100) { return MidiMessage(MidiMessage::NoteOn, 1, note, velocity); }

    PoolRig(const PoolRig&) = delete;
    PoolRig& operator=(const PoolRig&) = delete;
    virtual ~PoolRig() = default;

    VoiceCluster* Start(const ClusterSetup& setup)
    {
        TimbreVoiceAllocator& allocator = *mAllocators[static_cast<std::size_t>(setup.track)];
        mContext.SetTimeStamp(setup.startStamp);
        VoiceCluster* cluster = Pool().AllocateCluster(&allocator, NoteOn(setup.note));
        EXPECT_NE(cluster, nullptr);
        if (cluster == nullptr)
            return nullptr;
        cluster->SetFirstToSteal(setup.firstToSteal);
        cluster->SetYoungProtected(setup.youngProtected);
        cluster->SetRetriggerReady(setup.retriggerReady);
        for (int i = 0; i < setup.numVoices; ++i)
        {
            VoiceInitialState* record = mContext.GetVoiceInitialStatePool().Take();
            record->mVoiceCost = kVoiceCost;
            Voice* voice = Pool().AllocateVoice(cluster, mPatches[static_cast<std::size_t>(setup.track)].get(), record);
            EXPECT_NE(voice, nullptr);
            if (voice == nullptr)
                break;
            if (setup.started)
            {
                voice->Retrigger(NoteOn(setup.note), NoteOn(setup.note), cluster->GetUnisonAndChordInfo(), false, false);
                Pool().NotifyVoiceStarted(voice);
            }
            SetLevel(voice, setup.level);
        }
        allocator.AddCluster(cluster, static_cast<TimbreVoiceAllocator::ClusterHoldingState>(setup.holdingState));
        return cluster;
    }

    void SetLevel(Voice* voice, float level)
    {
        VoiceDspLevels& levels = mLevels[static_cast<std::size_t>(voice->GetVoiceIndex() / 4)];
        for (int i = 0; i < VoiceDspLevels::kNumValues; ++i)
            levels.mValues[i][voice->GetLane()] = 0.0f;
        levels.mValues[7][voice->GetLane()] = level;
        voice->GetVector()->SetDynamicVoiceDsp(&levels);
    }

    /** Every running figure of the pool, its cost budget, streaming, the step-order rows and
        the two tracks, as text; an idle rig reads StartFigures(). */
    std::string Figures()
    {
        return PoolFigures(mContext, {mPatches[0].get(), mPatches[1].get()}, {mAllocators[0].get(), mAllocators[1].get()});
    }

    static std::string StartFigures() { return IdlePoolFigures(); }

    /** Frees every voice still in use or being stolen, as the voices' ends would. */
    void FreeEverything()
    {
        for (VoicePool::Usage usage : {VoicePool::kBeingStolen, VoicePool::kInUse})
            while (auto* link = Pool().GetVoices(usage).GetHead())
                Pool().Free(link->GetObject(), usage == VoicePool::kBeingStolen);
    }

    std::vector<VoiceCluster*> ClustersBeingStolen()
    {
        std::vector<VoiceCluster*> clusters;
        for (auto* link = Pool().GetClusters(VoicePool::kBeingStolen).GetHead(); link != nullptr;
             link = link->GetNext())
            clusters.push_back(link->GetObject());
        return clusters;
    }

    Context mContext;
    FakeProgram mProgram{mContext};
    std::array<std::unique_ptr<LevelPatch>, 2> mPatches{std::make_unique<LevelPatch>(&mProgram, 0),
                                                        std::make_unique<LevelPatch>(&mProgram, 1)};
    std::array<TrackData, 2> mTracks;
    std::array<std::unique_ptr<TimbreVoiceAllocator>, 2> mAllocators{
        std::make_unique<TimbreVoiceAllocator>(&mContext.GetVoicePool(), &mTracks[0], 2),
        std::make_unique<TimbreVoiceAllocator>(&mContext.GetVoicePool(), &mTracks[1], 2)};
    std::array<VoiceDspLevels, 24> mLevels{};
};

class VoicePoolTest : public ::testing::Test, public PoolRig
{
};
} // namespace Calliven::Testing
