// Calliven::VoiceModelPatchStorage: the voice model a stored patch belongs to, in any of the
// stored forms. V2 (current) names the model by type_uuid; V1 (older) by the number of an
// undeclared field holding the model's settings (VoiceModelPatchLegacyFields). A current
// patch with an empty type_uuid is read the older way.
//
// Threads: any (reads the message only).
#pragma once

#include <Poco/UUID.h>

namespace VellProtocolMessage
{
class VoiceModelPatch;
}

namespace Calliven
{
class VoiceModelPatchStorage
{
public:
    class V1
    {
    public:
        /** True for the field numbers that named a voice model (10 to 16 and 19). */
        static bool IsVoiceModelTypeFieldNumber(int fieldNumber);
        /** VellUuid::VoiceModel of the model named by the first such unknown field; the Off
            UUID when the patch has none. */
        static Poco::UUID GetTypeUuid(const VellProtocolMessage::VoiceModelPatch& patch);
    };

    class V2
    {
    public:
        /** type_uuid read by UuidUtil::CopyFromBytes when it holds any byte (so any length
            but 16 gives the nil UUID); else V1::GetTypeUuid. */
        static Poco::UUID GetTypeUuid(const VellProtocolMessage::VoiceModelPatch& patch);
    };

    /** V2::GetTypeUuid. */
    static Poco::UUID GetTypeUuid(const VellProtocolMessage::VoiceModelPatch& patch) { return V2::GetTypeUuid(patch); }
};
} // namespace Calliven
