// The shared descriptor library: every registered instance against its table, the
// conversions of text and stored values (hostile ones included), the tapers, and the
// four-lane linear gain of a level.

#include "StaticLibraryDescriptors.h"
#include "TaperValues.h"

#include "Parameter/Descriptors/LevelParameterDescriptors.h"
#include "Parameter/Descriptors/PitchTempoParameterDescriptors.h"
#include "Parameter/Descriptors/ScaledValueParameterDescriptor.h"
#include "Parameter/Descriptors/TimeFrequencyParameterDescriptors.h"
#include "Parameter/ModulatableIntParameter.h"
#include "Parameter/ParameterDescriptorMap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace Calliven;

namespace
{
// Walks the ids from 0 up to the next free one and skips those without a descriptor. The result is
// a list because names are not unique: "Pan" is registered once as modulatable and once as fixed.
std::vector<const ServerParameterDescriptor*> RegisteredNamed(const std::string& name)
{
    std::vector<const ServerParameterDescriptor*> found;
    ParameterDescriptorMap* map = ParameterDescriptorMap::GetInstance();
    for (std::uint64_t id = 0; id < map->GetNextID(); ++id)
        if (const ServerParameterDescriptor* descriptor = map->Get(id))
            if (name == descriptor->GetName())
                found.push_back(descriptor);
    return found;
}

// Expected properties of one registered instance. The name, the modulation flag and the minimum
// together select the descriptors a row speaks for; the remaining members are what those
// descriptors must report. Limits are in the descriptor's integer steps, so -850 with the unit dB
// means -85.0 dB.
struct InstanceRow
{
    const char* name;
    int min;
    int max;
    const char* unit;
    int coarse;
    bool canModulate;
    bool smooth;
    int count; // registered instances with this name and these flags
    ParameterDescriptor::ParameterType type = ParameterDescriptor::TypeNumericInt;
};

constexpr auto kToggle = ParameterDescriptor::TypeToggle;
constexpr auto kList = ParameterDescriptor::TypeStringList;

// Written from the library's instance tables.
const InstanceRow kInstanceRows[] = {
    {"Volume Decibel", -850, 0, "dB", 10, true, true, 1},
    {"EQ Trim Major Range", -850, 0, "dB", 10, true, true, 1},
    {"EQ Trim Major Range Non-Mod", -850, 0, "dB", 10, false, true, 1},
    {"EQ Q Major Range", 5, 100, "", 10, true, true, 1},
    {"EQ Q Major Range Non-Mod", 5, 100, "", 10, false, true, 1},
    {"EQ Gain Major Range", -180, 180, "dB", 10, true, true, 1},
    {"EQ Gain Major Range Non-Mod", -180, 180, "dB", 10, false, true, 1},
    {"Pan", -100, 100, "", 10, true, true, 1},
    {"Pan", -100, 100, "", 10, false, true, 1},
    {"Wet/Dry Unipolar", 0, 100, "", 10, true, true, 1},
    {"Wet/Dry Bipolar", -100, 100, "", 10, true, true, 1},
    {"Percent Signed", -100, 100, "%", 10, true, true, 1},
    {"Percent Signed", -100, 100, "%", 10, false, true, 1},
    {"Percent Unsigned", 0, 100, "%", 10, true, true, 1},
    {"Percent Unsigned", 0, 100, "%", 10, false, true, 1},
    {"PercentTenths Signed", -1000, 1000, "%", 10, true, true, 1},
    {"PercentTenths Signed", -1000, 1000, "%", 10, false, true, 1},
    {"PercentTenths Unsigned", 0, 1000, "%", 10, true, true, 1},
    {"PercentTenths Unsigned", 0, 1000, "%", 10, false, true, 1},
    {"PercentHundredths Signed", -10000, 10000, "%", 100, true, true, 1},
    {"PercentHundredths Signed", -10000, 10000, "%", 100, false, true, 1},
    {"PercentHundredths Unsigned", 0, 10000, "%", 100, true, true, 1},
    {"PercentHundredths Unsigned", 0, 10000, "%", 100, false, true, 1},
    {"Phase", -180, 180, "", 1, true, true, 1},
    {"EQ Major Frequency", 20, 20000, "Hz", 1, true, true, 1},
    {"EQ Major Frequency Non-Mod", 20, 20000, "Hz", 1, false, true, 1},
    {"Standard Midi Key", 0, 127, "", 1, true, false, 1},
    {"Non-Modulatable Standard Midi Key", 0, 127, "", 1, false, false, 1},
    {"Non-Modulatable Key Signature", 0, 11, "", 1, false, false, 1},
    {"MIDI Channel", 0, 15, "", 1, false, false, 1},
    {"Nullable MIDI Channel", -1, 15, "", 1, false, false, 1},
    {"Modulatable Velocity", 1, 127, "", 1, true, false, 1},
    {"Non-Modulatable Velocity", 1, 127, "", 1, false, false, 1},
    {"Bool Modulatable", 0, 1, "", 1, true, false, 1, kToggle},
    {"Bool Non-Modulatable", 0, 1, "", 1, false, false, 1, kToggle},
    {"Crossfade Shape", -100, 100, "", 1, false, true, 1},
    {"BPM", 4000, 30000, "bpm", 100, true, false, 1},
    {"BPM Midi Switch", 0, 2, "", 1, false, false, 1, kList},
    {"Times", 1, 32, "", 1, true, true, 1},
    // The base note and the off-disallowed note length, then the off-allowed one.
    {"Note Length", 1, 24, "", 1, true, false, 2, kList},
    {"Note Length", 0, 24, "", 1, true, false, 1, kList},
};

// Compares the registered descriptors with the table by name. A descriptor whose minimum or
// modulation flag differs is passed over and not reported as a mismatch, so such a change shows up
// as a wrong count at the end of the row.
TEST(DescriptorLibraryTest, EveryRegisteredInstanceMatchesItsTable)
{
    for (const InstanceRow& row : kInstanceRows)
    {
        SCOPED_TRACE(std::string(row.name) + (row.canModulate ? " (modulatable)" : " (fixed)"));
        int matching = 0;
        for (const ServerParameterDescriptor* descriptor : RegisteredNamed(row.name))
        {
            // Separates instances that share a name. "Note Length" has two descriptors starting at
            // 1 and one starting at 0, which is why the table has two rows for it, with the counts
            // 2 and 1.
            if (descriptor->CanModulate() != row.canModulate || descriptor->GetMinValue() != row.min)
                continue;
            ++matching;
            EXPECT_EQ(descriptor->GetParameterType(), row.type);
            EXPECT_EQ(descriptor->GetMaxValue(), row.max);
            EXPECT_EQ(descriptor->GetUnitText(), row.unit);
            EXPECT_EQ(descriptor->GetCoarseChangeMultiplier(), row.coarse);
            EXPECT_EQ(descriptor->ShouldSmooth(), row.smooth);
            EXPECT_TRUE(descriptor->AllowUndo());
            // An intensity descriptor has to exist exactly when the parameter can be modulated, so
            // both a missing and a superfluous one fail.
            EXPECT_EQ(descriptor->GetModulationIntensityDescriptor() != nullptr, row.canModulate);
        }
        // Catches an instance that was not registered as well as one registered twice; without it
        // a row that matched nothing would pass.
        EXPECT_EQ(matching, row.count);
    }
    // Gains modulate down to -100 dB: their intensities span 1000 tenths of a dB.
    EXPECT_EQ(VolumeParameterDescriptor::Instance.GetModulationIntensityDescriptor()->GetMagnitude(), 1000);
    EXPECT_EQ(VolumeParameterDescriptor::Instance.GetModulationIntensityDescriptor()->GetUnitText(), "dB");
    // The longest pan texts, such as "L100" and "R100", have four characters.
    EXPECT_EQ(PanParameterDescriptor::Instance.GetMaxTextLength(), 4);
}

// C++ does not fix the order in which statics of different translation units are initialised, so a
// descriptor constructed early may need a shared converter before the converter's own unit has
// been initialised. The expected answers are the ordinary conversion results, such as "+1.5" for a
// scaled value.
TEST(DescriptorLibraryTest, StaticInitialisersFindTheSharedConverters)
{
    const auto& answers = DescriptorLibraryTestSupport::GetStaticLibraryAnswers();
    EXPECT_EQ(answers.scaledText, "+1.5");
    EXPECT_FLOAT_EQ(answers.scaledStored, 1.5f);
    EXPECT_EQ(answers.phaseText, "+90");
    EXPECT_EQ(answers.centsUnit, "cents");
    EXPECT_EQ(answers.integerFromText, 3); // clipped to -3..3
    // Both calls must yield the same object, since descriptors are told apart by address.
    EXPECT_EQ(&PhaseDegreesParameterDescriptorTemplate<1>::SignedInstance(),
              &PhaseDegreesParameterDescriptorTemplate<1>::SignedInstance());
}

// Selects the conversion method a row calls, and with it the type in which the row's expected
// value is read.
enum class Conversion
{
    TextToValue,
    ValueToText,
    Store,
    Recall
};

// One conversion to check. The descriptor is borrowed and must outlive the row. The type of the
// input matters as much as its number, because several rows pass an int where a float is stored,
// or the reverse, to pin down the fallback.
struct ConversionRow
{
    const ParameterDescriptor* descriptor;
    Conversion conversion;
    ParameterValue input;
    ParameterValue expected; // an Int32Type value, a FloatType stored value or a string text
};

// Ten steps per unit turn the range -100 to 100 into the integers -1000 to 1000, so the value 15
// is stored as 1.5.
ScaledValueParameterDescriptor<10> sDescriptorLibraryTestScaled("Scaled Test", -100.0f, 100.0f, false, false, true);
MultiplicativelyModulatedQuantizedTimeParameterDescriptor sDescriptorLibraryTestTime("Time Test", 0.001f, 10.0f, 0.001f,
                                                                                    5.0f, 0.01f, 750.0f, true);
LinearTimeParameterDescriptor<2> sDescriptorLibraryTestHalves("Halves Test", 0.0f, 60.0f, false, false, true);
// A gain up to +6 dB, so that positive recalls are not clipped to 0 dB.
MinusInfinityGainDecibelParameterDescriptor sDescriptorLibraryTestBoost("Boost Test", 6.0f, true);

// Runs one table of conversions through descriptors of different kinds. Apart from the key texts,
// texts and stored values beyond a range are expected at its nearer end, and input that cannot be
// read has a fixed fallback for each descriptor.
TEST(DescriptorLibraryTest, ConversionsOfTextsAndStoredValues)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Values are tenths of a decibel, so -60 reads "-6.0". The minimum -850 stands for minus
    // infinity: it is shown as "-Inf", stored as -1000 and recalled from that as -850. NaN also
    // recalls as -850, while unreadable text and a stored int give 0.
    const ParameterDescriptor* volume = &VolumeParameterDescriptor::Instance;
    // The letter gives the side, L being negative, in either case and after spaces. A minus sign
    // behind L turns the value positive again: "L-2147483648" means +2147483648, one more than an
    // int holds, and must end at 100 without overflowing. A plain number keeps its own sign.
    const ParameterDescriptor* pan = &PanParameterDescriptor::Instance;
    // The text pairs the wet share with the rest up to 100, ignoring the sign for the second part:
    // -30 gives "-30:70". Reading "30:70" returns the part before the colon. The values 0, 100 and
    // -100 have words instead, and unreadable text gives 50.
    const ParameterDescriptor* wetDry = &WetDryPercentParameterDescriptor::BipolarInstance;
    // Recall multiplies by ten and rounds ties to the even number: 1.25 becomes 12.5 and then 12,
    // whereas 0.75 becomes 7.5 and then 8. Infinities and huge floats go to the nearer end, and
    // NaN goes to the minimum.
    const ParameterDescriptor* scaled = &sDescriptorLibraryTestScaled;
    // A key is (octave + 1) * 12 plus the semitone, so C4 is 60 and G9 is 10 * 12 + 7 = 127. The
    // octave rounds down for negative keys, making -1 "B-2". The largest int is 178956970 * 12 +
    // 7, or G178956969; the same note one octave higher no longer fits and stays at that limit.
    // Texts that name no key, such as "X" and "E#4", give 60.
    const ParameterDescriptor* key = &MidiKeyParameterDescriptor::StandardRangeInstance;
    // The value is an index into twelve note names starting at C, so E is 4 and A# is 10. An index
    // outside 0 to 11 gives an empty text, and an unknown letter such as "H" gives 0.
    const ParameterDescriptor* signature = &KeySignatureParameterDescriptor::NonModulatableKeySignatureInstance;
    // Channels count from 0 inside and from 1 in the text, so 15 is shown as "16". This instance
    // has no empty choice, and "None" therefore falls to 0.
    const ParameterDescriptor* channel = &MidiChannelParameterDescriptor::Instance;
    // Here -1 is a legal value, shown as "None". Taking one away from the smallest int, as the
    // step from text to value would, overflows; the row with that number expects -1.
    const ParameterDescriptor* nullableChannel = &MidiChannelParameterDescriptor::NullableInstance;
    // The text "5" is clipped to 1. A float 1.0 reads "Off", because only an int value counts as a
    // switch position.
    const ParameterDescriptor* toggle = &BoolParameterDescriptor::NonModulatableInstance;
    // The ends of the range have names, "Log" at -100 and "Exp" at 100. "Linear Exp" contains the
    // second name as well but must give 0, so a simple search for "Exp" would not do. Numbers are
    // rounded to the nearest step, 12.6 to 13.
    const ParameterDescriptor* crossfade = &CrossfadeShapeParameterDescriptor::CrossfadeShapeInstance;
    // What is stored is not the list index: the stored int 12 is entry 3, while a stored float
    // takes another route and 2.0 becomes entry 18. An unknown number falls to the lowest entry,
    // which is 0 here and 1 for the base note, where "Off" is not allowed.
    const ParameterDescriptor* noteLength = &NoteLengthParameterDescriptor::OffAllowedInstance;
    // The stored number is the protocol's enum value and has to be translated to a list index: the
    // quarter resolution is entry 7. An unknown number such as 99 gives entry 5. The table holds
    // this object's address, so it must live until the loop has ended.
    const TempoResolutionParameterDescriptor resolution("Resolution Test", false);
    // Stored lane types lie 52 above the list index: 52 recalls as 0 and 65 as 13. An index of -1
    // has no text.
    const ValueLaneTypeParameterDescriptor lanes("Lane Types Test");
    const std::vector<ConversionRow> rows = {
        {scaled, Conversion::Store, ParameterValue(15), ParameterValue(1.5f)},
        {scaled, Conversion::Recall, ParameterValue(1.25f), ParameterValue(12)},
        {scaled, Conversion::Recall, ParameterValue(0.75f), ParameterValue(8)},
        {scaled, Conversion::Store, ParameterValue("text"), ParameterValue(0.0f)},
        {scaled, Conversion::Recall, ParameterValue(3), ParameterValue(0)},
        {scaled, Conversion::Recall, ParameterValue(nan), ParameterValue(-1000)},
        {scaled, Conversion::Recall, ParameterValue(inf), ParameterValue(1000)},
        {scaled, Conversion::Recall, ParameterValue(-inf), ParameterValue(-1000)},
        {scaled, Conversion::Recall, ParameterValue(1e30f), ParameterValue(1000)},
        {scaled, Conversion::TextToValue, ParameterValue("1e40"), ParameterValue(1000)},
        {scaled, Conversion::TextToValue, ParameterValue("-1e40"), ParameterValue(-1000)},
        {volume, Conversion::TextToValue, ParameterValue("1e40"), ParameterValue(0)},
        {volume, Conversion::ValueToText, ParameterValue(-850), ParameterValue("-Inf")},
        {volume, Conversion::ValueToText, ParameterValue(-851), ParameterValue("-Inf")},
        {volume, Conversion::ValueToText, ParameterValue(0), ParameterValue("0.0")},
        {volume, Conversion::ValueToText, ParameterValue(-60), ParameterValue("-6.0")},
        {volume, Conversion::TextToValue, ParameterValue(" -inf "), ParameterValue(-850)},
        {volume, Conversion::TextToValue, ParameterValue("-6"), ParameterValue(-60)},
        {volume, Conversion::TextToValue, ParameterValue("abc"), ParameterValue(0)},
        {volume, Conversion::TextToValue, ParameterValue("-INFX"), ParameterValue(0)},
        {volume, Conversion::Store, ParameterValue(-850), ParameterValue(-1000.0f)},
        {volume, Conversion::Store, ParameterValue(-60), ParameterValue(-6.0f)},
        {volume, Conversion::Recall, ParameterValue(-1000.0f), ParameterValue(-850)},
        {&sDescriptorLibraryTestBoost, Conversion::Recall, ParameterValue(0.25f), ParameterValue(2)},
        {volume, Conversion::Recall, ParameterValue(0.25f), ParameterValue(0)},
        {volume, Conversion::Recall, ParameterValue(-0.25f), ParameterValue(-2)},
        {volume, Conversion::Recall, ParameterValue(nan), ParameterValue(-850)},
        {volume, Conversion::Recall, ParameterValue(1e30f), ParameterValue(0)},
        {volume, Conversion::Recall, ParameterValue(-1e30f), ParameterValue(-850)},
        {volume, Conversion::Recall, ParameterValue(7), ParameterValue(0)},
        {pan, Conversion::ValueToText, ParameterValue(0), ParameterValue("C0")},
        {pan, Conversion::ValueToText, ParameterValue(-100), ParameterValue("L100")},
        {pan, Conversion::ValueToText, ParameterValue(25), ParameterValue("R25")},
        {pan, Conversion::ValueToText, ParameterValue(1.0f), ParameterValue("C0")},
        {pan, Conversion::TextToValue, ParameterValue("r10"), ParameterValue(10)},
        {pan, Conversion::TextToValue, ParameterValue(" l50"), ParameterValue(-50)},
        {pan, Conversion::TextToValue, ParameterValue("C"), ParameterValue(0)},
        {pan, Conversion::TextToValue, ParameterValue("-30"), ParameterValue(-30)},
        {pan, Conversion::TextToValue, ParameterValue("L-2147483648"), ParameterValue(100)},
        {pan, Conversion::TextToValue, ParameterValue("R99999999999999"), ParameterValue(100)},
        {pan, Conversion::TextToValue, ParameterValue("L-9223372036854775808"), ParameterValue(100)},
        {pan, Conversion::Store, ParameterValue(-30), ParameterValue(-30.0f)},
        {wetDry, Conversion::ValueToText, ParameterValue(50), ParameterValue("50:50")},
        {wetDry, Conversion::ValueToText, ParameterValue(-1), ParameterValue("-1:99")},
        {wetDry, Conversion::ValueToText, ParameterValue(-30), ParameterValue("-30:70")},
        {wetDry, Conversion::ValueToText, ParameterValue(0), ParameterValue("Dry")},
        {wetDry, Conversion::ValueToText, ParameterValue(100), ParameterValue("Wet")},
        {wetDry, Conversion::ValueToText, ParameterValue(-100), ParameterValue("-Wet")},
        {wetDry, Conversion::TextToValue, ParameterValue("Wet"), ParameterValue(100)},
        {wetDry, Conversion::TextToValue, ParameterValue(" -wet"), ParameterValue(-100)},
        {wetDry, Conversion::TextToValue, ParameterValue("30:70"), ParameterValue(30)},
        {wetDry, Conversion::TextToValue, ParameterValue("x"), ParameterValue(50)},
        {wetDry, Conversion::TextToValue, ParameterValue("-99999999999999999999"), ParameterValue(-100)},
        {&PercentTenthsParameterDescriptor::SignedInstance, Conversion::ValueToText, ParameterValue(505),
         ParameterValue("+50.5")},
        {&PercentParameterDescriptor::UnsignedInstance, Conversion::ValueToText, ParameterValue(50),
         ParameterValue("50")},
        {&PercentHundredthsParameterDescriptor::SignedNonModulatableInstance, Conversion::ValueToText,
         ParameterValue(-1234), ParameterValue("-12.34")},
        {&PercentHundredthsParameterDescriptor::UnsignedInstance, Conversion::Store, ParameterValue(2550),
         ParameterValue(25.5f)},
        {&EQMajorParameterDescriptors::GainInstance, Conversion::ValueToText, ParameterValue(35),
         ParameterValue("+3.5")},
        {&EQMajorParameterDescriptors::QInstance, Conversion::TextToValue, ParameterValue("0.1"), ParameterValue(5)},
        {key, Conversion::TextToValue, ParameterValue(" c#4 "), ParameterValue(61)},
        {key, Conversion::TextToValue, ParameterValue("C-1"), ParameterValue(0)},
        {key, Conversion::TextToValue, ParameterValue("G9"), ParameterValue(127)},
        {key, Conversion::TextToValue, ParameterValue("E#4"), ParameterValue(60)},
        {key, Conversion::TextToValue, ParameterValue("X"), ParameterValue(60)},
        {key, Conversion::TextToValue, ParameterValue("64"), ParameterValue(64)},
        // Key texts are not clipped to the key range, only to what an int holds.
        {key, Conversion::TextToValue, ParameterValue("C10"), ParameterValue(132)},
        {key, Conversion::TextToValue, ParameterValue("-5"), ParameterValue(-5)},
        {key, Conversion::TextToValue, ParameterValue("C99999999999"), ParameterValue(std::numeric_limits<int>::max())},
        {key, Conversion::TextToValue, ParameterValue("C-99999999999999999"), ParameterValue(std::numeric_limits<int>::min())},
        {key, Conversion::TextToValue, ParameterValue("G178956969"), ParameterValue(std::numeric_limits<int>::max())},
        {key, Conversion::TextToValue, ParameterValue("G178956970"), ParameterValue(std::numeric_limits<int>::max())},
        {key, Conversion::TextToValue, ParameterValue("E-178956972"), ParameterValue(std::numeric_limits<int>::min())},
        {key, Conversion::TextToValue, ParameterValue("9999999999999"), ParameterValue(std::numeric_limits<int>::max())},
        {key, Conversion::ValueToText, ParameterValue(60), ParameterValue("C4")},
        {key, Conversion::ValueToText, ParameterValue(0), ParameterValue("C-1")},
        {key, Conversion::ValueToText, ParameterValue(127), ParameterValue("G9")},
        {key, Conversion::ValueToText, ParameterValue(-1), ParameterValue("B-2")},
        {key, Conversion::ValueToText, ParameterValue(128), ParameterValue("G#9")},
        {key, Conversion::ValueToText, ParameterValue(std::numeric_limits<int>::min()), ParameterValue("E-178956972")},
        {key, Conversion::ValueToText, ParameterValue(std::numeric_limits<int>::max()), ParameterValue("G178956969")},
        {signature, Conversion::TextToValue, ParameterValue("a#"), ParameterValue(10)},
        {signature, Conversion::TextToValue, ParameterValue("Bb"), ParameterValue(11)},
        {signature, Conversion::TextToValue, ParameterValue("H"), ParameterValue(0)},
        {signature, Conversion::ValueToText, ParameterValue(4), ParameterValue("E")},
        {signature, Conversion::ValueToText, ParameterValue(12), ParameterValue("")},
        {signature, Conversion::ValueToText, ParameterValue(-1), ParameterValue("")},
        {channel, Conversion::ValueToText, ParameterValue(0), ParameterValue("1")},
        {channel, Conversion::ValueToText, ParameterValue(15), ParameterValue("16")},
        {nullableChannel, Conversion::ValueToText, ParameterValue(-1), ParameterValue("None")},
        {channel, Conversion::TextToValue, ParameterValue("16"), ParameterValue(15)},
        {channel, Conversion::TextToValue, ParameterValue("None"), ParameterValue(0)},
        {nullableChannel, Conversion::TextToValue, ParameterValue("None"), ParameterValue(-1)},
        {nullableChannel, Conversion::TextToValue, ParameterValue("-2147483648"), ParameterValue(-1)},
        {toggle, Conversion::ValueToText, ParameterValue(1), ParameterValue("On")},
        {toggle, Conversion::ValueToText, ParameterValue(0), ParameterValue("Off")},
        {toggle, Conversion::ValueToText, ParameterValue(1.0f), ParameterValue("Off")},
        {toggle, Conversion::TextToValue, ParameterValue("5"), ParameterValue(1)},
        {crossfade, Conversion::TextToValue, ParameterValue("Exp"), ParameterValue(100)},
        {crossfade, Conversion::TextToValue, ParameterValue("Linear Exp"), ParameterValue(0)},
        {crossfade, Conversion::TextToValue, ParameterValue("12.6"), ParameterValue(13)},
        {crossfade, Conversion::TextToValue, ParameterValue("1e40"), ParameterValue(100)},
        {crossfade, Conversion::TextToValue, ParameterValue("-1e40"), ParameterValue(-100)},
        {crossfade, Conversion::ValueToText, ParameterValue(25), ParameterValue("+25")},
        {crossfade, Conversion::ValueToText, ParameterValue(-100), ParameterValue("Log")},
        {&BPMParameterDescriptors::BPMInstance, Conversion::ValueToText, ParameterValue(12000), ParameterValue("120.00")},
        {&BPMParameterDescriptors::BPMInstance, Conversion::Store, ParameterValue(12050), ParameterValue(120.5f)},
        {noteLength, Conversion::Recall, ParameterValue(12), ParameterValue(3)},
        {noteLength, Conversion::Recall, ParameterValue(20), ParameterValue(0)},
        {noteLength, Conversion::Recall, ParameterValue(2.0f), ParameterValue(18)},
        {&BPMParameterDescriptors::BaseNoteInstance, Conversion::Recall, ParameterValue(20), ParameterValue(1)},
        {&BPMParameterDescriptors::BaseNoteInstance, Conversion::TextToValue, ParameterValue("Off"), ParameterValue(1)},
        {&resolution, Conversion::Recall, ParameterValue(static_cast<int>(VellProtocolMessage::TEMPO_RESOLUTION_QUARTER)),
         ParameterValue(7)},
        {&resolution, Conversion::Recall, ParameterValue(99), ParameterValue(5)},
        {&lanes, Conversion::Recall, ParameterValue(52), ParameterValue(0)},
        {&lanes, Conversion::Recall, ParameterValue(65), ParameterValue(13)},
        {&lanes, Conversion::ValueToText, ParameterValue(-1), ParameterValue("")},
    };
    for (size_t i = 0; i < rows.size(); ++i)
    {
        const ConversionRow& row = rows[i];
        // Many rows share a descriptor, so the name alone would not identify a failure; the index
        // counts from 0 in table order.
        SCOPED_TRACE(std::string(row.descriptor->GetName()) + " row " + std::to_string(i));
        switch (row.conversion)
        {
        case Conversion::TextToValue:
            EXPECT_EQ(row.descriptor->ConvertTextToValue(row.input.GetString()).GetInt(), row.expected.GetInt());
            break;
        case Conversion::ValueToText:
            EXPECT_EQ(row.descriptor->ConvertValueToText(row.input), row.expected.GetString());
            break;
        case Conversion::Store:
        {
            const ParameterValue stored = row.descriptor->ConvertValueToStorage(row.input);
            // The type is checked before the number is read, since a value of another type would
            // make the float comparison meaningless. ASSERT leaves the test, so later rows are not
            // run after such a failure.
            ASSERT_EQ(stored.GetType(), ParameterValue::FloatType);
            EXPECT_FLOAT_EQ(stored.GetFloat(), row.expected.GetFloat());
            break;
        }
        case Conversion::Recall:
            EXPECT_EQ(row.descriptor->ConvertValueFromStorage(row.input).GetInt(), row.expected.GetInt());
            break;
        }
    }
}

// Taper values are tenths of a decibel, like the parameter's own. With a maximum of 0 dB the
// points are -85, -40, -6 and 0 dB; a maximum of +6 dB adds a fifth point at the top and moves the
// second one to -24 dB.
TEST(DescriptorLibraryTest, GainTapersHaveFourPointsAtZeroDecibelsAndFiveAbove)
{
    EXPECT_EQ(DescriptorLibraryTestSupport::TaperValues(VolumeParameterDescriptor::Instance.GetControlTaper()),
              (std::vector<int>{-850, -400, -60, 0}));
    // The constructor takes decibels, so 6.0 becomes 60 steps.
    EXPECT_EQ(sDescriptorLibraryTestBoost.GetMaxValue(), 60);
    EXPECT_EQ(DescriptorLibraryTestSupport::TaperValues(sDescriptorLibraryTestBoost.GetControlTaper()), (std::vector<int>{-850, -240, -60, 0, 60}));
    // -40 dB at 15 % and -6 dB at 85 % of a 0 dB fader.
    EXPECT_NEAR(VolumeParameterDescriptor::Instance.GetControlTaper()->TransformValueToControlPosition(ParameterValue(-60)),
                0.85f, 1e-6f);
}

TEST(DescriptorLibraryTest, UnmodulatedLevelsGiveTheirLinearGainInEveryLane)
{
    // The level -60 is -6 dB, and the linear gain is 10^(-6 / 20) = 10^-0.3, about 0.501. Null is
    // passed for the modulation data, so the result must be the same in the four lanes.
    IntParameter level("Level", &VolumeParameterDescriptor::Instance, -60);
    const FloatVectorBase gain =
        MinusInfinityGainDecibelParameterDescriptor::GetLevelWithModulationsImp<FloatVectorBase, ModulationSourceData>(
            level, nullptr);
    for (int lane = 0; lane < 4; ++lane)
        EXPECT_NEAR(gain[lane], std::pow(10.0f, -0.3f), 1e-6f);

    // The comparison below is exact on purpose: converting -85 dB like any other level would give
    // about 0.000056, while the minimum has to be true silence.
    IntParameter silent("Silent", &VolumeParameterDescriptor::Instance, -850);
    const FloatVectorBase zero =
        MinusInfinityGainDecibelParameterDescriptor::GetLevelWithModulationsImp<FloatVectorBase, ModulationSourceData>(
            silent, nullptr);
    for (int lane = 0; lane < 4; ++lane)
        EXPECT_EQ(zero[lane], 0.0f);
}

TEST(DescriptorLibraryTest, LaneTypesAreValidOnlyWhenOffered)
{
    // Offering a lane type changes the descriptor, so this test works on an instance of its own.
    ValueLaneTypeParameterDescriptor lanes("Lane Types Validity");
    lanes.SetLaneTypeOffered(4, true);
    lanes.SetLaneTypeOffered(14, true); // outside the table: ignored
    lanes.SetLaneTypeOffered(-1, true);
    // Index 0 is valid without having been offered; 5 is not, which shows that offering 4 affects
    // that entry alone.
    EXPECT_TRUE(lanes.IsValidValue(ParameterValue(0)));
    EXPECT_TRUE(lanes.IsValidValue(ParameterValue(4)));
    EXPECT_FALSE(lanes.IsValidValue(ParameterValue(5)));
    EXPECT_FALSE(lanes.IsValidValue(ParameterValue(14)));
    EXPECT_FALSE(lanes.IsValidValue(ParameterValue(-1)));
    // The smallest int must be turned down by the range check before it can serve as an index.
    EXPECT_FALSE(lanes.IsValidValue(ParameterValue(std::numeric_limits<int>::min())));
    // A float is accepted although index 2 was not offered in this test, so the value is not being
    // taken as that index.
    EXPECT_TRUE(lanes.IsValidValue(ParameterValue(2.0f)));
    // Index 3 is stored as 52 + 3, the reverse of the recall offset.
    EXPECT_EQ(lanes.ConvertValueToStorage(ParameterValue(3)).GetInt(), 55);
}

TEST(DescriptorLibraryTest, ModulatedLevelsStartFromMinusOneHundredDecibelsAtMinusInfinity)
{
    const auto& volume = VolumeParameterDescriptor::Instance;
    // The modulation sum is a fraction of the intensity's magnitude. With 1000 tenths of a decibel
    // as the magnitude, one tenth is 0.001, and +40 dB is passed as 0.4.
    const float perTenth = 1.0f / volume.GetModulationIntensityDescriptor()->GetMagnitude();
    // -85 dB (minus infinity) with +40 dB in lane 0 only: -100 + 40 = -60 dB there, silence elsewhere.
    const FloatVectorBase lanes = MinusInfinityGainDecibelParameterDescriptor::GetLevelWithModulationSum(
        volume, -850, FloatVectorBase(400.0f * perTenth, 0.0f, 0.0f, 0.0f));
    // A level of -60 dB is 10^(-60 / 20) = 0.001. The lanes without modulation must be exactly 0,
    // although the -100 dB starting point taken as a plain level would give 0.00001.
    EXPECT_NEAR(lanes[0], 0.001f, 1e-7f);
    for (int lane = 1; lane < 4; ++lane)
        EXPECT_EQ(lanes[lane], 0.0f);
    // -6 dB with -6 / +6 / 0 / +100 dB: clamped to the 0 dB maximum and to silence.
    const FloatVectorBase mixed = MinusInfinityGainDecibelParameterDescriptor::GetLevelWithModulationSum(
        volume, -60, FloatVectorBase(-60.0f * perTenth, 60.0f * perTenth, 0.0f, -1000.0f * perTenth));
    // Lane 0 ends at -12 dB, a gain of 10^-0.6 or about 0.251. Lane 1 reaches 0 dB, a gain of 1,
    // and lane 2 keeps its -6 dB. Lane 3 falls to -106 dB, below the bottom of the range, and is
    // exactly 0.
    EXPECT_NEAR(mixed[0], std::pow(10.0f, -0.6f), 1e-5f);
    EXPECT_NEAR(mixed[1], 1.0f, 1e-5f);
    EXPECT_NEAR(mixed[2], std::pow(10.0f, -0.3f), 1e-5f);
    EXPECT_EQ(mixed[3], 0.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const FloatVectorBase hostile = MinusInfinityGainDecibelParameterDescriptor::GetLevelWithModulationSum(
        volume, -60, FloatVectorBase(nan, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), 0.0f));
    // Comparisons with NaN are false, so requiring both bounds also rejects a NaN gain; testing
    // for a value outside the range would let it through.
    for (int lane = 0; lane < 4; ++lane)
        EXPECT_TRUE(hostile[lane] >= 0.0f && hostile[lane] <= 1.0f) << lane;
}

// Feeds random texts, random float bit patterns and random ints to descriptors of many kinds and
// requires parsed and recalled values to lie within the descriptor's limits. The fixed seed makes
// a failure repeatable with the same standard library.
TEST(DescriptorLibraryTest, RandomTextsAndStoredValuesStayInRange)
{
    std::mt19937 random(22);
    const std::vector<const ParameterDescriptor*> descriptors = {
        &VolumeParameterDescriptor::Instance,
        &EQMajorParameterDescriptors::NonModulatableTrimInstance,
        &EQMajorParameterDescriptors::QInstance,
        &EQMajorParameterDescriptors::GainInstance,
        &PanParameterDescriptor::Instance,
        &WetDryPercentParameterDescriptor::UnipolarInstance,
        &WetDryPercentParameterDescriptor::BipolarInstance,
        &PercentParameterDescriptor::SignedInstance,
        &PercentTenthsParameterDescriptor::UnsignedInstance,
        &PercentHundredthsParameterDescriptor::SignedInstance,
        &PhaseDegreesParameterDescriptorTemplate<1>::SignedInstance(),
        &MidiKeyParameterDescriptor::StandardRangeInstance,
        &KeySignatureParameterDescriptor::NonModulatableKeySignatureInstance,
        &MidiChannelParameterDescriptor::Instance,
        &MidiChannelParameterDescriptor::NullableInstance,
        &VelocityParameterDescriptor::ModulatableInstance,
        &BoolParameterDescriptor::ModulatableInstance,
        &CrossfadeShapeParameterDescriptor::CrossfadeShapeInstance,
        &BPMParameterDescriptors::BPMInstance,
        &BPMParameterDescriptors::BPMMidiSwitchInstance,
        &BPMParameterDescriptors::BaseNoteInstance,
        &BPMParameterDescriptors::TimesInstance,
        &NoteLengthParameterDescriptor::OffAllowedInstance,
        &EQMajorParameterDescriptors::FreqInstance,
        &sDescriptorLibraryTestTime,
        &sDescriptorLibraryTestHalves,
        sDescriptorLibraryTestTime.GetModulationIntensityDescriptor(),
        VolumeParameterDescriptor::Instance.GetModulationIntensityDescriptor(),
    };
    // The characters are the ones the parsers react to: digits, signs, separators, exponents, note
    // letters and the letters of words such as "Inf", "Wet" and "Dry". Random strings thus often
    // begin like valid input and then break off.
    const char kAlphabet[] = "0123456789.,-+eExXLRCrlc:InfWtDyNoGAB #b\t";
    // Length 0 is included, so empty texts are parsed too.
    std::uniform_int_distribution<int> length(0, 24);
    // Both bounds are inclusive and sizeof counts the terminating zero, so the last usable index
    // is the size less 2.
    std::uniform_int_distribution<int> letter(0, sizeof(kAlphabet) - 2);
    std::uniform_int_distribution<std::uint32_t> bits;
    for (int i = 0; i < 100000; ++i)
    {
        // The descriptors take turns; with 28 of them each gets at least 3571 rounds.
        const ParameterDescriptor* descriptor = descriptors[i % descriptors.size()];
        std::string text;
        for (int n = length(random); n > 0; --n)
            text += kAlphabet[letter(random)];
        ParameterValue parsed = descriptor->ConvertTextToValue(text);
        // The key text does not clip to the key range; the parameter clips when it is set.
        if (descriptor == &MidiKeyParameterDescriptor::StandardRangeInstance)
            descriptor->ClipValue(parsed);
        const int fromText = parsed.GetInt();
        ASSERT_TRUE(descriptor->GetMinValue() <= fromText && fromText <= descriptor->GetMaxValue()) << text;
        const std::uint32_t raw = bits(random);
        float stored = 0.0f;
        // Copying the bits instead of casting the number reaches NaN, infinities, denormals and
        // both signs, which a cast from an unsigned integer could not produce.
        std::memcpy(&stored, &raw, sizeof stored);
        const int recalled = descriptor->ConvertValueFromStorage(ParameterValue(stored)).GetInt();
        ASSERT_TRUE(descriptor->GetMinValue() <= recalled && recalled <= descriptor->GetMaxValue()) << stored;
        // The same bits are recalled once more as an int, because a stored value may have the
        // other type and then takes a different path through the descriptor.
        const int recalledInt = descriptor->ConvertValueFromStorage(ParameterValue(static_cast<int>(raw))).GetInt();
        ASSERT_TRUE(descriptor->GetMinValue() <= recalledInt && recalledInt <= descriptor->GetMaxValue());
        // The results are dropped, since nothing general can be said about them. The calls check
        // that ints far outside the range, such as an index beyond a name table, can be converted
        // without crashing.
        descriptor->ConvertValueToText(ParameterValue(static_cast<int>(raw)));
        descriptor->ConvertValueToStorage(ParameterValue(static_cast<int>(raw)));
    }
}
} // namespace
