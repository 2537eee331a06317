// Step changes of a lane's step list: GetNextNonSkippableStep over 64 steps with probabilities
// below 100 % (so candidates fail and are drawn again), beside a plain array step sequencer
// that makes the same draws; and one sub-rate tick on which 96 voices change step on all
// seven lanes of their step generator (six value lanes and the timing lane).
#include "StepListTestSupport.h"

#include "SubRate/Components/RhythmicStepGenerator/StepGeneratorNumerics.h"

#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <vector>

namespace
{
using namespace Calliven;

constexpr int kSteps = 64;
constexpr int kVoices = 96;
constexpr int kLanes = 7;

/** 40 to 100 % over the steps, so a fair share of candidates fails its draw. */
int StepProbability(int step)
{
    return 40 + (step * 37) % 61;
}

void SetUpRig(Testing::StepListRig& rig)
{
    rig.SetSequence(0, kSteps - 1, 0, kSteps - 1, SequenceControl::kEndlessLoopCount, SequenceControl::LoopForward);
    for (int i = 0; i < kSteps; ++i)
        Testing::StepListRig::Set(rig.steps.GetStep(i)->GetProbability(), StepProbability(i));
}

void NextNonSkippableStep(benchmark::State& state)
{
    Testing::StepListRig rig(kSteps);
    SetUpRig(rig);
    RhythmicStepGeneratorSubRateParams voice;
    rig.steps.Start(nullptr, 0, &voice);
    for (auto _ : state)
        benchmark::DoNotOptimize(rig.steps.GetNextNonSkippableStep(nullptr, 0, &voice));
}

/** The straightforward sequencer: an array of probabilities, a position that wraps, the same
    draw and the same three candidates. */
struct ArrayStepSequencer
{
    std::array<int, kSteps> probability{};
    int position = 0;
    RandomGeneratorVector<4u> generator;

    int Next()
    {
        for (int attempt = 1;; ++attempt)
        {
            position = position + 1 == kSteps ? 0 : position + 1;
            if (StepGeneratorNumerics::PassesProbability(probability[static_cast<std::size_t>(position)], generator) ||
                attempt == 3)
                return position;
        }
    }
};

void ArrayStepSequencerNext(benchmark::State& state)
{
    ArrayStepSequencer sequencer;
    for (int i = 0; i < kSteps; ++i)
        sequencer.probability[static_cast<std::size_t>(i)] = StepProbability(i);
    for (auto _ : state)
        benchmark::DoNotOptimize(sequencer.Next());
}

/** One tick on which every lane of every voice changes step. */
void NinetySixVoicesSevenLanesOneTick(benchmark::State& state)
{
    std::vector<std::unique_ptr<Testing::StepListRig>> lanes;
    for (const int slot : {0, 1, 2, 3, 4, 5, RhythmicStepGeneratorSubRateParams::kTimingSlot})
    {
        lanes.push_back(std::make_unique<Testing::StepListRig>(kSteps, slot));
        SetUpRig(*lanes.back());
    }
    std::vector<RhythmicStepGeneratorSubRateParams> voices(kVoices);
    for (auto& voice : voices)
    {
        voice.mRandomGenerator.SetState(0, static_cast<std::uint32_t>(&voice - voices.data()) * 7919u);
        for (auto& lane : lanes)
            lane->steps.Start(nullptr, 0, &voice);
    }
    for (auto _ : state)
        for (auto& voice : voices)
            for (auto& lane : lanes)
                benchmark::DoNotOptimize(lane->steps.GetNextNonSkippableStep(nullptr, 0, &voice));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kVoices * kLanes);
}
} // namespace

BENCHMARK(NextNonSkippableStep);
BENCHMARK(ArrayStepSequencerNext);
BENCHMARK(NinetySixVoicesSevenLanesOneTick)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
