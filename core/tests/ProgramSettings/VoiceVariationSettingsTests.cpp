// Voice variation settings: defaults and children in their order, the master's wider range
// and stored form, and store/recall through the message, with the field the settings do not
// interpret written back as read.
#include "Bank/VoiceVariationSettings.h"

#include "ProtocRunner.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

using namespace Calliven;
using VariationMessage = VellProtocolMessage::VoiceVariationSettings;

namespace
{
// Writes through the parameter's public setter with an integer value, so the range of the
// parameter's descriptor applies: 250 written to Master reads back as 200.
void Set(ParameterBase& parameter, int value)
{
    parameter.SetValue(ParameterValue(value), Object::InternalImmediate);
}

// The text comes from the descriptor, fed with the current value, because the descriptor holds the
// text conversion. Master at 200 gives "200", without a percent sign.
std::string TextOf(const ParameterBase& parameter)
{
    return parameter.GetParameterDescriptor()->ConvertValueToText(parameter.GetValue());
}

TEST(VoiceVariationSettings, NewSettingsHoldTheDefaultsInChildOrder)
{
    VoiceVariationSettings settings;
    EXPECT_STREQ(settings.GetName(), "Voice Variation");
    // The row index is the child index, so the order of the rows is itself part of the check. Two
    // rows stand out: Master reaches 200 where the others stop at 100, and LFO starts at 10
    // instead of 100.
    const struct
    {
        const char* name;
        int value;
        int max;
    } expected[] = {{"Master", 100, 200}, {"Pitch", 100, 100},    {"Oscillator", 100, 100}, {"Filter", 100, 100},
                    {"Amp", 100, 100},    {"Envelope", 100, 100}, {"LFO", 10, 100},         {"Portamento", 100, 100}};
    // Asserted rather than expected, because the loop below asks for children 0 to 7 and needs
    // them to exist.
    ASSERT_EQ(settings.GetNumChildObjects(), 8);
    for (int i = 0; i < 8; ++i)
    {
        // The checked cast gives null for a child of another type, and the assertion then ends the
        // test before the pointer is used.
        const auto* parameter = dynamic_cast<const IntParameter*>(settings.GetMutableChildObject(i));
        ASSERT_NE(parameter, nullptr) << i;
        EXPECT_STREQ(parameter->GetName(), expected[i].name);
        EXPECT_EQ(parameter->GetRawValue(), expected[i].value) << expected[i].name;
        EXPECT_EQ(parameter->GetParameterDescriptor()->GetMaxValue(), expected[i].max) << expected[i].name;
        EXPECT_TRUE(parameter->GetParameterDescriptor()->CanModulate()) << expected[i].name;
    }
}

TEST(VoiceVariationSettings, MasterReachesTwoHundredAndAmountsClipAtOneHundred)
{
    VoiceVariationSettings settings;
    Set(settings.GetMaster(), 200);
    EXPECT_EQ(settings.GetMaster().GetRawValue(), 200);
    EXPECT_EQ(TextOf(settings.GetMaster()), "200");
    // Both parameters already stand at their maximum when the larger value arrives, Master at 200
    // and Pitch at its default of 100. The checks prove that neither goes above it.
    Set(settings.GetMaster(), 250);
    EXPECT_EQ(settings.GetMaster().GetRawValue(), 200);
    Set(settings.GetPitch(), 150);
    EXPECT_EQ(settings.GetPitch().GetRawValue(), 100);

    // Storage keeps percentages as floats while the parameter works in integers. Reading 125.4
    // gives 125, and writing 125 gives a float of exactly 125.0, which a float represents without
    // error, so plain equality is enough.
    const ParameterDescriptor& master = VoiceVariationSettings::MasterPercentParamDescriptor;
    EXPECT_STREQ(master.GetName(), "Voice Variation Master");
    EXPECT_TRUE(master.ShouldSmooth());
    EXPECT_EQ(master.ConvertValueFromStorage(ParameterValue(125.4f)).GetInt(), 125);
    const ParameterValue stored = master.ConvertValueToStorage(ParameterValue(125));
    ASSERT_EQ(stored.GetType(), ParameterValue::FloatType);
    EXPECT_EQ(stored.GetFloat(), 125.0f);
}

// Each amount goes to its own field (a swapped pair in the field table would show here),
// and original_master_percent comes back as it was read, modulations included.
TEST(VoiceVariationSettings, EachAmountHasItsFieldAndTheOriginalMasterIsKept)
{
    VoiceVariationSettings settings;
    // The rows hold references into settings, which therefore has to outlive the table. They stand
    // in child order, since the recall loop below pairs row i with child i. The values all differ,
    // so two exchanged fields cannot cancel out, and 180 shows that Master is not cut to 100 on
    // its way through the message.
    const struct
    {
        IntParameter& parameter;
        int value;
        const char* field;
    } amounts[] = {{settings.GetMaster(), 180, "master_percent"},   {settings.GetPitch(), 11, "pitch_percent"},
                   {settings.GetOscillator(), 22, "oscillator_percent"}, {settings.GetFilter(), 33, "filter_percent"},
                   {settings.GetAmp(), 44, "amp_percent"},          {settings.GetEnvelope(), 55, "envelope_percent"},
                   {settings.GetLfo(), 66, "lfo_percent"},          {settings.GetPortamento(), 77, "portamento_percent"}};
    for (const auto& a : amounts)
        Set(a.parameter, a.value);

    VariationMessage message;
    settings.Store(message);
    // These settings have not read a message yet, so there is no original master to write back and
    // the field must stay unset.
    EXPECT_FALSE(message.has_original_master_percent());
    std::string text;
    // Decoding by the schema file gives a view of the bytes that does not pass through the
    // settings' own reading code. The text is only worth searching when the result is 0.
    ASSERT_EQ(CoreTestSupport::DecodeWithProtoc("VellProtocolMessage.VoiceVariationSettings",
                                                "Bank/VoiceVariationSettings.proto", message.SerializeAsString(), text),
              0);
    // The closing newline in the pattern ends the number, so 11 does not match 110.
    // "master_percent" is also the tail of "original_master_percent", so the search for it depends
    // on that longer field being absent, as checked above.
    for (const auto& a : amounts)
        EXPECT_NE(text.find(std::string(a.field) + " {\n  value: " + std::to_string(a.value) + "\n"),
                  std::string::npos)
            << a.field << " in\n" << text;

    VariationMessage stored = message;
    stored.mutable_original_master_percent()->set_value(140.0f);
    stored.mutable_original_master_percent()->mutable_modulation_list();
    VoiceVariationSettings recalled;
    ASSERT_TRUE(recalled.ReadFromBuffer(stored.SerializeAsString()));
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(static_cast<const IntParameter*>(recalled.GetMutableChildObject(i))->GetRawValue(),
                  amounts[i].value)
            << amounts[i].field;
    std::string again;
    ASSERT_TRUE(recalled.WriteToBuffer(again));
    // Comparing whole byte strings covers the eight amounts and the original master field at once.
    EXPECT_EQ(again, stored.SerializeAsString());

    // A message without the field leaves nothing of the earlier one behind.
    ASSERT_TRUE(recalled.ReadFromBuffer(message.SerializeAsString()));
    // Storing into a fresh message makes the presence check depend on the settings alone, not on
    // something the message held before.
    VariationMessage last;
    recalled.Store(last);
    EXPECT_FALSE(last.has_original_master_percent());
}

// Absent fields read as the default FloatParameter (0 %); out-of-range and corrupt stored
// amounts clip.
TEST(VoiceVariationSettings, AbsentAndOutOfRangeStoredAmounts)
{
    VariationMessage message;
    // Amp is left out on purpose. Its default in new settings is 100, so reading 0 afterwards
    // shows that an absent field overwrites the value instead of leaving it alone.
    message.mutable_master_percent()->set_value(500.0f);
    message.mutable_pitch_percent()->set_value(-20.0f);
    message.mutable_lfo_percent()->set_value(49.5f);
    message.mutable_oscillator_percent()->set_value(std::numeric_limits<float>::quiet_NaN());
    message.mutable_filter_percent()->set_value(std::numeric_limits<float>::infinity());
    message.mutable_envelope_percent()->set_value(-std::numeric_limits<float>::infinity());
    // 3e9 is larger than the biggest 32-bit integer, 2147483647. The value has to be limited
    // before it becomes an int, since converting a float that does not fit is undefined in C++.
    message.mutable_portamento_percent()->set_value(3e9f);
    VoiceVariationSettings settings;
    settings.Recall(message);
    EXPECT_EQ(settings.GetMaster().GetRawValue(), 200);
    EXPECT_EQ(settings.GetPitch().GetRawValue(), 0);
    EXPECT_EQ(settings.GetLfo().GetRawValue(), 50) << "nearest integer, halves to even";
    EXPECT_EQ(settings.GetAmp().GetRawValue(), 0) << "absent";
    // Corrupt floats land inside the range.
    EXPECT_EQ(settings.GetOscillator().GetRawValue(), 0) << "NaN";
    EXPECT_EQ(settings.GetFilter().GetRawValue(), 100) << "+inf";
    EXPECT_EQ(settings.GetEnvelope().GetRawValue(), 0) << "-inf";
    EXPECT_EQ(settings.GetPortamento().GetRawValue(), 100) << "beyond 32 bits";
}
} // namespace
