// Calliven::TimbreVoiceAllocatorBase: the bookkeeping of one sounding instrument track's voice
// clusters (the voices one note started: unison voices and chord notes) and of the voices its
// program patches play.
//
// Every cluster is filed in several intrusive lists at once (by holding state 0..5, per MIDI
// channel by note and by second note, by note alone, stolen) and every voice in per-patch lists
// (all voices of the patch, per channel and note, per exclusive group). The counters read by
// the voice pool's stealing (sounding clusters per group of eight notes, the lowest sounding
// note, the voice count) follow the lists. Retriggering a cluster for a new note, quick release
// and the notifications of freed and stolen clusters and voices are done here; creating
// clusters and voices is the allocation path's (AddCluster and AddVoice file them).
//
// The allocator is a template over the voice, cluster, pool and track data classes; each
// provides the members used below:
// - Voice: GetState(), ReleaseKey() (for KeyOff only), GetProgramPatch() (a patch with GetPatchIndex(), GetExclusiveGroup(note),
//   GetTranspose() and ApplySoftPedalToVelocity(channel values, velocity)), GetChannelValues(),
//   Retrigger(note-on, second note-on, unison and chord info, bool, bool), QuickRelease(), and
//   the ListLink<Voice> accessors GetClusterLink(), GetPatchLink(), GetPatchNoteLink(),
//   GetExclusiveGroupLink() and GetFourthLink();
// - Cluster: GetNoteOn(), GetSecondNoteOn() (MidiMessage&), GetVoices() (the list of its voices
//   by their cluster link), GetUnisonAndChordInfo(), IsFirstToSteal(), IsRetriggerReady(),
//   GetCountedNoteGroup() and SetCountedNoteGroup(int) (the allocator's own record, below), and
//   the ListLink<Cluster> accessors GetHoldingStateLink(), GetChannelNoteLink(),
//   GetChannelSecondNoteLink(), GetNoteLink() and GetStolenLink();
// - Pool: Free(Voice*, bool);
// - TrackData: GetUnisonAndChordInfo() (comparable with ==), GetStealingPriority(),
//   NotifyLastVoiceFreed() and NotifyNumVoicesChanged(count).
//
// A cluster is counted in the group of eight notes it was filed in unless it was first to steal
// at its filing; the cluster keeps that group (-1: not counted) for the allocator, which moves
// it on a retrigger and takes it back at the free, whatever the first-to-steal flag says by
// then. A notice that does not fit the filing (a cluster filed twice, a holding state set on a
// cluster in none, a retrigger of a cluster not sounding, a second free) changes nothing and is
// counted (GetNumRefusedNotices), so the counters come back to 0 once every cluster is freed.
//
// The allocator's voice count (its voices not yet freed: raised when the pool files a new voice,
// lowered when the pool frees one) is the track's count of sounding voices: every change is
// handed to the track data as it happens.
//
// Threads: the sub-rate thread only (the voice pool calls in from allocation, stealing and
// freeing); no lock of its own. Nothing here allocates after construction.
#pragma once

#include "MIDI/MidiMessage.h"
#include "Util/LinkedListGroup.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace Calliven
{
template <typename Voice, typename Cluster, typename Pool, typename TrackData>
class TimbreVoiceAllocatorBase
{
public:
    /** The holding state of a cluster: 0..4 sound; 5 does not and is never retriggered. */
    enum ClusterHoldingState : int
    {
        kHolding0 = 0,
        kHolding1,
        kHolding2,
        kHolding3,
        kHolding4,
        kHoldingNotSounding,
    };
    static constexpr int kNumHoldingStates = 6;
    static constexpr int kNumChannels = 16;
    static constexpr int kNumNotes = 128;
    static constexpr int kNumNoteGroups = 16;
    /** Exclusive groups 1..kMaxExclusiveGroup (0: none). */
    static constexpr int kMaxExclusiveGroup = 127;

    using ClusterLink = ListLink<Cluster>;
    using ClusterList = LinkedList<ClusterLink, Cluster>;
    using VoiceLink = ListLink<Voice>;
    using VoiceList = LinkedList<VoiceLink, Voice>;
    using HoldingStateGroup = LinkedListGroup<Cluster, kNumHoldingStates, ClusterHoldingState>;
    using NoteGroup = LinkedListGroup<Cluster, kNumNotes, int>;

    /** numPatchEntries: per-patch entries for patch indices 0 .. numPatchEntries - 1. */
    TimbreVoiceAllocatorBase(Pool* pool, TrackData* trackData, int numPatchEntries)
        : mPool(pool), mTrackData(trackData), mHoldingStates(&Cluster::GetHoldingStateLink),
          mAllChannelNotes(&Cluster::GetNoteLink)
    {
        mChannelNotes.reserve(kNumChannels);
        for (int channel = 0; channel < kNumChannels; ++channel)
            mChannelNotes.push_back(std::make_unique<ChannelNoteGroups>());
        mPatchEntries.reserve(static_cast<std::size_t>(std::max(0, numPatchEntries)));
        for (int i = 0; i < numPatchEntries; ++i)
            mPatchEntries.push_back(std::make_unique<PatchEntry>());
        mSoundingClusters.fill(0);
    }
    TimbreVoiceAllocatorBase(const TimbreVoiceAllocatorBase&) = delete;
    TimbreVoiceAllocatorBase& operator=(const TimbreVoiceAllocatorBase&) = delete;

    bool GetStealingPriority() const { return mTrackData->GetStealingPriority(); }

    /** Whether another cluster in holding states 0..4 plays the same note. */
    bool IsAnotherClusterSoundingOnSameNote(const Cluster* cluster) const
    {
        const int note = NoteOf(*cluster);
        for (int state = 0; state < kNumHoldingStates - 1; ++state)
            for (const ClusterLink* link = HoldingList(state).GetHead(); link != nullptr; link = link->GetNext())
                if (link->GetObject() != cluster && NoteOf(*link->GetObject()) == note)
                    return true;
        return false;
    }

    /** Reuses the cluster for the note-on instead of stealing it; false when it cannot (not
        sounding, the program's unison or chord changed, a voice not sounding, or not allowed). */
    bool TryRetriggerCluster(Cluster* cluster, const MidiMessage& noteOn)
    {
        const int holding = GetHoldingState(cluster);
        if (holding < 0 || holding == kHoldingNotSounding)
            return false;
        if (!(cluster->GetUnisonAndChordInfo() == mTrackData->GetUnisonAndChordInfo()))
            return false;
        for (VoiceLink* link = cluster->GetVoices().GetHead(); link != nullptr; link = link->GetNext())
        {
            const int state = link->GetObject()->GetState();
            if ((state != 3 && state != 4) || !cluster->IsRetriggerReady())
                return false;
        }
        const std::uint8_t* bytes = noteOn.GetData();
        const unsigned char channel = noteOn.GetNumBytes() > 0 ? bytes[0] & 0x0F : 0;
        const unsigned char note = noteOn.GetNumBytes() > 1 ? bytes[1] : 0;
        unsigned char velocity = noteOn.GetNumBytes() > 2 ? bytes[2] : 0;
        if (noteOn.GetNumBytes() > 0 && (bytes[0] & 0xF0) == 0x90 && velocity == 0)
            velocity = 64;
        RetriggerCluster(cluster, channel, {note, note}, velocity, false, false);
        return true;
    }

    /** Restarts the cluster's voices on a new note: files the cluster anew (holding state 0),
        moves its count (when it is counted) and the lowest note, and retriggers every voice
        from the last to the first with the patch's transpose (the note clamped into 0..127) and
        soft pedal; firstFlag reaches only voices in state 3 as their legato flag. A cluster in
        no holding state (never filed, stolen or freed) is refused and counted. */
    void RetriggerCluster(Cluster* cluster, unsigned char channel, std::pair<unsigned char, unsigned char> notes,
                          unsigned char velocity, bool firstFlag, bool secondFlag)
    {
        if (GetHoldingState(cluster) < 0)
        {
            ++mNumRefusedNotices;
            return;
        }
        const unsigned char status = static_cast<unsigned char>(0x90 | std::min<int>(channel, 15));
        velocity = static_cast<unsigned char>(std::min<int>(velocity, 127));
        const int note = notes.first & 0x7F;
        const int secondNote = notes.second & 0x7F;
        const int previousNote = NoteOf(*cluster);
        cluster->GetNoteOn() = MakeMessage(status, note, velocity);
        cluster->GetSecondNoteOn() = MakeMessage(status, secondNote, velocity);

        const int channelIndex = status & 0x0F;
        mChannelNotes[channelIndex]->mNotes.PushTail(cluster, note);
        mChannelNotes[channelIndex]->mSecondNotes.PushTail(cluster, secondNote);
        mHoldingStates.PushTail(cluster, kHolding0);
        mAllChannelNotes.PushTail(cluster, note);

        if (note != previousNote)
        {
            const int counted = cluster->GetCountedNoteGroup();
            if (counted >= 0 && counted != (note >> 3))
            {
                --SoundingCounter(counted);
                ++SoundingCounter(note >> 3);
                cluster->SetCountedNoteGroup(note >> 3);
            }
            if (mLowestSoundingNote == previousNote && note > previousNote)
                RecomputeLowestSoundingNote();
        }
        // Also on the same note: a cluster retriggered out of state 5 sounds again.
        if (mLowestSoundingNote > note)
            mLowestSoundingNote = note;

        for (VoiceLink* link = cluster->GetVoices().GetTail(); link != nullptr;)
        {
            VoiceLink* previous = link->GetPrevious();
            Voice* voice = link->GetObject();
            auto* patch = voice->GetProgramPatch();
            if (PatchEntry* entry = GetPatchEntry(patch))
            {
                entry->mVoices.Prepend(voice->GetPatchLink());
                entry->mNotes[channelIndex][note].Prepend(voice->GetPatchNoteLink());
                const int group = patch->GetExclusiveGroup(static_cast<unsigned char>(note));
                if (group >= 1 && group <= kMaxExclusiveGroup)
                    entry->mExclusiveGroups[group - 1].Prepend(voice->GetExclusiveGroupLink());
            }
            const int transpose = patch != nullptr ? patch->GetTranspose() : 0;
            int voiceVelocity = velocity;
            if (patch != nullptr)
                voiceVelocity = patch->ApplySoftPedalToVelocity(voice->GetChannelValues(), velocity);
            voiceVelocity = std::min(voiceVelocity, 127);
            // Legato only for a voice still in its first sounding state.
            const bool legato = firstFlag && voice->GetState() == 3;
            voice->Retrigger(MakeMessage(status, ClampNote(std::int64_t(transpose) + note), voiceVelocity),
                             MakeMessage(status, ClampNote(std::int64_t(transpose) + secondNote), voiceVelocity),
                             cluster->GetUnisonAndChordInfo(), legato, secondFlag);
            link = previous;
        }
    }

    /** A voice not yet sounding goes back to the pool at once; a sounding one (3 or 4) starts
        its quick release and leaves the per-patch lists; any other is left alone. */
    void QuickRelease(Voice* voice)
    {
        const int state = voice->GetState();
        if (state < 3)
        {
            mPool->Free(voice, false);
            return;
        }
        if (state == 3 || state == 4)
        {
            voice->QuickRelease();
            Unlink(voice->GetPatchLink());
            Unlink(voice->GetPatchNoteLink());
            Unlink(voice->GetExclusiveGroupLink());
        }
    }

    /** The note-off of a channel's note: every voice of the clusters filed on that note of
        that channel in a sounding holding state (0..4) has its key released (the key-released
        mark; state 4 when it was sounding). Answers the voices that were sounding. A channel
        outside 0..15 or a note outside 0..127 names no note: nothing is released. */
    int KeyOff(int channel, int note)
    {
        if (channel < 0 || channel >= kNumChannels || note < 0 || note >= kNumNotes)
            return 0;
        int released = 0;
        const ClusterList& clusters = mChannelNotes[static_cast<std::size_t>(channel)]->mNotes.GetList(note);
        for (const ClusterLink* link = clusters.GetHead(); link != nullptr; link = link->GetNext())
        {
            Cluster* cluster = link->GetObject();
            const int holding = GetHoldingState(cluster);
            if (holding < 0 || holding == kHoldingNotSounding)
                continue;
            for (VoiceLink* voice = cluster->GetVoices().GetHead(); voice != nullptr; voice = voice->GetNext())
                released += voice->GetObject()->ReleaseKey() ? 1 : 0;
        }
        return released;
    }

    template <typename Patch>
    void QuickReleaseAllVoicesForPatch(const Patch* patch)
    {
        PatchEntry* entry = GetPatchEntry(patch);
        if (entry == nullptr)
            return;
        for (VoiceLink* link = entry->mVoices.GetHead(); link != nullptr;)
        {
            VoiceLink* next = link->GetNext();
            QuickRelease(link->GetObject());
            link = next;
        }
    }

    /** A voice the allocator counted was freed. With no voice counted the notice is refused
        and counted (a second notice for one voice never takes the count below 0). */
    void NotifyFree(Voice* voice)
    {
        UnlinkAll(voice);
        if (mNumVoices <= 0)
        {
            ++mNumRefusedNotices;
            return;
        }
        --mNumVoices;
        mTrackData->NotifyNumVoicesChanged(mNumVoices);
    }

    void NotifySteal(Voice* voice) { UnlinkAll(voice); }

    /** A cluster was freed: it leaves every list and the count it was given at its filing (as
        moved by retriggers), and the lowest note no longer sees it. A second notice, or one
        for a cluster not filed with this allocator, is refused and counted and changes nothing. */
    void NotifyFree(Cluster* cluster)
    {
        // One not filed here may be filed with another allocator: its links and its count
        // record are that allocator's, so the notice touches neither (the track still hears
        // that no voice is left, as at every free).
        if (!IsFiled(cluster))
        {
            ++mNumRefusedNotices;
            if (mNumVoices == 0)
                mTrackData->NotifyLastVoiceFreed();
            return;
        }
        RemoveFromAllLists(cluster);
        Unlink(cluster->GetStolenLink());
        const int counted = cluster->GetCountedNoteGroup();
        if (counted >= 0 && counted < kNumNoteGroups)
            --SoundingCounter(counted);
        cluster->SetCountedNoteGroup(-1);
        // Counted or not, a cluster that sounded may be the one the lowest note was taken from.
        if (mLowestSoundingNote == NoteOf(*cluster))
            RecomputeLowestSoundingNote();
        if (mNumVoices == 0)
            mTrackData->NotifyLastVoiceFreed();
    }

    /** A sounding cluster is being stolen: it leaves the sounding lists for the stolen list
        and keeps its count until freed. A cluster that is not sounding (already stolen,
        freed, never filed) is refused and counted: filing it again would let its free lower
        the counts a second time. */
    void NotifySteal(Cluster* cluster)
    {
        if (GetHoldingState(cluster) < 0)
        {
            ++mNumRefusedNotices;
            return;
        }
        mStolen.Append(cluster->GetStolenLink());
        RemoveFromAllLists(cluster);
        if (mNumVoices == 0)
            mTrackData->NotifyLastVoiceFreed();
    }

    // The allocation path's filing (its transitions between holding states included).

    /** Files a new cluster under its note-on message in the given holding state and counts it
        in its group of eight notes unless it is first to steal now. A cluster that names
        another allocator as its own, or that is already on a list of any allocator (sounding
        or stolen, here or elsewhere), is refused and counted: filing it would move it off the
        other's lists while the other keeps its count, and its free would reach only one of
        them. */
    void AddCluster(Cluster* cluster, ClusterHoldingState state)
    {
        if (IsOnAnyList(cluster) || BelongsToAnother(cluster))
        {
            ++mNumRefusedNotices;
            return;
        }
        const int note = NoteOf(*cluster);
        const int secondNote = cluster->GetSecondNoteOn().GetNumBytes() > 1 ? cluster->GetSecondNoteOn().GetData()[1] & 0x7F : note;
        const int channel = cluster->GetNoteOn().GetNumBytes() > 0 ? cluster->GetNoteOn().GetData()[0] & 0x0F : 0;
        mChannelNotes[channel]->mNotes.PushTail(cluster, note);
        mChannelNotes[channel]->mSecondNotes.PushTail(cluster, secondNote);
        mAllChannelNotes.PushTail(cluster, note);
        mHoldingStates.PushTail(cluster, state);
        cluster->SetCountedNoteGroup(cluster->IsFirstToSteal() ? -1 : note >> 3);
        if (!cluster->IsFirstToSteal())
            ++SoundingCounter(note >> 3);
        if (state != kHoldingNotSounding && note < mLowestSoundingNote)
            mLowestSoundingNote = note;
    }

    /** Moves a cluster between holding states; one in none (never filed, stolen or freed) is
        refused and counted. */
    void SetHoldingState(Cluster* cluster, ClusterHoldingState state)
    {
        if (GetHoldingState(cluster) < 0)
        {
            ++mNumRefusedNotices;
            return;
        }
        mHoldingStates.PushTail(cluster, state);
        RecomputeLowestSoundingNote();
    }

    /** Counts a new voice of the allocator and files it in its patch's list of voices. */
    void AddVoice(Voice* voice)
    {
        ++mNumVoices;
        if (PatchEntry* entry = GetPatchEntry(voice->GetProgramPatch()))
            entry->mVoices.Append(voice->GetPatchLink());
        mTrackData->NotifyNumVoicesChanged(mNumVoices);
    }

    /** The holding state whose list holds the cluster, or -1. */
    int GetHoldingState(Cluster* cluster) const { return mHoldingStates.GetKeyOf(cluster); }

    std::int32_t GetNumVoices() const { return mNumVoices; }
    /** Notices that did not fit and were refused: a voice freed with none counted, a cluster
        freed or stolen that was not filed for it, filed twice, or given a holding state or a
        retrigger while in no holding state. */
    std::int64_t GetNumRefusedNotices() const { return mNumRefusedNotices; }
    std::int32_t GetLowestSoundingNote() const { return mLowestSoundingNote; }
    /** The sounding clusters of notes 8 group .. 8 group + 7; 0 for -1 and 16 (the guards). */
    std::int32_t GetNumSoundingClusters(int group) const
    {
        return (group >= -1 && group <= kNumNoteGroups) ? mSoundingClusters[static_cast<std::size_t>(group + 1)] : 0;
    }
    const ClusterList& GetStolenClusters() const { return mStolen; }
    const ClusterList& GetHoldingStateList(int state) const { return HoldingList(state); }

    /** The patch's lists, or null for a patch index outside the entries. */
    template <typename Patch>
    const VoiceList* GetPatchVoices(const Patch* patch) const
    {
        const PatchEntry* entry = GetPatchEntry(patch);
        return entry != nullptr ? &entry->mVoices : nullptr;
    }
    template <typename Patch>
    const VoiceList* GetPatchNoteVoices(const Patch* patch, int channel, int note) const
    {
        const PatchEntry* entry = GetPatchEntry(patch);
        return entry != nullptr ? &entry->mNotes[channel & 15][note & 127] : nullptr;
    }
    template <typename Patch>
    const VoiceList* GetExclusiveGroupVoices(const Patch* patch, int group) const
    {
        const PatchEntry* entry = GetPatchEntry(patch);
        return (entry != nullptr && group >= 1 && group <= kMaxExclusiveGroup) ? &entry->mExclusiveGroups[group - 1]
                                                                              : nullptr;
    }

private:
    struct ChannelNoteGroups
    {
        NoteGroup mNotes{&Cluster::GetChannelNoteLink};
        NoteGroup mSecondNotes{&Cluster::GetChannelSecondNoteLink};
    };

    struct PatchEntry
    {
        VoiceList mVoices;
        VoiceList mNotes[kNumChannels][kNumNotes];
        VoiceList mExclusiveGroups[kMaxExclusiveGroup];
    };

    static int NoteOf(const Cluster& cluster)
    {
        const MidiMessage& message = const_cast<Cluster&>(cluster).GetNoteOn();
        return message.GetNumBytes() > 1 ? message.GetData()[1] & 0x7F : 0;
    }

    static int ClampNote(std::int64_t note) { return static_cast<int>(std::min<std::int64_t>(std::max<std::int64_t>(note, 0), 127)); }

    static MidiMessage MakeMessage(unsigned char status, int note, int velocity)
    {
        const std::uint8_t bytes[3] = {status, static_cast<std::uint8_t>(note & 0x7F),
                                       static_cast<std::uint8_t>(velocity & 0x7F)};
        return MidiMessage(bytes, 3);
    }

    const ClusterList& HoldingList(int state) const
    {
        return mHoldingStates.GetList(static_cast<ClusterHoldingState>(state));
    }

    std::int32_t& SoundingCounter(int group) { return mSoundingClusters[static_cast<std::size_t>(group + 1)]; }

    template <typename Patch>
    PatchEntry* GetPatchEntry(const Patch* patch) const
    {
        if (patch == nullptr)
            return nullptr;
        const int index = patch->GetPatchIndex();
        if (index < 0 || index >= static_cast<int>(mPatchEntries.size()))
            return nullptr;
        return mPatchEntries[static_cast<std::size_t>(index)].get();
    }

    void RecomputeLowestSoundingNote()
    {
        mLowestSoundingNote = 127;
        for (int state = 0; state < kNumHoldingStates - 1; ++state)
            for (const ClusterLink* link = HoldingList(state).GetHead(); link != nullptr; link = link->GetNext())
                mLowestSoundingNote = std::min(mLowestSoundingNote, NoteOf(*link->GetObject()));
    }

    template <typename T>
    static void Unlink(ListLink<T>& link)
    {
        if (link.GetList() != nullptr)
            link.GetList()->Remove(link);
    }

    /** On a holding-state, note or stolen list of any allocator. */
    static bool IsOnAnyList(Cluster* cluster)
    {
        return cluster->GetHoldingStateLink().GetList() != nullptr || cluster->GetChannelNoteLink().GetList() != nullptr ||
               cluster->GetChannelSecondNoteLink().GetList() != nullptr || cluster->GetNoteLink().GetList() != nullptr ||
               cluster->GetStolenLink().GetList() != nullptr;
    }

    /** The cluster names an allocator as its own, and that is not this one. */
    bool BelongsToAnother(Cluster* cluster) const
    {
        const TimbreVoiceAllocatorBase* owner = cluster->GetAllocator();
        return owner != nullptr && owner != this;
    }

    /** Sounding (in a holding state) or stolen. */
    bool IsFiled(Cluster* cluster) const
    {
        return GetHoldingState(cluster) >= 0 || cluster->GetStolenLink().GetList() == &mStolen;
    }

    void UnlinkAll(Voice* voice)
    {
        Unlink(voice->GetPatchLink());
        Unlink(voice->GetPatchNoteLink());
        Unlink(voice->GetExclusiveGroupLink());
        Unlink(voice->GetFourthLink());
    }

    void RemoveFromAllLists(Cluster* cluster)
    {
        Unlink(cluster->GetHoldingStateLink());
        Unlink(cluster->GetChannelNoteLink());
        Unlink(cluster->GetChannelSecondNoteLink());
        Unlink(cluster->GetNoteLink());
    }

    Pool* mPool;
    TrackData* mTrackData;
    HoldingStateGroup mHoldingStates;
    std::vector<std::unique_ptr<ChannelNoteGroups>> mChannelNotes;
    NoteGroup mAllChannelNotes;
    ClusterList mStolen;
    std::vector<std::unique_ptr<PatchEntry>> mPatchEntries;
    std::int32_t mNumVoices = 0;
    std::int64_t mNumRefusedNotices = 0;
    std::int32_t mLowestSoundingNote = 127;
    std::array<std::int32_t, kNumNoteGroups + 2> mSoundingClusters;
};
} // namespace Calliven
