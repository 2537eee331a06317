// The pitch steps: their parameters, stored forms and defaults.
#include "SubRate/Components/RhythmicStepGenerator/PitchStep.h"

#include "SubRate/Components/RhythmicStepGenerator/StepSeqLane.h"

namespace Calliven
{
// Gives the pitch steps their parameters, defaults and stored forms. PitchStepBase registers the
// pitch parameters, and both step classes store, recall and reset them through its shared helpers,
// adding only what their own message needs. The pitch-sequencer step type has no parameter, so its
// class handles that value by hand.
const TransposeSemitonesParameterDescriptor sParamDescPitchStepTranspose(-24, 24);

// --- what both steps share -----------------------------------------------------------------------

PitchStepBase::PitchStepBase(const char* name) : RhythmicStepGeneratorStepBase(name)
{
    RegisterParameter(mTranspose, "Transpose", &sParamDescPitchStepTranspose, ParameterValue(0), Enabled);
    RegisterParameter(mTune, "Tune", &PitchModParamDescriptors::Tune, ParameterValue(0), Enabled);
    RegisterParameter(mStepTransitionType, "Step Transition Type", &sParamDescStepTransitionType, ParameterValue(0),
                      Enabled);
}

PitchStepBase::~PitchStepBase()
{
    // The parameters are members and are destroyed before the base class destructor runs, so the
    // child list is emptied here while they still exist.
    RemoveChildObject(0, GetNumChildObjects(), false);
}

void PitchStepBase::ResetPitchFields()
{
    ResetToDefault(mTranspose, 0, true);
    ResetToDefault(mTune, 0, true);
    ResetToDefault(mStepTransitionType, 0, false);
    ResetToDefault(mProbability, 100, true);
}

// --- the pitch step ------------------------------------------------------------------------------

PitchStep::PitchStep(const char* name) : StorableServerObject(name) {}

PitchStep::~PitchStep() = default;

void PitchStep::Store(VellProtocolMessage::PitchStep& message) const
{
    StorePitchFields(message);
    mOwnFields.AddTo(message);
}

void PitchStep::Recall(const VellProtocolMessage::PitchStep& message)
{
    mOwnFields.Recalling(message);
    RecallPitchFields(message);
}

bool PitchStep::DoRecallDefaultSettings()
{
    // A true result means the defaults are already in place; the fixed values below are only the
    // fallback.
    if (StorableServerObject::DoRecallDefaultSettings())
        return true;
    ResetPitchFields();
    return true;
}

// --- the pitch-sequencer step --------------------------------------------------------------------

PitchSequencerStep::PitchSequencerStep(const char* name) : StorableServerObject(name) {}

PitchSequencerStep::~PitchSequencerStep() = default;

void PitchSequencerStep::Store(VellProtocolMessage::PitchSequencerStep& message) const
{
    StorePitchFields(message);
    message.mutable_step_type()->set_value(mStepType);
    mOwnFields.AddTo(message);
}

void PitchSequencerStep::Recall(const VellProtocolMessage::PitchSequencerStep& message)
{
    mOwnFields.Recalling(message);
    const bool isDefault = RecallPitchFields(message);
    // An absent field keeps the current type, so a tie stays a tie, whereas an absent transpose
    // goes back to its default.
    if (!isDefault && message.has_step_type())
        mStepType = message.step_type().value();
}

bool PitchSequencerStep::DoRecallDefaultSettings()
{
    if (StorableServerObject::DoRecallDefaultSettings())
        return true;
    // This fallback leaves mStepType untouched, since the shared reset covers parameters only.
    ResetPitchFields();
    return true;
}
} // namespace Calliven
