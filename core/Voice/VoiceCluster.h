// Calliven::VoiceCluster: the voices one played note started together (its unison voices and
// chord notes), with the note-on messages they were started by and the program's unison and
// chord summary at that time. The voice allocation files clusters in its lists through the
// links here and keeps its voices in the cluster's voice list (the voices' cluster links).
// Plain bookkeeping on the thread that allocates and frees voices; never allocates.
#pragma once

#include "Bank/ProgramUnisonAndChordInfo.h"
#include "Engine/LinkedList.h"
#include "MIDI/MidiMessage.h"

namespace Calliven
{
class Voice;

class VoiceCluster
{
public:
    using VoiceList = LinkedList<ListLink<Voice>, Voice>;

    VoiceCluster()
        : mHoldingStateLink(this), mChannelNoteLink(this), mChannelSecondNoteLink(this), mNoteLink(this),
          mStolenLink(this)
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

    /** Left out of the sounding-cluster counters when it is freed. */
    bool IsNotCounted() const { return mNotCounted; }
    void SetNotCounted(bool notCounted) { mNotCounted = notCounted; }
    /** The flag the voice pool reads. */
    bool GetPoolFlag() const { return mPoolFlag; }
    void SetPoolFlag(bool flag) { mPoolFlag = flag; }
    bool IsRetriggerAllowed() const { return mRetriggerAllowed; }
    void SetRetriggerAllowed(bool allowed) { mRetriggerAllowed = allowed; }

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
    bool mNotCounted = false;
    bool mPoolFlag = false;
    bool mRetriggerAllowed = false;
};
} // namespace Calliven
