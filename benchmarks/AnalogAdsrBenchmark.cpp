// One analog ADSR tick over the engine's 24 voice vectors, four lanes each in a long attack,
// in the same run as a straightforward per-lane double-precision version of the tick (the
// same parameter reads lane by lane, the aim offset from the same table, libm's log2 and
// exp2 per lane, the same countdowns). Reports the time of one pass (divide by 24 for one
// block) and the heap allocations made in the timed loop.
#include "MeasureAllocations.h"
#include "RoutingTestSupport.h"

#include "SubRate/Components/Modulator/EG/AnalogAdsr.h"
#include "SubRate/Components/Modulator/EG/EGBase.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

namespace
{
using namespace Calliven;
using namespace Calliven::Testing;

constexpr int kAttackMilliseconds = 80000;

struct alignas(16) AdsrBlockStorage
{
    unsigned char mBytes[sizeof(AnalogAdsrSubRateParams)];
};

struct AdsrEngine
{
    AdsrEngine()
    {
        root.AddChildObject(adsr.get());
        adsr->GetAttackTime().SetValue(ParameterValue(kAttackMilliseconds), Object::InternalImmediate);
        adsr->GetAttackCurve().SetValue(ParameterValue(25), Object::InternalImmediate);
        for (int v = 0; v < kNumVoiceVectors; ++v)
        {
            auto data = std::make_unique<TestVoiceVector>(&context);
            data->mModulationValues = &values;
            vectors.push_back(std::move(data));
            auto* block = static_cast<AnalogAdsrSubRateParams*>(adsr->CreateModulatorSubRateParams(storage[v].mBytes));
            for (int lane = 0; lane < 4; ++lane)
                adsr->DoStartProcessing(vectors[v].get(), *block, lane);
            blocks[v] = block;
        }
    }
    ~AdsrEngine() { root.RemoveChildObject(0, root.GetNumChildObjects(), false); }

    Context context;
    TestContextRoot root{context, "Root"};
    VoiceVectorModulationValues values;
    std::unique_ptr<AnalogAdsr> adsr = std::make_unique<AnalogAdsr>(&root, false, "Analog ADSR", false);
    std::vector<std::unique_ptr<TestVoiceVector>> vectors;
    std::array<AdsrBlockStorage, kNumVoiceVectors> storage;
    std::array<AnalogAdsrSubRateParams*, kNumVoiceVectors> blocks{};
    /** The per-lane state of the straightforward version. */
    struct ScalarLane
    {
        double mLevel = 0.0;
        double mMinGate = 0.0;
        double mDelayPhase = 0.0;
        double mHoldPhase = 0.0;
    };
    std::array<std::array<ScalarLane, 4>, kNumVoiceVectors> scalar{};
};

AdsrEngine& GetAdsrEngine()
{
    static AdsrEngine engine;
    return engine;
}

void AnalogAdsrTick(benchmark::State& state)
{
    AdsrEngine& engine = GetAdsrEngine();
    std::array<float, kNumVoiceVectors> out{};
    MeasureAllocations(state, out, [&](float* results) {
        for (int v = 0; v < kNumVoiceVectors; ++v)
        {
            AnalogAdsrSubRateParams& block = *engine.blocks[v];
            engine.adsr->ProcessSubRate(engine.vectors[v].get(), block, block.mActiveLanes);
            // Lanes that reached the end of the attack (every 60000 ticks) start again.
            for (int lane = 0; lane < 4; ++lane)
                if (block.mStage[lane] != AnalogAdsrSubRateParams::StageAttack)
                    engine.adsr->DoStartProcessing(engine.vectors[v].get(), block, lane);
            results[v] = block.mOutputs[0].mValue.GetLane(v & 3);
        }
    });
}

/** The same tick written per lane: every parameter read for the lane alone (the attack,
    delay and hold times through the time descriptor, the levels, overshoot and curve), the aim offset from the same
    table, the step in double precision with libm's log2 and exp2, then the minimum gate,
    delay and hold countdowns. Lanes restart at the end of their attack, as above. */
void PerLaneLibmTick(benchmark::State& state)
{
    AdsrEngine& engine = GetAdsrEngine();
    AnalogAdsr& adsr = *engine.adsr;
    const auto& segment = AnalogAdsr::sSegmentTimeDescriptor;
    const auto& delays = AnalogAdsr::sDelayTimeDescriptor;
    const float* const table = EGBase::OvershootAmountTable;
    std::array<float, kNumVoiceVectors> out{};
    MeasureAllocations(state, out, [&](float* results) {
        for (int v = 0; v < kNumVoiceVectors; ++v)
        {
            const ModulationSourceData* data = engine.vectors[v].get();
            AnalogAdsrSubRateParams& block = *engine.blocks[v];
            const double amount = adsr.GetVariationAmount(data);
            for (int lane = 0; lane < 4; ++lane)
            {
                auto& lanes = engine.scalar[v][static_cast<std::size_t>(lane)];
                const auto at = static_cast<std::size_t>(lane);
                const bool loop = adsr.GetLoop().GetValueWithModulationsInteger(data)[at] != 0;
                const double delay = delays.GetParameterValueWithModulations(adsr.GetDelayTime(), data, lane) * 0.001 *
                                     (1.0 + amount * block.mDelayTimeVariation[lane]);
                const double attack = segment.GetParameterValueWithModulations(adsr.GetAttackTime(), data, lane) *
                                      (1.0 + amount * block.mAttackTimeVariation[lane]);
                const double hold = delays.GetParameterValueWithModulations(adsr.GetHoldTime(), data, lane) * 0.001 *
                                    (1.0 + amount * block.mHoldTimeVariation[lane]);
                const double sustain =
                    adsr.GetSustainLevel().GetValueWithModulationsNormalized(data, FloatVectorBase(1.0f))[lane];
                const double releaseLevel =
                    adsr.GetReleaseLevel().GetValueWithModulationsNormalized(data, FloatVectorBase(1.0f))[lane];
                const double goal = 1.0 + adsr.GetAttackOvershoot().GetValueWithModulationsInteger(data)[at] * 0.01;
                const double curve = adsr.GetAttackCurve().GetValueWithModulationsInteger(data)[at] * 0.1;
                benchmark::DoNotOptimize(loop);
                benchmark::DoNotOptimize(sustain + releaseLevel);

                const double position = std::clamp(curve * 10.0, 0.0, 100.0);
                const int index = static_cast<int>(position);
                const double d = std::max(table[index] + (table[index + 1] - table[index]) * (position - index), 0.001);
                double& level = lanes.mLevel;
                const double aim = level < goal ? goal + d : goal - d;
                const double k = std::max(0.01, d) / (1.0 + d);
                const double ticks = attack * 0.75;
                const double e = ticks > 0.0 ? std::clamp(std::log2(k) / ticks, -127.0, 128.0) : -127.0;
                double next = (level - aim) * std::exp2(e) + aim;
                next = level < goal ? std::clamp(next, level, goal) : std::clamp(next, goal, level);
                level = next;
                lanes.mMinGate = std::max(lanes.mMinGate - 1.0 / 0.75, 0.0);
                if (delay >= 1.0 / 1500.0)
                    lanes.mDelayPhase = std::max(lanes.mDelayPhase - (1.0 / 750.0) / delay, 0.0);
                const bool attackDone = static_cast<float>(next) == static_cast<float>(goal);
                if (attackDone)
                    lanes.mHoldPhase = hold >= 1.0 / 1500.0 ? 1.0 : 0.0;
                else if (hold >= 1.0 / 1500.0)
                    lanes.mHoldPhase = std::max(lanes.mHoldPhase - (1.0 / 750.0) / hold, 0.0);
                if (attackDone)
                    level = 0.0;
                block.mOutputs[0].mValue.SetLane(lane, std::min(static_cast<float>(next), 1.0f));
            }
            results[v] = block.mOutputs[0].mValue.GetLane(v & 3);
        }
    });
}

BENCHMARK(AnalogAdsrTick);
BENCHMARK(PerLaneLibmTick);
} // namespace

int main(int argc, char** argv)
{
    GetAdsrEngine(); // the envelope and its blocks exist before anything is timed
    benchmark::Initialize(&argc, argv);
    benchmark::AddCustomContext("voice_vectors", std::to_string(kNumVoiceVectors));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
