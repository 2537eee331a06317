// The stored messages of the physics settings and the arpeggiator slot: a physics message
// with every field set (the descriptors' fields through the descriptors) survives a round trip
// byte for byte and reads the same in protoc; the arpeggiator schema keeps its messages,
// field numbers and enums as stored files hold them, and an arpeggiator slot written by protoc
// recalls its list settings through the descriptors.
#include "Bank/ArpeggiatorSlotDescriptors.h"
#include "ProtocRunner.h"
#include "SubRate/Components/Modulator/VormoPhysics/VormoPhysicsParamDescriptors.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>

using namespace Calliven;
using CoreTestSupport::DecodeWithProtoc;
using CoreTestSupport::EncodeWithProtoc;
using CoreTestSupport::FromHex;

namespace
{
// Gives the float a message field would hold for an internal value, such as 0.25 for position 25.
// The descriptor must be one that stores floats; the list descriptors store ints and do not belong
// here.
float StoredFloat(const ParameterDescriptor& descriptor, int value)
{
    return descriptor.ConvertValueToStorage(ParameterValue(value)).GetFloat();
}

// Sets the fields that have a descriptor from internal values through its converter, and the rest
// from literals. A field added to the schema needs a line here and an entry in kPhysicsText, or
// the round trip test fails. The fractions used are exact in binary, which keeps their printed
// form short and stable.
VellProtocolMessage::VormoPhysics MakePhysicsWithEveryField()
{
    using namespace VormoPhysicsParamDescriptors;
    VellProtocolMessage::VormoPhysics physics;
    physics.set_name("Orbit");
    physics.mutable_tilt_x_percent()->set_value(10.0f);
    physics.mutable_tilt_y_percent()->set_value(-20.0f);
    // The two coordinates get different values, so a swap of x and y shows in the decoded text.
    // The four edge reflections below differ for the same reason.
    physics.mutable_gravity_point_x()->set_value(StoredFloat(ParamDescPosition, 25));
    physics.mutable_gravity_point_y()->set_value(StoredFloat(ParamDescPosition, 75));
    physics.mutable_inverse_gravity_point_strength_percent()->set_value(50.0f);
    physics.mutable_friction_percent()->set_value(5.0f);
    physics.mutable_edge_reflection_top_percent()->set_value(100.0f);
    physics.mutable_remove_walls()->set_value(true);
    // The contour is a list setting, so the converter yields an int, the enum number, and
    // StoredFloat cannot be used.
    physics.mutable_gravity_point_contour_table()->set_value(
        sParamDescContour.ConvertValueToStorage(ParameterValue(3)).GetInt());
    physics.mutable_edge_reflection_bottom_percent()->set_value(90.0f);
    physics.mutable_edge_reflection_left_percent()->set_value(80.0f);
    physics.mutable_edge_reflection_right_percent()->set_value(70.0f);
    physics.mutable_frame_rate()->set_value(StoredFloat(ParamDescFrameRate, 50));
    // The cannon's point goes through the non-modulatable position, the gravity point through the
    // modulatable one; both store fractions, so 50 becomes 0.5 here.
    physics.mutable_launch_cannon_point_x()->set_value(StoredFloat(ParamDescPositionNonMod, 50));
    physics.mutable_launch_cannon_point_y()->set_value(StoredFloat(ParamDescPositionNonMod, 100));
    physics.mutable_launch_cannon_direction_degrees()->set_value(StoredFloat(ParamDescLaunchCannonDegrees, 270));
    physics.mutable_launch_cannon_gunpowder_percent()->set_value(60.0f);
    physics.mutable_enable_physics()->set_value(true);
    // Sixteen raw bytes, including a zero and values above 7f, which shows that the field survives
    // as binary data and is not cut at the zero.
    physics.set_copied_from_uuid(FromHex("00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff"));
    physics.mutable_hold_position()->set_value(true);
    // These nested fields lie below the level the presence loop in the test visits, so a forgotten
    // one shows in the text comparison, not there.
    physics.mutable_trigger()->mutable_trigger_at_note_on()->set_value(true);
    physics.mutable_trigger()->mutable_threshold_signed_percent()->set_value(-25.0f);
    physics.mutable_trigger()->mutable_enable()->set_value(true);
    physics.mutable_lag_time_seconds()->set_value(StoredFloat(ParamDescLagTime, 1500));
    return physics;
}

// The exact output expected from protoc, compared as one string, so order, indentation and the
// final newline count. The raw literal keeps the backslashes of the uuid's escapes as protoc
// prints them. Its values must be changed together with those in MakePhysicsWithEveryField.
const char kPhysicsText[] = R"(name: "Orbit"
tilt_x_percent {
  value: 10
}
tilt_y_percent {
  value: -20
}
gravity_point_x {
  value: 0.25
}
gravity_point_y {
  value: 0.75
}
inverse_gravity_point_strength_percent {
  value: 50
}
friction_percent {
  value: 5
}
edge_reflection_top_percent {
  value: 100
}
remove_walls {
  value: true
}
gravity_point_contour_table {
  value: 3
}
edge_reflection_bottom_percent {
  value: 90
}
edge_reflection_left_percent {
  value: 80
}
edge_reflection_right_percent {
  value: 70
}
frame_rate {
  value: 0.5
}
launch_cannon_point_x {
  value: 0.5
}
launch_cannon_point_y {
  value: 1
}
launch_cannon_direction_degrees {
  value: 270
}
launch_cannon_gunpowder_percent {
  value: 60
}
enable_physics {
  value: true
}
copied_from_uuid: "\000\021\"3DUfw\210\231\252\273\314\335\356\377"
hold_position {
  value: true
}
trigger {
  trigger_at_note_on {
    value: true
  }
  threshold_signed_percent {
    value: -25
  }
  enable {
    value: true
  }
}
lag_time_seconds {
  value: 1.5
}
)";

// The message goes through three hands: the C++ code writes and rereads it, protoc decodes the
// same bytes to text, and protoc encodes that text again. Equal bytes at the end mean that the
// linked schema and the .proto file agree.
TEST(PerformanceSettingsMessages, PhysicsWithEveryFieldRoundTripsAndReadsTheSameInProtoc)
{
    const VellProtocolMessage::VormoPhysics physics = MakePhysicsWithEveryField();
    const google::protobuf::Descriptor* type = physics.GetDescriptor();
    const google::protobuf::Reflection* reflection = physics.GetReflection();
    // Walks the schema's own field list, so a field added later fails here by name until the
    // builder sets it.
    for (int i = 0; i < type->field_count(); ++i)
        EXPECT_TRUE(reflection->HasField(physics, type->field(i))) << type->field(i)->name() << " is set";

    const std::string bytes = physics.SerializeAsString();
    VellProtocolMessage::VormoPhysics back;
    ASSERT_TRUE(back.ParseFromString(bytes));
    // Comparing serialized bytes covers the whole message, nested ones included, without naming
    // the fields.
    EXPECT_EQ(back.SerializeAsString(), bytes);

    std::string text;
    // A return of 0 means that protoc succeeded. ASSERT stops the test otherwise, as the text
    // would then be of no use for the steps below.
    ASSERT_EQ(DecodeWithProtoc("VellProtocolMessage.VormoPhysics",
                               "SubRate/Components/Modulator/VormoPhysics/VormoPhysics.proto", bytes, text),
              0);
    EXPECT_EQ(text, kPhysicsText);
    std::string encoded;
    // Encodes the text protoc has just produced, not the constant, so this step still tests
    // protoc's own round trip when the text comparison above has failed.
    ASSERT_EQ(EncodeWithProtoc("VellProtocolMessage.VormoPhysics",
                               "SubRate/Components/Modulator/VormoPhysics/VormoPhysics.proto", text, encoded),
              0);
    EXPECT_EQ(encoded, bytes) << "protoc writes the same bytes";

    // Read back through the descriptors.
    using namespace VormoPhysicsParamDescriptors;
    // Starts from the reparsed message, so the fraction has passed through the wire format before
    // it is turned back into 25.
    EXPECT_EQ(ParamDescPosition.ConvertValueFromStorage(ParameterValue(back.gravity_point_x().value())).GetInt(), 25);
    EXPECT_EQ(sParamDescContour.ConvertValueToText(
                  sParamDescContour.ConvertValueFromStorage(ParameterValue(back.gravity_point_contour_table().value()))),
              "Steep");
    // The same stored number seen from the schema's side: the setting shown as "Steep" is DEEP in
    // the enum.
    EXPECT_EQ(back.gravity_point_contour_table().value(), VellProtocolMessage::VormoPhysics::DEEP);
    EXPECT_EQ(ParamDescLagTime.ConvertValueFromStorage(ParameterValue(back.lag_time_seconds().value())).GetInt(), 1500);
}

// Messages of the arpeggiator schema in declaration order, each with its fields as
// "name number" in declaration order; enums with their values.
TEST(PerformanceSettingsMessages, ArpeggiatorSchemaKeepsItsMessagesFieldsAndEnums)
{
    // Finds the schema by the path it was compiled under; null means that the file is not linked
    // in or was built under another path.
    const google::protobuf::FileDescriptor* file =
        google::protobuf::DescriptorPool::generated_pool()->FindFileByName("Bank/Arpeggiator.proto");
    ASSERT_NE(file, nullptr);
    // A star marks a repeated field. Numbers need not be consecutive: Arpeggiator goes from latch
    // 4 to keyboard 6. Since stored files identify fields by number, a changed number here means
    // that existing files would be read differently.
    const char* const expected[] = {
        "ArpeggiatorStepParams: gate_percent 1, gate_legato 2, velocity 3, velocity_use_key 4, pitch_semitones 5, "
        "flam 6, tone_enable 7*",
        "ArpeggiatorFixedNoteParams: fixed_motion 1, fixed_tone 2*",
        "ArpeggiatorPatternParams: length 1, arp_type 2, octave_motion 3, steps_per_beat 4, tone_mode 5, "
        "fixed_note_params 6, step_params 7*",
        "ArpeggiatorScanZoneParams: scan_zone_key_bottom 1, scan_zone_key_top 2, scan_zone_velocity_bottom 3, "
        "scan_zone_velocity_top 4",
        "Arpeggiator: name 1, on_off 2, sort 3, latch 4, keyboard 6, gate_percent 7, gate_use_step 8, velocity 9, "
        "velocity_use_key 10, velocity_use_step 11, swing 12, octave 13, resolution 14, scan_zone_params 15, "
        "pattern_params 16, step_length_mod 17, mode 18, pattern_uuid 19, tempo_resolution 20, sync_notes 21",
        "DynamicArpeggiator: arpeggiator_standard 10, arpeggiator_note_repeat 11",
    };
    // Must match the length of the expected array, because the loop uses the message index to read
    // from it.
    ASSERT_EQ(file->message_type_count(), 6);
    for (int m = 0; m < file->message_type_count(); ++m)
    {
        const google::protobuf::Descriptor* message = file->message_type(m);
        std::string line = message->name() + ":";
        // Builds the line in the form used above, such as "DynamicArpeggiator:
        // arpeggiator_standard 10, arpeggiator_note_repeat 11". A renamed, renumbered, reordered
        // or added field changes the string.
        for (int f = 0; f < message->field_count(); ++f)
            line += std::string(f == 0 ? " " : ", ") + message->field(f)->name() + " " +
                    std::to_string(message->field(f)->number()) + (message->field(f)->is_repeated() ? "*" : "");
        EXPECT_EQ(line, expected[m]);
    }

    // Numbers and order are both fixed, as settings are stored by number. The last entry belongs
    // to NoteRepeater, which is not among this file's messages; it can stand here because enums
    // are looked up in the whole pool.
    const struct
    {
        const char* name;
        const char* values;
    } enums[] = {
        {"Arpeggiator.Octave", "OCTAVE_1 0, OCTAVE_2 1, OCTAVE_3 2, OCTAVE_4 3"},
        {"Arpeggiator.Resolution", "RESOLUTION_PER_48 0, RESOLUTION_PER_32 1, RESOLUTION_PER_24 2, "
                                   "RESOLUTION_PER_16 3, RESOLUTION_PER_12 4, RESOLUTION_PER_8 5, RESOLUTION_PER_6 6, "
                                   "RESOLUTION_PER_4 7"},
        {"Arpeggiator.Mode", "MODE_UP 0, MODE_DOWN 1, MODE_ALT1 2, MODE_ALT2 3, MODE_RANDOM 4, MODE_TRIGGER 5, "
                             "MODE_PATTERN 6, MODE_MANUAL 7"},
        {"ArpeggiatorPatternParams.Version", "CURRENT_VERSION 0"},
        {"ArpeggiatorPatternParams.Type", "TYPE_AS_PLAYED 0, TYPE_AS_PLAYED_FILL 1, TYPE_RUNNING_UP 2, TYPE_UP_AND_DOWN 3"},
        {"ArpeggiatorPatternParams.OctaveMotion", "OCTAVE_MOTION_UP 0, OCTAVE_MOTION_DOWN 1, OCTAVE_MOTION_BOTH 2, "
                                                  "OCTAVE_MOTION_PARALLEL 3"},
        {"ArpeggiatorPatternParams.StepsPerBeat", "STEPS_PER_BEAT_X1 0, STEPS_PER_BEAT_X2 1, STEPS_PER_BEAT_X4 2"},
        {"ArpeggiatorPatternParams.ToneMode", "TONE_MODE_NORMAL 0, TONE_MODE_FIXED 1"},
        {"ArpeggiatorFixedNoteParams.FixedMotion", "FIXED_MOTION_AS_PLAYED 0, FIXED_MOTION_ALL_TONES 1"},
        {"NoteRepeater.RepeatFreqItem", "RESOLUTION_PER_48 0, RESOLUTION_PER_32 1, RESOLUTION_PER_24 2, "
                                        "RESOLUTION_PER_16 3, RESOLUTION_PER_12 4, RESOLUTION_PER_8 5, "
                                        "RESOLUTION_PER_6 6, RESOLUTION_PER_4 7"},
    };
    for (const auto& e : enums)
    {
        // The table leaves out the common outer message, which is put in front here to form the
        // full name that the pool expects.
        const google::protobuf::EnumDescriptor* enumeration =
            google::protobuf::DescriptorPool::generated_pool()->FindEnumTypeByName(
                std::string("VellProtocolMessage.") + e.name);
        // Ends the test on an unknown name, before the null pointer is used to count values.
        ASSERT_NE(enumeration, nullptr) << e.name;
        std::string values;
        // Follows the declaration order, so moving an enumerator fails the comparison even if its
        // number stays the same.
        for (int v = 0; v < enumeration->value_count(); ++v)
            values += std::string(v == 0 ? "" : ", ") + enumeration->value(v)->name() + " " +
                      std::to_string(enumeration->value(v)->number());
        EXPECT_EQ(values, e.values) << e.name;
    }
    const google::protobuf::Descriptor* slot = file->FindMessageTypeByName("DynamicArpeggiator");
    // Checked with ASSERT because the next lines read the oneof at index 0.
    ASSERT_EQ(slot->oneof_decl_count(), 1);
    EXPECT_EQ(slot->oneof_decl(0)->name(), "arpeggiator_type");
    // Both fields of the message belong to the oneof, so a slot holds the standard arpeggiator or
    // the note repeater, not both.
    EXPECT_EQ(slot->oneof_decl(0)->field_count(), 2);
}

// A slot written by protoc from text, its settings recalled through the descriptors.
TEST(PerformanceSettingsMessages, ArpeggiatorSlotWrittenByProtocRecallsItsListSettings)
{
    using namespace ArpeggiatorSlotDescriptors;
    // Mixes ordinary values with ones that need a fallback. Mode 6 is MODE_PATTERN, which the list
    // does not offer, octave motion 9 is no enum value, and length 12.6 is not whole. The message
    // keeps these numbers as written; the descriptors correct them on recall.
    const char text[] = R"(arpeggiator_standard {
  name: "Arp"
  octave { value: 2 }
  mode { value: 6 }
  tempo_resolution { value: 7 }
  step_length_mod { value: -12 }
  pattern_params {
    length { value: 12.6 }
    arp_type { value: 3 }
    octave_motion { value: 9 }
    steps_per_beat { value: 2 }
    tone_mode { value: 1 }
    fixed_note_params { fixed_motion { value: 1 } }
    step_params { pitch_semitones { value: 1250 } flam { value: -99 } }
  }
})";
    std::string bytes;
    // The bytes come from protoc, not from the C++ message, so the test does not depend on our own
    // writing code for its input.
    ASSERT_EQ(EncodeWithProtoc("VellProtocolMessage.DynamicArpeggiator", "Bank/Arpeggiator.proto", text, bytes), 0);
    VellProtocolMessage::DynamicArpeggiator slot;
    ASSERT_TRUE(slot.ParseFromString(bytes));
    // Writing the parsed slot again gives the same bytes, which shows that the out-of-list numbers
    // were kept and not replaced while parsing.
    EXPECT_EQ(slot.SerializeAsString(), bytes);

    // The full way from file to display: stored value to internal value to text. The
    // ParameterValue passed in takes its kind from the message's value type, which matters because
    // a descriptor that stores floats does not accept an int.
    const auto recall = [](const ParameterDescriptor& descriptor, const ParameterValue& stored) {
        return descriptor.ConvertValueToText(descriptor.ConvertValueFromStorage(stored));
    };
    // Both references point into slot, so slot must stay alive and unchanged while they are in
    // use.
    const VellProtocolMessage::Arpeggiator& arp = slot.arpeggiator_standard();
    const VellProtocolMessage::ArpeggiatorPatternParams& pattern = arp.pattern_params();
    // The slot type is not a field of its own. It is the oneof case, 10 for the standard
    // arpeggiator, cast to the int form in which the list stores it.
    EXPECT_EQ(recall(sParamDescArpeggiatorType, ParameterValue(static_cast<int>(slot.arpeggiator_type_case()))),
              "Standard");
    // OCTAVE_1 is stored as 0, so the stored 2 is shown as "3".
    EXPECT_EQ(recall(ParamDescArpOctave, ParameterValue(arp.octave().value())), "3");
    // The pattern mode has no list entry, so the setting falls back to its default.
    EXPECT_EQ(recall(ParamDescArpMode, ParameterValue(arp.mode().value())), "Up");
    // Stored 7 is list index 6, the quarter triplet. Taking the stored number for an index would
    // show "1/4".
    EXPECT_EQ(recall(ParamDescArpResolution, ParameterValue(arp.tempo_resolution().value())), "1/4 triplet");
    EXPECT_EQ(recall(ParamDescStepMod, ParameterValue(arp.step_length_mod().value())), "-12");
    // 12.6 rounds to the nearest whole length.
    EXPECT_EQ(recall(ParamDescLength, ParameterValue(pattern.length().value())), "13");
    EXPECT_EQ(recall(ParamDescArpType, ParameterValue(pattern.arp_type().value())), "Up & Down");
    // 9 lies outside the enum and recalls the first entry.
    EXPECT_EQ(recall(ParamDescArpOctaveMotion, ParameterValue(pattern.octave_motion().value())), "Up");
    EXPECT_EQ(recall(ParamDescArpStepsPerBeat, ParameterValue(pattern.steps_per_beat().value())), "x4");
    EXPECT_EQ(recall(ParamDescArpToneMode, ParameterValue(pattern.tone_mode().value())), "Fixed");
    EXPECT_EQ(recall(ParamDescArpFixedMotion, ParameterValue(pattern.fixed_note_params().fixed_motion().value())),
              "Trigger All Tones");
    // Guards the access to step 0 below.
    ASSERT_EQ(pattern.step_params_size(), 1);
    // The field holds hundredths of a semitone in spite of its name, so 1250 is shown as "+12.50".
    EXPECT_EQ(recall(ParamDescNonModulatableArpPitch, ParameterValue(pattern.step_params(0).pitch_semitones().value())),
              "+12.50");
    // -99 is the lowest flam in the range, so it must come through unclipped.
    EXPECT_EQ(recall(ParamDescFlam, ParameterValue(pattern.step_params(0).flam().value())), "-99");

    VellProtocolMessage::DynamicArpeggiator repeater;
    // Selects the other oneof member, case 11. The type list offers Off and Standard, so a
    // repeater slot recalls "Off" there; the message itself still tells the two apart by its case.
    repeater.mutable_arpeggiator_note_repeat();
    EXPECT_EQ(recall(sParamDescArpeggiatorType, ParameterValue(static_cast<int>(repeater.arpeggiator_type_case()))),
              "Off");
}
// A repeater slot with no parts is still a repeater slot: its member is written, empty, and
// read back as the repeater, never as "Off"; parts keep their order and rates.
TEST(PerformanceSettingsMessages, NoteRepeaterSlotSurvivesEmptyAndKeepsItsParts)
{
    // An empty repeater writes no bytes at all, so inside a slot its presence depends entirely on
    // the tag and length written for the member.
    VellProtocolMessage::NoteRepeater empty;
    EXPECT_EQ(empty.SerializeAsString(), "");

    VellProtocolMessage::DynamicArpeggiator slot;
    slot.mutable_arpeggiator_note_repeat();
    const std::string emptySlot = slot.SerializeAsString();
    // The tag byte is the field number shifted left by three plus wire type 2 for a nested
    // message: 11 * 8 + 2 = 90, which is 5a. The second byte is the length of the empty content.
    EXPECT_EQ(emptySlot, FromHex("5a 00")) << "member 11, length 0";
    VellProtocolMessage::DynamicArpeggiator parsed;
    ASSERT_TRUE(parsed.ParseFromString(emptySlot));
    // The two bytes alone must bring the case back, although the parsed member has nothing in it.
    EXPECT_EQ(parsed.arpeggiator_type_case(), VellProtocolMessage::DynamicArpeggiator::kArpeggiatorNoteRepeat);

    // The second part is disabled and uses RESOLUTION_PER_48, which is 0, so both its values are
    // defaults. It must still count as a part, or the third would move into its place.
    const struct
    {
        bool enabled;
        int rate;
    } parts[] = {{true, VellProtocolMessage::NoteRepeater::RESOLUTION_PER_8},
                 {false, VellProtocolMessage::NoteRepeater::RESOLUTION_PER_48},
                 {true, VellProtocolMessage::NoteRepeater::RESOLUTION_PER_4}};
    for (const auto& p : parts)
    {
        // The mutable accessor returns the member already selected in slot, so parts collect over
        // the loop in the order of the table.
        VellProtocolMessage::NoteRepeater_NoteRepeatPart* part = slot.mutable_arpeggiator_note_repeat()->add_part();
        part->mutable_enabled()->set_value(p.enabled);
        part->mutable_repeat_freq()->set_value(p.rate);
    }
    // ParseFromString clears the message first, so nothing from the earlier empty parse remains.
    ASSERT_TRUE(parsed.ParseFromString(slot.SerializeAsString()));
    // Stops before the loop would ask for parts that were not read back.
    ASSERT_EQ(parsed.arpeggiator_note_repeat().part_size(), 3);
    for (int i = 0; i < 3; ++i)
    {
        // Compares by position, which checks the order of the parts as well as their contents.
        EXPECT_EQ(parsed.arpeggiator_note_repeat().part(i).enabled().value(), parts[i].enabled) << i;
        EXPECT_EQ(parsed.arpeggiator_note_repeat().part(i).repeat_freq().value(), parts[i].rate) << i;
    }
}
} // namespace
