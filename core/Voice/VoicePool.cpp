/*
 * Hands out voices on vectors of four lanes, takes them back, and makes room for new ones by
 * stealing whole clusters. AllocateVoice books a voice's cost and buffers with the engine's
 * managers and on its vector; Steal announces what will come free and notes it in per-voice and
 * per-vector books; Free reverses both with the help of those books. The usage lists (free, in
 * use, being stolen) decide which of these steps a voice or cluster may take, so lists and books
 * have to change together. A cluster is allocated before its voices, and a voice waits in the
 * pending ring until NotifyVoiceStarted or its free takes it out.
 */
#include "Voice/VoicePool.h"

#include "Engine/Context.h"
#include "Engine/DelayedActivationBase.h"
#include "SubRate/Streaming/StreamingManager.h"
#include "SubRate/VoiceModels/ProgramPatchBase.h"

#include <algorithm>
#include <climits>
#include <mutex>

namespace Calliven
{
namespace
{
/** a - b, never below 0 (a below 0 counts as 0). */
std::int32_t LowerToZero(std::int32_t a, std::int64_t b)
{
    // The 64-bit difference cannot overflow. A negative b raises the result, which is why the
    // upper end is limited as well.
    const std::int64_t difference = std::int64_t(a) - b;
    return static_cast<std::int32_t>(std::min<std::int64_t>(std::max<std::int64_t>(difference, 0), INT32_MAX));
}

std::int32_t Raise(std::int32_t a, std::int64_t b)
{
    // Stops at INT32_MAX instead of wrapping; the lower end is not limited, so callers pass
    // amounts that are not negative.
    return static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t(a) + b, INT32_MAX));
}

int NoteOf(const MidiMessage& message)
{
    return message.GetNumBytes() > 1 ? message.GetData()[1] & 0x7F : 0;
}

int PositiveMod4(std::int64_t n)
{
    // The % operator keeps the sign of its left side: -1 % 4 is -1, which this turns into 3.
    return static_cast<int>(((n % 4) + 4) % 4);
}

// RunPass is called with these values in ascending order, so the numbers are also the order in
// which clusters lose their protection.
constexpr int kPassFirstToSteal = 0;
constexpr int kPassHolding = 1;
constexpr int kPassProtected = 2;
constexpr int kPassRest = 3;
constexpr int kNumPasses = 4;
} // namespace

// A request ends in one of three ways: it was marked done (a retrigger served it), its voice
// target was reached, or cost, vectors and streaming buffers are all covered. It is asked again
// after each stolen cluster.
bool VoiceStealingContext::IsStealingComplete() const
{
    if (mDone != 0)
        return true;
    if (mVoiceTarget != 0 && mVoicesStolen >= mVoiceTarget)
        return true;
    // Worked on as copies, because the discount below depends on the live voices of the moment and
    // must not pile up in the request from one call to the next.
    std::int64_t cost = mCostToFree;
    std::int64_t vectors = mVectorsToFree;
    if (mPatchNeeds != nullptr && !(cost == 0 && vectors == 0))
    {
        for (int i = 0; i < mNumPatchNeeds; ++i)
        {
            const VoiceStealingPatchNeed& need = mPatchNeeds[i];
            if (need.mPatch == nullptr || need.mNumVoices == 0)
                continue;
            // With 6 live voices the last vector holds 2 and has 2 lanes free. A need of 5 voices
            // is one whole vector and 1 voice more; that one fits, so one vector fewer has to be
            // freed.
            const int live = PositiveMod4(need.mPatch->GetVoicePoolData().GetNumLiveVoices());
            const int needed = PositiveMod4(need.mNumVoices);
            // A part-used vector has 4 - live free lanes; only when the voices beyond whole
            // vectors fit there does the request need one vector less.
            if (live != 0 && needed != 0 && needed <= SoundingVoiceVector::kNumLanes - live)
            {
                if (cost != 0)
                    cost -= need.mPatch->GetVoiceVectorCost();
                --vectors;
            }
        }
    }
    // The discounts can take both copies below zero, so the test is for zero or less.
    return cost <= 0 && vectors <= 0 && mStreamingBuffersToFree <= 0;
}

// The voice count is rounded up to whole vectors: 10 voices become 12 on 3 vectors, and a negative
// count becomes 0.
VoicePool::VoicePool(Context* context, int numVoices)
    : mContext(context), mNumVoices(4 * ((std::max(numVoices, 0) + 3) / 4))
{
    const int numVectors = mNumVoices / 4;
    mVectors.reserve(static_cast<std::size_t>(numVectors));
    mVoices.reserve(static_cast<std::size_t>(mNumVoices));
    mClusters.reserve(static_cast<std::size_t>(mNumVoices));
    for (int v = 0; v < numVectors; ++v)
    {
        mVectors.push_back(std::make_unique<SoundingVoiceVector>(context));
        mFreeVectors.Append(mVectors.back()->GetUsageLink());
    }
    for (int i = 0; i < mNumVoices; ++i)
    {
        // Voice i belongs to vector i / 4. BooksOf relies on this numbering to find a vector's
        // books from its first voice.
        mVoices.push_back(std::make_unique<Voice>(mVectors[static_cast<std::size_t>(i / 4)].get(), i));
        mVoiceUsage.PushTail(mVoices.back().get(), kFree);
        // As many clusters as voices, so that each voice can be a cluster of its own.
        mClusters.push_back(std::make_unique<VoiceCluster>(context));
        mClusterUsage.PushTail(mClusters.back().get(), kFree);
    }
    // At least one entry even for an empty pool. The arrays start zeroed or with their default
    // values.
    mPending = std::make_unique<Voice*[]>(static_cast<std::size_t>(std::max(mNumVoices, 1)));
    mVoiceBooks = std::make_unique<VoiceStealBooks[]>(static_cast<std::size_t>(std::max(mNumVoices, 1)));
    mVectorBooks = std::make_unique<VectorBooks[]>(static_cast<std::size_t>(std::max(numVectors, 1)));
}

VoicePool::~VoicePool() = default;

// --- freeing ------------------------------------------------------------------------------------

int VoicePool::Free(Voice* voice, bool stolen)
{
    if (voice == nullptr)
        return 0;
    // A voice that is already free is refused and counted, so a double free cannot take its cost
    // off the totals twice.
    const int usage = GetVoiceUsage(voice);
    if (usage != kInUse && usage != kBeingStolen)
    {
        ++mNumRefusedNotices;
        return 0;
    }
    // Read before FreeInternal, which clears the voice's cluster pointer.
    VoiceCluster* cluster = voice->GetCluster();
    const int freed = FreeInternal(voice, stolen);
    if (cluster == nullptr)
        return freed;
    // The cluster goes back together with its last used voice. Its usage is checked first, so that
    // one already on the free list is not freed again.
    const int clusterUsage = GetClusterUsage(cluster);
    if (clusterUsage != kInUse && clusterUsage != kBeingStolen)
        return freed;
    for (const ListLink<Voice>* link = cluster->GetVoices().GetHead(); link != nullptr; link = link->GetNext())
    {
        const int voiceUsage = GetVoiceUsage(link->GetObject());
        if (voiceUsage == kInUse || voiceUsage == kBeingStolen)
            return freed;
    }
    FreeCluster(cluster);
    return freed;
}

void VoicePool::FreeCluster(VoiceCluster* cluster)
{
    // No used voice is left: whatever is still listed is already free.
    while (ListLink<Voice>* link = cluster->GetVoices().GetHead())
    {
        link->GetObject()->SetCluster(nullptr);
        cluster->GetVoices().Remove(*link);
    }
    // The cluster is on the free list before its allocator hears of it. Its allocator pointer
    // stays set until AllocateCluster replaces it or FreeAllocatorVoices clears it.
    mClusterUsage.PushTail(cluster, kFree);
    if (TimbreVoiceAllocator* allocator = cluster->GetAllocator())
        allocator->NotifyFree(cluster);
}

// Cuts the pool's ties to an allocator: first its used voices are freed, then its remaining
// clusters, and at the end no cluster of the pool points to it. Returns the number of voices,
// unlike Free, which returns cost.
int VoicePool::FreeAllocatorVoices(const TimbreVoiceAllocator* allocator)
{
    if (allocator == nullptr)
        return 0;
    int freed = 0;
    for (Usage usage : {kBeingStolen, kInUse})
    {
        const VoiceUsage::List& used = mVoiceUsage.GetList(usage);
        for (ListLink<Voice>* link = used.GetHead(); link != nullptr;)
        {
            // Freeing moves the voice to the free list (and may free its cluster), never
            // another voice.
            ListLink<Voice>* next = link->GetNext();
            Voice* voice = link->GetObject();
            if (voice->GetCluster() != nullptr && voice->GetCluster()->GetAllocator() == allocator)
            {
                // The flag follows the list the voice was found on, so it agrees with the books
                // that Steal wrote.
                Free(voice, usage == kBeingStolen);
                ++freed;
            }
            link = next;
        }
    }
    for (const std::unique_ptr<VoiceCluster>& cluster : mClusters)
    {
        if (cluster->GetAllocator() != allocator)
            continue;
        // A cluster that never had a voice, or whose voices were taken from it.
        const int usage = GetClusterUsage(cluster.get());
        if (usage == kInUse || usage == kBeingStolen)
            FreeCluster(cluster.get());
        // Also reached for clusters that are already free, since those keep their old allocator
        // pointer.
        cluster->SetAllocator(nullptr);
    }
    return freed;
}

// Reverses what AllocateVoice booked for the voice and, if it was being stolen, what Steal
// announced. Returns the cost given back: the voice's own, or all that is left on the vector when
// this was its last used voice.
int VoicePool::FreeInternal(Voice* voice, bool stolen)
{
    const int usage = GetVoiceUsage(voice);
    if (usage != kInUse && usage != kBeingStolen)
    {
        ++mNumRefusedNotices;
        return 0;
    }
    VoiceCluster* cluster = voice->GetCluster();
    // The voice may point to a cluster without being linked in its list; removing the link is
    // right only when the list is this cluster's.
    if (cluster != nullptr && voice->GetClusterLink().GetList() == &cluster->GetVoices())
        cluster->GetVoices().Remove(voice->GetClusterLink());
    voice->SetCluster(nullptr);

    // The steal's own books say what it raised; the caller's flag only tells whether it
    // believed the voice stolen.
    VoiceStealBooks& voiceBooks = mVoiceBooks[static_cast<std::size_t>(voice->GetVoiceIndex())];
    // Copied and emptied at once, so that the next use of this voice starts without a steal on its
    // books.
    const VoiceStealBooks steal = voiceBooks;
    voiceBooks = VoiceStealBooks{};
    if (stolen && !steal.mStolen)
        ++mNumRefusedNotices;

    // Patch, cost and buffers are read here because voice->Free() further down gives the record
    // back.
    const VoiceInitialState* record = voice->GetInitialState();
    ProgramPatchBase* patch = record != nullptr ? record->mProgramPatch : nullptr;
    const std::int32_t voiceCost = record != nullptr ? record->mVoiceCost : 0;
    const std::int32_t buffers = record != nullptr ? record->mNumStreamingBuffers : 0;
    const std::int32_t state = voice->GetState();
    // The counterpart of NotifyVoiceStarted, which adds these voices once the state has reached
    // kSounding.
    if (state >= Voice::kSounding)
        mNumEquivalentVoices = LowerToZero(mNumEquivalentVoices, voice->GetNumTarvikEquivalentVoices());
    // Whatever its state: a voice started without the pool's notice (a cluster retriggered
    // directly) is still in the ring.
    RemovePending(voice);

    SystemCost& cost = mContext->GetSystemCost();
    AudioThreadManager& threads = mContext->GetAudioThreadManager();
    SoundingVoiceVector* vector = voice->GetVector();
    VectorBooks& vectorBooks = BooksOf(vector);
    int freed = 0;
    // This voice is still on its usage list and counts itself, so 1 means that no other lane is
    // used. Moving it to the free list earlier would break the test.
    if (GetNumUsedVoiceInVector(vector) == 1)
    {
        // The vector's last voice: everything its voices and the vector itself booked.
        freed = vectorBooks.mAllocatedCost;
        cost.FreeVoiceCost(freed, false);
        // Ends the announcement that Steal made for the whole vector, with the amount noted then.
        if (vectorBooks.mBeingFreed)
        {
            cost.EndVoiceCostSteal(vectorBooks.mStolenCost);
            mNumVectorsBeingFreed = LowerToZero(mNumVectorsBeingFreed, 1);
        }
        vectorBooks = VectorBooks{};
        threads.RemoveVoiceVectorFromSynthesisThread(vector);
        // The next owner starts the vector's cost from its first voice.
        vector->SetCost(0);
        if (ListLink<SoundingVoiceVector>& link = vector->GetUsageLink(); link.GetList() != nullptr)
            link.GetList()->Remove(link);
        if (ListLink<SoundingVoiceVector>& link = vector->GetFreeLanesLink(); link.GetList() != nullptr)
            link.GetList()->Remove(link);
        // A free vector belongs to no patch; AllocateVoice gives it to the next one that needs it.
        vector->SetProgramPatch(nullptr);
        mFreeVectors.Append(vector->GetUsageLink());
        mNumVectorsInUse = LowerToZero(mNumVectorsInUse, 1);
    }
    else
    {
        // Other lanes are still used, so the vector's own cost stays booked and just the voice's
        // share goes back.
        freed = voiceCost;
        cost.FreeVoiceCost(freed, false);
        vectorBooks.mAllocatedCost = LowerToZero(vectorBooks.mAllocatedCost, voiceCost);
        threads.AdjustVoiceVectorCost(vector, -freed);
        ProgramPatchBase* owner = vector->GetProgramPatch();
        // A full vector is missing from its patch's list and returns now that it has a free lane.
        // At the head it is the first choice of AllocateVoice, which fills part-used vectors
        // before it opens new ones. The list check keeps it from being linked twice.
        if (owner != nullptr && vector->GetFreeLanesLink().GetList() != &owner->GetVoicePoolData().mVectorsWithFreeLanes)
            owner->GetVoicePoolData().mVectorsWithFreeLanes.Prepend(vector->GetFreeLanesLink());
    }

    StreamingManager& streaming = mContext->GetStreamingManager();
    streaming.AddBuffersHeldByVoices(-buffers);
    // The amounts and the patch come from the steal itself, so exactly what was raised is lowered,
    // on the same patch, even if the record has changed since.
    if (steal.mStolen)
    {
        cost.EndVoiceCostSteal(steal.mCost);
        streaming.AddBuffersBeingFreed(-steal.mBuffers);
        if (steal.mPatch != nullptr)
            steal.mPatch->GetVoicePoolData().mNumVoicesBeingStolen =
                LowerToZero(steal.mPatch->GetVoicePoolData().mNumVoicesBeingStolen, 1);
    }

    voice->Free();
    // The allocator is told after the voice has reached the free list, so it finds the voice free
    // if it asks the pool.
    mVoiceUsage.PushTail(voice, kFree);
    if (cluster != nullptr && cluster->GetAllocator() != nullptr)
        cluster->GetAllocator()->NotifyFree(voice);
    if (patch != nullptr)
    {
        PatchVoicePoolData& data = patch->GetVoicePoolData();
        data.mNumAllocatedVoices = LowerToZero(data.mNumAllocatedVoices, 1);
    }
    return freed;
}

// --- stealing -----------------------------------------------------------------------------------

bool VoicePool::IsReleaseComplete(Voice* voice) const
{
    // A voice without a patch counts as fully released.
    const ProgramPatchBase* patch = voice->GetProgramPatch();
    return patch == nullptr || patch->IsVoiceReleaseComplete(voice, static_cast<ProgramPatchBase::ReleaseCompletionIntent>(1));
}

void VoicePool::Steal(VoiceStealingContext& request, Voice* voice)
{
    // A voice already being stolen is passed over, so its cost is announced once.
    if (voice == nullptr || GetVoiceUsage(voice) != kInUse)
        return;
    const VoiceInitialState* record = voice->GetInitialState();
    ProgramPatchBase* patch = record != nullptr ? record->mProgramPatch : nullptr;
    const std::int32_t voiceCost = record != nullptr ? record->mVoiceCost : 0;
    const std::int32_t buffers = record != nullptr ? record->mNumStreamingBuffers : 0;
    SystemCost& cost = mContext->GetSystemCost();

    request.mVoicesStolen = Raise(request.mVoicesStolen, 1);
    if (patch != nullptr)
        patch->GetVoicePoolData().mNumVoicesBeingStolen = Raise(patch->GetVoicePoolData().mNumVoicesBeingStolen, 1);
    // The request is credited at once, although a sounding voice keeps its lane and cost until it
    // is freed. Otherwise the passes would go on stealing for resources that are already on their
    // way.
    request.mStreamingBuffersToFree = LowerToZero(request.mStreamingBuffersToFree, buffers);
    mContext->GetStreamingManager().AddBuffersBeingFreed(buffers);
    request.mCostToFree = LowerToZero(request.mCostToFree, voiceCost);
    cost.StealVoiceCost(voiceCost);
    // Must be written before the Free below, which reads these books to end the announcements made
    // here.
    mVoiceBooks[static_cast<std::size_t>(voice->GetVoiceIndex())] =
        VoiceStealBooks{true, voiceCost, buffers, patch};

    // Only the vector's last voice that is not already being stolen empties it: its other
    // voices, of this patch's other vectors or not, keep it in use.
    SoundingVoiceVector* vector = voice->GetVector();
    // The vector's cost is its owner's; the voice's patch stands in when the vector has none.
    ProgramPatchBase* owner = vector->GetProgramPatch() != nullptr ? vector->GetProgramPatch() : patch;
    VectorBooks& vectorBooks = BooksOf(vector);
    // The voice has not left the in-use list yet and counts itself. With two lanes being stolen
    // and this one in use the count is 1, so the vector will come free.
    if (owner != nullptr && !vectorBooks.mBeingFreed && CountVoicesInVector(vector, kInUse) == 1)
    {
        const int vectorCost = owner->GetVoiceVectorCost();
        request.mCostToFree = LowerToZero(request.mCostToFree, vectorCost);
        request.mVectorsToFree = LowerToZero(request.mVectorsToFree, 1);
        mNumVectorsBeingFreed = Raise(mNumVectorsBeingFreed, 1);
        cost.StealVoiceVectorCost(vectorCost);
        vectorBooks.mBeingFreed = true;
        vectorBooks.mStolenCost = vectorCost;
    }

    // A voice that has not begun to sound has nothing to fade out and is freed on the spot. This
    // may also free its cluster.
    if (voice->GetState() < Voice::kSounding)
    {
        Free(voice, true);
        return;
    }
    // Asked before voice->Steal(), so that the answer describes the voice as it was when it was
    // chosen. A voice whose release is complete does not count as an audible steal.
    const bool releaseComplete = IsReleaseComplete(voice);
    VoiceCluster* cluster = voice->GetCluster();
    mVoiceUsage.PushTail(voice, kBeingStolen);
    voice->Steal();
    if (!releaseComplete)
        mNumAudibleSteals = Raise(mNumAudibleSteals, 1);
    if (cluster != nullptr && cluster->GetAllocator() != nullptr)
        cluster->GetAllocator()->NotifySteal(voice);
}

void VoicePool::Steal(VoiceStealingContext& request, VoiceCluster* cluster)
{
    if (cluster == nullptr || GetClusterUsage(cluster) != kInUse)
        return;
    TimbreVoiceAllocator* allocator = cluster->GetAllocator();
    // For the requester's own cluster, restarting it on the new note can replace the steal.
    if (request.mRetriggerAllowed != 0 && allocator != nullptr && allocator == request.mRequestingAllocator)
    {
        // Counted before the attempt, because a retrigger that succeeds may change the voices'
        // states.
        std::int32_t audible = 0;
        for (const ListLink<Voice>* link = cluster->GetVoices().GetHead(); link != nullptr; link = link->GetNext())
        {
            Voice* voice = link->GetObject();
            if (GetVoiceUsage(voice) == kInUse && voice->GetState() >= Voice::kSounding && !IsReleaseComplete(voice))
                ++audible;
        }
        if (allocator->TryRetriggerCluster(cluster, request.mMessage))
        {
            // No voice is stolen in this case; the flag makes IsStealingComplete end the whole
            // request.
            request.mDone = 1;
            mNumAudibleSteals = Raise(mNumAudibleSteals, audible);
            return;
        }
    }
    cluster->SetStealStamp(mContext->GetTimeStamp());
    // The cluster changes lists before its voices do, so that the check after the loop can tell a
    // cluster still being stolen from one that was freed on the way.
    mClusterUsage.PushTail(cluster, kBeingStolen);
    for (ListLink<Voice>* link = cluster->GetVoices().GetHead(); link != nullptr;)
    {
        // A voice that never started is freed by its steal and leaves the list.
        ListLink<Voice>* next = link->GetNext();
        Steal(request, link->GetObject());
        link = next;
    }
    // Stealing only voices that never started frees the cluster itself; it is then no longer
    // the allocator's to keep as stolen.
    if (allocator != nullptr && GetClusterUsage(cluster) == kBeingStolen)
        allocator->NotifySteal(cluster);
}

// Steals until the given cost is covered and returns the number of voices stolen. Whole clusters
// go, so more may be freed than was asked for; a negative cost counts as 0.
int VoicePool::StealCost(int cost)
{
    VoiceStealingContext request;
    request.mMessage = MidiMessage(MidiMessage::NoteOn, 1, 0, 64);
    request.mCostToFree = std::max(cost, 0);
    Steal(request);
    return request.mVoicesStolen;
}

// Returns -1 to leave the cluster for a later pass, or else the weight for its stealing estimate.
// The estimate is multiplied by 1 + weight / 2, so weight 4 triples it and the cluster is taken
// late within its pass.
int VoicePool::TakeWeight(int pass, VoiceCluster* cluster, std::uint32_t now)
{
    if (pass == kPassRest)
        return 0;
    if (pass == kPassFirstToSteal)
        return cluster->IsFirstToSteal() ? 0 : -1;
    const TimbreVoiceAllocator* allocator = cluster->GetAllocator();
    const int state = allocator != nullptr ? allocator->GetHoldingState(cluster) : -1;
    const bool young = cluster->IsYoungProtected();
    // The unsigned difference stays right when the tick counter wraps. An age of exactly
    // kYoungProtectionTicks is still protected.
    const bool stillYoung = young && now - cluster->GetStartStamp() <= VoiceCluster::kYoungProtectionTicks;
    // True for the cluster that alone sounds its allocator's lowest note. Losing it would take
    // that note away altogether, whereas a second cluster on the same note would keep it.
    const auto isProtectedLowest = [&] {
        return allocator != nullptr && NoteOf(cluster->GetNoteOn()) == allocator->GetLowestSoundingNote() &&
               !allocator->IsAnotherClusterSoundingOnSameNote(cluster);
    };
    const bool heldStates = state >= TimbreVoiceAllocator::kHolding1 && state <= TimbreVoiceAllocator::kHolding3;
    if (pass == kPassHolding)
    {
        if (state == TimbreVoiceAllocator::kHoldingNotSounding)
            return 0;
        if (state == TimbreVoiceAllocator::kHolding4)
            return stillYoung ? -1 : 1;
        if (heldStates)
        {
            // A cluster marked young is judged by its age alone; the lowest-note test applies to
            // the others.
            if (young)
                return stillYoung ? -1 : 2;
            return isProtectedLowest() ? -1 : 2;
        }
        // Other states, and clusters without an allocator, wait for a later pass.
        return -1;
    }
    // kPassProtected
    if (state == TimbreVoiceAllocator::kHolding0)
        return young || !isProtectedLowest() ? 4 : -1;
    // The young ones the holding pass kept back give way here. Those that are not young were kept
    // for their lowest note and hold out until the last pass.
    if (heldStates)
        return young ? 0 : -1;
    // What is left in this state was still young in the holding pass.
    if (state == TimbreVoiceAllocator::kHolding4)
        return 0;
    return -1;
}

// Takes the clusters that this pass allows out of the bucket, sorts them quietest first and steals
// until the request is complete. Returns false when it was not, so that the caller goes on to the
// next pass.
bool VoicePool::RunPass(int pass, VoiceStealingContext& request, VoiceCluster** bucket, int& bucketCount,
                        VoiceCluster** candidates)
{
    const std::uint32_t now = mContext->GetTimeStamp();
    const int requestNote = NoteOf(request.mMessage);
    int numCandidates = 0;
    for (int i = 0; i < bucketCount;)
    {
        // The index moves on only past a cluster that stays. With A, B, C in the bucket and A
        // taken, C moves to place 0 and is examined next; stepping on would skip it.
        VoiceCluster* cluster = bucket[i];
        const int weight = TakeWeight(pass, cluster, now);
        if (weight < 0)
        {
            ++i;
            continue;
        }
        // The last cluster fills the place and is looked at next.
        bucket[i] = bucket[--bucketCount];
        // All estimates of a pass are made before its first steal, so the sort sees fixed keys and
        // crowding is judged as it was at the start.
        cluster->PrepareLevelEstimateForStealingSort(weight, request.mRequestingAllocator, requestNote);
        candidates[numCandidates++] = cluster;
    }
    if (numCandidates == 0)
        return false;
    std::sort(candidates, candidates + numCandidates, &VoiceCluster::CompareLevelEstimates);
    for (int i = 0; i < numCandidates; ++i)
    {
        Steal(request, candidates[i]);
        // Checked after whole clusters, so a played note does not lose just some of its voices
        // when the request is met halfway.
        if (request.IsStealingComplete())
            return true;
    }
    return false;
}

void VoicePool::Steal(VoiceStealingContext& request)
{
    if (mVoiceUsage.GetList(kInUse).IsEmpty())
        return;
    {
        // The lock covers the holding objects alone and is released before any voice is stolen.
        std::lock_guard<std::recursive_mutex> lock(DelayedActivationBase::sRealTimeResourceAllocationMutex);
        // Dying objects are taken first; if their cost is enough, no sounding note is lost.
        const AllocatedCost freed = mContext->GetVdqManager().StealDyingHoldingObjects(request);
        request.mCostToFree = LowerToZero(request.mCostToFree, freed.mFixedSynthesisCost);
    }
    if (request.IsStealingComplete())
        return;

    // The clusters are copied out because stealing moves them between the usage lists while the
    // passes run. The arrays live on the stack, so nothing is allocated.
    VoiceCluster* buckets[2][kMaxClustersPerBucket];
    int counts[2] = {0, 0};
    for (const ListLink<VoiceCluster>* link = mClusterUsage.GetList(kInUse).GetHead(); link != nullptr;
         link = link->GetNext())
    {
        VoiceCluster* cluster = link->GetObject();
        const int bucket = cluster->GetAllocator() != nullptr && cluster->GetAllocator()->GetStealingPriority() ? 1 : 0;
        // Never more than a bucket holds, whatever the list says.
        if (counts[bucket] < kMaxClustersPerBucket)
            buckets[bucket][counts[bucket]++] = cluster;
    }
    VoiceCluster* candidates[kMaxClustersPerBucket];
    // Bucket 1 holds the clusters of allocators with stealing priority. It is touched only after
    // all four passes over bucket 0 have failed to complete the request.
    for (int bucket = 0; bucket < 2; ++bucket)
        for (int pass = 0; pass < kNumPasses; ++pass)
            if (RunPass(pass, request, buckets[bucket], counts[bucket], candidates))
                return;
}

// --- allocation side ----------------------------------------------------------------------------

VoiceCluster* VoicePool::AllocateCluster(TimbreVoiceAllocator* allocator, const MidiMessage& noteOn)
{
    // Clusters are freed to the tail and taken from the head, so the one that has been free
    // longest is reused first. Null when none is free; stealing is left to the caller.
    ListLink<VoiceCluster>* link = mClusterUsage.GetList(kFree).GetHead();
    if (link == nullptr)
        return nullptr;
    VoiceCluster* cluster = link->GetObject();
    cluster->SetAllocator(allocator);
    cluster->GetNoteOn() = noteOn;
    // The second message starts as a copy of the first, so it is valid even if the caller does not
    // set another.
    cluster->GetSecondNoteOn() = noteOn;
    cluster->SetFirstToSteal(false);
    cluster->SetYoungProtected(false);
    cluster->SetRetriggerReady(false);
    cluster->SetLevelEstimate(0.0f);
    cluster->SetStartStamp(mContext->GetTimeStamp());
    cluster->SetStealStamp(0);
    mClusterUsage.PushTail(cluster, kInUse);
    return cluster;
}

Voice* VoicePool::AllocateVoice(VoiceCluster* cluster, ProgramPatchBase* patch, VoiceInitialState* record)
{
    if (cluster == nullptr || patch == nullptr || record == nullptr)
        return nullptr;
    PatchVoicePoolData& data = patch->GetVoicePoolData();
    SoundingVoiceVector* vector = nullptr;
    // Lanes of the patch's part-used vectors are filled first. A vector serves one patch at a
    // time, so a free vector is opened only when the patch has no lane left.
    if (ListLink<SoundingVoiceVector>* link = data.mVectorsWithFreeLanes.GetHead())
        vector = link->GetObject();
    else if (ListLink<SoundingVoiceVector>* freeLink = mFreeVectors.GetHead())
    {
        vector = freeLink->GetObject();
        mFreeVectors.Remove(*freeLink);
        vector->SetProgramPatch(patch);
        mNumVectorsInUse = Raise(mNumVectorsInUse, 1);
        data.mVectorsWithFreeLanes.Append(vector->GetFreeLanesLink());
        // A vector costs its patch's vector cost besides its voices' costs: what a steal
        // books when it empties a vector, and what freeing its last voice gives back.
        mContext->GetSystemCost().AllocateVoiceCost(patch->GetVoiceVectorCost());
        mContext->GetAudioThreadManager().AdjustVoiceVectorCost(vector, patch->GetVoiceVectorCost());
        // Set, not added: the books were emptied when the vector last came free. The voice's cost
        // is added below.
        BooksOf(vector).mAllocatedCost = patch->GetVoiceVectorCost();
    }
    if (vector == nullptr)
        return nullptr;
    Voice* voice = nullptr;
    for (int lane = 0; lane < SoundingVoiceVector::kNumLanes && voice == nullptr; ++lane)
        if (Voice* candidate = vector->GetVoice(lane); candidate != nullptr && GetVoiceUsage(candidate) == kFree)
            voice = candidate;
    if (voice == nullptr)
    {
        data.mVectorsWithFreeLanes.Remove(vector->GetFreeLanesLink());
        return nullptr;
    }
    VectorBooks& vectorBooks = BooksOf(vector);
    if (vectorBooks.mBeingFreed)
    {
        // Every voice of the vector was being stolen; with a new voice it stays in use.
        mContext->GetSystemCost().EndVoiceCostSteal(vectorBooks.mStolenCost);
        mNumVectorsBeingFreed = LowerToZero(mNumVectorsBeingFreed, 1);
        vectorBooks.mBeingFreed = false;
        vectorBooks.mStolenCost = 0;
    }
    vectorBooks.mAllocatedCost = Raise(vectorBooks.mAllocatedCost, record->mVoiceCost);
    // Steal and FreeInternal find the patch through the record, so it must be set before the voice
    // can be stolen or freed.
    record->mProgramPatch = patch;
    voice->SetInitialState(record);
    voice->SetState(Voice::kAllocated);
    voice->SetCluster(cluster);
    cluster->GetVoices().Append(voice->GetClusterLink());
    vector->SetLaneActive(voice->GetLane(), 1);
    // From here on the voice counts as used, which the full-vector test below needs to include it.
    mVoiceUsage.PushTail(voice, kInUse);
    PushPending(voice);
    // The same amount goes to the vector's books, the system cost and the thread's cost; freeing
    // takes it from all three.
    mContext->GetSystemCost().AllocateVoiceCost(record->mVoiceCost);
    mContext->GetAudioThreadManager().AdjustVoiceVectorCost(vector, record->mVoiceCost);
    mContext->GetStreamingManager().AddBuffersHeldByVoices(record->mNumStreamingBuffers);
    data.mNumAllocatedVoices = Raise(data.mNumAllocatedVoices, 1);
    // A full vector leaves the patch's list until FreeInternal puts it back, so the list's head
    // can be expected to have a free lane.
    if (GetNumUsedVoiceInVector(vector) == SoundingVoiceVector::kNumLanes)
        data.mVectorsWithFreeLanes.Remove(vector->GetFreeLanesLink());
    // Told last, when the voice is linked and fully booked.
    if (cluster->GetAllocator() != nullptr)
        cluster->GetAllocator()->AddVoice(voice);
    return voice;
}

// Counts a voice once it sounds. Being in the pending ring is the condition, so a second notice
// for the same start finds nothing and adds nothing.
void VoicePool::NotifyVoiceStarted(Voice* voice)
{
    if (voice == nullptr || voice->GetState() < Voice::kSounding)
        return;
    for (int i = 0; i < mPendingCount; ++i)
        if (GetPendingVoice(i) == voice)
        {
            RemovePending(voice);
            mNumEquivalentVoices = Raise(mNumEquivalentVoices, voice->GetNumTarvikEquivalentVoices());
            return;
        }
}

// --- figures and the pending ring -------------------------------------------------------------------

VoicePool::VectorBooks& VoicePool::BooksOf(SoundingVoiceVector* vector)
{
    // A pool vector's first lane holds voice 4 v of vector v.
    const Voice* first = vector->GetVoice(0);
    // Vector 2 has voice 8 on its first lane, and 8 / 4 = 2 leads to its books.
    return mVectorBooks[static_cast<std::size_t>(first != nullptr ? first->GetVoiceIndex() / 4 : 0)];
}

int VoicePool::CountVoicesInVector(SoundingVoiceVector* vector, Usage usage) const
{
    int count = 0;
    for (int lane = 0; lane < SoundingVoiceVector::kNumLanes; ++lane)
        if (Voice* voice = vector->GetVoice(lane); voice != nullptr && GetVoiceUsage(voice) == usage)
            ++count;
    return count;
}

int VoicePool::GetNumUsedVoiceInVector(SoundingVoiceVector* vector) const
{
    int used = 0;
    for (int lane = 0; lane < SoundingVoiceVector::kNumLanes; ++lane)
        if (Voice* voice = vector->GetVoice(lane))
        {
            const int usage = GetVoiceUsage(voice);
            // A voice being stolen still occupies its lane until it is freed.
            used += (usage == kInUse || usage == kBeingStolen) ? 1 : 0;
        }
    return used;
}

Voice* VoicePool::GetPendingVoice(int position) const
{
    if (position < 0 || position >= mPendingCount)
        return nullptr;
    // Position 0 is the voice that has waited longest. In a ring of 8 with the head at 6, position
    // 3 is entry 9 % 8 = 1.
    return mPending[static_cast<std::size_t>((mPendingHead + position) % mNumVoices)];
}

void VoicePool::PushPending(Voice* voice)
{
    // Also returns for a pool without voices, before the remainder by mNumVoices would divide by
    // zero.
    if (mPendingCount >= mNumVoices)
        return;
    mPending[static_cast<std::size_t>((mPendingHead + mPendingCount) % mNumVoices)] = voice;
    ++mPendingCount;
}

void VoicePool::RemovePending(Voice* voice)
{
    int position = 0;
    while (position < mPendingCount && GetPendingVoice(position) != voice)
        ++position;
    // A voice that is not in the ring is no error: FreeInternal calls this for voices that left it
    // when they started.
    if (position == mPendingCount)
        return;
    // The later voices move up one place; their order stays.
    for (int i = position; i + 1 < mPendingCount; ++i)
        mPending[static_cast<std::size_t>((mPendingHead + i) % mNumVoices)] =
            mPending[static_cast<std::size_t>((mPendingHead + i + 1) % mNumVoices)];
    --mPendingCount;
}
} // namespace Calliven
