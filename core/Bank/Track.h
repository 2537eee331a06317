// Calliven::Track, the base of every track kind, and its holder Calliven::DynamicTrack.
//
// A holder is an entry of a performance's track list: its "Type" ("Track Type": "Off",
// "Instrument", "Audio", "Aux") chooses the track it holds as its child "Object" (an off
// track too), its "Name" is the track's name, and it records the performance it belongs to.
// A track records its holder, so Track::GetPerformance follows two recorded links and
// searches nothing. A track's sends, Track::TrackSend, are declared with the common settings
// in Bank/TrackCommon.h; the kinds are in Bank/TrackKinds.h.
//
// Stored as VellProtocolMessage::Track: the name and the kind's message in the oneof
// `track_type` (no case for an off track); a holder is a storable object of its own (a type
// change saves it for undo). Edit side; the sounding data pointer is read on
// the sub-rate thread. A track knows every record that points at it (the bound one and dying
// ones); as it is deleted each of them forgets it, and the deletion waits for the sub-rate
// thread to end the tick that may still read the track before its members go.
#pragma once

#include "Bank/Performance.h"
#include "Bank/Track.pb.h"
#include "Object/DynamicTypedObject.h"
#include "Object/TypeChangeAction.h"
#include "Parameter/FixedStringListParameterDescriptor.h"
#include "Parameter/TableMappingStorageConverter.h"
#include "Storage/StorableServerObject.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace Calliven
{
class DynamicTrack;
class SoundingTrackData;

/** The kind of track a holder holds (the list index of "Track Type"). */
enum class TrackType : int
{
    Off = 0,
    Instrument = 1,
    Audio = 2,
    Aux = 3,
};

extern const char* const TrackTypeNames[4];

/** "Track Type": "Off", "Instrument", "Audio", "Aux", stored as the Track oneof case through
    the table 0, 10, 12, 13; any other stored case reads "Off". */
class ParameterDescriptorTrackType : public FixedStringListParameterDescriptor
{
public:
    using StorageConverter = TableMappingStorageConverter<int, int, 4, 0>;
    ParameterDescriptorTrackType();

    static const StorageConverter sStorageConverter;
};

extern const ParameterDescriptorTrackType sParamDescTrackType;

class Track : public ServerObject, public PatchTrack
{
public:
    class TrackSend;

    explicit Track(const char* name) : ServerObject(name) {}
    /** Every record still pointing at the track forgets it (a dying record outlives its
        track); see LeaveSoundingTrackData. */
    ~Track() override;

    /** The performance recorded in the track's holder; null without one. */
    const Performance* GetPerformance() const override;
    DynamicTrack* GetHolder() const { return mHolder; }
    void SetHolder(DynamicTrack* holder) { mHolder = holder; }

    /** The kind's message into the oneof (nothing for an off track); the name is the
        holder's. */
    virtual void StoreTrack(VellProtocolMessage::Track& message) const = 0;
    /** From the kind's case of the message; a case of another kind reads as absent. */
    virtual void RecallTrack(const VellProtocolMessage::Track& message) = 0;

    /** The record kept while the track sounds, or null. Any thread. */
    SoundingTrackData* GetSoundingTrackData() const { return mSoundingTrackData.load(std::memory_order_acquire); }
    /** Set by the engine when the track starts sounding (a record made for this track), null
        when its data is dropped; the record it replaces keeps pointing at the track as a dying
        sound. One atomic store: the sub-rate thread reads the old record or the new one. Edit
        side. */
    virtual void SetSoundingTrackData(SoundingTrackData* data)
    {
        mSoundingTrackData.store(data, std::memory_order_release);
    }

protected:
    /** Unbinds the bound record and makes every record that points at the track forget it,
        then waits until the sub-rate thread has ended the tick in which it may have reached the
        track (through a record, the program or the holder); afterwards no engine thread reads
        the track. Once per track: a kind whose members a record reads calls it first in its
        destructor, the base destructor calls it for the others. Edit side, never the sub-rate
        thread's tick; no lock of the caller's may be one a sub-rate task takes. */
    void LeaveSoundingTrackData();

private:
    friend class SoundingTrackData;

    /** Guards every track's list of records and every record's link to its track: records and
        tracks are made and deleted on the edit side, possibly on two of its threads at once.
        Never taken by the sub-rate thread. */
    static std::mutex& GetRecordsMutex();
    /** Drops the record if it is still the track's bound one. With the records mutex held. */
    void DropSoundingTrackData(SoundingTrackData* data)
    {
        if (GetSoundingTrackData() == data)
            SetSoundingTrackData(nullptr);
    }

    DynamicTrack* mHolder = nullptr;
    std::atomic<SoundingTrackData*> mSoundingTrackData{nullptr};
    /** Every record made for the track and not yet gone (the bound one and dying ones), under
        the records mutex. */
    std::vector<SoundingTrackData*> mRecords;
    bool mLeft = false;
};

class DynamicTrack
    : public StorableServerObject<VellProtocolMessage::Track, NamedDynamicTypedObject<Track, TrackType, TypeChangeAction>>
{
public:
    using MessageType = VellProtocolMessage::Track;

    /** An off track named "Off". performance: the performance whose list holds it. */
    DynamicTrack(const char* name, Performance* performance);
    ~DynamicTrack() override;

    Performance* GetPerformance() const { return mPerformance; }
    std::string GetDefaultName() const override;

    int GetStorageVersion() const override { return MessageType::CURRENT_VERSION; }
    void Store(MessageType& message) const override;
    /** The type from the oneof case (an unknown case or the external-instrument case gives
        an off track), then the track's settings and the name. */
    void Recall(const MessageType& message) override;
    /** Refuses counts beyond SoundTreeLimits. */
    bool CheckStoredForm(const MessageType& message, std::string& error) const override;

protected:
    Track* CreateObjectOfType(TrackType type) override;
    void CompleteNewObjectInitializationOnTypeChange(ServerObject* newObject) override;

private:
    Performance* mPerformance;
    /** The message last recalled without its track kind (which the track writes): fields
        of other writers and unknown fields stay. */
    MessageType mKept;
};
} // namespace Calliven
