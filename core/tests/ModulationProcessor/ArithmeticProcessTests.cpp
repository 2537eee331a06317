// The offset, scale, sum and quantize processes: their parameters and descriptors, the value
// table of each kind, quantizing at the ends and beyond, and their stored fields.
#include "ProcessorTestSupport.h"

#include <cmath>
#include <limits>

namespace Calliven::Testing
{
namespace
{
// Puts one process kind after another into slot 0 and checks its parameters, its computed values
// and its stored form. Make changes the type of that one slot, so a reference from an earlier call
// must not be used after the next one. Run evaluates the process directly instead of through the
// processor's chain, with the same input in the four lanes and no state. Set writes raw parameter
// values, where 10000 stands for 100 % of a level or amount and a step count is taken as it is.
class ArithmeticProcessTest : public ProcessorKit
{
protected:
    /** Slot 0 of the given type, its process returned. */
    template <typename P>
    P& Make(ModulationProcessType type)
    {
        // Later calls in the same test find the slot already there and reuse it, so index 0 stays
        // the one under test.
        if (group().GetNumChildObjects() == 0)
            AddSlots(1);
        // The caller has to pass the type that belongs to P, since the process is fetched as a P
        // right after the change.
        SetType(0, type);
        return process<P>(0);
    }
    FloatVectorBase Run(const ModulationProcessBase& p, float x)
    {
        // These kinds get by without a state, hence the null pointer.
        return p.Calculate(FloatVectorBase(x), &voices, nullptr, BoolVectorBase(true));
    }
    static void Set(IntParameter& parameter, int value)
    {
        // InternalImmediate makes the new value visible to the Run that follows.
        parameter.SetValue(ParameterValue(value), Object::InternalImmediate);
    }
};

TEST_F(ArithmeticProcessTest, DescriptorsAndParameters)
{
    struct Case
    {
        const ParameterDescriptor* mDescriptor;
        const char* mName;
        int mMin;
        int mMax;
    };
    // Levels and offsets reach 200 % either way, amounts 100 %, both counted in hundredths of a
    // percent.
    const Case cases[] = {{&sParamDescOffsetLevel, "Modulation Process Offset Level", -20000, 20000},
                          {&sParamDescOffset, "Modulation Process Offset Offset", -20000, 20000},
                          {&sParamDescScaleAmount, "Modulation Process Scale Amount", -10000, 10000},
                          {&sParamDescSumAmount, "Modulation Process Sum Amount", -10000, 10000},
                          {&sParamDescNumSteps, "Modulation Process Quantize Steps", 1, 32}};
    for (const Case& c : cases)
    {
        EXPECT_STREQ(c.mDescriptor->GetName(), c.mName);
        EXPECT_EQ(c.mDescriptor->GetMinValue(), c.mMin);
        EXPECT_EQ(c.mDescriptor->GetMaxValue(), c.mMax);
        EXPECT_FALSE(c.mDescriptor->CanModulate()) << c.mName;
        // The step count is the one parameter here that is not smoothed.
        EXPECT_EQ(c.mDescriptor->ShouldSmooth(), c.mDescriptor != &sParamDescNumSteps) << c.mName;
    }
    // The text divides by 100 and keeps two decimals, while a step count is printed plainly.
    EXPECT_EQ(sParamDescOffsetLevel.ConvertValueToText(ParameterValue(-2550)), "-25.50");
    EXPECT_EQ(sParamDescNumSteps.ConvertValueToText(ParameterValue(7)), "7");
    // Storage holds percent as a float, so raw -2550 is stored as -25.5.
    EXPECT_FLOAT_EQ(sParamDescSumAmount.ConvertValueToStorage(ParameterValue(-2550)).GetFloat(), -25.5f);

    auto& scale = Make<ModulationProcessScale>(ModulationProcessType::Scale);
    ASSERT_EQ(scale.GetNumChildObjects(), 3);
    EXPECT_STREQ(scale.GetMutableChildObject(0)->GetName(), "Main Input Amount");
    EXPECT_STREQ(scale.GetMutableChildObject(1)->GetName(), "Scale Source");
    EXPECT_STREQ(scale.GetMutableChildObject(2)->GetName(), "Scale Source Amount");
    EXPECT_EQ(scale.mMainInputAmount.GetRawValue(), 10000);
    EXPECT_EQ(scale.mSourceAmount.GetRawValue(), 10000);
    EXPECT_EQ(scale.mSource.GetSourceId(), 0);
    EXPECT_EQ(scale.mSource.GetModulationContext(), static_cast<ModulationContext*>(&root));
    EXPECT_FALSE(scale.UsesVoiceModulationSource());
    scale.mSource.SetValue(ParameterValue(KitMemberId(0)), Object::InternalImmediate);
    EXPECT_FALSE(scale.UsesVoiceModulationSource());
    scale.mSource.SetValue(ParameterValue(313), Object::InternalImmediate);
    // Compares with the id the selector really holds after the change, so the check is right
    // whether or not it accepted 313.
    EXPECT_EQ(scale.UsesVoiceModulationSource(), scale.mSource.GetSourceId() == 313);
    // Tests both ends of two id ranges, 312 to 316 and 714 to 969; the next loop takes the
    // neighbours just outside and the Off id 0.
    for (ModulationSourceId id : {312, 316, 714, 969})
        EXPECT_TRUE(IsVoiceLevelModulationSourceId(id)) << id;
    for (ModulationSourceId id : {311, 317, 713, 970, 0})
        EXPECT_FALSE(IsVoiceLevelModulationSourceId(id)) << id;

    auto& sum = Make<ModulationProcessSum>(ModulationProcessType::Sum);
    EXPECT_STREQ(sum.GetMutableChildObject(1)->GetName(), "Sum Source");
    EXPECT_STREQ(sum.GetMutableChildObject(2)->GetName(), "Sum Source Amount");
    auto& offset = Make<ModulationProcessOffset>(ModulationProcessType::Offset);
    EXPECT_STREQ(offset.GetMutableChildObject(0)->GetName(), "Level");
    EXPECT_STREQ(offset.GetMutableChildObject(1)->GetName(), "Offset");
    EXPECT_EQ(offset.mLevel.GetRawValue(), 10000);
    EXPECT_FALSE(offset.UsesVoiceModulationSource());
    auto& quantize = Make<ModulationProcessQuantize>(ModulationProcessType::Quantize);
    EXPECT_STREQ(quantize.GetMutableChildObject(0)->GetName(), "Steps");
    EXPECT_EQ(quantize.mSteps.GetRawValue(), 2);
}

TEST_F(ArithmeticProcessTest, OffsetScaleAndSumValues)
{
    // The result is input x Level + Offset, with Level 100 % and Offset 0 as defaults.
    auto& offset = Make<ModulationProcessOffset>(ModulationProcessType::Offset);
    ExpectLanes(Run(offset, 0.37f), 0.37f, 0.37f, 0.37f, 0.37f, "defaults pass");
    Set(offset.mLevel, -10000);
    ExpectLanes(Run(offset, 0.37f), -0.37f, -0.37f, -0.37f, -0.37f, "Level -100 % inverts");
    Set(offset.mLevel, 0);
    Set(offset.mOffset, 5000);
    ExpectLanes(Run(offset, -0.8f), 0.5f, 0.5f, 0.5f, 0.5f, "Level 0, Offset 50 %");
    // 1.0 x 2.0 + 2.0 = 4.0, the largest result for an input of 1.
    Set(offset.mLevel, 20000);
    Set(offset.mOffset, 20000);
    ExpectLanes(Run(offset, 1.0f), 4.0f, 4.0f, 4.0f, 4.0f, "not limited");

    source.mValue = FloatVectorBase(1.0f);
    // Lane 3 gets its own source value, which shows that the source is applied lane by lane.
    source.mValue.SetLane(3, -0.5f);
    auto& scale = Make<ModulationProcessScale>(ModulationProcessType::Scale);
    ExpectLanes(Run(scale, 0.3f), 0.3f, 0.3f, 0.3f, 0.3f, "Scale defaults, source Off");
    // Scale multiplies the input by (main amount + source x source amount): 0.3 x (1 + 1) = 0.6,
    // and in lane 3 0.3 x (1 - 0.5) = 0.15.
    scale.mSource.SetValue(ParameterValue(KitMemberId(0)), Object::InternalImmediate);
    ExpectLanes(Run(scale, 0.3f), 0.6f, 0.6f, 0.6f, 0.15f, "source 1.0, both 100 %: doubled");
    Set(scale.mMainInputAmount, 0);
    // With the main amount at 0 the source alone sets the factor: 0.4 x (1 x -0.5) = -0.2, and in
    // lane 3 0.4 x (-0.5 x -0.5) = 0.1.
    Set(scale.mSourceAmount, -5000);
    ExpectLanes(Run(scale, 0.4f), -0.2f, -0.2f, -0.2f, 0.1f);
    DetachedSource(scale.mSource);
    ExpectLanes(Run(scale, 0.4f), 0, 0, 0, 0, "an unresolved source counts as 0");

    auto& sum = Make<ModulationProcessSum>(ModulationProcessType::Sum);
    ExpectLanes(Run(sum, -0.3f), -0.3f, -0.3f, -0.3f, -0.3f, "Sum defaults, source Off");
    sum.mSource.SetValue(ParameterValue(KitMemberId(0)), Object::InternalImmediate);
    Set(sum.mMainInputAmount, 0);
    Set(sum.mSourceAmount, 5000);
    ExpectLanes(Run(sum, 0.9f), 0.5f, 0.5f, 0.5f, -0.25f, "Main Input Amount 0: source x amount");
    // Sum adds the two products: 0.9 + 1 x 0.5 = 1.4, and in lane 3 0.9 - 0.5 x 0.5 = 0.65.
    Set(sum.mMainInputAmount, 10000);
    ExpectLanes(Run(sum, 0.9f), 1.4f, 1.4f, 1.4f, 0.65f, "not limited");
}

TEST_F(ArithmeticProcessTest, QuantizeSteps)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        int mSteps;
        float mInput;
        float mOutput;
    };
    // With n steps the index is the whole part of (n + 1) x |input|, limited to n, and the result
    // is index / n with the input's sign. For n = 2, 0.4 gives 1.2, index 1 and 0.5; 1.0 gives 3,
    // which is limited to 2 and so gives 1.0. NaN ends at the top step, with its sign bit choosing
    // the side.
    const Case cases[] = {
        {2, 0.2f, 0.0f},   {2, 0.4f, 0.5f},    {2, 0.7f, 1.0f},    {2, 1.0f, 1.0f},   {2, -0.4f, -0.5f},
        {2, -1.0f, -1.0f}, {1, 0.49f, 0.0f},   {1, 0.5f, 1.0f},    {1, 0.99f, 1.0f},  {1, -0.5f, -1.0f},
        {32, 2.0f, 1.0f},  {32, -2.0f, -1.0f}, {4, 0.5f, 0.5f},    {3, 0.25f, 1.0f / 3.0f},
        {2, 1e30f, 1.0f},  {2, -1e30f, -1.0f}, {2, nan, 1.0f},     {2, -nan, -1.0f},
        {2, std::numeric_limits<float>::infinity(), 1.0f},
    };
    auto& quantize = Make<ModulationProcessQuantize>(ModulationProcessType::Quantize);
    for (const Case& c : cases)
    {
        // The scalar function and the vector process must agree exactly, so both are held against
        // the same table without a tolerance.
        EXPECT_EQ(QuantizeToSteps(c.mInput, c.mSteps), c.mOutput) << c.mSteps << " steps, input " << c.mInput;
        Set(quantize.mSteps, c.mSteps);
        EXPECT_EQ(Run(quantize, c.mInput).GetLane(2), c.mOutput) << c.mSteps << " steps, input " << c.mInput;
    }
    // -0.0 compares equal to 0.0, so the table cannot tell them apart; the sign bit has to be read
    // separately.
    EXPECT_EQ(std::signbit(QuantizeToSteps(-0.1f, 2)), false) << "0 * (1/n) of step 0";
}

TEST_F(ArithmeticProcessTest, StoredFieldsAndClipping)
{
    auto& offset = Make<ModulationProcessOffset>(ModulationProcessType::Offset);
    Set(offset.mLevel, -2550);
    Set(offset.mOffset, 12345);
    VellProtocolMessage::ModulationProcessOffset stored;
    offset.Store(stored);
    EXPECT_FLOAT_EQ(stored.level_signed_percent(), -25.5f);
    EXPECT_FLOAT_EQ(stored.offset_signed_percent(), 123.45f);
    // Recall limits to the parameter's range: 1e9 % becomes 200 % and minus infinity becomes -200
    // %.
    stored.set_level_signed_percent(1e9f);
    stored.set_offset_signed_percent(-std::numeric_limits<float>::infinity());
    offset.Recall(stored);
    EXPECT_EQ(offset.mLevel.GetRawValue(), 20000);
    EXPECT_EQ(offset.mOffset.GetRawValue(), -20000);

    auto& quantize = Make<ModulationProcessQuantize>(ModulationProcessType::Quantize);
    VellProtocolMessage::ModulationProcessQuantize steps;
    // The pairs are stored and recalled step counts; the last one leaves 7 in the process for the
    // Store below.
    for (const auto& [storedSteps, recalled] : {std::pair{0, 1}, {-5, 1}, {33, 32}, {7, 7}})
    {
        steps.set_steps(storedSteps);
        quantize.Recall(steps);
        EXPECT_EQ(quantize.mSteps.GetRawValue(), recalled) << storedSteps;
    }
    quantize.Store(steps);
    EXPECT_EQ(steps.steps(), 7);

    auto& sum = Make<ModulationProcessSum>(ModulationProcessType::Sum);
    VellProtocolMessage::ModulationProcessSum message;
    message.set_main_input_amount_signed_percent(-40.0f);
    message.mutable_sum_source()->set_type(ConvertModuluationSourceIdToStorage(KitMemberId(0)));
    // 250 % lies beyond this amount's range and is recalled as 100 %.
    message.set_sum_source_amount_signed_percent(250.0f);
    sum.Recall(message);
    EXPECT_EQ(sum.mMainInputAmount.GetRawValue(), -4000);
    EXPECT_EQ(sum.mSource.GetSourceId(), KitMemberId(0));
    EXPECT_EQ(sum.mSourceAmount.GetRawValue(), 10000);
    // A separate message makes sure that the values read back come from Store; the amount appears
    // as limited, not as first received.
    VellProtocolMessage::ModulationProcessSum again;
    sum.Store(again);
    EXPECT_EQ(again.sum_source().type(), message.sum_source().type());
    EXPECT_FLOAT_EQ(again.sum_source_amount_signed_percent(), 100.0f);
    // Absent fields read as 0, so the source goes to Off and the amount to 0.
    sum.Recall(VellProtocolMessage::ModulationProcessSum());
    EXPECT_EQ(sum.mSource.GetSourceId(), 0);
    EXPECT_EQ(sum.mSourceAmount.GetRawValue(), 0);
}
} // namespace
} // namespace Calliven::Testing
