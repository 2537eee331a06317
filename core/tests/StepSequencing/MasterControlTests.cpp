// The master control: its stored form read by protoc, the mode always stored as the
// loop-duration mode, the duration in ticks and seconds (0 or none read as 2 s), the fixed
// range of its sequence control, and the duration tapers of the step generator's times.
#include "ProtocRunner.h"

#include "Engine/Context.h"
#include "Storage/NoteLength.pb.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorMasterControl.h"
#include "SubRate/Components/RhythmicStepGenerator/TimingStep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace Calliven::Testing
{
namespace
{
constexpr const char* kGeneratorSchema = "SubRate/Components/RhythmicStepGenerator/RhythmicStepGenerator.proto";

/** A master control under a real engine context. */
struct MasterControlRig
{
    MasterControlRig() { root.AddChildObject(&master); }

    VellProtocolMessage::RhythmicStepGeneratorMasterControl Stored() const
    {
        VellProtocolMessage::RhythmicStepGeneratorMasterControl message;
        master.Store(message);
        return message;
    }

    // Members are built in declaration order, so the root gets a finished context, and the
    // constructor body can hand the master to the root because both exist by then.
    Context context;
    Context::RootObject root{context, "Generator"};
    RhythmicStepGeneratorMasterControl master{"Master Control", false};
};

TEST(MasterControl, AFreshOneDecodesWithTheLoopDurationModeAndEightEighths)
{
    MasterControlRig rig;
    EXPECT_STREQ(rig.master.GetMutableChildObject(0)->GetName(), "Sequence Control");
    EXPECT_FALSE(rig.master.GetMasterMode().IsEnabled());
    std::string bytes;
    // The bytes are decoded by protoc against the schema file, not by the master's own reader, so
    // a field written under a wrong number would show up. Both steps are asserted because the
    // searches below need the text.
    ASSERT_TRUE(rig.master.WriteToBuffer(bytes));
    std::string text;
    ASSERT_EQ(CoreTestSupport::DecodeWithProtoc("VellProtocolMessage.RhythmicStepGeneratorMasterControl",
                                                kGeneratorSchema, bytes, text),
              0);
    // The closing brace in the pattern means nothing else is printed in this block; the duration
    // patterns below stop at the line end and allow more fields. The stored 2 is not the raw mode:
    // recall turns it into raw mode 1.
    EXPECT_NE(text.find("master_mode {\n  value: 2\n}"), std::string::npos) << text;
    // protoc prints nine digits of the float 6.6666665 (5000 / 750 in single precision).
    EXPECT_NE(text.find("master_duration_seconds {\n  value: 6.66666651\n"), std::string::npos) << text;
    EXPECT_EQ(rig.Stored().master_duration_seconds().value(), 6.6666665f);
    EXPECT_NE(text.find("master_duration_base_note {\n  value: 5\n"), std::string::npos) << text;
    // Ties the 5 in the text to the enum. An eighth note with the multiplier 8 makes the default
    // length of eight eighths.
    EXPECT_EQ(VellProtocolMessage::NOTE_LENGTH_EIGHTH, 5);
    EXPECT_NE(text.find("master_duration_multiplier {\n  value: 8\n"), std::string::npos) << text;
    EXPECT_NE(text.find("master_sequence_control {"), std::string::npos) << text;
    EXPECT_EQ(text.find("master_duration_ms"), std::string::npos) << text;
    EXPECT_EQ(text.find("copied_from_uuid"), std::string::npos) << text;
    // Read without a voice state, the duration comes back in ticks: 6.6666665 s at 750 ticks per
    // second is 5000.
    EXPECT_FLOAT_EQ(rig.master.GetMasterDurationInSubrateIntervals(nullptr, 0), 5000.0f);
}

TEST(MasterControl, ARoundTripLeavesTheModeAtMasterDuration)
{
    // Whichever of these modes is set before the store, the copy ends at MasterDuration, so the
    // set mode does not reach the bytes.
    for (const int mode : {0, 1, 2})
    {
        MasterControlRig rig;
        rig.master.GetMasterMode().SetValue(ParameterValue(mode), Object::InternalImmediate);
        rig.master.GetNameParameter().SetValue(ParameterValue(std::string("Pulse")), Object::InternalImmediate);
        std::string bytes;
        ASSERT_TRUE(rig.master.WriteToBuffer(bytes));
        MasterControlRig copy;
        ASSERT_TRUE(copy.master.ReadFromBuffer(bytes));
        EXPECT_EQ(copy.master.GetMasterMode().GetRawValue(), RhythmicStepGeneratorConstants::MasterDuration) << mode;
        EXPECT_EQ(copy.master.GetMasterMode().ConvertValueToText(copy.master.GetMasterMode().GetValue()),
                  "Master Duration");
        EXPECT_EQ(copy.master.GetNameParameter().GetValue().GetString(), "Pulse");
        EXPECT_EQ(copy.master.GetObjectInfo()->name(), "Pulse");
    }
    // Stored modes outside the table read as the first.
    const struct
    {
        int stored;
        int mode;
    } modes[] = {{0, 0}, {7, 0}, {-1, 0}, {1, 0}, {2, 1}, {3, 2}};
    for (const auto& c : modes)
    {
        MasterControlRig rig;
        VellProtocolMessage::RhythmicStepGeneratorMasterControl message;
        message.mutable_master_mode()->set_value(c.stored);
        // Starting from 2 shows that Recall writes the mode: a row expecting 0 or 1 would fail if
        // the old value stayed.
        rig.master.GetMasterMode().SetValue(ParameterValue(2), Object::InternalImmediate);
        rig.master.Recall(message);
        EXPECT_EQ(rig.master.GetMasterMode().GetRawValue(), c.mode) << c.stored;
    }
}

TEST(MasterControl, DurationIsStoredInSecondsAndZeroReadsAsTwoSeconds)
{
    MasterControlRig rig;
    IntParameter& duration = rig.master.GetMasterDurationTime();
    // A set value is limited to 1 to 90000 ticks, so 0 and -7 become 1. Recall differs: there a
    // stored 0 means two seconds.
    const struct
    {
        int set;
        int kept;
    } ranges[] = {{90000, 90000}, {90001, 90000}, {1, 1}, {0, 1}, {-7, 1}};
    for (const auto& c : ranges)
    {
        duration.SetValue(ParameterValue(c.set), Object::InternalImmediate);
        EXPECT_EQ(duration.GetRawValue(), c.kept) << c.set;
    }
    duration.SetValue(ParameterValue(90000), Object::InternalImmediate);
    const VellProtocolMessage::RhythmicStepGeneratorMasterControl stored = rig.Stored();
    EXPECT_EQ(stored.master_duration_seconds().value(), 120.0f);
    // Moves the duration away from 90000, so the value found after Recall must come from the
    // message: 120 s at 750 ticks per second.
    duration.SetValue(ParameterValue(5), Object::InternalImmediate);
    rig.master.Recall(stored);
    EXPECT_EQ(duration.GetRawValue(), 90000);

    // Seconds become ticks at 750 per second, kept within 1 to 90000: 1 s gives 750, and -3 s ends
    // at 1. A missing field reads as 0, and 0 or -0 counts as 2 s, or 1500 ticks. NaN does not
    // equal zero, so it misses that rule and ends at the minimum.
    const struct
    {
        bool present;
        float seconds;
        int ticks;
    } recalls[] = {{false, 0.0f, 1500}, {true, 0.0f, 1500}, {true, -0.0f, 1500}, {true, 1.0f, 750},
                   {true, 1e9f, 90000}, {true, -3.0f, 1}, {true, std::nanf(""), 1}};
    for (const auto& c : recalls)
    {
        VellProtocolMessage::RhythmicStepGeneratorMasterControl message;
        if (c.present)
            message.mutable_master_duration_seconds()->set_value(c.seconds);
        rig.master.Recall(message);
        EXPECT_EQ(duration.GetRawValue(), c.ticks) << c.present << " " << c.seconds;
    }
}

TEST(MasterControl, SequenceControlTakesSlotSixAndEveryStepIndexUpTo63)
{
    MasterControlRig rig;
    SequenceControl& control = rig.master.GetSequenceControl();
    EXPECT_EQ(control.GetPositionSlot(), RhythmicStepGeneratorSubRateParams::kMasterSlot);
    // Without a step list there is no step count to bound the indexes; the range is fixed at 0 to
    // 63, and 64 is cut to 63.
    EXPECT_EQ(control.GetStepList(), nullptr);
    control.GetEndStep().SetValue(ParameterValue(64), Object::InternalImmediate);
    EXPECT_EQ(control.GetEndStep().GetRawValue(), 63);
    control.GetLoopEndStep().SetValue(ParameterValue(40), Object::InternalImmediate);
    EXPECT_EQ(control.GetLoopEndStep().GetRawValue(), 40);
    // The sequence control survives a store and a recall of the master control.
    std::string bytes;
    ASSERT_TRUE(rig.master.WriteToBuffer(bytes));
    MasterControlRig copy;
    ASSERT_TRUE(copy.master.ReadFromBuffer(bytes));
    EXPECT_EQ(copy.master.GetSequenceControl().GetEndStep().GetRawValue(), 63);
    EXPECT_EQ(copy.master.GetSequenceControl().GetLoopEndStep().GetRawValue(), 40);
    const VellProtocolMessage::SoundDatabase::DataType* types = rig.master.GetAssociatedDatabaseTypes();
    EXPECT_EQ(types[0], VellProtocolMessage::SoundDatabase::DATA_TYPE_RHYTHMIC_STEP_GENERATOR_MASTER_CONTROL);
    EXPECT_EQ(types[0], 13);
    EXPECT_EQ(types[1], VellProtocolMessage::SoundDatabase::DATA_TYPE_UNKNOWN);
}

TEST(DurationTaper, BreakPointsForTenAndOneHundredTwentySeconds)
{
    // Quarter positions give 0, 0.6, 3.3, 17 and 100 percent of the top value. For 120 s that is
    // 540, 2970, 15300 and 90000 ticks; for 10 s, 3.3 percent of 7500 is 247.5 and shows as 247.
    // The master duration begins at 1 because its minimum is one tick.
    const struct
    {
        const ParameterDescriptor* descriptor;
        const char* expected;
    } tapers[] = {
        {&MasterDurationMsDescriptor, "1 540 2970 15300 90000"},
        {&sDefaultMaxTimingStepTimeParameterDescriptor, "0 45 247 1275 7500"},
        {&sXFadeTimingStepTimeParameterDescriptor, "0 45 247 1275 7500"},
        {&sVectorEGMaxTimingStepTimeParameterDescriptor, "0 270 1485 7650 45000"},
    };
    for (const auto& taper : tapers)
    {
        std::string values;
        for (const float position : {0.0f, 0.25f, 0.5f, 0.75f, 1.0f})
            values += (position > 0.0f ? " " : "") +
                      std::to_string(taper.descriptor->TransformControlPositionToValue(position, false, 1.0f).GetInt());
        EXPECT_EQ(values, taper.expected) << taper.descriptor->GetName();
    }
    static const RhythmicStepGeneratorDurationParameterDescriptor sixtySeconds("RSG Step Time", 0.0f, 60.0f, 0.0f,
                                                                               60.0f, 0.001f, 750.0f, true);
    std::string values;
    // Reads the break points themselves and expects the five values that sampling the 60 s taper
    // gave above. The static_cast is not checked at run time, so it depends on this descriptor's
    // taper being piecewise linear.
    for (const auto& point :
         static_cast<const PiecewiseLinearParameterControlTaper*>(sixtySeconds.GetControlTaper())->GetBreakPoints())
        values += (values.empty() ? "" : " ") + std::to_string(point.value.GetInt());
    EXPECT_EQ(values, "0 270 1485 7650 45000");
    EXPECT_EQ(MasterDurationMsDescriptor.GetMinValue(), 1);
    EXPECT_EQ(MasterDurationMsDescriptor.GetMaxValue(), 90000);
    EXPECT_EQ(sXFadeTimingStepTimeParameterDescriptor.GetMaxValue(), 7500);
    EXPECT_STREQ(sVectorEGMaxTimingStepTimeParameterDescriptor.GetName(), "RSG Step Time");
    EXPECT_EQ(sVectorEGMaxTimingStepTimeParameterDescriptor.GetMaxValue(), 45000);
}
} // namespace
} // namespace Calliven::Testing
