// Tests of the descriptor base: the linear, valid-list and taper mappings between control
// positions and values, the quantization steps for given slopes and their rounding, relative
// steps (fine, coarse by position, coarse by multiplier), valid values, listeners and the
// placeholder descriptor.
#include "Parameter/DummyParameterDescriptor.h"
#include "Parameter/ParameterTypeStorageConverter.h"
#include "Parameter/PiecewiseLinearParameterControlTaper.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace Calliven
{
namespace
{

// An integer descriptor over min..max with an optional taper, valid-value list, validity
// rule and coarse multiplier.
class RangeDescriptor : public ParameterDescriptor
{
public:
    // The bounds are stored unchecked, which lets the tests build reversed and single-value
    // ranges.
    RangeDescriptor(int minimum, int maximum) : ParameterDescriptor("Range"), mMin(minimum), mMax(maximum) {}

    int GetMinValue() const override { return mMin; }
    int GetMaxValue() const override { return mMax; }
    ParameterType GetParameterType() const override { return TypeNumericInt; }
    ParameterValue ConvertTextToValue(const std::string& text) const override { return ParameterValue(std::stoi(text)); }
    std::string ConvertValueToText(const ParameterValue& value) const override { return value.ToString(); }
    // Null, the default, leaves the descriptor on the linear mapping or the valid-value list.
    const ParameterControlTaper* GetControlTaper() const override { return mTaper; }
    int GetCoarseChangeMultiplier() const override { return mMultiplier; }
    // An empty rule accepts everything. The rule sees GetInt(), so a value of a non-integer kind
    // is judged as 0.
    bool IsValidValue(const ParameterValue& value) const override { return !mIsValid || mIsValid(value.GetInt()); }

    // Fills the list held by the base class. Once it has entries, positions select among them
    // rather than running evenly from minimum to maximum.
    void SetValidValueList(std::vector<int32_t> list) { mValidValueList = std::move(list); }
    // Gives the tests a way to send the change notification themselves.
    void NotifyChanged() const { Notify(&Listener::ParameterDescriptorChanged); }

    // Not owned: the taper has to stay alive as long as the descriptor is used. The tests declare
    // it first, so it is destroyed last.
    const ParameterControlTaper* mTaper = nullptr;
    int mMultiplier = 1;
    std::function<bool(int)> mIsValid;

private:
    int mMin;
    int mMax;
};

// Reads with the strict GetInt, so a transform that returned another kind would show up as 0.
int ValueAt(const ParameterDescriptor& descriptor, float position, bool quantize = false, float scale = 1.0f)
{
    return descriptor.TransformControlPositionToValue(position, quantize, scale).GetInt();
}

TEST(ParameterDescriptorTransformTests, LinearTableOverZeroTo127)
{
    const RangeDescriptor descriptor(0, 127);
    struct Case
    {
        float position;
        int value;
    };
    const Case cases[] = {{0.0f, 0}, {0.5f, 64}, {1.0f, 127}, {-3.0f, 0}, {7.0f, 127},
                          {std::numeric_limits<float>::quiet_NaN(), 0}, {0.999f, 127}, {0.0078f, 0}, {0.0079f, 1}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE("position " + std::to_string(c.position));
        EXPECT_EQ(ValueAt(descriptor, c.position), c.value);
        // h is the value change per 1/1001 of the control's travel, here 127 / 1001 = 0.13. Below
        // 1 there is nothing to round, so quantizing changes no result.
        EXPECT_EQ(ValueAt(descriptor, c.position, true), c.value); // h < 1: step 1
    }
    // The way back divides by 127, not 128, so that the maximum lands on exactly 1.0: 64 / 127 =
    // 0.503937. That position still maps to 64, because 0.503937 * 128 = 64.5.
    EXPECT_NEAR(descriptor.TransformValueToControlPosition(ParameterValue(64)), 0.503937f, 1e-6f);
    // Values outside the range are clipped before the division, which keeps the position within
    // 0..1.
    EXPECT_EQ(descriptor.TransformValueToControlPosition(ParameterValue(500)), 1.0f);
    EXPECT_EQ(descriptor.TransformValueToControlPosition(ParameterValue(-5)), 0.0f);
    EXPECT_EQ(descriptor.TransformValueToControlPosition(ParameterValue(64.0f)), 0.0f); // GetInt of a float: 0
}

TEST(ParameterDescriptorTransformTests, QuantizedTableOverZeroTo10000)
{
    const RangeDescriptor descriptor(0, 10000); // h = 10000 / 1001 = 9.99: step 10
    struct Case
    {
        float position;
        int plain;
        int quantized;
    };
    // Rounding is applied to the finished integer. Position 0.00123 gives 0.00123 * 10001 = 12.3,
    // so 12, then 10 at step 10. Position 0.00151 gives 15, a half, which goes up to 20.
    const Case cases[] = {
        {0.00123f, 12, 10}, {0.0f, 0, 0}, {1.0f, 10000, 10000}, {0.5f, 5000, 5000},
        {0.00151f, 15, 20}, {0.9996f, 9997, 10000}, {0.33333f, 3333, 3330},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE("position " + std::to_string(c.position));
        EXPECT_EQ(ValueAt(descriptor, c.position), c.plain);
        EXPECT_EQ(ValueAt(descriptor, c.position, true), c.quantized);
    }
    // Scale 0.05 brings h below 1: no rounding.
    EXPECT_EQ(ValueAt(descriptor, 0.00123f, true, 0.05f), 12);
    // Range 0..1000 at scale 1: h < 1.
    EXPECT_EQ(ValueAt(RangeDescriptor(0, 1000), 0.0123f, true), 12);
}

TEST(ParameterDescriptorTransformTests, StepForSlopeAndRounding)
{
    struct StepCase
    {
        float h;
        int64_t step;
    };
    // Without a taper list the step is the smallest of 1, 5, 10, 50, 100, 500 and so on that is
    // not below h: 7 gives 10, 10 stays 10 and 12 gives 50. NaN falls back to 1, which means no
    // rounding.
    const StepCase steps[] = {{0.5f, 1}, {1.0f, 1}, {1.5f, 5}, {5.0f, 5}, {7.0f, 10}, {9.99f, 10}, {10.0f, 10},
                              {12.0f, 50}, {50.0f, 50}, {51.0f, 100}, {100.0f, 100}, {499.0f, 500}, {std::numeric_limits<float>::quiet_NaN(), 1}};
    for (const auto& c : steps)
        EXPECT_EQ(ParameterDescriptor::GetQuantizationStepForSlope(c.h, nullptr), c.step) << "h " << c.h;
    // Huge slopes keep the step inside 64 bits.
    EXPECT_GT(ParameterDescriptor::GetQuantizationStepForSlope(1e30f, nullptr), 0);
    EXPECT_GT(ParameterDescriptor::GetQuantizationStepForSlope(std::numeric_limits<float>::infinity(), nullptr), 0);

    struct RoundCase
    {
        int64_t v;
        int64_t step;
        int64_t rounded;
    };
    // Halves go away from zero on both sides, so a control moves symmetrically around 0: 15
    // becomes 20 and -15 becomes -20. At step 5, 12 is nearer to 10 and 13 nearer to 15.
    const RoundCase rounding[] = {{12, 5, 10}, {13, 5, 15}, {-13, 5, -15}, {-12, 5, -10}, {15, 10, 20}, {-15, 10, -20}, {0, 5, 0}, {4, 10, 0}};
    for (const auto& c : rounding)
        EXPECT_EQ(ParameterDescriptor::RoundToStep(c.v, c.step), c.rounded) << c.v << " step " << c.step;

    // A taper's own steps replace the built-in rule. 9.99 takes 25, the first step that reaches
    // it; no step reaches 900, so the last one, 250, is used.
    PiecewiseLinearParameterControlTaper taper;
    taper.AddQuantizationStep(25);
    taper.AddQuantizationStep(250);
    EXPECT_EQ(ParameterDescriptor::GetQuantizationStepForSlope(9.99f, &taper), 25);
    EXPECT_EQ(ParameterDescriptor::GetQuantizationStepForSlope(900.0f, &taper), 250);
}

TEST(ParameterDescriptorTransformTests, QuantizedRoundingStaysInsideTheSegment)
{
    // 0..9997: h = 9.99, step 10; 9996 rounds to 10000, which is clamped to the maximum.
    const RangeDescriptor top(0, 9997);
    // 0.99985 * 9998 = 9996.5, so the plain value is 9996. The ends of a range need not be
    // multiples of the step, which is why rounding is followed by a clamp.
    EXPECT_EQ(ValueAt(top, 0.99985f), 9996);
    EXPECT_EQ(ValueAt(top, 0.99985f, true), 9997);
    const RangeDescriptor bottom(-9997, 0);
    // 0.00015 * 9998 = 1.5, one above the minimum: -9996. Rounding gives -10000, below the range,
    // and the clamp returns -9997.
    EXPECT_EQ(ValueAt(bottom, 0.00015f), -9996);
    EXPECT_EQ(ValueAt(bottom, 0.00015f, true), -9997);

    // -5000..5000 at scale 2: h = 19.98, step 50; negative values round halves away from zero.
    const RangeDescriptor centred(-5000, 5000);
    // The position picks an offset from the minimum: 0.51 * 10001 = 5100.5, and 5100 - 5000 = 100.
    // The sign matters to the rounding because it works on the final value, not on the offset.
    EXPECT_EQ(ValueAt(centred, 0.51f, true, 2.0f), 100);    // 100 stays
    EXPECT_EQ(ValueAt(centred, 0.4987f, true, 2.0f), 0);    // -13 -> 0
    EXPECT_EQ(ValueAt(centred, 0.4974f, true, 2.0f), -50);  // -26 -> -50
    EXPECT_EQ(ValueAt(centred, 0.0013f, true, 2.0f), -5000); // -4987 -> -5000
}

TEST(ParameterDescriptorTransformTests, DegenerateRanges)
{
    // With one value the span is 0, and the way back would divide by zero, so it answers 0.0 for
    // any value, inside the range or not.
    const RangeDescriptor single(42, 42);
    for (float position : {0.0f, 0.3f, 1.0f})
        EXPECT_EQ(ValueAt(single, position, true), 42);
    EXPECT_EQ(single.TransformValueToControlPosition(ParameterValue(42)), 0.0f);
    EXPECT_EQ(single.TransformValueToControlPosition(ParameterValue(7)), 0.0f);

    const RangeDescriptor full(INT_MIN, INT_MAX); // span + 1 wraps to 0
    // With a width of 0 each position yields the minimum, and the way back answers 0.0. This range
    // is accepted but cannot be controlled by position.
    EXPECT_EQ(ValueAt(full, 0.7f), INT_MIN);
    EXPECT_EQ(full.TransformValueToControlPosition(ParameterValue(0)), 0.0f);

    // One value fewer leaves the width at 2^32 - 1, which still fits 32 unsigned bits, so the
    // usual mapping applies again.
    const RangeDescriptor wide(INT_MIN, INT_MAX - 1);
    EXPECT_EQ(ValueAt(wide, 1.0f), INT_MAX - 1);
    EXPECT_EQ(ValueAt(wide, 0.5f, true), 0); // h = 4.29e6: step 5000000, 0 stays 0
    EXPECT_NEAR(wide.TransformValueToControlPosition(ParameterValue(0)), 0.5f, 1e-6f);
}

TEST(ParameterDescriptorTransformTests, ValidValueListMapping)
{
    RangeDescriptor descriptor(0, 100);
    // The list overrides the 0..100 bounds. Position times 5 entries, cut to an integer, is the
    // index: 0.19 * 5 = 0.95 picks entry 0 and 0.2 picks entry 1. Position 1.0 is held at the last
    // entry.
    descriptor.SetValidValueList({1, 2, 4, 8, 16});
    struct Case
    {
        float position;
        int value;
    };
    const Case cases[] = {{0.0f, 1}, {0.19f, 1}, {0.2f, 2}, {0.5f, 4}, {0.99f, 16}, {1.0f, 16}};
    // Scale 50 would make h = 100 / 1001 * 50 = 4.995 and the step 5, turning 4 into 5 and 16 into
    // 15. List entries come out unchanged, because a rounded one might not be in the list.
    for (const auto& c : cases)
        EXPECT_EQ(ValueAt(descriptor, c.position, true, 50.0f), c.value) << c.position;
    // The way back is index / (entries - 1): 4 is at index 2, and 2 / 4 = 0.5.
    EXPECT_EQ(descriptor.TransformValueToControlPosition(ParameterValue(4)), 0.5f);
    EXPECT_EQ(descriptor.TransformValueToControlPosition(ParameterValue(5)), 0.75f); // first entry not below 5 is 8
    EXPECT_EQ(descriptor.TransformValueToControlPosition(ParameterValue(100)), 1.0f);

    // One entry would make that divisor 0, so the position is 0.0.
    descriptor.SetValidValueList({9});
    EXPECT_EQ(ValueAt(descriptor, 0.8f), 9);
    EXPECT_EQ(descriptor.TransformValueToControlPosition(ParameterValue(9)), 0.0f);
}

TEST(ParameterDescriptorTransformTests, TaperPointsWithDetentsAndQuantization)
{
    PiecewiseLinearParameterControlTaper taper;
    taper.AddBreakPoint(0.0f, ParameterValue(0), 0.0f);
    // The third argument is the width of a flat zone centred on the point: 0.45..0.55 all gives
    // 50. The neighbouring segments shrink to make room, so 0..50 is spread over 0..0.45. Position
    // 0.25 is 0.25 / 0.45 = 0.556 of the way, about 27.8, and gives 28.
    taper.AddBreakPoint(0.5f, ParameterValue(50), 0.1f);
    taper.AddBreakPoint(1.0f, ParameterValue(100), 0.0f);
    RangeDescriptor descriptor(0, 100);
    descriptor.mTaper = &taper;
    EXPECT_EQ(ValueAt(descriptor, 0.25f), 28);
    EXPECT_EQ(ValueAt(descriptor, 0.5f), 50);
    EXPECT_EQ(ValueAt(descriptor, 0.75f), 72);
    // Half of the segment's values lies at half of its shortened travel: 25 / 50 * 0.45 = 0.225.
    EXPECT_NEAR(descriptor.TransformValueToControlPosition(ParameterValue(25)), 0.225f, 1e-6f);
    EXPECT_NEAR(descriptor.TransformValueToControlPosition(ParameterValue(175)), 1.0f, 1e-6f); // clamped first
    // The scale widens the detent zone with the quantization: at scale 2 it spans 0.4..0.6.
    EXPECT_EQ(ValueAt(descriptor, 0.41f, true, 2.0f), 50);
    EXPECT_EQ(ValueAt(descriptor, 0.59f, true, 2.0f), 50);
}

TEST(ParameterDescriptorTransformTests, TaperSegmentSlopeChoosesTheQuantizationStep)
{
    // Segment 0..2500 over positions 0..0.49: slope 5102, h = 5.1 at scale 1.
    PiecewiseLinearParameterControlTaper taper;
    taper.AddBreakPoint(0.0f, ParameterValue(0), 0.0f);
    // The 0.02 wide zone ends the first segment at 0.49, and the slope uses this shortened length:
    // 2500 / 0.49 = 5102.
    taper.AddBreakPoint(0.5f, ParameterValue(2500), 0.02f);
    taper.AddBreakPoint(1.0f, ParameterValue(5000), 0.0f);
    RangeDescriptor descriptor(0, 5000);
    descriptor.mTaper = &taper;
    // 0.25 * 5102 = 1275.5 gives 1276. The later results for this position round that integer:
    // 1280 at step 10 and 1275 at step 25.
    EXPECT_EQ(ValueAt(descriptor, 0.25f), 1276);
    EXPECT_EQ(ValueAt(descriptor, 0.25f, true), 1280); // 1-5-10 rule: step 10
    EXPECT_EQ(ValueAt(descriptor, 0.2f, true), 1020);
    EXPECT_EQ(ValueAt(descriptor, 0.495f, true), 2500); // a segment end: not rounded

    taper.AddQuantizationStep(25); // the taper's list decides: trunc(5.1) = 5 -> 25
    EXPECT_EQ(ValueAt(descriptor, 0.25f, true), 1275);
    EXPECT_EQ(ValueAt(descriptor, 0.2f, true), 1025);
}

TEST(ParameterDescriptorStepTests, RelativeSteps)
{
    // A fine step adds to the value directly. A coarse step on a range this large converts the
    // value to a position, moves that and converts back, so a full sweep takes the same number of
    // steps whatever the range.
    const RangeDescriptor wide(0, 299); // 300 values: coarse moves 1/250 of the control range
    EXPECT_EQ(wide.GetValueWithRelativeSteps(ParameterValue(100), 3, false), ParameterValue(103));
    EXPECT_EQ(wide.GetValueWithRelativeSteps(ParameterValue(100), -3, false), ParameterValue(97));
    const int coarse = wide.GetValueWithRelativeSteps(ParameterValue(100), 1, true).GetInt();
    // Rebuilds the position by hand, value over span plus one coarse step, to tie the result to
    // the public transform as well as to the literal 101.
    const float expectedPosition = 100.0f / 299.0f + 1.0f / 250.0f;
    EXPECT_EQ(coarse, wide.TransformControlPositionToValue(expectedPosition, true, 1.0f).GetInt());
    EXPECT_EQ(coarse, 101); // 0.338428 * 300 = 101.5
    // 25 steps move the position by 0.1: (0.334448 + 0.1) * 300 = 130.3, so 130.
    EXPECT_EQ(wide.GetValueWithRelativeSteps(ParameterValue(100), 25, true), ParameterValue(130));
    EXPECT_EQ(wide.GetValueWithRelativeSteps(ParameterValue(299), 5, true), ParameterValue(299)); // position clamped

    RangeDescriptor narrow(0, 248); // 249 values: steps times the multiplier
    EXPECT_EQ(narrow.GetValueWithRelativeSteps(ParameterValue(10), 2, true), ParameterValue(12));
    narrow.mMultiplier = 12;
    // 10 + 2 * 12 = 34.
    EXPECT_EQ(narrow.GetValueWithRelativeSteps(ParameterValue(10), 2, true), ParameterValue(34));
    EXPECT_EQ(narrow.GetValueWithRelativeSteps(ParameterValue(10), -2, true), ParameterValue(-14)); // not clipped here
    // A multiplier other than 1 takes precedence over the move by position, even with 1001 values:
    // 10 + 3 * 10 = 40.
    RangeDescriptor wideWithMultiplier(0, 1000);
    wideWithMultiplier.mMultiplier = 10;
    EXPECT_EQ(wideWithMultiplier.GetValueWithRelativeSteps(ParameterValue(10), 3, true), ParameterValue(40));

    // Sums beyond the integer range saturate instead of wrapping.
    EXPECT_EQ(narrow.GetValueWithRelativeSteps(ParameterValue(INT_MAX), 1, false), ParameterValue(INT_MAX));
    EXPECT_EQ(narrow.GetValueWithRelativeSteps(ParameterValue(INT_MIN), -1, false), ParameterValue(INT_MIN));
    // The multiplier is still 12 here, so the product INT_MAX * 12 overflows before any sum is
    // made and has to be computed in a wider type.
    EXPECT_EQ(narrow.GetValueWithRelativeSteps(ParameterValue(0), INT_MAX, true), ParameterValue(INT_MAX));
}

TEST(ParameterDescriptorStepTests, ValidValues)
{
    RangeDescriptor descriptor(3, 5);
    descriptor.mIsValid = [](int v) { return v != 4; };
    // The leftover entry shows that the output vector is cleared first, not appended to.
    std::vector<ParameterValue> values{ParameterValue("stale")};
    descriptor.GetValidValues(values);
    EXPECT_EQ(values, (std::vector<ParameterValue>{ParameterValue(3), ParameterValue(5)}));
    // A reversed range holds no values and yields an empty list, again discarding the old
    // contents.
    RangeDescriptor(5, 3).GetValidValues(values);
    EXPECT_TRUE(values.empty());
    RangeDescriptor(INT_MAX - 1, INT_MAX).GetValidValues(values); // no overflow at the top
    EXPECT_EQ(values.size(), 2u);
}

struct RecordingDescriptorListener : ParameterDescriptor::Listener
{
    void ParameterDescriptorChanged(const ParameterDescriptor* descriptor) override { changed.push_back(descriptor); }
    void ParameterDescriptorDeleted(const ParameterDescriptor* descriptor) override { deleted.push_back(descriptor); }
    std::vector<const ParameterDescriptor*> changed;
    // Holds addresses of descriptors that are going away; they may be compared later but not
    // dereferenced.
    std::vector<const ParameterDescriptor*> deleted;
};

// Adding the same listener twice registers it once, hence a count of 2 and one call per change. b
// is removed between the two changes and so sees one of them, and it hears nothing of the
// deletion.
TEST(ParameterDescriptorListenerTests, ChangedAndDeletedNotifications)
{
    // Declared outside the inner block so that both listeners outlive the descriptor, which calls
    // them as it is destroyed.
    RecordingDescriptorListener a, b;
    const ParameterDescriptor* address = nullptr;
    {
        RangeDescriptor descriptor(0, 1);
        address = &descriptor;
        descriptor.AddListener(&a);
        descriptor.AddListener(&a);
        descriptor.AddListener(&b);
        EXPECT_EQ(descriptor.GetNumListeners(), 2u);
        descriptor.NotifyChanged();
        descriptor.RemoveListener(&b);
        descriptor.NotifyChanged();
    }
    EXPECT_EQ(a.changed.size(), 2u);
    EXPECT_EQ(b.changed.size(), 1u);
    EXPECT_EQ(a.deleted, std::vector<const ParameterDescriptor*>{address});
    EXPECT_TRUE(b.deleted.empty());
}

TEST(ParameterDescriptorDefaultsTests, BaseBehaviourAndPlaceholder)
{
    // The placeholder stands in where a descriptor is required, so its answers are neutral: text
    // is not parsed ("12" gives 0) and stored values pass through unchanged.
    const DummyParameterDescriptor& dummy = DummyParameterDescriptor::sInstance;
    EXPECT_STREQ(dummy.GetName(), "Dummy");
    EXPECT_EQ(dummy.GetId(), 0u);
    EXPECT_EQ(dummy.GetParameterType(), ParameterDescriptor::TypeNumericInt);
    EXPECT_TRUE(dummy.ShouldSmooth());
    EXPECT_TRUE(dummy.AllowUndo());
    EXPECT_FALSE(dummy.CanModulate());
    EXPECT_EQ(dummy.ConvertTextToValue("12"), ParameterValue(0));
    EXPECT_EQ(dummy.ConvertValueToText(ParameterValue(12)), "");
    EXPECT_EQ(dummy.GetMinValueAsParameterValue(), ParameterValue(0));
    EXPECT_EQ(dummy.GetMaxValueAsParameterValue(), ParameterValue(0));
    ParameterValue value("kept");
    // Although minimum and maximum are both 0, clipping leaves the value and its kind alone, and
    // 99 counts as valid.
    dummy.ClipValue(value);
    EXPECT_EQ(value, ParameterValue("kept"));
    EXPECT_EQ(dummy.ConvertValueToStorage(value), value);
    EXPECT_EQ(dummy.ConvertValueFromStorage(value), value);
    EXPECT_TRUE(dummy.IsValidValue(ParameterValue(99)));
    EXPECT_STREQ(dummy.GetValueGroupName(0), "");
    EXPECT_EQ(dummy.GetControlTaper(), nullptr);
    EXPECT_EQ(dummy.GetAssociatedDatabaseTypes(), nullptr);
    EXPECT_EQ(dummy.GetMinValueForModulation(), 0);
}

} // namespace
} // namespace Calliven
