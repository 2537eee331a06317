// The stored messages whose objects are left open: scales (one kind per scale, packed
// offsets, scale files with their name in ObjectInfo and renamed in place), scale-and-key
// choices, key-velocity maps, and the arpeggiator slot's codings where the descriptors meet
// parsed messages. Also the field layout of every new schema, as stored files hold it.
#include "Bank/ArpeggiatorSlotDescriptors.h"
#include "Bank/KeyVelocityMap.pb.h"
#include "Bank/LayerRotate.pb.h"
#include "Bank/ProgramMacroModifiers.pb.h"
#include "Bank/ScaleAndKey.pb.h"
#include "Bank/ScaleFile.h"
#include "Bank/VoiceVariationSettings.pb.h"
#include "Database/SoundLibrary.h"
#include "Database/SoundLibraryBase.h"
#include "File/FileSystem.h"
#include "Parameter/DiscreteRange.h"
#include "Parameter/DiscreteRange.pb.h"
#include "MessageLayout.h"
#include "ProtocRunner.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

using namespace Calliven;
using CoreTestSupport::FromHex;
using CoreTestSupport::ToHex;

namespace
{
TEST(ProgramSettingsMessages, SchemasKeepTheirFieldNumbers)
{
    // In the layout strings each field reads as type, name, number. A "*" marks a repeated field,
    // "*p" a packed one, and "|scale_type" a member of that oneof.
    const struct
    {
        const google::protobuf::Descriptor* message;
        const char* layout;
    } expected[] = {
        {VellProtocolMessage::VoiceVariationSettings::descriptor(),
         "VoiceVariationSettings: FloatParameter original_master_percent 1, FloatParameter "
         "portamento_percent 2, FloatParameter envelope_percent 3, "
         "FloatParameter filter_percent 4, FloatParameter oscillator_percent 5, FloatParameter pitch_percent "
         "6, FloatParameter lfo_percent 7, FloatParameter amp_percent 8, FloatParameter master_percent 11"},
        {VellProtocolMessage::Scale::descriptor(),
         "Scale: string name 1, Octave octave 2|scale_type, OctaveWithKeyOffsets octave_with_key_offsets "
         "3|scale_type, Arbitrary arbitrary 4|scale_type"},
        {VellProtocolMessage::Scale_PitchOffsetParts::descriptor(),
         "PitchOffsetParts: sint32 semitones 1, float cents 2"},
        {VellProtocolMessage::Scale_Octave::descriptor(),
         "Octave: float pitch_offset 1*p, PitchOffsetParts pitch_offset_parts 2*"},
        {VellProtocolMessage::Scale_OctaveWithKeyOffsets::descriptor(),
         "OctaveWithKeyOffsets: float pitch_offset 1*p, float key_offset 2*p, PitchOffsetParts "
         "pitch_offset_parts 3*"},
        {VellProtocolMessage::Scale_Arbitrary::descriptor(),
         "Arbitrary: float pitch_offset 1*p, PitchOffsetParts pitch_offset_parts 2*"},
        {VellProtocolMessage::KeyVelocityMap::descriptor(),
         "KeyVelocityMap: StringParameter name 1, KeyVelocityZone zone 2*"},
        {VellProtocolMessage::KeyVelocityZone::descriptor(),
         "KeyVelocityZone: IntParameter target_track_index 1, IntParameter octave_offset 2, DiscreteRange "
         "key_zone 11, DiscreteRange velocity_zone 12"},
        {VellProtocolMessage::LayerRotate::descriptor(),
         "LayerRotate: BoolParameter enable 1, IntParameter direction 2, IntParameter num_layers_per_note 3, "
         "Trigger reset_trigger 4"},
        {VellProtocolMessage::AssignableMacroModifier::descriptor(),
         "AssignableMacroModifier: string name 1, FloatParameter value_signed_percent 2, IntParameter type "
         "3"},
        {VellProtocolMessage::ProgramMacroModifiers::descriptor(),
         "ProgramMacroModifiers: FloatParameter filter_frequency_signed_percent 1, FloatParameter "
         "filter_resonance_signed_percent 2, "
         "FloatParameter filter_eg_intensity_signed_percent 3, FloatParameter eg_attack_time_signed_percent "
         "10, FloatParameter eg_decay_time_signed_percent 11, "
         "FloatParameter eg_sustain_level_signed_percent 12, FloatParameter eg_release_time_signed_percent "
         "13, "
         "FloatParameter pitch_lfo_intensity_signed_percent 20, FloatParameter "
         "pitch_lfo_frequency_signed_percent 21, AssignableMacroModifier assignable 30*"},
    };
    // The whole string is compared, so a changed number, type, name or packing fails, as does a
    // field added or removed. Stored files depend on numbers, types and packing.
    for (const auto& e : expected)
        EXPECT_EQ(CoreTestSupport::MessageLayout(e.message), e.layout);
    // The layout string does not show options, so the deprecated mark needs its own check.
    EXPECT_TRUE(VellProtocolMessage::Scale::descriptor()->FindFieldByName("name")->options().deprecated());
    const google::protobuf::EnumDescriptor* version = VellProtocolMessage::Scale_Version_descriptor();
    ASSERT_EQ(version->value_count(), 1);
    EXPECT_EQ(version->value(0)->name(), "CURRENT_VERSION");
    EXPECT_EQ(version->value(0)->number(), 0);
    EXPECT_EQ(VellProtocolMessage::VoiceVariationSettings::descriptor()->enum_type_count(), 0)
        << "no Version";
}

TEST(ProgramSettingsMessages, ScaleHoldsOneKindWithPackedOffsets)
{
    VellProtocolMessage::Scale scale;
    // This offset is meant to be lost: the kinds share a oneof, so choosing arbitrary on the next
    // line clears octave.
    scale.mutable_octave()->add_pitch_offset(10.0f);
    scale.mutable_arbitrary()->add_pitch_offset(0.5f);
    // 0.5 and -1 are exact as floats and appear little-endian as 00 00 00 3f and 00 00 80 bf. The
    // leading 22 is field 4 with wire type 2, since 4 * 8 + 2 = 34.
    scale.mutable_arbitrary()->add_pitch_offset(-1.0f);
    EXPECT_EQ(scale.scale_type_case(), VellProtocolMessage::Scale::kArbitrary);
    EXPECT_FALSE(scale.has_octave());
    // Member 4 (length 10) holding field 1 packed: tag 0a, 8 bytes, two floats.
    EXPECT_EQ(ToHex(scale.SerializeAsString()), ToHex(FromHex("22 0a 0a 08 00 00 00 3f 00 00 80 bf")));

    VellProtocolMessage::Scale parsed;
    ASSERT_TRUE(parsed.ParseFromString(scale.SerializeAsString()));
    // Must hold before pitch_offset(1) is read, because that index is only valid with two entries.
    ASSERT_EQ(parsed.arbitrary().pitch_offset_size(), 2);
    EXPECT_EQ(parsed.arbitrary().pitch_offset(1), -1.0f);

    // An empty choice is valid, writes nothing and reads back empty with the default key.
    VellProtocolMessage::ScaleAndKey empty;
    EXPECT_EQ(empty.SerializeAsString(), "");
    VellProtocolMessage::ScaleAndKey read;
    ASSERT_TRUE(read.ParseFromString(""));
    EXPECT_TRUE(read.scale_uuid().empty());
    EXPECT_FALSE(read.has_base_key());
    // Reading an unset submessage returns the shared default instance of its type and does not
    // create the field, so the addresses can be compared.
    EXPECT_EQ(&read.base_key(), &VellProtocolMessage::IntParameter::default_instance());
    EXPECT_EQ(read.base_key().value(), 0);
}

// Gives each test a temporary folder of its own and a scale path inside it, so tests do not see
// each other's files.
class ScaleFileTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/scale-file-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        mFolder = pattern;
        // The Scales folder is not created here, so the first successful write has to create it.
        mPath = mFolder + "/Scales/just.scale";
    }
    void TearDown() override { std::filesystem::remove_all(mFolder); }

    // Returns the file's bytes unchanged, hence binary mode. A file that cannot be opened gives an
    // empty string, not an error.
    static std::string ReadAll(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::string mFolder;
    std::string mPath;
};

TEST_F(ScaleFileTest, AScaleFileNamesItsPayloadAndKeepsTheNameInItsInfo)
{
    VellProtocolMessage::Scale scale;
    for (float offset : {0.0f, -29.3f, 3.9f, 15.6f})
        scale.mutable_octave_with_key_offsets()->add_pitch_offset(offset);
    // Four pitch offsets and one key offset fill both float lists of this kind with different
    // lengths.
    scale.mutable_octave_with_key_offsets()->add_key_offset(1.0f);
    VellProtocolMessage::ObjectInfo info;
    info.set_name("Just");
    ASSERT_TRUE(ScaleFile::Write(mPath, scale, info, true));

    // The header as an independent reader sees it: "Vell", a 32-bit size, the FileInfo.
    const std::string image = ReadAll(mPath);
    // Covers the reads of bytes 0 to 7 below.
    ASSERT_GT(image.size(), 8u);
    ASSERT_EQ(image.substr(0, 4), "Vell");
    // The size is little-endian: bytes 2c 01 00 00 give 44 + 256 = 300. Each char is made unsigned
    // first, or a byte from 0x80 up could turn negative and spoil the other bits. The last one is
    // widened to 32 bits because a shift by 24 could reach the sign bit of an int.
    const std::uint32_t size = std::uint8_t(image[4]) | std::uint8_t(image[5]) << 8 |
                               std::uint8_t(image[6]) << 16 | std::uint32_t(std::uint8_t(image[7])) << 24;
    // The FileInfo must lie inside the file, or substr would return fewer bytes than the header
    // promises.
    ASSERT_LE(8 + size, image.size());
    std::string header;
    ASSERT_EQ(CoreTestSupport::DecodeWithProtoc("VellProtocolMessage.FileInfo", "Storage/FileInfo.proto",
                                                image.substr(8, size), header),
              0);
    // Pins the order of the payloads as well as their types: the scale comes first, then its info,
    // with one item each.
    EXPECT_EQ(header, "vell_file_version: 1\n"
                      "payload_info {\n  type: \"Scale\"\n  num_items: 1\n}\n"
                      "payload_info {\n  type: \"ObjectInfo\"\n  num_items: 1\n}\n");
    // The library chooses the data type from the payload's type name, so the name that scale files
    // use has to map to the scale type.
    EXPECT_EQ(SoundLibraryBase::GetDatabaseTypeForStoragePayloadType(ScaleFile::GetStorageTypeName()),
              VellProtocolMessage::SoundDatabase::DATA_TYPE_SCALE);

    VellProtocolMessage::Scale read;
    VellProtocolMessage::ObjectInfo readInfo;
    ASSERT_TRUE(ScaleFile::Read(mPath, read, &readInfo));
    EXPECT_EQ(read.SerializeAsString(), scale.SerializeAsString());
    EXPECT_EQ(readInfo.name(), "Just");

    ASSERT_TRUE(ScaleFile::Rename(mPath, "Just Intonation"));
    // The same two messages are read into again, so Read has to replace their content. If it
    // merged, the four pitch offsets would become eight and the comparison below would fail.
    ASSERT_TRUE(ScaleFile::Read(mPath, read, &readInfo));
    EXPECT_EQ(readInfo.name(), "Just Intonation");
    // Renaming changes only the info, so the scale's bytes must be the same as before.
    EXPECT_EQ(read.SerializeAsString(), scale.SerializeAsString());
}

TEST_F(ScaleFileTest, FilesThatAreNoScaleAreRefusedAndLeftAlone)
{
    VellProtocolMessage::ObjectInfo info;
    info.set_name("Not a scale");
    VellProtocolMessage::LayerRotate other;
    other.mutable_num_layers_per_note()->set_value(2);
    // This file is complete and well formed but holds another payload type, so the refusal has to
    // come from the type and not from damage.
    ASSERT_TRUE(StorableObjectBase::WriteToFileStatic(mPath, other, "LayerRotate", 0, &info, true));
    const std::string before = ReadAll(mPath);
    VellProtocolMessage::Scale scale;
    EXPECT_FALSE(ScaleFile::Read(mPath, scale, nullptr));
    // A refused rename must leave the file as it is, so the byte comparison that follows matters
    // as much as the return value.
    EXPECT_FALSE(ScaleFile::Rename(mPath, "Renamed"));
    EXPECT_EQ(ReadAll(mPath), before);

    // A scale file cut short.
    VellProtocolMessage::Scale stored;
    stored.mutable_arbitrary()->add_pitch_offset(1.0f);
    info.set_name("Cut");
    // Writes over the LayerRotate file at the same path, so an existing file does not stop a
    // write.
    ASSERT_TRUE(ScaleFile::Write(mPath, stored, info, true));
    const std::string whole = ReadAll(mPath);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read back on the next line. Three bytes are dropped from the end, so the
    // last payload is incomplete.
    std::ofstream(mPath, std::ios::binary | std::ios::trunc) << whole.substr(0, whole.size() - 3);
    const std::string cut = ReadAll(mPath);
    EXPECT_FALSE(ScaleFile::Read(mPath, scale, nullptr));
    EXPECT_FALSE(ScaleFile::Rename(mPath, "Renamed"));
    EXPECT_EQ(ReadAll(mPath), cut);
    // A path with no file is an ordinary failure that returns false.
    EXPECT_FALSE(ScaleFile::Read(mFolder + "/missing.scale", scale, nullptr));
}

// What the sound library makes of a scale written here: a row of the scale type, under the
// name kept in the file's info.
TEST_F(ScaleFileTest, TheLibraryFilesAWrittenScaleAsAScale)
{
    VellProtocolMessage::Scale scale;
    scale.mutable_octave()->add_pitch_offset(-13.7f);
    VellProtocolMessage::ObjectInfo info;
    info.set_name("Werckmeister");
    ASSERT_TRUE(ScaleFile::Write(mPath, scale, info, true));

    // The file system object is shared by the whole process. The root is set before the library is
    // obtained and set up, so that the library works under this test's folder.
    FileSystem::GetInstance()->SetRootPath(Poco::Path(mFolder + "/Root/"));
    SoundLibrary* library = SoundLibrary::GetInstance();
    ASSERT_TRUE(library->SetUp());
    SoundLibraryBase::ImportResult result;
    // The library is deleted before the checks, so the outcome is kept in local variables.
    const bool imported = library->ImportFromBuffer(ReadAll(mPath), {}, result);
    // The lookup goes by data type and name together, and the name exists only in the file's info.
    // An id of 0 means that no row was found.
    const long long row = library->GetSoundDatabase().GetFirstIdMatchingDataTypeAndName(
        VellProtocolMessage::SoundDatabase::DATA_TYPE_SCALE, "Werckmeister");
    // The order mirrors the setup: the library goes first, then the root path is reset. Otherwise
    // later tests would find a root inside a folder that TearDown has removed.
    delete SoundLibrary::GetInstanceIfExists();
    FileSystem::GetInstance()->SetRootPath(Poco::Path());
    EXPECT_TRUE(imported);
    EXPECT_EQ(result.num_records_imported, 1);
    EXPECT_NE(row, 0) << "no scale row";
}

// A name that is not UTF-8 would make the file's info unreadable: writing and renaming
// refuse it, and a renamed file stays as it was.
TEST_F(ScaleFileTest, ANameThatIsNotUtf8IsRefused)
{
    VellProtocolMessage::Scale scale;
    scale.mutable_arbitrary()->add_pitch_offset(2.0f);
    VellProtocolMessage::ObjectInfo info;
    // Three ways to break UTF-8: ff is no valid byte at all, c3 needs a continuation byte where
    // "(" stands, and ed a0 80 encodes a surrogate, which UTF-8 forbids.
    for (const char* name : {"\xff", "Pure \xc3(", "\xed\xa0\x80"})
    {
        // The names are not printable text, so a failure shows them as hex.
        SCOPED_TRACE(ToHex(name));
        info.set_name(name);
        EXPECT_FALSE(ScaleFile::Write(mPath, scale, info, true));
        // A refused write must not leave a file behind, not even an empty one.
        EXPECT_FALSE(std::filesystem::exists(mPath));
    }
    // A copy takes the bad name, so the original scale can still be written further down.
    VellProtocolMessage::Scale oldStyle = scale;
    // The deprecated name field is a string too (set by reflection, as older writers did).
    oldStyle.GetReflection()->SetString(&oldStyle, oldStyle.GetDescriptor()->FindFieldByName("name"),
                                        "\xc0\x80");
    // The info now has a valid name, so the refusal can only come from the scale's own name field.
    // Its bytes c0 80 are an overlong form of the zero character.
    info.set_name("Pure");
    EXPECT_FALSE(ScaleFile::Write(mPath, oldStyle, info, true));

    ASSERT_TRUE(ScaleFile::Write(mPath, scale, info, true));
    const std::string before = ReadAll(mPath);
    // The name has to be checked before the file is touched, because the old bytes are expected to
    // be intact afterwards.
    EXPECT_FALSE(ScaleFile::Rename(mPath, "Pure \xff"));
    EXPECT_EQ(ReadAll(mPath), before);
    VellProtocolMessage::ObjectInfo readInfo;
    ASSERT_TRUE(ScaleFile::Read(mPath, scale, &readInfo));
    EXPECT_EQ(readInfo.name(), "Pure");
    // Non-ASCII names are accepted when they are valid: c3 a4 is one character in two bytes.
    EXPECT_TRUE(ScaleFile::Rename(mPath, "Rein \xc3\xa4"));
    ASSERT_TRUE(ScaleFile::Read(mPath, scale, &readInfo));
    EXPECT_EQ(readInfo.name(), "Rein \xc3\xa4");
}

// Derives the other values from the track so that zones differ: track 3 gets octave offset 2 and
// top velocity 103, track 0 gets -1 and 100. Setting a value of 0 still makes the parameter
// present, because mutable_ creates the submessage.
VellProtocolMessage::KeyVelocityZone MakeZone(int track, int lowKey, int highKey)
{
    VellProtocolMessage::KeyVelocityZone zone;
    zone.mutable_target_track_index()->set_value(track);
    zone.mutable_octave_offset()->set_value(track - 1);
    zone.mutable_key_zone()->mutable_min()->set_value(lowKey);
    zone.mutable_key_zone()->mutable_max()->set_value(highKey);
    zone.mutable_key_zone()->mutable_min()->mutable_modulation_list(); // as ranges write them
    zone.mutable_key_zone()->mutable_max()->mutable_modulation_list();
    // The velocity range gets no modulation lists, because the test copies it directly and does
    // not pass it through a DiscreteRange.
    zone.mutable_velocity_zone()->mutable_min()->set_value(1);
    zone.mutable_velocity_zone()->mutable_max()->set_value(100 + track);
    return zone;
}

TEST(ProgramSettingsMessages, KeyVelocityMapsKeepTheirZonesInOrder)
{
    VellProtocolMessage::KeyVelocityMap map;
    map.mutable_name()->set_value("Split");
    // The outer field has length 7, made of two bytes for the inner tag and length and five for
    // "Split".
    EXPECT_EQ(ToHex(map.SerializeAsString()), ToHex(FromHex("0a 07 0a 05") + "Split")) << "only the name";
    VellProtocolMessage::KeyVelocityMap parsed;
    ASSERT_TRUE(parsed.ParseFromString(map.SerializeAsString()));
    EXPECT_EQ(parsed.zone_size(), 0);
    EXPECT_EQ(parsed.name().value(), "Split");

    // Zones out of key order, each range through the in-memory range and back.
    *map.add_zone() = MakeZone(3, 60, 127);
    *map.add_zone() = MakeZone(0, 0, 59);
    *map.add_zone() = MakeZone(1, 36, 84);
    // ParseFromString clears the message first, so nothing is left from the parse above.
    ASSERT_TRUE(parsed.ParseFromString(map.SerializeAsString()));
    VellProtocolMessage::KeyVelocityMap again;
    again.mutable_name()->CopyFrom(parsed.name());
    for (const VellProtocolMessage::KeyVelocityZone& zone : parsed.zone())
    {
        // Only the key range goes through the in-memory object. The other fields are copied as
        // they are, so a difference in the final bytes points to the range's Recall or Store.
        DiscreteRange keys("Key Zone");
        // The range gets its two ends and their descriptor here, before Recall puts values into
        // them.
        keys.Initialize("Min", "Max", &MidiKeyParameterDescriptor::NonModulatableStandardRangeInstance);
        keys.Recall(zone.key_zone());
        VellProtocolMessage::KeyVelocityZone* copy = again.add_zone();
        copy->mutable_target_track_index()->CopyFrom(zone.target_track_index());
        copy->mutable_octave_offset()->CopyFrom(zone.octave_offset());
        keys.Store(copy->mutable_key_zone());
        copy->mutable_velocity_zone()->CopyFrom(zone.velocity_zone());
    }
    ASSERT_EQ(again.zone_size(), 3);
    // The order in which the zones were added. Sorting by track or by lowest key would give a
    // different sequence.
    const int tracks[] = {3, 0, 1};
    const int lowKeys[] = {60, 0, 36};
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(again.zone(i).target_track_index().value(), tracks[i]) << i;
        EXPECT_EQ(again.zone(i).key_zone().min().value(), lowKeys[i]) << i;
    }
    EXPECT_EQ(again.SerializeAsString(), map.SerializeAsString());
}

TEST(ProgramSettingsMessages, ArpeggiatorSlotCodingsOnParsedMessages)
{
    using namespace ArpeggiatorSlotDescriptors;
    // Turns a list position into its stored number. The lambda below goes the other way, from a
    // stored number to the text shown.
    const auto stored = [](const ParameterDescriptor& descriptor, int index)
    { return descriptor.ConvertValueToStorage(ParameterValue(index)).GetInt(); };
    const auto recalled = [](const ParameterDescriptor& descriptor, const ParameterValue& value)
    { return descriptor.ConvertValueToText(descriptor.ConvertValueFromStorage(value)); };
    // The list runs by length: an eighth is half a quarter, a triplet quarter two thirds of one.
    // So 1/4 tr. at position 6 lies between 1/8 at 5 and 1/4 at 7.
    EXPECT_EQ(stored(ParamDescArpResolution, 5), VellProtocolMessage::TEMPO_RESOLUTION_EIGHTH) << "1/8";
    EXPECT_EQ(stored(ParamDescArpResolution, 7), VellProtocolMessage::TEMPO_RESOLUTION_QUARTER) << "1/4";
    EXPECT_EQ(stored(ParamDescArpResolution, 6), VellProtocolMessage::TEMPO_RESOLUTION_TRIPLET_QUARTER)
        << "1/4 tr.";

    // A standard arpeggiator without pattern settings: every pattern list at index 0, no steps.
    VellProtocolMessage::DynamicArpeggiator slot;
    // The stored octave is a code, not a count: 4 is shown as "1".
    slot.mutable_arpeggiator_standard()->mutable_octave()->set_value(4);
    VellProtocolMessage::DynamicArpeggiator parsed;
    ASSERT_TRUE(parsed.ParseFromString(slot.SerializeAsString()));
    const VellProtocolMessage::Arpeggiator& arp = parsed.arpeggiator_standard();
    EXPECT_EQ(recalled(ParamDescArpOctave, ParameterValue(arp.octave().value())), "1");
    EXPECT_FALSE(arp.has_pattern_params());
    // The field is absent, so this reads the default instance, where every number is 0. The
    // references into parsed are last used before parsed is filled again below.
    const VellProtocolMessage::ArpeggiatorPatternParams& pattern = arp.pattern_params();
    const struct
    {
        const ParameterDescriptor& descriptor;
        int stored;
    } lists[] = {{ParamDescArpType, pattern.arp_type().value()},
                 {ParamDescArpOctaveMotion, pattern.octave_motion().value()},
                 {ParamDescArpStepsPerBeat, pattern.steps_per_beat().value()},
                 {ParamDescArpToneMode, pattern.tone_mode().value()},
                 {ParamDescArpFixedMotion, pattern.fixed_note_params().fixed_motion().value()}};
    // A missing setting arrives as stored 0, so each of these lists has to map stored 0 to
    // position 0, whatever it does with other numbers.
    for (const auto& list : lists)
        EXPECT_EQ(list.descriptor.ConvertValueFromStorage(ParameterValue(list.stored)).GetInt(), 0)
            << list.descriptor.GetName();
    EXPECT_EQ(pattern.step_params_size(), 0);

    // A name that is not UTF-8 fails the whole parse.
    VellProtocolMessage::DynamicArpeggiator named;
    // Tag 52 is field 10 with wire type 2, since 10 * 8 + 2 = 82. Its four bytes are the tag and
    // length of the name and then "ok", so the last byte of the buffer belongs to the name.
    named.mutable_arpeggiator_standard()->set_name("ok");
    std::string bytes = named.SerializeAsString();
    ASSERT_EQ(ToHex(bytes), ToHex(FromHex("52 04 0a 02") + "ok"));
    // Replacing the "k" keeps both lengths right, so only the UTF-8 check can reject the message.
    bytes[bytes.size() - 1] = '\xff';
    EXPECT_FALSE(parsed.ParseFromString(bytes));

    // The repeater's rates follow the resolution list.
    VellProtocolMessage::NoteRepeater repeater;
    // The repeater's number is used as a position in the resolution names without conversion: 5 is
    // "1/8", the same position that the arpeggiator resolution has above.
    repeater.add_part()->mutable_repeat_freq()->set_value(5);
    ASSERT_EQ(repeater.part(0).repeat_freq().value(), VellProtocolMessage::NoteRepeater::RESOLUTION_PER_8);
    EXPECT_STREQ(TempoResolutionNames[repeater.part(0).repeat_freq().value()], "1/8");
}
} // namespace
