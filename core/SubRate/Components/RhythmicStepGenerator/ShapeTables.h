// Calliven::ShapeTables: the 56 curves a shape step can play, one single-precision point per
// degree of phase (360 points per curve). The set is built once, before main, into
// ShapeLane::sShapeTables and never changes, so the sub-rate thread reads it without a lock.
//
// Curves 0..4 and 55 are the plain ones (all on, triangle, sine, saws, all off); the others
// are envelope, pulse, duck and swell patterns computed when the set is built (ShapeTables.cpp
// says how). Every value lies in 0..1 except the sine's, which runs from -1 to 1.
#pragma once

#include <cstddef>

namespace Calliven
{
class ShapeTables
{
  public:
    /** The list index of a curve (the "Shape" list of a shape step). */
    enum ShapeTableType : int
    {
        AllOn = 0,
        Triangle = 1,
        Sine = 2,
        SawDown = 3,
        SawUp = 4,
        ExpDown = 5,
        TwentyFivePercentPulseLong = 9,
        AdsrFast = 15,
        DuckedLong = 22,
        SwellSine = 25,
        AllOff = 55,
    };
    static constexpr int kNumShapes = 56;
    static constexpr int kNumPoints = 360;
    /** The largest value of the pattern curves (5 .. 54). */
    static constexpr float kPatternMaximum = 0.998609f;

    /** Computes every curve. Static initialisation. */
    ShapeTables();

    /** The 360 points of a curve; an index outside 0..55 gives "Triangle". Any thread. */
    const float* GetTable(int shape) const
    {
        if (shape < 0 || shape >= kNumShapes)
            shape = Triangle;
        return &mPoints[static_cast<std::size_t>(shape) * kNumPoints];
    }

    /** The curve at a phase in degrees, interpolated between the two neighbouring points:
        point 359 at 359 and above, point 0 below 0 and for NaN. Any thread, allocation-free. */
    static float Read(const float* table, float phase)
    {
        // Written so that NaN fails the first test and lands on point 0.
        if (!(phase > 0.0f))
            return table[0];
        if (phase >= static_cast<float>(kNumPoints - 1))
            return table[kNumPoints - 1];
        const int i = static_cast<int>(phase);
        const float a = table[i];
        return a + (phase - static_cast<float>(i)) * (table[i + 1] - a);
    }
    float Read(int shape, float phase) const { return Read(GetTable(shape), phase); }

    /** The whole set's size in bytes. */
    static constexpr std::size_t GetSizeInBytes() { return sizeof(float) * kNumShapes * kNumPoints; }

  private:
    float mPoints[kNumShapes * kNumPoints];
};

/** "All On", "Triangle", ... "All Off": the names of the curves in list order. */
extern const char* const ShapeNames[ShapeTables::kNumShapes];
} // namespace Calliven
