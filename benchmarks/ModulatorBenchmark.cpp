// One sub-rate tick of a modulator over the engine's 24 voice vectors, four lanes at a time,
// against a straightforward per-lane scalar version of the same work in the same run:
// - the trigger's four-lane test against four calls of its one-lane test per block;
// - the number generator's random-mode tick against a per-lane loop (one-lane test, then a
//   draw into the lane).
// The source swings across the threshold every tick, so every lane fires on every other
// tick. Reports the time of one pass (divide by 24 for one block) and the heap allocations
// made in the timed loop.
#include "MeasureAllocations.h"
#include "RoutingTestSupport.h"

#include "SubRate/Components/Modulator/NumberGenerator/NumberGenerator.h"

#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <vector>

namespace
{
using namespace Calliven;
using namespace Calliven::Testing;

struct alignas(16) BlockStorage
{
    unsigned char mBytes[sizeof(NumberGeneratorSubRateParams)];
};

struct Engine
{
    Engine()
    {
        root.AddChildObject(generator.get());
        source = &root.AddMember(0);
        ModulatorTrigger& trigger = *generator->GetTrigger();
        trigger.GetSourceSelector().SetValue(ParameterValue(kFirstMemberId), Object::InternalImmediate);
        trigger.GetThreshold().SetValue(ParameterValue(0), Object::InternalImmediate);
        generator->GetRandom().SetValue(ParameterValue(1), Object::InternalImmediate);
        for (int v = 0; v < kNumVoiceVectors; ++v)
        {
            vectors.push_back(std::make_unique<TestVoiceVector>(&context));
            blocks[v] = static_cast<NumberGeneratorSubRateParams*>(
                generator->CreateModulatorSubRateParams(storage[v].mBytes));
            for (int lane = 0; lane < 4; ++lane)
                generator->DoStartProcessing(vectors[v].get(), *blocks[v], lane);
        }
    }
    ~Engine() { root.RemoveChildObject(0, root.GetNumChildObjects(), false); }

    /** The source's next value: the other side of the threshold. */
    void Swing()
    {
        mHigh = !mHigh;
        source->mValue = FloatVectorBase(mHigh ? 0.5f : -0.5f);
    }

    Context context;
    TestContextRoot root{context, "Root"};
    std::unique_ptr<NumberGenerator> generator = std::make_unique<NumberGenerator>(&root);
    CountingSource* source = nullptr;
    std::vector<std::unique_ptr<TestVoiceVector>> vectors;
    std::array<BlockStorage, kNumVoiceVectors> storage;
    std::array<NumberGeneratorSubRateParams*, kNumVoiceVectors> blocks{};
    bool mHigh = false;
};

Engine& GetEngine()
{
    static Engine engine;
    return engine;
}

/** Times passes over the 24 blocks: the source swings, then block(engine, trigger, v) runs
    for each voice vector and its result is kept. */
template <typename T, typename Block>
void MeasurePass(benchmark::State& state, Block block)
{
    Engine& engine = GetEngine();
    const ModulatorTrigger& trigger = *engine.generator->GetTrigger();
    std::array<T, kNumVoiceVectors> out{};
    MeasureAllocations(state, out, [&](T* results) {
        engine.Swing();
        for (int v = 0; v < kNumVoiceVectors; ++v)
            results[v] = block(engine, trigger, v);
    });
}

void TriggerFourLanes(benchmark::State& state)
{
    MeasurePass<int>(state, [](Engine& engine, const ModulatorTrigger& trigger, int v) {
        return trigger.ProcessSubRateShouldTrigger(engine.vectors[v].get(), engine.blocks[v]->mTrigger,
                                                   BoolVectorBase(true))
            .GetBits();
    });
}

void TriggerPerLane(benchmark::State& state)
{
    MeasurePass<int>(state, [](Engine& engine, const ModulatorTrigger& trigger, int v) {
        int bits = 0;
        for (int lane = 0; lane < 4; ++lane)
            bits |= trigger.ProcessSubRateShouldTrigger(engine.vectors[v].get(), engine.blocks[v]->mTrigger, lane)
                    << lane;
        return bits;
    });
}

void GeneratorTick(benchmark::State& state)
{
    MeasurePass<float>(state, [](Engine& engine, const ModulatorTrigger&, int v) {
        engine.generator->ProcessSubRate(engine.vectors[v].get(), *engine.blocks[v], BoolVectorBase(true));
        return engine.blocks[v]->mOutputs[0].mValue.GetLane(v & 3);
    });
}

void GeneratorPerLane(benchmark::State& state)
{
    MeasurePass<float>(state, [](Engine& engine, const ModulatorTrigger& trigger, int v) {
        NumberGeneratorSubRateParams& block = *engine.blocks[v];
        for (int lane = 0; lane < 4; ++lane)
            if (trigger.ProcessSubRateShouldTrigger(engine.vectors[v].get(), block.mTrigger, lane))
            {
                block.mOutputs[0].mValue.SetLane(lane, NumberGenerator::DrawRandomNumber(block.mRandomState));
                block.mOutputs[0].mSecondValue.SetLane(lane, 0.0f);
            }
        return block.mOutputs[0].mValue.GetLane(v & 3);
    });
}

BENCHMARK(TriggerFourLanes);
BENCHMARK(TriggerPerLane);
BENCHMARK(GeneratorTick);
BENCHMARK(GeneratorPerLane);
} // namespace

int main(int argc, char** argv)
{
    GetEngine(); // the generator, its source and the blocks exist before anything is timed
    benchmark::Initialize(&argc, argv);
    benchmark::AddCustomContext("voice_vectors", std::to_string(kNumVoiceVectors));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
