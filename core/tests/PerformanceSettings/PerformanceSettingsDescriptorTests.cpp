// The shared descriptors of the performance controller's physics settings and of the
// arpeggiator slot: one row per descriptor (name, range, flags, a text, a storage round trip,
// what an unknown stored value recalls), the lag-time taper, the list tables against the
// message enums they store, and the step pitch's text and modulation range.
#include "Bank/ArpeggiatorSlotDescriptors.h"
#include "Parameter/ParameterDescriptorMap.h"
#include "SubRate/Components/Modulator/VormoPhysics/VormoPhysicsParamDescriptors.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace Calliven;
using namespace Calliven::ArpeggiatorSlotDescriptors;
using namespace Calliven::VormoPhysicsParamDescriptors;

namespace
{
// "float 0.5", "int 3": a stored value as readable text.
std::string Dump(const ParameterValue& value)
{
    // The buffer holds either form with room to spare, and snprintf bounds the write by its size.
    // %g prints six significant digits, so a stored 0.35f reads "float 0.35" although the nearest
    // float is not exactly that number.
    char text[64];
    switch (value.GetType())
    {
    case ParameterValue::Int32Type:
        std::snprintf(text, sizeof text, "int %d", value.GetInt());
        return text;
    case ParameterValue::FloatType:
        std::snprintf(text, sizeof text, "float %g", static_cast<double>(value.GetFloat()));
        return text;
    default:
        // A value of another type still gives a text, its type number, so a converter that stores
        // the wrong kind fails the string comparison with a readable message.
        return "kind " + std::to_string(static_cast<int>(value.GetType()));
    }
}

// The parameter fixes the argument as float before a ParameterValue constructor is chosen, so the
// table entries hold the kind that the fraction and number converters read.
ParameterValue Float(float f)
{
    return ParameterValue(f);
}

// One expectation per descriptor. The row keeps a reference, not a copy, because the tests also
// compare the descriptor's address with the one in the descriptor map.
struct DescriptorRow
{
    const ParameterDescriptor& descriptor;
    const char* name;
    int min;
    int max;
    // Stands for two expectations at once: what CanModulate() returns, and whether a modulation
    // intensity descriptor exists.
    bool canModulate;
    bool smooth;
    // The internal integer form. For a list it is the index, for Position a percentage, and for
    // the lag time milliseconds; text and stored form are both derived from it.
    int value;               // shown as text, stored and recalled
    const char* text;
    // Kept as text so that one comparison covers the kind as well as the number: "int 1" and
    // "float 1" are different results here.
    const char* stored;      // Dump of the stored value
    ParameterValue unknown;  // a stored value the descriptor does not know
    // What comes back depends on the kind of descriptor. A float outside the range is clipped, as
    // 2.5 gives position 100, while a list falls back to its default index. An int handed to a
    // descriptor that stores floats recalls 0 even when the number itself would fit, as 64 does
    // for the non-mod velocity.
    int unknownRecalls;
};

// Stored numbers need not equal list indexes: arpeggiator type 1 is stored as 10, and resolution 6
// as 7. Scaling differs too. Position 50 is stored as 0.5, the lag time 1500 as 1.5 seconds, but
// pitch 1250 is stored unscaled and is divided by 100 for its text alone. A new descriptor needs a
// row here to be covered by both tests that walk the table.
const DescriptorRow kRows[] = {
    {ParamDescPosition, "Position", 0, 100, true, true, 50, "50", "float 0.5", Float(2.5f), 100},
    {ParamDescPositionNonMod, "Non-mod Position", 0, 100, false, false, 25, "25", "float 0.25", ParameterValue(7), 0},
    {ParamDescFrameRate, "Time", 0, 100, true, true, 35, "0.35", "float 0.35", Float(-1.0f), 0},
    {ParamDescLaunchCannonDegrees, "Degrees", 0, 360, false, false, 270, "270", "float 270", Float(400.0f), 360},
    {sParamDescContour, "Gravity Contour", 0, 3, false, false, 3, "Steep", "int 3", ParameterValue(4), 0},
    {ParamDescLagTime, "Vormo Physics Lag Time", 0, 10000, true, false, 1500, "1.5 sec", "float 1.5", Float(20.0f), 10000},
    {sParamDescArpeggiatorType, "Arpeggiator Type", 0, 1, false, false, 1, "Standard", "int 10", ParameterValue(11), 0},
    {ParamDescArpOctave, "Arp Octave", 0, 3, false, false, 3, "4", "int 3", ParameterValue(4), 0},
    {ParamDescArpType, "Arp Type", 0, 3, false, false, 1, "As Played(fill)", "int 1", ParameterValue(-1), 0},
    {ParamDescArpOctaveMotion, "Arp Octave Motion", 0, 3, false, false, 3, "Parallel", "int 3", ParameterValue(4), 0},
    {ParamDescArpStepsPerBeat, "Arp Steps Per Beat", 0, 2, false, false, 2, "x4", "int 2", ParameterValue(3), 0},
    {ParamDescArpToneMode, "Arp Tone Mode", 0, 1, false, false, 1, "Fixed", "int 1", ParameterValue(2), 0},
    {ParamDescArpFixedMotion, "Arp Fixed Motion", 0, 1, false, false, 1, "Trigger All Tones", "int 1", ParameterValue(2), 0},
    {ParamDescArpMode, "Arp Mode", 0, 4, false, false, 4, "Random", "int 4", ParameterValue(6), 0},
    {ParamDescArpResolution, "Arp Resolution", 0, 7, true, false, 6, "1/4 triplet", "int 7", ParameterValue(9), 5},
    {ParamDescLength, "Arp Length", 1, 64, true, true, 16, "16", "float 16", Float(0.0f), 1},
    {ParamDescVelocity, "Arp Velocity", 0, 127, true, true, 100, "100", "float 100", Float(300.0f), 127},
    {ParamDescVelocityNonMod, "Arp Velocity Non Mod", 0, 127, false, true, 64, "64", "float 64", ParameterValue(64), 0},
    {ParamDescFlam, "Arp Flam", -99, 99, false, true, 99, "+99", "float 99", Float(-150.0f), -99},
    {ParamDescStepMod, "Arp Step Mod", -64, 64, true, true, -64, "-64", "float -64", Float(64.6f), 64},
    {ParamDescNonModulatableArpPitch, "Arp Step Pitch", -4800, 4800, false, true, 1250, "+12.50", "float 1250",
     Float(1e9f), 4800},
};

// Takes the row's value along three paths: to text and back, to storage and back, and from a
// foreign stored value to the fallback. The two round trips must end at the integer they began
// with.
TEST(PerformanceSettingsDescriptors, EachDescriptorKeepsItsRangeTextAndStoredForm)
{
    for (const DescriptorRow& row : kRows)
    {
        // Adds the row's name to failures inside the loop body; without it a failed expectation
        // would give no hint which descriptor was meant.
        SCOPED_TRACE(row.name);
        const ParameterDescriptor& d = row.descriptor;
        EXPECT_STREQ(d.GetName(), row.name);
        EXPECT_EQ(d.GetMinValue(), row.min);
        EXPECT_EQ(d.GetMaxValue(), row.max);
        EXPECT_EQ(d.CanModulate(), row.canModulate);
        // The flag and the partner descriptor must agree, since code that trusts the flag would
        // otherwise follow a null pointer.
        EXPECT_EQ(d.GetModulationIntensityDescriptor() != nullptr, row.canModulate);
        EXPECT_EQ(d.ShouldSmooth(), row.smooth);

        EXPECT_EQ(d.ConvertValueToText(ParameterValue(row.value)), row.text);
        // Units and signs in the text have to be understood by the parser: "1.5 sec" must return
        // to 1500, "+12.50" to 1250 and "As Played(fill)" to index 1.
        EXPECT_EQ(d.ConvertTextToValue(row.text).GetInt(), row.value) << "the text reads back";

        const ParameterValue stored = d.ConvertValueToStorage(ParameterValue(row.value));
        EXPECT_EQ(Dump(stored), row.stored);
        // Comparing the dump also proves that recall returns an int, whatever kind was stored.
        EXPECT_EQ(Dump(d.ConvertValueFromStorage(stored)), "int " + std::to_string(row.value));

        EXPECT_EQ(Dump(d.ConvertValueFromStorage(row.unknown)), "int " + std::to_string(row.unknownRecalls));

        // The id must lead to this very object. The map returns a ServerParameterDescriptor, so
        // the cast brings both pointers to the same base type before the addresses are compared.
        const ServerParameterDescriptor* registered = ParameterDescriptorMap::GetInstance()->Get(d.GetId());
        EXPECT_EQ(static_cast<const ParameterDescriptor*>(registered), &d);
    }
}

// The stored fraction is the position divided by 100. Recall multiplies by 100, rounds to the
// nearest integer and keeps the result within 0 to 100.
TEST(PerformanceSettingsDescriptors, PositionsStoreFractionsAndRecallTheNearestInteger)
{
    struct Case
    {
        float stored;
        int recalled;
    };
    // The braced list needs one element type, which the casts to the base pointer supply.
    for (const ParameterDescriptor* d : {static_cast<const ParameterDescriptor*>(&ParamDescPosition),
                                         static_cast<const ParameterDescriptor*>(&ParamDescPositionNonMod)})
    {
        SCOPED_TRACE(d->GetName());
        EXPECT_EQ(Dump(d->ConvertValueToStorage(ParameterValue(50))), "float 0.5");
        EXPECT_EQ(Dump(d->ConvertValueToStorage(ParameterValue(100))), "float 1");
        // 0.333 becomes 33.3 and recalls 33, while 0.996 becomes 99.6 and recalls 100, which
        // truncation would turn into 99. The negative fraction is clipped to 0.
        for (const Case& c : {Case{0.25f, 25}, Case{0.0f, 0}, Case{1.0f, 100}, Case{0.333f, 33}, Case{0.996f, 100},
                              Case{-0.5f, 0}})
            EXPECT_EQ(d->ConvertValueFromStorage(Float(c.stored)).GetInt(), c.recalled) << c.stored;
    }
    // Compared by address: both descriptors share one converter object, so a change to it affects
    // the modulatable and the non-modulatable position alike.
    EXPECT_EQ(ParamDescPosition.GetStorageConverter(), &sNormalizedPositionStorageConverter);
    EXPECT_EQ(ParamDescPositionNonMod.GetStorageConverter(), &sNormalizedPositionStorageConverter);
}

// The value is an integer count of milliseconds, shown in milliseconds or seconds and stored in
// seconds. The control position is a separate mapping and has no part in storage.
TEST(PerformanceSettingsDescriptors, LagTimeShowsMillisecondsBelowASecondAndTapersExponentially)
{
    // The unit changes at exactly 1000: 999 still reads "999 msec", and 1000 reads "1 sec" without
    // trailing decimals.
    const struct
    {
        int value;
        const char* text;
    } texts[] = {{0, "0 msec"}, {999, "999 msec"}, {1000, "1 sec"}, {1500, "1.5 sec"}, {10000, "10 sec"}};
    for (const auto& t : texts)
        EXPECT_EQ(ParamDescLagTime.ConvertValueToText(ParameterValue(t.value)), t.text) << t.value;
    // The parser has to honour the unit. The row table reads "1.5 sec" as 1500, and here "250
    // msec" must stay 250.
    EXPECT_EQ(ParamDescLagTime.ConvertTextToValue("250 msec").GetInt(), 250);
    EXPECT_EQ(Dump(ParamDescLagTime.ConvertValueToStorage(ParameterValue(1500))), "float 1.5");
    EXPECT_EQ(ParamDescLagTime.ConvertValueFromStorage(Float(0.25f)).GetInt(), 250);

    // Ends the test if no taper is attached, because the points below describe that taper.
    ASSERT_NE(ParamDescLagTime.GetControlTaper(), nullptr);
    // The points lie on 1000 * (11^position - 1). At 0.5 the root of 11 is 3.3166, which gives
    // 2316.6 and rounds to 2317; at 1.0 it gives the full 10000. The lower half of the control
    // thus covers less than a quarter of the range.
    const struct
    {
        float position;
        int milliseconds;
    } taper[] = {{0.0f, 0}, {0.25f, 821}, {0.5f, 2317}, {0.75f, 5040}, {1.0f, 10000}};
    for (const auto& point : taper)
    {
        EXPECT_EQ(ParamDescLagTime.TransformControlPositionToValue(point.position, false, 1.0f).GetInt(),
                  point.milliseconds)
            << point.position;
        // The way back starts from the rounded milliseconds, not from the unrounded curve, and
        // must still give the position the point began with.
        EXPECT_FLOAT_EQ(ParamDescLagTime.TransformValueToControlPosition(ParameterValue(point.milliseconds)),
                        point.position);
    }
}

// The frame rate counts hundredths, so 100 is shown as "1.00" and stored as 1. Degrees are whole
// numbers in value, text and storage.
TEST(PerformanceSettingsDescriptors, FrameRateAndDegreesKeepTheirSteps)
{
    // A coarse step of 10 moves the shown value by 0.10.
    EXPECT_EQ(ParamDescFrameRate.GetCoarseChangeMultiplier(), 10);
    EXPECT_EQ(ParamDescFrameRate.ConvertValueToText(ParameterValue(100)), "1.00");
    // Below ten hundredths the text needs its padding zero: 5 is "0.05", not "0.5".
    EXPECT_EQ(ParamDescFrameRate.ConvertValueToText(ParameterValue(5)), "0.05");
    EXPECT_EQ(Dump(ParamDescFrameRate.ConvertValueToStorage(ParameterValue(100))), "float 1");

    EXPECT_EQ(ParamDescLaunchCannonDegrees.ConvertValueToText(ParameterValue(0)), "0");
    EXPECT_EQ(ParamDescLaunchCannonDegrees.ConvertValueToText(ParameterValue(360)), "360");
    // Both ends of the range are valid, so 0 and 360 remain two separate values although they
    // point the same way.
    EXPECT_TRUE(ParamDescLaunchCannonDegrees.IsValidValue(ParameterValue(360)));
    EXPECT_FALSE(ParamDescLaunchCannonDegrees.IsValidValue(ParameterValue(361)));
    EXPECT_FALSE(ParamDescLaunchCannonDegrees.IsValidValue(ParameterValue(-1)));
}

// Each list index i is stored as the enum value named names[i]; reflection gives the names,
// so a table that drifted from the schema shows here.
TEST(PerformanceSettingsDescriptors, ListsStoreEachIndexAsTheEnumValueOfTheSameMeaning)
{
    struct ListRow
    {
        const ParameterDescriptor& descriptor;
        const char* enumName;
        std::vector<const char*> names;
    };
    // The arpeggiator type has no row because it stores the case number of a oneof, not an enum
    // value. Shown texts may differ from the enum names: contour index 3 is DEEP here and "Steep"
    // on display.
    const ListRow rows[] = {
        {sParamDescContour, "VellProtocolMessage.VormoPhysics.Contour", {"GRAVITY", "LINEAR", "SHALLOW", "DEEP"}},
        {ParamDescArpOctave, "VellProtocolMessage.Arpeggiator.Octave", {"OCTAVE_1", "OCTAVE_2", "OCTAVE_3", "OCTAVE_4"}},
        {ParamDescArpType,
         "VellProtocolMessage.ArpeggiatorPatternParams.Type",
         {"TYPE_AS_PLAYED", "TYPE_AS_PLAYED_FILL", "TYPE_RUNNING_UP", "TYPE_UP_AND_DOWN"}},
        {ParamDescArpOctaveMotion,
         "VellProtocolMessage.ArpeggiatorPatternParams.OctaveMotion",
         {"OCTAVE_MOTION_UP", "OCTAVE_MOTION_DOWN", "OCTAVE_MOTION_BOTH", "OCTAVE_MOTION_PARALLEL"}},
        {ParamDescArpStepsPerBeat,
         "VellProtocolMessage.ArpeggiatorPatternParams.StepsPerBeat",
         {"STEPS_PER_BEAT_X1", "STEPS_PER_BEAT_X2", "STEPS_PER_BEAT_X4"}},
        {ParamDescArpToneMode,
         "VellProtocolMessage.ArpeggiatorPatternParams.ToneMode",
         {"TONE_MODE_NORMAL", "TONE_MODE_FIXED"}},
        {ParamDescArpFixedMotion,
         "VellProtocolMessage.ArpeggiatorFixedNoteParams.FixedMotion",
         {"FIXED_MOTION_AS_PLAYED", "FIXED_MOTION_ALL_TONES"}},
        {ParamDescArpMode,
         "VellProtocolMessage.Arpeggiator.Mode",
         {"MODE_UP", "MODE_DOWN", "MODE_ALT1", "MODE_ALT2", "MODE_RANDOM"}},
        {ParamDescArpResolution,
         "VellProtocolMessage.TempoResolution",
         {"TEMPO_RESOLUTION_TRIPLET_THIRTY_SECOND", "TEMPO_RESOLUTION_THIRTY_SECOND",
          "TEMPO_RESOLUTION_TRIPLET_SIXTEENTH", "TEMPO_RESOLUTION_SIXTEENTH", "TEMPO_RESOLUTION_TRIPLET_EIGHTH",
          "TEMPO_RESOLUTION_EIGHTH", "TEMPO_RESOLUTION_TRIPLET_QUARTER", "TEMPO_RESOLUTION_QUARTER"}},
    };
    // The generated pool holds the schemas linked into this program, so the tables are checked
    // against the enums the code was built with, not against a .proto file on disk.
    const auto* pool = google::protobuf::DescriptorPool::generated_pool();
    for (const ListRow& row : rows)
    {
        SCOPED_TRACE(row.descriptor.GetName());
        const google::protobuf::EnumDescriptor* enumeration = pool->FindEnumTypeByName(row.enumName);
        // A misspelt or renamed enum gives null. ASSERT then leaves the whole test, so the rows
        // after it are not checked in that run.
        ASSERT_NE(enumeration, nullptr) << row.enumName;
        // Indexes start at 0, so a maximum of 7 needs eight names. This also guards the access to
        // names[index] below, and makes a new list entry fail until its name is added.
        ASSERT_EQ(row.descriptor.GetMaxValue() + 1, static_cast<int>(row.names.size()));
        for (int index = 0; index <= row.descriptor.GetMaxValue(); ++index)
        {
            const int stored = row.descriptor.ConvertValueToStorage(ParameterValue(index)).GetInt();
            // The lookup goes by number, not by position in the enum, since the two can differ:
            // resolution index 6 stores 7.
            const google::protobuf::EnumValueDescriptor* value = enumeration->FindValueByNumber(stored);
            ASSERT_NE(value, nullptr) << "index " << index << " stores " << stored;
            EXPECT_EQ(value->name(), row.names[static_cast<size_t>(index)]) << "index " << index;
            EXPECT_EQ(row.descriptor.ConvertValueFromStorage(ParameterValue(stored)).GetInt(), index);
            const std::string text = row.descriptor.ConvertValueToText(ParameterValue(index));
            // Fails if two entries share a text, because one of them would then read back as the
            // other's index.
            EXPECT_EQ(row.descriptor.ConvertTextToValue(text).GetInt(), index) << text;
        }
    }
}

// A stored file may hold numbers the list does not offer. Recall has to turn these into a valid
// index, and the shown text makes plain which one was picked.
TEST(PerformanceSettingsDescriptors, StoredValuesWithoutAListEntryRecallTheDefault)
{
    struct Case
    {
        const ParameterDescriptor& descriptor;
        ParameterValue stored;
        const char* text;
    };
    // Known values stand among the unknown ones, so a converter that returned its default for
    // everything would fail. Stored type 1 recalls "Off" because 1 is the list index of Standard,
    // not its stored number 10. The modes for trigger, pattern and manual exist in the enum but
    // have no list entry, so they become "Up". The resolution's default is "1/8", index 5, not the
    // first entry.
    const Case cases[] = {
        {sParamDescArpeggiatorType, ParameterValue(0), "Off"},
        {sParamDescArpeggiatorType, ParameterValue(10), "Standard"},
        {sParamDescArpeggiatorType, ParameterValue(11), "Off"},
        {sParamDescArpeggiatorType, ParameterValue(1), "Off"},
        {ParamDescArpMode, ParameterValue(VellProtocolMessage::Arpeggiator::MODE_TRIGGER), "Up"},
        {ParamDescArpMode, ParameterValue(VellProtocolMessage::Arpeggiator::MODE_PATTERN), "Up"},
        {ParamDescArpMode, ParameterValue(VellProtocolMessage::Arpeggiator::MODE_MANUAL), "Up"},
        {ParamDescArpResolution, ParameterValue(9), "1/8"},
        {ParamDescArpResolution, ParameterValue(8), "1/8"},
        {ParamDescArpResolution, ParameterValue(-1), "1/8"},
        {ParamDescArpResolution, ParameterValue(VellProtocolMessage::TEMPO_RESOLUTION_QUARTER), "1/4"},
        {ParamDescArpOctave, ParameterValue(4), "1"},
        {sParamDescContour, ParameterValue(VellProtocolMessage::VormoPhysics::DEEP), "Steep"},
        {sParamDescContour, ParameterValue(-3), "Gravity"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.descriptor.GetName()) + " from " + Dump(c.stored));
        EXPECT_EQ(c.descriptor.ConvertValueToText(c.descriptor.ConvertValueFromStorage(c.stored)), c.text);
    }
    // The slot type as the oneof case of a parsed message.
    VellProtocolMessage::DynamicArpeggiator slot;
    // Calling the mutable accessor is enough to select the oneof member, even though nothing is
    // set inside it. A note repeat slot counts as Off for this converter.
    slot.mutable_arpeggiator_note_repeat();
    EXPECT_EQ(ParameterDescriptorArpeggiatorType::sStorageConverter.ConvertValueFromStorage(slot.arpeggiator_type_case()),
              DynamicArpeggiatorType::Off);
    // Selecting this member clears the note repeat one, as a oneof holds one member at a time, so
    // the same slot can serve both checks.
    slot.mutable_arpeggiator_standard();
    EXPECT_EQ(ParameterDescriptorArpeggiatorType::sStorageConverter.ConvertValueFromStorage(slot.arpeggiator_type_case()),
              DynamicArpeggiatorType::Standard);
    // The way to storage must give the oneof's own case constant, which ties the converter to the
    // schema's field number.
    EXPECT_EQ(ParameterDescriptorArpeggiatorType::sStorageConverter.ConvertValueToStorage(DynamicArpeggiatorType::Standard),
              VellProtocolMessage::DynamicArpeggiator::kArpeggiatorStandard);
}

// Validity and conversion treat the limits differently: IsValidValue rejects 100 for the flam,
// whereas reading the text "100" clips it to 99.
TEST(PerformanceSettingsDescriptors, FlamAndStepModAreSignedIntegersWithinTheirRange)
{
    EXPECT_TRUE(ParamDescFlam.IsValidValue(ParameterValue(-99)));
    EXPECT_TRUE(ParamDescFlam.IsValidValue(ParameterValue(99)));
    EXPECT_FALSE(ParamDescFlam.IsValidValue(ParameterValue(100)));
    EXPECT_FALSE(ParamDescFlam.IsValidValue(ParameterValue(-100)));
    EXPECT_EQ(ParamDescFlam.ConvertTextToValue("100").GetInt(), 99) << "clipped";
    EXPECT_EQ(ParamDescFlam.ConvertValueToText(ParameterValue(-99)), "-99");
    // Zero carries no sign, while positive values get a plus, as in "+64" below.
    EXPECT_EQ(ParamDescFlam.ConvertValueToText(ParameterValue(0)), "0");
    EXPECT_EQ(ParamDescStepMod.ConvertValueToText(ParameterValue(64)), "+64");
    // Length is stored as a float but is a whole number of steps, so 12.6 rounds up to 13 instead
    // of being cut to 12.
    EXPECT_EQ(ParamDescLength.ConvertValueFromStorage(Float(12.6f)).GetInt(), 13);
}

// The value counts hundredths of a semitone, so 1250 reads "+12.50" and the limits of 4800 read as
// 48 semitones.
TEST(PerformanceSettingsDescriptors, StepPitchReadsInSemitonesWithTwoDecimals)
{
    const ParameterDescriptor& pitch = ParamDescNonModulatableArpPitch;
    // For -5 the whole part is 0, which has no sign of its own, so the minus must come from the
    // full value. 5000 lies outside the range and is shown as the clipped maximum.
    const struct
    {
        int value;
        const char* text;
    } texts[] = {{-4800, "-48.00"}, {1250, "+12.50"}, {0, "0.00"}, {-5, "-0.05"}, {4800, "+48.00"}, {5000, "+48.00"}};
    for (const auto& t : texts)
        EXPECT_EQ(pitch.ConvertValueToText(ParameterValue(t.value)), t.text) << t.value;
    EXPECT_EQ(pitch.ConvertTextToValue("+12.50").GetInt(), 1250);
    // The same sign problem in reading: the whole part "-0" alone would lose the minus and give 7.
    EXPECT_EQ(pitch.ConvertTextToValue("-0.07").GetInt(), -7);
    EXPECT_EQ(pitch.GetUnitText(), "semitones");
    EXPECT_EQ(pitch.GetMaxTextLength(), 0);
    // The modulation limits equal the plain range, although the row table expects this descriptor
    // not to be modulatable.
    EXPECT_EQ(pitch.GetMinValueForModulation(), -4800);
    EXPECT_EQ(pitch.GetMaxValueForModulation(), 4800);
    // It counts as an integer parameter despite the two decimals, which exist in the text alone.
    EXPECT_EQ(pitch.GetParameterType(), ParameterDescriptor::TypeNumericInt);
}

// A modulatable descriptor must have a registered partner named after it, such as "Time Modulation
// Intensity". The others must have neither the pointer nor an entry of that name.
TEST(PerformanceSettingsDescriptors, DescriptorsWithoutModulationRegisterNoIntensityDescriptor)
{
    // Names are not unique across components (the vector envelope's step has a "Position"
    // too), so the descriptors themselves are looked for.
    std::vector<std::string> names;
    // Kept beside the names because the two checks differ: presence is tested by address, absence
    // by name.
    std::vector<const ParameterDescriptor*> registered;
    ParameterDescriptorMap* map = ParameterDescriptorMap::GetInstance();
    // Held to the end of the test, so that registrations which take the same mutex cannot change
    // the map between reading the next id and visiting the ids. The mutex is recursive, so map
    // calls that lock it again on this thread do not deadlock.
    std::lock_guard<std::recursive_mutex> lock(map->GetMutex());
    // The next id is an exclusive end. Ids without a descriptor give null and are skipped, so gaps
    // in the numbering do no harm.
    for (std::uint64_t id = 0; id < map->GetNextID(); ++id)
        if (const ServerParameterDescriptor* d = map->Get(id))
        {
            names.push_back(d->GetName());
            registered.push_back(d);
        }
    // Counts instead of searching, so a descriptor registered under two ids fails as well as one
    // that is missing.
    const auto isRegistered = [&](const ParameterDescriptor* descriptor) {
        return std::count(registered.begin(), registered.end(), descriptor);
    };

    for (const DescriptorRow& row : kRows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(isRegistered(&row.descriptor), 1);
        const std::string intensityName = std::string(row.name) + " Modulation Intensity";
        const ParameterDescriptor* intensity = row.descriptor.GetModulationIntensityDescriptor();
        if (row.canModulate)
        {
            // Must hold before the name is read through the pointer in the next check.
            ASSERT_NE(intensity, nullptr);
            EXPECT_STREQ(intensity->GetName(), intensityName.c_str());
            EXPECT_EQ(isRegistered(intensity), 1);
        }
        else
        {
            EXPECT_EQ(intensity, nullptr);
            // With no partner there is no address to look for, so absence is checked by the name
            // it would have had. This also catches one that was registered but not linked to its
            // descriptor.
            EXPECT_EQ(std::count(names.begin(), names.end(), intensityName), 0);
        }
    }
}
} // namespace
