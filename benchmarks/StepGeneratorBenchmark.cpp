// A step sequencer's tick of one voice through the vector tick (timing lane, then a shape,
// a step-sequence and a gate lane; Time mode, 100-tick steps) beside one vector tick of an
// envelope block with four moving lanes, in the same run: both kinds declare a sub-rate cost
// of 1000.
#include "StepGeneratorSupport.h"

#include "SubRate/Components/Modulator/EG/GeneralEG.h"
#include "SubRate/Components/RhythmicStepGenerator/PulseWidthLane.h"
#include "SubRate/Components/RhythmicStepGenerator/ShapeLane.h"

#include <benchmark/benchmark.h>

namespace
{
using namespace Calliven;
using namespace Calliven::Testing;

using SequencerRig = GeneratorRig<StepSequencer>;

// Setup, including every lane walk and setting, is done before the loop, so the measured time is
// that of rig.Tick plus keeping its output alive.
void StepSequencerVoiceTick(benchmark::State& state)
{
    SequencerRig rig;
    StepSequencer& sequencer = rig.kind;
    rig.TimeSteps(4, 100);
    sequencer.AddLane(LaneTypeShape);
    sequencer.AddLane(LaneTypeGate);
    SequencerRig::WalkLane(*sequencer.FindLane(LaneTypeShape), 4);
    SequencerRig::WalkLane(*sequencer.FindLane(LaneTypeGate), 2);
    // No AddLane call precedes this lookup, unlike the shape and gate lanes: the sequencer must
    // already hold its step-sequence lane, because the cast result is dereferenced at once.
    auto& steps = *dynamic_cast<StepSeqLane*>(sequencer.FindLane(LaneTypeStepSequencer));
    SequencerRig::WalkLane(steps, 8);
    SequencerRig::Set(steps.GetUseShape(), 1);
    auto& gate = *dynamic_cast<PulseWidthLane*>(sequencer.FindLane(LaneTypeGate));
    SequencerRig::Set(gate.GetStepList().GetStep(0)->GetStepValue(), 60);
    rig.Begin();
    for (auto _ : state)
    {
        rig.Tick();
        benchmark::DoNotOptimize(rig.block.mOutputs[0].mValue);
    }
    state.counters["cost"] = sequencer.GetSubRateCost();
}
BENCHMARK(StepSequencerVoiceTick);

void EnvelopeBlockTick(benchmark::State& state)
{
    Context context;
    TestContextRoot root{context, "Root"};
    GeneralEG eg(&root, 1, false, "EG", true, true);
    root.AddChildObject(&eg);
    SequencerRig::Set(eg.GetAttackTime(), 60000);
    SequencerRig::Set(eg.GetAttackCurve(), 4);
    TestVoiceVector voices{&context};
    // The block is built in this stack buffer, so it is ended below by an explicit destructor call
    // and never by delete.
    alignas(16) unsigned char storage[sizeof(EGSubRateParams)];
    auto* block = static_cast<EGSubRateParams*>(eg.CreateModulatorSubRateParams(storage));
    // Lanes start 100 ticks apart: when timing begins, lane 0 started 400 ticks ago and lane 3
    // only 100.
    for (int lane = 0; lane < 4; ++lane)
    {
        eg.DoStartProcessing(&voices, *block, lane);
        for (int i = 0; i < 100; ++i)
            eg.ProcessSubRate(&voices, *block, block->mActiveLanes);
    }
    int ticks = 0;
    for (auto _ : state)
    {
        eg.ProcessSubRate(&voices, *block, block->mActiveLanes);
        benchmark::DoNotOptimize(block->mOutputs[0].mValue);
        // Restarting every 50000 ticks bounds the time since a lane's start, at most 50400 ticks
        // for lane 0 in the first round. The restarts are timed too, but spread over 50000 ticks;
        // after them all four lanes run in step.
        if (++ticks == 50000)
        {
            ticks = 0;
            for (int lane = 0; lane < 4; ++lane)
                eg.DoStartProcessing(&voices, *block, lane);
        }
    }
    state.counters["cost"] = eg.GetSubRateCost();
    block->~EGSubRateParams();
    // eg is a local declared after root and so destroyed first; it is detached here so that root
    // holds no pointer to a dead object.
    root.RemoveChildObject(0, root.GetNumChildObjects(), false);
}
BENCHMARK(EnvelopeBlockTick);
} // namespace

BENCHMARK_MAIN();
