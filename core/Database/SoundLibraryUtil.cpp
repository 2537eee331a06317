// Remapping the multisample references inside stored messages.
#include "Database/SoundLibraryUtil.h"

#include "Bank/PCM/SampleReferenceUtil.h"
#include "SubRate/VoiceModels/VoiceModelManager.h"
#include "SubRate/VoiceModels/VoiceModelPatchStorage.h"
#include "Util/UuidUtil.h"

namespace Calliven
{
namespace SoundLibraryUtil
{
// The 0 or 1 returned here is summed by the overloads below, and RemapFileMultiSampleReferences
// writes a file back only when its sum is not 0.
int RemapSampleReference(VellProtocolMessage::SampleReference* reference, const RemapTable& remapTable,
                         std::string* log)
{
    const Poco::UUID uuid = SampleReferenceUtil::GetMultiSampleUuid(*reference);
    const auto found = remapTable.find(uuid);
    // A zone whose UUID field is malformed also lands here, since it reads as the null UUID,
    // unless the table has that as a key.
    if (found == remapTable.end())
    {
        *log += "ERROR: Unable to remap unknown sample reference '" + uuid.toString() + "'\n";
        return 0;
    }
    // Counting an identity mapping as a change would rewrite a file whose content stays the same.
    if (found->second == uuid)
        return 0;
    // The table is applied once, not followed: with A to B and B to C, a reference to A ends at B.
    // A second run over the same file would move it on to C.
    UuidUtil::CopyToBytes(found->second, *reference->mutable_uuid());
    *log += "Remapped '" + uuid.toString() + "' to '" + found->second.toString() + "'\n";
    return 1;
}

int RemapMultiSampleReferences(VellProtocolMessage::MultiSampleSet* message, const RemapTable& remapTable,
                               std::string* log)
{
    int count = 0;
    // The has_ test comes first because mutable_ would create an empty reference in a zone that
    // holds none.
    for (auto& zone : *message->mutable_velocity_zone())
        if (zone.has_multisample_reference())
            count += RemapSampleReference(zone.mutable_multisample_reference(), remapTable, log);
    return count;
}

int RemapMultiSampleReferences(VellProtocolMessage::Program* message, const RemapTable& remapTable, std::string* log)
{
    int count = 0;
    VoiceModelManager* manager = VoiceModelManager::GetInstance();
    for (auto& patch : *message->mutable_patch())
    {
        // A patch whose type yields no model is skipped without a log line, so its references stay
        // as they were.
        const VoiceModelBase* model = manager->GetVoiceModel(VoiceModelPatchStorage::GetTypeUuid(patch));
        if (model != nullptr)
            count += model->RemapMultiSampleReferences(patch.mutable_data(), remapTable, log);
    }
    return count;
}

int RemapPerformanceTracks(VellProtocolMessage::Performance* message, const RemapTable& remapTable, std::string* log)
{
    int count = 0;
    // The case is tested before mutable_instrument_track, which on a track of another kind would
    // switch the oneof and discard that track's content.
    for (VellProtocolMessage::Track& track : *message->mutable_track())
        if (track.track_type_case() == VellProtocolMessage::Track::kInstrumentTrack)
            count += RemapMultiSampleReferences(track.mutable_instrument_track()->mutable_program(), remapTable, log);
    return count;
}

int RemapMultiSampleReferences(VellProtocolMessage::Performance* message, const RemapTable& remapTable,
                               std::string* log)
{
    return RemapPerformanceTracks(message, remapTable, log);
}

int RemapMultiSampleReferences(VellProtocolMessage::PmqPianoType* message, const RemapTable& remapTable,
                               std::string* log)
{
    int count = 0;
    // Three oscillators with two sets each, then one mechanical noise set and two damper sets,
    // make nine sets per piano type. Sets created empty here have no zones and add 0 to the count.
    for (VellProtocolMessage::PcmOsc* osc :
         {message->mutable_osc(), message->mutable_resonance_osc(), message->mutable_note_release_osc()})
    {
        count += RemapMultiSampleReferences(osc->mutable_multi_sample_set(), remapTable, log);
        count += RemapMultiSampleReferences(osc->mutable_alternate_multi_sample_set(), remapTable, log);
    }
    // The mechanical noise's alternate set is not remapped.
    count += RemapMultiSampleReferences(message->mutable_mechanical_noise_osc()->mutable_multi_sample_set(),
                                        remapTable, log);
    auto* damper = message->mutable_damper_noise_osc();
    count += RemapMultiSampleReferences(damper->mutable_multi_sample_set_on(), remapTable, log);
    count += RemapMultiSampleReferences(damper->mutable_multi_sample_set_off(), remapTable, log);
    return count;
}
} // namespace SoundLibraryUtil
} // namespace Calliven
