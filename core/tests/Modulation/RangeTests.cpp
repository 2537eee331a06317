// Ordered and sloped ranges: bounds that stop at each other, slopes that fit the width, the
// level over a zone, recall of incomplete messages, fresh slope starts, and undo of a bound or
// curve edit whose slope starts the range adjusted.

#include "RoutingTestSupport.h"

#include "Parameter/DiscreteRange.h"
#include "Parameter/DiscreteRange.pb.h"
#include "Parameter/FixedStringListParameterDescriptor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace Calliven::Testing
{
namespace
{
// One descriptor with the limits 0 and 127 serves the bounds, slopes and slope starts of the
// ranges here. As a function static it outlives the ranges that are given its address.
const BasicParameterDescriptor& GetRangeTestNoteDescriptor()
{
    static BasicParameterDescriptor descriptor("Test Note", 0, 127, nullptr, ParameterDescriptor::TypeNumericInt,
                                               nullptr, false, false);
    return descriptor;
}

// Each test starts from a sloped range of 10 to 20 with no slopes, attached to a root whose undo
// manager some of the tests use.
class RangeTest : public ::testing::Test
{
protected:
    RangeTest()
    {
        root.AddChildObject(&zone);
        // The false selects derived slope starts: the range computes them from bounds and slopes
        // and leaves the start parameters disabled. SlopeStartRange passes true to set them by
        // hand.
        zone.Initialize("Low Key", "High Key", &GetRangeTestNoteDescriptor(), "Low Fade", "High Fade",
                        "Low Fade Start", "High Fade Start", "Low Curve", "High Curve", &GetRangeTestNoteDescriptor(),
                        false, &GetRangeTestNoteDescriptor());
        Set(zone.mMin, 10);
        Set(zone.mMax, 20);
    }
    ~RangeTest() override { root.RemoveChildObject(0, root.GetNumChildObjects(), false); }

    // Edits are internal by default. Tests pass UserAction for the edit that undo is meant to take
    // back.
    static void Set(IntParameter& member, int value, Object::ChangeType type = Object::InternalImmediate)
    {
        member.SetValue(ParameterValue(value), type);
    }

    Context context;
    TestContextRoot root{context, "Root"};
    SlopedDiscreteRange zone{"Zone"};
};

TEST_F(RangeTest, BoundsStopAtEachOther)
{
    EXPECT_EQ(sParamDescCurveType.GetName(), std::string("SlopedDiscreteRange Curve Type"));
    EXPECT_EQ(sParamDescCurveType.ConvertValueToText(ParameterValue(1)), "Exponential");
    EXPECT_FALSE(zone.mMinSlopeStart.IsEnabled());

    // A bound moved past the other one stops there and does not push it: the lower bound asked for
    // 25 ends at 20, and the upper bound asked for 5 ends at 10.
    Set(zone.mMin, 25);
    EXPECT_EQ(zone.GetMin(), 20);
    Set(zone.mMin, 10);
    Set(zone.mMax, 5);
    EXPECT_EQ(zone.GetMax(), 10);
}

TEST_F(RangeTest, LevelsOverTheSlopes)
{
    Set(zone.mMinSlope, 3);
    // The lower start is the bound plus its slope, 10 + 3 = 13, and the upper start is the bound
    // less its slope, 20 - 0 = 20.
    EXPECT_EQ(zone.mMinSlopeStart.GetRawValue(), 13);
    EXPECT_EQ(zone.mMaxSlopeStart.GetRawValue(), 20);
    // A slope of 3 rises in steps of 1 / (3 + 1), and the bound itself already has the first step:
    // 10 gives 0.25, 12 gives 0.75 and 13 the full level. Outside the bounds the level is 0.
    const struct
    {
        int x;
        float level;
    } lowerOnly[] = {{9, 0.0f}, {10, 0.25f}, {12, 0.75f}, {13, 1.0f}, {20, 1.0f}, {21, 0.0f}};
    for (const auto& row : lowerOnly)
        EXPECT_FLOAT_EQ(zone.GetMultiplier(row.x), row.level) << row.x;

    // The upper slope mirrors the lower one. With a slope of 2 the steps are thirds, so the level
    // falls from 1 at 18 to 2/3 at 19 and 1/3 at 20.
    Set(zone.mMaxSlope, 2);
    EXPECT_EQ(zone.mMaxSlopeStart.GetRawValue(), 18);
    EXPECT_FLOAT_EQ(zone.GetMultiplier(18), 1.0f);
    EXPECT_FLOAT_EQ(zone.GetMultiplier(19), 2.0f / 3.0f);
    EXPECT_FLOAT_EQ(zone.GetMultiplier(20), 1.0f / 3.0f);

    Set(zone.mMinCurveType, 1);
    // Curve type 1 bends the linear 0.25 at this point to sin(0.25 x pi / 2) = 0.382683.
    EXPECT_NEAR(zone.GetMultiplier(10), 0.382683, 1e-6);
}

TEST_F(RangeTest, SlopesFitTheWidth)
{
    Set(zone.mMinSlope, 3);
    Set(zone.mMaxSlope, 3);
    // The width shrinks to 14 - 10 = 4, too little for 3 + 3. The slope on the side of the moved
    // bound keeps its 3 and the other gets the remaining 1, so both starts meet at 11.
    Set(zone.mMax, 14);
    EXPECT_EQ(zone.mMinSlope.GetRawValue(), 1);
    EXPECT_EQ(zone.mMaxSlope.GetRawValue(), 3);
    EXPECT_EQ(zone.mMinSlopeStart.GetRawValue(), 11);
    EXPECT_EQ(zone.mMaxSlopeStart.GetRawValue(), 11);

    Set(zone.mMax, 20);
    // A slope can take the whole width, here 20 - 10 = 10, and leaves nothing for the opposite
    // one.
    Set(zone.mMaxSlope, 50);
    EXPECT_EQ(zone.mMaxSlope.GetRawValue(), 10);
    EXPECT_EQ(zone.mMinSlope.GetRawValue(), 0);
}

TEST(SlopeStartRange, SlopesStartWhereTheyAreSet)
{
    Context context;
    TestContextRoot root{context, "Root"};
    SlopedDiscreteRange zone("Zone");
    root.AddChildObject(&zone);
    zone.Initialize("Low", "High", &GetRangeTestNoteDescriptor(), "Low Fade", "High Fade", "Low Start",
                    "High Start", "Low Curve", "High Curve", &GetRangeTestNoteDescriptor(), true,
                    &GetRangeTestNoteDescriptor());
    EXPECT_TRUE(zone.mMinSlopeStart.IsEnabled());
    for (auto [member, value] : {std::pair<IntParameter*, int>{&zone.mMin, 10}, {&zone.mMax, 20},
                                 {&zone.mMinSlope, 2}, {&zone.mMinSlopeStart, 14}})
        member->SetValue(ParameterValue(value), Object::InternalImmediate);
    // The slope now ends at the start that was set and reaches back by its length: 14 - 2 = 12 is
    // the first note with a level, one third. Note 11 is silent although it lies within the bounds
    // 10 to 20.
    EXPECT_FLOAT_EQ(zone.GetMultiplier(11), 0.0f);
    EXPECT_FLOAT_EQ(zone.GetMultiplier(12), 1.0f / 3.0f);
    EXPECT_FLOAT_EQ(zone.GetMultiplier(14), 1.0f);
    // With slope starts a slope is not limited by the width.
    zone.mMaxSlope.SetValue(ParameterValue(50), Object::InternalImmediate);
    EXPECT_EQ(zone.mMaxSlope.GetRawValue(), 50);
    root.RemoveChildObject(0, root.GetNumChildObjects(), false);
}

TEST_F(RangeTest, RecallAndResetGiveTheDescriptorLimitsForMissingBounds)
{
    // Set beforehand so the recall has something to clear: a slope absent from the message goes
    // back to 0 and does not keep its old value.
    Set(zone.mMinSlope, 3);
    VellProtocolMessage::DiscreteRange onlyMax;
    onlyMax.mutable_max()->set_value(60);
    zone.Recall(onlyMax);
    EXPECT_EQ(zone.GetMin(), 0);
    EXPECT_EQ(zone.GetMax(), 60);
    EXPECT_EQ(zone.mMinSlope.GetRawValue(), 0);
    // Recall switches linking off while it works and must switch it on again, or later edits would
    // no longer be kept in order.
    EXPECT_TRUE(zone.IsLinkingEnabled());

    // Bounds recalled crossed are taken as they are (linking is off during a recall).
    VellProtocolMessage::DiscreteRange crossed;
    crossed.mutable_min()->set_value(90);
    crossed.mutable_max()->set_value(30);
    zone.Recall(crossed);
    EXPECT_EQ(zone.GetMin(), 90);
    EXPECT_EQ(zone.GetMax(), 30);

    zone.Recall(VellProtocolMessage::DiscreteRange::default_instance());
    EXPECT_EQ(zone.GetMin(), 0);
    EXPECT_EQ(zone.GetMax(), 127);

    Set(zone.mMin, 40);
    Set(zone.mMaxSlope, 5);
    zone.Reset();
    EXPECT_EQ(zone.GetMin(), 0);
    EXPECT_EQ(zone.GetMax(), 127);
    EXPECT_EQ(zone.mMaxSlope.GetRawValue(), 0);
    EXPECT_TRUE(zone.IsLinkingEnabled());

    VellProtocolMessage::DiscreteRange stored;
    Set(zone.mMin, 12);
    zone.Store(&stored);
    DiscreteRange plain("Plain");
    root.AddChildObject(&plain);
    plain.Initialize("Low", "High", &GetRangeTestNoteDescriptor());
    // A plain range reads the message a sloped range has stored and takes the bounds from it, 12
    // and the 127 left by the reset.
    plain.Recall(stored);
    EXPECT_EQ(plain.GetMin(), 12);
    EXPECT_EQ(plain.GetMax(), 127);
    root.RemoveChildObject(root.GetIndexOfChildObject(&plain), 1, false);
}

TEST_F(RangeTest, HostileStoredBoundsStayInsideTheDescriptor)
{
    DiscreteRange plain("Plain");
    root.AddChildObject(&plain);
    plain.Initialize("Low", "High", &GetRangeTestNoteDescriptor());
    const float huge = std::numeric_limits<float>::max();
    // Converting NaN, infinity or a float beyond the int range to int is undefined in C++, so such
    // values have to be limited before the conversion.
    for (float value : {std::nanf(""), std::numeric_limits<float>::infinity(), -huge, huge, 1e10f, -1e10f})
    {
        VellProtocolMessage::FloatDiscreteRange message;
        message.mutable_min()->set_value(value);
        message.mutable_max()->set_value(value);
        plain.Recall(message);
        EXPECT_GE(plain.GetMin(), 0) << value;
        EXPECT_LE(plain.GetMax(), 127) << value;
    }
    // The values are 64 bits wide, so negating INT32_MIN below does not overflow and the last
    // value lies far outside 32 bits. Minimum and maximum get opposite signs, which also tries
    // crossed bounds.
    for (std::int64_t value : {std::int64_t{INT32_MAX}, std::int64_t{INT32_MIN}, std::int64_t{1} << 40})
    {
        VellProtocolMessage::DiscreteRange message;
        message.mutable_min()->set_value(value);
        message.mutable_max()->set_value(-value);
        zone.Recall(message);
        EXPECT_GE(zone.GetMin(), 0) << value;
        EXPECT_LE(zone.GetMax(), 127) << value;
    }
    // Crossed bounds from a stored form: slopes never go negative, the level stays finite.
    VellProtocolMessage::DiscreteRange crossed;
    crossed.mutable_min()->set_value(90);
    crossed.mutable_max()->set_value(89);
    // These bounds have a width of 89 - 90 = -1. Fitting the slopes to that number directly would
    // make them negative.
    zone.Recall(crossed);
    Set(zone.mMinSlope, 3, Object::UserAction);
    Set(zone.mMaxSlope, 3);
    EXPECT_GE(zone.mMinSlope.GetRawValue(), 0);
    EXPECT_GE(zone.mMaxSlope.GetRawValue(), 0);
    for (int x : {0, 89, 90, 127})
        EXPECT_TRUE(std::isfinite(zone.GetMultiplier(x))) << x;
    root.RemoveChildObject(root.GetIndexOfChildObject(&plain), 1, false);
}

TEST_F(RangeTest, UndoOfABoundRestoresTheSlopeTheRangeNarrowed)
{
    Set(zone.mMinSlope, 3);
    Set(zone.mMaxSlope, 3);
    root.mUndoManager.BeginNewTransaction("Narrow");
    // Only the bound is edited by the user; the lower slope drops from 3 to 1 as a consequence.
    // Undo has to cover both, since restoring the bound alone would leave the slope at 1.
    Set(zone.mMax, 14, Object::UserAction);
    EXPECT_EQ(zone.mMinSlope.GetRawValue(), 1);
    ASSERT_TRUE(root.mUndoManager.Undo());
    EXPECT_EQ(zone.GetMax(), 20);
    EXPECT_EQ(zone.mMinSlope.GetRawValue(), 3);
    EXPECT_EQ(zone.mMinSlopeStart.GetRawValue(), 13);
    EXPECT_TRUE(zone.IsLinkingEnabled());
    // Redo repeats the consequence along with the edit, so the slope is narrowed to 1 again.
    ASSERT_TRUE(root.mUndoManager.Redo());
    EXPECT_EQ(zone.mMinSlope.GetRawValue(), 1);
}

TEST(FreshSlopedRange, SlopeStartsFollowTheBoundsFromTheStart)
{
    Context context;
    TestContextRoot root{context, "Root"};
    SlopedDiscreteRange fresh("Fresh");
    root.AddChildObject(&fresh);
    fresh.Initialize("Low", "High", &GetRangeTestNoteDescriptor(), "Low Fade", "High Fade", "Low Start",
                     "High Start", "Low Curve", "High Curve", &GetRangeTestNoteDescriptor(), false,
                     &GetRangeTestNoteDescriptor());
    // Nothing is edited after Initialize, so the starts must already be derived there: 0 + 0 = 0
    // below and 127 - 0 = 127 above.
    EXPECT_EQ(fresh.mMinSlopeStart.GetRawValue(), 0);
    EXPECT_EQ(fresh.mMaxSlopeStart.GetRawValue(), 127) << "the upper start is the upper bound less its slope";
    root.RemoveChildObject(root.GetIndexOfChildObject(&fresh), 1, false);
}

TEST_F(RangeTest, UndoOfACurveEditRestoresTheSlopeStarts)
{
    // Starts as a stored file may hold them, away from what the range would derive.
    Set(zone.mMinSlope, 3);
    {
        // Linking is off so the range does not derive the starts again while they are set to 40
        // and 50.
        zone.SetLinkingEnabled(false);
        Set(zone.mMinSlopeStart, 40);
        Set(zone.mMaxSlopeStart, 50);
        zone.SetLinkingEnabled(true);
    }
    // Both curves run on the same range, so the second pass depends on the first undo having
    // brought 40 and 50 back.
    for (IntParameter* curve : {static_cast<IntParameter*>(&zone.mMinCurveType), static_cast<IntParameter*>(&zone.mMaxCurveType)})
    {
        SCOPED_TRACE(curve->GetName());
        root.mUndoManager.BeginNewTransaction("Curve");
        Set(*curve, 1, Object::UserAction);
        // Editing either curve derives the lower start anew as 10 + 3 = 13, even when the curve
        // belongs to the upper side. Undo must therefore restore both starts as well as the curve.
        EXPECT_EQ(zone.mMinSlopeStart.GetRawValue(), 13) << "the edit lets the range derive its starts";
        ASSERT_TRUE(root.mUndoManager.Undo());
        EXPECT_EQ(curve->GetRawValue(), 0);
        EXPECT_EQ(zone.mMinSlopeStart.GetRawValue(), 40);
        EXPECT_EQ(zone.mMaxSlopeStart.GetRawValue(), 50);
    }
}
} // namespace
} // namespace Calliven::Testing
