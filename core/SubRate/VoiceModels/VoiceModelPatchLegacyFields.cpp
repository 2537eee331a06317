// Calliven::VoiceModelPatchLegacyFields: the unknown-field scan of an older stored patch.

#include "SubRate/VoiceModels/VoiceModelPatchLegacyFields.h"

#include "SubRate/VoiceModels/VoiceModelPatch.pb.h"

#include <google/protobuf/unknown_field_set.h>

namespace Calliven
{
int VoiceModelPatchLegacyFields::FindVoiceModel(const VellProtocolMessage::VoiceModelPatch& patch)
{
    // The reflection object is the same for every patch; looking it up per patch costs about as
    // much as the scan itself.
    static const google::protobuf::Reflection* const reflection =
        VellProtocolMessage::VoiceModelPatch::GetReflection();
    const google::protobuf::UnknownFieldSet& fields = reflection->GetUnknownFields(patch);
    for (int i = 0; i < fields.field_count(); ++i)
    {
        const int model = GetVoiceModelForField(fields.field(i).number());
        if (model >= 0)
            return model;
    }
    return 0;
}
} // namespace Calliven
