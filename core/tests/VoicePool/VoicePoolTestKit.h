// A real Context with its voice pool, two sounding tracks (allocators over a small track
// data), patches of the "Off" model that report a chosen level, release and vector cost, and
// the allocation path's part of starting clusters of voices at a chosen level.
#pragma once

#include "Engine/Context.h"
#include "SubRate/VoiceModels/VoiceModelManager.h"
#include "SubRate/VoiceModels/VoiceModelOff.h"
#include "Voice/VoicePool.h"
#include "VoiceModelTestKit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

namespace Calliven::Testing
{
class LevelPatch : public ProgramPatchOff
{
public:
    LevelPatch(PatchProgram* program, int index)
        : ProgramPatchOff(VoiceModelManager::GetInstance()->GetVoiceModelAt(0), program)
    {
        SetPatchIndex(index);
    }
    float GetCurrentTotalPatchLevel(const PatchVoice*) const override { return mLevel; }
    bool IsVoiceReleaseComplete(const PatchVoice*, ReleaseCompletionIntent) const override { return mReleaseComplete; }
    int GetVoiceVectorCost() const override { return mVectorCost; }

    float mLevel = 1.0f;
    bool mReleaseComplete = false;
    int mVectorCost = 40;
};

class TrackData : public VoiceAllocatorTrackData
{
public:
    ProgramUnisonAndChordInfo GetUnisonAndChordInfo() const override { return mInfo; }
    bool GetStealingPriority() const override { return mPriority; }
    void NotifyLastVoiceFreed() override { ++mLastVoiceFreed; }
    float GetLevelFactor() const override { return mLevelFactor; }

    ProgramUnisonAndChordInfo mInfo;
    bool mPriority = false;
    float mLevelFactor = 1.0f;
    int mLastVoiceFreed = 0;
};

/** How a constructed cluster starts. */
struct ClusterSpec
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

    VoiceCluster* Start(const ClusterSpec& spec)
    {
        TimbreVoiceAllocator& allocator = *mAllocators[static_cast<std::size_t>(spec.track)];
        mContext.SetTimeStamp(spec.startStamp);
        VoiceCluster* cluster = Pool().AllocateCluster(&allocator, NoteOn(spec.note));
        EXPECT_NE(cluster, nullptr);
        if (cluster == nullptr)
            return nullptr;
        cluster->SetFirstToSteal(spec.firstToSteal);
        cluster->SetYoungProtected(spec.youngProtected);
        cluster->SetRetriggerReady(spec.retriggerReady);
        for (int i = 0; i < spec.numVoices; ++i)
        {
            VoiceInitialState* record = mContext.GetVoiceInitialStatePool().Take();
            record->mVoiceCost = kVoiceCost;
            Voice* voice = Pool().AllocateVoice(cluster, mPatches[static_cast<std::size_t>(spec.track)].get(), record);
            EXPECT_NE(voice, nullptr);
            if (voice == nullptr)
                break;
            if (spec.started)
            {
                voice->Retrigger(NoteOn(spec.note), NoteOn(spec.note), cluster->GetUnisonAndChordInfo(), false, false);
                Pool().NotifyVoiceStarted(voice);
            }
            SetLevel(voice, spec.level);
        }
        allocator.AddCluster(cluster, static_cast<TimbreVoiceAllocator::ClusterHoldingState>(spec.holdingState));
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
