// Tests of the piecewise-linear control taper: detent zones at scale 1 and 2, overlapping
// detents, interpolation with halves away from zero, the inverse mapping, insertion order,
// symmetric centred points, the quantization list and the ControlTaper message.
#include "Parameter/ControlTaper.pb.h"
#include "Parameter/PiecewiseLinearParameterControlTaper.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace Calliven
{
namespace
{

// Checks a taper that maps control positions to integer values and back through break points, each
// with a detent zone that holds its value. The fixture shares one three-point taper among the
// table tests, while the other tests build their own to reach overlaps, short lists, rounding and
// messages. A detent reaches half its width to each side of its point, multiplied by the scale,
// and interpolation runs between the edges of the zones, not between the points. Most expected
// numbers below follow from that.
class DetentTaperTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // (0.0, 0), (0.5, 50, detent 0.1), (1.0, 100)
        taper.AddBreakPoint(0.0f, ParameterValue(0), 0.0f);
        // Added before the middle point on purpose: the taper has to sort by position itself.
        taper.AddBreakPoint(1.0f, ParameterValue(100), 0.0f);
        taper.AddBreakPoint(0.5f, ParameterValue(50), 0.1f);
    }

    int ValueAt(float position, float scale = 1.0f) const
    {
        // No detail is requested here, so null is passed for it.
        return taper.TransformControlPositionToValue(position, scale, nullptr).GetInt();
    }

    PiecewiseLinearParameterControlTaper taper;
};

TEST_F(DetentTaperTest, PositionToValueTable)
{
    struct Case
    {
        float position;
        float scale;
        int value;
    };
    const Case cases[] = {
        {0.0f, 1.0f, 0},   {0.25f, 1.0f, 28}, {0.45f, 1.0f, 50}, {0.47f, 1.0f, 50}, {0.5f, 1.0f, 50},
        {0.53f, 1.0f, 50}, {0.55f, 1.0f, 50}, {0.75f, 1.0f, 72}, {1.0f, 1.0f, 100}, {0.44f, 1.0f, 49},
        {0.41f, 2.0f, 50}, {0.59f, 2.0f, 50}, {0.39f, 2.0f, 49}, {0.2f, 2.0f, 25},   {0.61f, 2.0f, 51},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE("position " + std::to_string(c.position) + " scale " + std::to_string(c.scale));
        EXPECT_EQ(ValueAt(c.position, c.scale), c.value);
    }
}

TEST_F(DetentTaperTest, DetailDescribesTheSegment)
{
    ParameterControlTaper::TransformDetail detail;
    // The segment ends at 0.45, where the detent zone begins, and not at the break point at 0.5.
    taper.TransformControlPositionToValue(0.25f, 1.0f, &detail);
    EXPECT_EQ(detail.lowerValue, ParameterValue(0));
    EXPECT_FLOAT_EQ(detail.lowerPosition, 0.0f);
    EXPECT_EQ(detail.upperValue, ParameterValue(50));
    EXPECT_FLOAT_EQ(detail.upperPosition, 0.45f);

    taper.TransformControlPositionToValue(0.47f, 1.0f, &detail); // in the upper point's zone
    EXPECT_EQ(detail.lowerValue, ParameterValue(50));
    EXPECT_EQ(detail.upperValue, ParameterValue(50));
    EXPECT_FLOAT_EQ(detail.lowerPosition, 0.45f);
    EXPECT_FLOAT_EQ(detail.upperPosition, 0.5f);

    taper.TransformControlPositionToValue(0.0f, 1.0f, &detail); // at the first point
    EXPECT_EQ(detail.lowerValue, ParameterValue(0));
    EXPECT_EQ(detail.upperValue, ParameterValue(0));
}

// Uses the same zone edges as scale 1: 25 lies halfway from 0 to 0.45, so 0.225, and 75 halfway
// from 0.55 to 1, so 0.775. A whole zone of positions yields 50, and the inverse picks its centre.
// Values beyond the end points stop at the end positions.
TEST_F(DetentTaperTest, ValueToPositionTable)
{
    struct Case
    {
        int value;
        float position;
    };
    const Case cases[] = {{25, 0.225f}, {75, 0.775f}, {50, 0.5f}, {0, 0.0f}, {100, 1.0f}, {-10, 0.0f}, {500, 1.0f}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE("value " + std::to_string(c.value));
        EXPECT_NEAR(taper.TransformValueToControlPosition(ParameterValue(c.value)), c.position, 1e-6f);
    }
}

TEST(PiecewiseLinearTaperTests, OverlappingDetentsCollapseToOnePoint)
{
    PiecewiseLinearParameterControlTaper taper;
    // Each detent reaches 0.375 to either side, so the first zone would end at 0.625 and the
    // second begin at 0.375. Just below the shared point 0.5 the lower value holds, just above it
    // the upper one, and exactly on it their mean.
    taper.AddBreakPoint(0.25f, ParameterValue(10), 0.75f);
    taper.AddBreakPoint(0.75f, ParameterValue(21), 0.75f);
    // f = 0.625 > h = 0.375: both collapse to m = 0.5.
    ParameterControlTaper::TransformDetail detail;
    EXPECT_EQ(taper.TransformControlPositionToValue(0.5f, 1.0f, &detail), ParameterValue(16)); // 15.5 away from zero
    EXPECT_FLOAT_EQ(detail.lowerPosition, 0.5f);
    EXPECT_FLOAT_EQ(detail.upperPosition, 0.5f);
    EXPECT_EQ(taper.TransformControlPositionToValue(0.49f, 1.0f, nullptr), ParameterValue(10));
    EXPECT_EQ(taper.TransformControlPositionToValue(0.51f, 1.0f, nullptr), ParameterValue(21));

    PiecewiseLinearParameterControlTaper negative;
    negative.AddBreakPoint(0.25f, ParameterValue(-21), 0.75f);
    negative.AddBreakPoint(0.75f, ParameterValue(-10), 0.75f);
    // The mean is -15.5, which must go to -16; rounding halves upwards would give -15.
    EXPECT_EQ(negative.TransformControlPositionToValue(0.5f, 1.0f, nullptr), ParameterValue(-16));
}

TEST(PiecewiseLinearTaperTests, FewerThanTwoPointsAndInsertionOrder)
{
    PiecewiseLinearParameterControlTaper taper;
    EXPECT_EQ(taper.TransformControlPositionToValue(0.3f, 1.0f, nullptr), ParameterValue(0));
    EXPECT_EQ(taper.TransformValueToControlPosition(ParameterValue(5)), 0.0f);
    taper.AddBreakPoint(0.5f, ParameterValue(7), 0.0f);
    // A single point is not enough for a segment, so the value is 0 and not the point's 7. The
    // inverse does use it, and returns its position for any value asked here.
    EXPECT_EQ(taper.TransformControlPositionToValue(0.3f, 1.0f, nullptr), ParameterValue(0));
    EXPECT_EQ(taper.TransformValueToControlPosition(ParameterValue(5)), 0.5f);

    taper.AddBreakPoint(0.5f, ParameterValue(8), 0.0f); // equal position: newest first
    taper.AddBreakPoint(0.2f, ParameterValue(1), 0.0f);
    std::ostringstream order;
    for (const auto& point : taper.GetBreakPoints())
        order << point.controlPosition << ":" << point.value.GetInt() << " ";
    EXPECT_EQ(order.str(), "0.2:1 0.5:8 0.5:7 ");
}

TEST(PiecewiseLinearTaperTests, SymmetricCentredBreakPoints)
{
    PiecewiseLinearParameterControlTaper taper;
    // The first argument is the distance between the two points, so each lies 0.1 from the centre
    // 0.5. The lower point gets the negated value, and both get the full detent.
    taper.AddSymmetricCenteredBreakPoints(0.2f, ParameterValue(30), 0.05f);
    const auto& points = taper.GetBreakPoints();
    ASSERT_EQ(points.size(), 2u);
    EXPECT_FLOAT_EQ(points[0].controlPosition, 0.4f);
    EXPECT_EQ(points[0].value, ParameterValue(-30));
    EXPECT_FLOAT_EQ(points[0].detent, 0.05f);
    EXPECT_FLOAT_EQ(points[1].controlPosition, 0.6f);
    EXPECT_EQ(points[1].value, ParameterValue(30));
    EXPECT_FLOAT_EQ(points[1].detent, 0.05f);
}

TEST(PiecewiseLinearTaperTests, RoundingHalvesAwayFromZero)
{
    struct Case
    {
        float t;
        int rounded;
    };
    // In float, 0.49999997 + 0.5 rounds to 1, so adding a half and truncating would give 1 instead
    // of 0. The two large values do not fit an int and must saturate, as converting them directly
    // is undefined in C++.
    const Case cases[] = {{2.5f, 3}, {-2.5f, -3}, {2.49f, 2}, {-2.49f, -2}, {0.0f, 0}, {0.49999997f, 0}, {1e10f, INT32_MAX}, {-1e10f, INT32_MIN}};
    for (const auto& c : cases)
        EXPECT_EQ(PiecewiseLinearParameterControlTaper::RoundHalfAwayFromZero(c.t), c.rounded) << c.t;
}

TEST(ControlTaperQuantizationTests, RecallDropsNonPositiveAndDuplicateSteps)
{
    VellProtocolMessage::ControlTaper message;
    // The steps come unsorted, with a zero, a negative and a repeat; only 1 and 10 remain, in
    // ascending order.
    for (int step : {10, 0, -5, 10, 1})
        message.add_quantization(step);
    PiecewiseLinearParameterControlTaper taper;
    EXPECT_EQ(taper.FindParamQuantization(3), 1); // empty list
    taper.Recall(message);
    EXPECT_EQ(std::vector<int>(taper.GetQuantizationList().begin(), taper.GetQuantizationList().end()),
              (std::vector<int>{1, 10}));
    // Picks the smallest step that is not below the request: 3 gives 10. Past the largest step, as
    // with 20, the largest is used.
    EXPECT_EQ(taper.FindParamQuantization(3), 10);
    EXPECT_EQ(taper.FindParamQuantization(20), 10);
    EXPECT_EQ(taper.FindParamQuantization(1), 1);
    // The sign counts: -7 lies below every step and gives 1, whereas its magnitude 7 would give
    // 10.
    EXPECT_EQ(taper.FindParamQuantization(-7), 1);
    EXPECT_TRUE(taper.GetBreakPoints().empty()); // no piecewise_linear member
}

TEST(ControlTaperMessageTests, StoreAndRecallKeepPointsAndSteps)
{
    PiecewiseLinearParameterControlTaper taper;
    taper.AddBreakPoint(0.0f, ParameterValue(-850), 0.0f);
    taper.AddBreakPoint(0.75f, ParameterValue(0), 0.02f);
    taper.AddBreakPoint(1.0f, ParameterValue(60), 0.0f);
    taper.AddQuantizationStep(5);
    taper.AddQuantizationStep(50);

    VellProtocolMessage::ControlTaper message;
    taper.Store(message);
    ASSERT_TRUE(message.has_piecewise_linear());
    ASSERT_EQ(message.piecewise_linear().break_point_size(), 3);
    EXPECT_EQ(message.piecewise_linear().break_point(0).value().int_value(), -850);
    EXPECT_FLOAT_EQ(message.piecewise_linear().break_point(1).detent(), 0.02f);
    ASSERT_EQ(message.quantization_size(), 2);
    EXPECT_EQ(message.quantization(1), 50);

    VellProtocolMessage::ControlTaper parsed;
    // Goes through the serialized bytes, so the wire format is covered as well as the message
    // object.
    ASSERT_TRUE(parsed.ParseFromString(message.SerializeAsString()));
    PiecewiseLinearParameterControlTaper recalled;
    recalled.AddBreakPoint(0.3f, ParameterValue(1), 0.0f); // replaced by the recall
    recalled.Recall(parsed);
    ASSERT_EQ(recalled.GetBreakPoints().size(), 3u);
    // Compares with the original taper instead of fixed numbers. 0.74 sits at the edge of the
    // detent around 0.75, where a lost or altered detent could show.
    for (float position : {0.0f, 0.2f, 0.74f, 0.75f, 0.9f, 1.0f})
        EXPECT_EQ(recalled.TransformControlPositionToValue(position, 1.0f, nullptr),
                  taper.TransformControlPositionToValue(position, 1.0f, nullptr))
            << position;
    EXPECT_EQ(recalled.FindParamQuantization(6), 50);

    // A break point without a value reads as a null value, whose integer is 0.
    VellProtocolMessage::ControlTaper bare;
    // Only the position is set. Recalling this message also replaces the three points from before,
    // leaving one.
    bare.mutable_piecewise_linear()->add_break_point()->set_control_position(0.25f);
    recalled.Recall(bare);
    ASSERT_EQ(recalled.GetBreakPoints().size(), 1u);
    EXPECT_TRUE(recalled.GetBreakPoints()[0].value.IsNull());
}

} // namespace
} // namespace Calliven
