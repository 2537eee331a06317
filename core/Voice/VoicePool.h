// Calliven::VoicePool: the engine's voices, their voice vectors and the voice clusters, filed
// as free, in use or being stolen; freeing voices and clusters with their cost, streaming and
// voice-count bookkeeping; and the stealing policy that picks clusters to steal when a note, a
// cost reservation or a streaming need cannot be met.
//
// Stealing works on whole clusters. Clusters of programs without stealing priority go before
// those with it; within each group four passes take first the clusters marked first to steal,
// then by their allocator's holding state (not sounding, released, then 1..3), keeping the
// lowest note of a timbre and young clusters back longest, and last every cluster left. Within
// a pass the quietest estimated cluster goes first.
//
// Also here: the track data seam of the allocator (VoiceAllocatorTrackData) and the allocator
// over the real voice, cluster and pool (TimbreVoiceAllocator).
//
// Threads: the voice-allocation side only (the allocator, the system cost's reservations); no
// lock of its own. The policy takes DelayedActivationBase::sRealTimeResourceAllocationMutex
// (recursive) around the stealing of dying sounds. Nothing here allocates after construction.
#pragma once

#include "Bank/Loading/VoiceStealingContext.h"
#include "Bank/ProgramUnisonAndChordInfo.h"
#include "Engine/SystemCost.h"
#include "Util/LinkedListGroup.h"
#include "Voice/SoundingVoiceVector.h"
#include "Voice/TimbreVoiceAllocator.h"
#include "Voice/Voice.h"
#include "Voice/VoiceCluster.h"

#include <cstdint>
#include <memory>

namespace Calliven
{
class Context;
class VoicePool;

/** What a timbre voice allocator needs of its sounding track. */
class VoiceAllocatorTrackData
{
public:
    virtual ~VoiceAllocatorTrackData() = default;
    /** The program's unison and chord summary now (a retrigger needs it unchanged). */
    virtual ProgramUnisonAndChordInfo GetUnisonAndChordInfo() const = 0;
    /** Whether the track's program has stealing priority (its clusters are stolen last). */
    virtual bool GetStealingPriority() const = 0;
    /** The allocator's last voice was freed or stolen. */
    virtual void NotifyLastVoiceFreed() = 0;
    /** The allocator's count of its voices not yet freed is now count: the track's sounding
        voices. Sub-rate thread, at every change; must neither lock nor allocate. */
    virtual void NotifyNumVoicesChanged(std::int32_t count) = 0;
    /** The factor by which the track's cluster level estimates are multiplied. */
    virtual float GetLevelFactor() const = 0;
};

class TimbreVoiceAllocator
    : public TimbreVoiceAllocatorBase<Voice, VoiceCluster, VoicePool, VoiceAllocatorTrackData>
{
public:
    TimbreVoiceAllocator(VoicePool* pool, VoiceAllocatorTrackData* trackData, int numPatchEntries)
        : TimbreVoiceAllocatorBase(pool, trackData, numPatchEntries), mTrackData(trackData)
    {
    }

    VoiceAllocatorTrackData* GetTrackData() const { return mTrackData; }

private:
    VoiceAllocatorTrackData* mTrackData;
};

class VoicePool : public VoiceCostStealer
{
public:
    enum Usage : int
    {
        kFree = 0,
        kInUse = 1,
        kBeingStolen = 2,
    };

    /** Clusters a policy bucket and its candidate list hold. */
    static constexpr int kMaxClustersPerBucket = 128;

    using VectorList = LinkedList<ListLink<SoundingVoiceVector>, SoundingVoiceVector>;
    using VoiceUsage = LinkedListGroup<Voice, 3, Usage>;
    using ClusterUsage = LinkedListGroup<VoiceCluster, 3, Usage>;

    /** numVoices voices (rounded up to whole vectors of four) and as many clusters, all free. */
    VoicePool(Context* context, int numVoices);
    VoicePool(const VoicePool&) = delete;
    VoicePool& operator=(const VoicePool&) = delete;
    ~VoicePool() override;

    // --- stealing ---------------------------------------------------------------------------------
    /** Steals dying sounds, then clusters by the policy, until the request is complete or
        nothing is left to steal. */
    void Steal(VoiceStealingContext& request);
    /** Steals (or, for the requester with retrigger allowed, restarts) one cluster in use. */
    void Steal(VoiceStealingContext& request, VoiceCluster* cluster);
    /** Steals one voice in use. */
    void Steal(VoiceStealingContext& request, Voice* voice);
    /** Runs the policy for cost alone (no requester; note-on 0x90 0 64). Returns the voices
        stolen. */
    int StealCost(int cost) override;

    // --- freeing ----------------------------------------------------------------------------------
    /** Frees a used voice (stolen: part of a steal) and, when its cluster is left empty, the
        cluster. Returns the cost freed; 0 for a voice already free, which is refused and
        counted. A voice freed as stolen that no steal booked is freed as a plain voice and
        the notice counted. Whatever the flag says, exactly what the voice's steal booked (its
        cost, buffers, the patch's stolen count and, for the vector it empties, the vector's)
        leaves the figures. */
    int Free(Voice* voice, bool stolen);
    /** Frees one voice, whatever its cluster; returns the cost freed (0 for a free voice: the
        notice is refused and counted). */
    int FreeInternal(Voice* voice, bool stolen);
    /** Frees every voice of the allocator's clusters that is in use or being stolen, and
        every cluster of it still in use or being stolen, and makes every cluster forget the
        allocator: afterwards nothing in the pool leads to it. Returns the voices freed. For an
        allocator about to go; sub-rate thread (or while no tick runs). */
    int FreeAllocatorVoices(const TimbreVoiceAllocator* allocator);

    // --- the allocation path's side ------------------------------------------------------------------
    /** A free cluster taken into use for the allocator's note (start stamp: now; flags
        cleared); null when none is free. */
    VoiceCluster* AllocateCluster(TimbreVoiceAllocator* allocator, const MidiMessage& noteOn);
    /** A free voice for the patch, in a vector of the patch with a free lane or else a free
        vector, taken into use in the cluster with the record (its cost and streaming-buffer
        count booked), state 1 and pending; null when no voice is free or the record is null. */
    Voice* AllocateVoice(VoiceCluster* cluster, ProgramPatchBase* patch, VoiceInitialState* record);
    /** A pending voice has started (state 3 or more): it leaves the pending ring and counts
        its equivalent voices. */
    void NotifyVoiceStarted(Voice* voice);

    // --- figures ----------------------------------------------------------------------------------
    /** The vector's voices that are not free (0..4). */
    int GetNumUsedVoiceInVector(SoundingVoiceVector* vector) const;
    int GetNumVoices() const { return mNumVoices; }
    Voice* GetVoice(int index) const { return mVoices[static_cast<std::size_t>(index)].get(); }
    SoundingVoiceVector* GetVector(int index) const { return mVectors[static_cast<std::size_t>(index)].get(); }
    VoiceCluster* GetCluster(int index) const { return mClusters[static_cast<std::size_t>(index)].get(); }
    int GetVoiceUsage(Voice* voice) const { return mVoiceUsage.GetKeyOf(voice); }
    int GetClusterUsage(VoiceCluster* cluster) const { return mClusterUsage.GetKeyOf(cluster); }
    const VoiceUsage::List& GetVoices(Usage usage) const { return mVoiceUsage.GetList(usage); }
    const ClusterUsage::List& GetClusters(Usage usage) const { return mClusterUsage.GetList(usage); }
    const VectorList& GetFreeVectors() const { return mFreeVectors; }
    std::int32_t GetNumVectorsInUse() const { return mNumVectorsInUse; }
    std::int32_t GetNumVectorsBeingFreed() const { return mNumVectorsBeingFreed; }
    std::int32_t GetNumAudibleSteals() const { return mNumAudibleSteals; }
    std::int32_t GetNumEquivalentVoices() const { return mNumEquivalentVoices; }
    int GetNumPendingVoices() const { return mPendingCount; }
    /** Notices that did not fit the books (a free of a free voice, a voice freed as stolen
        that no steal booked) and were refused. */
    std::int64_t GetNumRefusedNotices() const { return mNumRefusedNotices; }
    Voice* GetPendingVoice(int position) const;

private:
    /** What a voice's steal booked, given back exactly when the voice is freed. */
    struct VoiceStealBooks
    {
        bool mStolen = false;
        std::int32_t mCost = 0;
        std::int32_t mBuffers = 0;
        ProgramPatchBase* mPatch = nullptr;
    };
    /** What a vector's voices booked as allocated, and the vector cost booked as being stolen
        when a steal took the vector's last voice that was not being stolen. */
    struct VectorBooks
    {
        std::int32_t mAllocatedCost = 0;
        bool mBeingFreed = false;
        std::int32_t mStolenCost = 0;
    };

    VectorBooks& BooksOf(SoundingVoiceVector* vector);
    /** Returns a used cluster whose voices are all free to the free list and tells its
        allocator. */
    void FreeCluster(VoiceCluster* cluster);
    int CountVoicesInVector(SoundingVoiceVector* vector, Usage usage) const;
    void PushPending(Voice* voice);
    void RemovePending(Voice* voice);
    /** Moves the bucket's clusters that the pass takes into the candidates, estimates, sorts
        and steals them. True when the request became complete. */
    bool RunPass(int pass, VoiceStealingContext& request, VoiceCluster** bucket, int& bucketCount,
                 VoiceCluster** candidates);
    static int TakeWeight(int pass, VoiceCluster* cluster, std::uint32_t now);
    bool IsReleaseComplete(Voice* voice) const;

    Context* mContext;
    std::int32_t mNumVectorsInUse = 0;
    std::int32_t mNumVectorsBeingFreed = 0;
    std::int32_t mNumAudibleSteals = 0;
    std::int32_t mNumEquivalentVoices = 0;
    int mNumVoices;
    std::vector<std::unique_ptr<SoundingVoiceVector>> mVectors;
    std::vector<std::unique_ptr<Voice>> mVoices;
    std::vector<std::unique_ptr<VoiceCluster>> mClusters;
    VectorList mFreeVectors;
    VoiceUsage mVoiceUsage{&Voice::GetUsageLink};
    ClusterUsage mClusterUsage{&VoiceCluster::GetUsageLink};
    std::unique_ptr<Voice*[]> mPending;
    int mPendingHead = 0;
    int mPendingCount = 0;
    std::unique_ptr<VoiceStealBooks[]> mVoiceBooks;
    std::unique_ptr<VectorBooks[]> mVectorBooks;
    std::int64_t mNumRefusedNotices = 0;
};
} // namespace Calliven
