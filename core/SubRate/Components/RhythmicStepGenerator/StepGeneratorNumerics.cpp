// Compiled with -ffp-contract=off (core/CMakeLists.txt): no multiply-add is fused, so the
// results below are the exact single- and double-precision steps written here.
#include "SubRate/Components/RhythmicStepGenerator/StepGeneratorNumerics.h"

#include <cmath>
#include <utility>

namespace Calliven
{
namespace StepGeneratorNumerics
{
int ShuffleSwapIndex(std::uint32_t x, int n)
{
    float f = static_cast<float>(static_cast<std::int32_t>(x)) * (1.0f / 2147483648.0f) + 1.0f;
    f = f * static_cast<float>(n);
    return static_cast<int>(static_cast<double>(f) * 0.49);
}

void FillAndShuffle(std::int32_t* map, int first, int n, RandomGeneratorVector<4u>& generator)
{
    for (int i = 0; i < n; ++i)
        map[i] = first + i;
    for (int i = 0; i < n; ++i)
    {
        const int j = ShuffleSwapIndex(generator.Next(0), n);
        std::swap(map[i], map[j]);
    }
}

int ProbabilityDraw(std::uint32_t x)
{
    // 4999.89990234375 is 4999.9 in single precision; the sum is formed in double.
    constexpr double kHalfRange = 4999.89990234375;
    const float unit = static_cast<float>(static_cast<std::int32_t>(x)) * (1.0f / 2147483648.0f);
    const double r = static_cast<double>(unit) * kHalfRange + kHalfRange;
    return static_cast<int>(std::round(r));
}

bool PassesProbability(int percent, RandomGeneratorVector<4u>& generator)
{
    if (percent <= 0)
        return false;
    return percent * 100 >= ProbabilityDraw(generator.Next(0));
}
} // namespace StepGeneratorNumerics
} // namespace Calliven
