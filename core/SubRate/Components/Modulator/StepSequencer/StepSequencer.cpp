// The step sequencer: its lanes and its stored form.
#include "SubRate/Components/Modulator/StepSequencer/StepSequencer.h"

#include "Parameter/NameStringParameterDescriptor.h"

namespace Calliven
{
// Builds a rhythmic step generator limited to one step, one gate and one shape lane, and maps its
// state to a message and back. The limits are set before the step lane is added. Store and Recall
// cover the same three parts: the name, the generator and the copied-from UUID.
StepSequencer::StepSequencer(ServerObject* owner, int subRateModulo, bool triggerDefault)
    : StorableServerObject("Step Sequencer", owner, subRateModulo, triggerDefault, true, false)
{
    RegisterParameter(mName, "Name", &NameStringParameterDescriptor::Instance, ParameterValue(std::string()), Enabled);
    RhythmicStepGeneratorLaneList::Limits limits{};
    limits[LaneTypeStepSequencer] = 1;
    limits[LaneTypeGate] = 1;
    limits[LaneTypeShape] = 1;
    GetLaneList().SetAllowedLanes(limits);
    AddLane(LaneTypeStepSequencer);
}

StepSequencer::~StepSequencer()
{
    // mName is a member, destroyed before the base class, so it has to leave the child list here.
    const int index = GetIndexOfChildObject(&mName);
    if (index >= 0)
        RemoveChildObject(index, 1, false);
}

void StepSequencer::Store(MessageType& message) const
{
    message.set_name(mName.GetValueForStorage().GetString());
    RhythmicStepGenerator::Store(*message.mutable_rhythmic_step_generator());
    StoreCopiedFromUuid(*message.mutable_copied_from_uuid());
}

void StepSequencer::Recall(const MessageType& message)
{
    mName.SetValue(ParameterValue(message.name()), InternalImmediate);
    RhythmicStepGenerator::Recall(message.rhythmic_step_generator());
    RecallCopiedFromUuid(message.copied_from_uuid());
}
} // namespace Calliven
