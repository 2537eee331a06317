// What the step-sequencing tests share: a sequence control under a real engine context
// following a group of steps, and walks of a voice's position printed as text.
#pragma once

#include "Engine/Context.h"
#include "Object/DynamicSizeObjectGroup.h"
#include "SubRate/Components/RhythmicStepGenerator/SequenceControl.h"

#include <memory>
#include <string>

namespace Calliven::Testing
{
/** A group of plain steps, named by position. */
class SequenceTestSteps : public DynamicSizeObjectGroupBase
{
public:
    explicit SequenceTestSteps(int count) : DynamicSizeObjectGroupBase("Steps")
    {
        CreateChildObjectsAt(0, count, InternalImmediate);
    }
    ~SequenceTestSteps() override { DeleteChildObjects(0, GetNumChildObjects(), InternalImmediate); }
    ServerObject* ConstructChildObject(int) override { return new ServerObject("Step"); }
};

/** One lane's sequence control (slot 0) of numSteps steps in an engine context. */
struct SequenceTestRig
{
    explicit SequenceTestRig(int numSteps, int slot = 0, bool fixedRange = false)
        : steps(numSteps), control(std::make_unique<SequenceControl>("Sequence Control", slot, fixedRange, false))
    {
        root.AddChildObject(control.get());
        if (!fixedRange)
            control->AssociateStepListGroup(&steps);
    }

    /** Sets the steps in an order the edit rules leave alone, the loop and "Randomization". */
    void SetUp(int start, int end, int loopStart, int loopEnd, int loopCount, int loopType, bool shuffled = false)
    {
        Set(control->GetEndStep(), end);
        Set(control->GetStartStep(), start);
        Set(control->GetLoopEndStep(), loopEnd);
        Set(control->GetLoopStartStep(), loopStart);
        Set(control->GetLoopRepeatCount(), loopCount);
        Set(control->GetLoopTypeParameter(), loopType);
        Set(control->GetRandomization(), shuffled ? 1 : 0);
    }

    static void Set(Object& parameter, int value) { parameter.SetValue(ParameterValue(value), Object::Internal); }

    /** Starts the voice's position of the control's slot as a step list does, then prints the
        start step and count - 1 next steps. mapRow: the position's row (shuffled walks). */
    std::string Walk(RhythmicStepGeneratorSubRateParams& state, int count, bool mapped = false)
    {
        LaneSequencePositionData& position = *state.GetPosition(control->GetPositionSlot());
        int* row = mapped ? &position.mMapRow : nullptr;
        int unmapped = 0;
        const int first = control->GetStartStepIndex(nullptr, 0, &state, row, false, &unmapped, nullptr);
        position.mStepIndex = unmapped;
        position.mLoopsRemaining =
            SequenceControl::LoopCountToLoopsRemaining(control->GetLoopRepeatCount().GetRawValue());
        position.mRunning = true;
        position.mInLoop = false;
        position.mBackward = false;
        std::string text = std::to_string(first);
        for (int i = 1; i < count; ++i)
            text += " " + std::to_string(control->GetNextStepIndex(nullptr, 0, &state, &position, row));
        return text;
    }

    Context context;
    Context::RootObject root{context, "Generator"};
    SequenceTestSteps steps;
    std::unique_ptr<SequenceControl> control;
};
} // namespace Calliven::Testing
