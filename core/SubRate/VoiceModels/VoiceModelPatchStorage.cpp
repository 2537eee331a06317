// Reading the voice model UUID of a stored patch.
#include "SubRate/VoiceModels/VoiceModelPatchStorage.h"

#include "SubRate/VoiceModels/VoiceModelPatch.pb.h"
#include "SubRate/VoiceModels/VoiceModelPatchLegacyFields.h"
#include "Util/UuidUtil.h"
#include "Util/VellUuid.h"

namespace Calliven
{
bool VoiceModelPatchStorage::V1::IsVoiceModelTypeFieldNumber(int fieldNumber)
{
    // 15 gives model 8, so true; 17 is not in the table and gives -1, so false.
    return VoiceModelPatchLegacyFields::GetVoiceModelForField(fieldNumber) >= 0;
}

Poco::UUID VoiceModelPatchStorage::V1::GetTypeUuid(const VellProtocolMessage::VoiceModelPatch& patch)
{
    // A patch whose first listed unknown field is 19 yields the UUID of model 11.
    return static_cast<Poco::UUID>(VellUuid::VoiceModel(VoiceModelPatchLegacyFields::FindVoiceModel(patch)));
}

Poco::UUID VoiceModelPatchStorage::V2::GetTypeUuid(const VellProtocolMessage::VoiceModelPatch& patch)
{
    // Any stored byte here decides the result alone: legacy fields still carried by the patch are
    // then not consulted.
    if (patch.type_uuid().empty())
        return V1::GetTypeUuid(patch);
    Poco::UUID uuid;
    UuidUtil::CopyFromBytes(patch.type_uuid(), uuid);
    return uuid;
}
} // namespace Calliven
