// Velocity zones of multisample sets: the shared descriptors and their stored numbers, the
// level factor of a velocity, the stored messages' layout and bytes, and UUID fields of any
// length in files, which must read as no UUID rather than be copied out of a short buffer.
#include "Bank/PCM/MultiSampleSet.pb.h"
#include "Bank/PCM/MultiSampleSetDescriptors.h"
#include "Bank/PCM/MultiSampleSetVelocityZoneBase.h"
#include "Bank/PCM/SampleReferenceUtil.h"
#include "Bank/PCM/TarvikSupport/TarvikMultiSampleRemapping.pb.h"
#include "Database/SoundLibraryUtil.h"
#include "File/TemporaryFolder.h"
#include "MessageLayout.h"
#include "ProtocRunner.h"
#include "SampleBankTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace Calliven;
using namespace BankTestSupport;
using CoreTestSupport::FromHex;
using CoreTestSupport::ToHex;
using VellProtocolMessage::MultiSampleSet;
using VellProtocolMessage::SampleReference;
using VellProtocolMessage::TarvikMultiSampleRemapping;

namespace
{
// Checks velocity zones from the single parameter up to the stored file. The descriptor tests
// convert values to text and to stored numbers and back, and the level tests set up a zone and ask
// it for the factors of a velocity. The message tests pin field numbers and exact bytes, with
// protoc as a second decoder. The last test sends sets through a real file and then through the
// UUID readers and the remapping. The tests share no state but this constant, whose sixteen bytes
// are the UUID that the last test spells out as text.
const std::string kUuidBytes = FromHex("01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10");

// Streams print six significant digits by default, so a float such as 0.4f reads as 0.4 and lanes
// can be compared as exact text.
std::string Lanes(const FloatVectorBase& v)
{
    std::ostringstream text;
    text << v[0] << ' ' << v[1] << ' ' << v[2] << ' ' << v[3];
    return text.str();
}

// Writes the bytes to a file and reads them back, as a stored set is read.
std::string ThroughFile(const std::string& folder, const std::string& bytes)
{
    const std::string path = folder + "/set.bin";
    {
        // The inner scope closes the stream, which flushes it, before the file is opened for
        // reading. Binary mode keeps line-end bytes as they are, and opening for output empties
        // the file, so nothing of an earlier call remains.
        std::ofstream out(path, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
} // namespace

TEST(VelocityZoneDescriptors, NamesRangesTextsAndStoredNumbers)
{
    const auto& type = sParameterDescriptorVelocityZoneType;
    EXPECT_STREQ(type.GetName(), "Velocity Zone Types");
    EXPECT_EQ(type.ConvertValueToText(ParameterValue(0)), "Multisample Velocity Zone");
    EXPECT_EQ(type.ConvertValueToText(ParameterValue(1)), "Wave Sequence");
    // The stored numbers are the field numbers of the zone's oneof members, not the indices: index
    // 0 is stored as 1 and index 1 as 12, as the layout test below shows them.
    EXPECT_EQ(type.ConvertValueToStorage(ParameterValue(0)).GetInt(), 1);
    EXPECT_EQ(type.ConvertValueToStorage(ParameterValue(1)).GetInt(), 12);
    EXPECT_EQ(type.ConvertValueFromStorage(ParameterValue(12)).GetInt(), 1);
    EXPECT_EQ(type.ConvertValueFromStorage(ParameterValue(2)).GetInt(), 0) << "an unknown member reads as 0";
    // Ties the converter to the generated oneof constant, so a renumbered field would show up
    // here.
    EXPECT_EQ(ParameterDescriptorVelocityZoneType::sStorageConverter.ConvertValueFromStorage(
                  MultiSampleSet::VelocityZone::kWaveSequencer),
              VelocityZoneType::kWaveSequence);
    EXPECT_FALSE(type.CanModulate());

    const auto& detune = ParamDescZoneDetune;
    EXPECT_STREQ(detune.GetName(), "Velocity Zone Detune");
    EXPECT_EQ(detune.GetMinValue(), -100);
    EXPECT_EQ(detune.GetMaxValue(), 100);
    EXPECT_EQ(detune.ConvertValueToText(ParameterValue(25)), "+25");
    EXPECT_EQ(detune.ConvertValueToText(ParameterValue(-7)), "-7");
    EXPECT_EQ(detune.GetUnitText(), "cents");
    EXPECT_EQ(detune.GetCoarseChangeMultiplier(), 10);
    EXPECT_TRUE(detune.ShouldSmooth());
    EXPECT_FALSE(detune.CanModulate());
    // The parameter is an integer, but its message field, detune_cents, is a float, so storing
    // changes the type as well.
    const ParameterValue storedDetune = detune.ConvertValueToStorage(ParameterValue(-37));
    EXPECT_EQ(storedDetune.GetType(), ParameterValue::FloatType);
    EXPECT_FLOAT_EQ(storedDetune.GetFloat(), -37.0f);
    // A file can hold a value outside the parameter's range; 250 comes back as the maximum of 100.
    EXPECT_EQ(detune.ConvertValueFromStorage(ParameterValue(250.0f)).GetInt(), 100) << "clipped into range";

    struct Fade
    {
        // A reference, so the checks run on the shared descriptor object itself.
        const IntegerParameterDescriptor& descriptor;
        const char* name;
        int max;
    };
    // The two descriptors differ in name and maximum alone, so one loop holds them to the same
    // rules.
    for (const Fade& fade : {Fade{ParamDescVelocityFadeRange, "MS Velocity Fade Range", 126},
                             Fade{ParamDescVelocityFadeStartRange, "MS Velocity Fade State Range", 254}})
    {
        SCOPED_TRACE(fade.name);
        EXPECT_STREQ(fade.descriptor.GetName(), fade.name);
        EXPECT_EQ(fade.descriptor.GetMinValue(), 0);
        EXPECT_EQ(fade.descriptor.GetMaxValue(), fade.max);
        EXPECT_EQ(fade.descriptor.ConvertValueToText(ParameterValue(fade.max)), std::to_string(fade.max));
        // Fade lengths are stored unchanged, without the renumbering of the zone type or the float
        // form of the detune.
        EXPECT_EQ(fade.descriptor.ConvertValueToStorage(ParameterValue(5)).GetInt(), 5);
        EXPECT_FALSE(fade.descriptor.ShouldSmooth());
        EXPECT_FALSE(fade.descriptor.CanModulate());
        EXPECT_EQ(fade.descriptor.GetCoarseChangeMultiplier(), 1);
    }
}

TEST(VelocityZoneLevel, LevelTimesVelocityFadeTimesOnePlusEachChannelsRelativeLevel)
{
    // The zone plays velocities 40..100 at level 50 % with a fade over the bottom three
    // velocities (40, 41, 42 at 1/4, 2/4, 3/4) and over the top two (100, 99 at 1/3, 2/3).
    // Lane i is m x (1 + relative level i), m = the fade's multiplier x 0.5; the expected
    // values are worked out by hand.
    struct Case
    {
        const char* name;
        int velocity;
        // Fractions, not percent: -0.2 stands for -20 %.
        float relative[2];
        bool exponentialBottom;
        float left;
        float right;
    };
    // At velocity 42 the fade gives 3/4, so m is 0.75 x 0.5 = 0.375 and the lanes are 0.375 x 0.8
    // = 0.3 and 0.375 x 1.1 = 0.4125. On the exponential curve at velocity 40 the quarter becomes
    // the sine of 22.5 degrees, 0.38268, and half of that is 0.19134, where the straight fade
    // would give 0.125. Velocities 43 and 98 are the first ones clear of each fade, and 39 and 101
    // the first outside the range.
    const Case cases[] = {
        {"inside the range, stereo -20 % / +10 %", 64, {-0.2f, 0.1f}, false, 0.4f, 0.55f},
        {"inside the range, no relative level", 70, {0.0f, 0.0f}, false, 0.5f, 0.5f},
        {"just past the bottom fade", 43, {-0.2f, 0.1f}, false, 0.4f, 0.55f},
        {"at the bottom of the bottom fade", 40, {-0.2f, 0.1f}, false, 0.1f, 0.1375f},
        {"inside the bottom fade", 42, {-0.2f, 0.1f}, false, 0.3f, 0.4125f},
        {"bottom fade on the exponential curve", 40, {0.0f, 0.0f}, true, 0.19134171f, 0.19134171f},
        {"just before the top fade", 98, {0.0f, 0.5f}, false, 0.5f, 0.75f},
        {"inside the top fade", 99, {0.0f, 0.0f}, false, 1.0f / 3.0f, 1.0f / 3.0f},
        {"at the top of the top fade", 100, {-0.2f, 0.1f}, false, 0.4f / 3.0f, 0.55f / 3.0f},
        {"below the range", 39, {-0.2f, 0.1f}, false, 0.0f, 0.0f},
        {"above the range", 101, {-0.2f, 0.1f}, false, 0.0f, 0.0f},
        {"velocity 0", 0, {0.0f, 0.0f}, false, 0.0f, 0.0f},
        {"a channel at -100 % is silent", 64, {-1.0f, 0.0f}, false, 0.0f, 0.5f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new zone for each case, so that no setting carries over from the one before.
        MultiSampleSetVelocityZoneBase zone("Velocity Zone 1");
        zone.mLevel.SetValue(ParameterValue(50), ServerObject::InternalImmediate);
        zone.mVelocityRange.mMin.SetValue(ParameterValue(40), ServerObject::InternalImmediate);
        zone.mVelocityRange.mMax.SetValue(ParameterValue(100), ServerObject::InternalImmediate);
        // The slope is the number of velocities in the fade. With 3 the steps are quarters, so
        // even the lowest velocity of the range still sounds, at 1/4.
        zone.mVelocityRange.mMinSlope.SetValue(ParameterValue(3), ServerObject::InternalImmediate);
        zone.mVelocityRange.mMaxSlope.SetValue(ParameterValue(2), ServerObject::InternalImmediate);
        zone.mVelocityRange.mMinCurveType.SetValue(ParameterValue(c.exponentialBottom ? 1 : 0),
                                                   ServerObject::InternalImmediate);
        // Through the oscillator's view of a velocity zone, as a lane asks it.
        const PcmVelocityZoneView& view = zone;
        // Just the first two lanes carry a relative level here; the test with a real key zone
        // looks at all four.
        const FloatVectorBase levels =
            view.CalcLevelCoeff(c.velocity, FloatVectorBase(c.relative[0], c.relative[1], 0.0f, 0.0f));
        // The thirds and the curve value have no exact float form, hence a tolerance.
        EXPECT_NEAR(levels[0], c.left, 1e-6f);
        EXPECT_NEAR(levels[1], c.right, 1e-6f);
    }
}

TEST(VelocityZoneLevel, ARealKeyZonesRelativeLevelsReachTheirOwnLanes)
{
    // A bank key zone with relative levels of -20 % and +50 %, read back as factors.
    BankRecipe recipe = FixtureBank();
    // The two values differ in sign and size, so swapped lanes or a lost value would show in the
    // result.
    recipe.multiSamples.at(0).zones.at(0).relativeLevelPercent = {-20.0f, 50.0f};
    std::string error;
    const auto bank = BuildBank(BuildBankBuffer(recipe), &error);
    ASSERT_NE(bank, nullptr) << error;
    // The recipe gives percent, while the key zone answers with fractions, the form CalcLevelCoeff
    // takes.
    const FloatVectorBase relative = bank->GetMultiSample(0)->GetZone(0)->GetRelativeLevel();

    MultiSampleSetVelocityZoneBase zone("Velocity Zone 1");
    // A new zone starts at full level, and its velocity range is left as it comes.
    EXPECT_EQ(zone.mLevel.GetRawValue(), 100);
    zone.mLevel.SetValue(ParameterValue(50), ServerObject::InternalImmediate);
    // 0.5 x (1 - 0.2) = 0.4 and 0.5 x (1 + 0.5) = 0.75. The last two lanes have no relative level
    // and keep the zone's plain 0.5.
    EXPECT_EQ(Lanes(zone.CalcLevelCoeff(64, relative)), "0.4 0.75 0.5 0.5");
}

TEST(MultiSampleSetMessages, FieldsKeepTheStoredNumbers)
{
    // In these texts a star marks a repeated field and a bar is followed by the name of the
    // field's oneof. Protobuf finds fields by number and wire type, so a changed number would make
    // stored sets read wrongly even though the code still compiles.
    const std::vector<std::pair<const google::protobuf::Descriptor*, const char*>> layouts = {
        {SampleReference::descriptor(), "SampleReference: bytes uuid 1, enum channel_select 2"},
        {MultiSampleSet::descriptor(),
         "MultiSampleSet: string name 1, VelocityZone velocity_zone 2*, bytes copied_from_uuid 3"},
        {MultiSampleSet::VelocityZone::descriptor(),
         "VelocityZone: SampleReference multisample_reference 1|zone_multisample_type, WaveSequencer "
         "wave_sequencer 12|zone_multisample_type, int32 sample_start_offset 3, int32 "
         "alternate_sample_start_offset 8, float level_percent 4, bool reverse_one_shot 5, float "
         "detune_cents 6, SlopedDiscreteRange velocity_zone 9"},
        {VellProtocolMessage::MultiSampleSetCollection::descriptor(),
         "MultiSampleSetCollection: MultiSampleSet multisample_set 1*"},
        {TarvikMultiSampleRemapping::descriptor(), "TarvikMultiSampleRemapping: Remap remap 1*"},
        {TarvikMultiSampleRemapping::TarvikSampleReference::descriptor(),
         "TarvikSampleReference: bytes uuid 1, int32 index 2"},
        {TarvikMultiSampleRemapping::Remap::descriptor(),
         "Remap: TarvikSampleReference old_multisample 1, SampleReference new_multisample 2"},
    };
    for (const auto& [descriptor, layout] : layouts)
        EXPECT_EQ(CoreTestSupport::MessageLayout(descriptor), layout);
    // The next test passes this same path to protoc, so the file has to keep its place.
    EXPECT_EQ(TarvikMultiSampleRemapping::descriptor()->file()->name(),
              "Bank/PCM/TarvikSupport/TarvikMultiSampleRemapping.proto");
}

TEST(MultiSampleSetMessages, RemappingBytesDecodeWithProtocAndRoundTrip)
{
    TarvikMultiSampleRemapping remapping;
    auto* remap = remapping.add_remap();
    // The old reference takes a two-byte uuid here: the message itself sets no length for the
    // field.
    remap->mutable_old_multisample()->set_uuid(FromHex("01 02"));
    remap->mutable_old_multisample()->set_index(3);
    remap->mutable_new_multisample()->set_uuid(kUuidBytes);
    remap->mutable_new_multisample()->set_channel_select(SampleReference::CHANNEL_SELECT_RIGHT);

    const std::string bytes = remapping.SerializeAsString();
    // 0a 1e opens the remap with 30 bytes. The old reference takes 8 of them: a header of 2, then
    // 0a 02 01 02 for the uuid and 10 03 for index 3. The new one takes 22: the header 12 14, then
    // 18 for the uuid with its own header and 10 02 for the right channel.
    EXPECT_EQ(ToHex(bytes), "0a 1e 0a 06 0a 02 01 02 10 03 12 14 0a 10 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f "
                            "10 10 02");
    std::string text;
    ASSERT_EQ(CoreTestSupport::DecodeWithProtoc("VellProtocolMessage.TarvikMultiSampleRemapping",
                                                "Bank/PCM/TarvikSupport/TarvikMultiSampleRemapping.proto", bytes,
                                                text),
              0)
        << text;
    // protoc prints unprintable bytes as octal escapes, so byte 8 appears as \010, while tab, line
    // feed and carriage return have their short forms.
    EXPECT_EQ(text, "remap {\n  old_multisample {\n    uuid: \"\\001\\002\"\n    index: 3\n  }\n"
                    "  new_multisample {\n    uuid: "
                    "\"\\001\\002\\003\\004\\005\\006\\007\\010\\t\\n\\013\\014\\r\\016\\017\\020\"\n"
                    "    channel_select: CHANNEL_SELECT_RIGHT\n  }\n}\n");
    TarvikMultiSampleRemapping back;
    ASSERT_TRUE(back.ParseFromString(bytes));
    // Parsing and writing again must neither lose nor reorder anything.
    EXPECT_EQ(back.SerializeAsString(), bytes);
}

TEST(MultiSampleSetMessages, UuidFieldsOfAnyLengthButSixteenReadAsNone)
{
    // One folder serves all cases; each case overwrites the same file in it.
    FileTestSupport::TemporaryFolder folder;
    struct Case
    {
        const char* what;
        std::string bytes;
        bool isUuid;
    };
    // 15 and 17 are the nearest lengths on either side of 16. The 17 bytes begin with a complete
    // valid UUID, so a reader that simply took the first sixteen would be caught.
    const std::vector<Case> cases = {
        {"empty", std::string(), false},
        {"3 bytes", FromHex("aa bb cc"), false},
        {"15 bytes", kUuidBytes.substr(0, 15), false},
        {"16 bytes", kUuidBytes, true},
        {"17 bytes", kUuidBytes + "x", false},
        {"40 bytes", std::string(40, '\x5a'), false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        MultiSampleSet written;
        written.set_name("Set");
        // The same bytes go into both UUID fields, because each has its own reader.
        written.set_copied_from_uuid(c.bytes);
        written.add_velocity_zone()->mutable_multisample_reference()->set_uuid(c.bytes);

        MultiSampleSet read;
        ASSERT_TRUE(read.ParseFromString(ThroughFile(folder.GetPath(), written.SerializeAsString())));
        // Every byte came back from the file, so a null UUID below is the reader's decision and
        // not a loss in storage.
        ASSERT_EQ(read.velocity_zone(0).multisample_reference().uuid().size(), c.bytes.size());
        const Poco::UUID uuid("01020304-0506-0708-090a-0b0c0d0e0f10");
        const Poco::UUID expected = c.isUuid ? uuid : Poco::UUID::null();
        EXPECT_EQ(SampleReferenceUtil::GetMultiSampleUuid(read.velocity_zone(0).multisample_reference()), expected);
        EXPECT_EQ(SampleReferenceUtil::GetCopiedFromUuid(read), expected);

        // The sound library's remapping reads references the same way: a reference of any
        // other length is unknown and left as it was.
        const SoundLibraryUtil::RemapTable table = {{uuid, Poco::UUID("ffffffff-0000-0000-0000-000000000001")}};
        std::string log;
        // Remapping changes the set in place, so it works on a copy.
        MultiSampleSet remapped = read;
        // The return value counts the references changed: 1 for the real UUID and 0 for every
        // other length.
        EXPECT_EQ(SoundLibraryUtil::RemapMultiSampleReferences(&remapped, table, &log), c.isUuid ? 1 : 0) << log;
        if (!c.isUuid)
        {
            // Not being counted is not enough: the odd bytes must still be there exactly as they
            // were read.
            EXPECT_EQ(remapped.velocity_zone(0).multisample_reference().uuid(), c.bytes);
        }
    }
}
