// What the step-list tests and the step-list benchmark share: a lane's sequence control and
// step list of plain steps under a real engine context, associated as a lane associates them.
#pragma once

#include "Engine/Context.h"
#include "SubRate/Components/RhythmicStepGenerator/SequenceControl.h"
#include "SubRate/Components/RhythmicStepGenerator/SequenceControlledStepList.h"

#include <string>
#include <vector>

namespace Calliven::Testing
{
using PlainStepList = SequenceControlledStepListOf<RhythmicStepGeneratorStepBase>;

/** A lane's two children under a real engine context: "Sequence Control" (the slot given) and
    "Step List" of plain steps, associated as a lane associates them. */
struct StepListRig
{
    explicit StepListRig(int numSteps, int slot = 0) : control("Sequence Control", slot, false, false)
    {
        root.AddChildObject(&control);
        root.AddChildObject(&steps);
        steps.CreateChildObjectsAt(0, numSteps, Object::InternalImmediate);
        control.AssociateStepList(&steps);
        steps.SetSequenceControl(&control);
    }

    void SetSequence(int start, int end, int loopStart, int loopEnd, int loopCount, int loopType)
    {
        Set(control.GetEndStep(), end);
        Set(control.GetStartStep(), start);
        Set(control.GetLoopEndStep(), loopEnd);
        Set(control.GetLoopStartStep(), loopStart);
        Set(control.GetLoopRepeatCount(), loopCount);
        Set(control.GetLoopTypeParameter(), loopType);
    }

    /** Probabilities of the steps in order; steps past the list keep theirs. */
    void SetProbabilities(const std::vector<int>& percents)
    {
        for (std::size_t i = 0; i < percents.size(); ++i)
            Set(steps.GetStep(static_cast<int>(i))->GetProbability(), percents[i]);
    }

    static void Set(Object& parameter, int value) { parameter.SetValue(ParameterValue(value), Object::InternalImmediate); }

    /** The start step and count - 1 step changes of the voice, as text. */
    std::string Walk(RhythmicStepGeneratorSubRateParams& state, int count)
    {
        std::string text = std::to_string(steps.Start(nullptr, 0, &state));
        for (int i = 1; i < count; ++i)
            text += " " + std::to_string(steps.GetNextNonSkippableStep(nullptr, 0, &state));
        return text;
    }

    LaneSequencePositionData& Position(RhythmicStepGeneratorSubRateParams& state)
    {
        return *state.GetPosition(control.GetPositionSlot());
    }

    Context context;
    Context::RootObject root{context, "Generator"};
    PlainStepList steps{"Step List"};
    SequenceControl control;
};
} // namespace Calliven::Testing
