// Calliven::VoiceCluster: the voices one played note started together (its unison voices and
// chord notes), with the note-on messages they were started by and the program's unison and
// chord summary at that time. The voice allocation files clusters in its lists through the
// links here and keeps its voices in the cluster's voice list (the voices' cluster links).
// The voice pool files it by usage and steals whole clusters, quietest estimated level first
// (the estimates below).
// Plain bookkeeping on the thread that allocates and frees voices; never allocates.
#pragma once

#include "Bank/ProgramUnisonAndChordInfo.h"
#include "Engine/LinkedList.h"
#include "MIDI/MidiMessage.h"

#include <cstdint>

namespace Calliven
{
class Context;
class TimbreVoiceAllocator;
class Voice;

/** The head of a voice model's DSP block of a vector: 16 level values for each of the four
    lanes, kept by the model while its voices sound; the stealing estimates read them. */
struct VoiceDspLevels
{
    static constexpr int kNumValues = 16;
    float mValues[kNumValues][4] = {};
};

class VoiceCluster
{
public:
    using VoiceList = LinkedList<ListLink<Voice>, Voice>;

    /** A cluster is stolen when it is older than this many ticks even when young-protected. */
    static constexpr std::uint32_t kYoungProtectionTicks = 1500;

    /** Set before main from the cycle counter and the variable's own address. */
    static std::uint32_t sRandomGenerator;

    explicit VoiceCluster(Context* context = nullptr)
        : mHoldingStateLink(this), mChannelNoteLink(this), mChannelSecondNoteLink(this), mNoteLink(this),
          mStolenLink(this), mUsageLink(this), mContext(context)
    {
    }
    VoiceCluster(const VoiceCluster&) = delete;
    VoiceCluster& operator=(const VoiceCluster&) = delete;

    /** The played note-on (status, note, velocity) and the second message of the start. */
    MidiMessage& GetNoteOn() { return mNoteOn; }
    const MidiMessage& GetNoteOn() const { return mNoteOn; }
    MidiMessage& GetSecondNoteOn() { return mSecondNoteOn; }
    const MidiMessage& GetSecondNoteOn() const { return mSecondNoteOn; }
    /** The cluster's voices, by their cluster links. */
    VoiceList& GetVoices() { return mVoices; }
    const VoiceList& GetVoices() const { return mVoices; }
    ProgramUnisonAndChordInfo& GetUnisonAndChordInfo() { return mUnisonAndChordInfo; }
    const ProgramUnisonAndChordInfo& GetUnisonAndChordInfo() const { return mUnisonAndChordInfo; }

    ListLink<VoiceCluster>& GetHoldingStateLink() { return mHoldingStateLink; }
    ListLink<VoiceCluster>& GetChannelNoteLink() { return mChannelNoteLink; }
    ListLink<VoiceCluster>& GetChannelSecondNoteLink() { return mChannelSecondNoteLink; }
    ListLink<VoiceCluster>& GetNoteLink() { return mNoteLink; }
    ListLink<VoiceCluster>& GetStolenLink() { return mStolenLink; }
    /** The cluster's link in the voice pool's usage lists. */
    ListLink<VoiceCluster>& GetUsageLink() { return mUsageLink; }

    Context* GetContext() const { return mContext; }
    void SetContext(Context* context) { mContext = context; }
    /** The allocator that started the cluster, or null. */
    TimbreVoiceAllocator* GetAllocator() const { return mAllocator; }
    void SetAllocator(TimbreVoiceAllocator* allocator) { mAllocator = allocator; }

    /** Stolen first, with level estimate 0, and not counted in its allocator's note groups. */
    bool IsFirstToSteal() const { return mFirstToSteal; }
    void SetFirstToSteal(bool first) { mFirstToSteal = first; }
    /** The group of eight notes its allocator counts it in (-1: not counted); the
        allocator's own record, set when it files the cluster and cleared at its free. */
    int GetCountedNoteGroup() const { return mCountedNoteGroup; }
    void SetCountedNoteGroup(int group) { mCountedNoteGroup = static_cast<std::int8_t>(group); }
    /** Kept back in the middle stealing passes while young (kYoungProtectionTicks). */
    bool IsYoungProtected() const { return mYoungProtected; }
    void SetYoungProtected(bool isProtected) { mYoungProtected = isProtected; }
    /** The allocator may restart the cluster on a new note. */
    bool IsRetriggerReady() const { return mRetriggerReady; }
    void SetRetriggerReady(bool ready) { mRetriggerReady = ready; }

    float GetLevelEstimate() const { return mLevelEstimate; }
    void SetLevelEstimate(float estimate) { mLevelEstimate = estimate; }
    /** Engine ticks at its start and at its steal. */
    std::uint32_t GetStartStamp() const { return mStartStamp; }
    void SetStartStamp(std::uint32_t stamp) { mStartStamp = stamp; }
    std::uint32_t GetStealStamp() const { return mStealStamp; }
    void SetStealStamp(std::uint32_t stamp) { mStealStamp = stamp; }
    /** The engine's tick count minus the start stamp (wrapping); 0 without a context. */
    std::uint32_t GetAge() const;

    // --- stealing order -------------------------------------------------------------------------
    /** The estimate 0..1 of how loud the cluster is: 0 when first to steal; 1 as soon as one
        of its voices has not started; else the summed squares of its voices' peak levels times
        their patch levels (stopping at 1), scaled by its holding state (0.7 for 4, 0.8 for 1..3)
        and its track's level factor. */
    void PrepareLevelEstimateForSort();
    /** The estimate above, less the crowding of its note range, times 1 + weight / 2, and times
        0.75 for a cluster of the requester on the request note. */
    void PrepareLevelEstimateForStealingSort(int weight, const TimbreVoiceAllocator* requester, int requestNote);
    /** Quieter first; of equal estimates the older start first. */
    static bool CompareLevelEstimates(const VoiceCluster* a, const VoiceCluster* b);
    /** The share by which crowding lowers an estimate, for s = 4 x the clusters of the note's
        group of eight + those of the two neighbouring groups: 1/8 per 4, 3/4 from 28 on. */
    static float GetCrowdingReduction(int crowding);

private:
    MidiMessage mNoteOn;
    MidiMessage mSecondNoteOn;
    VoiceList mVoices;
    ProgramUnisonAndChordInfo mUnisonAndChordInfo;
    ListLink<VoiceCluster> mHoldingStateLink;
    ListLink<VoiceCluster> mChannelNoteLink;
    ListLink<VoiceCluster> mChannelSecondNoteLink;
    ListLink<VoiceCluster> mNoteLink;
    ListLink<VoiceCluster> mStolenLink;
    ListLink<VoiceCluster> mUsageLink;
    Context* mContext;
    TimbreVoiceAllocator* mAllocator = nullptr;
    float mLevelEstimate = 0.0f;
    std::uint32_t mStartStamp = 0;
    std::uint32_t mStealStamp = 0;
    bool mFirstToSteal = false;
    std::int8_t mCountedNoteGroup = -1;
    bool mYoungProtected = false;
    bool mRetriggerReady = false;
};
} // namespace Calliven
