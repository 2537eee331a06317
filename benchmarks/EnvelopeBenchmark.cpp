// One envelope tick over the engine's 24 voice vectors, four moving lanes each, in the same
// run as a straightforward per-lane scalar version that computes the curve with exp2f:
// - plain times (no routings);
// - the stage time driven by a routing (re-read every tick through the time descriptor).
// Reports the time of one pass (divide by 24 for one block, against the 174 ns that one
// block may take at full load) and the heap allocations made in the timed loop.
#include "MeasureAllocations.h"
#include "RoutingTestSupport.h"

#include "SubRate/Components/Modulator/EG/GeneralEG.h"
#include "SubRate/Modulation/Modulation.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

namespace
{
using namespace Calliven;
using namespace Calliven::Testing;

constexpr int kStageTicks = 60000;

struct alignas(16) EnvelopeBlockStorage
{
    unsigned char mBytes[sizeof(EGSubRateParams)];
};

/** The per-lane state of the scalar version. */
struct ScalarLane
{
    float mStart = 0.0f;
    float mDelta = 0.0f;
    int mElapsed = 0;
};

struct EnvelopeEngine
{
    EnvelopeEngine()
    {
        source = &root.AddMember(0);
        source->mValue = FloatVectorBase(0.25f);
        for (GeneralEG* eg : {plain.get(), modulated.get()})
        {
            root.AddChildObject(eg);
            eg->GetAttackTime().SetValue(ParameterValue(kStageTicks), Object::InternalImmediate);
            eg->GetAttackCurve().SetValue(ParameterValue(4), Object::InternalImmediate);
        }
        IntParameter& time = modulated->GetAttackTime();
        time.CreateChildObjectsAt(0, 1, Object::InternalImmediate);
        auto* routing = dynamic_cast<Modulation*>(time.GetMutableChildObject(0));
        routing->GetSourceSelector().SetValue(ParameterValue(kFirstMemberId), Object::InternalImmediate);
        routing->GetIntensity().SetValue(ParameterValue(10), Object::InternalImmediate);
        for (int v = 0; v < kNumVoiceVectors; ++v)
        {
            vectors.push_back(std::make_unique<TestVoiceVector>(&context));
            plainBlocks[v] = Start(*plain, plainStorage[v], *vectors[v], v);
            modulatedBlocks[v] = Start(*modulated, modulatedStorage[v], *vectors[v], v);
        }
    }
    ~EnvelopeEngine() { root.RemoveChildObject(0, root.GetNumChildObjects(), false); }

    /** Four lanes started at different points of a long attack. */
    static EGSubRateParams* Start(GeneralEG& eg, EnvelopeBlockStorage& storage, TestVoiceVector& data, int v)
    {
        auto* block = static_cast<EGSubRateParams*>(eg.CreateModulatorSubRateParams(storage.mBytes));
        for (int lane = 0; lane < 4; ++lane)
        {
            eg.DoStartProcessing(&data, *block, lane);
            for (int i = 0; i < (v * 4 + lane) * 100; ++i)
                eg.ProcessSubRate(&data, *block, block->mActiveLanes);
        }
        return block;
    }
    /** Lanes that reached the end of the attack start again (rarely: every 60000 ticks). */
    static void KeepMoving(GeneralEG& eg, EGSubRateParams& block, TestVoiceVector& data)
    {
        for (int lane = 0; lane < 4; ++lane)
            if (block.mState[lane] != EGSubRateParams::EGStateAttack)
                eg.DoStartProcessing(&data, block, lane);
    }

    Context context;
    TestContextRoot root{context, "Root"};
    CountingSource* source = nullptr;
    std::unique_ptr<GeneralEG> plain = std::make_unique<GeneralEG>(&root, 1, false, "EG", true, true);
    std::unique_ptr<GeneralEG> modulated = std::make_unique<GeneralEG>(&root, 1, false, "EG", true, true);
    std::vector<std::unique_ptr<TestVoiceVector>> vectors;
    std::array<EnvelopeBlockStorage, kNumVoiceVectors> plainStorage;
    std::array<EnvelopeBlockStorage, kNumVoiceVectors> modulatedStorage;
    std::array<EGSubRateParams*, kNumVoiceVectors> plainBlocks{};
    std::array<EGSubRateParams*, kNumVoiceVectors> modulatedBlocks{};
    std::array<std::array<ScalarLane, 4>, kNumVoiceVectors> scalar{};
};

EnvelopeEngine& GetEnvelopeEngine()
{
    static EnvelopeEngine engine;
    return engine;
}

void Tick(benchmark::State& state, GeneralEG& eg, std::array<EGSubRateParams*, kNumVoiceVectors>& blocks)
{
    EnvelopeEngine& engine = GetEnvelopeEngine();
    std::array<float, kNumVoiceVectors> out{};
    MeasureAllocations(state, out, [&](float* results) {
        for (int v = 0; v < kNumVoiceVectors; ++v)
        {
            EGSubRateParams& block = *blocks[v];
            eg.ProcessSubRate(engine.vectors[v].get(), block, block.mActiveLanes);
            EnvelopeEngine::KeepMoving(eg, block, *engine.vectors[v]);
            results[v] = block.mOutputs[0].mValue.GetLane(v & 3);
        }
    });
}

/** The same stage per lane: level, time (with its routings through the descriptor) and curve
    read per lane, the curve computed with exp2f. */
void ScalarTick(benchmark::State& state, GeneralEG& eg)
{
    EnvelopeEngine& engine = GetEnvelopeEngine();
    const IntParameter& time = eg.GetAttackTime();
    const EGTimeParameterDescriptor& descriptor = eg.GetTimeDescriptor();
    std::array<float, kNumVoiceVectors> out{};
    MeasureAllocations(state, out, [&](float* results) {
        for (int v = 0; v < kNumVoiceVectors; ++v)
        {
            const ModulationSourceData* data = engine.vectors[v].get();
            EGSubRateParams& block = *engine.plainBlocks[v];
            for (int lane = 0; lane < 4; ++lane)
            {
                ScalarLane& s = engine.scalar[v][static_cast<std::size_t>(lane)];
                const float target = eg.GetAttackLevel().GetNormalizedValue();
                const int ticks = time.HasRoutings()
                                      ? static_cast<int>(descriptor.GetParameterValueWithModulations(time, data, lane))
                                      : time.GetRawValue();
                const float a = static_cast<float>(eg.GetAttackCurve().GetRawValue());
                s.mDelta = target - s.mStart;
                s.mElapsed = s.mElapsed + 1 >= ticks ? 0 : s.mElapsed + 1;
                const float x = static_cast<float>(s.mElapsed) / static_cast<float>(std::max(ticks, 1));
                const float y = (1.0f - exp2f(-a * x)) / (1.0f - exp2f(-a));
                block.mOutputs[0].mValue.SetLane(lane, s.mStart + s.mDelta * y);
            }
            results[v] = block.mOutputs[0].mValue.GetLane(v & 3);
        }
    });
}

void EnvelopeTick(benchmark::State& state)
{
    Tick(state, *GetEnvelopeEngine().plain, GetEnvelopeEngine().plainBlocks);
}
void EnvelopeTickModulatedTime(benchmark::State& state)
{
    Tick(state, *GetEnvelopeEngine().modulated, GetEnvelopeEngine().modulatedBlocks);
}
void ScalarExp2fTick(benchmark::State& state)
{
    ScalarTick(state, *GetEnvelopeEngine().plain);
}
void ScalarExp2fTickModulatedTime(benchmark::State& state)
{
    ScalarTick(state, *GetEnvelopeEngine().modulated);
}

BENCHMARK(EnvelopeTick);
BENCHMARK(ScalarExp2fTick);
BENCHMARK(EnvelopeTickModulatedTime);
BENCHMARK(ScalarExp2fTickModulatedTime);
} // namespace

int main(int argc, char** argv)
{
    GetEnvelopeEngine(); // the envelopes and their blocks exist before anything is timed
    benchmark::Initialize(&argc, argv);
    benchmark::AddCustomContext("voice_vectors", std::to_string(kNumVoiceVectors));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
