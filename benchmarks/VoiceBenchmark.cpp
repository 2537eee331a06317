// A burst of 96 voice retriggers and 96 frees (every voice of the engine, 24 vectors, a real
// "Off" patch in a real Context), beside the same burst drawing its seed, random value and
// four random values with std::mt19937 and std::uniform_real_distribution after a retrigger
// that keeps them. run-benchmarks.sh prints the ratio and the burst as a share of one
// 1.333 ms sub-rate tick.
#include "MeasureAllocations.h"
#include "SubRate/VoiceModels/VoiceModelManager.h"
#include "SubRate/VoiceModels/VoiceModelOff.h"
#include "Voice/Voice.h"
#include "VoiceModelTestKit.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

using namespace Calliven;

namespace
{
// Holds the context, one patch and all voices, and takes each voice through the cycle both bursts
// time: Allocate gives it a fresh initial-state record, Retrigger starts it, and FreeAll ends the
// round so that the next one can allocate again. The two bursts differ in who supplies the random
// values: Retrigger itself, or a generator that writes them afterwards. Both count memory
// allocations over the whole loop, with the engine already built.
struct Engine
{
    Engine()
    {
        for (int v = 0; v < kNumVoiceVectors; ++v)
            mVectors.push_back(std::make_unique<SoundingVoiceVector>(&mContext));
        // Four consecutive voices share a vector: voices 0 to 3 use vector 0 and voice 95 uses
        // vector 23. The vectors must exist first, because a voice receives a plain pointer to its
        // own.
        for (int i = 0; i < kNumVoices; ++i)
            mVoices.push_back(std::make_unique<Voice>(mVectors[static_cast<std::size_t>(i / 4)].get(), i));
        mInfo.mNumUnisonVoices = 2;
    }

    /** What the allocation path does before a start. */
    Voice& Allocate(int index)
    {
        Voice& voice = *mVoices[static_cast<std::size_t>(index)];
        VoiceInitialState* state = mContext.GetVoiceInitialStatePool().Take();
        // The record gets a plain pointer, and mPatch stays the owner. It is set before the voice
        // receives the record.
        state->mProgramPatch = mPatch.get();
        voice.SetInitialState(state);
        voice.SetState(Voice::kAllocated);
        return voice;
    }

    void FreeAll()
    {
        for (auto& voice : mVoices)
            voice->Free();
    }

    // The declaration order matters: the program needs the context and the patch needs the
    // program. Destruction runs backwards, so the voices go before their vectors, and both before
    // the patch and the context.
    Context mContext;
    Testing::FakeProgram mProgram{mContext};
    std::unique_ptr<ProgramPatchBase> mPatch{
        VoiceModelManager::GetInstance()->GetVoiceModelAt(0)->CreateProgramPatch(&mProgram)};
    std::vector<std::unique_ptr<SoundingVoiceVector>> mVectors;
    std::vector<std::unique_ptr<Voice>> mVoices;
    ProgramUnisonAndChordInfo mInfo;
};

MidiMessage NoteOn(int i)
{
    // Keeps both data values in MIDI range: notes 36 to 95, velocities 40 to 119. Voice 95 gets
    // note 71 and velocity 55.
    return MidiMessage(MidiMessage::NoteOn, 1, 36 + i % 60, 40 + i % 80);
}

void RetriggerAndFreeBurst(benchmark::State& state)
{
    Engine engine;
    const std::uint64_t before = Testing::GetAllocationCount();
    for (auto _ : state)
    {
        for (int i = 0; i < kNumVoices; ++i)
            engine.Allocate(i).Retrigger(NoteOn(i), NoteOn(i), engine.mInfo, false, false);
        engine.FreeAll();
        benchmark::ClobberMemory();
    }
    // The total over all iterations, not a figure per burst.
    state.counters["allocations"] = double(Testing::GetAllocationCount() - before);
}
BENCHMARK(RetriggerAndFreeBurst);

void MersenneTwisterBurst(benchmark::State& state)
{
    Engine engine;
    // Lives outside the loop, so seeding isn't timed and every burst continues the sequence.
    std::mt19937 generator(12345);
    std::uniform_real_distribution<float> unipolar(0.0f, 1.0f);
    std::uniform_real_distribution<float> bipolar(-1.0f, 1.0f);
    const std::uint64_t before = Testing::GetAllocationCount();
    for (auto _ : state)
    {
        for (int i = 0; i < kNumVoices; ++i)
        {
            Voice& voice = engine.Allocate(i);
            voice.Retrigger(NoteOn(i), NoteOn(i), engine.mInfo, true, false); // keeps the random values
            VoiceInitialState& initial = *voice.GetInitialState();
            // Each voice makes six draws: this seed, one bipolar value and the four modulation
            // values below.
            initial.mRandomSeed = generator();
            initial.mRandomValue = bipolar(generator);
            const ProgramPatchBase& patch = *initial.mProgramPatch;
            initial.mZoneMultiplier =
                patch.GetZoneMultiplier(initial.mNoteOn.Transposed(-patch.GetTranspose()), engine.mInfo.mNumUnisonVoices);
            VoiceSubRateParams& block = *voice.GetSubRateParams();
            const int lane = voice.GetLane();
            // Only this voice's lane is written, as the other lanes belong to its neighbours. The
            // value repeats the one in the initial state, so the two agree.
            block.mVoiceRandomValues[lane] = initial.mRandomValue;
            block.mModulationValues.mRandom[0].SetLane(lane, unipolar(generator));
            block.mModulationValues.mRandom[1].SetLane(lane, unipolar(generator));
            block.mModulationValues.mRandom[2].SetLane(lane, bipolar(generator));
            block.mModulationValues.mRandom[3].SetLane(lane, bipolar(generator));
        }
        engine.FreeAll();
        benchmark::ClobberMemory();
    }
    state.counters["allocations"] = double(Testing::GetAllocationCount() - before);
}
BENCHMARK(MersenneTwisterBurst);
} // namespace

BENCHMARK_MAIN();
