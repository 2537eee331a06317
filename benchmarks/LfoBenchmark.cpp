// The LFO over the engine's 24 voice vectors, in the same run as its references:
// - the Sine waveform, four lanes per table lookup, against a straightforward per-lane
//   sinf of the same phases;
// - one LFO tick (Sine at 2 Hz, all lanes running) against one number-generator tick in
//   random mode (declared cost 1000 beside the LFO's 1300), which keeps the LFO's tick from
//   growing unseen.
// Reports the time of one pass (divide by 24 for one block) and the heap allocations made in
// the timed loop.
#include "MeasureAllocations.h"
#include "RoutingTestSupport.h"

#include "SubRate/Components/Modulator/LFO/LFO.h"
#include "SubRate/Components/Modulator/NumberGenerator/NumberGenerator.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

namespace
{
using namespace Calliven;
using namespace Calliven::Testing;

// Backing bytes for one voice vector's parameter block. Each modulator's
// CreateModulatorSubRateParams is handed such bytes, and the pointer it returns is kept and used
// for every tick.
struct alignas(16) LfoBlockStorage
{
    // Takes the larger of the two block sizes, so this one type can back both the LFO's array and
    // the generator's.
    unsigned char mBytes[sizeof(LfoSubRateParams) > sizeof(NumberGeneratorSubRateParams)
                             ? sizeof(LfoSubRateParams)
                             : sizeof(NumberGeneratorSubRateParams)];
};

// The setup that all four benchmarks share: one LFO and one number generator under a test root,
// with a block of each for every voice vector.
struct LfoEngine
{
    LfoEngine()
    {
        // Both modulators are attached to the root before parameters are set, blocks created or
        // lanes started, so everything that follows works on objects already in the tree.
        root.AddChildObject(lfo.get());
        root.AddChildObject(generator.get());
        source = &root.AddMember(0);
        lfo->GetWaveform().SetValue(ParameterValue(LfoWaveformSine), Object::InternalImmediate);
        // The generator's trigger listens to the test source that Swing drives; without it the
        // source's changes would not reach the generator.
        ModulatorTrigger& trigger = *generator->GetTrigger();
        trigger.GetSourceSelector().SetValue(ParameterValue(kFirstMemberId), Object::InternalImmediate);
        generator->GetRandom().SetValue(ParameterValue(1), Object::InternalImmediate);
        for (int v = 0; v < kNumVoiceVectors; ++v)
        {
            vectors.push_back(std::make_unique<TestVoiceVector>(&context));
            lfoBlocks[v] = static_cast<LfoSubRateParams*>(lfo->CreateModulatorSubRateParams(lfoStorage[v].mBytes));
            generatorBlocks[v] = static_cast<NumberGeneratorSubRateParams*>(
                generator->CreateModulatorSubRateParams(generatorStorage[v].mBytes));
            for (int lane = 0; lane < 4; ++lane)
            {
                lfo->DoStartProcessing(vectors[v].get(), *lfoBlocks[v], lane);
                // Spreads the 96 lanes evenly over one cycle of 2^31: lane 1 of vector 0 starts at
                // 22369621 (3.75 degrees), and the last, index 95, at 2125113995, still below
                // 2^31. It is written after DoStartProcessing, so that starting the lane cannot
                // replace it.
                lfoBlocks[v]->mPhase[lane] = static_cast<std::uint32_t>(v * 4 + lane) * 22369621u;
                generator->DoStartProcessing(vectors[v].get(), *generatorBlocks[v], lane);
            }
        }
    }
    // Detaches the children while they are still alive. Members are destroyed in reverse order, so
    // the generator and the LFO go before the root, which would otherwise still list them.
    ~LfoEngine() { root.RemoveChildObject(0, root.GetNumChildObjects(), false); }

    /** Moves every phase on, as a tick does. */
    void Advance()
    {
        // One step is 2^31 * 2 / 750, a 2 Hz cycle at 750 ticks per second, so a phase comes round
        // in about 375 ticks. The mask wraps it into 31 bits; the sum stays below 2^32 before
        // masking.
        for (LfoSubRateParams* block : lfoBlocks)
            for (std::uint32_t& phase : block->mPhase)
                phase = (phase + 5726623u) & 0x7FFFFFFFu;
    }
    void Swing()
    {
        // The first call gives 0.5, the next -0.5, and so on, so the trigger's source changes sign
        // on each pass.
        high = !high;
        source->mValue = FloatVectorBase(high ? 0.5f : -0.5f);
    }

    // Declaration order matters here: the root is built from the context, and the root's address
    // is passed to both modulators.
    Context context;
    TestContextRoot root{context, "Root"};
    std::unique_ptr<LFO> lfo = std::make_unique<LFO>(&root, 1, false);
    std::unique_ptr<NumberGenerator> generator = std::make_unique<NumberGenerator>(&root);
    CountingSource* source = nullptr;
    std::vector<std::unique_ptr<TestVoiceVector>> vectors;
    std::array<LfoBlockStorage, kNumVoiceVectors> lfoStorage;
    std::array<LfoBlockStorage, kNumVoiceVectors> generatorStorage;
    std::array<LfoSubRateParams*, kNumVoiceVectors> lfoBlocks{};
    std::array<NumberGeneratorSubRateParams*, kNumVoiceVectors> generatorBlocks{};
    bool high = false;
};

// Built on the first call and then kept, so phases left by one benchmark are where the next one
// starts.
LfoEngine& GetLfoEngine()
{
    static LfoEngine engine;
    return engine;
}

// Calls the waveform function directly, without the rest of a tick. Advance is inside the timed
// pass here and in SinePerLaneSinf, so it weighs equally on both.
void SineBlock(benchmark::State& state)
{
    LfoEngine& engine = GetLfoEngine();
    std::array<float, kNumVoiceVectors> out{};
    MeasureAllocations(state, out, [&](float* results) {
        engine.Advance();
        for (int v = 0; v < kNumVoiceVectors; ++v)
        {
            const LFO::WaveformOutput wave = LFO::GenerateWaveformSine(*engine.lfoBlocks[v], BoolVectorBase(true));
            engine.lfoBlocks[v]->mOutputs[0].mValue = wave.first;
            // Keeps one lane per vector, rotating through the four: v = 5 keeps lane 1.
            results[v] = wave.first.GetLane(v & 3);
        }
    });
}

void SinePerLaneSinf(benchmark::State& state)
{
    LfoEngine& engine = GetLfoEngine();
    std::array<float, kNumVoiceVectors> out{};
    MeasureAllocations(state, out, [&](float* results) {
        engine.Advance();
        for (int v = 0; v < kNumVoiceVectors; ++v)
        {
            LfoSubRateParams& block = *engine.lfoBlocks[v];
            // The float argument selects the single-precision sine. A phase of 2^29, a quarter of
            // the cycle, becomes about 1.5708 and yields 1.
            for (int lane = 0; lane < 4; ++lane)
                block.mOutputs[0].mValue.SetLane(
                    lane, std::sin(static_cast<float>(block.mPhase[lane]) * 2.9258361e-9f)); // 2 pi / 2^31
            results[v] = block.mOutputs[0].mValue.GetLane(v & 3);
        }
    });
}

// Advance is not called, because moving the phases is part of the tick being timed.
void LfoTick(benchmark::State& state)
{
    LfoEngine& engine = GetLfoEngine();
    std::array<float, kNumVoiceVectors> out{};
    MeasureAllocations(state, out, [&](float* results) {
        for (int v = 0; v < kNumVoiceVectors; ++v)
        {
            engine.lfo->ProcessSubRate(engine.vectors[v].get(), *engine.lfoBlocks[v], BoolVectorBase(true));
            results[v] = engine.lfoBlocks[v]->mOutputs[0].mValue.GetLane(v & 3);
        }
    });
}

// Swing runs once before the 24 blocks, so all vectors see the same source value within a pass.
void GeneratorTickForCost(benchmark::State& state)
{
    LfoEngine& engine = GetLfoEngine();
    std::array<float, kNumVoiceVectors> out{};
    MeasureAllocations(state, out, [&](float* results) {
        engine.Swing();
        for (int v = 0; v < kNumVoiceVectors; ++v)
        {
            engine.generator->ProcessSubRate(engine.vectors[v].get(), *engine.generatorBlocks[v],
                                             BoolVectorBase(true));
            results[v] = engine.generatorBlocks[v]->mOutputs[0].mValue.GetLane(v & 3);
        }
    });
}

BENCHMARK(SineBlock);
BENCHMARK(SinePerLaneSinf);
BENCHMARK(LfoTick);
BENCHMARK(GeneratorTickForCost);
} // namespace

// A main of its own instead of BENCHMARK_MAIN, so that setup can run ahead of the library.
int main(int argc, char** argv)
{
    GetLfoEngine(); // the modulators and their blocks exist before anything is timed
    benchmark::Initialize(&argc, argv);
    benchmark::AddCustomContext("voice_vectors", std::to_string(kNumVoiceVectors));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
