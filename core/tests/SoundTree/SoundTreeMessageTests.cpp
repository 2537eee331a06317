// The field layout of the program, track common, effect rack, channel and mixer MIDI control
// schemas as stored files hold them, with their versions and the numbers left unused, and the
// channels in a stored performance.
#include "Bank/AudioInputChannel.pb.h"
#include "Bank/AudioOutputChannel.pb.h"
#include "Bank/MixerMidiControl.pb.h"
#include "Bank/Performance.pb.h"
#include "Bank/Program.pb.h"
#include "Bank/TrackCommon.pb.h"
#include "Bank/TrackEffectRack.pb.h"
#include "MessageLayout.h"
#include "ProtocRunner.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>

namespace
{
// Makes one line from an enum in the order of declaration, such as "Routing: ROUTING_POST_FADER=0
// ROUTING_PRE_FADER=1". A value that is added, renamed, moved or renumbered changes the line and
// so fails the comparison.
std::string Values(const google::protobuf::EnumDescriptor* values)
{
    std::string line = values->name() + ":";
    for (int v = 0; v < values->value_count(); ++v)
        line += " " + values->value(v)->name() + "=" + std::to_string(values->value(v)->number());
    return line;
}

// Binary protobuf data identifies a field by its number, not by its name. Giving a number to
// another field would make stored files read wrongly without any parse error, so the complete
// layouts are written out here as text and compared.
TEST(SoundTreeMessages, SchemasKeepTheirFieldNumbers)
{
    namespace Messages = VellProtocolMessage; // the objects of the same names are in scope too
    // A layout lists type, name and number for the fields, with a star after the number of a
    // repeated one. Gaps are part of what is checked: Program has nothing at 6 and 15, and
    // TrackCommon jumps from 14 to 20. A field put into a gap changes the text.
    const struct
    {
        const google::protobuf::Descriptor* message;
        const char* layout;
    } expected[] = {
        {Messages::Program::descriptor(),
         "Program: string name 1, Modulator modulator 2*, VoiceModelPatch patch 3*, TrackEffectRack effect_rack 4, "
         "VoiceAssignmentSettings voice_assignment_settings 5, ProgramMacroModifiers macro_modifiers 7, bytes "
         "copied_from_uuid 8, ScaleAndKey scale_and_key 9*, IntParameter scale_selection 10, IntParameter "
         "transpose_semitones 11, FloatParameter random_pitch_range 12, MixerMidiControl mixer_midi_control 13, "
         "FloatParameter volume_db 14, IntParameter octave 16"},
        {Messages::TrackCommon::descriptor(),
         "TrackCommon: BoolParameter mute 1, BoolParameter solo 2, BoolParameter enable_input_monitor 3, "
         "BoolParameter enable_recording 4, OutputPath output 5, OutputPath send 6*, BoolParameter "
         "use_global_midi_channel 7, DiscreteRange key_zone_deprecated 8, IntParameter midi_input_channel 9, "
         "BoolParameter enable_track 10, BoolParameter enable_midi_damper 11, BoolParameter "
         "enable_midi_other_controllers 12, SlopedDiscreteRange key_zone 13, SlopedDiscreteRange velocity_zone "
         "14, bool deprecated 20"},
        {Messages::TrackCommon_OutputPath::descriptor(),
         "OutputPath: FloatParameter volume_db 1, FloatParameter pan 2, MixerSignalIdentifier target_signal 3, "
         "IntParameter routing 4"},
        {Messages::TrackEffectRack::descriptor(), "TrackEffectRack: Effect effect 1*, ThreeBandEQ eq 2"},
        {Messages::AudioInputChannel::descriptor(),
         "AudioInputChannel: string target_port_name 1, int32 midi_channel 2"},
        {Messages::AudioOutputChannel::descriptor(),
         "AudioOutputChannel: string target_port_name 1, int32 midi_channel 2, FloatParameter volume_db 3, "
         "TrackEffectRack pre_fader_effect_rack 4, TrackEffectRack post_fader_effect_rack 5, MixerMidiControl "
         "mixer_midi_control 6, BoolParameter use_global_midi_channel 7"},
        {Messages::MixerMidiControl::descriptor(),
         "MixerMidiControl: BoolParameter enable_cc7 1, BoolParameter enable_cc10 2, BoolParameter enable_cc11 3"},
    };
    // Uses expectations that do not stop the test, so one run reports the differences in several
    // schemas together.
    for (const auto& e : expected)
        EXPECT_EQ(CoreTestSupport::MessageLayout(e.message), e.layout);

    // The current version 2 is the number that a stored program file carries for its payload, so a
    // change here goes together with the files the program reads and writes.
    EXPECT_EQ(Values(Messages::Program_Version_descriptor()), "Version: INITIAL_VERSION=0 CURRENT_VERSION=2");
    EXPECT_EQ(Values(Messages::TrackEffectRack_Version_descriptor()), "Version: CURRENT_VERSION=0");
    // The routing field is a plain IntParameter, so nothing in the schema ties its number to this
    // enum. This line is what holds the meaning of a stored 0 or 1 in place.
    EXPECT_EQ(Values(Messages::TrackCommon_OutputPath_Routing_descriptor()),
              "Routing: ROUTING_POST_FADER=0 ROUTING_PRE_FADER=1");
    // Keeping the two retired fields in the schema keeps their numbers, 8 and 20, from being given
    // to something else. Both must exist for this check, as the lookup by name gives null for an
    // unknown field.
    for (const char* name : {"key_zone_deprecated", "deprecated"})
        EXPECT_TRUE(Messages::TrackCommon::descriptor()->FindFieldByName(name)->options().deprecated()) << name;
    // The channels, the common settings and the mixer control carry no version of their own.
    for (const google::protobuf::Descriptor* message :
         {Messages::AudioInputChannel::descriptor(), Messages::AudioOutputChannel::descriptor(),
          Messages::TrackCommon::descriptor(), Messages::MixerMidiControl::descriptor()})
        EXPECT_EQ(message->FindEnumTypeByName("Version"), nullptr) << message->name();
}
TEST(SoundTreeMessages, APerformanceHoldsItsChannelsUnderTheirStoredNames)
{
    // Written by an independent writer from the text form, which names the input channels
    // with a capital I.
    std::string bytes;
    // The adjacent literals join into one text. A result of 0 means that protoc accepted the names
    // in it, so a renamed field would already fail here.
    ASSERT_EQ(CoreTestSupport::EncodeWithProtoc("VellProtocolMessage.Performance", "Bank/Performance.proto",
                                                "audio_Input_channel { target_port_name: \"In 1\" midi_channel: 3 }\n"
                                                "audio_output_channel { target_port_name: \"Out\" "
                                                "volume_db { value: -1000 } mixer_midi_control { enable_cc7 { value: "
                                                "true } } }\n",
                                                bytes),
              0);
    VellProtocolMessage::Performance performance;
    ASSERT_TRUE(performance.ParseFromString(bytes));
    // The size is asserted before the entry is read, because indexing a repeated field past its
    // end is not allowed.
    ASSERT_EQ(performance.audio_input_channel_size(), 1);
    EXPECT_EQ(performance.audio_input_channel(0).midi_channel(), 3);
    ASSERT_EQ(performance.audio_output_channel_size(), 1);
    // The message gives back -1000 as written. Limits belong to the parameter objects, and none
    // takes part here.
    EXPECT_EQ(performance.audio_output_channel(0).volume_db().value(), -1000.0f);
    EXPECT_TRUE(performance.audio_output_channel(0).mixer_midi_control().enable_cc7().value());
    // Parsing succeeds even when it meets numbers it does not know, and sets those fields aside.
    // An empty set shows that the top-level fields were recognised and not just skipped.
    EXPECT_TRUE(performance.GetReflection()->GetUnknownFields(performance).empty());
}
} // namespace
