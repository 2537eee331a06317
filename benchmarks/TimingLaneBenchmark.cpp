// One voice-tick of the step generator's timing lane in Tempo mode with swing, tempo
// crossfades and 50 % step probability, beside a plain countdown timer in double precision
// over the same step lengths (no swing, crossfade, gate or draw). The clock moves 0.064 clocks
// per tick (120 BPM at 750 ticks a second).
#include "TimingLaneSupport.h"

#include "SubRate/Components/Modulator/LFO/LFO.h"

#include <benchmark/benchmark.h>

namespace
{
using namespace Calliven;
using namespace Calliven::Testing;

constexpr int kSteps = 8;
constexpr double kClocksPerTick = 0.064;

int StepNote(int i)
{
    return 3 + i; // 3 to 16 clocks
}

void TimingLaneTick(benchmark::State& state)
{
    TimingRig rig(kSteps, TimingStepLane::ModeTempo);
    TimingRig::Set(rig.Lane().GetXFadeType(), TimingStepLane::CrossfadeTempo);
    TimingRig::Set(rig.Lane().GetSwing(), 100);
    for (int i = 0; i < kSteps; ++i)
    {
        TimingRig::Set(rig.Step(i).GetProbability(), 50);
        TimingRig::Set(rig.Step(i).GetDurationNote(), StepNote(i));
    }
    rig.voices.SetClocksPerTick(kClocksPerTick);
    rig.StartVoice();
    for (auto _ : state)
    {
        rig.Tick();
        benchmark::DoNotOptimize(rig.state.mTiming.mIncomingLevel);
    }
}
BENCHMARK(TimingLaneTick);

void CountdownTimerTick(benchmark::State& state)
{
    double lengths[kSteps];
    for (int i = 0; i < kSteps; ++i)
        lengths[i] = MidiTempo::sBaseNoteClockTable[StepNote(i)];
    double remaining = lengths[0];
    int step = 0;
    double position = 0.0;
    for (auto _ : state)
    {
        position += kClocksPerTick;
        benchmark::DoNotOptimize(position);
        remaining -= kClocksPerTick;
        if (remaining <= 0.0)
        {
            step = (step + 1) % kSteps;
            remaining += lengths[step];
        }
        benchmark::DoNotOptimize(remaining);
    }
}
BENCHMARK(CountdownTimerTick);
} // namespace

BENCHMARK_MAIN();
