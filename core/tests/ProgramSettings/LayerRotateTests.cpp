// Layer rotate: the direction list and its stored numbers, the layer count clamped to 1..3
// on recall and from text, and the whole object through its message, reset trigger included.
#include "Bank/LayerRotate.h"

#include "StoredListTable.h"
#include "SubRate/Components/Modulator/Trigger.pb.h"

#include <gtest/gtest.h>

#include <string>

using namespace Calliven;
using LayerRotateMessage = VellProtocolMessage::LayerRotate;

namespace
{
// The direction is a list parameter, so it can be read from an index, a stored number or a text.
// Each route has its own fallback for input it does not know.
TEST(LayerRotate, DirectionListAndItsStoredNumbers)
{
    const ParameterDescriptor& direction = ParameterDescriptorDirection::Instance;
    ProgramSettingsTest::ExpectStoredListTable(direction, "Layer Rotate Direction", 16,
                                               {{"Forward", LayerRotateMessage::FORWARD},
                                                {"Backward", LayerRotateMessage::BACKWARD},
                                                {"Forward/Backward", LayerRotateMessage::FORWARD_BACKWARD},
                                                {"Random", LayerRotateMessage::RANDOM}});
    // Stored numbers outside the list are not clamped to the nearest entry. Clamping would turn 7
    // into the last direction, Random (3), but the expected result is index 0.
    EXPECT_EQ(direction.ConvertValueFromStorage(ParameterValue(7)).GetInt(), 0) << "unknown reads Forward";
    EXPECT_EQ(direction.ConvertValueFromStorage(ParameterValue(-1)).GetInt(), 0);
    // "Forward/" begins like "Forward/Backward", so a prefix match could pick index 2. An inexact
    // text has to land on index 0.
    EXPECT_EQ(direction.ConvertTextToValue("Forward/").GetInt(), 0) << "only exact texts";
}

TEST(LayerRotate, StoredFieldsRecallThroughTheirDescriptors)
{
    struct Case
    {
        const char* what;
        // When a with... flag is false, the number after it is ignored and the field is left out
        // of the message.
        bool withDirection;
        int direction;
        bool withLayers;
        int layers;
        int expectedDirection;
        int expectedLayers;
    };
    // An unknown direction falls back to Forward, while a layer count out of range goes to the
    // nearer end: 0 and -4 become 1, and 5 becomes 3.
    const Case cases[] = {
        {"direction 7", true, 7, true, 2, LayerRotate::Forward, 2},
        {"random", true, 3, true, 3, LayerRotate::Random, 3},
        {"layers 0", true, 1, true, 0, LayerRotate::Backward, 1},
        {"layers 5", true, 2, true, 5, LayerRotate::ForwardBackward, 3},
        {"layers -4", true, 2, true, -4, LayerRotate::ForwardBackward, 1},
        {"both absent", false, 0, false, 0, LayerRotate::Forward, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        LayerRotateMessage message;
        // Calling mutable_direction() is enough to make the field present, so it must stay behind
        // the flag. A present 0 and an absent field are different input.
        if (c.withDirection)
            message.mutable_direction()->set_value(c.direction);
        if (c.withLayers)
            message.mutable_num_layers_per_note()->set_value(c.layers);
        LayerRotate rotate;
        // Random and 2 both differ from the defaults, so the "both absent" row shows that recall
        // resets a missing field to Forward and 1 instead of keeping the old value.
        rotate.mDirection.SetValue(ParameterValue(LayerRotate::Random), Object::InternalImmediate);
        rotate.mNumLayersPerNote.SetValue(ParameterValue(2), Object::InternalImmediate);
        ASSERT_TRUE(rotate.ReadFromBuffer(message.SerializeAsString()));
        EXPECT_EQ(rotate.mDirection.GetRawValue(), c.expectedDirection);
        EXPECT_EQ(rotate.mNumLayersPerNote.GetRawValue(), c.expectedLayers);
    }

    LayerRotate rotate;
    const ParameterDescriptor* layers = rotate.mNumLayersPerNote.GetParameterDescriptor();
    EXPECT_STREQ(layers->GetName(), "Layer Rotate Layers Per Note");
    EXPECT_EQ(layers->ConvertTextToValue("2").GetInt(), 2);
    // Text goes through the same limits as storage: the leading 9 is read, the word after it is
    // ignored, and 9 is cut to 3. Likewise "0" is raised to 1.
    EXPECT_EQ(layers->ConvertTextToValue("9 layers").GetInt(), 3);
    EXPECT_EQ(layers->ConvertTextToValue("0").GetInt(), 1);
    EXPECT_EQ(layers->ConvertValueToText(ParameterValue(2)), "2");
}

TEST(LayerRotate, SettingsAndResetTriggerSurviveARoundTrip)
{
    LayerRotate rotate;
    // The defaults are pinned first, so that the enable, direction and layer values set below are
    // known to be changes and cannot survive the round trip by being defaults.
    EXPECT_EQ(rotate.mEnable.GetRawValue(), 0);
    EXPECT_EQ(rotate.mDirection.GetRawValue(), LayerRotate::Forward);
    EXPECT_EQ(rotate.mNumLayersPerNote.GetRawValue(), 1);
    // The lookup by name must return the member itself, hence the comparison of addresses.
    EXPECT_EQ(rotate.GetMutableChildObject("Reset Trigger"), &rotate.mResetTrigger);

    rotate.mEnable.SetValue(ParameterValue(1), Object::InternalImmediate);
    rotate.mDirection.SetValue(ParameterValue(LayerRotate::Random), Object::InternalImmediate);
    rotate.mNumLayersPerNote.SetValue(ParameterValue(3), Object::InternalImmediate);
    rotate.mResetTrigger.GetThreshold().SetValue(ParameterValue(-30), Object::InternalImmediate);
    rotate.mResetTrigger.GetEnable().SetValue(ParameterValue(0), Object::InternalImmediate);

    LayerRotateMessage message;
    rotate.Store(message);
    EXPECT_TRUE(message.enable().value());
    EXPECT_EQ(message.direction().value(), LayerRotateMessage::RANDOM);
    EXPECT_EQ(message.num_layers_per_note().value(), 3);
    // The threshold is set as an integer and stored as a float without scaling: -30 becomes
    // -30.0f, which a float holds exactly.
    EXPECT_EQ(message.reset_trigger().threshold_signed_percent().value(), -30.0f);
    EXPECT_FALSE(message.reset_trigger().has_trigger_at_note_on()) << "the reset trigger has no note-on switch";

    // A second object shares nothing with the first, so every value it shows has to come from the
    // serialized bytes.
    LayerRotate recalled;
    ASSERT_TRUE(recalled.ReadFromBuffer(message.SerializeAsString()));
    EXPECT_EQ(recalled.mEnable.GetRawValue(), 1);
    EXPECT_EQ(recalled.mDirection.GetRawValue(), LayerRotate::Random);
    EXPECT_EQ(recalled.mNumLayersPerNote.GetRawValue(), 3);
    EXPECT_EQ(recalled.mResetTrigger.GetThreshold().GetRawValue(), -30);
    EXPECT_EQ(recalled.mResetTrigger.GetEnable().GetRawValue(), 0);
    // Writing the recalled object again and comparing bytes also covers stored content that the
    // five checks above do not look at.
    std::string again;
    ASSERT_TRUE(recalled.WriteToBuffer(again));
    EXPECT_EQ(again, message.SerializeAsString());
}
} // namespace
