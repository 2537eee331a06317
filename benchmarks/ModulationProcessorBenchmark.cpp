// One sub-rate tick of a modulation processor over the engine's 24 voice vectors: a chain of
// five processes (Offset, Scale, Sum, Quantize, Offset) evaluated through the processor,
// against the same arithmetic written inline (same parameter reads, same source reads, same
// quantizing) in the same run. Reports the time of one pass (divide by 24 for one block) and
// the heap allocations made in the timed loop.
#include "MeasureAllocations.h"
#include "RoutingTestSupport.h"

#include "SubRate/Components/Modulator/ModulationProcessor/ModulationProcess/ArithmeticModulationProcesses.h"
#include "SubRate/Components/Modulator/ModulationProcessor/ModulationProcessor.h"

#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <vector>

namespace
{
using namespace Calliven;
using namespace Calliven::Testing;

// Backing bytes for one voice vector's processor block, aligned to 16 for four-lane data.
struct alignas(16) ProcessorBlockStorage
{
    unsigned char mBytes[sizeof(ModulationProcessorSubRateParams)];
};

// The chain under test with its two sources and a block per voice vector. The typed pointers to
// the five processes let ChainInline read the very parameters that the processor uses.
struct ProcessorEngine
{
    ProcessorEngine()
    {
        root.AddChildObject(processor.get());
        input = &root.AddMember(0);
        modulation = &root.AddMember(1);
        // The modulation source stays at 0.25 throughout; only the input changes between passes.
        modulation->mValue = FloatVectorBase(0.25f);
        processor->GetSourceSelector().SetValue(ParameterValue(kFirstMemberId), Object::InternalImmediate);
        ModulationProcessGroup& group = processor->GetProcessors();
        // The slots must exist before their types are set, and the types must be set before
        // GetObject is asked for the processes below.
        group.CreateChildObjectsAt(-1, 5, Object::InternalImmediate);
        const ModulationProcessType types[] = {ModulationProcessType::Offset, ModulationProcessType::Scale,
                                               ModulationProcessType::Sum, ModulationProcessType::Quantize,
                                               ModulationProcessType::Offset};
        for (int i = 0; i < 5; ++i)
            group.GetSlot(i)->GetTypeParameter().SetValue(ParameterValue(static_cast<int>(types[i])),
                                                          Object::InternalImmediate);
        // These casts are unchecked and rely on the order of the types array. Reordering that
        // array means changing the casts, the member types and the arithmetic in ChainInline
        // together.
        offset = static_cast<ModulationProcessOffset*>(group.GetSlot(0)->GetObject());
        scale = static_cast<ModulationProcessScale*>(group.GetSlot(1)->GetObject());
        sum = static_cast<ModulationProcessSum*>(group.GetSlot(2)->GetObject());
        quantize = static_cast<ModulationProcessQuantize*>(group.GetSlot(3)->GetObject());
        lastOffset = static_cast<ModulationProcessOffset*>(group.GetSlot(4)->GetObject());
        // Raw values are in ten-thousandths, as Factor reads them: the offset is 0.1, the scale
        // 0.8 plus 0.5 times its source, the sum's source amount -0.3, and the last level -1,
        // which inverts the signal.
        offset->mOffset.SetValue(ParameterValue(1000), Object::InternalImmediate);
        scale->mMainInputAmount.SetValue(ParameterValue(8000), Object::InternalImmediate);
        scale->mSourceAmount.SetValue(ParameterValue(5000), Object::InternalImmediate);
        sum->mSourceAmount.SetValue(ParameterValue(-3000), Object::InternalImmediate);
        quantize->mSteps.SetValue(ParameterValue(8), Object::InternalImmediate);
        lastOffset->mLevel.SetValue(ParameterValue(-10000), Object::InternalImmediate);
        // Both selectors have to lead to the modulation member, because ChainInline reads that
        // member directly; otherwise the two benchmarks would compute different things.
        for (ModulationSourceSelector* selector : {&scale->mSource, &sum->mSource})
            selector->SetValue(ParameterValue(kFirstMemberId + 4), Object::InternalImmediate);
        // Resolves the selectors once their values are set and before any lane is started.
        for (ModulationSourceSelector* selector : {&processor->GetSourceSelector(), &scale->mSource, &sum->mSource})
            selector->UpdateSource();
        // Blocks are created and their lanes started last, when the chain is complete.
        for (int v = 0; v < kNumVoiceVectors; ++v)
        {
            vectors.push_back(std::make_unique<TestVoiceVector>(&context));
            blocks[v] = static_cast<ModulationProcessorSubRateParams*>(
                processor->CreateModulatorSubRateParams(storage[v].mBytes));
            for (int lane = 0; lane < 4; ++lane)
                processor->DoStartProcessing(vectors[v].get(), *blocks[v], lane);
        }
    }
    ~ProcessorEngine()
    {
        // The processor is destroyed first, while the root and the sources it reads still exist.
        // The child count on the next line is taken afterwards, so it covers only what is still
        // attached. From here on the five process pointers must not be used.
        processor.reset();
        root.RemoveChildObject(0, root.GetNumChildObjects(), false);
    }

    /** The input's next value. */
    void Step()
    {
        // Starting from 0, the value climbs by 0.07 to about 0.91 and then drops to -1; from there
        // each ramp ends near 0.96. The input thus stays within -1 to 1 and moves across the
        // quantizer's steps instead of resting on one.
        mPhase = mPhase > 0.9f ? -1.0f : mPhase + 0.07f;
        input->mValue = FloatVectorBase(mPhase);
    }

    Context context;
    TestContextRoot root{context, "Root"};
    std::unique_ptr<ModulationProcessor> processor = std::make_unique<ModulationProcessor>(&root, 1);
    CountingSource* input = nullptr;
    CountingSource* modulation = nullptr;
    // Not owned: these point at processes held in the processor's slots and are valid only as long
    // as it lives.
    ModulationProcessOffset* offset = nullptr;
    ModulationProcessScale* scale = nullptr;
    ModulationProcessSum* sum = nullptr;
    ModulationProcessQuantize* quantize = nullptr;
    ModulationProcessOffset* lastOffset = nullptr;
    std::vector<std::unique_ptr<TestVoiceVector>> vectors;
    std::array<ProcessorBlockStorage, kNumVoiceVectors> storage;
    std::array<ModulationProcessorSubRateParams*, kNumVoiceVectors> blocks{};
    float mPhase = 0.0f;
};

// Constructed on the first call, which main makes before timing. Both benchmarks share it, so the
// second continues from the input phase that the first left.
ProcessorEngine& GetProcessorEngine()
{
    static ProcessorEngine engine;
    return engine;
}

// Runs one pass per iteration: a single input step, then the given block for each vector. Step is
// timed in both benchmarks, so it does not favour either.
template <typename Block>
void MeasureProcessorPass(benchmark::State& state, Block block)
{
    ProcessorEngine& engine = GetProcessorEngine();
    std::array<float, kNumVoiceVectors> out{};
    MeasureAllocations(state, out, [&](float* results) {
        engine.Step();
        for (int v = 0; v < kNumVoiceVectors; ++v)
            results[v] = block(engine, v);
    });
}

// Turns a raw parameter value into a factor: 10000 gives 1 and -3000 gives -0.3. ChainInline calls
// it on every block, so it pays for the parameter reads too.
float Factor(const IntParameter& parameter)
{
    return static_cast<float>(parameter.GetRawValue()) / 10000.0f;
}

void ChainThroughProcessor(benchmark::State& state)
{
    MeasureProcessorPass(state, [](ProcessorEngine& engine, int v) {
        engine.processor->ProcessSubRate(engine.vectors[v].get(), *engine.blocks[v], BoolVectorBase(true));
        return engine.blocks[v]->mOutputs[0].mValue.GetLane(v & 3);
    });
}

// Follows the slots in order. With an input of 0, the first offset gives 0.1, and the scale
// multiplies that by 0.8 + 0.5 * 0.25 = 0.925 to 0.0925. The sum then weights this by its main
// amount and adds -0.3 * 0.25 = -0.075, before quantizing and the last offset.
void ChainInline(benchmark::State& state)
{
    MeasureProcessorPass(state, [](ProcessorEngine& engine, int v) {
        const ModulationSourceData* data = engine.vectors[v].get();
        ModulationProcessorSubRateParams& block = *engine.blocks[v];
        FloatVectorBase x = engine.input->GetValueVector(data, 0);
        x = x * FloatVectorBase(Factor(engine.offset->mLevel)) + FloatVectorBase(Factor(engine.offset->mOffset));
        x = x * (FloatVectorBase(Factor(engine.scale->mMainInputAmount)) +
                 FloatVectorBase(Factor(engine.scale->mSourceAmount)) * engine.modulation->GetValueVector(data, 0));
        // The modulation source is read again instead of reusing the value from the scale step,
        // since the two processes have a selector each.
        x = FloatVectorBase(Factor(engine.sum->mMainInputAmount)) * x +
            FloatVectorBase(Factor(engine.sum->mSourceAmount)) * engine.modulation->GetValueVector(data, 0);
        // QuantizeToSteps works on one float, so the vector goes through an array and back; the
        // alignment is needed by StoreAligned and LoadAligned.
        alignas(16) float lanes[4];
        x.StoreAligned(lanes);
        const int n = engine.quantize->mSteps.GetRawValue();
        for (float& lane : lanes)
            lane = QuantizeToSteps(lane, n);
        x = FloatVectorBase::LoadAligned(lanes);
        x = x * FloatVectorBase(Factor(engine.lastOffset->mLevel)) +
            FloatVectorBase(Factor(engine.lastOffset->mOffset));
        // Writes the result into the block, so that the inline version also bears the cost of
        // storing its output.
        block.mOutputs[0].mValue = x;
        block.mOutputs[0].mSecondValue = FloatVectorBase();
        return x.GetLane(v & 3);
    });
}

BENCHMARK(ChainThroughProcessor);
BENCHMARK(ChainInline);
} // namespace

// Registers the vector count as context before the run, so the report carries the number needed to
// turn a pass time into a block time.
int main(int argc, char** argv)
{
    GetProcessorEngine(); // the processor, its slots, sources and blocks exist before anything is timed
    benchmark::Initialize(&argc, argv);
    benchmark::AddCustomContext("voice_vectors", std::to_string(kNumVoiceVectors));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
