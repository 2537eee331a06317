// The step generator's random arithmetic in one place: the lane-0 generator step, the swap
// index of a step-order shuffle and the step probability draw. The source file is compiled
// with -ffp-contract=off, so every single- and double-precision step rounds as written and
// stored shuffles and draws come out the same on every build. Sub-rate thread; no allocation.
#pragma once

#include "Util/RandomGeneratorVector.h"

#include <cstdint>

namespace Calliven
{
namespace StepGeneratorNumerics
{
/** Advances lane 0 of the voice's generator and returns the new value. */
inline std::uint32_t NextRandom(RandomGeneratorVector<4u>& generator)
{
    return generator.Next(0);
}

/** The swap partner of a shuffle step over n entries for generator value x: in single
    precision f = float(int32(x)) * 2^-31 + 1, f = f * float(n); then trunc(double(f) * 0.49).
    0 <= result <= n - 1 for n >= 1. */
int ShuffleSwapIndex(std::uint32_t x, int n);

/** Fills map[0 .. n-1] with first, first + 1, ... and shuffles it: for i = 0 .. n - 1 lane 0
    advances and entries i and ShuffleSwapIndex(x, n) are swapped. Advances lane 0 n times. */
void FillAndShuffle(std::int32_t* map, int first, int n, RandomGeneratorVector<4u>& generator);

/** The probability draw 0 .. 10000 for generator value x: float(int32(x)) * 2^-31 in single
    precision, widened to double, * 4999.89990234375 + 4999.89990234375 in double precision,
    rounded half away from zero. */
int ProbabilityDraw(std::uint32_t x);

/** Whether a step with the probability (percent) passes: 0 or less fails without a draw;
    otherwise lane 0 advances and the step passes when percent * 100 >= the draw. */
bool PassesProbability(int percent, RandomGeneratorVector<4u>& generator);
} // namespace StepGeneratorNumerics
} // namespace Calliven
