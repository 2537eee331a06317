// Descriptors of chord notes and chord triggers, and their instances.
#include "MIDI/NoteWithOffDescriptor.h"

#include "Parameter/IntegerNumberParameterTextConverter.h"

namespace Calliven
{
// The range starts one below the lowest MIDI key, so that -1 can stand for no note while 0 stays a
// playable key.
NoteWithOffDescriptor::NoteWithOffDescriptor(const char* name) : MidiKeyParameterDescriptor(name, -1, 127, false) {}

std::string NoteWithOffDescriptor::ConvertValueToText(const ParameterValue& value) const
{
    if (value.GetInt() == -1)
        return "Off";
    return MidiKeyParameterDescriptor::ConvertValueToText(value);
}

ParameterValue NoteWithOffDescriptor::ConvertTextToValue(const std::string& text) const
{
    // Both words are matched exactly, case included; other text goes to the base class. None is
    // not kept as typed: it becomes -1, which shows as Off.
    if (text == "Off" || text == "None")
        return ParameterValue(-1);
    return MidiKeyParameterDescriptor::ConvertTextToValue(text);
}

NoteWithOffDescriptor NoteWithOffDescriptor::sInstance("NoteWithOffDescriptor");
} // namespace Calliven

TriggerAdvanceGroupDescriptor::TriggerAdvanceGroupDescriptor(const char* name)
    : Calliven::IntegerParameterDescriptor(name, 0, 4, &Calliven::IntegerNumberParameterTextConverter<false>::Instance)
{
}

std::string TriggerAdvanceGroupDescriptor::ConvertValueToText(const Calliven::ParameterValue& value) const
{
    if (value.GetInt() == 0)
        return "None";
    return Calliven::IntegerParameterDescriptor::ConvertValueToText(value);
}

Calliven::ParameterValue TriggerAdvanceGroupDescriptor::ConvertTextToValue(const std::string& text) const
{
    // The other way round from the note descriptor: Off is accepted here but comes back as None,
    // since both words give 0.
    if (text == "None" || text == "Off")
        return Calliven::ParameterValue(0);
    return Calliven::IntegerParameterDescriptor::ConvertTextToValue(text);
}

// A separate object from NoteWithOffDescriptor::sInstance though both carry the same name, so the
// two cannot be matched by address.
Calliven::NoteWithOffDescriptor sNoteWithOffDescriptor("NoteWithOffDescriptor");
TriggerAdvanceGroupDescriptor sTriggerAdvanceGroupDescriptor("TriggerAdvanceGroupDescriptor");
