// Descriptors of chord notes and chord triggers: a MIDI key that may be "Off", and the
// advance group of a triggered chord (0 "None" to 4).
#pragma once

#include "Parameter/Descriptors/PitchTempoParameterDescriptors.h"

namespace Calliven
{
/** Keys -1..127 as note names, -1 shown as "Off". Not modulated, not smoothed, stored as the
    value itself. */
class NoteWithOffDescriptor : public MidiKeyParameterDescriptor
{
public:
    explicit NoteWithOffDescriptor(const char* name);

    /** -1 is "Off"; every other value the MIDI key text (60 is "C4"). */
    std::string ConvertValueToText(const ParameterValue& value) const override;
    /** Exactly "Off" or "None" gives -1; any other text is read as a MIDI key (so "off"
        gives 60, the key of unreadable text). */
    ParameterValue ConvertTextToValue(const std::string& text) const override;

    /** The shared instance of the note of a chord note (NoteAndVelocity). */
    static NoteWithOffDescriptor sInstance;
};
} // namespace Calliven

/** The advance group of a triggered chord: 0 "None", 1..4 plain numbers. Not modulated, not
    smoothed, stored as the value itself. */
class TriggerAdvanceGroupDescriptor : public Calliven::IntegerParameterDescriptor
{
public:
    explicit TriggerAdvanceGroupDescriptor(const char* name);

    /** 0 is "None"; other values plain numbers without sign (clipped to 0..4). */
    std::string ConvertValueToText(const Calliven::ParameterValue& value) const override;
    /** Exactly "None" or "Off" gives 0; any other text is read as an integer (clipped). */
    Calliven::ParameterValue ConvertTextToValue(const std::string& text) const override;
};

// The instances of the triggered chords of a performance's chord processor; only that code
// uses them.
extern Calliven::NoteWithOffDescriptor sNoteWithOffDescriptor;
extern TriggerAdvanceGroupDescriptor sTriggerAdvanceGroupDescriptor;
