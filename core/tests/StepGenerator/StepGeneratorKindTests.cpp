// The two step generator kinds as built, set and stored: the step sequencer's lanes and
// outputs, the vector envelope's points, loop mapping, repeat text and outputs, their stored
// forms (read by protoc), and both kinds in a modulator slot.
#include "StepGeneratorSupport.h"

#include "ModulatorListFixture.h"

#include "../Support/ProtocRunner.h"

#include <gtest/gtest.h>

#include <limits>

using namespace Calliven;
using namespace Calliven::Testing;

namespace
{
using SequencerRig = GeneratorRig<StepSequencer>;
using VectorRig = GeneratorRig<ClassicVectorEG>;

/** The types 0..13 the slot's "Type" accepts, e.g. "0 8 9". */
std::string Allowed(DynamicRhythmicStepGeneratorLane& slot)
{
    std::string text;
    // Each candidate is put to the slot's own descriptor, so the text shows what this slot may
    // choose at this moment. The answer depends on what the other slots already hold, which is why
    // the tests call this again after each change.
    for (int t = 0; t < kNumRhythmicStepGeneratorLaneTypes; ++t)
        if (slot.GetLaneTypeDescriptor().IsValidValue(ParameterValue(t)))
            text += (text.empty() ? "" : " ") + std::to_string(t);
    return text;
}

/** Loop type, loop start, loop end and end of a sequence control, e.g. "0 0 3 4". */
std::string Loop(SequenceControl& control)
{
    return std::to_string(control.GetLoopTypeParameter().GetRawValue()) + " " +
           std::to_string(control.GetLoopStartStep().GetRawValue()) + " " +
           std::to_string(control.GetLoopEndStep().GetRawValue()) + " " +
           std::to_string(control.GetEndStep().GetRawValue());
}

std::string Decode(const char* type, const char* schema, const std::string& bytes)
{
    // A failing decode is recorded without ending the test, and whatever text came back is still
    // returned, so the searches that follow fail with that text in their messages.
    std::string text;
    EXPECT_EQ(CoreTestSupport::DecodeWithProtoc(type, schema, bytes, text), 0);
    return text;
}

TEST(StepSequencerKind, ANewStepSequencerHasOneStepSequenceLaneAndRoomForOneGateAndOneShape)
{
    SequencerRig rig;
    RhythmicStepGeneratorLaneList& list = rig.kind.GetLaneList();
    ASSERT_EQ(list.GetNumChildObjects(), 1);
    EXPECT_EQ(list.GetSlot(0)->GetDynamicType(), LaneTypeStepSequencer);
    // The cast checks the class that was built for the slot, which the type number read from the
    // slot does not prove.
    EXPECT_NE(dynamic_cast<StepSeqLane*>(rig.kind.FindLane(LaneTypeStepSequencer)), nullptr);
    EXPECT_EQ(rig.kind.FindLane(LaneTypeGate), nullptr);
    // Ten are asked for and two granted. The kind allows one step sequence, one gate and one shape
    // lane, and the first of these is already taken by slot 0.
    EXPECT_EQ(list.GetNumCreatableChildObjects(10), 2);
    // A slot's own type stays among its choices: 5 is listed here because slot 0 holds it, and is
    // missing from slot 1 below because the one permitted lane of that type is in use.
    EXPECT_EQ(Allowed(*list.GetSlot(0)), "0 5 8 9");

    // Position -1 appends, so the new slots are 1 and 2 and the existing lane keeps slot 0.
    list.CreateChildObjectsAt(-1, 2, Object::InternalImmediate);
    EXPECT_EQ(Allowed(*list.GetSlot(1)), "0 8 9");
    // Claiming the gate in slot 1 takes 8 out of slot 2's choices, which shrink from "0 8 9" to "0
    // 9". Quotas are therefore shared over the list and applied as soon as a type is set.
    list.GetSlot(1)->GetTypeParameter().SetValue(ParameterValue(LaneTypeGate), Object::InternalImmediate);
    EXPECT_EQ(Allowed(*list.GetSlot(2)), "0 9");
    EXPECT_EQ(list.GetNumCreatableChildObjects(10), 0);

    // The name ignores the index, even a negative one. Whether an output exists is a separate
    // question, answered by HasOutput, which accepts 0 and refuses 1.
    for (const int output : {0, 1, 3, 7, -1})
        EXPECT_EQ(rig.kind.GetOutputName(output), " Output") << output;
    EXPECT_TRUE(rig.kind.HasOutput(0));
    EXPECT_FALSE(rig.kind.HasOutput(1));
    EXPECT_EQ(rig.kind.GetModulatorTypeName(), "Step Sequencer");
    EXPECT_EQ(rig.kind.GetModulationSourceCategory(), ModulationSourceCategoryLFO);
    EXPECT_EQ(rig.kind.GetDatabaseType(), 10);
    EXPECT_EQ(rig.kind.GetRSGType(), 2);
    EXPECT_EQ(rig.kind.GetSubRateCost(), 1000);
    // The associated types form a list that ends with 0, so a reader must stop at the first zero
    // entry.
    EXPECT_EQ(rig.kind.GetAssociatedDatabaseTypes()[0], VellProtocolMessage::SoundDatabase::DATA_TYPE_STEP_SEQUENCER);
    EXPECT_EQ(rig.kind.GetAssociatedDatabaseTypes()[1], 0);
    EXPECT_EQ(rig.kind.GetMaxTimingStepTimeParameterDescriptor(), &sDefaultMaxTimingStepTimeParameterDescriptor);
    // Children: "Trigger", "Use Master", "Master Control", "Timing Lane", "Value Lanes", "Name".
    const char* names[] = {"Trigger", "Use Master", "Master Control", "Timing Lane", "Value Lanes", "Name"};
    // The count has to be right before the children are indexed, so a mismatch ends the test here.
    // The order matters as well as the names, since each child is compared by position.
    ASSERT_EQ(rig.kind.GetNumChildObjects(), 6);
    for (int i = 0; i < 6; ++i)
        EXPECT_STREQ(rig.kind.GetMutableChildObject(i)->GetName(), names[i]);
}

TEST(StepSequencerKind, StoresWithoutTheOldTriggerFieldsAndRecallsAMessageWithThemAsWithout)
{
    SequencerRig rig;
    rig.kind.GetNameParameter().SetValue(ParameterValue(std::string("Steps")), Object::InternalImmediate);
    SequencerRig::Set(rig.kind.GetUseMaster(), 1);
    std::string bytes;
    ASSERT_TRUE(rig.kind.WriteToBuffer(bytes));
    const std::string text =
        Decode("VellProtocolMessage.StepSequencer", "SubRate/Components/Modulator/StepSequencer/StepSequencer.proto",
               bytes);
    EXPECT_NE(text.find("name: \"Steps\""), std::string::npos) << text;
    EXPECT_NE(text.find("rhythmic_step_generator {"), std::string::npos) << text;
    // The indentation is part of the match: a value at four spaces belongs to a use_master at two,
    // which places it inside the generator's message and not at the top level.
    EXPECT_NE(text.find("use_master {\n    value: true"), std::string::npos) << text;
    EXPECT_NE(text.find("step_seq {"), std::string::npos) << text;
    EXPECT_NE(text.find("  trigger {"), std::string::npos) << text;
    // The trigger's own threshold is inside it; nothing at the top level.
    EXPECT_EQ(("\n" + text).find("\ntrigger_at_note_on"), std::string::npos) << text;
    EXPECT_EQ(("\n" + text).find("\nthreshold_signed_percent"), std::string::npos) << text;
    EXPECT_EQ(text.find("copied_from_uuid"), std::string::npos) << text;

    VellProtocolMessage::StepSequencer plain;
    ASSERT_TRUE(plain.ParseFromString(bytes));
    EXPECT_FALSE(plain.has_trigger_at_note_on());
    EXPECT_FALSE(plain.has_threshold_signed_percent());
    // The second message is a copy of the first plus the two old fields, so any difference after
    // the recall can come from those fields alone.
    VellProtocolMessage::StepSequencer withOld = plain;
    withOld.mutable_trigger_at_note_on()->set_value(true);
    withOld.mutable_threshold_signed_percent()->set_value(-75.0f);
    // Two fresh sequencers take one message each and are stored again. Comparing the stored bytes
    // covers the whole state, including settings this test does not name.
    SequencerRig a, b;
    a.kind.Recall(plain);
    b.kind.Recall(withOld);
    std::string fromPlain, fromOld;
    ASSERT_TRUE(a.kind.WriteToBuffer(fromPlain));
    ASSERT_TRUE(b.kind.WriteToBuffer(fromOld));
    EXPECT_EQ(fromOld, fromPlain);
    // This is a second, separate rule: storing, recalling and storing again gives the same bytes
    // as the first store.
    EXPECT_EQ(fromPlain, bytes);
    EXPECT_EQ(b.kind.GetNameParameter().GetRawValue(), "Steps");
    EXPECT_TRUE(b.kind.UsesMaster());
}

TEST(ClassicVectorEGKind, ANewEnvelopeHasFivePointsLoopingZeroToThreeAndEndingAtFour)
{
    VectorRig rig;
    ClassicVectorEG& eg = rig.kind;
    ASSERT_EQ(eg.GetLaneList().GetNumChildObjects(), 1);
    auto* vector = dynamic_cast<VectorEGLane*>(eg.FindLane(LaneTypeVectorEG));
    ASSERT_NE(vector, nullptr);
    EXPECT_EQ(vector->GetNumSteps(), 5);
    EXPECT_EQ(eg.GetTimingLane().GetNumSteps(), 5);
    // Read as loop type 0, looping over points 0 to 3 and ending at 4. The fifth point lies
    // outside the loop, so it is reached only when the loop is left.
    EXPECT_EQ(Loop(eg.GetTimingLane().GetSequenceControl()), "0 0 3 4");
    EXPECT_EQ(Loop(vector->GetSequenceControl()), "0 0 3 4");
    EXPECT_EQ(eg.GetTimingLane().GetMode().GetRawValue(), TimingStepLane::ModeTime);
    EXPECT_EQ(Allowed(*eg.GetLaneList().GetSlot(0)), "0 6 8 9");
    EXPECT_EQ(eg.GetMaxTimingStepTimeParameterDescriptor(), &sVectorEGMaxTimingStepTimeParameterDescriptor);
    EXPECT_EQ(eg.GetDatabaseType(), 11);
    EXPECT_EQ(eg.GetRSGType(), 1);
    EXPECT_EQ(eg.GetModulatorTypeName(), "Classic Vector EG");
    EXPECT_EQ(eg.GetModulationSourceCategory(), ModulationSourceCategoryEG);

    const char* outputs[] = {" X+", " X-", " Y+", " Y-"};
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_TRUE(eg.HasOutput(i));
        EXPECT_EQ(eg.GetOutputName(i), outputs[i]);
    }
    // The indexes just past the last output and a negative one give an empty name, unlike the step
    // sequencer, which returns its one name for whatever index it is given.
    for (const int i : {4, 5, -1})
    {
        EXPECT_FALSE(eg.HasOutput(i));
        EXPECT_EQ(eg.GetOutputName(i), "");
    }

    // A gate lane and a shape lane run after the vector lane whatever their slots.
    eg.GetLaneList().CreateChildObjectsAt(-1, 2, Object::InternalImmediate);
    VectorRig::Set(eg.GetLaneList().GetSlot(1)->GetTypeParameter(), LaneTypeGate);
    VectorRig::Set(eg.GetLaneList().GetSlot(2)->GetTypeParameter(), LaneTypeShape);
    // The order is rebuilt explicitly before it is read, so the check does not depend on when the
    // type changes would have refreshed it.
    eg.GetLaneList().UpdateActiveValueLaneExecutionOrderList();
    const RhythmicStepGeneratorLaneList::ExecutionOrder order = eg.GetLaneList().GetExecutionOrder();
    ASSERT_EQ(order.mCount, 3);
    EXPECT_EQ(order.mSlots[0], 0);
    // The shape in slot 2 runs before the gate in slot 1. The order follows the lane types, giving
    // slots 0, 2, 1 where slot order would give 0, 1, 2.
    EXPECT_EQ(order.mSlots[1], 2);
    EXPECT_EQ(order.mSlots[2], 1);
}

TEST(ClassicVectorEGKind, LoopSettingsGoOntoBothLanesAndTheTimingLaneAloneWithoutAVectorLane)
{
    VectorRig rig;
    ClassicVectorEG& eg = rig.kind;
    SequenceControl& timing = eg.GetTimingLane().GetSequenceControl();
    SequenceControl& vector = eg.FindLane(LaneTypeVectorEG)->GetSequenceControl();
    // One envelope setting is split into a loop type and a loop start for the lanes. Settings 0, 1
    // and 2 give type 0 starting at 0, 1 and 2, while 3 and 4 give type 1 starting at 0 and 1. The
    // loop end 3 and the end 4 stay put. Each case differs from the one before it, so a set that
    // did nothing would be noticed.
    const struct
    {
        int loopType;
        const char* expected;
    } cases[] = {{4, "1 1 3 4"}, {0, "0 0 3 4"}, {2, "0 2 3 4"}, {3, "1 0 3 4"}, {1, "0 1 3 4"}};
    for (const auto& c : cases)
    {
        VectorRig::Set(eg.GetLoopType(), c.loopType);
        EXPECT_EQ(Loop(timing), c.expected) << c.loopType;
        EXPECT_EQ(Loop(vector), c.expected) << c.loopType;
    }

    // The timing lane's count is compared by the loops it stands for, not by its raw number, so
    // the two scales may encode a count differently. The two lanes must still hold the same raw
    // value. The counts include both ends and the neighbours 100 and 101.
    for (const int count : {0, 1, 100, 101, 126, 127})
    {
        VectorRig::Set(eg.GetLoopRepeatCount(), count);
        EXPECT_EQ(SequenceControl::LoopCountToLoopsRemaining(timing.GetLoopRepeatCount().GetRawValue()),
                  SequenceControl::LoopCountToLoopsRemaining(count))
            << count;
        EXPECT_EQ(vector.GetLoopRepeatCount().GetRawValue(), timing.GetLoopRepeatCount().GetRawValue());
    }
    const ParameterDescriptor* repeat = eg.GetLoopRepeatCount().GetParameterDescriptor();
    // Only the two ends have words: 0 reads "Off" and 127 reads "Inf". The counts checked between
    // them read as their own number, so 126 is still a finite count.
    EXPECT_EQ(repeat->ConvertValueToText(ParameterValue(0)), "Off");
    EXPECT_EQ(repeat->ConvertValueToText(ParameterValue(1)), "1");
    EXPECT_EQ(repeat->ConvertValueToText(ParameterValue(101)), "101");
    EXPECT_EQ(repeat->ConvertValueToText(ParameterValue(126)), "126");
    EXPECT_EQ(repeat->ConvertValueToText(ParameterValue(127)), "Inf");

    // The vector lane's slot becomes a shape lane: the timing lane alone follows.
    VectorRig::Set(eg.GetLaneList().GetSlot(0)->GetTypeParameter(), LaneTypeShape);
    // The reference taken at the top of the test belonged to the lane this slot no longer has, so
    // from here on only the timing lane is read.
    EXPECT_EQ(eg.FindLane(LaneTypeVectorEG), nullptr);
    // With no vector lane to be found, the setting must still be split for the timing lane: 3
    // becomes type 1 starting at 0.
    VectorRig::Set(eg.GetLoopType(), 3);
    EXPECT_EQ(Loop(timing), "1 0 3 4");
    VectorRig::Set(eg.GetLoopRepeatCount(), 5);
    EXPECT_EQ(timing.GetLoopRepeatCount().GetRawValue(), 5);

    // The envelope's mode is passed on to its timing lane, and it also decides which master
    // duration can be edited: the note length in Tempo mode, with the time in seconds disabled.
    VectorRig::Set(eg.GetMode(), TimingStepLane::ModeTempo);
    EXPECT_EQ(eg.GetTimingLane().GetMode().GetRawValue(), TimingStepLane::ModeTempo);
    EXPECT_TRUE(eg.GetMasterControl().GetMasterDurationNote().IsEnabled());
    EXPECT_FALSE(eg.GetMasterControl().GetMasterDurationTime().IsEnabled());
}

/** Counts the value notices of the objects it listens to. */
class ValueNoticeCounter : public Object::Listener
{
public:
    // Notices from before and after a change go into one count, so an announcement of either sort
    // is enough to make it differ from zero.
    void ObjectValueAboutToChange(Object*) override { ++mNotices; }
    void ObjectValueChanged(Object*, Object::ChangeType) override { ++mNotices; }
    int mNotices = 0;
};

TEST(ClassicVectorEGKind, LoopSettingsReachTheLanesWithoutTellingTheLanesListeners)
{
    VectorRig rig;
    ClassicVectorEG& eg = rig.kind;
    // Three loop parameters from each of the two lanes are collected as one pointer type, six in
    // all. The cast is there because the braced list needs a single element type.
    std::vector<IntParameter*> watched;
    for (SequenceControl* control :
         {&eg.GetTimingLane().GetSequenceControl(), &eg.FindLane(LaneTypeVectorEG)->GetSequenceControl()})
        for (IntParameter* parameter : {&control->GetLoopTypeParameter(),
                                        static_cast<IntParameter*>(&control->GetLoopStartStep()),
                                        &control->GetLoopRepeatCount()})
            watched.push_back(parameter);
    ValueNoticeCounter counter;
    // Listening begins after the envelope is built, so values written during construction are not
    // counted.
    for (IntParameter* parameter : watched)
        parameter->AddListener(&counter);

    VectorRig::Set(eg.GetLoopType(), 4);
    VectorRig::Set(eg.GetLoopRepeatCount(), 9);
    // The counter is declared after the rig and so is destroyed first. It has to be taken off the
    // parameters before then, or they would keep a pointer to a dead listener.
    for (IntParameter* parameter : watched)
        parameter->RemoveListener(&counter);

    EXPECT_EQ(counter.mNotices, 0) << "the lanes' loop settings are the envelope's, not edits of the lanes";
    // Silence alone would also result from sets that never arrived, so the values are checked too:
    // setting 4 has become type 1 starting at 1 in both lanes.
    EXPECT_EQ(Loop(eg.GetTimingLane().GetSequenceControl()), "1 1 3 4");
    EXPECT_EQ(Loop(eg.FindLane(LaneTypeVectorEG)->GetSequenceControl()), "1 1 3 4");
    EXPECT_EQ(eg.GetTimingLane().GetSequenceControl().GetLoopRepeatCount().GetRawValue(), 9);
    // A second envelope has its lane's count set to 9 in the ordinary way. The quiet path must
    // leave the same normalized value, not just the same raw number.
    VectorRig reference;
    VectorRig::Set(reference.kind.GetTimingLane().GetSequenceControl().GetLoopRepeatCount(), 9);
    EXPECT_EQ(eg.GetTimingLane().GetSequenceControl().GetLoopRepeatCount().GetNormalizedValue(),
              reference.kind.GetTimingLane().GetSequenceControl().GetLoopRepeatCount().GetNormalizedValue())
        << "the modulation-scaled copy follows the value as an ordinary set makes it";
}

TEST(ClassicVectorEGKind, StoredFormRoundTripsAndAMessageWithoutAGeneratorLeavesNoValueLanes)
{
    VectorRig rig;
    VectorRig::Set(rig.kind.GetLoopType(), 4);
    VectorRig::Set(rig.kind.GetLoopRepeatCount(), 127);
    VectorRig::Set(rig.kind.GetVolumeControl(), 1);
    VectorRig::Set(rig.kind.GetVolumeMode(), 1);
    // This changes a value deep inside the tree, the third point's X position, so the round trip
    // covers the lane's steps as well as the envelope's own settings.
    VectorRig::Set(*rig.kind.FindLane(LaneTypeVectorEG)->GetStepListGroup()->GetMutableChildObject(2)->GetMutableChildObject("X Position"), -90);
    std::string bytes;
    ASSERT_TRUE(rig.kind.WriteToBuffer(bytes));
    const std::string text = Decode("VellProtocolMessage.ClassicVectorEG",
                                    "SubRate/Components/Modulator/VectorEG/ClassicVectorEG.proto", bytes);
    EXPECT_NE(text.find("loop_type {\n  value: 4\n"), std::string::npos) << text;
    EXPECT_NE(text.find("loop_repeat_count {\n  value: 127\n"), std::string::npos) << text;
    EXPECT_NE(text.find("volume_control {\n  value: true\n"), std::string::npos) << text;
    EXPECT_NE(text.find("volume_mode {\n  value: 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("vector_eg {"), std::string::npos) << text;
    EXPECT_EQ(("\n" + text).find("\ntrigger_at_note_on"), std::string::npos) << text;

    VectorRig copy;
    ASSERT_TRUE(copy.kind.ReadFromBuffer(bytes));
    EXPECT_EQ(copy.kind.GetLoopType().GetRawValue(), 4);
    EXPECT_EQ(copy.kind.GetLoopRepeatCount().GetRawValue(), 127);
    EXPECT_EQ(copy.kind.GetVolumeMode().GetRawValue(), 1);
    // The lane must come back with the loop that setting 4 implies, so the recalled setting and
    // the lane's loop agree without another set.
    EXPECT_EQ(Loop(copy.kind.FindLane(LaneTypeVectorEG)->GetSequenceControl()), "1 1 3 4");
    EXPECT_EQ(copy.kind.FindLane(LaneTypeVectorEG)->GetStepListGroup()->GetMutableChildObject(2)
                  ->GetMutableChildObject("X Position")->GetValue().GetInt(),
              -90);
    std::string again;
    ASSERT_TRUE(copy.kind.WriteToBuffer(again));
    EXPECT_EQ(again, bytes);

    // Without the generator's message, and with one that has no value lanes: an empty list,
    // and the tick runs the timing lane alone.
    VellProtocolMessage::ClassicVectorEG bare;
    VellProtocolMessage::StepSequencer noLanes;
    // Asking for the mutable sub-message is enough to make the generator present. The message
    // therefore has a generator but no value lanes, which is a different case from the bare one.
    noLanes.mutable_rhythmic_step_generator()->mutable_use_master();
    VectorRig withoutGenerator;
    withoutGenerator.kind.Recall(bare);
    SequencerRig withoutLanes;
    withoutLanes.kind.Recall(noLanes);
    EXPECT_EQ(withoutGenerator.kind.GetLaneList().GetNumChildObjects(), 0);
    EXPECT_EQ(withoutLanes.kind.GetLaneList().GetNumChildObjects(), 0);
    EXPECT_EQ(withoutLanes.kind.GetLaneList().GetExecutionOrder().mCount, 0);
    withoutLanes.TimeSteps(2, 10);
    withoutLanes.Begin();
    // Two steps of ten ticks alternate at ticks 10, 20 and 30. The first number of each pair stays
    // 0 because no value lane exists to move its position.
    EXPECT_EQ(withoutLanes.Run(30), "0/1@10 0/0@20 0/1@30");
    // With no lane to supply a width, the pulse width reads as the full 100.
    EXPECT_EQ(withoutLanes.kind.GetStepPulseWidth(&withoutLanes.voices, 0, &withoutLanes.block), 100);
}

TEST(StepSequencerKind, HostileStoredGeneratorRecallsWithinItsLimitsAndTicks)
{
    // Too many lanes of types the kind does not offer, steps and repeats far out of range,
    // durations that are not numbers: the recall keeps to the list's limits and the ranges,
    // and the tick runs on what came back.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    VellProtocolMessage::StepSequencer message;
    auto& generator = *message.mutable_rhythmic_step_generator();
    generator.mutable_use_master()->set_value(true);
    generator.mutable_master_control()->mutable_master_duration_seconds()->set_value(nan);
    generator.mutable_master_control()->mutable_master_sequence_control()->mutable_loop_repeat_count()->set_value(-3);
    generator.mutable_master_control()->mutable_master_sequence_control()->mutable_end_step()->set_value(100000);
    auto& timing = *generator.mutable_timing_lane();
    timing.mutable_mode()->set_value(0);
    timing.mutable_sequence_control()->mutable_start_step()->set_value(-7);
    timing.mutable_sequence_control()->mutable_end_step()->set_value(5000);
    timing.mutable_sequence_control()->mutable_loop_repeat_count()->set_value(1 << 30);
    // There are 200 stored steps against a list limit of 64, and five unusable durations take
    // turns, so steps that survive the cut still carry each sort of bad number.
    for (int i = 0; i < 200; ++i)
    {
        auto& step = *timing.add_steps();
        const float durations[] = {nan, inf, -inf, -1.0f, 1e30f};
        step.mutable_step_time_duration_seconds()->set_value(durations[i % 5]);
        step.mutable_pulse_width_unsigned_percent()->set_value(nan);
    }
    // Twenty lanes rotate through three types: seven vector, seven pulse width and six step
    // sequence. This goes past the lane limit, past the one step sequence lane allowed, and
    // includes a type the step sequencer does not offer.
    for (int i = 0; i < 20; ++i)
    {
        auto& lane = *generator.add_value_lanes();
        if (i % 3 == 0)
            lane.mutable_vector_eg();
        else if (i % 3 == 1)
            lane.mutable_pulse_width();
        else
            lane.mutable_step_seq();
        lane.mutable_sequence_control()->mutable_end_step()->set_value(-100);
        lane.mutable_sequence_control()->mutable_loop_repeat_count()->set_value(-(1 << 30));
    }

    SequencerRig rig;
    rig.kind.Recall(message);
    RhythmicStepGeneratorLaneList& list = rig.kind.GetLaneList();
    EXPECT_LE(list.GetNumChildObjects(), RhythmicStepGeneratorLaneList::kMaxLanes);
    // Each lane that was kept must have a place in the execution order, so the tick neither skips
    // one nor visits a slot that was dropped.
    EXPECT_EQ(list.GetExecutionOrder().mCount, list.GetNumChildObjects());
    unsigned used = 0;
    for (int i = 0; i < list.GetNumChildObjects(); ++i)
    {
        const int index = list.GetSlot(i)->GetIndex();
        // The range is asserted before the index is used as a shift count, since shifting by a
        // negative or too large amount is undefined.
        ASSERT_TRUE(index >= 0 && index < RhythmicStepGeneratorLaneList::kMaxLanes) << index;
        // One bit stands for each position. Finding it already set means two lanes would share one
        // position in the voice's block and move each other's step.
        EXPECT_EQ(used & (1u << index), 0u) << "position " << index << " taken twice";
        used |= 1u << index;
    }
    TimingStepList& steps = rig.kind.GetTimingLane().GetStepList();
    ASSERT_GT(steps.GetNumChildObjects(), 0);
    EXPECT_LE(steps.GetNumChildObjects(), 64);
    for (int i = 0; i < steps.GetNumChildObjects(); ++i)
    {
        // The stored duration was not a number, infinite, negative or huge, so what is tested is
        // that the value now held passes its own parameter's range check.
        Object& duration = steps.GetStep(i)->GetDurationTime();
        EXPECT_TRUE(duration.IsValidValue(duration.GetValue())) << i << ": " << duration.GetValue().GetInt();
    }

    rig.Begin();
    for (int i = 0; i < 5000; ++i)
    {
        // Triggers fall on ticks 0, 777 and so on up to 4662, seven in all, so restarts land at
        // varied points within the steps.
        if (i % 777 == 0)
            rig.kind.Trigger(&rig.voices, rig.block, 0);
        rig.Tick();
        // The position is checked after every tick and the test stops at the first bad one,
        // because a position outside the list would be used as an index on the next tick.
        ASSERT_GE(rig.TimingStep(), 0);
        ASSERT_LT(rig.TimingStep(), steps.GetNumChildObjects());
    }
    // The bounds above would also hold for a generator that never moved, so some step changes are
    // required as well.
    EXPECT_GT(rig.block.mStepChangeCount, 1);
}

class StepGeneratorSlotTest : public ModulatorListFixture
{
};

TEST_F(StepGeneratorSlotTest, BothKindsBuildInASlotAndComeBackThroughItsStoredForm)
{
    AddSlots(2);
    SetType(0, CommonModulatorTypeStepSequencer);
    SetType(1, CommonModulatorTypeVectorEG);
    auto* steps = dynamic_cast<StepSequencer*>(Slot(0).GetModulator());
    auto* eg = dynamic_cast<ClassicVectorEG*>(Slot(1).GetModulator());
    ASSERT_NE(steps, nullptr);
    ASSERT_NE(eg, nullptr);
    // The slot's name is built from the modulator's type name and a number. Both slots get 1, so
    // the number does not simply follow the slot's position.
    EXPECT_EQ(SlotName(0), "Patch Step Sequencer 1");
    EXPECT_EQ(SlotName(1), "Patch Classic Vector EG 1");
    // The slot answers for the modulator it holds: indexes up to 3 for the envelope's four
    // outputs, and 0 alone for the sequencer.
    EXPECT_TRUE(Slot(1).HasOutputIndex(3));
    EXPECT_FALSE(Slot(1).HasOutputIndex(4));
    EXPECT_FALSE(Slot(0).HasOutputIndex(1));
    EXPECT_EQ(Slot(1).GetModulationSourceCategory(), ModulationSourceCategoryEG);

    // Both settings are moved away from their defaults, so a copy that was merely built and not
    // recalled would be told apart.
    eg->GetLoopType().SetValue(ParameterValue(3), Object::InternalImmediate);
    steps->GetUseMaster().SetValue(ParameterValue(1), Object::InternalImmediate);
    VellProtocolMessage::Modulator first, second;
    Slot(0).Store(first);
    Slot(1).Store(second);
    EXPECT_TRUE(first.has_step_sequencer());
    EXPECT_TRUE(second.has_classic_vector_eg());

    AddSlots(2);
    // The messages go in crosswise, the envelope to slot 2 and the sequencer to slot 3. Neither
    // slot was given a type first, so the kind has to come from the message.
    Slot(2).Recall(second);
    Slot(3).Recall(first);
    auto* egCopy = dynamic_cast<ClassicVectorEG*>(Slot(2).GetModulator());
    auto* stepsCopy = dynamic_cast<StepSequencer*>(Slot(3).GetModulator());
    ASSERT_NE(egCopy, nullptr);
    ASSERT_NE(stepsCopy, nullptr);
    EXPECT_EQ(egCopy->GetLoopType().GetRawValue(), 3);
    EXPECT_TRUE(stepsCopy->UsesMaster());
    // A newly built sequencer already has one lane. Finding one and not two shows that the recall
    // replaced it and did not append.
    EXPECT_EQ(stepsCopy->GetLaneList().GetNumChildObjects(), 1);
}
TEST_F(StepGeneratorSlotTest, AShuffledSequencersRowsGoBackWhenItsSlotChangesTypeOrGoes)
{
    // A step sequencer with a shuffled timing lane, active in a slot and ticking: its block
    // holds step-order rows. A type change and then the slot's deletion let the block go;
    // each time every row must be free again.
    TempoVoices data{&context};
    data.SetClocksPerTick(0.25);
    List().SetActiveData(&data);
    context.GetSystemCost().SetFixedCostCapacity(1000000);
    context.GetSystemCost().SetTotalCostCapacity(1000000);
    RhythmicStepGeneratorStepListMapPool& pool = context.GetStepListMapPool();
    // The count is taken before a slot exists, so it is the level the pool must return to after
    // each release.
    const int allRows = pool.GetNumFreeRows();
    AddSlots(1);
    // The lambda returns nothing because a failed ASSERT leaves by a plain return. Such a failure
    // ends only the lambda, and the test body carries on.
    const auto startShuffled = [&]
    {
        SetType(0, CommonModulatorTypeStepSequencer);
        auto* steps = dynamic_cast<StepSequencer*>(Slot(0).GetModulator());
        ASSERT_NE(steps, nullptr);
        TimingLane& timing = steps->GetTimingLane();
        SequencerRig::Set(timing.GetMode(), TimingStepLane::ModeTime);
        timing.GetStepList().SetNumChildObjects(6);
        for (int i = 0; i < 6; ++i)
            SequencerRig::Set(timing.GetStepList().GetStep(i)->GetDurationTime(), 3);
        // The six steps of three ticks make a pass of 18 ticks. The endless loop keeps the lane
        // running through about eleven passes in the 200 ticks below.
        SequencerRig::Walk(timing.GetSequenceControl(), 6);
        SequencerRig::Set(timing.GetSequenceControl().GetRandomization(), 1);
        // Activation takes two stages: the state is requested, its delay must be over, and only
        // then is it completed. The ticks come after that, when the slot has a running block.
        Slot(0).SetActivationState(3);
        ASSERT_TRUE(Slot(0).IsActivationDelayComplete());
        Slot(0).CompleteActivation();
        for (int tick = 0; tick < 200; ++tick)
        {
            // The clock moves before the list is processed, the same order the rig's own tick
            // uses.
            data.Advance();
            List().ProcessSubRate();
        }
        // Without this check, the later comparisons would pass even if the sequencer had never
        // taken a row.
        EXPECT_LT(pool.GetNumFreeRows(), allRows) << "the running sequencer holds rows";
    };
    startShuffled();
    SetType(0, CommonModulatorTypeLFO);
    EXPECT_EQ(pool.GetNumFreeRows(), allRows) << "after the type change";

    // The slot holds an LFO by now, so the sequencer is built and set up from nothing, and the
    // deletion is tested on rows taken afresh.
    startShuffled();
    List().RemoveChildObject(0, 1, true);
    EXPECT_EQ(pool.GetNumFreeRows(), allRows) << "after the slot's deletion";
}
} // namespace
