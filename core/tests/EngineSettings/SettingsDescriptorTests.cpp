// Descriptors of the system preferences, debug settings and test signal: texts, parsing,
// stored forms and the two accessors the engine reads.

#include "Engine/Context.h"
#include "Engine/DebugSettings.h"
#include "Engine/SystemPreferences.h"
#include "Engine/TestSignalGenerator.h"

#include <gtest/gtest.h>

using namespace Calliven;

namespace
{
// Asks the descriptor, not the parameter, so the parameter keeps its current value and a test can
// ask for the text of a value that was not set.
std::string SettingsText(const IntParameter& parameter, int value)
{
    return parameter.GetParameterDescriptor()->ConvertValueToText(ParameterValue(value));
}

// Fits only parameters whose stored form is an integer. Master tune and hold time are stored as
// floats, so their tests call ConvertValueToStorage themselves and read GetFloat.
int SettingsStoredInt(const IntParameter& parameter, int value)
{
    return parameter.GetParameterDescriptor()->ConvertValueToStorage(ParameterValue(value)).GetInt();
}

// Follows a stored number back into the parameter's own units and then into its range. The order
// matters: clipping works on the parameter's units, so a stored 240 minutes has to become index 1
// before it is compared with the range.
int SettingsRecalledInt(const IntParameter& parameter, int stored)
{
    const ParameterDescriptor* descriptor = parameter.GetParameterDescriptor();
    ParameterValue value = descriptor->ConvertValueFromStorage(ParameterValue(stored));
    // Clips in place. Callers see only the result of both steps, so these tests do not fix which
    // of the two replaces a bad stored index.
    descriptor->ClipValue(value);
    return value.GetInt();
}
} // namespace

// Both accessors convert from the parameter's units to the engine's: hold steps become ticks and
// cents become semitones.
TEST(SystemPreferenceAccessors, HoldTicksAndMasterTune)
{
    Context context;
    SystemPreferences& preferences = context.GetSystemPreferences();
    // One step is half a second and 375 ticks, which makes 750 ticks a second; the top of the
    // range gives 120 * 375 = 45000.
    for (const auto& c : {std::pair<int, int>{0, 0}, {1, 375}, {2, 750}, {120, 45000}})
    {
        SCOPED_TRACE(c.first);
        preferences.GetVdqHoldTimeParameter().SetValue(ParameterValue(c.first), Object::InternalImmediate);
        EXPECT_EQ(preferences.GetVdqHoldTicks(), c.second);
    }
    // Cents divided by 100: -50 gives -0.5 semitones, and 7 gives 0.07, so the fraction must
    // survive the integer parameter.
    preferences.GetMasterTuneParameter().SetValue(ParameterValue(-50), Object::InternalImmediate);
    EXPECT_FLOAT_EQ(preferences.GetMasterTune(), -0.5f);
    preferences.GetMasterTuneParameter().SetValue(ParameterValue(7), Object::InternalImmediate);
    EXPECT_FLOAT_EQ(preferences.GetMasterTune(), 0.07f);
}

TEST(SystemPreferenceDescriptors, MasterTuneShowsThePitchOfAAndReadsItsOwnText)
{
    Context context;
    const IntParameter& tune = context.GetSystemPreferences().GetMasterTuneParameter();
    const ParameterDescriptor& descriptor = *tune.GetParameterDescriptor();
    EXPECT_STREQ(descriptor.GetName(), "Master Tune");
    EXPECT_EQ(descriptor.GetMinValue(), -50);
    EXPECT_EQ(descriptor.GetMaxValue(), 50);
    EXPECT_EQ(descriptor.GetUnitText(), "");
    EXPECT_EQ(descriptor.GetCoarseChangeMultiplier(), 10);
    EXPECT_TRUE(descriptor.ShouldSmooth());
    EXPECT_FALSE(descriptor.CanModulate());
    // The frequency is 440 * 2^(cents / 1200): 12 cents gives 443.06 and -50 gives 427.47. Zero is
    // shown without a sign, while positive values get a plus.
    EXPECT_EQ(SettingsText(tune, 0), "0 cents (440.00 Hz)");
    EXPECT_EQ(SettingsText(tune, 12), "+12 cents (443.06 Hz)");
    EXPECT_EQ(SettingsText(tune, -50), "-50 cents (427.47 Hz)");

    struct Case
    {
        const char* text;
        int value;
    };
    // Parsing takes the number at the start and ignores what follows, so the parameter's own text
    // reads back. Text without a number gives 0. The two halves pin the rounding to the even
    // neighbour: 3.5 becomes 4 and 2.5 becomes 2, where rounding up would give 3.
    for (const Case& c : {Case{"+7 cents (441.78 Hz)", 7}, Case{"abc", 0}, Case{"", 0}, Case{"-12", -12},
                          Case{"3.5 cents", 4}, Case{"2.5", 2}, Case{"+-", 0}})
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(descriptor.ConvertTextToValue(c.text).GetInt(), c.value);
    }
    // The stored form stays in cents as a float; only GetMasterTune divides by 100.
    EXPECT_FLOAT_EQ(descriptor.ConvertValueToStorage(ParameterValue(-50)).GetFloat(), -50.0f);
}

TEST(SystemPreferenceDescriptors, ListsTextsAndStoredValuesOutsideTheirRange)
{
    Context context;
    SystemPreferences& p = context.GetSystemPreferences();
    struct Case
    {
        // A reference into the context's preferences, so the context has to outlive the table.
        IntParameter& parameter;
        const char* name;
        const char* firstText;
        const char* lastText;
        // The last valid index, not the number of entries: the nine velocity curves have 8 here.
        int maxIndex;
        // The index a stored value outside the list turns into. It differs from list to list and
        // need not be 0.
        int defaultForBadStoredValue;
    };
    const Case cases[] = {
        {p.GetVelocityCurveParameter(), "Velocity Curve", "1 (Heavy)", "9 (Wide)", 8, 3},
        {p.GetAftertouchCurveParameter(), "Aftertouch Curve", "1 (Heavy)", "8 (Random)", 7, 2},
        {p.GetMidiClockSourceParameter(), "Midi Clock Source", "Off", "Auto", 3, 0},
        {p.GetMidiConvertPositionParameter(), "Convert Position", "Pre-MIDI", "Post-MIDI", 1, 0},
        {p.GetAftertouchSourceParameter(), "Aftertouch CSourceurve", "Off", "Channel+Poly", 3, 3},
        {p.GetPatchProgPerfScaleTransposeParameter(), "Patch/Prog/Perf Transpose", "Within Scale", "Transposes Scale",
         1, 0},
        {p.GetUsbGadgetModeParameter(), "USB Gadget Mode", "RNDIS", "NCM", 1, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const ParameterDescriptor& descriptor = *c.parameter.GetParameterDescriptor();
        EXPECT_STREQ(descriptor.GetName(), c.name);
        EXPECT_EQ(descriptor.GetMinValue(), 0);
        EXPECT_EQ(descriptor.GetMaxValue(), c.maxIndex);
        EXPECT_FALSE(descriptor.ShouldSmooth());
        EXPECT_FALSE(descriptor.CanModulate());
        EXPECT_EQ(SettingsText(c.parameter, 0), c.firstText);
        EXPECT_EQ(SettingsText(c.parameter, c.maxIndex), c.lastText);
        // For these lists the stored number is the index itself, so each index has to survive both
        // directions unchanged.
        for (int i = 0; i <= c.maxIndex; ++i)
        {
            EXPECT_EQ(SettingsStoredInt(c.parameter, i), i);
            EXPECT_EQ(SettingsRecalledInt(c.parameter, i), i);
        }
        // One below the list, one past it and one far past it. The result is the list's default,
        // not the nearest end: a velocity curve stored as 9 comes back as 3, where clipping would
        // give 8.
        for (int stored : {-1, c.maxIndex + 1, 1000})
            EXPECT_EQ(SettingsRecalledInt(c.parameter, stored), c.defaultForBadStoredValue) << stored;
    }
    // Ties the default index to what the user reads. The texts count from 1, so index 3 is shown
    // as "4 (Normal)".
    EXPECT_EQ(SettingsText(p.GetVelocityCurveParameter(), SettingsRecalledInt(p.GetVelocityCurveParameter(), 9)),
              "4 (Normal)");
    EXPECT_EQ(SettingsText(p.GetAftertouchSourceParameter(), SettingsRecalledInt(p.GetAftertouchSourceParameter(), 4)),
              "Channel+Poly");
}

TEST(SystemPreferenceDescriptors, AutoPowerOffStoresMinutes)
{
    Context context;
    const IntParameter& off = context.GetSystemPreferences().GetAutoPowerOffParameter();
    // The parameter has to use the shared descriptor object itself, which is why the addresses are
    // compared and not the contents.
    EXPECT_EQ(off.GetParameterDescriptor(), &AutoPowerOffParameterDescriptor::Instance);
    EXPECT_STREQ(AutoPowerOffParameterDescriptor::Instance.GetName(), "Auto Power Off Time");
    EXPECT_EQ(SettingsText(off, 0), "Disabled");
    EXPECT_EQ(SettingsText(off, 1), "4 Hours");
    // The parameter is a switch between 0 and 1, but the stored form is in minutes, so 1 is
    // written as 240.
    EXPECT_EQ(SettingsStoredInt(off, 1), 240);
    EXPECT_EQ(SettingsStoredInt(off, 0), 0);
    // Any positive number of minutes recalls as switched on, and zero or less as disabled. A
    // stored 30 therefore becomes 1, which would be written back as 240.
    for (const auto& c : {std::pair<int, int>{30, 1}, {240, 1}, {1, 1}, {0, 0}, {-5, 0}})
        EXPECT_EQ(SettingsRecalledInt(off, c.first), c.second) << c.first;
}

TEST(SystemPreferenceDescriptors, NumbersHoldTimeAndRanges)
{
    Context context;
    SystemPreferences& p = context.GetSystemPreferences();
    // The unit changes at one second: a single half-second step reads in milliseconds, and two
    // steps already read as "1 sec".
    EXPECT_EQ(SettingsText(p.GetVdqHoldTimeParameter(), 1), "500 msec");
    EXPECT_EQ(SettingsText(p.GetVdqHoldTimeParameter(), 2), "1 sec");
    EXPECT_EQ(SettingsText(p.GetVdqHoldTimeParameter(), 120), "60 sec");
    // Stored in seconds and not in steps: 3 * 0.5 = 1.5.
    EXPECT_FLOAT_EQ(p.GetVdqHoldTimeParameter().GetParameterDescriptor()->ConvertValueToStorage(ParameterValue(3)).GetFloat(),
                    1.5f);
    // Offsets that can go either way carry an explicit plus sign, unlike the plain numbers of the
    // node and the ID below.
    EXPECT_EQ(SettingsText(p.GetTransposeParameter(), 12), "+12");
    EXPECT_EQ(SettingsText(p.GetTransposeParameter(), -12), "-12");
    EXPECT_EQ(SettingsText(p.GetOctaveShiftParameter(), 4), "+4");
    EXPECT_EQ(SettingsText(p.GetNetworkNodeParameter(), 254), "254");
    EXPECT_EQ(SettingsText(p.GetCmtIdParameter(), 255), "255");

    struct Range
    {
        const IntParameter& parameter;
        const char* name;
        int min;
        int max;
    };
    // The ends are part of the range. The two numeric identifiers differ here: the node excludes 0
    // and 255, while the CMT ID takes the whole span from 0 to 255.
    for (const Range& r : {Range{p.GetTransposeParameter(), "Global Transpose", -12, 12},
                           Range{p.GetOctaveShiftParameter(), "Global Octave Shift", -4, 4},
                           Range{p.GetVdqHoldTimeParameter(), "VDQ Hold Time", 0, 120},
                           Range{p.GetNetworkNodeParameter(), "Network Node", 1, 254},
                           Range{p.GetCmtIdParameter(), "CMT ID", 0, 255}})
    {
        SCOPED_TRACE(r.name);
        EXPECT_STREQ(r.parameter.GetParameterDescriptor()->GetName(), r.name);
        EXPECT_EQ(r.parameter.GetParameterDescriptor()->GetMinValue(), r.min);
        EXPECT_EQ(r.parameter.GetParameterDescriptor()->GetMaxValue(), r.max);
        EXPECT_FALSE(r.parameter.GetParameterDescriptor()->ShouldSmooth());
    }
}

TEST(DebugSettingDescriptors, NamesRangesAndTexts)
{
    Context context;
    DebugSettings& d = context.GetDebugSettings();
    // The thread number is shown with a sign as well, and -1 is a valid value and the lower end of
    // its range.
    EXPECT_EQ(SettingsText(d.GetSynthesisThreadParameter(), -1), "-1");
    EXPECT_EQ(SettingsText(d.GetSynthesisThreadParameter(), 2), "+2");
    EXPECT_EQ(SettingsText(d.GetKeyContactIntervalOffsetParameter(), 128), "+128");
    EXPECT_EQ(SettingsText(d.GetKeyboardTypeParameter(), 0), "Default (note=key)");
    EXPECT_EQ(SettingsText(d.GetKeyboardTypeParameter(), 3), "LS/RC 73/88");
    // The parameter counts thousandths of a degree and the text shows two decimals: 45500 / 1000 =
    // 45.50. The unit comes separately from GetUnitText.
    EXPECT_EQ(SettingsText(d.GetCpuTemperatureStealThresholdParameter(), 45500), "45.50");
    EXPECT_EQ(d.GetCpuTemperatureStealThresholdParameter().GetParameterDescriptor()->GetUnitText(), "Celsius");
    // This factor counts tenths, and both the text and the stored float hold the scaled value: 25
    // / 10 = 2.5.
    EXPECT_EQ(SettingsText(d.GetTemperatureSlopeFactorParameter(), 25), "2.5");
    EXPECT_FLOAT_EQ(
        d.GetTemperatureSlopeFactorParameter().GetParameterDescriptor()->ConvertValueToStorage(ParameterValue(25)).GetFloat(),
        2.5f);
    const ParameterDescriptor& threshold = *d.GetTotalSynthesisThresholdParameter().GetParameterDescriptor();
    EXPECT_EQ(threshold.GetUnitText(), "%");
    EXPECT_EQ(threshold.GetCoarseChangeMultiplier(), 10);
    EXPECT_TRUE(threshold.ShouldSmooth());

    struct Range
    {
        const IntParameter& parameter;
        const char* name;
        int min;
        int max;
        // Expected answer of ShouldSmooth; of the rows below, only the synthesis threshold and the
        // slope factor have it set.
        bool smooth;
    };
    for (const Range& r :
         {Range{d.GetKeyboardTypeParameter(), "Keyboard Type", 0, 3, false},
          Range{d.GetMaxNumVoicesToStartParameter(), "Max Number of Voices to Start", 1, 8, false},
          Range{d.GetKeyContactIntervalBiasParameter(), "Key Contact Interval Bias", 0, 256, false},
          Range{d.GetKeyContactIntervalOffsetParameter(), "Key Contact Interval Offset", -128, 128, false},
          Range{d.GetKeyContactIntervalParameter(), "Key Contact Interval", 0, 255, false},
          Range{d.GetSynthesisThreadParameter(), "Synthesis Thread", -1, 2, false},
          Range{d.GetTotalSynthesisThresholdParameter(), "TotalSynthesisThresholdParameterDescriptor", 0, 300, true},
          Range{d.GetCpuTemperatureStealThresholdParameter(), "CPU Temp Steal Threshold", 0, 90000, false},
          Range{d.GetTemperatureSlopeFactorParameter(), "Temperature Slope Factor", 0, 50, true}})
    {
        SCOPED_TRACE(r.name);
        const ParameterDescriptor& descriptor = *r.parameter.GetParameterDescriptor();
        EXPECT_STREQ(descriptor.GetName(), r.name);
        EXPECT_EQ(descriptor.GetMinValue(), r.min);
        EXPECT_EQ(descriptor.GetMaxValue(), r.max);
        EXPECT_EQ(descriptor.ShouldSmooth(), r.smooth);
        EXPECT_FALSE(descriptor.CanModulate());
    }
}

TEST(TestSignalDescriptors, FrequencyLevelAndChannels)
{
    Context context;
    TestSignalGenerator& generator = context.GetTestSignalGenerator();
    const ParameterDescriptor& frequency = *generator.GetFrequencyParameter().GetParameterDescriptor();
    EXPECT_STREQ(frequency.GetName(), "Test Signal Generator Frequency");
    EXPECT_EQ(frequency.GetMinValue(), 10);
    EXPECT_EQ(frequency.GetMaxValue(), 24000);
    EXPECT_EQ(frequency.GetUnitText(), "Hz");
    EXPECT_EQ(frequency.GetCoarseChangeMultiplier(), 100);
    EXPECT_TRUE(frequency.ShouldSmooth());
    EXPECT_FALSE(frequency.CanModulate());
    EXPECT_NE(frequency.GetControlTaper(), nullptr);
    // The value is in whole hertz and the text leaves the unit out, because the descriptor reports
    // "Hz" on its own.
    EXPECT_EQ(frequency.ConvertValueToText(ParameterValue(1000)), "1000");
    EXPECT_FLOAT_EQ(frequency.ConvertValueToStorage(ParameterValue(1000)).GetFloat(), 1000.0f);

    const ParameterDescriptor& level = *generator.GetLevelParameter().GetParameterDescriptor();
    EXPECT_STREQ(level.GetName(), "Test Signal Generator Level");
    EXPECT_EQ(level.GetMinValue(), -850);
    EXPECT_EQ(level.GetMaxValue(), 0);
    // Of the three test signal parameters checked here, the level is the one that can be
    // modulated.
    EXPECT_TRUE(level.CanModulate());
    // The bottom of the range stands for silence and is shown as minus infinity, not as a number.
    EXPECT_EQ(level.ConvertValueToText(ParameterValue(-850)), "-Inf");

    const ParameterDescriptor& channels = *generator.GetChannelSelectParameter().GetParameterDescriptor();
    EXPECT_STREQ(channels.GetName(), "Test Signal Generator Channel Select");
    // The channel choice is a list: index 2 is shown as "Right" and is stored as 2.
    EXPECT_EQ(channels.ConvertValueToText(ParameterValue(2)), "Right");
    EXPECT_EQ(channels.ConvertValueToStorage(ParameterValue(2)).GetInt(), 2);
    EXPECT_FALSE(channels.CanModulate());
}

TEST(SystemPreferenceAftertouch, TheContextByteFollowsThePreference)
{
    Context context;
    // Checked before anything is set: a new context already holds the preference's default, not 0.
    EXPECT_EQ(context.GetAftertouchSource(), 3);
    IntParameter& source = context.GetSystemPreferences().GetAftertouchSourceParameter();
    source.SetValue(ParameterValue(1), Object::UserAction);
    EXPECT_EQ(context.GetAftertouchSource(), 1);
    // The change flag differs from the user action above, yet the byte has to follow both. 99 lies
    // past the last index, 3.
    source.SetValue(ParameterValue(99), Object::InternalImmediate);
    EXPECT_EQ(context.GetAftertouchSource(), 3) << "clipped to the list";

    VellProtocolMessage::SystemPreferences message;
    // 2 has not been used earlier in this test, so the check after the recall cannot pass on a
    // value left over from before.
    message.mutable_aftertouch_source()->set_value(2);
    context.GetSystemPreferences().Recall(message);
    EXPECT_EQ(context.GetAftertouchSource(), 2) << "a recall is a change too";
}
