// The shape curves: the plain curves' points, the reading rule at and beyond the ends, the
// measured reference points and range of the pattern curves, the stored shape numbers.
#include "SubRate/Components/RhythmicStepGenerator/ShapeLane.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace Calliven::Testing
{
namespace
{
const ShapeTables& Tables()
{
    return ShapeLane::sShapeTables;
}
} // namespace

TEST(ShapeTables, AllOnAndAllOffHoldOneAndZeroAtEveryPhase)
{
    for (int k = 0; k < ShapeTables::kNumPoints; ++k)
    {
        EXPECT_EQ(Tables().GetTable(ShapeTables::AllOn)[k], 1.0f) << k;
        EXPECT_EQ(Tables().GetTable(ShapeTables::AllOff)[k], 0.0f) << k;
    }
    for (float phase : {0.0f, 12.25f, 180.0f, 358.75f, 359.0f, 400.0f, -3.0f})
    {
        EXPECT_EQ(Tables().Read(ShapeTables::AllOn, phase), 1.0f) << phase;
        EXPECT_EQ(Tables().Read(ShapeTables::AllOff, phase), 0.0f) << phase;
    }
}

TEST(ShapeTables, PlainCurvesPassTheirCharacteristicPoints)
{
    struct Case
    {
        int shape;
        float phase;
        float expected;
    } cases[] = {
        {ShapeTables::Triangle, 0.0f, 0.0f},         {ShapeTables::Triangle, 90.0f, 0.5f},
        {ShapeTables::Triangle, 180.0f, 1.0f},       {ShapeTables::Triangle, 359.0f, 1.0f / 180.0f},
        {ShapeTables::SawUp, 0.0f, 0.0f},            {ShapeTables::SawUp, 359.0f, 1.0f},
        {ShapeTables::SawDown, 0.0f, 1.0f},          {ShapeTables::SawDown, 359.0f, 0.0f},
        {ShapeTables::Sine, 0.0f, 0.0f},             {ShapeTables::Sine, 90.0f, 1.0f},
        {ShapeTables::Sine, 270.0f, -1.0f},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(Tables().Read(c.shape, c.phase), c.expected, 1e-7f) << ShapeNames[c.shape] << " at " << c.phase;
}

TEST(ShapeTables, ReadsInterpolateInsideAndClampEveryOtherPhaseToAnEnd)
{
    const float* saw = Tables().GetTable(ShapeTables::SawUp);
    EXPECT_FLOAT_EQ(ShapeTables::Read(saw, 10.25f), saw[10] + 0.25f * (saw[11] - saw[10]));
    const float* triangle = Tables().GetTable(ShapeTables::Triangle);
    struct Case
    {
        float phase;
        float expected;
    } cases[] = {
        {359.5f, triangle[359]},
        {1e30f, triangle[359]},
        {std::numeric_limits<float>::infinity(), triangle[359]},
        {-0.5f, triangle[0]},
        {-90.0f, triangle[0]},
        {-1e30f, triangle[0]},
        {-std::numeric_limits<float>::infinity(), triangle[0]},
        {std::numeric_limits<float>::quiet_NaN(), triangle[0]},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ShapeTables::Read(triangle, c.phase), c.expected) << c.phase;
    // Stored curve numbers beyond the list read the triangle.
    EXPECT_EQ(Tables().GetTable(-1), triangle);
    EXPECT_EQ(Tables().GetTable(56), triangle);
}

TEST(ShapeTables, PatternCurvesMeetTheirReferencePointsAndStayWithinTheirMaximum)
{
    struct Case
    {
        int shape;
        float points[5];
    } cases[] = {
        {5, {0.9986f, 0.2057f, 0.0410f, 0.0020f, 0.0f}},
        {9, {0.9986f, 0.9557f, 0.2268f, 0.0192f, 0.0f}},
        {15, {0.0588f, 0.4999f, 0.4983f, 0.0429f, 0.0f}},
        {22, {0.0f, 0.0213f, 0.7839f, 0.9986f, 0.0394f}},
        {25, {0.0112f, 0.7708f, 0.9570f, 0.7708f, 0.0112f}},
    };
    const int phases[5] = {0, 90, 180, 270, 359};
    for (const Case& c : cases)
        for (int j = 0; j < 5; ++j)
            EXPECT_NEAR(Tables().GetTable(c.shape)[phases[j]], c.points[j], 0.00005f)
                << ShapeNames[c.shape] << " at " << phases[j];

    float largest = 0.0f;
    for (int shape = 5; shape <= 54; ++shape)
    {
        const float* points = Tables().GetTable(shape);
        float top = 0.0f;
        for (int k = 0; k < ShapeTables::kNumPoints; ++k)
        {
            ASSERT_TRUE(points[k] >= 0.0f && points[k] <= ShapeTables::kPatternMaximum) << ShapeNames[shape] << k;
            top = std::max(top, points[k]);
        }
        // Every pattern makes itself heard.
        EXPECT_GT(top, 0.4f) << ShapeNames[shape];
        largest = std::max(largest, top);
    }
    EXPECT_EQ(largest, 0.998609f);
    EXPECT_EQ(ShapeTables::GetSizeInBytes(), 80640u);
    EXPECT_EQ(sizeof(ShapeTables), 80640u);
}

TEST(ShapeTables, PatternCurvesHaveTheShapeTheirNamesPromise)
{
    const auto at = [](int shape, int k) { return Tables().GetTable(shape)[k]; };
    // Falls and rises.
    EXPECT_GT(at(5, 0), at(5, 180));   // "Exp Down"
    EXPECT_LT(at(6, 0), at(6, 359));   // "Exp Up"
    EXPECT_GT(at(7, 90), 0.9f);        // "Log Down" holds before it falls
    EXPECT_GT(at(8, 180), 0.9f);       // "Log Up" is up by the half
    // Repeated patterns start over at each repetition.
    EXPECT_NEAR(at(38, 90), 0.998609f, 0.01f); // "2x Tri" peaks at a quarter
    EXPECT_LT(at(38, 180), 0.01f);             // and is back down at the half
    EXPECT_NEAR(at(54, 45), 0.998609f, 0.02f); // "4x Tri" peaks at an eighth
    // Accents sit on the first, second and third of three hits.
    const int hits[3] = {5, 125, 245};
    for (int shape = 39; shape <= 41; ++shape)
        for (int hit = 0; hit < 3; ++hit)
            EXPECT_EQ(at(shape, hits[hit]) > 0.8f, hit == shape - 39) << ShapeNames[shape] << hit;
}

TEST(ShapeTables, CurvesHeldToReferencePointsStillMoveOneWayWhereTheirKindDoes)
{
    // From point "from" to point "to", each point is no higher (falling) or no lower (rising)
    // than the one before it.
    struct Case
    {
        int shape;
        int from;
        int to;
        bool falling;
    } cases[] = {
        {5, 0, 359, true},    // "Exp Down" falls all the way
        {9, 0, 359, true},    // "25% Pulse Long" holds, then falls
        {15, 14, 359, true},  // "ADSR Fast" after its attack: decay, sustain, release
        {22, 0, 270, false},  // "Ducked Long" rises to its peak
        {25, 0, 179, false},  // "Swell Sine" rises to the middle
        {25, 180, 359, true}, // and falls back
    };
    for (const Case& c : cases)
    {
        const float* points = Tables().GetTable(c.shape);
        for (int k = c.from + 1; k <= c.to; ++k)
        {
            if (c.falling)
            {
                EXPECT_LE(points[k], points[k - 1]) << ShapeNames[c.shape] << " at " << k;
            }
            else
            {
                EXPECT_GE(points[k], points[k - 1]) << ShapeNames[c.shape] << " at " << k;
            }
        }
    }
}

TEST(ShapeTables, StoredShapeNumbersMapToTheListAndUnknownOnesReadAsTriangle)
{
    const ParameterDescriptorShape::StorageConverter& converter = ParameterDescriptorShape::sStorageConverter;
    const struct
    {
        int index;
        int stored;
    } pairs[] = {{0, 4}, {1, 0}, {2, 1}, {3, 3}, {4, 2}, {5, 20}, {8, 23}, {9, 5}, {17, 13}, {18, 16},
                 {19, 14}, {20, 15}, {21, 17}, {23, 19}, {24, 24}, {25, 25}, {26, 27}, {54, 55}, {55, 99}};
    for (const auto& p : pairs)
    {
        EXPECT_EQ(converter.GetStoredValue(p.index), p.stored) << p.index;
        EXPECT_EQ(converter.GetIndexOfStoredValue(p.stored), p.index) << p.stored;
    }
    for (int stored : {26, -1, 56, 98, 100})
        EXPECT_EQ(converter.GetIndexOfStoredValue(stored), ShapeTables::Triangle) << stored;
    EXPECT_STREQ(ShapeNames[26], "2x 50% Exp");
    EXPECT_STREQ(ShapeNames[55], "All Off");
}
} // namespace Calliven::Testing
