// Small voices, clusters, patches, a pool and track data for the timbre voice allocator: the
// voices record their retriggers and quick releases, the pool records what it frees and the
// track data counts its last-voice notifications.
#pragma once

#include "Engine/LinkedList.h"
#include "MIDI/MidiMessage.h"
#include "Voice/TimbreVoiceAllocator.h"

#include <cstdint>
#include <vector>

namespace Calliven
{
// The fixtures only pass pointers to it, so a declaration is enough.
class ChannelValues;

namespace Testing
{
struct FakeUnisonInfo
{
    int mNumUnisonVoices = 1;
    int mNumChordNotes = 0;
    bool mChordOn = false;
    // All the fields take part. A field added later must be compared here too, or two different
    // unison set-ups would count as equal.
    bool operator==(const FakeUnisonInfo& other) const
    {
        return mNumUnisonVoices == other.mNumUnisonVoices && mNumChordNotes == other.mNumChordNotes &&
               mChordOn == other.mChordOn;
    }
};

// Plain fields that a test sets directly. The exclusive group is the same for every key, because
// the argument is ignored.
struct FakePatch
{
    int mPatchIndex = 0;
    int mTranspose = 0;
    int mExclusiveGroup = 0;
    int mSoftPedalDrop = 0;

    int GetPatchIndex() const { return mPatchIndex; }
    int GetTranspose() const { return mTranspose; }
    int GetExclusiveGroup(unsigned char) const { return mExclusiveGroup; }
    unsigned char ApplySoftPedalToVelocity(const ChannelValues*, unsigned char velocity) const
    {
        // The drop must not exceed the velocity: 100 with a drop of 30 gives 70, but 10 with a
        // drop of 20 would wrap round to 246.
        return static_cast<unsigned char>(velocity - mSoftPedalDrop);
    }
};

// The state follows a small fixed course: a voice starts in 3 unless told otherwise, ReleaseKey
// takes 3 to 4, QuickRelease goes to 5 from any state, and Retrigger returns to 3. The counters
// tell a test how often each call came, even when the state did not change.
struct AllocatedVoice
{
    explicit AllocatedVoice(FakePatch* patch = nullptr, int state = 3) : mPatch(patch), mState(state) {}

    int GetState() const { return mState; }
    FakePatch* GetProgramPatch() const { return mPatch; }
    const ChannelValues* GetChannelValues() const { return nullptr; }
    void Retrigger(const MidiMessage& noteOn, const MidiMessage& second, const FakeUnisonInfo&, bool legato,
                   bool secondFlag)
    {
        mLegato = legato;
        mSecondFlag = secondFlag;
        // Byte 0 of the message is the status, byte 1 the note and byte 2 the velocity. Only the
        // note is kept from the second message, and the unison info is not recorded.
        mNote = noteOn.GetData()[1];
        mSecondNote = second.GetData()[1];
        mVelocity = noteOn.GetData()[2];
        mStatus = noteOn.GetData()[0];
        mState = 3;
        ++mNumRetriggers;
    }
    void QuickRelease()
    {
        mState = 5;
        ++mNumQuickReleases;
    }
    bool ReleaseKey()
    {
        // Every call is counted, but only the one that finds the voice in state 3 releases it and
        // returns true.
        ++mNumKeyReleases;
        if (mState != 3)
            return false;
        mState = 4;
        return true;
    }

    ListLink<AllocatedVoice>& GetClusterLink() { return mClusterLink; }
    ListLink<AllocatedVoice>& GetPatchLink() { return mPatchLink; }
    ListLink<AllocatedVoice>& GetPatchNoteLink() { return mPatchNoteLink; }
    ListLink<AllocatedVoice>& GetExclusiveGroupLink() { return mExclusiveGroupLink; }
    ListLink<AllocatedVoice>& GetFourthLink() { return mFourthLink; }

    // Not owned; the test keeps the patch alive as long as the voice.
    FakePatch* mPatch;
    int mState;
    // -1 means that no retrigger has been recorded yet, as no MIDI data byte can be negative.
    int mNote = -1;
    int mSecondNote = -1;
    int mVelocity = -1;
    int mStatus = -1;
    int mNumRetriggers = 0;
    int mNumQuickReleases = 0;
    int mNumKeyReleases = 0;
    bool mLegato = false;
    bool mSecondFlag = false;
    // There is a separate link for each list, so a voice can be in all of them at once. Each link
    // is built with the voice's own address, so a voice must not be moved or copied while it is in
    // use.
    ListLink<AllocatedVoice> mClusterLink{this};
    ListLink<AllocatedVoice> mPatchLink{this};
    ListLink<AllocatedVoice> mPatchNoteLink{this};
    ListLink<AllocatedVoice> mExclusiveGroupLink{this};
    ListLink<AllocatedVoice> mFourthLink{this};
};

// The cluster names both types only as template arguments of a pointer type, so they can be
// defined further down.
struct FakeVoicePool;
struct FakeAllocatorTrackData;

struct FakeCluster
{
    using VoiceList = LinkedList<ListLink<AllocatedVoice>, AllocatedVoice>;

    explicit FakeCluster(int note, int channel = 0, int velocity = 100)
    {
        // A note-on for channels 0 to 15: channel 3, note 60 and velocity 100 give 0x93, 60, 100.
        // A larger channel would spill into the message type bits.
        const std::uint8_t bytes[3] = {static_cast<std::uint8_t>(0x90 | channel), static_cast<std::uint8_t>(note),
                                       static_cast<std::uint8_t>(velocity)};
        mNoteOn = MidiMessage(bytes, 3);
        // Both note-ons start out the same; a test that needs a different second note changes it
        // through GetSecondNoteOn.
        mSecondNoteOn = mNoteOn;
    }

    // Only the cluster link is used here, and the voice's other links stay free for the
    // allocator's lists.
    void AddVoice(AllocatedVoice& voice) { mVoices.Append(voice.GetClusterLink()); }

    MidiMessage& GetNoteOn() { return mNoteOn; }
    MidiMessage& GetSecondNoteOn() { return mSecondNoteOn; }
    VoiceList& GetVoices() { return mVoices; }
    FakeUnisonInfo& GetUnisonAndChordInfo() { return mInfo; }
    bool IsFirstToSteal() const { return mFirstToSteal; }
    bool IsRetriggerReady() const { return mRetriggerReady; }
    int GetCountedNoteGroup() const { return mCountedNoteGroup; }
    void SetCountedNoteGroup(int group) { mCountedNoteGroup = group; }

    ListLink<FakeCluster>& GetHoldingStateLink() { return mHoldingStateLink; }
    ListLink<FakeCluster>& GetChannelNoteLink() { return mChannelNoteLink; }
    ListLink<FakeCluster>& GetChannelSecondNoteLink() { return mChannelSecondNoteLink; }
    ListLink<FakeCluster>& GetNoteLink() { return mNoteLink; }
    ListLink<FakeCluster>& GetStolenLink() { return mStolenLink; }
    /** The allocator the cluster was made for; null: whichever files it. */
    TimbreVoiceAllocatorBase<AllocatedVoice, FakeCluster, FakeVoicePool, FakeAllocatorTrackData>* GetAllocator() const
    {
        return mAllocator;
    }

    int GetNote() const { return mNoteOn.GetData()[1]; }

    MidiMessage mNoteOn;
    MidiMessage mSecondNoteOn;
    VoiceList mVoices;
    FakeUnisonInfo mInfo;
    bool mFirstToSteal = false;
    bool mRetriggerReady = true;
    // -1 until SetCountedNoteGroup files the cluster under a group.
    int mCountedNoteGroup = -1;
    ListLink<FakeCluster> mHoldingStateLink{this};
    ListLink<FakeCluster> mChannelNoteLink{this};
    ListLink<FakeCluster> mChannelSecondNoteLink{this};
    ListLink<FakeCluster> mNoteLink{this};
    ListLink<FakeCluster> mStolenLink{this};
    TimbreVoiceAllocatorBase<AllocatedVoice, FakeCluster, FakeVoicePool, FakeAllocatorTrackData>* mAllocator = nullptr;
};

struct FakeVoicePool
{
    // The reserve keeps up to 64 recorded frees from allocating memory, so the pool itself does
    // not disturb a test that counts allocations.
    FakeVoicePool() { mFreed.reserve(64); }
    // Nothing is destroyed or reused: the voice remains the test's, and a voice freed twice
    // appears twice, in the order of the calls.
    void Free(AllocatedVoice* voice, bool) { mFreed.push_back(voice); }
    std::vector<AllocatedVoice*> mFreed;
};

struct FakeAllocatorTrackData
{
    const FakeUnisonInfo& GetUnisonAndChordInfo() const { return mInfo; }
    bool GetStealingPriority() const { return mStealingPriority; }
    void NotifyLastVoiceFreed() { ++mNumLastVoiceFreed; }
    void NotifyNumVoicesChanged(std::int32_t count)
    {
        // The latest count and the number of reports are kept apart, so a repeated report of the
        // same count is still visible. The count starts at -1, which no real report would give.
        mNumVoicesReported = count;
        ++mNumReports;
    }

    FakeUnisonInfo mInfo;
    bool mStealingPriority = false;
    int mNumLastVoiceFreed = 0;
    std::int32_t mNumVoicesReported = -1;
    int mNumReports = 0;
};

using FakeAllocator = TimbreVoiceAllocatorBase<AllocatedVoice, FakeCluster, FakeVoicePool, FakeAllocatorTrackData>;
} // namespace Testing
} // namespace Calliven
