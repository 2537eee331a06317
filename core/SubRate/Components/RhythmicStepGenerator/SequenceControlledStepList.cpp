// Step lists under sequence control: start, next playable step with probability draws, go to
// step and reset, on the voice's position record of the control's slot.
#include "SubRate/Components/RhythmicStepGenerator/SequenceControlledStepList.h"

#include "SubRate/Components/RhythmicStepGenerator/SequenceControl.h"
#include "SubRate/Components/RhythmicStepGenerator/StepGeneratorNumerics.h"

#include <algorithm>

namespace Calliven
{
int SequenceControlledStepList::GetNumSteps() const
{
    const Object* group = GetDynamicSizedGroupObject();
    return group != nullptr ? group->GetNumChildObjects() : 0;
}

LaneSequencePositionData* SequenceControlledStepList::GetPosition(RhythmicStepGeneratorSubRateParams* state) const
{
    if (mSequenceControl == nullptr || state == nullptr)
        return nullptr;
    return state->GetPosition(mSequenceControl->GetPositionSlot());
}

std::int32_t SequenceControlledStepList::GetLoopsRemainingForVoice(const ModulationSourceData* data, int lane) const
{
    const int count =
        mSequenceControl->GetLoopRepeatCount().GetValueWithModulationsInteger(data)[static_cast<std::size_t>(lane & 3)];
    return SequenceControl::LoopCountToLoopsRemaining(count);
}

bool SequenceControlledStepList::DrawStep(int step, const ModulationSourceData* data, int lane,
                                          RhythmicStepGeneratorSubRateParams& state, bool alwaysDraw) const
{
    const RhythmicStepGeneratorStepBase* stepObject = GetStepAt(step);
    const int probability = stepObject != nullptr ? stepObject->GetProbabilityForVoice(data, lane) : 100;
    if (probability <= 0)
    {
        if (alwaysDraw)
            StepGeneratorNumerics::NextRandom(state.mRandomGenerator);
        return false;
    }
    return StepGeneratorNumerics::PassesProbability(probability, state.mRandomGenerator);
}

int SequenceControlledStepList::GetStartStepIndex(const ModulationSourceData* data, int lane,
                                                  RhythmicStepGeneratorSubRateParams* state) const
{
    LaneSequencePositionData* position = GetPosition(state);
    if (position == nullptr)
        return 0;
    LaneSequencePositionData& p = *position;
    if (p.mStarted)
        return p.mStepIndex;
    p.mLoopsRemaining = GetLoopsRemainingForVoice(data, lane);
    const int n = GetNumSteps();
    int unmapped = 0, end = 0;
    int step = mSequenceControl->GetStartStepIndex(data, lane, state, &p.mMapRow, false, &unmapped, &end);
    if (n > 0)
    {
        // The start step is drawn even at 0 %, so every start advances the generator once.
        if (!DrawStep(step, data, lane, *state, true))
        {
            // The search starts from the start step, outside the loop and forwards, as it
            // would after a start that plays: a new voice's position (step 0) or a previous
            // one could otherwise play a step before the start, and a voice started again
            // inside its loop would be put back into it.
            p.mStepIndex = unmapped;
            p.mInLoop = false;
            p.mBackward = false;
            step = GetNextNonSkippableStep(data, lane, state);
            unmapped = p.mStepIndex;
        }
        const int solo = mSequenceControl->GetSoloStepIndexParameter().GetRawValue();
        if (solo != -1)
            step = unmapped = std::max(0, std::min(solo, mSequenceControl->GetNumSteps() - 1));
        // A start plays forwards like a new voice's: a voice started again while its earlier
        // sequence walked its loop down would otherwise turn at the loop start.
        p.mStepIndex = unmapped;
        p.mInLoop = false;
        p.mBackward = false;
        p.mRunning = unmapped != end || p.mLoopsRemaining != 0;
        p.mStarted = true;
    }
    return step;
}

int SequenceControlledStepList::GetNextNonSkippableStep(const ModulationSourceData* data, int lane,
                                                        RhythmicStepGeneratorSubRateParams* state) const
{
    LaneSequencePositionData* position = GetPosition(state);
    if (position == nullptr)
        return 0;
    const int solo = mSequenceControl->GetSoloStepIndexParameter().GetRawValue();
    if (solo != -1)
    {
        position->mStepIndex = std::max(0, std::min(solo, GetNumSteps() - 1));
        return position->mStepIndex;
    }
    int step = 0;
    for (int attempt = 1; attempt <= kMaxStepTries; ++attempt)
    {
        step = mSequenceControl->GetNextStepIndex(data, lane, state, position, &position->mMapRow);
        if (DrawStep(step, data, lane, *state, false) || attempt == kMaxStepTries)
            break;
    }
    return step;
}

void SequenceControlledStepList::GoToStep(const ModulationSourceData*, int, RhythmicStepGeneratorSubRateParams* state,
                                          int step) const
{
    LaneSequencePositionData* position = GetPosition(state);
    const int n = GetNumSteps();
    if (position == nullptr || n == 0)
        return;
    SequenceControl& control = *mSequenceControl;
    const int endStep = control.HasNoStartAndEnd() ? control.GetLoopEndStep().GetRawValue()
                                                   : control.GetEndStep().GetRawValue();
    const int end = std::min(endStep, n - 1);
    step = std::min(step, end);
    position->mStepIndex = step;
    if (step == end)
        position->mRunning = false;
}

void SequenceControlledStepList::ResetSequence(const ModulationSourceData* data, int lane,
                                               RhythmicStepGeneratorSubRateParams* state) const
{
    LaneSequencePositionData* position = GetPosition(state);
    if (position == nullptr)
        return;
    position->mStepIndex = mSequenceControl->GetStartStepIndex(data, lane, state, nullptr, false, nullptr, nullptr);
    position->mLoopsRemaining = GetLoopsRemainingForVoice(data, lane);
}
} // namespace Calliven
