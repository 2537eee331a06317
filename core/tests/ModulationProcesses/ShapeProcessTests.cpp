// The shape process: its parameters and mode descriptor, both curves over a table of inputs,
// and the stored form with the sign-inverted original amount.
#include "ProcessorTestSupport.h"

#include "SubRate/Components/Modulator/ModulationProcessor/ModulationProcess/ModulationProcessShape.h"

#include <cmath>

namespace Calliven::Testing
{
namespace
{
// Exercises the shape process in slot 0 of a processor, both directly and through the processor's
// chain. The tests write raw parameter values, then compare the calculated lanes or the fields of
// a stored message with tables worked out by hand. Stored messages are recalled into the same
// process, so its parameters are first moved away from the expected values. The last checks go
// through the slot to show that it hands storing on to its process.
class ShapeProcessTest : public ProcessorKit
{
protected:
    ShapeProcessTest()
    {
        // The slot has to exist before its type can be set, and shape() relies on slot 0 already
        // holding a Shape process.
        AddSlots(1);
        SetType(0, ModulationProcessType::Shape);
    }
    ModulationProcessShape& shape() { return process<ModulationProcessShape>(0); }
    // Takes the raw amount in hundredths of a percent, so 2500 is 25 % and 10000 is the full bend,
    // s = 1 in the curve formulas below.
    void Set(int amount, int mode)
    {
        shape().mShape.SetValue(ParameterValue(amount), Object::InternalImmediate);
        shape().mMode.SetValue(ParameterValue(mode), Object::InternalImmediate);
    }
};

constexpr int kSymmetric = ModulationProcessShape::Symmetric;
constexpr int kAsymmetric = ModulationProcessShape::Asymmetric;

TEST_F(ShapeProcessTest, ParametersAndModeDescriptor)
{
    ModulationProcessShape& p = shape();
    ASSERT_EQ(p.GetNumChildObjects(), 2);
    EXPECT_STREQ(p.GetMutableChildObject(0)->GetName(), "Shape");
    EXPECT_STREQ(p.GetMutableChildObject(1)->GetName(), "Mode");
    EXPECT_EQ(p.mShape.GetRawValue(), 0);
    EXPECT_EQ(p.mMode.GetRawValue(), kSymmetric);
    EXPECT_EQ(p.mShape.GetMinValue().GetInt(), -10000);
    EXPECT_EQ(p.mShape.GetMaxValue().GetInt(), 10000);
    EXPECT_FALSE(p.mShape.CanModulateValue());
    EXPECT_FALSE(p.UsesVoiceModulationSource());

    const auto& d = sParamDescShapeMode;
    EXPECT_STREQ(d.GetName(), "Modulation Process Shape Mode");
    EXPECT_EQ(d.GetMinValue(), 0);
    EXPECT_EQ(d.GetMaxValue(), 1);
    EXPECT_FALSE(d.CanModulate());
    EXPECT_EQ(d.ConvertValueToText(ParameterValue(0)), "Symmetric");
    EXPECT_EQ(d.ConvertValueToText(ParameterValue(1)), "Asymmetric");
    EXPECT_EQ(d.ConvertValueToText(ParameterValue(2)), "");
    EXPECT_EQ(d.ConvertValueToText(ParameterValue(0.5f)), "Symmetric") << "a value that is not an integer";
    // Stored values outside the enum fall back to 0 and are not clipped to the nearest end: 99
    // would otherwise become 1, Asymmetric.
    for (int stored : {2, -1, 99})
        EXPECT_EQ(d.ConvertValueFromStorage(ParameterValue(stored)).GetInt(), 0) << stored;
    EXPECT_EQ(d.ConvertValueFromStorage(ParameterValue(1)).GetInt(), 1);
}

TEST_F(ShapeProcessTest, CurvesKeepTheEndsAndBendBetween)
{
    struct Case
    {
        int mMode;
        int mShape;
        float mInput;
        float mExpected;
    };
    // The factor s is mShape / 10000. For shape 5000 and input 0.2, Symmetric gives 0.2 + 0.5 *
    // 0.2 * 0.8 = 0.28. For shape 10000 and input -0.5, Asymmetric gives -0.5 + 0.5 * 0.75 =
    // -0.125.
    const Case cases[] = {
        // Shape 0 passes the input in both modes.
        {kSymmetric, 0, 0.37f, 0.37f},
        {kSymmetric, 0, -0.81f, -0.81f},
        {kAsymmetric, 0, 0.37f, 0.37f},
        {kAsymmetric, 0, -0.81f, -0.81f},
        // Symmetric: x + s x (1 - |x|), odd, the ends and 0 fixed.
        {kSymmetric, 10000, 0.5f, 0.75f},
        {kSymmetric, 10000, -0.5f, -0.75f},
        {kSymmetric, 10000, 1.0f, 1.0f},
        {kSymmetric, 10000, -1.0f, -1.0f},
        {kSymmetric, 10000, 0.0f, 0.0f},
        {kSymmetric, -10000, 0.5f, 0.25f},
        {kSymmetric, -10000, -0.5f, -0.25f},
        {kSymmetric, 5000, 0.2f, 0.28f},
        // Inputs beyond the range are not limited.
        {kSymmetric, 10000, 2.0f, 0.0f},
        // Asymmetric: x + (s / 2)(1 - x^2): 0 moves to s / 2, the ends stay.
        {kAsymmetric, 10000, 0.0f, 0.5f},
        {kAsymmetric, -10000, 0.0f, -0.5f},
        {kAsymmetric, 10000, 1.0f, 1.0f},
        {kAsymmetric, 10000, -1.0f, -1.0f},
        {kAsymmetric, -10000, 1.0f, 1.0f},
        {kAsymmetric, -10000, -1.0f, -1.0f},
        {kAsymmetric, 10000, 0.5f, 0.875f},
        {kAsymmetric, 10000, -0.5f, -0.125f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "mode " << c.mMode << " shape " << c.mShape << " x " << c.mInput);
        Set(c.mShape, c.mMode);
        // The single input fills all four lanes, and the null third argument means the curve has
        // to come from the parameters and the input alone.
        const FloatVectorBase out =
            shape().Calculate(FloatVectorBase(c.mInput), &voices, nullptr, BoolVectorBase(true));
        for (int lane = 0; lane < 4; ++lane)
            EXPECT_NEAR(out.GetLane(lane), c.mExpected, 1e-6f);
    }

    // Through the chain, four different lanes at once.
    Set(10000, kSymmetric);
    // The direct calls above use equal lanes, so they could not show a lane mix-up; here the four
    // expected outputs all differ.
    source.mValue = FloatVectorBase(0.5f, -0.5f, 1.0f, 0.0f);
    auto& block = NewBlock(storage);
    ExpectLanes(Tick(block), 0.75f, -0.75f, 1.0f, 0.0f);
}

TEST_F(ShapeProcessTest, StoresTheOriginalAmountWithTheSymmetricSignInverted)
{
    struct Case
    {
        int mMode;
        int mShape;
        float mStored;
        float mOriginal;
        VellProtocolMessage::ModulationProcessShape::Mode mStoredMode;
    };
    // The stored percentage is the raw amount / 100, and only Symmetric negates the original
    // amount: -7525 is stored as -75.25 with the original 75.25, while Asymmetric keeps -100 in
    // both fields.
    const Case cases[] = {
        {kSymmetric, 2500, 25.0f, -25.0f, VellProtocolMessage::ModulationProcessShape::SYMMETRIC},
        {kAsymmetric, 2500, 25.0f, 25.0f, VellProtocolMessage::ModulationProcessShape::ASYMMETRIC},
        {kSymmetric, -7525, -75.25f, 75.25f, VellProtocolMessage::ModulationProcessShape::SYMMETRIC},
        {kAsymmetric, -10000, -100.0f, -100.0f, VellProtocolMessage::ModulationProcessShape::ASYMMETRIC},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "mode " << c.mMode << " shape " << c.mShape);
        Set(c.mShape, c.mMode);
        VellProtocolMessage::ModulationProcessShape message;
        shape().Store(message);
        EXPECT_EQ(message.mode(), c.mStoredMode);
        ASSERT_TRUE(message.has_shape_signed_percent());
        EXPECT_FLOAT_EQ(message.shape_signed_percent().value(), c.mStored);
        EXPECT_FALSE(message.shape_signed_percent().has_modulation_list()) << "the value only";
        EXPECT_FLOAT_EQ(message.original_shape_signed_percent(), c.mOriginal);

        // Back through a fresh process; then from the original amount alone.
        Set(0, 1 - c.mMode);
        // Amount 0 and the opposite mode were set just before, so a Recall that skipped either
        // parameter would fail here.
        shape().Recall(message);
        EXPECT_EQ(shape().mShape.GetRawValue(), c.mShape);
        EXPECT_EQ(shape().mMode.GetRawValue(), c.mMode);
        // With the newer field gone, Recall has to use the original amount. The mode stays in the
        // message because it decides whether the sign is turned back.
        message.clear_shape_signed_percent();
        // Wipes the result of the first Recall, which would otherwise satisfy the next two checks
        // by itself.
        Set(0, 1 - c.mMode);
        shape().Recall(message);
        EXPECT_EQ(shape().mShape.GetRawValue(), c.mShape) << "the original amount gives the same curve";
    }

    // Only mode SYMMETRIC and the original 25.0: "Shape" -2500.
    VellProtocolMessage::ModulationProcessShape legacy;
    legacy.set_mode(VellProtocolMessage::ModulationProcessShape::SYMMETRIC);
    legacy.set_original_shape_signed_percent(25.0f);
    shape().Recall(legacy);
    EXPECT_EQ(shape().mShape.GetRawValue(), -2500);

    // A present amount wins over the original one; values are clipped; a mode outside the
    // enum reads as Symmetric.
    VellProtocolMessage::ModulationProcessShape both;
    both.set_mode(static_cast<VellProtocolMessage::ModulationProcessShape::Mode>(7));
    both.set_original_shape_signed_percent(10.0f);
    // 500 % clips to 100 %, raw 10000. The original 10.0 would have given -1000 in Symmetric, so
    // the result shows which field was used.
    both.mutable_shape_signed_percent()->set_value(500.0f);
    shape().Recall(both);
    EXPECT_EQ(shape().mMode.GetRawValue(), kSymmetric);
    EXPECT_EQ(shape().mShape.GetRawValue(), 10000);
    // An empty message resets both parameters to their defaults; the 10000 recalled just before
    // must not survive.
    shape().Recall(VellProtocolMessage::ModulationProcessShape());
    EXPECT_EQ(shape().mShape.GetRawValue(), 0);
    EXPECT_EQ(shape().mMode.GetRawValue(), kSymmetric);

    // The slot stores the process into its shape member.
    VellProtocolMessage::ModulationProcess slotMessage;
    Set(2500, kSymmetric);
    // The negated -25 below shows that the slot's Store reaches the shape process's own
    // conversion.
    slot(0).Store(slotMessage);
    ASSERT_TRUE(slotMessage.has_shape());
    EXPECT_FLOAT_EQ(slotMessage.shape().original_shape_signed_percent(), -25.0f);
}
} // namespace
} // namespace Calliven::Testing
