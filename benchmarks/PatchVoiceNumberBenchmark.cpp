// Patch voice numbers: a burst in which 128 voices of one patch take a number and give it
// back (in a scattered order), through ProgramPatchBase's 128-bit set, beside the same burst
// on a plain bool array searched from the start for the first free entry. The counter
// "allocations" is the heap allocations of all bursts (the goal is none).
#include "ModulationTestSupport.h"

#include "Engine/Context.h"
#include "Engine/SynthLimits.h"
#include "SubRate/VoiceModels/ProgramPatchViews.h"
#include "SubRate/VoiceModels/VoiceModelManager.h"
#include "SubRate/VoiceModels/VoiceModelOff.h"

#include <benchmark/benchmark.h>

#include <array>
#include <memory>

namespace
{
using namespace Calliven;

constexpr int kVoices = 128;

/** The order in which the burst frees its voices: i x 37 mod 128 visits every voice once. */
constexpr int FreeOrder(int i)
{
    return (i * 37) % kVoices;
}

class BenchmarkVoice : public PatchVoice
{
public:
    ProgramPatchBase* GetProgramPatch() const override { return nullptr; }
    int GetNoteNumber() const override { return 60; }
    int GetPatchVoiceNumber() const override { return mNumber; }
    void SetPatchVoiceNumber(int number) override { mNumber = number; }
    void ResetPatchVoiceNumber() override { mNumber = -1; }
    void ClearAudioRateLaneState() override {}

    int mNumber = -1;
};

class BenchmarkProgram : public PatchProgram
{
public:
    explicit BenchmarkProgram(Context& context) : mContext(context) {}
    Context* GetContext() const override { return &mContext; }
    ModulationContext* GetModulationContext() const override { return nullptr; }
    const PatchPerformance* GetPerformance() const override { return nullptr; }
    const PatchTrack* GetTrack() const override { return nullptr; }
    PatchSoundingTrackData* GetSoundingTrackData() const override { return nullptr; }
    int GetOctave() const override { return 0; }
    int GetTransposeSemitones() const override { return 0; }

private:
    Context& mContext;
};

void PatchVoiceNumbers(benchmark::State& state)
{
    const int savedLimit = SynthLimits::sConfiguration[2];
    SynthLimits::sConfiguration[2] = kVoices;
    Context context;
    BenchmarkProgram program(context);
    const VoiceModelBase* off = VoiceModelManager::GetInstance()->GetVoiceModelAt(0);
    std::unique_ptr<ProgramPatchBase> patch(off->CreateProgramPatch(&program));
    SynthLimits::sConfiguration[2] = savedLimit;
    std::array<BenchmarkVoice, kVoices> voices;

    const std::uint64_t before = Calliven::Testing::GetAllocationCount();
    for (auto _ : state)
    {
        for (BenchmarkVoice& voice : voices)
            patch->AllocatePatchVoiceNumber(&voice);
        benchmark::DoNotOptimize(voices.data());
        for (int i = 0; i < kVoices; ++i)
            patch->FreePatchVoiceNumber(&voices[static_cast<std::size_t>(FreeOrder(i))]);
        benchmark::ClobberMemory();
    }
    state.counters["allocations"] = double(Calliven::Testing::GetAllocationCount() - before);
}

/** The straightforward way: a flag per number, the first clear one taken. */
struct BoolArrayNumbers
{
    std::array<bool, kVoices> used{};

    int Allocate()
    {
        for (int n = 0; n < kVoices; ++n)
        {
            if (!used[static_cast<std::size_t>(n)])
            {
                used[static_cast<std::size_t>(n)] = true;
                return n;
            }
        }
        return -1;
    }
    void Free(int n)
    {
        if (n >= 0 && n < kVoices)
            used[static_cast<std::size_t>(n)] = false;
    }
};

void BoolArrayVoiceNumbers(benchmark::State& state)
{
    BoolArrayNumbers numbers;
    std::array<int, kVoices> voices{};
    const std::uint64_t before = Calliven::Testing::GetAllocationCount();
    for (auto _ : state)
    {
        for (int& voice : voices)
            voice = numbers.Allocate();
        benchmark::DoNotOptimize(voices.data());
        for (int i = 0; i < kVoices; ++i)
        {
            int& voice = voices[static_cast<std::size_t>(FreeOrder(i))];
            numbers.Free(voice);
            voice = -1;
        }
        benchmark::ClobberMemory();
    }
    state.counters["allocations"] = double(Calliven::Testing::GetAllocationCount() - before);
}

BENCHMARK(PatchVoiceNumbers);
BENCHMARK(BoolArrayVoiceNumbers);
} // namespace

BENCHMARK_MAIN();
