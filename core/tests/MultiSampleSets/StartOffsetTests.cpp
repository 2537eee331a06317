// Start offsets follow the multisample the owner plays: which values exist, their ordinal
// texts and their stored form; and the stereo channel choice of a sample reference.
#include "Bank/PCM/MultiSampleSetDescriptors.h"
#include "SampleBankTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Calliven;
using namespace BankTestSupport;

namespace
{
// A bank whose multisamples offer the given numbers of start offsets, in order.
std::unique_ptr<SampleBankFlat> BankWithStartOffsets(const std::vector<int>& counts)
{
    // The fixture bank only supplies a template here: its first multisample is cloned once per
    // count, so the clones differ in nothing but their number of start offsets.
    BankRecipe recipe = FixtureBank();
    // A copy, not a reference, because the clear() below destroys the element it is read from.
    const MultiSampleRecipe keys = recipe.multiSamples.at(0);
    recipe.multiSamples.clear();
    for (int count : counts)
    {
        MultiSampleRecipe multisample = keys;
        // The recipe holds the count in eight signed bits, so counts must lie in -128..127; a
        // negative one such as -3 passes through unchanged.
        multisample.validStartOffsets = static_cast<std::int8_t>(count);
        recipe.multiSamples.push_back(multisample);
    }
    std::string error;
    auto bank = BuildBank(BuildBankBuffer(recipe), &error);
    // Fatal gtest assertions need a function returning void, so this one only records the error
    // text. Callers must still check the returned pointer with ASSERT_NE before using it.
    EXPECT_NE(bank, nullptr) << error;
    return bank;
}

// "value:text" for every valid value, in order.
std::string ValidValuesWithTexts(const StartOffsetParameterDescriptor& descriptor)
{
    std::vector<ParameterValue> values;
    descriptor.GetValidValues(values);
    std::string text;
    for (const ParameterValue& value : values)
    {
        if (!text.empty())
            text += ' ';
        // Joining value and text lets one string comparison cover the set of values, their order
        // and their ordinals. Two offsets give "0:Off 7:1st 8:2nd".
        text += std::to_string(value.GetInt()) + ':' + descriptor.ConvertValueToText(value);
    }
    return text;
}

// Counts calls without looking at which descriptor sent them, so attach it to one descriptor when
// the count has to belong to that one.
class CountingListener : public ParameterDescriptor::Listener
{
public:
    void ParameterDescriptorChanged(const ParameterDescriptor*) override { ++changes; }
    int changes = 0;
};
} // namespace

TEST(StartOffsets, ValidValuesAndOrdinalsFollowTheMultisamplesOffsets)
{
    struct Case
    {
        int offsets;
        const char* expected;
    };
    // Value 8 stands for the last offset and 7 for the one before it; what remains is numbered
    // from 1. Ordinals count positions in the list, not values: with four offsets, 1 and 2 are
    // followed by 7 as "3rd" and 8 as "4th". More than eight offsets are cut to eight, and a
    // negative count behaves like zero.
    const std::vector<Case> cases = {
        {0, "0:Off"},
        {1, "0:Off 8:1st"},
        {2, "0:Off 7:1st 8:2nd"},
        {3, "0:Off 1:1st 7:2nd 8:3rd"},
        {4, "0:Off 1:1st 2:2nd 7:3rd 8:4th"},
        {8, "0:Off 1:1st 2:2nd 3:3rd 4:4th 5:5th 6:6th 7:7th 8:8th"},
        {12, "0:Off 1:1st 2:2nd 3:3rd 4:4th 5:5th 6:6th 7:7th 8:8th"},
        {-3, "0:Off"},
    };
    std::vector<int> counts;
    for (const Case& c : cases)
        counts.push_back(c.offsets);
    // The bank keeps the order of the counts, so the multisample at index i belongs to cases[i].
    const auto bank = BankWithStartOffsets(counts);
    ASSERT_NE(bank, nullptr);

    // One descriptor serves every case, so each update has to replace the earlier values
    // completely. The step from 12 to -3 shows this: nine values shrink to "Off" alone.
    StartOffsetParameterDescriptor descriptor("MultiSample Set Velocity Zone Start Offset");
    for (size_t i = 0; i < cases.size(); ++i)
    {
        SCOPED_TRACE("offsets " + std::to_string(cases[i].offsets));
        descriptor.UpdateMultiSample(bank->GetMultiSample(static_cast<int>(i)));
        EXPECT_EQ(ValidValuesWithTexts(descriptor), cases[i].expected);
    }
}

TEST(StartOffsets, ValuesTheMultisampleLacksAreInvalidAndShowOff)
{
    // Four offsets allow the values 0, 1, 2, 7 and 8; a single one allows only 0 and 8.
    const auto bank = BankWithStartOffsets({4, 1});
    ASSERT_NE(bank, nullptr);
    StartOffsetParameterDescriptor descriptor("Start Offset");

    descriptor.UpdateMultiSample(bank->GetMultiSample(0)); // two numbered offsets
    // 3 lies inside the range 0 to 8 but in the gap between the numbered offsets and 7, so a range
    // check alone would wrongly accept it.
    EXPECT_FALSE(descriptor.IsValidValue(ParameterValue(3)));
    EXPECT_FALSE(descriptor.IsValidValue(ParameterValue(9)));
    EXPECT_FALSE(descriptor.IsValidValue(ParameterValue(-1)));
    EXPECT_TRUE(descriptor.IsValidValue(ParameterValue(2.5f))); // not an integer: not judged
    EXPECT_EQ(descriptor.ConvertValueToText(ParameterValue(2.5f)), "Off");

    descriptor.UpdateMultiSample(bank->GetMultiSample(1)); // only the loop offset
    EXPECT_FALSE(descriptor.IsValidValue(ParameterValue(7)));
    EXPECT_EQ(descriptor.ConvertValueToText(ParameterValue(7)), "Off");

    // Without a multisample only "Off" is left: 8, which both multisamples above offer, is now
    // refused. Null is therefore a legal argument that resets the descriptor.
    descriptor.UpdateMultiSample(nullptr);
    EXPECT_FALSE(descriptor.IsValidValue(ParameterValue(8)));
    EXPECT_EQ(descriptor.ConvertValueToText(ParameterValue(8)), "Off");
    // The maximum stays 8 even with no multisample, so it must not be used to tell which values
    // are available; IsValidValue answers that.
    EXPECT_EQ(descriptor.GetMaxValue(), 8);
    EXPECT_EQ(descriptor.GetParameterType(), ParameterDescriptor::TypeStringList);
    EXPECT_FALSE(descriptor.ShouldSmooth());
    EXPECT_FALSE(descriptor.CanModulate());
}

TEST(StartOffsets, OwnersKeepTheirOwnMultisampleAndListenersHearOnlyRealChanges)
{
    // The first two multisamples are different objects with equal counts; the third differs in its
    // count.
    const auto bank = BankWithStartOffsets({4, 4, 2});
    ASSERT_NE(bank, nullptr);
    StartOffsetParameterDescriptor first("Start Offset");
    StartOffsetParameterDescriptor second("Start Offset");
    CountingListener listener;
    first.AddListener(&listener);

    first.UpdateMultiSample(bank->GetMultiSample(0));
    first.UpdateMultiSample(bank->GetMultiSample(1)); // same offsets: nothing changed
    // The listener is not attached to this descriptor, so the single change it counts comes from
    // the first update of the other one.
    second.UpdateMultiSample(bank->GetMultiSample(2));
    EXPECT_EQ(listener.changes, 1);
    // The same value 8 reads "4th" in one descriptor and "2nd" in the other, which would fail if
    // the current multisample were shared between instances.
    EXPECT_EQ(first.ConvertValueToText(ParameterValue(8)), "4th");
    EXPECT_EQ(second.ConvertValueToText(ParameterValue(8)), "2nd");
    // The listener is declared after the descriptor and so is destroyed before it; unregistering
    // here keeps the descriptor from holding a dangling pointer.
    first.RemoveListener(&listener);
}

TEST(StartOffsets, StoredFormMapsOnlyTheKnownNumbers)
{
    StartOffsetParameterDescriptor descriptor("Start Offset");
    // The stored form does not depend on the multisample.
    const std::vector<std::pair<int, int>> toStorage = {{0, 0}, {1, 10}, {3, 12}, {6, 15}, {7, 1},
                                                        {8, 2}, {9, 0}, {-1, 0}, {100, 0}};
    // The numbered values are stored shifted by nine, as in 1 to 10, 3 to 12 and 6 to 15, while 7
    // and 8 become 1 and 2. Numbers outside the known set are stored as 0.
    for (const auto& [value, stored] : toStorage)
    {
        SCOPED_TRACE("value " + std::to_string(value));
        const ParameterValue result = descriptor.ConvertValueToStorage(ParameterValue(value));
        EXPECT_EQ(result.GetType(), ParameterValue::Int32Type);
        EXPECT_EQ(result.GetInt(), stored);
    }
    const std::vector<std::pair<int, int>> fromStorage = {{0, 0},  {1, 7},  {2, 8},  {10, 1}, {15, 6}, {16, 0},
                                                          {9, 0},  {3, 0},  {100, 0}, {-5, 0}};
    // The way back inverts the mapping: 15 gives 6 and 1 gives 7. Stored numbers without a
    // meaning, such as 3, 9 or 16, load as 0, which is "Off".
    for (const auto& [stored, value] : fromStorage)
    {
        SCOPED_TRACE("stored " + std::to_string(stored));
        EXPECT_EQ(descriptor.ConvertValueFromStorage(ParameterValue(stored)).GetInt(), value);
    }
    // The type counts as well as the number: integer 7 is stored as 1, but the float 7.0 gives 0.
    // Likewise the text "1" loads as 0, where integer 1 loads as 7.
    EXPECT_EQ(descriptor.ConvertValueToStorage(ParameterValue(7.0f)).GetInt(), 0);
    EXPECT_EQ(descriptor.ConvertValueFromStorage(ParameterValue("1")).GetInt(), 0);
}

TEST(StartOffsets, OrdinalsOtherThanOneToThreeEndInTh)
{
    EXPECT_EQ(MakeOrdinalNumberString(1), "1st");
    EXPECT_EQ(MakeOrdinalNumberString(2), "2nd");
    EXPECT_EQ(MakeOrdinalNumberString(3), "3rd");
    EXPECT_EQ(MakeOrdinalNumberString(4), "4th");
    EXPECT_EQ(MakeOrdinalNumberString(11), "11th");
    // Only the exact numbers 1, 2 and 3 have their own endings; the last digit is not examined,
    // hence "22th". Start offsets need ordinals no higher than 8.
    EXPECT_EQ(MakeOrdinalNumberString(22), "22th");
    EXPECT_EQ(MakeOrdinalNumberString(0), "0th");
}

TEST(StereoChannelSelect, TextsAndStoredNumbersFollowTheTable)
{
    const auto& descriptor = StereoChannelSelectParameterDescriptor::Instance;
    EXPECT_STREQ(descriptor.GetName(), "StereoChannelSelectParameterDescriptor");
    EXPECT_EQ(descriptor.ConvertValueToText(ParameterValue(0)), "Stereo");
    EXPECT_EQ(descriptor.ConvertValueToText(ParameterValue(1)), "Left");
    EXPECT_EQ(descriptor.ConvertValueToText(ParameterValue(2)), "Right");
    EXPECT_EQ(descriptor.ConvertTextToValue("Right").GetInt(), 2);
    // Comparing with the protocol constant ties the stored form to the message definition instead
    // of to a number repeated here.
    EXPECT_EQ(descriptor.ConvertValueToStorage(ParameterValue(2)).GetInt(),
              VellProtocolMessage::SampleReference::CHANNEL_SELECT_RIGHT);
    EXPECT_EQ(descriptor.ConvertValueFromStorage(ParameterValue(2)).GetInt(), 2);
    EXPECT_EQ(descriptor.ConvertValueFromStorage(ParameterValue(1)).GetInt(), 1);
    // An unknown stored number falls back to 0, which reads "Stereo".
    EXPECT_EQ(descriptor.ConvertValueFromStorage(ParameterValue(7)).GetInt(), 0);
    // The converter can be used without a descriptor and yields the typed enumerator rather than a
    // ParameterValue.
    EXPECT_EQ(StereoChannelSelectParameterDescriptor::sStorageConverter.ConvertValueFromStorage(
                  VellProtocolMessage::SampleReference::CHANNEL_SELECT_LEFT),
              PcmOscChannelSelectType::kLeft);
    EXPECT_FALSE(descriptor.CanModulate());
    EXPECT_EQ(descriptor.GetMinValue(), 0);
    EXPECT_EQ(descriptor.GetMaxValue(), 2);
}
