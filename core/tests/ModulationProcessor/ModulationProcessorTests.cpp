// The modulation processor: its object tree, the chain with bypass and type changes, voice
// starts, lane copies between blocks, the stored form (checked with protoc), undoable type
// changes, and recalls on the edit side while a started sub-rate thread evaluates the chain.
#include "ProcessorTestSupport.h"
#include "../Support/EngineThreadsForEdits.h"

#include "ProtocRunner.h"
#include "SubRate/Components/Modulator/Modulator.pb.h"
#include "../Support/WaitUntil.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <thread>

namespace Calliven::Testing
{
namespace
{
using Type = ModulationProcessType;

// Exercises a modulation processor whose slots form a chain: the source value enters slot 0, each
// slot that is not bypassed works on the result of the one before, and the last result lands in
// the block's output 0. The block also keeps, per slot position, the kind that last ran there and
// its state, which evaluation rebuilds when the kind differs. Most tests edit and evaluate on the
// test thread. The threaded ones post recalls to the edit thread while a tick handler evaluates
// the chain, and that handler must skip its work while the host is paused.
class ModulationProcessorTest : public ProcessorKit
{
protected:
    /** Posts the recall to the edit thread, as the engine runs recalls, and waits for it;
        false when the deadline passed first. */
    bool RecallOnEditThread(const VellProtocolMessage::ModulationProcessor& stored,
                            std::chrono::steady_clock::time_point deadline)
    {
        // The queued task can outlive this call when the deadline passes, so it shares ownership
        // of its own copy of the message and of the flag.
        auto message = std::make_shared<VellProtocolMessage::ModulationProcessor>(stored);
        auto done = std::make_shared<std::atomic<bool>>(false);
        bool queued = false;
        while (!queued && std::chrono::steady_clock::now() < deadline)
        {
            // Queueing can fail, so it is tried again until it succeeds or time runs out.
            queued = context.GetEditTransactionFifo()->AddWriteTransactionForObjectID(
                processor->GetObjectID(), [this, message, done] {
                    processor->Recall(*message);
                    // Set after Recall has returned, so a true flag means that the whole recall is
                    // finished.
                    done->store(true);
                });
            if (!queued)
                std::this_thread::yield();
        }
        while (!done->load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        // Reads the flag once more, so a recall that finished right at the deadline still counts
        // as done.
        return done->load();
    }
};

TEST_F(ModulationProcessorTest, DescribesItselfAndItsTree)
{
    EXPECT_STREQ(processor->GetName(), "Modulation Processor");
    EXPECT_EQ(processor->GetModulatorTypeName(), "Modulation Processor");
    EXPECT_EQ(processor->GetAbbreviatedModulatorTypeName(), "Mod Processor");
    EXPECT_EQ(processor->GetModulationSourceCategory(), ModulationSourceCategoryOther);
    EXPECT_EQ(processor->GetSubRateCost(), 1000);
    EXPECT_EQ(ModulationProcessor::kModulatorType, 9);
    EXPECT_EQ(ModulationProcessor::kNumOutputs, 1);
    // There is a single output, so index 1 must be refused.
    EXPECT_TRUE(processor->HasOutput(0));
    EXPECT_FALSE(processor->HasOutput(1));
    EXPECT_EQ(processor->GetOutputName(0), "");
    EXPECT_EQ(processor->GetStorageTypeName(), "ModulationProcessor");
    ASSERT_EQ(processor->GetNumChildObjects(), 2);
    EXPECT_STREQ(processor->GetMutableChildObject(0)->GetName(), "Source");
    EXPECT_STREQ(processor->GetMutableChildObject(1)->GetName(), "Processors");
    EXPECT_EQ(group().GetMaxNumObjects(), 5);
    EXPECT_EQ(group().GetChildStorageTypeName(), "ModulationProcess");

    // The group stops at its maximum of five and reports how many slots it holds.
    EXPECT_EQ(AddSlots(7), 5) << "at most five slots";
    // Slots are named after their index counted from zero, so the fifth is "4".
    EXPECT_STREQ(slot(4).GetName(), "4");
    ASSERT_EQ(slot(0).GetNumChildObjects(), 3);
    EXPECT_STREQ(slot(0).GetMutableChildObject(0)->GetName(), "Bypass");
    EXPECT_STREQ(slot(0).GetMutableChildObject(1)->GetName(), "Type");
    EXPECT_STREQ(slot(0).GetMutableChildObject(2)->GetName(), "Object");
    EXPECT_FALSE(slot(0).IsBypassed());
    EXPECT_EQ(slot(0).GetType(), Type::Off);
    // An Off slot still owns a process object, so a slot's object can be used without a special
    // case for Off.
    EXPECT_NE(dynamic_cast<ModulationProcessOff*>(slot(0).GetObject()), nullptr);
    EXPECT_EQ(slot(0).GetStorageTypeName(), "ModulationProcess");

    // The state block: one position per possible slot, all Off without state.
    auto& block = NewBlock(storage);
    for (const ModulationProcessPosition& position : block.mPositions)
    {
        EXPECT_EQ(position.mRecordedType, 0);
        EXPECT_EQ(position.mState, nullptr);
    }
    // Position 1 starts one whole position further on, so its alignment depends on the size of a
    // position as well as on the start of the block.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.mPositions[1].mBuffer) % 16, 0u);
}

TEST_F(ModulationProcessorTest, TypeDescriptorTextsAndStoredNumbers)
{
    const auto& d = sParamDescModulationProcessType;
    EXPECT_STREQ(d.GetName(), "Modulation Process Type");
    EXPECT_EQ(d.GetMinValue(), 0);
    EXPECT_EQ(d.GetMaxValue(), 7);
    EXPECT_FALSE(d.CanModulate());
    const char* texts[] = {"Off", "Gate", "Offset", "Scale", "Shape", "Smooth", "Sum", "Quantize"};
    // The stored numbers differ from the parameter values: Off is 0 as a parameter and 2 in
    // storage, Quantize 7 and 11. Both directions are checked, because a change in one alone would
    // make saved chains load as other kinds.
    const int stored[] = {2, 5, 6, 7, 8, 9, 10, 11};
    for (int t = 0; t < 8; ++t)
    {
        EXPECT_EQ(d.ConvertValueToText(ParameterValue(t)), texts[t]);
        EXPECT_EQ(d.ConvertValueToStorage(ParameterValue(t)).GetInt(), stored[t]);
        EXPECT_EQ(d.ConvertValueFromStorage(ParameterValue(stored[t])).GetInt(), t);
    }
    EXPECT_EQ(d.ConvertValueToText(ParameterValue(8)), "");
    EXPECT_EQ(d.ConvertValueToText(ParameterValue(-1)), "");
    EXPECT_EQ(d.ConvertValueToText(ParameterValue(99)), "");
    EXPECT_EQ(d.ConvertValueToText(ParameterValue(2.5f)), "Off") << "a value that is not an integer";
    // Numbers without a kind of their own, among them the gap at 3 and 4, are recalled as Off.
    for (int number : {0, 1, 3, 4, 12, -7, 99})
        EXPECT_EQ(d.ConvertValueFromStorage(ParameterValue(number)).GetInt(), 0) << number;

    AddSlots(1);
    for (int type : {8, 99, -3})
        EXPECT_NE(dynamic_cast<ModulationProcessOff*>(slot(0).CreateObjectOfType(static_cast<Type>(type))), nullptr)
            << type;
    // These processes are created outside the slot's own type change, so they carry no name and
    // belong to the caller, which deletes them in the loop.
    for (ModulationProcessBase* made : {slot(0).CreateObjectOfType(Type::Gate), slot(0).CreateObjectOfType(Type::Offset),
                                        slot(0).CreateObjectOfType(Type::Scale), slot(0).CreateObjectOfType(Type::Sum),
                                        slot(0).CreateObjectOfType(Type::Quantize)})
    {
        EXPECT_STREQ(made->GetName(), "");
        delete made;
    }
}

TEST_F(ModulationProcessorTest, WithoutSlotsOrAllBypassedTheSourcePasses)
{
    source.mValue = FloatVectorBase(0.3f);
    source.mValue.SetLane(1, -0.6f);
    // 1.5 lies outside -1..1 and has to come through unlimited.
    source.mValue.SetLane(3, 1.5f);
    auto& block = NewBlock(storage);
    // A value no tick produces, to show that the tick really writes the step vector.
    block.mOutputs[0].mSecondValue = FloatVectorBase(7.0f);
    ExpectLanes(Tick(block), 0.3f, -0.6f, 0.3f, 1.5f, "no slots");
    ExpectLanes(block.mOutputs[0].mSecondValue, 0, 0, 0, 0, "the step vector");
    EXPECT_TRUE(processor->IsValid(&voices));

    AddSlots(3);
    SetType(0, Type::Offset);
    SetType(1, Type::Quantize);
    SetType(2, Type::Sum);
    // A Level of -100 % would flip the signs, so a bypass that failed could not go unnoticed.
    process<ModulationProcessOffset>(0).mLevel.SetValue(ParameterValue(-10000), Object::InternalImmediate);
    for (int i = 0; i < 3; ++i)
        slot(i).GetBypassParameter().SetValue(ParameterValue(1), Object::InternalImmediate);
    ExpectLanes(Tick(block), 0.3f, -0.6f, 0.3f, 1.5f, "all bypassed");
    for (const ModulationProcessPosition& position : block.mPositions)
        EXPECT_EQ(position.mState, nullptr) << "a bypassed slot's state is not touched";

    // Quantize and Sum stay bypassed, so the source is inverted and nothing else happens to it.
    slot(0).GetBypassParameter().SetValue(ParameterValue(0), Object::InternalImmediate);
    ExpectLanes(Tick(block), -0.3f, 0.6f, -0.3f, -1.5f, "only the offset inverts");

    // "Source" Off: 0 in every lane and not valid; an id that resolves to nothing likewise.
    processor->GetSourceSelector().SetValue(ParameterValue(0), Object::InternalImmediate);
    ExpectLanes(Tick(block), 0, 0, 0, 0, "Off");
    // Validity follows the source: without one the processor still writes zeros but reports itself
    // as not valid.
    EXPECT_FALSE(processor->IsValid(&voices));
    DetachedSource(processor->GetSourceSelector());
    ExpectLanes(Tick(block), 0, 0, 0, 0, "an id without a source");
    EXPECT_FALSE(processor->IsValid(&voices));
}

TEST_F(ModulationProcessorTest, OffsetFeedsQuantizeAndASwapRebuildsBothPositions)
{
    source.mValue = FloatVectorBase(0.1f);
    AddSlots(2);
    // The order matters here: shifting before quantizing gives 0.5, and the swapped order below
    // gives 0.3 from the same source.
    SetType(0, Type::Offset);
    SetType(1, Type::Quantize);
    process<ModulationProcessOffset>(0).mOffset.SetValue(ParameterValue(3000), Object::InternalImmediate);
    auto& block = NewBlock(storage);
    // 0.1 + 0.3 = 0.4; 3 x 0.4 = 1.2 gives step 1 of 2.
    ExpectLanes(Tick(block), 0.5f, 0.5f, 0.5f, 0.5f, "offset, then quantize");
    // The recorded numbers are the type parameter's values, 2 for Offset and 7 for Quantize.
    EXPECT_EQ(block.mPositions[0].mRecordedType, 2);
    EXPECT_EQ(block.mPositions[1].mRecordedType, 7);
    // The state is built inside the position's own buffer, so it needs no memory of its own.
    EXPECT_EQ(static_cast<void*>(block.mPositions[0].mState), static_cast<void*>(block.mPositions[0].mBuffer));

    SetType(0, Type::Quantize);
    SetType(1, Type::Offset);
    // A type change makes a new process with default values, so the offset has to be set again.
    process<ModulationProcessOffset>(1).mOffset.SetValue(ParameterValue(3000), Object::InternalImmediate);
    EXPECT_EQ(block.mPositions[0].mRecordedType, 2) << "rebuilt by the next evaluation, not by the change";
    // 3 x 0.1 = 0.3 gives step 0; then + 0.3.
    ExpectLanes(Tick(block), 0.3f, 0.3f, 0.3f, 0.3f, "quantize on the unshifted source");
    EXPECT_EQ(block.mPositions[0].mRecordedType, 7);
    EXPECT_EQ(block.mPositions[1].mRecordedType, 2);

    // Removing the first slot moves the offset to position 0, whose recorded kind differs.
    group().DeleteChildObjects(0, 1, Object::InternalImmediate);
    EXPECT_STREQ(slot(0).GetName(), "0");
    ExpectLanes(Tick(block), 0.4f, 0.4f, 0.4f, 0.4f, "the offset alone");
    EXPECT_EQ(block.mPositions[0].mRecordedType, 2);
}

// A state survives as long as no other kind is evaluated at its position. What counts is the kind
// that last ran there, not how often the type parameter changed in between.
TEST_F(ModulationProcessorTest, StatefulKindRebuildsAfterAnotherKindRanAndKeepsItOtherwise)
{
    source.mValue = FloatVectorBase(0.8f);
    // In this slot type 5 builds the recording process, whose state can be inspected. Each
    // evaluation moves a lane's level halfway to the input, unless the lane has just been
    // initialised, in which case it takes the input at once.
    RecordingSlot& s = AddRecordingSlot();
    s.GetTypeParameter().SetValue(ParameterValue(5), Object::InternalImmediate);
    auto& block = NewBlock(storage);
    block.mActiveLanes = BoolVectorBase(true, true, false, false);
    processor->ProcessSubRate(&voices, block, block.mActiveLanes);
    auto* state = static_cast<RecordingState*>(block.mPositions[0].mState);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(block.mPositions[0].mRecordedType, 5);
    // Built and initialised for the active lanes only: lanes 2 and 3 start from 0.
    EXPECT_EQ(state->mInitialized[0], 1);
    EXPECT_EQ(state->mInitialized[2], 0);
    // Lanes 0 and 1 were initialised to 0.8; lanes 2 and 3 went halfway from 0 and stand at 0.4.
    ExpectLanes(block.mOutputs[0].mValue, 0.8f, 0.8f, 0.4f, 0.4f);

    // Back and forth before any evaluation: the old state stays.
    state->mLevel[0] = 0.2f;
    s.GetTypeParameter().SetValue(ParameterValue(2), Object::InternalImmediate);
    s.GetTypeParameter().SetValue(ParameterValue(5), Object::InternalImmediate);
    // Taken after the type changes and before the tick, so a rise can come only from the
    // evaluation.
    const int built = RecordingProcess::mBuilt.load();
    processor->ProcessSubRate(&voices, block, block.mActiveLanes);
    EXPECT_EQ(RecordingProcess::mBuilt.load(), built);
    EXPECT_FLOAT_EQ(state->mLevel[0], 0.5f) << "kept and advanced";

    // Offset evaluated once in between: the next Smooth evaluation rebuilds and initialises.
    s.GetTypeParameter().SetValue(ParameterValue(2), Object::InternalImmediate);
    // Running Offset records kind 2 at the position, which ends the life of the earlier state.
    processor->ProcessSubRate(&voices, block, block.mActiveLanes);
    EXPECT_EQ(block.mPositions[0].mRecordedType, 2);
    s.GetTypeParameter().SetValue(ParameterValue(5), Object::InternalImmediate);
    // A changed input separates the two outcomes: a fresh state takes -0.4 at once, a kept one
    // would stand halfway between 0.5 and -0.4, at 0.05.
    source.mValue = FloatVectorBase(-0.4f);
    processor->ProcessSubRate(&voices, block, block.mActiveLanes);
    EXPECT_EQ(RecordingProcess::mBuilt.load(), built + 1);
    EXPECT_EQ(block.mPositions[0].mRecordedType, 5);
    // Reading through the old pointer works because the new state is placed in the same buffer.
    EXPECT_EQ(state->mInitialized[0], 1) << "a fresh state";
    EXPECT_FLOAT_EQ(state->mLevel[0], -0.4f) << "initialised to the current input";
}

TEST_F(ModulationProcessorTest, StartOfLaneTwoInitialisesOnlyItButComputesAllLanes)
{
    RecordingSlot& s = AddRecordingSlot();
    s.GetTypeParameter().SetValue(ParameterValue(5), Object::InternalImmediate);
    // An Offset at its defaults passes values on, so the output still shows the levels of slot 0
    // while the chain has more than one slot to run.
    AddSlots(1);
    SetType(1, Type::Offset);
    source.mValue = FloatVectorBase(0.6f);
    auto& block = NewBlock(storage);
    // No lane is active, so nothing is initialised, yet the four levels still advance from 0 to
    // 0.3.
    processor->ProcessSubRate(&voices, block, BoolVectorBase());
    auto* state = static_cast<RecordingState*>(block.mPositions[0].mState);
    ASSERT_NE(state, nullptr);
    for (int lane = 0; lane < 4; ++lane)
        EXPECT_EQ(state->mInitialized[lane], 0);

    source.mValue = FloatVectorBase(1.0f);
    // A leftover that must be gone from all four lanes after the start, not just from the lane
    // that starts.
    block.mOutputs[0].mValue = FloatVectorBase(-9.0f);
    processor->DoStartProcessing(&voices, block, 2);
    // Bit 2 stands for lane 2; starting a voice marks its lane as active.
    EXPECT_EQ(block.mActiveLanes.GetBits(), 0b0100);
    EXPECT_EQ(state->mInitialized[0], 0);
    EXPECT_EQ(state->mInitialized[1], 0);
    EXPECT_EQ(state->mInitialized[2], 1);
    EXPECT_EQ(state->mInitialized[3], 0);
    // Lane 2 starts at the input; the other lanes advance one more step (0.3 to 0.65).
    ExpectLanes(block.mOutputs[0].mValue, 0.65f, 0.65f, 1.0f, 0.65f, "fresh outputs in every lane");
}

TEST_F(ModulationProcessorTest, LaneCopyOnlyBetweenStatesOfTheSameKind)
{
    RecordingSlot& s = AddRecordingSlot();
    s.GetTypeParameter().SetValue(ParameterValue(5), Object::InternalImmediate);
    // Each block needs its own storage, since the test copies lanes from one live block to the
    // other.
    KitBlockStorage storageA;
    KitBlockStorage storageB;
    auto& a = NewBlock(storageA);
    auto& b = NewBlock(storageB);
    source.mValue = FloatVectorBase(0.25f);
    // Lane 0 of block a starts at 0.25 and lane 1 of block b at 0.75, so a copied level can be
    // told from what was there.
    processor->DoStartProcessing(&voices, a, 0);
    source.mValue = FloatVectorBase(0.75f);
    processor->DoStartProcessing(&voices, b, 1);
    auto* stateA = static_cast<RecordingState*>(a.mPositions[0].mState);
    auto* stateB = static_cast<RecordingState*>(b.mPositions[0].mState);
    ASSERT_NE(stateA, nullptr);
    ASSERT_NE(stateB, nullptr);

    // The arguments are the target lane, the source lane and the source block.
    a.CopyLane(3, 1, b);
    EXPECT_FLOAT_EQ(stateA->mLevel[3], 0.75f) << "same kind: the level follows";
    EXPECT_EQ(stateA->mInitialized[3], 1);
    EXPECT_TRUE(a.mActiveLanes.GetLane(3));
    // Lanes are taken modulo four, for the process states as for the base part.
    a.CopyLane(4 + 2, 8 + 1, b);
    EXPECT_FLOAT_EQ(stateA->mLevel[2], 0.75f) << "lane 6 is lane 2, lane 9 is lane 1";
    EXPECT_EQ(stateA->mInitialized[2], 1);
    EXPECT_TRUE(a.mActiveLanes.GetLane(2));

    // Block b's position 0 now holds an Offset's state.
    s.GetTypeParameter().SetValue(ParameterValue(2), Object::InternalImmediate);
    // The type change alone leaves b's state as it was; this tick replaces it with an Offset's
    // state.
    processor->ProcessSubRate(&voices, b, BoolVectorBase(true));
    ASSERT_EQ(b.mPositions[0].mRecordedType, 2);
    // A copy by value, because the pointer keeps showing the live state.
    RecordingState before = *stateA;
    // Tried in both directions: neither may an Offset's state be read as a recording state, nor a
    // recording state be written over an Offset's.
    a.CopyLane(0, 1, b);
    b.CopyLane(1, 0, a);
    for (int lane = 0; lane < 4; ++lane)
    {
        EXPECT_FLOAT_EQ(stateA->mLevel[lane], before.mLevel[lane]) << lane;
        EXPECT_EQ(stateA->mInitialized[lane], before.mInitialized[lane]) << lane;
    }
    EXPECT_EQ(a.mPositions[0].mRecordedType, 5);
    EXPECT_EQ(b.mPositions[0].mRecordedType, 2);
    EXPECT_TRUE(a.mActiveLanes.GetLane(0)) << "the base part is still copied";
}

// --- stored form ---------------------------------------------------------------------------------

std::string DecodeProcessor(const std::string& bytes)
{
    // The checks here do not end the function, because the ones that do need a void return type;
    // after a failed decode the caller gets whatever text there is.
    std::string text;
    EXPECT_EQ(CoreTestSupport::DecodeWithProtoc(
                  "VellProtocolMessage.ModulationProcessor",
                  "SubRate/Components/Modulator/ModulationProcessor/ModulationProcessor.proto", bytes, text),
              0);
    return text;
}

TEST_F(ModulationProcessorTest, StoresEachSlotByItsType)
{
    // Slot 0 is left as Off to show that this kind is stored as well.
    AddSlots(3);
    SetType(1, Type::Quantize);
    process<ModulationProcessQuantize>(1).mSteps.SetValue(ParameterValue(5), Object::InternalImmediate);
    SetType(2, Type::Scale);
    slot(2).GetBypassParameter().SetValue(ParameterValue(1), Object::InternalImmediate);
    process<ModulationProcessScale>(2).mSource.SetValue(ParameterValue(KitMemberId(0)), Object::InternalImmediate);
    process<ModulationProcessScale>(2).mSourceAmount.SetValue(ParameterValue(-2550), Object::InternalImmediate);

    VellProtocolMessage::ModulationProcessor message;
    processor->Store(message);
    ASSERT_EQ(message.process_size(), 3);
    EXPECT_TRUE(message.process(0).has_off());
    // The member is empty but present. Its presence is what carries the type, since there is no
    // field for the type itself.
    EXPECT_EQ(message.process(0).off().ByteSizeLong(), 0u);
    const std::string text = DecodeProcessor(message.SerializeAsString());
    SCOPED_TRACE(text);
    // A bypass of false is the proto3 default and is left out of the text, so the message appears
    // empty; true is written out as a value.
    EXPECT_NE(text.find("process {\n  bypass {\n  }\n  off {\n  }\n}"), std::string::npos);
    EXPECT_NE(text.find("quantize {\n    steps: 5\n  }"), std::string::npos);
    EXPECT_NE(text.find("bypass {\n    value: true\n  }\n  scale {"), std::string::npos);
    EXPECT_NE(text.find("scale_source_amount_signed_percent: -25.5"), std::string::npos);
    EXPECT_EQ(text.find("modulation_list"), std::string::npos) << "bypass carries no routings";

    // The same bytes inside the modulator slot's message.
    VellProtocolMessage::Modulator modulator;
    *modulator.mutable_modulation_processor() = message;
    std::string slotText;
    ASSERT_EQ(CoreTestSupport::DecodeWithProtoc("VellProtocolMessage.Modulator",
                                                "SubRate/Components/Modulator/Modulator.proto",
                                                modulator.SerializeAsString(), slotText),
              0);
    EXPECT_NE(slotText.find("modulation_processor {\n  source {"), std::string::npos) << slotText;

    // And back, through a fresh processor.
    ModulationProcessor copy(&host, 1);
    host.AddChildObject(&copy);
    std::string bytes;
    ASSERT_TRUE(processor->WriteToBuffer(bytes));
    ASSERT_TRUE(copy.ReadFromBuffer(bytes));
    std::string again;
    ASSERT_TRUE(copy.WriteToBuffer(again));
    // Equal bytes mean that reading and writing again lost or changed nothing.
    EXPECT_EQ(again, bytes);
    EXPECT_EQ(copy.GetProcessors().GetSlot(2)->GetType(), Type::Scale);
    EXPECT_TRUE(copy.GetProcessors().GetSlot(2)->IsBypassed());
    // The copy is a local object, so it is taken out of the host's children before its scope ends.
    host.RemoveChildObject(host.GetIndexOfChildObject(&copy), 1, false);
}

TEST_F(ModulationProcessorTest, RecallBuildsSlotsFromMembers)
{
    VellProtocolMessage::ModulationProcessor message;
    message.mutable_source()->set_type(0);
    message.add_process()->mutable_scale();                      // type 3
    message.add_process();                                       // no member: Off
    message.add_process()->mutable_quantize()->set_steps(0);     // recalls 1
    message.add_process()->mutable_offset()->set_offset_signed_percent(50.0f); // Level 0
    auto* sum = message.add_process();
    // NaN has no defined place in the range, so the test asks further down only that the recalled
    // amount lies within it.
    sum->mutable_sum()->set_main_input_amount_signed_percent(std::nanf(""));
    sum->mutable_bypass()->set_value(true);
    message.add_process()->mutable_gate();  // the sixth: ignored
    message.add_process()->mutable_scale(); // the seventh: ignored

    root.mPauseForEdits = true;
    // The counter is compared with its earlier value, so reports from setting up do not matter.
    const int reportsBefore = host.mPauseReports.load();
    processor->Recall(message);
    EXPECT_GT(host.mPauseReports.load(), reportsBefore) << "the recall ran paused";
    ASSERT_EQ(group().GetNumChildObjects(), 5);
    EXPECT_EQ(slot(0).GetType(), Type::Scale);
    EXPECT_NE(dynamic_cast<ModulationProcessScale*>(slot(0).GetObject()), nullptr);
    EXPECT_EQ(slot(1).GetType(), Type::Off);
    EXPECT_EQ(process<ModulationProcessQuantize>(2).mSteps.GetRawValue(), 1);
    EXPECT_EQ(process<ModulationProcessOffset>(3).mLevel.GetRawValue(), 0) << "the proto3 default, not 100 %";
    EXPECT_EQ(process<ModulationProcessOffset>(3).mOffset.GetRawValue(), 5000);
    EXPECT_TRUE(slot(4).IsBypassed());
    const int mainAmount = process<ModulationProcessSum>(4).mMainInputAmount.GetRawValue();
    EXPECT_TRUE(mainAmount >= -10000 && mainAmount <= 10000) << mainAmount;
    // An empty scale member recalls its amounts as 0, while a newly created Scale starts at 100 %.
    EXPECT_EQ(process<ModulationProcessScale>(0).mMainInputAmount.GetRawValue(), 0);

    // Values: Level 0 and Offset 50 % give 0.5 whatever the input.
    source.mValue = FloatVectorBase(-0.9f);
    auto& block = NewBlock(storage);
    // Bypasses Scale, Quantize and Sum. Off and the Offset remain, and the Offset gives -0.9 x 0 +
    // 0.5 = 0.5.
    for (int i : {0, 2, 4})
        slot(i).GetBypassParameter().SetValue(ParameterValue(1), Object::InternalImmediate);
    ExpectLanes(Tick(block), 0.5f, 0.5f, 0.5f, 0.5f);

    // Fewer entries delete slots from the end; an empty message leaves none.
    message.mutable_process()->DeleteSubrange(2, 5);
    processor->Recall(message);
    ASSERT_EQ(group().GetNumChildObjects(), 2);
    EXPECT_EQ(slot(0).GetType(), Type::Scale);
    processor->Recall(VellProtocolMessage::ModulationProcessor());
    EXPECT_EQ(group().GetNumChildObjects(), 0);
    EXPECT_EQ(processor->GetSourceSelector().GetSourceId(), 0);
}

TEST_F(ModulationProcessorTest, UserTypeChangeIsUndoable)
{
    AddSlots(1);
    SetType(0, Type::Quantize);
    // 9 differs from the default of 2, so after the undo it proves that the process's values came
    // back along with its type.
    process<ModulationProcessQuantize>(0).mSteps.SetValue(ParameterValue(9), Object::InternalImmediate);
    root.mUndoManager.BeginNewTransaction("Type");
    // UserAction is what sets this change apart from the other type changes in these tests, and it
    // is the one that undo takes back.
    slot(0).GetTypeParameter().SetValue(ParameterValue(static_cast<int>(Type::Offset)), Object::UserAction);
    EXPECT_EQ(slot(0).GetType(), Type::Offset);
    EXPECT_EQ(process<ModulationProcessOffset>(0).mLevel.GetRawValue(), 10000);
    // The change must not leave the slot paused, or its evaluation would stay off.
    EXPECT_EQ(slot(0).GetSubratePauseCount(), 0);
    ASSERT_TRUE(root.mUndoManager.Undo());
    EXPECT_EQ(slot(0).GetType(), Type::Quantize);
    EXPECT_EQ(process<ModulationProcessQuantize>(0).mSteps.GetRawValue(), 9);
}

// --- threads -------------------------------------------------------------------------------------

TEST_F(ModulationProcessorTest, RecallsChangeTheChainWhileTheSubrateThreadEvaluatesIt)
{
    root.mPauseForEdits = true;
    // Not sounding: no activation round trips to the sub-rate thread, so the recalls go fast.
    root.mSounding = false;
    // Different values per lane, none beyond 1 in size, which the range check in the handler
    // relies on.
    source.mScript = AllLanes({0.9f, -0.3f, 0.45f, -1.0f});
    // The fixed seed produces the same series of chains in each run.
    std::mt19937 random(41);
    // Stored chains of 0..5 slots of every kind the processor builds, bypassed now and then.
    auto makeMessage = [&random] {
        VellProtocolMessage::ModulationProcessor message;
        message.mutable_source()->set_type(ConvertModuluationSourceIdToStorage(KitMemberId(0)));
        // Gives 0 to 5 slots, so recalls both add and delete slots, down to an empty chain.
        const int n = static_cast<int>(random() % 6);
        for (int i = 0; i < n; ++i)
        {
            auto* p = message.add_process();
            p->mutable_bypass()->set_value(random() % 5 == 0);
            // The sixth outcome sets no member and so gives an Off slot. Step counts run from 0 to
            // 32, where 0 is recalled as 1. Inputs up to 1 stay small: Offset makes at most 0.5 +
            // 0.2 = 0.7, Scale and Sum shrink the value because their source amounts are unset and
            // count as 0, and Quantize ends at 1.
            switch (random() % 6)
            {
            case 0: p->mutable_offset()->set_level_signed_percent(-50.0f); p->mutable_offset()->set_offset_signed_percent(20.0f); break;
            case 1: p->mutable_scale()->set_main_input_amount_signed_percent(80.0f); break;
            case 2: p->mutable_sum()->set_main_input_amount_signed_percent(60.0f); p->mutable_sum()->mutable_sum_source()->set_type(ConvertModuluationSourceIdToStorage(KitMemberId(0))); break;
            case 3: p->mutable_quantize()->set_steps(static_cast<int>(random() % 33)); break;
            case 4: p->mutable_smooth(); break;
            default: break;
            }
        }
        return message;
    };

    auto& block = NewBlock(storage);
    // Written by the tick handler on its own thread and read here, hence atomic. Nothing else is
    // published through them, so relaxed order is enough.
    std::atomic<int> evaluations{0};
    std::atomic<int> skipped{0};
    std::atomic<bool> outOfRange{false};
    context.SetSubrateTickHandler([&] {
        // The voice engine evaluates nothing of a slot whose processing is paused.
        if (host.IsPaused())
        {
            skipped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        source.Advance();
        // One evaluation in 64, the first included, goes through a voice start, so initialising
        // lanes is tried against changing chains too.
        if ((evaluations.load(std::memory_order_relaxed) & 63) == 0)
            processor->DoStartProcessing(&voices, block, evaluations.load(std::memory_order_relaxed) & 3);
        else
            processor->ProcessSubRate(&voices, block, BoolVectorBase(true));
        // Every chain here stays within -2..2; NaN fails the comparison too.
        if (!(block.mOutputs[0].mValue.GetAbs() <= FloatVectorBase(2.0f)).AreAllTrue())
            outOfRange.store(true, std::memory_order_relaxed);
        evaluations.fetch_add(1, std::memory_order_relaxed);
    });
    StartThreadsForEdits(context);
    // One limit for the whole run, stretched by the build's time factor; a stuck recall ends the
    // loop instead of hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60 * PELVANA_TEST_TIME_FACTOR);
    // Recalls run on the edit thread, as the engine runs them: the selectors' cache requests
    // (edit tasks) and the deletion of replaced processes never overlap.
    int recalls = 0;
    for (; recalls < 1000 && std::chrono::steady_clock::now() < deadline; ++recalls)
        if (!RecallOnEditThread(makeMessage(), deadline))
            break;
    // Read while the threads still run, so it covers the time in which recalls took place.
    const int evaluated = evaluations.load();
    // The threads stop before the handler is removed, and both happen before the locals that the
    // handler refers to go out of scope.
    StopThreadsForEdits(context);
    context.SetSubrateTickHandler(nullptr);
    // Fewer means that the deadline was reached or a recall did not finish.
    EXPECT_EQ(recalls, 1000);
    EXPECT_GT(evaluated, 0) << "the chain ran on the sub-rate thread";
    EXPECT_GT(skipped.load(), 0) << "recalls paused it";
    // Pauses did happen, as the skipped ticks show, so a count of 0 means that none was left open.
    EXPECT_EQ(host.mReportedPauses.load(), 0);
    EXPECT_FALSE(outOfRange.load());
}

TEST_F(ModulationProcessorTest, TheSubrateThreadSeesOnlyWholeRecalledChains)
{
    root.mPauseForEdits = true;
    root.mSounding = false;
    // A constant source makes the output depend on the chain alone, so each value can be traced to
    // one chain.
    source.mValue = FloatVectorBase(0.9f);
    const auto sourceType = ConvertModuluationSourceIdToStorage(KitMemberId(0));
    // Two chains whose half-recalled forms (a slot of the new kind with its defaults, a
    // slot appended as Off) give other values than either chain.
    VellProtocolMessage::ModulationProcessor first;
    first.mutable_source()->set_type(sourceType);
    // First chain: 0.9 x -0.5 + 0.2 = -0.25; with four steps 5 x 0.25 = 1.25 gives step 1, so the
    // output is -0.25.
    auto* offset = first.add_process()->mutable_offset();
    offset->set_level_signed_percent(-50.0f);
    offset->set_offset_signed_percent(20.0f);
    first.add_process()->mutable_quantize()->set_steps(4);
    VellProtocolMessage::ModulationProcessor second;
    second.mutable_source()->set_type(sourceType);
    // Second chain: 6 x 0.9 = 5.4 is limited to step 5 of 5, so 1.0; then 1.0 x 0.3 - 0.1 = 0.2,
    // and Scale at 50 % gives 0.1. Caught halfway, with the Offset still at its defaults and no
    // Scale yet, it would give 1.0.
    second.add_process()->mutable_quantize()->set_steps(5);
    offset = second.add_process()->mutable_offset();
    offset->set_level_signed_percent(30.0f);
    offset->set_offset_signed_percent(-10.0f);
    second.add_process()->mutable_scale()->set_main_input_amount_signed_percent(50.0f);

    auto& block = NewBlock(storage);
    processor->Recall(first);
    // Both references come from the real evaluation, since the handler compares without a
    // tolerance and a constant typed in might differ in the last bit.
    const float firstValue = Tick(block).GetLane(0);
    processor->Recall(second);
    const float secondValue = Tick(block).GetLane(0);
    // These two end the test at once on failure, because the counting below means nothing with
    // wrong references.
    ASSERT_FLOAT_EQ(firstValue, -0.25f);
    ASSERT_FLOAT_EQ(secondValue, 0.1f);

    std::atomic<int> sawFirst{0};
    std::atomic<int> sawSecond{0};
    std::atomic<int> sawOther{0};
    context.SetSubrateTickHandler([&] {
        // Without this check the handler would see the chain in the middle of a recall, which the
        // pause is there to hide.
        if (host.IsPaused())
            return;
        processor->ProcessSubRate(&voices, block, BoolVectorBase(true));
        const FloatVectorBase out = block.mOutputs[0].mValue;
        // The four lanes must agree; a mix of both chains' values counts as something else.
        if ((out == FloatVectorBase(firstValue)).AreAllTrue())
            sawFirst.fetch_add(1, std::memory_order_relaxed);
        else if ((out == FloatVectorBase(secondValue)).AreAllTrue())
            sawSecond.fetch_add(1, std::memory_order_relaxed);
        else
            sawOther.fetch_add(1, std::memory_order_relaxed);
    });
    StartThreadsForEdits(context);
    const auto deadline = std::chrono::steady_clock::now() + Calliven::Testing::PatientWaitLimit();
    int recalls = 0;
    // Alternating the chains makes each recall change kinds and the number of slots. The loop
    // needs no time check of its own, since a recall that misses the deadline returns false.
    for (; recalls < 100; ++recalls)
        if (!RecallOnEditThread(recalls % 2 == 0 ? first : second, deadline))
            break;
    // Let the last chain run a few ticks.
    const int seen = sawFirst.load() + sawSecond.load();
    while (sawFirst.load() + sawSecond.load() < seen + 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    StopThreadsForEdits(context);
    context.SetSubrateTickHandler(nullptr);
    EXPECT_EQ(recalls, 100);
    // Both chains must have been seen, otherwise a count of 0 for other values would prove
    // nothing.
    EXPECT_GT(sawFirst.load(), 0);
    EXPECT_GT(sawSecond.load(), 0);
    EXPECT_EQ(sawOther.load(), 0) << "a chain was evaluated half recalled";
    EXPECT_EQ(host.mReportedPauses.load(), 0);
}

TEST_F(ModulationProcessorTest, TicksAllocateNothing)
{
    AddSlots(5);
    // The four kinds that need no recording slot, with Offset once more to fill all five
    // positions.
    const Type types[] = {Type::Offset, Type::Scale, Type::Sum, Type::Quantize, Type::Offset};
    for (int i = 0; i < 5; ++i)
        SetType(i, types[i]);
    // Real sources for Scale and Sum make the ticks read them too, instead of passing over an Off
    // selector.
    process<ModulationProcessScale>(1).mSource.SetValue(ParameterValue(KitMemberId(0)), Object::InternalImmediate);
    process<ModulationProcessSum>(2).mSource.SetValue(ParameterValue(KitMemberId(0)), Object::InternalImmediate);
    // Resolved once on the edit side, as the engine does before sounding.
    processor->GetSourceSelector().UpdateSource();
    process<ModulationProcessScale>(1).mSource.UpdateSource();
    process<ModulationProcessSum>(2).mSource.UpdateSource();
    auto& block = NewBlock(storage);
    // Ticks run on the sub-rate thread, where an allocation could block for an unknown time.
    EXPECT_EQ(CountAllocationsOfTicks(block, 10000), 0u);
    // The last position has recorded Offset, so the counted ticks went through the whole chain.
    EXPECT_EQ(block.mPositions[4].mRecordedType, 2);
}
} // namespace
} // namespace Calliven::Testing
