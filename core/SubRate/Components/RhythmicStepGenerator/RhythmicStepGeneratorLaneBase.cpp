// The default lane operations: each moves the lane's step list for the voice, then lets the
// lane apply the step it reached.
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorLaneBase.h"

namespace Calliven
{
RhythmicStepGeneratorLaneBase::RhythmicStepGeneratorLaneBase(const char* name, int positionSlot,
                                                             bool noStartAndEnd)
    : ServerObject(name), mSequenceControl("Sequence Control", positionSlot, false, noStartAndEnd)
{
    // Added in the base constructor so that it precedes whatever child a derived lane adds in its
    // own.
    AddChildObject(&mSequenceControl);
}

// A derived lane must detach its own member children in its own destructor, as
// RhythmicStepGeneratorLaneWithStepList does: those members are already destroyed when this body
// runs.
RhythmicStepGeneratorLaneBase::~RhythmicStepGeneratorLaneBase()
{
    // Members leave before they are taken apart.
    RemoveChildObject(0, GetNumChildObjects(), false);
}

void RhythmicStepGeneratorLaneBase::PreStartPrep(const ModulationSourceData* data, int lane,
                                                 RhythmicStepGeneratorSubRateParams* state)
{
    mSequenceControl.PreStartPrep(data, lane, state);
}

void RhythmicStepGeneratorLaneBase::Start(const ModulationSourceData* data, int lane,
                                          RhythmicStepGeneratorSubRateParams* state, bool /*reset*/)
{
    // The getter is virtual and gives null for a lane without steps; such a lane skips the move
    // but still gets OnStepChanged.
    if (const SequenceControlledStepList* steps = GetSequenceControlledStepList())
        steps->Start(data, lane, state);
    // Must follow the list's start, so that an override asking for the current step sees the
    // position the list has just set.
    OnStepChanged(data, lane, state);
}

void RhythmicStepGeneratorLaneBase::AdvanceStep(const ModulationSourceData* data, int lane,
                                                RhythmicStepGeneratorSubRateParams* state)
{
    // The result is not taken from the call: the step reached is looked up later from the voice's
    // state.
    if (const SequenceControlledStepList* steps = GetSequenceControlledStepList())
        steps->GetNextNonSkippableStep(data, lane, state);
    OnStepChanged(data, lane, state);
}

void RhythmicStepGeneratorLaneBase::GoToStep(const ModulationSourceData* data, int lane,
                                             RhythmicStepGeneratorSubRateParams* state, int step)
{
    if (const SequenceControlledStepList* steps = GetSequenceControlledStepList())
        steps->GoToStep(data, lane, state, step);
    OnStepChanged(data, lane, state);
}

void RhythmicStepGeneratorLaneBase::ResetSequence(const ModulationSourceData* data, int lane,
                                                  RhythmicStepGeneratorSubRateParams* state)
{
    if (const SequenceControlledStepList* steps = GetSequenceControlledStepList())
        steps->ResetSequence(data, lane, state);
    OnStepChanged(data, lane, state);
}

// The restart is requested on each call, even if useMaster repeats the present setting or the lane
// has no step list.
void RhythmicStepGeneratorLaneBase::UseMasterSequenceControl(bool useMaster)
{
    mSequenceControl.RequestRestart();
    if (SequenceControlledStepList* steps = GetSequenceControlledStepList())
        steps->UseMasterSequenceControl(useMaster);
}

// The lane keeps no copy of the pointer, and its own mSequenceControl stays in place.
void RhythmicStepGeneratorLaneBase::SetMasterSequenceControl(SequenceControl* control)
{
    if (SequenceControlledStepList* steps = GetSequenceControlledStepList())
        steps->SetMasterSequenceControl(control);
}

// mStepIndex is a place in the sequence, not an index into the step list; the sequence control
// translates it. Callers must expect -1, which GetStepAtMapped turns into a null step.
int RhythmicStepGeneratorLaneBase::GetCurrentMappedStep(const ModulationSourceData* data, int lane,
                                                        RhythmicStepGeneratorSubRateParams* state) const
{
    // A state that has no record for this slot ends in -1 too, just like a null state.
    LaneSequencePositionData* position = state != nullptr ? state->GetPosition(GetPositionSlot()) : nullptr;
    if (position == nullptr)
        return -1;
    // The row goes in by address, so this call can change the voice's shuffle data; that is why
    // state is not const here.
    return mSequenceControl.MappedStepListIndex(position->mStepIndex, data, lane, state, &position->mMapRow);
}

// Takes a const state, so repeated queries within a tick leave the voice's position record as it
// was.
int RhythmicStepGeneratorLaneBase::GetCurrentMappedStepLookupOnly(const ModulationSourceData* data, int lane,
                                                                  const RhythmicStepGeneratorSubRateParams* state) const
{
    const LaneSequencePositionData* position = state != nullptr ? state->GetPosition(GetPositionSlot()) : nullptr;
    if (position == nullptr)
        return -1;
    // The row is passed as a plain argument rather than by address, so the lookup works with the
    // row the voice already has.
    return mSequenceControl.MappedStepListIndexLookupOnly(position->mStepIndex, data, lane, position->mMapRow, state);
}
} // namespace Calliven
