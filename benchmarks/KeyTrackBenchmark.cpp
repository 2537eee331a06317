// One sub-rate tick of key tracking and of the note table over the engine's 24 voice vectors,
// beside a straightforward version of the same work in the same run:
// - the note table's tick with unchanged notes (one four-lane comparison per block) against
//   reading the four entries of the notes every tick;
// - the key-track curve for four lanes at once against four calls of the one-key curve.
// The voices hold keys on every segment of the curve (beyond the low key, low-mid, mid-high,
// beyond the high key). Reports the time of one pass (divide by 24 for one block) and the
// heap allocations made in the timed loop.
#include "MeasureAllocations.h"
#include "RoutingTestSupport.h"

#include "SubRate/Components/Modulator/KeyTrack/KeyTrack.h"
#include "SubRate/Components/Modulator/KeyTrack/NoteTable.h"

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
    unsigned char mBytes[sizeof(NoteTableSubRateParams)];
};

struct Engine
{
    Engine()
    {
        root.AddChildObject(keyTrack.get());
        root.AddChildObject(table.get());
        for (int n = 0; n < NoteTable::kNumEntries; ++n)
            table->GetEntry(n).SetValue(ParameterValue(n * 150 - 9000), Object::InternalImmediate);
        keyTrack->GetLowSlope().SetValue(ParameterValue(-50), Object::InternalImmediate);
        keyTrack->GetHighSlope().SetValue(ParameterValue(250), Object::InternalImmediate);
        const int keys[4] = {24, 48, 70, 96};
        for (int v = 0; v < kNumVoiceVectors; ++v)
        {
            vectors.push_back(std::make_unique<TestVoiceVector>(&context));
            for (int lane = 0; lane < 4; ++lane)
                vectors[v]->mNoteNumbers[lane] = keys[lane] + v % 7;
            tableBlocks[v] =
                static_cast<NoteTableSubRateParams*>(table->CreateModulatorSubRateParams(tableStorage[v].mBytes));
            keyTrackBlocks[v] = keyTrack->CreateModulatorSubRateParams(keyTrackStorage[v].mBytes);
            for (int lane = 0; lane < 4; ++lane)
            {
                table->DoStartProcessing(vectors[v].get(), *tableBlocks[v], lane);
                keyTrack->DoStartProcessing(vectors[v].get(), *keyTrackBlocks[v], lane);
            }
        }
    }
    ~Engine() { root.RemoveChildObject(0, root.GetNumChildObjects(), false); }

    Context context;
    TestContextRoot root{context, "Root"};
    std::unique_ptr<KeyTrack> keyTrack = std::make_unique<KeyTrack>();
    std::unique_ptr<NoteTable> table = std::make_unique<NoteTable>();
    std::vector<std::unique_ptr<TestVoiceVector>> vectors;
    std::array<BlockStorage, kNumVoiceVectors> tableStorage;
    std::array<BlockStorage, kNumVoiceVectors> keyTrackStorage;
    std::array<NoteTableSubRateParams*, kNumVoiceVectors> tableBlocks{};
    std::array<ModulatorBaseSubRateParams*, kNumVoiceVectors> keyTrackBlocks{};
};

Engine& GetEngine()
{
    static Engine engine;
    return engine;
}

/** Times passes over the 24 blocks: block(engine, v) runs for each voice vector and its
    result is kept. */
template <typename Block>
void MeasurePass(benchmark::State& state, Block block)
{
    Engine& engine = GetEngine();
    std::array<float, kNumVoiceVectors> out{};
    MeasureAllocations(state, out, [&](float* results) {
        for (int v = 0; v < kNumVoiceVectors; ++v)
            results[v] = block(engine, v);
    });
}

void NoteTableTickUnchanged(benchmark::State& state)
{
    MeasurePass(state, [](Engine& engine, int v) {
        NoteTableSubRateParams& block = *engine.tableBlocks[v];
        engine.table->ProcessSubRate(engine.vectors[v].get(), block, block.mActiveLanes);
        return block.mOutputs[0].mValue.GetLane(v & 3);
    });
}

void NoteTableReadEveryTick(benchmark::State& state)
{
    MeasurePass(state, [](Engine& engine, int v) {
        NoteTableSubRateParams& block = *engine.tableBlocks[v];
        const std::int32_t* notes = engine.vectors[v]->GetNoteNumbers();
        for (int lane = 0; lane < 4; ++lane)
            block.mOutputs[0].mValue.SetLane(
                lane, block.mActiveLanes.GetLane(lane) ? engine.table->GetEntryValueForNote(notes[lane]) : 0.0f);
        block.mOutputs[0].mSecondValue = FloatVectorBase();
        return block.mOutputs[0].mValue.GetLane(v & 3);
    });
}

void KeyTrackFourLanes(benchmark::State& state)
{
    MeasurePass(state, [](Engine& engine, int v) {
        ModulatorBaseSubRateParams& block = *engine.keyTrackBlocks[v];
        engine.keyTrack->ProcessSubRate(engine.vectors[v].get(), block, block.mActiveLanes);
        return block.mOutputs[0].mValue.GetLane(v & 3);
    });
}

void KeyTrackPerLane(benchmark::State& state)
{
    MeasurePass(state, [](Engine& engine, int v) {
        ModulatorBaseSubRateParams& block = *engine.keyTrackBlocks[v];
        const FloatVectorBase keys = engine.vectors[v]->GetKeyTrackingNotes();
        for (int lane = 0; lane < 4; ++lane)
            block.mOutputs[0].mValue.SetLane(
                lane, block.mActiveLanes.GetLane(lane) ? engine.keyTrack->CalculateKeyTrackValue(keys.GetLane(lane))
                                                       : 0.0f);
        block.mOutputs[0].mSecondValue = FloatVectorBase();
        return block.mOutputs[0].mValue.GetLane(v & 3);
    });
}

BENCHMARK(NoteTableTickUnchanged);
BENCHMARK(NoteTableReadEveryTick);
BENCHMARK(KeyTrackFourLanes);
BENCHMARK(KeyTrackPerLane);
} // namespace

int main(int argc, char** argv)
{
    GetEngine(); // the kinds, their blocks and the voices exist before anything is timed
    benchmark::Initialize(&argc, argv);
    benchmark::AddCustomContext("voice_vectors", std::to_string(kNumVoiceVectors));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
