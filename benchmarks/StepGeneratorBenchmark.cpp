// A step sequencer's tick of one voice through the vector tick (timing lane, then a shape,
// a step-sequence and a gate lane; Time mode, 100-tick steps) beside one vector tick of an
// envelope block with four moving lanes, in the same run: both kinds declare a sub-rate cost
// of 1000.
#include "TimingLaneSupport.h"

#include "SubRate/Components/Modulator/EG/GeneralEG.h"
#include "SubRate/Components/Modulator/StepSequencer/StepSequencer.h"
#include "SubRate/Components/RhythmicStepGenerator/PulseWidthLane.h"
#include "SubRate/Components/RhythmicStepGenerator/ShapeLane.h"
#include "SubRate/Components/RhythmicStepGenerator/StepSeqLane.h"

#include <benchmark/benchmark.h>

namespace
{
using namespace Calliven;
using namespace Calliven::Testing;

void Set(Object& parameter, int value)
{
    parameter.SetValue(ParameterValue(value), Object::InternalImmediate);
}

void Walk(RhythmicStepGeneratorLaneBase& lane, int steps)
{
    if (Object* group = lane.GetStepListGroup())
        static_cast<DynamicSizeObjectGroupBase*>(group)->SetNumChildObjects(steps);
    SequenceControl& control = lane.GetSequenceControl();
    Set(control.GetEndStep(), steps - 1);
    Set(control.GetStartStep(), 0);
    Set(control.GetLoopEndStep(), steps - 1);
    Set(control.GetLoopStartStep(), 0);
    Set(control.GetLoopRepeatCount(), SequenceControl::kEndlessLoopCount);
}

void StepSequencerVoiceTick(benchmark::State& state)
{
    Context context;
    TestContextRoot root{context, "Root"};
    StepSequencer sequencer(&root, 1, false);
    root.AddChildObject(&sequencer);
    TempoVoices voices{&context};
    TimingLane& timing = sequencer.GetTimingLane();
    Set(timing.GetMode(), TimingStepLane::ModeTime);
    Walk(timing, 4);
    for (int i = 0; i < 4; ++i)
        Set(timing.GetStepList().GetStep(i)->GetDurationTime(), 100);
    sequencer.AddLane(LaneTypeShape);
    sequencer.AddLane(LaneTypeGate);
    Walk(*sequencer.FindLane(LaneTypeShape), 4);
    Walk(*sequencer.FindLane(LaneTypeGate), 2);
    auto& steps = *dynamic_cast<StepSeqLane*>(sequencer.FindLane(LaneTypeStepSequencer));
    Walk(steps, 8);
    Set(steps.GetUseShape(), 1);
    auto& gate = *dynamic_cast<PulseWidthLane*>(sequencer.FindLane(LaneTypeGate));
    Set(gate.GetStepList().GetStep(0)->GetStepValue(), 60);

    RhythmicStepGeneratorSubRateParams block;
    block.mActiveLanes.SetLane(0, true);
    sequencer.Trigger(&voices, block, 0);
    for (auto _ : state)
    {
        voices.Advance();
        sequencer.ProcessSubRate(&voices, block, block.mActiveLanes);
        benchmark::DoNotOptimize(block.mOutputs[0].mValue);
    }
    state.counters["cost"] = sequencer.GetSubRateCost();
    root.RemoveChildObject(0, root.GetNumChildObjects(), false);
}
BENCHMARK(StepSequencerVoiceTick);

void EnvelopeBlockTick(benchmark::State& state)
{
    Context context;
    TestContextRoot root{context, "Root"};
    GeneralEG eg(&root, 1, false, "EG", true, true);
    root.AddChildObject(&eg);
    Set(eg.GetAttackTime(), 60000);
    Set(eg.GetAttackCurve(), 4);
    TestVoiceVector voices{&context};
    alignas(16) unsigned char storage[sizeof(EGSubRateParams)];
    auto* block = static_cast<EGSubRateParams*>(eg.CreateModulatorSubRateParams(storage));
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
        if (++ticks == 50000)
        {
            ticks = 0;
            for (int lane = 0; lane < 4; ++lane)
                eg.DoStartProcessing(&voices, *block, lane);
        }
    }
    state.counters["cost"] = eg.GetSubRateCost();
    block->~EGSubRateParams();
    root.RemoveChildObject(0, root.GetNumChildObjects(), false);
}
BENCHMARK(EnvelopeBlockTick);
} // namespace

BENCHMARK_MAIN();
