// Calliven::VoiceModelPatchLegacyFields: which voice model an older stored patch belongs to.
// Patches written before VoiceModelPatch had type_uuid keep their model's settings in a field
// that the schema does not declare; the number of that field names the model. Parsing keeps
// such fields as unknown fields, so re-serialising a patch keeps them too.
#pragma once

#include <array>

namespace VellProtocolMessage
{
class VoiceModelPatch;
}

namespace Calliven
{
class VoiceModelPatchLegacyFields
{
public:
    struct Entry
    {
        int fieldNumber;
        int voiceModel;
    };

    /** Legacy field number and the voice model it names. 17 and 18 name no model. */
    static constexpr std::array<Entry, 8> kTable = {
        {{10, 1}, {11, 2}, {12, 3}, {13, 4}, {14, 5}, {15, 8}, {16, 9}, {19, 11}}};

    /** The voice model that a legacy field number names, or -1 when it names none. */
    static constexpr int GetVoiceModelForField(int fieldNumber) noexcept
    {
        for (const Entry& entry : kTable)
            if (entry.fieldNumber == fieldNumber)
                return entry.voiceModel;
        return -1;
    }

    /** The voice model named by the first unknown field of patch, in stored order, whose number
        is in kTable; 0 when there is none. Does not look at type_uuid. Any thread (reads only). */
    static int FindVoiceModel(const VellProtocolMessage::VoiceModelPatch& patch);
};
} // namespace Calliven
