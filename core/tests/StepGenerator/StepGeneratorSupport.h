// What the step generator tests share: a step sequencer or classic vector envelope under a
// real engine context that is also the modulation context, a voice vector whose tempo table
// moves one tick at a time, and one voice's state block, driven through the vector tick.
#pragma once

#include "TimingLaneSupport.h"

#include "SubRate/Components/Modulator/StepSequencer/StepSequencer.h"
#include "SubRate/Components/Modulator/VectorEG/ClassicVectorEG.h"
#include "SubRate/Components/RhythmicStepGenerator/StepSeqLane.h"
#include "SubRate/Components/RhythmicStepGenerator/VectorEGLane.h"

#include <string>

namespace Calliven::Testing
{
template <typename Kind> struct GeneratorRig
{
    GeneratorRig()
    {
        root.AddChildObject(&kind);
        voices.SetClocksPerTick(0.25);
    }
    ~GeneratorRig() { root.RemoveChildObject(0, root.GetNumChildObjects(), false); }

    static void Set(Object& parameter, int value) { parameter.SetValue(ParameterValue(value), Object::InternalImmediate); }

    /** The timing lane in Time mode with count steps of length ticks each, looping endlessly
        over all of them. */
    void TimeSteps(int count, int length)
    {
        TimingLane& timing = kind.GetTimingLane();
        Set(timing.GetMode(), TimingStepLane::ModeTime);
        Set(timing.GetXFadeType(), TimingStepLane::CrossfadeOff);
        timing.GetStepList().SetNumChildObjects(count);
        for (int i = 0; i < count; ++i)
            Set(timing.GetStepList().GetStep(i)->GetDurationTime(), length);
        Walk(timing.GetSequenceControl(), count);
    }
    /** The lane gets count steps (when it has a step list) and walks them endlessly. */
    static void WalkLane(RhythmicStepGeneratorLaneBase& lane, int count)
    {
        if (Object* group = lane.GetStepListGroup())
            static_cast<DynamicSizeObjectGroupBase*>(group)->SetNumChildObjects(count);
        Walk(lane.GetSequenceControl(), count);
    }
    static void Walk(SequenceControl& control, int count)
    {
        Set(control.GetEndStep(), count - 1);
        Set(control.GetStartStep(), 0);
        Set(control.GetLoopEndStep(), count - 1);
        Set(control.GetLoopStartStep(), 0);
        Set(control.GetLoopRepeatCount(), SequenceControl::kEndlessLoopCount);
    }

    /** Lane 0 becomes active and triggers. */
    void Begin()
    {
        block.mActiveLanes.SetLane(0, true);
        kind.Trigger(&voices, block, 0);
    }
    /** The engine moves the clock, then the vector tick runs. */
    void Tick()
    {
        voices.Advance();
        kind.ProcessSubRate(&voices, block, block.mActiveLanes);
        ++ticks;
    }
    /** Position of the value lane in slot 0 and of the timing lane. */
    int ValueStep() const { return block.mLanePositions[0].mStepIndex; }
    int TimingStep() const { return block.mTiming.mPosition.mStepIndex; }
    /** Runs ticks and notes "value/timing@tick" whenever either position moves. */
    std::string Run(int count)
    {
        std::string text;
        for (int i = 0; i < count; ++i)
        {
            const int value = ValueStep(), timing = TimingStep();
            Tick();
            if (ValueStep() != value || TimingStep() != timing)
                text += (text.empty() ? "" : " ") + std::to_string(ValueStep()) + "/" + std::to_string(TimingStep()) +
                        "@" + std::to_string(ticks);
        }
        return text;
    }

    Context context;
    TestContextRoot root{context, "Root"};
    Kind kind{&root, 1, false};
    TempoVoices voices{&context};
    RhythmicStepGeneratorSubRateParams block;
    int ticks = 0;
};
} // namespace Calliven::Testing
