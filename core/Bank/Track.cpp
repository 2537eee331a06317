// Track holders: the "Track Type" descriptor, the holder's stored form and the link from a
// track to its performance.
#include "Bank/Track.h"

#include "Bank/SoundingTrackData.h"
#include "Bank/Track.pb.h"
#include "Bank/TrackKinds.h"
#include "Storage/KeptFields.h"

namespace Calliven
{
using TrackMessage = VellProtocolMessage::Track;

const char* const TrackTypeNames[4] = {"Off", "Instrument", "Audio", "Aux"};

const ParameterDescriptorTrackType::StorageConverter ParameterDescriptorTrackType::sStorageConverter{
    TrackMessage::TRACK_TYPE_NOT_SET, TrackMessage::kInstrumentTrack, TrackMessage::kAudioTrack,
    TrackMessage::kAuxTrack};

ParameterDescriptorTrackType::ParameterDescriptorTrackType()
    : FixedStringListParameterDescriptor("Track Type", TrackTypeNames, 4, &sStorageConverter, false, 0)
{
}

const ParameterDescriptorTrackType sParamDescTrackType;

Track::~Track()
{
    LeaveSoundingTrackData();
}

std::mutex& Track::GetRecordsMutex()
{
    static std::mutex mutex;
    return mutex;
}

void Track::LeaveSoundingTrackData()
{
    if (mLeft)
        return;
    mLeft = true;
    Context* context = GetContext();
    {
        std::lock_guard<std::mutex> lock(GetRecordsMutex());
        SetSoundingTrackData(nullptr); // the kind's own: an instrument track's program too
        for (SoundingTrackData* record : mRecords)
        {
            record->mTrack.store(nullptr, std::memory_order_release);
            if (context == nullptr)
                context = record->GetContext();
        }
        mRecords.clear();
    }
    // A tick that loaded the track (or its program's record) before the stores above may still
    // be reading it: the track is freed only after that tick.
    SoundingTrackData::WaitForTickToPass(context);
}

const Performance* Track::GetPerformance() const
{
    return mHolder != nullptr ? mHolder->GetPerformance() : nullptr;
}

DynamicTrack::DynamicTrack(const char* name, Performance* performance)
    : StorableServerObject<TrackMessage, NamedDynamicTypedObject<Track, TrackType, TypeChangeAction>>(name),
      mPerformance(performance)
{
    InitializeType(&sParamDescTrackType, TrackType::Off);
}

DynamicTrack::~DynamicTrack() = default;

std::string DynamicTrack::GetDefaultName() const
{
    const int type = GetDynamicType();
    return (type >= 0 && type < 4) ? TrackTypeNames[type] : TrackTypeNames[0];
}

Track* DynamicTrack::CreateObjectOfType(TrackType type)
{
    switch (type)
    {
    case TrackType::Instrument:
        return new InstrumentTrack("Object");
    case TrackType::Audio:
        return new AudioTrack("Object");
    case TrackType::Aux:
        return new AuxTrack("Object");
    case TrackType::Off:
        break;
    }
    return new OffTrack("Object");
}

void DynamicTrack::CompleteNewObjectInitializationOnTypeChange(ServerObject* newObject)
{
    static_cast<Track*>(newObject)->SetHolder(this);
}

void DynamicTrack::Store(TrackMessage& message) const
{
    message.MergeFrom(mKept);
    message.set_name(GetNameParameter().GetRawValue());
    GetObject()->StoreTrack(message);
}

bool DynamicTrack::CheckStoredForm(const TrackMessage& message, std::string& error) const
{
    return SoundTreeLimits::CheckTrack(message, error);
}

void DynamicTrack::Recall(const TrackMessage& message)
{
    const int type = ParameterDescriptorTrackType::sStorageConverter.GetIndexOfStoredValue(message.track_type_case());
    if (type != GetDynamicType())
        mType.SetValue(ParameterValue(type), InternalImmediate);
    GetObject()->RecallTrack(message);
    GetNameParameter().SetValue(ParameterValue(message.name()), InternalImmediate);
    // Last: the fields kept (all but the track's kind) are taken out of a message the read
    // frees after the recall.
    TakeAllFieldsAfterRecall(message, mKept, {static_cast<int>(message.track_type_case())});
}
} // namespace Calliven
