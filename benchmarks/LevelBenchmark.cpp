// The four-lane linear gain of a modulated level (GetLevelWithModulationSum, the core of
// every amplifier's GetLevelWithModulationsImp) over the engine's 24 voice vectors, beside
// the same gains from four libm powf(10, L / 200) per vector. Both write 96 gains; the
// counter "allocations" counts operator new during the loop (goal 0), "time ratio goal" is
// the target for level time / powf time (<= 0.5).
#include "MeasureAllocations.h"

#include "Parameter/Descriptors/LevelParameterDescriptors.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace
{
using Calliven::FloatVectorBase;
using Calliven::MinusInfinityGainDecibelParameterDescriptor;
using Calliven::VolumeParameterDescriptor;

struct LevelBenchmarkInputs
{
    std::array<int, kNumVoiceVectors> levels{};
    std::array<FloatVectorBase, kNumVoiceVectors> modulations{};
};

LevelBenchmarkInputs MakeLevelBenchmarkInputs()
{
    std::mt19937 random(22);
    std::uniform_int_distribution<int> level(-600, 0);
    std::uniform_real_distribution<float> modulation(-0.3f, 0.3f);
    LevelBenchmarkInputs inputs;
    for (int v = 0; v < kNumVoiceVectors; ++v)
    {
        inputs.levels[v] = level(random);
        inputs.modulations[v] =
            FloatVectorBase(modulation(random), modulation(random), modulation(random), modulation(random));
    }
    return inputs;
}

void LevelWithModulations(benchmark::State& state)
{
    const LevelBenchmarkInputs inputs = MakeLevelBenchmarkInputs();
    const auto& volume = VolumeParameterDescriptor::Instance;
    std::array<float, kNumVoices> out{};
    MeasureAllocations(state, out, [&](float* gains) {
        for (int v = 0; v < kNumVoiceVectors; ++v)
            MinusInfinityGainDecibelParameterDescriptor::GetLevelWithModulationSum(volume, inputs.levels[v],
                                                                                   inputs.modulations[v])
                .Store(gains + 4 * v);
    });
    state.counters["time ratio goal"] = 0.5;
}

void LibmPowfPerLane(benchmark::State& state)
{
    const LevelBenchmarkInputs inputs = MakeLevelBenchmarkInputs();
    const float magnitude = static_cast<float>(
        VolumeParameterDescriptor::Instance.GetModulationIntensityDescriptor()->GetMagnitude());
    std::array<float, kNumVoices> out{};
    MeasureAllocations(state, out, [&](float* gains) {
        for (int v = 0; v < kNumVoiceVectors; ++v)
            for (int lane = 0; lane < 4; ++lane)
            {
                const float level = std::clamp(inputs.levels[v] + inputs.modulations[v][lane] * magnitude, -850.0f, 0.0f);
                gains[4 * v + lane] = level > -850.0f ? powf(10.0f, level / 200.0f) : 0.0f;
            }
    });
}
} // namespace

BENCHMARK(LevelWithModulations);
BENCHMARK(LibmPowfPerLane);
BENCHMARK_MAIN();
