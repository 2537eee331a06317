// The number generator: the random sequence, value and random modes, triggers in lane order,
// enablement, the stored form and hostile buffers, and ticks on a started sub-rate thread
// while parameters change.
#include "ModulatorTestKit.h"

#include "SubRate/Components/Modulator/NumberGenerator/NumberGenerator.h"
#include "Util/ControlRateMath.h"

#include <cmath>
#include <memory>
#include <random>
#include <string>

namespace Calliven::Testing
{
namespace
{
// This is 1 / 2^31, which scales a signed 32-bit number to the range -1 to 1.
constexpr float kTwoToMinus31 = 4.6566128730773926e-10f;

// Holds one generator whose trigger watches member 0. Tests run it in value mode, where the output
// copies the Value parameter, or in random mode, where triggers draw numbers; the per-lane state
// lives in a block that the test passes to each call.
class NumberGeneratorTest : public ModulatorKit
{
protected:
    NumberGeneratorTest()
    {
        root.AddChildObject(generator.get());
        // A new trigger's source is Off and would never fire at a tick, so the scripted source is
        // selected for every test.
        trigger().GetSourceSelector().SetValue(ParameterValue(KitMemberId(0)), Object::InternalImmediate);
    }

    ModulatorTrigger& trigger() { return *generator->GetTrigger(); }
    // The block is built in the fixture's own storage, so a test should call this once and keep
    // the reference.
    NumberGeneratorSubRateParams& NewBlock() { return CreateBlock<NumberGeneratorSubRateParams>(*generator, storage); }

    // Members are initialized in the order of declaration, so the source is registered before the
    // generator exists and before the constructor body selects it.
    ScriptedSource& source = AddScriptedSource(0, {});
    std::unique_ptr<NumberGenerator> generator = std::make_unique<NumberGenerator>(&root);
    KitBlockStorage storage;
};

TEST(NumberGeneratorSequence, FromStateZeroAndAtTheEnds)
{
    std::uint32_t state = 0;
    const float first = NumberGenerator::DrawRandomNumber(state);
    // The expected states are exact, since stored sounds would play a different sequence if the
    // generator step changed.
    EXPECT_EQ(state, 907633515u);
    EXPECT_EQ(first, static_cast<float>(907633515) * kTwoToMinus31);
    EXPECT_NEAR(first, 0.42265f, 1e-5f);
    const float second = NumberGenerator::DrawRandomNumber(state);
    // This state lies above 2^31 and is read as a signed number: 2641306770 - 4294967296 =
    // -1653660526, which scales to about -0.77005.
    EXPECT_EQ(state, 2641306770u);
    EXPECT_NEAR(second, -0.77005f, 1e-5f);

    struct Case
    {
        std::uint32_t mState;
        float mNumber;
    };
    // Both ends can be reached. 2147483647 has no exact float and rounds up to 2^31, giving 1.0;
    // 2147483584 lies halfway between two floats and also rounds up, while 2147483583 rounds down
    // to 2^31 - 128, giving 0.99999994. 0xFFFFFFFF is -1 as a signed number.
    const Case cases[] = {{0x80000000u, -1.0f}, {2147483647u, 1.0f}, {2147483584u, 1.0f},
                          {2147483583u, 0.99999994f}, {0u, 0.0f}, {0xFFFFFFFFu, -kTwoToMinus31}};
    for (const Case& c : cases)
        EXPECT_EQ(ConvertRandomStateToBipolar(c.mState), c.mNumber) << c.mState;
}

TEST_F(NumberGeneratorTest, ValueModeFollowsValueInEveryLane)
{
    EXPECT_STREQ(generator->GetName(), "Number Generator");
    EXPECT_EQ(generator->GetModulatorTypeName(), "Number Generator");
    EXPECT_EQ(generator->GetAbbreviatedModulatorTypeName(), "Num Generator");
    EXPECT_EQ(generator->GetSubRateCost(), 1000);
    EXPECT_FALSE(trigger().HasTriggerAtNoteOnParameter());

    auto& block = NewBlock();
    // Value counts hundredths of a percent, so 2500 is 25 percent and the output is 0.25.
    generator->GetValueParameter().SetValue(ParameterValue(2500), Object::InternalImmediate);
    generator->DoStartProcessing(&voices, block, 1);
    EXPECT_FLOAT_EQ(block.mOutputs[0].mValue.GetLane(1), 0.25f) << "a start takes the current value";
    // A leftover step is planted so that the zero expected below proves the tick writes it.
    block.mOutputs[0].mSecondValue = FloatVectorBase(3.0f);

    generator->GetValueParameter().SetValue(ParameterValue(-10000), Object::InternalImmediate);
    source.mValue = FloatVectorBase(1.0f); // triggers are not consulted in value mode
    // Only lane 0 is active, yet the loop below expects the value in all four: value mode writes
    // the whole vector and ignores the mask.
    generator->ProcessSubRate(&voices, block, BoolVectorBase(true, false, false, false));
    for (int lane = 0; lane < 4; ++lane)
    {
        EXPECT_FLOAT_EQ(block.mOutputs[0].mValue.GetLane(lane), -1.0f);
        EXPECT_EQ(block.mOutputs[0].mSecondValue.GetLane(lane), 0.0f);
    }
    // Bit 1 is the lane started above.
    EXPECT_EQ(block.mTrigger.mFired.GetBits(), 0x2) << "only the start fired";
}

TEST_F(NumberGeneratorTest, SmoothedValueChangeReachesTheOutputFromTheNextTick)
{
    auto& block = NewBlock();
    for (int lane = 0; lane < 4; ++lane)
        generator->DoStartProcessing(&voices, block, lane);
    context.SetSubrateTickHandler([&] { generator->ProcessSubRate(&voices, block, block.mActiveLanes); });
    // One tick with the settled value 0 gives a known starting point before the change.
    RunTicks(1);
    EXPECT_EQ(block.mOutputs[0].mValue.GetSum(), 0.0f);

    // A smoothed change: the output moves at the next tick, in every lane, and arrives.
    generator->GetValueParameter().SetValue(ParameterValue(8000), Object::Internal);
    RunTicks(1);
    const FloatVectorBase first = block.mOutputs[0].mValue;
    for (int lane = 0; lane < 4; ++lane)
    {
        // After one tick the glide must have begun, and it must be the same in every lane, since
        // they share one parameter.
        EXPECT_GT(first.GetLane(lane), 0.0f);
        EXPECT_EQ(first.GetLane(lane), first.GetLane(0));
    }
    // At 750 ticks per second this is one second, enough for the glide to arrive at 0.8.
    RunTicks(750);
    EXPECT_FLOAT_EQ(block.mOutputs[0].mValue.GetLane(2), 0.8f);
    EXPECT_EQ(generator->GetValueParameter().GetRawValue(), 8000);
    // The handler captures this test's variables by reference, so it has to be removed before they
    // go out of scope.
    context.SetSubrateTickHandler(nullptr);
}

TEST_F(NumberGeneratorTest, TriggersInLanesOneAndThreeDrawInLaneOrder)
{
    generator->GetRandom().SetValue(ParameterValue(1), Object::InternalImmediate);
    trigger().GetThreshold().SetValue(ParameterValue(50), Object::InternalImmediate);
    // At step 1 lanes 1, 2 and 3 rise from 0 to 0.9 and cross the threshold of 0.5; lane 0 stays
    // at 0.
    source.mScript = {FloatVectorBase(0.0f), FloatVectorBase(0.0f, 0.9f, 0.9f, 0.9f)};
    auto& block = NewBlock();
    for (int lane = 0; lane < 4; ++lane)
        generator->DoStartProcessing(&voices, block, lane);
    // Starting the lanes sets their fired bits, so these are cleared to leave only what the tick
    // sets.
    block.mTrigger.mFired = BoolVectorBase();
    const FloatVectorBase before = block.mOutputs[0].mValue;
    // Starts may draw numbers too; a known state makes the next draws predictable.
    block.mRandomState = 0;

    source.Advance();
    // Lane 2 crosses too but is not active.
    generator->ProcessSubRate(&voices, block, BoolVectorBase(true, true, false, true));
    // Repeats the draws from the same state in ascending lane order: about 0.42265 for lane 1 and
    // -0.77005 for lane 3. A draw for lane 2 in between, or the reverse order, would give
    // different values.
    std::uint32_t expected = 0;
    const float lane1 = NumberGenerator::DrawRandomNumber(expected);
    const float lane3 = NumberGenerator::DrawRandomNumber(expected);
    EXPECT_EQ(block.mOutputs[0].mValue.GetLane(1), lane1);
    EXPECT_EQ(block.mOutputs[0].mValue.GetLane(3), lane3);
    EXPECT_EQ(block.mOutputs[0].mValue.GetLane(0), before.GetLane(0));
    EXPECT_EQ(block.mOutputs[0].mValue.GetLane(2), before.GetLane(2));
    // Equal states mean that exactly two numbers were drawn.
    EXPECT_EQ(block.mRandomState, expected);
    // 0xA is lanes 1 and 3; the inactive lane 2 gets no bit although its source crossed.
    EXPECT_EQ(block.mTrigger.mFired.GetBits(), 0xA);

    // Holding above the threshold draws nothing more.
    generator->ProcessSubRate(&voices, block, BoolVectorBase(true));
    EXPECT_EQ(block.mOutputs[0].mValue.GetLane(3), lane3);
    // Lane 2 is active in this tick, but its crossing from the tick before is not made up for, or
    // the state would have moved on.
    EXPECT_EQ(block.mRandomState, expected);
}

TEST_F(NumberGeneratorTest, RandomSwapsTheEnablementOfValueAndTrigger)
{
    // Exactly one of the two is enabled at a time: Value without Random, the trigger with it.
    EXPECT_TRUE(generator->GetValueParameter().IsEnabled());
    EXPECT_FALSE(trigger().IsEnabled());
    generator->GetRandom().SetValue(ParameterValue(1), Object::InternalImmediate);
    EXPECT_FALSE(generator->GetValueParameter().IsEnabled());
    EXPECT_TRUE(trigger().IsEnabled());
    generator->GetRandom().SetValue(ParameterValue(0), Object::InternalImmediate);
    EXPECT_TRUE(generator->GetValueParameter().IsEnabled());
    EXPECT_FALSE(trigger().IsEnabled());

    std::vector<std::string> names;
    for (int i = 0; i < generator->GetNumChildObjects(); ++i)
        names.emplace_back(generator->GetMutableChildObject(i)->GetName());
    // The order is checked as well as the names, because children can be reached by index.
    EXPECT_EQ(names, (std::vector<std::string>{"Trigger", "Value", "Random"}));
}

TEST_F(NumberGeneratorTest, StoreAndRecall)
{
    generator->GetValueParameter().SetValue(ParameterValue(-1234), Object::InternalImmediate);
    generator->GetRandom().SetValue(ParameterValue(1), Object::InternalImmediate);
    trigger().GetThreshold().SetValue(ParameterValue(-30), Object::InternalImmediate);
    std::string buffer;
    ASSERT_TRUE(generator->WriteToBuffer(buffer));
    VellProtocolMessage::NumberGenerator message;
    ASSERT_TRUE(message.ParseFromString(buffer));
    // The stored form is in percent, so the raw -1234 is written as -12.34.
    EXPECT_FLOAT_EQ(message.value_percent().value(), -12.34f);
    EXPECT_TRUE(message.random().value());
    // This kind's trigger has no note-on switch, so the field must not be written.
    EXPECT_FALSE(message.trigger().has_trigger_at_note_on());

    auto copy = std::make_unique<NumberGenerator>(&root);
    root.AddChildObject(copy.get());
    ASSERT_TRUE(copy->ReadFromBuffer(buffer));
    EXPECT_EQ(copy->GetValueParameter().GetRawValue(), -1234);
    EXPECT_TRUE(copy->IsRandom());
    EXPECT_EQ(copy->GetTrigger()->GetThreshold().GetRawValue(), -30);
    EXPECT_EQ(copy->GetTrigger()->GetSourceSelector().GetSourceId(), KitMemberId(0));
    EXPECT_FALSE(copy->GetValueParameter().IsEnabled()) << "a recalled Random updates the enablement";

    // Absent fields: value 0, random off, the default trigger.
    ASSERT_TRUE(copy->ReadFromBuffer(std::string()));
    EXPECT_EQ(copy->GetValueParameter().GetRawValue(), 0);
    EXPECT_FALSE(copy->IsRandom());
    EXPECT_TRUE(copy->GetValueParameter().IsEnabled());
    EXPECT_EQ(copy->GetTrigger()->GetEnable().GetRawValue(), 1);
    EXPECT_EQ(copy->GetTrigger()->GetSourceSelector().GetSourceId(), 0);
    // An absent threshold recalls as 0, not as the 50 of a new trigger.
    EXPECT_EQ(copy->GetTrigger()->GetThreshold().GetRawValue(), 0);
    // The unique_ptr owns the copy, so it leaves the root before going out of scope.
    root.RemoveChildObject(root.GetIndexOfChildObject(copy.get()), 1, false);
}

/** Every recalled setting lies inside its range. */
void ExpectSane(NumberGenerator& generator)
{
    // The limits are -100 and 100 percent in hundredths.
    const int value = generator.GetValueParameter().GetRawValue();
    EXPECT_GE(value, -10000);
    EXPECT_LE(value, 10000);
    const int random = generator.GetRandom().GetRawValue();
    EXPECT_TRUE(random == 0 || random == 1);
    ModulatorTrigger& trigger = *generator.GetTrigger();
    const int threshold = trigger.GetThreshold().GetRawValue();
    EXPECT_GE(threshold, -100);
    EXPECT_LE(threshold, 100);
    EXPECT_TRUE(std::isfinite(trigger.GetNormalizedThreshold()));
    // The selector's own descriptor decides whether the source is valid, so this holds for
    // whatever sources the kit has registered.
    EXPECT_TRUE(trigger.GetSourceSelector().GetParameterDescriptor()->IsValidValue(
        trigger.GetSourceSelector().GetValue()));
    // The enablement has to match the mode after every recall, including one that was refused.
    EXPECT_EQ(generator.GetValueParameter().IsEnabled(), random == 0);
}

TEST_F(NumberGeneratorTest, TruncatedAndMutatedBuffersRecallSanelyOrNotAtAll)
{
    // All settings differ from their defaults, so each is written and gives the truncation and
    // mutation something to damage.
    generator->GetValueParameter().SetValue(ParameterValue(4200), Object::InternalImmediate);
    generator->GetRandom().SetValue(ParameterValue(1), Object::InternalImmediate);
    trigger().GetThreshold().SetValue(ParameterValue(-70), Object::InternalImmediate);
    trigger().GetSourceSelector().SetValue(ParameterValue(KitMemberId(0) + 3), Object::InternalImmediate);
    std::string good;
    ASSERT_TRUE(generator->WriteToBuffer(good));
    std::string triggerBytes;
    {
        VellProtocolMessage::Trigger message;
        trigger().Store(message);
        triggerBytes = message.SerializeAsString();
    }

    auto victim = std::make_unique<NumberGenerator>(&root);
    root.AddChildObject(victim.get());
    int refused = 0;
    // Every proper prefix is tried. One that ends between two fields is itself a valid message
    // with the later fields absent, and length 0 is accepted, so only some are refused.
    for (std::size_t length = 0; length < good.size(); ++length)
    {
        if (!victim->ReadFromBuffer(good.substr(0, length)))
            ++refused;
        // Checked after a refusal too: a failed read must not leave the generator outside its
        // ranges.
        ExpectSane(*victim);
    }
    EXPECT_GT(refused, 0) << "some prefixes end inside a field";

    // A fixed seed keeps the mutations the same from run to run, so a failing round can be
    // repeated.
    std::mt19937 random(30);
    for (int round = 0; round < 10000; ++round)
    {
        // Even rounds damage the whole stored generator and odd rounds only a stored trigger,
        // which puts more of the mutations on the trigger's fields.
        const bool whole = (round & 1) == 0;
        std::string bytes = whole ? good : triggerBytes;
        MutateBytes(bytes, random);
        // The result is ignored because accepting and refusing are both allowed; only the state
        // afterwards counts. The victim is kept between rounds, so damage is also applied on top
        // of earlier recalls.
        if (whole)
            victim->ReadFromBuffer(bytes);
        else
        {
            // A stored trigger on its own, as a kind's Recall hands it over.
            VellProtocolMessage::Trigger message;
            if (message.ParseFromString(bytes))
                victim->GetTrigger()->Recall(message);
        }
        ExpectSane(*victim);
        // Stops at the first bad round instead of reporting thousands that follow from it.
        if (HasFailure())
            break;
    }
    root.RemoveChildObject(root.GetIndexOfChildObject(victim.get()), 1, false);
}

TEST_F(NumberGeneratorTest, TicksAllocateNothing)
{
    generator->GetRandom().SetValue(ParameterValue(1), Object::InternalImmediate);
    trigger().GetThreshold().SetValue(ParameterValue(0), Object::InternalImmediate);
    source.mScript = AllLanes({-0.5f, 0.5f});
    auto& block = NewBlock();
    // Resolve the source once on the edit side, as the engine does before sounding.
    trigger().GetSourceSelector().UpdateSource();
    for (int lane = 0; lane < 4; ++lane)
        generator->DoStartProcessing(&voices, block, lane);
    // Read after the setup, since building the block and the script may allocate.
    const std::uint64_t before = GetAllocationCount();
    for (int tick = 0; tick < 10000; ++tick)
    {
        // Even ticks give -0.5 and odd ticks 0.5, so the threshold of 0 is crossed upwards on
        // every odd tick and the drawing path is measured, not just the idle one.
        source.mStep.store(tick & 1, std::memory_order_relaxed);
        generator->ProcessSubRate(&voices, block, BoolVectorBase(true));
        if ((tick & 1023) == 0)
            generator->Retrigger(KitVoice(tick & 3, &voices), block, false);
        // Voice starts run on the same thread.
        if ((tick & 1023) == 512)
        {
            generator->DoStartProcessing(&voices, block, tick & 3);
            generator->StartProcessingWithReferenceVoice(KitVoice((tick >> 10) & 3, &voices), block, block, 0, 0);
        }
    }
    EXPECT_EQ(GetAllocationCount() - before, 0u);
    EXPECT_TRUE(block.mTrigger.mFired.AreAllTrue());
}

TEST_F(NumberGeneratorTest, StartedSubrateThreadTicksWhileParametersChange)
{
    auto& block = NewBlock();
    // These counters are written on the sub-rate thread and read on the test's thread, so they are
    // atomic; relaxed order is enough because no other data is published through them.
    std::atomic<int> ticks{0};
    std::atomic<int> draws{0};
    std::atomic<int> valueTicks{0};
    std::atomic<bool> editing{false}; // draws and value ticks count only while edits run
    std::atomic<bool> outOfRange{false};
    context.SetSubrateTickHandler([&] {
        // The first tick starts the lanes, so the block is used on the ticking thread from the
        // start and the test's thread never writes it meanwhile.
        if (ticks.load(std::memory_order_relaxed) == 0)
            for (int lane = 0; lane < 4; ++lane)
                generator->DoStartProcessing(&voices, block, lane);
        source.Advance();
        // The state and the mode are taken before the tick, so that a draw shows as a changed
        // state. An edit may switch the mode between this read and the tick, so the counts tell
        // only that both modes ran.
        const std::uint32_t state = block.mRandomState;
        const bool random = generator->IsRandom();
        generator->ProcessSubRate(&voices, block, block.mActiveLanes);
        // A retrigger of one lane per tick draws whenever random mode is on.
        const int tick = ticks.load(std::memory_order_relaxed);
        // The growing tick number serves as voice index, so successive retriggers go round the
        // four lanes.
        generator->Retrigger(KitVoice(tick, &voices), block, false);
        if (editing.load(std::memory_order_relaxed))
        {
            if (block.mRandomState != state)
                draws.fetch_add(1, std::memory_order_relaxed);
            if (!random)
                valueTicks.fetch_add(1, std::memory_order_relaxed);
        }
        // NaN fails the comparison too.
        if (!(block.mOutputs[0].mValue.GetAbs() <= FloatVectorBase(1.0f)).AreAllTrue())
            outOfRange.store(true, std::memory_order_relaxed);
        // Counted at the end, so the test for zero above holds in the first tick only.
        ticks.fetch_add(1, std::memory_order_relaxed);
    });
    source.mScript.clear();
    // Alternates between -0.8 and 0.8, so that thresholds between them are crossed again and
    // again.
    for (int i = 0; i < 1024; ++i)
        source.mScript.emplace_back((i & 1) ? 0.8f : -0.8f);

    // Edits begin once the lanes have started; draws and value ticks count only meanwhile.
    RunEditsWhileTicking(
        context, ticks,
        [&](int edit) {
            // Four kinds of edit take turns, so each setting changes while the others hold values
            // from earlier edits.
            switch (edit % 4)
            {
            // The remainder spreads the value over the full range of -10000 to 10000; edit 4, for
            // example, sets 148 - 10000 = -9852.
            case 0: generator->GetValueParameter().SetValue(ParameterValue((edit * 37) % 20001 - 10000), Object::InternalImmediate); break;
            // Edits 1, 5 and 9 give 0, 1 and 0, so the mode flips at each of these edits.
            case 1: generator->GetRandom().SetValue(ParameterValue((edit / 4) & 1), Object::InternalImmediate); break;
            case 2: trigger().GetThreshold().SetValue(ParameterValue(edit % 201 - 100), Object::InternalImmediate); break;
            // Edit 3 selects Off and edit 7 selects member 0, so the source disappears and returns
            // while ticks run.
            default: trigger().GetSourceSelector().SetValue(ParameterValue((edit & 4) ? KitMemberId(0) : 0), Object::InternalImmediate); break;
            }
        },
        &editing);
    // Both counts must be above zero; otherwise the range check could pass with one of the modes
    // never having run.
    EXPECT_GT(draws.load(), 0) << "random mode drew numbers on the running thread";
    EXPECT_GT(valueTicks.load(), 0) << "value mode ran on the running thread";
    EXPECT_FALSE(outOfRange.load());
}
} // namespace
} // namespace Calliven::Testing
