// The program the benchmarks store, read and import: two patches of 600 bytes, a modulator,
// three effects of 200 bytes, a four-note chord, eight macros and two scales (about 2 KiB when
// written), with the voice model, effect and scale identifiers the engine knows, so that a
// recall and an import's checks take it as they take a user's program.
#pragma once

#include "Bank/Program.pb.h"
#include "Util/VellUuid.h"

#include <string>

namespace BenchmarkProgram
{
/** The identifier's 16 bytes, as a stored message holds them. */
inline std::string UuidBytes(const Calliven::VellUuid& uuid)
{
    return std::string(uuid.GetBytes().begin(), uuid.GetBytes().end());
}

/** Adds the program's parts to message (its name and whatever else it holds stay). */
inline void AddParts(VellProtocolMessage::Program& message)
{
    for (int layer = 0; layer < 2; ++layer)
    {
        VellProtocolMessage::VoiceModelPatch* patch = message.add_patch();
        patch->set_name("Layer " + std::to_string(layer + 1));
        patch->set_type_uuid(UuidBytes(Calliven::VellUuid::VoiceModel(0)));
        patch->set_data(std::string(600, static_cast<char>('a' + layer)));
    }
    message.add_modulator()->set_name("LFO 1");
    for (int i = 0; i < 3; ++i)
    {
        VellProtocolMessage::Effect* effect = message.mutable_effect_rack()->add_effect();
        effect->set_type_uuid(UuidBytes(Calliven::VellUuid::Effect(i + 1)));
        effect->set_data(std::string(200, 'e'));
    }
    VellProtocolMessage::ProgramChordProcessor* chord =
        message.mutable_voice_assignment_settings()->mutable_chord_processor();
    chord->mutable_enable()->set_value(true);
    for (int note : {0, 3, 7, 10})
    {
        VellProtocolMessage::NoteAndVelocity* entry = chord->add_note_and_velocity();
        entry->mutable_note()->set_value(note);
        entry->mutable_velocity()->set_value(96);
    }
    for (int i = 0; i < 8; ++i)
    {
        VellProtocolMessage::AssignableMacroModifier* macro = message.mutable_macro_modifiers()->add_assignable();
        macro->set_name("Macro " + std::to_string(i + 1));
        macro->mutable_value_signed_percent()->set_value(float(i * 10 - 40));
    }
    for (int i = 0; i < 2; ++i)
        message.add_scale_and_key()->set_scale_uuid(UuidBytes(Calliven::VellUuid(1, 11, 0, i)));
    message.mutable_octave()->set_value(-1);
}
} // namespace BenchmarkProgram
