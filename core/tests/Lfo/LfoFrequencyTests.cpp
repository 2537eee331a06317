// The LFO frequency descriptor: the speed offset, exponential modulation, its range and its
// control taper.
#include "ModulatorTestKit.h"

#include "SubRate/Components/Modulator/LFO/FrequencyParamDescriptor.h"
#include "SubRate/Modulation/Modulation.h"

#include <cmath>

namespace Calliven::Testing
{
namespace
{
/** A parameter on the shared descriptor, with routings from kit member 0. */
class FrequencyOwner : public ServerObject
{
public:
    FrequencyOwner() : ServerObject("Frequency Owner")
    {
        RegisterParameter(mFrequency, "Frequency", &FrequencyParamDescriptor::Instance, ParameterValue(2000), Enabled);
    }
    // The parameter is a member and is destroyed before the ServerObject base. Removing it from
    // the child list first keeps the base from reaching a dead object.
    ~FrequencyOwner() override { RemoveChildObject(0, GetNumChildObjects(), false); }
    IntParameter mFrequency{"Frequency"};
};

// Evaluates the descriptor on one parameter. Modulation comes from a scripted source whose four
// lanes a test sets directly.
class LfoFrequencyTest : public ModulatorKit
{
protected:
    LfoFrequencyTest() { root.AddChildObject(&owner); }

    void SetFrequency(int value) { owner.mFrequency.SetValue(ParameterValue(value), Object::InternalImmediate); }
    FloatVectorBase Evaluate(float offset) const
    {
        return FrequencyParamDescriptor::Instance.GetValueWithModulations(owner.mFrequency, &voices, offset);
    }
    // Adds one routing behind those already there and points it at kit member 0, the scripted
    // source. Intensity is in thousandths of an octave. A failed ASSERT leaves this helper but not
    // the test that called it.
    void AddRouting(int intensity)
    {
        const int index = owner.mFrequency.GetNumChildObjects();
        ASSERT_EQ(owner.mFrequency.CreateChildObjectsAt(index, 1, Object::InternalImmediate), 1);
        auto* routing = dynamic_cast<Modulation*>(owner.mFrequency.GetMutableChildObject(index));
        ASSERT_NE(routing, nullptr);
        routing->GetSourceSelector().SetValue(ParameterValue(KitMemberId(0)), Object::InternalImmediate);
        routing->GetIntensity().SetValue(ParameterValue(intensity), Object::InternalImmediate);
    }

    ScriptedSource& source = AddScriptedSource(0, {});
    FrequencyOwner owner;
};

// An offset of 0 returns the value exactly; 1 and -1 reach 32000 and 1 from any starting value. In
// between, the offset covers that fraction of the way on a logarithmic scale.
TEST_F(LfoFrequencyTest, SpeedOffsetMovesExponentiallyToTheEnds)
{
    const FrequencyParamDescriptor& d = FrequencyParamDescriptor::Instance;
    EXPECT_STREQ(d.GetName(), "LFO Frequency");
    EXPECT_EQ(d.GetMinValue(), 1);
    EXPECT_EQ(d.GetMaxValue(), 32000);
    EXPECT_EQ(d.GetMinValueForModulation(), -9966);
    EXPECT_EQ(d.GetMaxValueForModulation(), 5000);
    EXPECT_TRUE(d.CanModulate());

    for (const int value : {1, 80, 2000, 31999, 32000})
    {
        SetFrequency(value);
        for (int lane = 0; lane < 4; ++lane)
        {
            EXPECT_EQ(Evaluate(0.0f).GetLane(lane), static_cast<float>(value)) << value;
            EXPECT_NEAR(Evaluate(1.0f).GetLane(lane), 32000.0f, 0.01f) << value;
            EXPECT_NEAR(Evaluate(-1.0f).GetLane(lane), 1.0f, 1e-4f) << value;
        }
    }
    // Half way up from 2000 is the square root of 2000 * 32000, which is 8000. Half way down
    // towards 1 is the square root of 2000, about 44.7.
    SetFrequency(2000);
    EXPECT_NEAR(Evaluate(0.5f).GetLane(0), 8000.0f, 0.01f);
    EXPECT_NEAR(Evaluate(-0.5f).GetLane(0), std::exp(std::log(2000.0f) - 0.5f * std::log(2000.0f)), 0.01f);
    // Offsets beyond -1..1 and NaN must still end within the range. A NaN result would fail both
    // comparisons, so it cannot slip through.
    for (const float hostile : {2.0f, -7.0f, NAN})
    {
        const float f = Evaluate(hostile).GetLane(0);
        EXPECT_GE(f, 1.0f);
        EXPECT_LE(f, 32000.0f);
    }
}

// The frequency is multiplied by 2 to the power of source * intensity / 1000. With intensity 1000,
// source values 1, 0.5 and -1 give 4000, about 2828 and 1000. With offset 0.5 the value first
// becomes 8000 and is then doubled to 16000.
TEST_F(LfoFrequencyTest, ModulationActsInThousandthsOfAnOctaveAndStaysInRange)
{
    SetFrequency(2000);
    AddRouting(1000);
    source.mValue = FloatVectorBase(1.0f, 0.5f, 0.0f, -1.0f);
    const FloatVectorBase f = Evaluate(0.0f);
    EXPECT_NEAR(f.GetLane(0), 4000.0f, 0.1f) << "+1000 units double the frequency";
    EXPECT_NEAR(f.GetLane(1), 2000.0f * std::sqrt(2.0f), 0.1f);
    EXPECT_EQ(f.GetLane(2), 2000.0f) << "a lane without modulation keeps the value";
    EXPECT_NEAR(f.GetLane(3), 1000.0f, 0.05f);
    // Offset first, then the modulation on top.
    EXPECT_NEAR(Evaluate(0.5f).GetLane(0), 16000.0f, 1.0f);
    EXPECT_NEAR(Evaluate(1.0f).GetLane(0), 32000.0f, 0.01f) << "clamped to the maximum";

    // Doubling 30000 and halving 1 would both leave the range, so the result must be exactly the
    // limit on that side.
    SetFrequency(30000);
    source.mValue = FloatVectorBase(1.0f);
    EXPECT_EQ(Evaluate(0.0f).GetLane(0), 32000.0f);
    SetFrequency(1);
    source.mValue = FloatVectorBase(-1.0f);
    EXPECT_EQ(Evaluate(0.0f).GetLane(0), 1.0f);
}

// The taper gives the low frequencies more travel: 1 to 3000 fill the lower half of the control,
// 3000 to 32000 the upper half. Without a routing, the modulated position must equal the plain
// one.
TEST_F(LfoFrequencyTest, ControlPositionFollowsTheTaper)
{
    const FrequencyParamDescriptor& d = FrequencyParamDescriptor::Instance;
    const std::pair<int, float> points[] = {{1, 0.0f},    {80, 0.1f},   {400, 0.2f},  {1000, 0.3f},
                                            {2000, 0.4f}, {3000, 0.5f}, {4200, 0.6f}, {5700, 0.7f},
                                            {7500, 0.8f}, {9500, 0.9f}, {32000, 1.0f}};
    for (const auto& [value, position] : points)
    {
        SetFrequency(value);
        EXPECT_NEAR(d.TransformValueToControlPosition(ParameterValue(value)), position, 1e-5f) << value;
        EXPECT_NEAR(d.GetValueWithModulationsAsControlPosition(owner.mFrequency, &voices, 0), position, 1e-5f)
            << value;
    }
    SetFrequency(1000);
    AddRouting(1000); // doubled: 2000, the 0.4 point
    source.mValue = FloatVectorBase(1.0f);
    EXPECT_NEAR(d.GetValueWithModulationsAsControlPosition(owner.mFrequency, &voices, 2), 0.4f, 1e-4f);
}
} // namespace
} // namespace Calliven::Testing
