// The gate process: its parameters, descriptors and selectors, the choice between the below
// and above values, the control captured at a voice's start and at a state rebuild, and the
// stored form with its nested thresholds.
#include "ProcessorTestSupport.h"

#include "ProtocRunner.h"
#include "SubRate/Components/Modulator/ModulationProcessor/ModulationProcess/ModulationProcessGate.h"

#include <cmath>
#include <limits>
#include <string>

namespace Calliven::Testing
{
namespace
{
using Gate = ModulationProcessGate;

// Builds one processor slot holding a gate, plus two scripted sources whose lanes the tests set by
// hand. Tests of the plain choice between the two sides call the gate directly through Run. Tests
// of the captured control go through the processor with a block instead, because the capture lives
// in the state kept at the block's position 0 and has to survive from one tick to the next.
class GateProcessTest : public ProcessorKit
{
protected:
    // The slot has to exist before it gets a type, and gate() is usable only once the type is
    // Gate.
    GateProcessTest()
    {
        AddSlots(1);
        SetType(0, ModulationProcessType::Gate);
    }
    // Asks slot 0 anew on each call, so it stays right after a type change, unlike a Gate pointer
    // or reference kept by a test.
    Gate& gate() { return process<Gate>(0); }
    // Takes the raw integer of a parameter. Percentages are in hundredths of a percent, so 2550
    // means 25.50 % and is compared with lanes as 0.255; modes and switches are plain numbers.
    static void Set(ParameterBase& parameter, int value)
    {
        parameter.SetValue(ParameterValue(value), Object::InternalImmediate);
    }
    /** Threshold 0, below -100 %, above +100 %, both Fixed Value. */
    void MakeSwitch()
    {
        // The output modes are not touched here: both sides give their fixed value because a new
        // gate has mode 0. A test that wants other modes sets them after this call.
        Set(gate().mThreshold, 0);
        Set(gate().mBelow.mFixedValue, -10000);
        Set(gate().mAbove.mFixedValue, 10000);
    }
    // Evaluates all four lanes without a block, so each call judges the control it is given and no
    // capture from a voice's start takes part.
    FloatVectorBase Run(FloatVectorBase input)
    {
        return gate().Calculate(input, &voices, nullptr, BoolVectorBase(true));
    }

    /** A second scripted source at member 1. */
    ScriptedSource& second = AddScriptedSource(1, {});
};

TEST_F(GateProcessTest, ParametersDescriptorsAndSelectors)
{
    Gate* g = &gate();
    const char* names[] = {"Control Source",        "Control at Note-On Only",    "Control Source Mode",
                           "Threshold",             "Below Threshold Mode",       "Below Threshold Source",
                           "Below Threshold Fixed Value", "Above Threshold Mode", "Above Threshold Source",
                           "Above Threshold Fixed Value"};
    // Four children of the gate itself come first, then mode, source and fixed value of the below
    // side, then the same three of the above side. The names below are compared in this order.
    ASSERT_EQ(g->GetNumChildObjects(), 10);
    for (int i = 0; i < 10; ++i)
        EXPECT_STREQ(gate().GetMutableChildObject(i)->GetName(), names[i]) << i;
    for (ModulationSourceSelector* s : {&g->mControlSource, &g->mBelow.mSource, &g->mAbove.mSource})
    {
        EXPECT_EQ(s->GetSourceId(), 0);
        EXPECT_EQ(s->GetModulationContext(), static_cast<ModulationContext*>(&root));
    }
    for (IntParameter* p : {&g->mControlSourceMode, &g->mThreshold, &g->mBelow.mMode, &g->mBelow.mFixedValue,
                            &g->mAbove.mMode, &g->mAbove.mFixedValue})
    {
        EXPECT_EQ(p->GetRawValue(), 0) << p->GetName();
        EXPECT_FALSE(p->CanModulateValue()) << p->GetName();
    }
    EXPECT_EQ(g->mControlAtNoteOnOnly.GetRawValue(), 0);
    EXPECT_EQ(g->mThreshold.GetMinValue().GetInt(), -10000);
    EXPECT_EQ(g->mAbove.mFixedValue.GetMaxValue().GetInt(), 10000);

    // The three selectors are rows of the context's matrix while the gate lives.
    const int rowsWithGate = root.GetModulationMatrix().GetNumChildObjects();
    // Off takes the gate away and its three selectors with it; the matrix must lose exactly those
    // rows and get them back with the next gate.
    SetType(0, ModulationProcessType::Off);
    EXPECT_EQ(root.GetModulationMatrix().GetNumChildObjects(), rowsWithGate - 3);
    SetType(0, ModulationProcessType::Gate);
    EXPECT_EQ(root.GetModulationMatrix().GetNumChildObjects(), rowsWithGate);
    // The gate that g pointed to went away with the switch to Off, so the pointer is fetched again
    // before its next use.
    g = &gate();

    struct Mode
    {
        const ParameterDescriptor* mDescriptor;
        int mValue;
        const char* mText;
    };
    // Each list also holds numbers just outside its range: 2 for the control source mode, 3 and -1
    // for the output mode. These give an empty text.
    const Mode modes[] = {{&sParamDescGateControlSourceMode, 0, "Control Source"},
                          {&sParamDescGateControlSourceMode, 1, "Process Input"},
                          {&sParamDescGateControlSourceMode, 2, ""},
                          {&sParamDescGateOutputMode, 0, "Fixed Value"},
                          {&sParamDescGateOutputMode, 1, "Source Value"},
                          {&sParamDescGateOutputMode, 2, "Process Input Value"},
                          {&sParamDescGateOutputMode, 3, ""},
                          {&sParamDescGateOutputMode, -1, ""}};
    for (const Mode& m : modes)
    {
        EXPECT_EQ(m.mDescriptor->ConvertValueToText(ParameterValue(m.mValue)), m.mText) << m.mValue;
        // Only numbers with a text come back from storage unchanged. One out of range is replaced,
        // as the stored 5 that becomes 0 further down, so it is left out of this check.
        if (*m.mText != '\0')
        {
            EXPECT_EQ(m.mDescriptor->ConvertValueFromStorage(ParameterValue(m.mValue)).GetInt(), m.mValue);
        }
    }
    EXPECT_STREQ(sParamDescGateControlSourceMode.GetName(), "Modulation Process Gate Control Source Mode");
    EXPECT_STREQ(sParamDescGateOutputMode.GetName(), "Modulation Process Gate Output Mode");
    EXPECT_EQ(sParamDescGateOutputMode.GetMaxValue(), 2);
    // A fraction is neither cut nor rounded to a neighbouring mode: 1.5 gives the text of mode 0,
    // not that of 1 or 2.
    EXPECT_EQ(sParamDescGateOutputMode.ConvertValueToText(ParameterValue(1.5f)), "Fixed Value");
    EXPECT_EQ(sParamDescGateControlSourceMode.ConvertValueFromStorage(ParameterValue(5)).GetInt(), 0);
    EXPECT_FALSE(sParamDescGateOutputMode.CanModulate());

    // Voice-level sources, whatever the modes.
    EXPECT_FALSE(g->UsesVoiceModulationSource());
    // Each selector is tried alone and set back to 0 at the end of its turn, so a true answer can
    // come only from the selector under test.
    for (ModulationSourceSelector* s : {&g->mControlSource, &g->mBelow.mSource, &g->mAbove.mSource})
    {
        s->SetValue(ParameterValue(KitMemberId(0)), Object::InternalImmediate);
        EXPECT_FALSE(g->UsesVoiceModulationSource()) << s->GetName();
        s->SetValue(ParameterValue(313), Object::InternalImmediate);
        // The expectation follows the id the selector really holds: if it did not take 313, the
        // gate must answer false.
        EXPECT_EQ(g->UsesVoiceModulationSource(), s->GetSourceId() == 313) << s->GetName();
        s->SetValue(ParameterValue(0), Object::InternalImmediate);
    }
}

// The steps share one gate and build on each other: the fixed values of -1 and 1 set by MakeSwitch
// are still used by the last table, while threshold and control mode are set again where a step
// needs them.
TEST_F(GateProcessTest, AboveAtOrOverTheThresholdBelowUnderIt)
{
    // A new gate outputs 0 in every lane.
    ExpectLanes(Run(FloatVectorBase(0.7f, -0.3f, 0.0f, 1.0f)), 0, 0, 0, 0, "new gate");

    // Control from the process input (mode 1), fixed outputs.
    MakeSwitch();
    Set(gate().mControlSourceMode, Gate::ProcessInput);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    ExpectLanes(Run(FloatVectorBase(0.0f, -0.0001f, nan, 0.5f)), 1.0f, -1.0f, -1.0f, 1.0f,
                "0 is at the threshold, NaN fails it");
    Set(gate().mThreshold, 2550);
    // 2550 becomes 0.255. Lane 0 lies exactly on it and counts as above, so the converted
    // threshold must not end up even slightly over the float 0.255; lane 1 is just under it and
    // gives -1.
    ExpectLanes(Run(FloatVectorBase(0.255f, 0.2549f, 1.0f, -1.0f)), 1.0f, -1.0f, 1.0f, -1.0f, "threshold 25.50 %");

    // Control from "Control Source" (mode 0), one value per lane; an unresolved source is 0.
    Set(gate().mThreshold, 0);
    Set(gate().mControlSourceMode, Gate::ControlSource);
    // An input of -5 would choose the below side in every lane if it were read, so the 1.0 shows
    // that the control was 0, which is at the threshold.
    ExpectLanes(Run(FloatVectorBase(-5.0f)), 1.0f, 1.0f, 1.0f, 1.0f, "Off: control 0");
    // The lanes fall on different sides of threshold 0. Negative zero compares equal to 0, so lane
    // 2 is at the threshold and goes above.
    second.mValue = FloatVectorBase(-0.2f, 0.2f, -0.0f, -1.0f);
    gate().mControlSource.SetValue(ParameterValue(KitMemberId(1)), Object::InternalImmediate);
    ExpectLanes(Run(FloatVectorBase(5.0f)), -1.0f, 1.0f, 1.0f, -1.0f, "the source, not the input");
    DetachedSource(gate().mControlSource);
    ExpectLanes(Run(FloatVectorBase(-5.0f)), 1.0f, 1.0f, 1.0f, 1.0f, "a source that resolves to nothing: 0");

    // Output modes: Source Value reads its source (0 when Off), Process Input Value the input.
    struct Output
    {
        int mBelowMode;
        int mAboveMode;
        float mLane0;
        float mLane1;
    };
    second.mValue = FloatVectorBase(0.4f);
    gate().mBelow.mSource.SetValue(ParameterValue(KitMemberId(1)), Object::InternalImmediate);
    Set(gate().mControlSourceMode, Gate::ProcessInput);
    // Against threshold 0, lanes 0 and 2 are below and lanes 1 and 3 above, so one run shows both
    // output modes of a row.
    const FloatVectorBase input(-0.6f, 0.9f, -0.6f, 0.9f);
    // Only the below side has a source, with 0.4 in every lane. The above source is still Off,
    // which is why Source Value gives 0.0 in the second row.
    const Output outputs[] = {
        {Gate::SourceValue, Gate::ProcessInputValue, 0.4f, 0.9f},
        {Gate::ProcessInputValue, Gate::SourceValue, -0.6f, 0.0f},
        {Gate::FixedValue, Gate::ProcessInputValue, -1.0f, 0.9f},
        {Gate::ProcessInputValue, Gate::FixedValue, -0.6f, 1.0f},
    };
    for (const Output& o : outputs)
    {
        Set(gate().mBelow.mMode, o.mBelowMode);
        Set(gate().mAbove.mMode, o.mAboveMode);
        ExpectLanes(Run(input), o.mLane0, o.mLane1, o.mLane0, o.mLane1, "modes");
    }
}

TEST_F(GateProcessTest, NoteOnOnlyDecidesByTheInputAtTheVoiceStart)
{
    MakeSwitch();
    Set(gate().mControlAtNoteOnOnly, 1);
    Set(gate().mControlSourceMode, Gate::ProcessInput);
    // The above side passes the input on, so the output tells apart the side that was chosen at
    // the start from the value, which must still be read on every tick.
    Set(gate().mAbove.mMode, Gate::ProcessInputValue);
    auto& block = NewBlock(storage);

    // The source changes between the two starts, so lane 0 captures 0.5 and lane 1 captures -0.5.
    // Starting lane 1 must leave the capture of lane 0 alone.
    source.mValue = FloatVectorBase(0.5f);
    processor->DoStartProcessing(&voices, block, 0);
    source.mValue = FloatVectorBase(-0.5f);
    processor->DoStartProcessing(&voices, block, 1);
    // The cast holds only while slot 0 is a gate, since the state at a position belongs to the
    // process type of that slot.
    auto* state = static_cast<ModulationProcessGateSubRateParams*>(block.mPositions[0].mState);
    ASSERT_NE(state, nullptr);
    EXPECT_FLOAT_EQ(state->mCapturedControl[0], 0.5f);
    EXPECT_FLOAT_EQ(state->mCapturedControl[1], -0.5f);

    // The input swings both ways; each lane keeps its side while the above value follows.
    for (float x : {-0.9f, 0.3f, -0.01f, 1.0f})
    {
        source.mValue = FloatVectorBase(x);
        // With x = -0.9 a fresh comparison would give -1 in lane 0; its captured 0.5 keeps it
        // above, so -0.9 itself comes out. With x = 1.0 lane 1 still gives -1.
        const FloatVectorBase out = Tick(block);
        EXPECT_FLOAT_EQ(out.GetLane(0), x) << "lane 0 started above: the input";
        EXPECT_FLOAT_EQ(out.GetLane(1), -1.0f) << "lane 1 started below: the fixed value";
    }
    // Off again: every evaluation compares afresh.
    Set(gate().mControlAtNoteOnOnly, 0);
    // Lane 0 still started at 0.5, but -0.9 now puts it below: with the switch off the capture has
    // no say.
    source.mValue = FloatVectorBase(-0.9f);
    ExpectLanes(Tick(block), -1.0f, -1.0f, -1.0f, -1.0f);
    source.mValue = FloatVectorBase(0.2f);
    ExpectLanes(Tick(block), 0.2f, 0.2f, 0.2f, 0.2f);
}

TEST_F(GateProcessTest, AnInfiniteControlIsANumberOnItsSideOfEveryThreshold)
{
    // +inf is not under any threshold: above; -inf is under every one: below; NaN fails the
    // comparison: below. So it goes for the control read on every evaluation and for the one
    // captured at a voice's start, and the capture stays a finite number.
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        const char* name;
        int threshold;
        float control;
        float expected;
        bool captured;
    };
    const Case cases[] = {
        {"+inf, highest threshold", 10000, inf, 1.0f, false},
        {"+inf, threshold 0", 0, inf, 1.0f, false},
        {"-inf, lowest threshold", -10000, -inf, -1.0f, false},
        {"NaN, lowest threshold", -10000, nan, -1.0f, false},
        {"+inf captured, highest threshold", 10000, inf, 1.0f, true},
        {"+inf captured, threshold 0", 0, inf, 1.0f, true},
        {"-inf captured, lowest threshold", -10000, -inf, -1.0f, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Runs for each case on the same gate; the threshold it sets to 0 is replaced by that of
        // the case right after.
        MakeSwitch();
        Set(gate().mThreshold, c.threshold);
        Set(gate().mControlSourceMode, Gate::ProcessInput);
        Set(gate().mControlAtNoteOnOnly, c.captured ? 1 : 0);
        if (!c.captured)
        {
            ExpectLanes(Run(FloatVectorBase(c.control)), c.expected, c.expected, c.expected, c.expected, c.name);
            continue;
        }
        // Each captured case starts its voice in a block requested for it, so the value checked is
        // the one captured by this start.
        auto& block = NewBlock(storage);
        source.mValue = FloatVectorBase(c.control);
        processor->DoStartProcessing(&voices, block, 0);
        auto* state = static_cast<ModulationProcessGateSubRateParams*>(block.mPositions[0].mState);
        ASSERT_NE(state, nullptr);
        EXPECT_TRUE(std::isfinite(state->mCapturedControl[0])) << state->mCapturedControl[0];
        // The input moves to the other side; the captured start still decides.
        source.mValue = FloatVectorBase(-c.control);
        // The input now has the opposite sign. For +inf captured it is -inf, which alone would
        // give -1, yet 1 is expected.
        EXPECT_FLOAT_EQ(Tick(block).GetLane(0), c.expected);
    }
}

// No voice is started here: the first processing of a block without gate state has to build the
// state and capture for the lanes in the mask.
TEST_F(GateProcessTest, ARebuiltStateCapturesOnlyTheEvaluatedLanes)
{
    MakeSwitch();
    Set(gate().mControlAtNoteOnOnly, 1);
    Set(gate().mControlSourceMode, Gate::ProcessInput);
    auto& block = NewBlock(storage);
    block.mActiveLanes = BoolVectorBase(true, false, true, false);
    source.mValue = FloatVectorBase(-0.25f, 0.75f, 0.5f, -0.5f);
    // Lanes 0 and 2 are in the mask and take -0.25 and 0.5. The 0.75 and -0.5 waiting in lanes 1
    // and 3 must not be captured.
    processor->ProcessSubRate(&voices, block, block.mActiveLanes);
    auto* state = static_cast<ModulationProcessGateSubRateParams*>(block.mPositions[0].mState);
    ASSERT_NE(state, nullptr);
    // The position notes the process type together with the state it built.
    EXPECT_EQ(block.mPositions[0].mRecordedType, static_cast<int>(ModulationProcessType::Gate));
    EXPECT_FLOAT_EQ(state->mCapturedControl[0], -0.25f);
    EXPECT_FLOAT_EQ(state->mCapturedControl[1], 0.0f) << "not in the mask: 0 until it starts";
    EXPECT_FLOAT_EQ(state->mCapturedControl[2], 0.5f);
    EXPECT_FLOAT_EQ(state->mCapturedControl[3], 0.0f);
    // Lanes 1 and 3 compare their captured 0 with threshold 0: above.
    ExpectLanes(block.mOutputs[0].mValue, -1.0f, 1.0f, 1.0f, 1.0f);
    // Later regular ticks capture nothing.
    source.mValue = FloatVectorBase(0.9f);
    // An input of 0.9 would show up in the captures if a regular tick wrote them; lane 0 keeps
    // -0.25 and lane 1 keeps 0.
    Tick(block);
    EXPECT_FLOAT_EQ(state->mCapturedControl[0], -0.25f);
    EXPECT_FLOAT_EQ(state->mCapturedControl[1], 0.0f);
}

// Has protoc read the serialized bytes with the .proto file, so the stored form is checked against
// the schema by field name and not just through the generated class. The check is an EXPECT
// because a fatal ASSERT cannot be used in a function that returns a value.
std::string DecodeGate(const VellProtocolMessage::ModulationProcessGate& message)
{
    std::string text;
    EXPECT_EQ(CoreTestSupport::DecodeWithProtoc(
                  "VellProtocolMessage.ModulationProcessGate",
                  "SubRate/Components/Modulator/ModulationProcessor/ModulationProcess/ModulationProcessGate.proto",
                  message.SerializeAsString(), text),
              0);
    return text;
}

TEST_F(GateProcessTest, StoresAndRecallsTheNestedThresholds)
{
    // Nearly every setting gets a value other than that of a new gate, and the two sides differ,
    // so a field that is lost or swapped between below and above shows after the recall.
    Gate& g = gate();
    g.mControlSource.SetValue(ParameterValue(KitMemberId(1)), Object::InternalImmediate);
    Set(g.mControlAtNoteOnOnly, 1);
    Set(g.mControlSourceMode, Gate::ProcessInput);
    Set(g.mThreshold, -2550);
    Set(g.mBelow.mMode, Gate::SourceValue);
    g.mBelow.mSource.SetValue(ParameterValue(KitMemberId(0)), Object::InternalImmediate);
    Set(g.mBelow.mFixedValue, 1234);
    Set(g.mAbove.mMode, Gate::ProcessInputValue);
    Set(g.mAbove.mFixedValue, -10000);

    VellProtocolMessage::ModulationProcessGate message;
    g.Store(message);
    EXPECT_TRUE(message.control_at_note_on_only());
    // The message holds percent, the parameter hundredths of it: -2550 is stored as -25.5 and 1234
    // as 12.34.
    EXPECT_FLOAT_EQ(message.control_threshold_signed_percent(), -25.5f);
    EXPECT_EQ(message.control_source_mode(), VellProtocolMessage::ModulationProcessGate::PROCESS_INPUT);
    EXPECT_EQ(message.below_threshold().mode(), VellProtocolMessage::ModulationProcessGate::Threshold::SOURCE_VALUE);
    EXPECT_FLOAT_EQ(message.below_threshold().value_signed_percent(), 12.34f);
    EXPECT_EQ(message.above_threshold().mode(),
              VellProtocolMessage::ModulationProcessGate::Threshold::PROCESS_INPUT_VALUE);
    EXPECT_FLOAT_EQ(message.above_threshold().value_signed_percent(), -100.0f);
    const std::string text = DecodeGate(message);
    SCOPED_TRACE(text);
    EXPECT_NE(text.find("control_at_note_on_only: true"), std::string::npos);
    // Matches protoc's text layout exactly, with two spaces of indentation and the mode printed
    // before the source.
    EXPECT_NE(text.find("below_threshold {\n  mode: SOURCE_VALUE\n  source {"), std::string::npos);
    EXPECT_NE(text.find("control_source_mode: PROCESS_INPUT"), std::string::npos);

    // Back into a second gate through the slot's stored form.
    VellProtocolMessage::ModulationProcess slotMessage;
    slot(0).Store(slotMessage);
    ASSERT_TRUE(slotMessage.has_gate());
    // The new slot is not given a type here; the recall must make it a gate from the stored
    // message alone.
    AddSlots(1);
    slot(1).Recall(slotMessage);
    ASSERT_EQ(slot(1).GetType(), ModulationProcessType::Gate);
    Gate& copy = process<Gate>(1);
    EXPECT_EQ(copy.mControlSource.GetSourceId(), KitMemberId(1));
    EXPECT_EQ(copy.mControlAtNoteOnOnly.GetRawValue(), 1);
    EXPECT_EQ(copy.mControlSourceMode.GetRawValue(), Gate::ProcessInput);
    EXPECT_EQ(copy.mThreshold.GetRawValue(), -2550);
    EXPECT_EQ(copy.mBelow.mMode.GetRawValue(), Gate::SourceValue);
    EXPECT_EQ(copy.mBelow.mSource.GetSourceId(), KitMemberId(0));
    EXPECT_EQ(copy.mBelow.mFixedValue.GetRawValue(), 1234);
    EXPECT_EQ(copy.mAbove.mMode.GetRawValue(), Gate::ProcessInputValue);
    EXPECT_EQ(copy.mAbove.mFixedValue.GetRawValue(), -10000);

    // Without above_threshold: Fixed Value, Off and 0; the below group stays as stored.
    message.clear_above_threshold();
    // The copy still holds Process Input Value and -10000 on its above side, so the zeros below
    // show that a missing group resets its parameters and does not leave them as they were.
    copy.Recall(message);
    EXPECT_EQ(copy.mAbove.mMode.GetRawValue(), Gate::FixedValue);
    EXPECT_EQ(copy.mAbove.mSource.GetSourceId(), 0);
    EXPECT_EQ(copy.mAbove.mFixedValue.GetRawValue(), 0);
    EXPECT_EQ(copy.mBelow.mFixedValue.GetRawValue(), 1234);

    // Hostile values: a mode outside the enum reads as its first value, percentages clip.
    message.mutable_below_threshold()->set_mode(
        static_cast<VellProtocolMessage::ModulationProcessGate::Threshold::Mode>(9));
    // Far below -100 %, so it must end at the lower limit of -10000 and not wrap around in the
    // conversion to an integer.
    message.mutable_below_threshold()->set_value_signed_percent(-1e9f);
    message.set_control_threshold_signed_percent(std::nanf(""));
    copy.Recall(message);
    EXPECT_EQ(copy.mBelow.mMode.GetRawValue(), Gate::FixedValue);
    EXPECT_EQ(copy.mBelow.mFixedValue.GetRawValue(), -10000);
    // For a NaN threshold no particular number is demanded, only one within the range of the
    // parameter.
    const int threshold = copy.mThreshold.GetRawValue();
    EXPECT_TRUE(threshold >= -10000 && threshold <= 10000) << threshold;
}
} // namespace
} // namespace Calliven::Testing
