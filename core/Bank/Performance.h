// Calliven::Performance: the top-level sound. It holds its tracks (Calliven::TrackList of
// track holders, Calliven::DynamicTrack), its keyboard settings ("Keyboard Octave Shift",
// "Keyboard Transpose", "Performance Random Pitch"), its audio input and output channels and
// layer rotate, and a signed 8-bit performance index that the sounding data of its tracks
// report. Tracks and programs reach it through the holders, which record it; descendants
// that climb their parents (FindParentPerformance) end the climb here.
//
// Stored as VellProtocolMessage::Performance, storage version 2 (the payload type of
// performance object files is "Performance"). Its modulators, vector envelope, assignable
// macros and controller physics are objects of its modulation scope (PerformanceModulation).
// Whatever no object here holds (maps, effect LFOs, buses, tempo, scales, note hold, chord,
// arpeggiator, panel and product data) is written back exactly as it was recalled, and so are the fields
// the schema does not know, at every depth, so a stored performance survives a round trip
// unchanged.
//
// It is also what the modulation sources read of the performance (PerformanceModulationData):
// the voices its tracks sound, its two pairs of note counters and its tempo index.
//
// Threads: construction, parameters and storage on the edit thread. The sounding-voice count,
// the note counters and the performance index are read on the sub-rate thread without lock or
// allocation.
#pragma once

#include "Bank/AudioChannels.h"
#include "Bank/LayerRotate.h"
#include "Bank/Performance.pb.h"
#include "Bank/PerformanceModulation.h"
#include "Bank/SoundTreeLimits.h"
#include "Object/DynamicSizeObjectGroup.h"
#include "Parameter/ParameterBase.h"
#include "Storage/StorableServerObject.h"
#include "SubRate/Modulation/ModulationSourceData.h"
#include "SubRate/VoiceModels/ProgramPatchViews.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace Calliven
{
class DynamicTrack;
class Performance;

/** The performance's track holders in list order, named by their positions. */
class TrackList : public DynamicSizeObjectGroupBase
{
public:
    TrackList(const char* name, Performance& performance);
    ~TrackList() override;

    ServerObject* ConstructChildObject(int index) override;
    int GetMaxNumObjects() const override { return SoundTreeLimits::kTracksPerPerformance; }
    DynamicTrack* GetHolder(int index) const;

private:
    Performance& mPerformance;
};

class Performance : public StorableServerObject<VellProtocolMessage::Performance, ServerObject>,
                    public PatchPerformance,
                    public PerformanceModulationData
{
public:
    using MessageType = VellProtocolMessage::Performance;

    /** No tracks or channels; octave shift, transpose and random pitch 0; performance index
        0. context: the engine context of its sounds (else its parent's). */
    explicit Performance(const char* name = "Performance", Context* context = nullptr);
    ~Performance() override;

    int GetStorageVersion() const override { return MessageType::CURRENT_VERSION; }
    void Store(MessageType& message) const override;
    /** Store without the kept unknown fields of the message's top level, which it returns. */
    const google::protobuf::UnknownFieldSet* StoreForWrite(MessageType& message) const override;
    /** Every held field from the message, clipped into its descriptor's range; the track
        list and the channel lists take as many entries as the message holds. */
    void Recall(const MessageType& message) override;
    /** Recall, with the unknown fields of the message's top level moved out of it, not copied. */
    void RecallTaking(MessageType& message) override;
    /** Refuses counts beyond SoundTreeLimits. */
    bool CheckStoredForm(const MessageType& message, std::string& error) const override;

    Context* GetContext() const override;
    ServerObject* FindParentPerformance() override { return this; }
    const ServerObject* FindParentPerformance() const override { return this; }

    /** The position of the track's holder in the track list, or -1. */
    int GetTrackIndex(const PatchTrack* track) const override;
    /** The voices the tracks' sounding data report, summed over the tracks that sound; the
        flag goes to every track's count unchanged. No lock, no allocation. */
    std::int32_t GetNumSoundingVoicesForActiveTracks(bool flag) const override;

    // --- what the modulation sources read (sub-rate thread, no lock) -------------------------------
    /** The current pair of note counters, or the alternate pair. */
    NoteCounters GetNoteCounters(bool alternate) const override;
    /** The performance index: it selects the performance's entry in the tempo arrays. */
    std::int8_t GetTempoIndex() const override { return GetPerformanceIndex(); }
    /** One more note on, or off, in the current pair or the alternate one (the counters wrap).
        Whoever plays the performance's notes counts them. */
    void CountNoteOn(bool alternate);
    void CountNoteOff(bool alternate);

    std::int8_t GetPerformanceIndex() const { return mPerformanceIndex.load(std::memory_order_relaxed); }
    void SetPerformanceIndex(std::int8_t index) { mPerformanceIndex.store(index, std::memory_order_relaxed); }

    int GetNumTracks() const { return mTracks.GetNumChildObjects(); }
    DynamicTrack* GetTrackHolder(int index) const { return mTracks.GetHolder(index); }

    StringParameter mPerformanceName{"Name"};
    TrackList mTracks{"Tracks", *this};
    DynamicSizeObjectGroup<AudioInputChannel, SoundTreeLimits::kAudioChannelsPerPerformance> mAudioInputChannels{"Audio Input Channels"};
    DynamicSizeObjectGroup<AudioOutputChannel, SoundTreeLimits::kAudioChannelsPerPerformance> mAudioOutputChannels{"Audio Output Channels"};
    IntParameter mOctaveShift{"Octave Shift"};
    IntParameter mTranspose{"Transpose"};
    IntParameter mRandomPitch{"Random Pitch"};
    LayerRotate mLayerRotate;
    /** The performance's modulators, vector envelope, assignable macros and controller
        physics. */
    PerformanceModulation mModulation;

private:
    Context* mContext;
    std::atomic<std::int8_t> mPerformanceIndex{0};
    /** Note-on and note-off counts of the current [0] and the alternate [1] pair. */
    std::atomic<std::uint32_t> mNoteOnCounts[2] = {};
    std::atomic<std::uint32_t> mNoteOffCounts[2] = {};
    /** The message last recalled without the tracks, audio channels, layer rotate and the
        modulation objects' fields (which their objects write, with the unknown fields they
        read): stores start from it, so every field no object of the performance holds,
        unknown ones included, stays. Its unknown fields of the top level are held apart, in
        mKeptUnknownFields. */
    MessageType mKeptFields;
    google::protobuf::UnknownFieldSet mKeptUnknownFields;
    /** Store without mKeptUnknownFields. */
    void StoreKnownFields(MessageType& message) const;
    /** For a vector envelope or controller physics that the last recalled message did not
        hold: its stored form right after that recall (its defaults), so that a store leaves it
        out again unless it was edited since. Empty when the message held it (or before any
        recall). */
    std::string mAbsentVectorEG;
    std::string mAbsentPhysics;
    /** The stored modulators no slot took (beyond the slots' number, or with a stored id that
        names no slot): each store writes them after the slots' own, as read. */
    google::protobuf::RepeatedPtrField<VellProtocolMessage::Modulator> mUntakenModulators;
};
} // namespace Calliven
