// Timing steps: defaults, the stored form (Gate as 3, old millisecond fields, a missing
// probability), the enables of the three enable operations, default settings, the lane's
// duration descriptor, and the timing lane's step list.
#include "ProtocRunner.h"

#include "Engine/Context.h"
#include "Storage/NoteLength.pb.h"
#include "SubRate/Components/RhythmicStepGenerator/TimingStep.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>
#include <vector>

namespace Calliven::Testing
{
namespace
{
/** A timing lane as its steps see it, with settable "Mode", "XFade Type" and descriptor. */
class FixedTimingStepLane : public TimingStepLane
{
public:
    FixedTimingStepLane(int mode, int crossfade) : mMode(mode), mCrossfade(crossfade) {}
    int GetStepGenMode() const override { return mMode; }
    int GetCrossfadeType() const override { return mCrossfade; }
    const RhythmicStepGeneratorDurationParameterDescriptor* GetMaxTimingStepTimeParameterDescriptor() const override
    {
        return mDescriptor;
    }

    // The two settings are public and writable so that a test can change what the lane reports
    // without telling the step, which hears of it through its own calls.
    int mMode;
    int mCrossfade;
    // Not owned, so whatever it points to must outlive the lane. It is null unless a test sets it,
    // and the list test does so before it makes any step.
    const RhythmicStepGeneratorDurationParameterDescriptor* mDescriptor = nullptr;
};

/** "1" for every enabled duration parameter of the step, "0" for a disabled one, in the
    order Time, Note, Note Multiplier, XFade Time, XFade Note, XFade Multiplier, Fade-in,
    Fade-out. */
std::string Enables(TimingStep& step)
{
    // The parameters are of different classes, so they are gathered as Object pointers, and their
    // order here fixes the columns of each expected text. A step in time mode with a time
    // crossfade gives "10010011".
    std::string text;
    for (Object* parameter :
         std::vector<Object*>{&step.GetDurationTime(), &step.GetDurationNote(), &step.GetDurationNoteMultiplier(),
                              &step.GetXFadeDurationTime(), &step.GetXFadeDurationNote(),
                              &step.GetXFadeDurationNoteMultiplier(), &step.GetFadeInShape(), &step.GetFadeOutShape()})
        text += parameter->IsEnabled() ? "1" : "0";
    return text;
}

VellProtocolMessage::TimingStep StoredStep(const TimingStep& step)
{
    // Store fills an empty message, so a has_ check on the result tells whether Store itself wrote
    // that field.
    VellProtocolMessage::TimingStep message;
    step.Store(message);
    return message;
}

TEST(TimingStep, DefaultIsAnEighthNoteOfAThirdOfASecond)
{
    TimingStep step("0");
    // Joining the names in child order pins the order as well as the names. The first name gets no
    // separator, since i is 0 there.
    std::string names;
    for (int i = 0; i < step.GetNumChildObjects(); ++i)
        names += std::string(i ? ", " : "") + step.GetMutableChildObject(i)->GetName();
    EXPECT_EQ(names, "Probability, Step Type, Duration Note, Duration Note Multiplier, Duration Time, "
                     "XFade Duration Note, XFade Duration Note Multiplier, XFade Duration Time, Fade-in Shape, "
                     "Fade-out Shape");
    EXPECT_EQ(step.GetStepType().ConvertValueToText(step.GetStepType().GetValue()), "Note");
    EXPECT_EQ(step.GetDurationNote().ConvertValueToText(step.GetDurationNote().GetValue()), "1/8");
    EXPECT_EQ(step.GetDurationNoteMultiplier().GetRawValue(), 1);
    // Raw times count ticks, 750 to the second, so 250 is a third of a second, and the crossfade's
    // 50 is a fifteenth.
    EXPECT_EQ(step.GetDurationTime().GetRawValue(), 250);
    EXPECT_EQ(step.GetXFadeDurationNote().ConvertValueToText(step.GetXFadeDurationNote().GetValue()), "1/16");
    EXPECT_EQ(step.GetXFadeDurationNoteMultiplier().GetRawValue(), 1);
    EXPECT_EQ(step.GetXFadeDurationTime().GetRawValue(), 50);
    EXPECT_EQ(step.GetFadeInShape().GetRawValue(), 0);
    EXPECT_EQ(step.GetFadeOutShape().GetRawValue(), 0);
    EXPECT_EQ(step.GetProbability().GetRawValue(), 100);
    EXPECT_FLOAT_EQ(step.GetStepTimeInSubrateIntervals(nullptr, 0), 250.0f);
    // Without a lane: "RSG Step Time", 0 to 10 s, and no enables applied.
    EXPECT_EQ(step.GetDurationTime().GetParameterDescriptor(), &sDefaultMaxTimingStepTimeParameterDescriptor);
    EXPECT_EQ(Enables(step), "11111111");
}

TEST(TimingStep, StoresGateAsThreeAndRecallsTwoAndThreeAsGate)
{
    TimingStep step("0");
    const VellProtocolMessage::TimingStep fresh = StoredStep(step);
    EXPECT_EQ(fresh.step_type(), VellProtocolMessage::STEP_TYPE_NOTE);
    // Store divides the ticks by 750 to get seconds, so the file does not depend on the tick unit.
    EXPECT_FLOAT_EQ(fresh.step_time_duration_seconds().value(), 250.0f / 750.0f);
    EXPECT_FLOAT_EQ(fresh.crossfade_time_duration_seconds().value(), 50.0f / 750.0f);
    EXPECT_EQ(fresh.step_tempo_duration().value(), VellProtocolMessage::NOTE_LENGTH_EIGHTH);
    EXPECT_EQ(fresh.crossfade_tempo_duration().value(), VellProtocolMessage::NOTE_LENGTH_SIXTEENTH);
    EXPECT_FLOAT_EQ(fresh.probability_unsigned_percent().value(), 100.0f);
    // The millisecond fields are read from old files but not written. Recall prefers them over the
    // seconds, so writing them as well would make them the ones that count.
    EXPECT_FALSE(fresh.has_step_time_duration());
    EXPECT_FALSE(fresh.has_crossfade_time_duration());
    EXPECT_FALSE(fresh.has_pulse_width_unsigned_percent());

    // Gate is raw value 2 inside the program but 3 in the file, so Store has to map it and cannot
    // copy the number.
    step.GetStepType().SetValue(ParameterValue(TimingStep::StepGate), Object::InternalImmediate);
    EXPECT_EQ(StoredStep(step).step_type(), VellProtocolMessage::STEP_TYPE_GATE);

    // A recalled type ends within 0 to 2 whatever number is stored: 3 and 7 both give 2, and -4
    // gives 0.
    const struct
    {
        int stored;
        int recalled;
    } types[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {7, 2}, {-4, 0}};
    for (const auto& c : types)
    {
        VellProtocolMessage::TimingStep message;
        message.set_step_type(static_cast<VellProtocolMessage::StepType>(c.stored));
        TimingStep recalled("0");
        recalled.Recall(message);
        EXPECT_EQ(recalled.GetStepType().GetRawValue(), c.recalled) << c.stored;
    }
}

TEST(TimingStep, OldMillisecondFieldsWinAndCannotOverflow)
{
    // One second is 750 ticks and fractions are cut: 1001 ms is 750.75 ticks and gives 750. With
    // both fields present the milliseconds win, so 2000 ms beside 1.0 s gives 1500. Results stay
    // within 0 to 7500, and not-a-number gives 0. The row of 2863312 ms is the first whose product
    // with 750 (2147484000) no longer fits a 32-bit int.
    const struct
    {
        bool hasMs;
        int ms;
        bool hasSeconds;
        float seconds;
        int ticks;
    } cases[] = {
        {true, 1000, false, 0.0f, 750},       {true, 1001, false, 0.0f, 750},  {true, 2000, true, 1.0f, 1500},
        {false, 0, true, 1.0f, 750},          {false, 0, false, 0.0f, 0},      {true, INT_MAX, false, 0.0f, 7500},
        {true, INT_MIN, false, 0.0f, 0},      {true, 2863312, false, 0.0f, 7500},
        {false, 0, true, std::nanf(""), 0},   {false, 0, true, 1e30f, 7500},
    };
    for (const auto& c : cases)
    {
        VellProtocolMessage::TimingStep message;
        // Calling the mutable accessor is what makes a field present, so it is called just for
        // rows that want the field. The row with neither leaves both absent.
        if (c.hasMs)
        {
            message.mutable_step_time_duration()->set_value(c.ms);
            message.mutable_crossfade_time_duration()->set_value(c.ms);
        }
        if (c.hasSeconds)
        {
            message.mutable_step_time_duration_seconds()->set_value(c.seconds);
            message.mutable_crossfade_time_duration_seconds()->set_value(c.seconds);
        }
        // A new step starts at 250 and 50 ticks, so a result of 0 in the row without fields shows
        // that Recall overwrote the defaults.
        TimingStep step("0");
        step.Recall(message);
        EXPECT_EQ(step.GetDurationTime().GetRawValue(), c.ticks) << c.ms << " " << c.seconds;
        EXPECT_EQ(step.GetXFadeDurationTime().GetRawValue(), c.ticks) << c.ms << " " << c.seconds;
    }
    // The bare conversion does not clip to a parameter's range. INT_MAX ms is 1610612735.25 ticks,
    // cut to 1610612735, a number a float cannot hold: single precision would give 1610612736.
    EXPECT_EQ(TimingStep::MillisecondsToTicks(INT_MAX, 750.0f), 1610612735);
    // The cut goes towards zero: -750.75 becomes -750, where rounding down would give -751.
    EXPECT_EQ(TimingStep::MillisecondsToTicks(-1001, 750.0f), -750);
}

TEST(TimingStep, RecallKeepsTheProbabilityWithoutItsFieldAndRoundTrips)
{
    TimingStep step("0");
    // 40 differs from the default of 100, so a probability that was kept can be told from one that
    // was reset.
    step.GetProbability().SetValue(ParameterValue(40), Object::InternalImmediate);
    step.Recall(VellProtocolMessage::TimingStep());
    EXPECT_EQ(step.GetProbability().GetRawValue(), 40);
    // The shared default instance has the same content as the empty message above and must be
    // treated alike.
    step.Recall(VellProtocolMessage::TimingStep::default_instance());
    EXPECT_EQ(step.GetProbability().GetRawValue(), 40);
    VellProtocolMessage::TimingStep message;
    message.mutable_probability_unsigned_percent()->set_value(30.0f);
    step.Recall(message);
    EXPECT_EQ(step.GetProbability().GetRawValue(), 30);

    // Every setting survives a store and a recall into a fresh step.
    const std::vector<std::pair<IntParameter*, int>> settings = {
        {&step.GetStepType(), 2},          {&step.GetDurationNote(), 12},         {&step.GetDurationNoteMultiplier(), 7},
        {&step.GetDurationTime(), 7499},   {&step.GetXFadeDurationNote(), 0},     {&step.GetXFadeDurationNoteMultiplier(), 32},
        {&step.GetXFadeDurationTime(), 1}, {&step.GetFadeInShape(), -100},        {&step.GetFadeOutShape(), 37},
        {&step.GetProbability(), 3}};
    for (const auto& [parameter, value] : settings)
        parameter->SetValue(ParameterValue(value), Object::InternalImmediate);
    std::string bytes;
    ASSERT_TRUE(step.WriteToBuffer(bytes));
    // The copy starts from the defaults, such as a duration of 250 ticks, so a value like 7499 can
    // only have come from the bytes.
    TimingStep copy("1");
    ASSERT_TRUE(copy.ReadFromBuffer(bytes));
    // Each parameter is looked up in the copy by its name, because the pointers in the list belong
    // to the first step.
    for (std::size_t i = 0; i < settings.size(); ++i)
        EXPECT_EQ(static_cast<IntParameter*>(copy.GetMutableChildObject(settings[i].first->GetName()))->GetRawValue(),
                  settings[i].second)
            << settings[i].first->GetName();
    std::string again;
    ASSERT_TRUE(copy.WriteToBuffer(again));
    // Writing the copy again must give the same bytes, which also covers stored content the raw
    // values above do not show.
    EXPECT_EQ(again, bytes);
}

TEST(TimingStep, EnablesFollowTheLanesModeAndCrossfadeType)
{
    // Columns: Time, Note, Multiplier, XFade Time, XFade Note, XFade Multiplier, Fade-in, Fade-out.
    FixedTimingStepLane lane(TimingStepLane::ModeTime, TimingStepLane::CrossfadeTime);
    // The step takes its enables from the lane as it is built, with no further call.
    TimingStep step("0", &lane);
    EXPECT_EQ(Enables(step), "10010011");
    // The lane still reports time mode here, so the step goes by the argument. Only the first
    // three columns change.
    step.OnStepGenModeChanged(TimingStepLane::ModeTempo);
    EXPECT_EQ(Enables(step), "01110011");
    // Turning the crossfade off disables its three durations and both shapes, and leaves the first
    // three columns alone.
    step.OnCrossfadeTypeChanged(TimingStepLane::CrossfadeOff);
    EXPECT_EQ(Enables(step), "01100000");
    // The lane's recall: crossfade note and multiplier again, the shapes as they are.
    lane.mMode = TimingStepLane::ModeTempo;
    // The calls above did not touch the lane, so its settings are brought in line by hand before
    // the update, which takes no arguments and reads them from the lane.
    lane.mCrossfade = TimingStepLane::CrossfadeOff;
    step.UpdateTimeTempoParamEnables();
    EXPECT_EQ(Enables(step), "01101100");
    step.OnCrossfadeTypeChanged(TimingStepLane::CrossfadeTempo);
    EXPECT_EQ(Enables(step), "01101111");
    step.OnCrossfadeTypeChanged(TimingStepLane::CrossfadeTime);
    step.OnStepGenModeChanged(TimingStepLane::ModeTime);
    EXPECT_EQ(Enables(step), "10010011");
    // Disabled parameters keep their values.
    EXPECT_EQ(step.GetDurationNote().GetRawValue(), 9);
}

TEST(TimingStep, DefaultSettingsDeleteTheDurationAndProbabilityModulations)
{
    Context context;
    Context::RootObject root(context, "Generator");
    TimingStep step("0");
    root.AddChildObject(&step);
    // Each parameter gets one child, its modulation, so that the count of 0 after the recall
    // proves a deletion.
    for (IntParameter* parameter : {&step.GetDurationTime(), &step.GetProbability(), &step.GetXFadeDurationNote()})
        ASSERT_EQ(parameter->CreateChildObjectsAt(0, 1, Object::InternalImmediate), 1) << parameter->GetName();
    // The values are moved off their defaults first, or the reset would not show.
    step.GetDurationTime().SetValue(ParameterValue(900), Object::InternalImmediate);
    step.GetFadeInShape().SetValue(ParameterValue(50), Object::InternalImmediate);
    step.GetProbability().SetValue(ParameterValue(10), Object::InternalImmediate);
    EXPECT_TRUE(step.RecallDefaultSettings());
    EXPECT_EQ(step.GetDurationTime().GetRawValue(), 250);
    EXPECT_EQ(step.GetFadeInShape().GetRawValue(), 0);
    EXPECT_EQ(step.GetProbability().GetRawValue(), 100);
    for (IntParameter* parameter : {&step.GetDurationTime(), &step.GetProbability(), &step.GetXFadeDurationNote()})
        EXPECT_EQ(parameter->GetNumChildObjects(), 0) << parameter->GetName();
    // The step is a local declared after the root and so is destroyed before it; the root has to
    // let go of it first.
    root.RemoveChildObject(0, root.GetNumChildObjects(), false);
}

TEST(TimingStepList, StepsTakeTheListsLaneAndItsDurationDescriptor)
{
    // Static, so that it outlives the lane, the list and the steps that refer to it. Its top of 60
    // s is 45000 ticks at 750 to the second.
    static RhythmicStepGeneratorDurationParameterDescriptor sixtySeconds("RSG Step Time", 0.0f, 60.0f, 0.0f, 60.0f,
                                                                         0.001f, 750.0f, true);
    FixedTimingStepLane lane(TimingStepLane::ModeTempo, TimingStepLane::CrossfadeTempo);
    lane.mDescriptor = &sixtySeconds;
    TimingStepList steps("Step List", &lane);
    EXPECT_EQ(steps.GetChildStorageTypeName(), "TimingStep");
    // The list holds at most 64 steps, so asking for 70 makes 64, named by index from "0" to "63".
    steps.CreateChildObjectsAt(0, 70, Object::InternalImmediate);
    ASSERT_EQ(steps.GetNumChildObjects(), 64);
    TimingStep* last = steps.GetStep(63);
    EXPECT_STREQ(last->GetName(), "63");
    EXPECT_EQ(last->GetTimingLane(), &lane);
    EXPECT_EQ(Enables(*last), "01101111");
    // 45000 is the top of the lane's range and far above the 7500 of the default descriptor, so it
    // can only be kept if the step uses the lane's.
    last->GetDurationTime().SetValue(ParameterValue(45000), Object::InternalImmediate);
    EXPECT_EQ(last->GetDurationTime().GetRawValue(), 45000);
    // An old file's milliseconds convert with the lane's descriptor and clip to its range.
    VellProtocolMessage::TimingStep message;
    // 70000 ms is 52500 ticks, beyond the 45000 the lane's descriptor allows.
    message.mutable_step_time_duration()->set_value(70000);
    last->Recall(message);
    EXPECT_EQ(last->GetDurationTime().GetRawValue(), 45000);

    // Without the lane the steps fall back to the 10-second descriptor.
    steps.SetTimingLane(nullptr);
    EXPECT_EQ(last->GetTimingLane(), nullptr);
    EXPECT_EQ(last->GetDurationTime().GetParameterDescriptor(), &sDefaultMaxTimingStepTimeParameterDescriptor);
    EXPECT_EQ(last->GetDurationTime().GetRawValue(), 7500);
}
} // namespace
} // namespace Calliven::Testing
