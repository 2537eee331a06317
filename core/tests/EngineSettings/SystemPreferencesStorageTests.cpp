// The system preferences as a stored message: written, recalled and written again byte for
// byte, fields without a parameter kept, the user defaults file recalled into the preferences
// of another engine and read by protoc.

#include "Engine/Context.h"
#include "Engine/SystemPreferences.h"
#include "ProtocRunner.h"
#include "Storage/DefaultsManager.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <unistd.h>

using namespace Calliven;
using FileTestSupport::ReadWholeFile;
using FileTestSupport::TemporaryFolder;

namespace
{
/** Every field set: the parameters to values in range (none at its default), and every field
    no parameter covers. */
void SetEveryPreference(SystemPreferences& p)
{
    // Reads each value back, so one that was clipped on the way in fails here and not later as a
    // puzzling difference in bytes. The ASSERT returns from the lambda only, so the remaining
    // parameters are still set.
    const auto set = [](IntParameter& parameter, int value) {
        parameter.SetValue(ParameterValue(value), Object::InternalImmediate);
        ASSERT_EQ(parameter.GetRawValue(), value) << parameter.GetName();
    };
    set(p.GetMasterTuneParameter(), -37);
    set(p.GetTransposeParameter(), 5);
    set(p.GetOctaveShiftParameter(), -2);
    set(p.GetVelocityCurveParameter(), 7);
    set(p.GetAftertouchCurveParameter(), 6);
    set(p.GetMidiClockSourceParameter(), 2);
    set(p.GetMidiConvertPositionParameter(), 1);
    set(p.GetAftertouchSourceParameter(), 2);
    set(p.GetPatchProgPerfScaleTransposeParameter(), 1);
    set(p.GetUsbGadgetModeParameter(), 0);
    set(p.GetVdqHoldTimeParameter(), 9);
    set(p.GetAutoPowerOffParameter(), 1);
    set(p.GetNetworkNodeParameter(), 200);
    set(p.GetCmtIdParameter(), 77);
    set(p.GetDebugSettings().GetKeyboardTypeParameter(), 2);
}

// Holds only fields that Store must carry along without a parameter to take them from. A test
// recalls this message first and then looks for the same contents in what is written.
VellProtocolMessage::SystemPreferences UncoveredFields()
{
    VellProtocolMessage::SystemPreferences m;
    // These three share the nested message with the keyboard type, which a parameter does write.
    // Store therefore has to add to the debug settings it was given and not replace them.
    m.mutable_debug_settings()->set_enable_progress(true);
    m.mutable_debug_settings()->set_product_type("Synth 61");
    m.mutable_debug_settings()->set_always_load_original_program(true);
    m.mutable_last_selected_performance_uuid()->set_value(std::string(16, '\x5a'));
    m.set_server_name("studio");
    m.mutable_global_midi_channel()->set_value(9);
    m.mutable_local_control()->set_value(true);
    m.mutable_enable_quorvane_controller()->set_value(true);
    m.mutable_use_scale_selector()->set_value(true);
    auto* scale = m.add_scale_and_key();
    scale->set_scale_uuid(std::string(16, '\x11'));
    scale->mutable_base_key()->set_value(4);
    // The second entry has no base key, unlike the first, so the round trip also has to keep an
    // absent nested field absent and the two entries in order.
    m.add_scale_and_key()->set_scale_uuid(std::string(16, '\x22'));
    m.mutable_scale_selection()->set_value(1);
    m.set_adhoc_ssid("vell-ap");
    m.mutable_vormo_physics_midi_protocol()->set_value(3);
    m.mutable_step_jump_quantize()->set_value(2);
    m.mutable_record_quantize()->set_value(3);
    m.mutable_metronome_enable()->set_value(1);
    m.mutable_metronome_volume()->set_value(80);
    m.mutable_metronome_high_click()->set_value(1);
    m.mutable_metronome_subdivision()->set_value(4);
    m.mutable_key_trigger_velocity()->set_value(100);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    m.add_preload_collection_uuid(std::string(16, '\x33'));
#pragma GCC diagnostic pop
    return m;
}

// Stores into an empty message, so the bytes hold nothing but what the preferences themselves
// write. Comparing bytes also catches differences in field presence and in unknown fields, which
// comparing values would miss.
std::string StoredBytes(const SystemPreferences& p)
{
    VellProtocolMessage::SystemPreferences message;
    p.Store(message);
    std::string bytes;
    EXPECT_TRUE(message.SerializeToString(&bytes));
    return bytes;
}

/** The bytes of payload 0 of an object file image ("Vell", header length, header, payload
    length, payload); empty when the image is too short for what it announces. */
std::string FirstPayload(const std::string& image)
{
    // Reads a four-byte length, lowest byte first, and refuses when fewer than four bytes are left
    // at that position. The bytes 2c 01 00 00 give 44 + 256 = 300.
    const auto readLength = [&image](size_t at, std::uint32_t& length) {
        if (at + 4 > image.size())
            return false;
        // The step through unsigned char matters where char is signed: a byte of 0x80 or more
        // would otherwise widen to a negative number and fill the upper bits.
        length = static_cast<std::uint32_t>(static_cast<unsigned char>(image[at]))
                 | static_cast<std::uint32_t>(static_cast<unsigned char>(image[at + 1])) << 8
                 | static_cast<std::uint32_t>(static_cast<unsigned char>(image[at + 2])) << 16
                 | static_cast<std::uint32_t>(static_cast<unsigned char>(image[at + 3])) << 24;
        return true;
    };
    std::uint32_t header = 0;
    std::uint32_t payload = 0;
    // The checks run from left to right, and each needs the one before: the payload length can be
    // found only once the header length is known. With a header of 10 bytes it sits at 18 and the
    // payload starts at 22. An empty image already fails the comparison with "Vell".
    if (image.compare(0, 4, "Vell") != 0 || !readLength(4, header) || !readLength(8 + header, payload)
        || 12 + static_cast<size_t>(header) + payload > image.size())
        return {};
    return image.substr(12 + header, payload);
}
} // namespace

TEST(SystemPreferencesStorage, WrittenRecalledAndWrittenAgainGivesTheSameBytes)
{
    Context first;
    // The recall comes first because it writes to parameters too; done second, it could replace
    // the values set on the next line.
    first.GetSystemPreferences().Recall(UncoveredFields());
    SetEveryPreference(first.GetSystemPreferences());
    const std::string written = StoredBytes(first.GetSystemPreferences());

    VellProtocolMessage::SystemPreferences parsed;
    // The second engine is fed from parsed bytes and not from the first engine's message, so it
    // can know only what was really written.
    ASSERT_TRUE(parsed.ParseFromString(written));
    Context second;
    second.GetSystemPreferences().Recall(parsed);
    EXPECT_EQ(StoredBytes(second.GetSystemPreferences()), written);
    EXPECT_EQ(second.GetSystemPreferences().GetMasterTuneParameter().GetRawValue(), -37);
    EXPECT_EQ(second.GetSystemPreferences().GetAutoPowerOffParameter().GetRawValue(), 1);
    // Index 1 is written as 240 minutes, and below, nine half-second steps are written as 4.5
    // seconds.
    EXPECT_EQ(parsed.auto_power_off_minutes().value(), 240);
    EXPECT_FLOAT_EQ(parsed.vdq_hold_time_seconds().value(), 4.5f);
    // Recalling the preferences also has to update the byte the context keeps for the engine.
    EXPECT_EQ(second.GetAftertouchSource(), 2);
}

TEST(SystemPreferencesStorage, FieldsWithoutAParameterAreWrittenBackUnchanged)
{
    Context context;
    SystemPreferences& preferences = context.GetSystemPreferences();
    const VellProtocolMessage::SystemPreferences uncovered = UncoveredFields();
    preferences.Recall(uncovered);
    // One parameter is changed after the recall, so Store has to combine a new value with the
    // fields it only carries along.
    preferences.GetMasterTuneParameter().SetValue(ParameterValue(12), Object::UserAction);

    VellProtocolMessage::SystemPreferences stored;
    preferences.Store(stored);
    EXPECT_EQ(stored.master_tune_cents().value(), 12.0f);
    // Clearing what the parameters write leaves exactly the fields they do not cover.
    VellProtocolMessage::SystemPreferences rest(stored);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    rest.clear_usb_gadget_mode();
#pragma GCC diagnostic pop
    rest.clear_vdq_hold_time_seconds();
    rest.clear_master_tune_cents();
    // Clears the keyboard type alone; the other debug settings have no parameter and must remain.
    // Any further field that Store starts to write needs its own clear in this list, or the
    // comparison below fails.
    rest.mutable_debug_settings()->clear_keyboard_type();
    rest.clear_midi_clock_source();
    rest.clear_auto_power_off_minutes();
    rest.clear_transpose_semitones();
    rest.clear_midi_convert_position();
    rest.clear_patch_prog_perf_scale_transpose();
    rest.clear_velocity_curve_index();
    rest.clear_network_node();
    rest.clear_aftertouch_curve();
    rest.clear_octave_shift();
    rest.clear_aftertouch_source();
    rest.clear_cmt_id();
    // The text form lists the fields that are set, nested ones included, and a failure shows the
    // difference in readable form.
    EXPECT_EQ(rest.DebugString(), uncovered.DebugString());
}

TEST(SystemPreferencesStorage, UserDefaultsAreRecalledIntoAnotherEngineAndReadByProtoc)
{
    TemporaryFolder folder;
    char previous[4096];
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    // The defaults file is addressed by a relative path, so the current directory decides where it
    // goes. The earlier directory was saved above and is restored at the end of the test.
    ASSERT_EQ(::chdir(folder.GetPath().c_str()), 0);

    Context first;
    SetEveryPreference(first.GetSystemPreferences());
    ASSERT_TRUE(first.GetSystemPreferences().WriteAsDefaults());
    const std::string image = ReadWholeFile("Defaults/User/SystemPreferences.defaults");

    // Created after the file exists and never given values directly, so whatever it holds after
    // the recall came from the file or from its own defaults.
    Context second;
    ASSERT_TRUE(second.GetSystemPreferences().RecallDefaultSettings());
    EXPECT_EQ(StoredBytes(second.GetSystemPreferences()), StoredBytes(first.GetSystemPreferences()));
    // Nine steps of 375 ticks each.
    EXPECT_EQ(second.GetSystemPreferences().GetVdqHoldTicks(), 3375);
    EXPECT_EQ(second.GetDebugSettings().GetKeyboardTypeParameter().GetRawValue(), 2);

    std::string text;
    // A decoder that shares no code with the preferences reads the payload, so a mistake made
    // alike in Store and Recall would still show. The object file's own header has to be cut off
    // first, since it is not part of the message.
    ASSERT_EQ(CoreTestSupport::DecodeWithProtoc("VellProtocolMessage.SystemPreferences", "Engine/SystemPreferences.proto",
                                                FirstPayload(image), text),
              0);
    EXPECT_NE(text.find("master_tune_cents {\n  value: -37\n"), std::string::npos) << text;
    EXPECT_NE(text.find("auto_power_off_minutes {\n  value: 240\n"), std::string::npos) << text;
    // The raw value 2 has to appear under this name in the schema's enumeration.
    EXPECT_NE(text.find("keyboard_type: KEYBOARD_TYPE_LS_RC_61"), std::string::npos) << text;

    // Deleted while the temporary folder is still the current directory; the next line goes back
    // before the folder object leaves its scope.
    delete DefaultsManager::GetInstance();
    EXPECT_EQ(::chdir(previous), 0);
}

TEST(SystemPreferencesStorage, ABufferThatDoesNotParseChangesNothing)
{
    Context context;
    SystemPreferences& preferences = context.GetSystemPreferences();
    SetEveryPreference(preferences);
    const std::string before = StoredBytes(preferences);
    std::string valid;
    {
        VellProtocolMessage::SystemPreferences message;
        preferences.Store(message);
        ASSERT_TRUE(message.SerializeToString(&valid));
    }
    // Cut inside a nested message, and a length that runs past the end.
    for (const std::string& bad : {valid.substr(0, valid.size() / 2), std::string("\x32\x7f\x08\x01", 4)})
    {
        // A refused buffer must leave no partial result: the fields ahead of the damage may parse
        // well, but none may reach a parameter or the context's byte.
        EXPECT_FALSE(preferences.ReadFromBuffer(bad));
        EXPECT_EQ(StoredBytes(preferences), before);
        EXPECT_EQ(context.GetAftertouchSource(), 2);
    }
    // The undamaged buffer is accepted by the same object, which shows that the refusals above
    // came from the damage.
    EXPECT_TRUE(preferences.ReadFromBuffer(valid));
    EXPECT_EQ(StoredBytes(preferences), before);
}

TEST(SystemPreferencesStorage, FieldsUnknownToThisVersionAreWrittenBackByteForByte)
{
    // Fields a later version may add: at the top level and inside the debug settings, of
    // every wire type (varint, fixed 64, length-delimited, fixed 32).
    const std::string unknownTop("\xc0\x0c\x05" "\xc9\x0c\x01\x02\x03\x04\x05\x06\x07\x08" "\xd2\x0c\x03" "abc", 19);
    // The length covers both pieces, 3 + 6 bytes, and has to be adjusted when the literal changes.
    // It is built into the debug settings, while the string above goes to the top level.
    const std::string unknownDebug("\x90\x03\x2a" "\xbd\x03\x09\x08\x07\x06", 9);

    VellProtocolMessage::SystemPreferences covered;
    {
        Context context;
        context.GetSystemPreferences().Recall(UncoveredFields());
        SetEveryPreference(context.GetSystemPreferences());
        context.GetSystemPreferences().Store(covered);
    }
    VellProtocolMessage::DebugSettings debug;
    // Parsing joined protobuf encodings gives the merged message, so appending the bytes adds them
    // as unknown fields and leaves the known ones as they were.
    ASSERT_TRUE(debug.ParseFromString(covered.debug_settings().SerializeAsString() + unknownDebug));
    *covered.mutable_debug_settings() = debug;
    VellProtocolMessage::SystemPreferences withUnknown;
    ASSERT_TRUE(withUnknown.ParseFromString(covered.SerializeAsString() + unknownTop));
    // Serialized again and not just joined by hand, so the reference has the order the serializer
    // itself produces.
    const std::string original = withUnknown.SerializeAsString();
    // Guards the test: if the library had dropped the unknown bytes here, the comparisons below
    // would pass without showing anything.
    ASSERT_NE(original.find(unknownDebug), std::string::npos);

    Context context;
    ASSERT_TRUE(context.GetSystemPreferences().ReadFromBuffer(original));
    EXPECT_EQ(StoredBytes(context.GetSystemPreferences()), original);
    // Changing a parameter changes its field only.
    context.GetSystemPreferences().GetCmtIdParameter().SetValue(ParameterValue(78), Object::UserAction);
    const std::string changed = StoredBytes(context.GetSystemPreferences());
    // The ID goes from 77 to 78, and both take one byte as a varint, so a different size would
    // mean that some other field changed.
    EXPECT_EQ(changed.size(), original.size());
    EXPECT_NE(changed.find(unknownTop), std::string::npos);
    EXPECT_NE(changed.find(unknownDebug), std::string::npos);
}

TEST(SystemPreferencesStorage, FieldsInsideAParameterFieldAreWrittenBackAsRead)
{
    // A parameter's field may carry more than this version writes: a switch modulation
    // mode, fields of a later version (varint, length-delimited), a modulation list.
    VellProtocolMessage::SystemPreferences covered;
    {
        Context context;
        SetEveryPreference(context.GetSystemPreferences());
        context.GetSystemPreferences().Store(covered);
    }
    // Eight bytes: two groups of three and the two letters. The same bytes are added to each of
    // the chosen fields.
    const std::string unknown("\xa0\x01\x07" "\xaa\x01\x02" "xy", 8);
    struct Case
    {
        const char* name;
        // The fields have different message types, so they are reached through the common base.
        // The pointers lead into withMore, which has to stay in place while they are used.
        google::protobuf::Message* field;
    };
    VellProtocolMessage::SystemPreferences withMore = covered;
    withMore.mutable_midi_clock_source()->set_switch_modulation_mode(VellProtocolMessage::SWITCH_MODULATION_MODE_TOGGLE);
    // The added modulation has no contents, but an empty entry of a repeated field still counts as
    // one and must be written back.
    withMore.mutable_octave_shift()->mutable_modulation_list()->add_modulation();
    const Case cases[] = {{"master_tune_cents", withMore.mutable_master_tune_cents()},
                          {"midi_clock_source", withMore.mutable_midi_clock_source()},
                          {"cmt_id", withMore.mutable_cmt_id()},
                          {"vdq_hold_time_seconds", withMore.mutable_vdq_hold_time_seconds()}};
    // Merging keeps the value each field already has and adds the unknown bytes; ParseFromString
    // would clear the field first.
    for (const Case& c : cases)
        ASSERT_TRUE(c.field->MergeFromString(unknown)) << c.name;
    const std::string original = withMore.SerializeAsString();

    Context context;
    ASSERT_TRUE(context.GetSystemPreferences().ReadFromBuffer(original));
    EXPECT_EQ(StoredBytes(context.GetSystemPreferences()), original);
    VellProtocolMessage::SystemPreferences written;
    ASSERT_TRUE(written.ParseFromString(StoredBytes(context.GetSystemPreferences())));
    EXPECT_EQ(written.midi_clock_source().switch_modulation_mode(), VellProtocolMessage::SWITCH_MODULATION_MODE_TOGGLE);
    EXPECT_EQ(written.octave_shift().modulation_list().modulation_size(), 1);
    EXPECT_EQ(written.master_tune_cents().value(), -37.0f);

    // A value changed afterwards replaces the old one (also by the default 0, which is not
    // written) and leaves the rest of its field as read.
    context.GetSystemPreferences().GetMasterTuneParameter().SetValue(ParameterValue(0), Object::UserAction);
    context.GetSystemPreferences().GetCmtIdParameter().SetValue(ParameterValue(78), Object::UserAction);
    VellProtocolMessage::SystemPreferences changed;
    ASSERT_TRUE(changed.ParseFromString(StoredBytes(context.GetSystemPreferences())));
    // An absent number reads as 0, so this alone does not show that the field is still there. The
    // next line does, by finding the unknown bytes inside it.
    EXPECT_EQ(changed.master_tune_cents().value(), 0.0f);
    EXPECT_NE(changed.master_tune_cents().SerializeAsString().find(unknown), std::string::npos);
    EXPECT_EQ(changed.cmt_id().value(), 78);
    EXPECT_NE(changed.cmt_id().SerializeAsString().find(unknown), std::string::npos);
}
