// The shared part of the sound library interface: records, the collection table with its
// preload flags, and the payload-type table.
#include "Database/SoundLibraryBase.h"

#include <array>
#include <type_traits>

namespace Calliven
{
using namespace VellProtocolMessage::SoundDatabase;

// Both vectors start with one entry, so file[0] and file_difference[0] describe the same file. The
// braces matter: file_difference(difference) would take the flag as a size, and true would give
// one false entry.
SoundLibraryBase::ImportedRecord::ImportedRecord(const Poco::UUID& uuid_, long long rowId, const std::string& name_,
                                                 const std::string& firstFile, bool difference, bool alreadyExisted)
    : uuid(uuid_), row_id(rowId), file{firstFile}, file_difference{difference}, name(name_), has_variation(difference),
      is_updated(difference), already_existed(alreadyExisted)
{
}

// std::vector copies a copyable element on growth when its move constructor may throw, so losing
// noexcept here would bring the copies back without any other sign.
static_assert(std::is_nothrow_move_constructible_v<SoundLibraryBase::ImportedRecord>);

// Written out field by field: a field added to the record must be added here and in the move
// assignment, or the new object silently gets its default value.
SoundLibraryBase::ImportedRecord::ImportedRecord(ImportedRecord&& other) noexcept
    : uuid(other.uuid), row_id(other.row_id), file(std::move(other.file)),
      file_difference(std::move(other.file_difference)), name(std::move(other.name)),
      has_variation(other.has_variation), is_updated(other.is_updated), already_existed(other.already_existed)
{
}

SoundLibraryBase::ImportedRecord& SoundLibraryBase::ImportedRecord::operator=(ImportedRecord&& other) noexcept
{
    uuid = other.uuid;
    row_id = other.row_id;
    file = std::move(other.file);
    file_difference = std::move(other.file_difference);
    name = std::move(other.name);
    has_variation = other.has_variation;
    is_updated = other.is_updated;
    already_existed = other.already_existed;
    return *this;
}

SoundLibraryBase::~SoundLibraryBase()
{
    // The derived part is already destroyed here, so a listener must not use the pointer as a full
    // library. The members of this base still exist until the body ends.
    mListeners.Call(&Listener::SoundLibraryDeleted, this);
}

bool SoundLibraryBase::SetSampleCollectionPreload(const Poco::UUID& collection, bool preload)
{
    {
        std::lock_guard<std::mutex> lock(mSampleCollectionMutex);
        auto it = mSampleCollectionInfo.find(collection);
        // An unknown collection gets no entry, yet the call returns true. Setting true twice
        // notifies once, since the second call finds the flag equal and leaves here.
        if (it == mSampleCollectionInfo.end() || it->second.preload == preload)
            return true;
        it->second.preload = preload;
    }
    // The lock's scope has ended, so a listener may call GetSampleCollectionPreload without
    // deadlocking on the non-recursive mutex.
    mListeners.Call(&Listener::SoundLibrarySampleCollectionPreloadChanged, this, collection, preload);
    return true;
}

bool SoundLibraryBase::GetSampleCollectionPreload(const Poco::UUID& collection) const
{
    std::lock_guard<std::mutex> lock(mSampleCollectionMutex);
    auto it = mSampleCollectionInfo.find(collection);
    return it != mSampleCollectionInfo.end() && it->second.preload;
}

void SoundLibraryBase::SetSampleCollectionInfo(const Poco::UUID& collection, const SampleCollectionInfo& info)
{
    std::lock_guard<std::mutex> lock(mSampleCollectionMutex);
    // The whole entry is replaced, preload included: a caller that wants to keep the current flag
    // must carry it in info.
    mSampleCollectionInfo[collection] = info;
}

std::map<Poco::UUID, SoundLibraryBase::SampleCollectionInfo> SoundLibraryBase::GetSampleCollectionInfo() const
{
    std::lock_guard<std::mutex> lock(mSampleCollectionMutex);
    // The copy is made before the lock guard is destroyed, so it is one consistent state.
    return mSampleCollectionInfo;
}

SoundLibraryBase::DataType SoundLibraryBase::GetDatabaseTypeForStoragePayloadType(const std::string& name)
{
    // The size must match the entries: a larger one would leave null names, which the comparison
    // below must not meet. Two names share DATA_TYPE_WAVE_SEQUENCER, so the table has no unique
    // reverse.
    static const std::array<std::pair<const char*, DataType>, 20> kTypes{{
        {"Sample", DATA_TYPE_SAMPLE},
        {"MultiSample", DATA_TYPE_MULTISAMPLE},
        {"MultiSampleSet", DATA_TYPE_MULTISAMPLE_SET},
        {"Program", DATA_TYPE_PROGRAM},
        {"Performance", DATA_TYPE_PERFORMANCE},
        {"ArpeggiatorPatternParams", DATA_TYPE_ARPEGGIO_PATTERN},
        {"PmqPianoType", DATA_TYPE_PIANO_TYPE},
        {"Scale", DATA_TYPE_SCALE},
        {"RhythmicStepGenerator", DATA_TYPE_WAVE_SEQUENCER},
        {"WaveSequencer", DATA_TYPE_WAVE_SEQUENCER},
        {"StepSequencer", DATA_TYPE_STEP_SEQUENCER},
        {"ClassicVectorEG", DATA_TYPE_CLASSIC_VECTOR_EG},
        {"Effect", DATA_TYPE_EFFECT},
        {"RhythmicStepGeneratorMasterControl", DATA_TYPE_RHYTHMIC_STEP_GENERATOR_MASTER_CONTROL},
        {"TimingLane", DATA_TYPE_RHYTHMIC_STEP_GENERATOR_TIMING_LANE},
        {"RhythmicStepGeneratorLane", DATA_TYPE_RHYTHMIC_STEP_GENERATOR_VALUE_LANE},
        {"SoundList", DATA_TYPE_SOUND_LIST},
        {"MultiLaneStepSequencer", DATA_TYPE_MULTI_LANE_STEP_SEQUENCER},
        {"VormoPhysics", DATA_TYPE_VORMO_PHYSICS},
        {"WaveTable", DATA_TYPE_WAVE_TABLE},
    }};
    // Whole names are compared, so RhythmicStepGeneratorLane passes the earlier
    // RhythmicStepGenerator entry and the order is free.
    for (const auto& entry : kTypes)
        if (name == entry.first)
            return entry.second;
    return DATA_TYPE_UNKNOWN;
}
} // namespace Calliven
