// Calliven::VoiceModelPatchLegacyFields: the unknown-field scan of an older stored patch.

#include "SubRate/VoiceModels/VoiceModelPatchLegacyFields.h"

#include "Storage/ProtobufUnknownField.h"
#include "SubRate/VoiceModels/VoiceModelPatch.pb.h"

namespace Calliven
{
int VoiceModelPatchLegacyFields::FindVoiceModel(const VellProtocolMessage::VoiceModelPatch& patch)
{
    const int field = ProtobufUnknownField::FindFirstUnknownFieldNumber(
        patch, [](int number) { return GetVoiceModelForField(number) >= 0; });
    return field < 0 ? 0 : GetVoiceModelForField(field);
}
} // namespace Calliven
