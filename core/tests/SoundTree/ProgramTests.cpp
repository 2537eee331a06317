// The program: its pitch descriptors through its own parameters, every held field clipped on
// recall, the patch list built from the stored patches, and a whole program (patches, chord,
// macros, scales, effect rack, modulators) through the object and an object file unchanged.
#include "Bank/Program.h"

#include "Engine/Context.h"
#include "ProtocRunner.h"
#include "Storage/ObjectInfo.pb.h"
#include "Storage/StorableObjectBase.h"
#include "SubRate/VoiceModels/ProgramPatchBase.h"
#include "SubRate/VoiceModels/VoiceModelBase.h"
#include "SubRate/VoiceModels/VoiceModelManager.h"
#include "Util/VellUuid.h"
#include "VoiceModelTestKit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

using namespace Calliven;
using ProgramMessage = VellProtocolMessage::Program;

namespace
{
// Protobuf bytes fields take a std::string, so the string is built from the uuid's begin and end.
// A zero byte inside the uuid is kept, where a conversion by C string would stop at it.
std::string BytesOf(const VellUuid& uuid)
{
    return std::string(uuid.GetBytes().begin(), uuid.GetBytes().end());
}

// Asks the parameter to format a value that is passed in, so the text of several values can be
// checked without changing what the program holds.
std::string Text(const IntParameter& parameter, int value)
{
    return parameter.ConvertValueToText(ParameterValue(value));
}

class ProgramTest : public ::testing::Test
{
protected:
    // The program is given the address of the context, so the context is declared first: it is
    // then built before the program and destroyed after it.
    Context mContext;
    Program mProgram{"Program", &mContext};
};

// Checks the text and the descriptors first, then sends out-of-range values through Recall and
// reads them back through both the getters and Store.
TEST_F(ProgramTest, OctaveAndTransposeShowTheirSignAndClipStoredValues)
{
    EXPECT_STREQ(mProgram.mOctave.GetParameterDescriptor()->GetName(), "Octave");
    EXPECT_EQ(Text(mProgram.mOctave, 4), "+4");
    EXPECT_EQ(Text(mProgram.mOctave, -4), "-4");
    EXPECT_EQ(Text(mProgram.mOctave, 0), "0");
    EXPECT_STREQ(mProgram.mTranspose.GetParameterDescriptor()->GetName(), "Pitch Transpose");
    EXPECT_EQ(Text(mProgram.mTranspose, 12), "+12");
    for (const IntParameter* parameter : {&mProgram.mOctave, &mProgram.mTranspose})
    {
        EXPECT_FALSE(parameter->GetParameterDescriptor()->CanModulate());
        EXPECT_FALSE(parameter->GetParameterDescriptor()->ShouldSmooth());
        EXPECT_EQ(parameter->GetParameterDescriptor()->GetCoarseChangeMultiplier(), 1);
    }

    // Both values lie outside their ranges: octave 9 is held as 4, and transpose -20 as -12. Store
    // is checked as well, because a program saved after such a recall must write the clipped
    // numbers and not the ones it received.
    ProgramMessage message;
    message.mutable_octave()->set_value(9);
    message.mutable_transpose_semitones()->set_value(-20);
    mProgram.Recall(message);
    EXPECT_EQ(mProgram.GetOctave(), 4);
    EXPECT_EQ(mProgram.GetTransposeSemitones(), -12);
    ProgramMessage stored;
    mProgram.Store(stored);
    EXPECT_EQ(stored.octave().value(), 4);
    EXPECT_EQ(stored.transpose_semitones().value(), -12);
}

// The parameter holds a whole number of tenths, from 0 to 500, while the stored field is a float
// in cents. A held 123 therefore shows as "12.3" and is stored as 12.3f, compared exactly because
// the file test below relies on equal bytes.
TEST_F(ProgramTest, RandomPitchIsHeldInTenthsOfACentAndStoredInCents)
{
    const ParameterDescriptor& pitch = *mProgram.mRandomPitch.GetParameterDescriptor();
    EXPECT_STREQ(pitch.GetName(), "Program Random Pitch");
    EXPECT_EQ(pitch.GetMinValue(), 0);
    EXPECT_EQ(pitch.GetMaxValue(), 500);
    EXPECT_EQ(pitch.GetUnitText(), "cents");
    EXPECT_EQ(pitch.GetCoarseChangeMultiplier(), 100);
    EXPECT_TRUE(pitch.ShouldSmooth());
    EXPECT_FALSE(pitch.CanModulate());
    EXPECT_EQ(Text(mProgram.mRandomPitch, 123), "12.3");
    EXPECT_EQ(pitch.ConvertValueToStorage(ParameterValue(123)).GetFloat(), 12.3f);

    // The stored value is multiplied by ten, rounded and clipped. 12.34 gives 123.4 and is held as
    // 123. 12.25 and 12.75 are exact in binary, so they give true halves, and these go to the even
    // neighbour: 122.5 to 122, 127.5 to 128. 80 cents would be 800 and stops at 500, a negative
    // range becomes 0, and a NaN must end as 0 too.
    const struct
    {
        float stored;
        int held;
    } recalls[] = {{12.34f, 123}, {12.25f, 122}, {12.75f, 128}, {80.0f, 500}, {-3.0f, 0}, {std::nanf(""), 0}};
    // The same program takes the cases in turn, so a recall has to overwrite the previous one: the
    // 0 for -3 follows a held 500.
    for (const auto& recall : recalls)
    {
        SCOPED_TRACE(recall.stored);
        ProgramMessage message;
        message.mutable_random_pitch_range()->set_value(recall.stored);
        mProgram.Recall(message);
        EXPECT_EQ(mProgram.mRandomPitch.GetRawValue(), recall.held);
    }
}

// A stored patch whose model is unknown or not named still takes up a layer, which falls back to
// the model at index 0. Dropping it instead would shift the layers after it.
TEST_F(ProgramTest, EachStoredPatchBecomesALayerOfItsModel)
{
    const VoiceModelBase* off = VoiceModelManager::GetInstance()->GetVoiceModelAt(0);
    ProgramMessage message;
    message.add_patch()->set_type_uuid(BytesOf(off->GetVoiceModelUuid()));
    message.add_patch()->set_type_uuid(BytesOf(VellUuid::VoiceModel(9999))); // no such model
    message.add_patch();                                                        // nothing named
    mProgram.Recall(message);
    ASSERT_EQ(mProgram.GetNumPatches(), 3);
    for (int i = 0; i < 3; ++i)
    {
        SCOPED_TRACE(i);
        ASSERT_NE(mProgram.GetPatch(i), nullptr);
        EXPECT_EQ(mProgram.GetPatch(i)->GetVoiceModel(), off);
        EXPECT_EQ(mProgram.GetPatch(i)->GetProgram(), &mProgram);
        EXPECT_EQ(mProgram.GetPatch(i)->GetPatchIndex(), i);
    }
    // The path runs through the list, the position in it and the object held there, separated by
    // bars. It must lead to the very object that GetPatch returns, not to a copy.
    EXPECT_EQ(mProgram.GetMutableChildObjectByPath("Patches|1|Patch"), mProgram.GetPatch(1));

    // A second recall sets the length of the list to that of the message, so the layer left over
    // from the first recall goes away: three become two.
    message.mutable_patch()->RemoveLast();
    mProgram.Recall(message);
    EXPECT_EQ(mProgram.GetNumPatches(), 2);

    // What the patches see of the program's track.
    EXPECT_EQ(mProgram.GetTrack(), nullptr);
    EXPECT_EQ(mProgram.GetSoundingTrackData(), nullptr);
    EXPECT_EQ(mProgram.GetContext(), &mContext);
}

// The layer's address tells the two cases apart. A recall with the same model must keep the
// object, so pointers to it stay good. A recall with another model has to build a new one, which
// must again know its program and be reachable by path.
TEST_F(ProgramTest, APatchOfAnotherModelReplacesTheLayerAndTheSameModelKeepsIt)
{
    const Testing::TestModels& models = Testing::RegisterTestModels();
    const VoiceModelBase* plain = Testing::ModelAt(models.mWithoutAudioRate);
    const VoiceModelBase* audio = Testing::ModelAt(models.mWithAudioRate);
    ProgramMessage message;
    message.add_patch()->set_type_uuid(BytesOf(plain->GetVoiceModelUuid()));
    mProgram.Recall(message);
    // This pointer is compared while the model stays the same. After the type uuid changes, the
    // test fetches the layer anew, because the object behind the old pointer has been replaced.
    ProgramPatchBase* first = mProgram.GetPatch(0);
    ASSERT_EQ(first->GetVoiceModel(), plain);

    message.mutable_patch(0)->set_data("\x08\x01"); // other settings of the same model
    mProgram.Recall(message);
    EXPECT_EQ(mProgram.GetPatch(0), first);

    message.mutable_patch(0)->set_type_uuid(BytesOf(audio->GetVoiceModelUuid()));
    mProgram.Recall(message);
    ASSERT_EQ(mProgram.GetPatch(0)->GetVoiceModel(), audio);
    EXPECT_EQ(mProgram.GetPatch(0)->GetProgram(), &mProgram);
    EXPECT_EQ(mProgram.GetMutableChildObjectByPath("Patches|0|Patch"), mProgram.GetPatch(0));
    // The settings bytes from the previous step are still in the message, so this comparison
    // requires the replaced layer to give back both its new type uuid and those bytes unchanged.
    ProgramMessage stored;
    mProgram.Store(stored);
    EXPECT_EQ(stored.patch(0).SerializeAsString(), message.patch(0).SerializeAsString());
}

// Layer C is followed by address through three list changes. From A B C, deleting one at the front
// leaves C at 1. Inserting two at the front moves it to 3, and reversing the four brings it to 0.
// After each change the index kept by a patch must equal its position.
TEST_F(ProgramTest, PatchIndicesFollowTheLayersWhenLayersAreAddedRemovedOrReordered)
{
    ProgramMessage message;
    for (const char* name : {"A", "B", "C"})
        message.add_patch()->set_name(name);
    mProgram.Recall(message);
    ProgramPatchBase* last = mProgram.GetPatch(2);
    // Captures by reference and reads the patch count when called, so the same check serves after
    // each change of the list.
    const auto expectIndicesArePositions = [&] {
        for (int i = 0; i < mProgram.GetNumPatches(); ++i)
            EXPECT_EQ(mProgram.GetPatch(i)->GetPatchIndex(), i) << "layer " << i;
    };

    ASSERT_TRUE(mProgram.mPatches.DeleteChildObjects(0, 1, Object::InternalImmediate));
    ASSERT_EQ(mProgram.GetNumPatches(), 2);
    ASSERT_EQ(mProgram.GetPatch(1), last);
    expectIndicesArePositions();

    ASSERT_EQ(mProgram.mPatches.CreateChildObjectsAt(0, 2, Object::InternalImmediate), 2);
    ASSERT_EQ(mProgram.GetPatch(3), last);
    expectIndicesArePositions();

    // A full reversal is its own inverse, so the expected result is the same whether the entries
    // name old positions or new ones.
    mProgram.mPatches.RearrangeChildObjects({3, 2, 1, 0}, Object::InternalImmediate);
    ASSERT_EQ(mProgram.GetPatch(0), last);
    expectIndicesArePositions();
}

/** A program as written by a program object (every parameter holder present, with its
    modulation list), with two patches, a chord, macros, two scales,
    an effect rack and a modulator added. */
ProgramMessage FullProgram(Context& context)
{
    ProgramMessage message;
    // Storing a fresh program first puts the parameter holders and their empty modulation lists
    // into the message. Without them Store would later write holders that the message lacks, and
    // the byte comparison in the file test would fail. The lines below then mostly replace values
    // or add list entries.
    Program("Defaults", &context).Store(message);
    message.set_name("Glass Pad");
    for (int i = 0; i < 2; ++i)
    {
        VellProtocolMessage::VoiceModelPatch* patch = message.add_patch();
        patch->set_name(i == 0 ? "Layer A" : "Layer B");
        patch->set_type_uuid(BytesOf(i == 0 ? VellUuid::VoiceModel(0) : VellUuid::VoiceModel(7777)));
        // Seven bytes in all, the last being the layer number. For the first layer that is a zero
        // byte, so the data must be carried by length and not as a C string.
        patch->set_data(std::string("\x0a\x03\x01\x02\x03\x10", 6) + static_cast<char>(i));
    }
    message.add_modulator()->set_name("Slow LFO");
    message.mutable_modulator(0)->set_id(3);
    VellProtocolMessage::TrackEffectRack* rack = message.mutable_effect_rack();
    rack->add_effect()->set_name("Chorus");
    rack->mutable_effect(0)->set_type_uuid(BytesOf(VellUuid::Effect(12)));
    rack->mutable_effect(0)->set_data("\x08\x2a");
    // This effect gets a name but no type uuid or data, so an entry that names no effect also has
    // to come back as it was.
    rack->add_effect()->set_name("Delay");
    rack->mutable_eq()->mutable_enable()->set_value(true);
    rack->mutable_eq()->mutable_mid_frequency_hz()->set_value(1200.0f);

    VellProtocolMessage::VoiceAssignmentSettings* voices = message.mutable_voice_assignment_settings();
    voices->mutable_num_unison_voices()->set_value(3);
    voices->mutable_chord_processor()->mutable_enable()->set_value(true);
    for (int note : {0, 4, 7})
    {
        VellProtocolMessage::NoteAndVelocity* entry = voices->mutable_chord_processor()->add_note_and_velocity();
        entry->mutable_note()->set_value(note);
        // Entries of a repeated field do not come from the stored defaults, so their modulation
        // lists are added by hand. Calling the mutable accessor is enough: it marks the list as
        // present although it stays empty, and presence shows in the bytes. The macros below need
        // the same.
        entry->mutable_note()->mutable_modulation_list();
        entry->mutable_velocity()->set_value(100);
        entry->mutable_velocity()->mutable_modulation_list();
    }
    VellProtocolMessage::ProgramMacroModifiers* macros = message.mutable_macro_modifiers();
    macros->mutable_filter_frequency_signed_percent()->set_value(25.0f);
    for (const char* name : {"Brightness", "Motion"})
    {
        VellProtocolMessage::AssignableMacroModifier* macro = macros->add_assignable();
        macro->set_name(name);
        macro->mutable_value_signed_percent()->set_value(-40.0f);
        macro->mutable_value_signed_percent()->mutable_modulation_list();
        macro->mutable_type()->set_value(VellProtocolMessage::AssignableMacroModifier::SWITCH_ZERO_PLUS);
        macro->mutable_type()->mutable_modulation_list();
    }
    for (int i = 0; i < 2; ++i)
    {
        VellProtocolMessage::ScaleAndKey* scale = message.add_scale_and_key();
        scale->set_scale_uuid(BytesOf(VellUuid(1, 11, 0, i)));
        // The two scales differ in the last number of their uuid and in their base key, 2 and 3,
        // so a swap of the entries would show.
        scale->mutable_base_key()->set_value(i + 2);
    }
    message.set_copied_from_uuid(BytesOf(VellUuid(1, 4, 3, 77)));
    message.mutable_scale_selection()->set_value(1);
    // The values from here on sit inside their ranges and on the steps of their parameters, for
    // instance 12.3 cents as 123 tenths. A value that was clipped or rounded on recall would not
    // come back with equal bytes.
    message.mutable_transpose_semitones()->set_value(-5);
    message.mutable_random_pitch_range()->set_value(12.3f);
    message.mutable_mixer_midi_control()->mutable_enable_cc11()->set_value(true);
    message.mutable_volume_db()->set_value(-3.5f);
    message.mutable_octave()->set_value(1);
    return message;
}

// Gives a test its own temporary folder, removed with its contents afterwards, so files from one
// test cannot be met by another.
class ProgramFileTest : public ProgramTest
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // array. If it fails, the assertion leaves SetUp before the folder name is set, and the
        // test body is not run.
        char pattern[] = "/tmp/program-file-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        mFolder = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(mFolder); }

    static std::string ReadAll(const std::string& path)
    {
        // A file that cannot be opened gives an empty string, not an error. The test that uses
        // this therefore asserts that both writes succeeded before it compares the contents.
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static std::uint32_t SizeAt(const std::string& image, std::size_t at)
    {
        // Puts four bytes together with the lowest first: 2C 01 00 00 gives 44 + 256 = 300. The
        // casts keep a char of 0x80 or more from being extended as a negative number, and the top
        // byte is widened before its shift so that it does not run into the sign bit. The image
        // must reach at least to at + 3.
        return std::uint8_t(image[at]) | std::uint8_t(image[at + 1]) << 8 | std::uint8_t(image[at + 2]) << 16 |
               std::uint32_t(std::uint8_t(image[at + 3])) << 24;
    }

    std::string mFolder;
};

TEST_F(ProgramFileTest, AWholeProgramComesBackFromItsFileByteForByte)
{
    const ProgramMessage message = FullProgram(mContext);
    mProgram.Recall(message);
    // These counts and raw values show that the recall reached the objects themselves. Byte
    // comparison alone would also pass for a program that merely kept the message. The raw pitch
    // is 12.3 * 10 = 123 and the raw volume -3.5 * 10 = -35.
    ASSERT_EQ(mProgram.GetNumPatches(), 2);
    EXPECT_EQ(mProgram.mVoiceAssignmentSettings.mChordProcessor.GetNumUsedNotes(), 3);
    EXPECT_EQ(mProgram.mMacroModifiers.mAssignable.GetNumChildObjects(), 2);
    EXPECT_EQ(mProgram.mEffectRack.GetNumEffects(), 2);
    EXPECT_EQ(mProgram.mRandomPitch.GetRawValue(), 123);
    EXPECT_EQ(mProgram.mVolume.GetRawValue(), -35);
    EXPECT_EQ(mProgram.GetCopiedFromDatabaseUuid(), Poco::UUID(VellUuid(1, 4, 3, 77)));

    // SetUp made the outer folder but not "Programs" inside it, so writing the file has to create
    // that folder as well.
    const std::string path = mFolder + "/Programs/glass.program";
    VellProtocolMessage::ObjectInfo info;
    info.set_name("Glass Pad");
    ASSERT_TRUE(mProgram.WriteToFile(path, &info));
    const std::string image = ReadAll(path);
    const std::string expected = mFolder + "/expected.program";
    // The static writer is given the original message and has the payload name and version 2
    // spelled out. Equal files mean that the object passes the same name and version and stores
    // the same content.
    ASSERT_TRUE(StorableObjectBase::WriteToFileStatic(expected, message, "Program", 2, &info, false));
    EXPECT_EQ(image, ReadAll(expected));

    // Read back into a new program: the same bytes again.
    Program read("Read", &mContext);
    VellProtocolMessage::ObjectInfo readInfo;
    ASSERT_TRUE(read.ReadFromFile(path, &readInfo));
    EXPECT_EQ(readInfo.name(), "Glass Pad");
    ProgramMessage again;
    read.Store(again);
    // Serialized bytes can be compared here because both messages are serialized in the same
    // process. Protobuf does not promise equal bytes across different builds.
    EXPECT_EQ(again.SerializeAsString(), message.SerializeAsString());

    // An independent reader: the header names the payload "Program", version 2, and the
    // payload holds what was written.
    ASSERT_EQ(image.substr(0, 4), "Vell");
    // The file starts with four letters, then a four-byte size and the header of that size, so the
    // header text begins at offset 8.
    const std::uint32_t headerSize = SizeAt(image, 4);
    std::string header;
    ASSERT_EQ(CoreTestSupport::DecodeWithProtoc("VellProtocolMessage.FileInfo", "Storage/FileInfo.proto",
                                                image.substr(8, headerSize), header),
              0);
    // The text form leaves out fields that are not set, which is why the second entry has no
    // version line. The order matters too: the program is listed first, so its payload is the one
    // directly after the header.
    EXPECT_EQ(header, "vell_file_version: 1\n"
                      "payload_info {\n  type: \"Program\"\n  version: 2\n  num_items: 1\n}\n"
                      "payload_info {\n  type: \"ObjectInfo\"\n  num_items: 1\n}\n");
    // The payload has its own four-byte size in front. With a header of 40 bytes, for example, the
    // size would stand at 48 and the payload would start at 52.
    const std::size_t payloadAt = 8 + headerSize;
    const std::uint32_t payloadSize = SizeAt(image, payloadAt);
    std::string payload;
    ASSERT_EQ(CoreTestSupport::DecodeWithProtoc("VellProtocolMessage.Program", "Bank/Program.proto",
                                                image.substr(payloadAt + 4, payloadSize), payload),
              0);
    // Only chosen pieces are searched, as the full text also holds the defaults. The line breaks
    // and indentation belong to the search: they tie a value to its parent, as the four spaces
    // before "Motion" put that name two messages deep.
    EXPECT_NE(payload.find("voice_assignment_settings {\n  mode {\n"), std::string::npos) << payload;
    EXPECT_NE(payload.find("  num_unison_voices {\n    value: 3\n"), std::string::npos);
    EXPECT_NE(payload.find("  chord_processor {\n    enable {\n      value: true\n"), std::string::npos);
    EXPECT_NE(payload.find("macro_modifiers {\n  filter_frequency_signed_percent {\n    value: 25\n"),
              std::string::npos);
    EXPECT_NE(payload.find("    name: \"Motion\"\n"), std::string::npos);
}

TEST_F(ProgramFileTest, AFileOfAnotherPayloadOrVersionIsRefused)
{
    // Both files hold the same complete program, so a refusal can come only from the payload name
    // in one and version 0 in the other. The message has two patches, so a count of 0 afterwards
    // shows that nothing was recalled before the file was turned down.
    const ProgramMessage message = FullProgram(mContext);
    const std::string other = mFolder + "/other.program";
    ASSERT_TRUE(StorableObjectBase::WriteToFileStatic(other, message, "Performance", 2, nullptr, false));
    const std::string old = mFolder + "/old.program";
    ASSERT_TRUE(StorableObjectBase::WriteToFileStatic(old, message, "Program", 0, nullptr, false));
    for (const std::string& path : {other, old})
    {
        SCOPED_TRACE(path);
        EXPECT_FALSE(mProgram.ReadFromFile(path, nullptr));
        EXPECT_EQ(mProgram.GetNumPatches(), 0);
    }
}
} // namespace
