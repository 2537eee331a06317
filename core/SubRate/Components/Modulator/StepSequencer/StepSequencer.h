// Calliven::StepSequencer: the modulator kind of type 7. A step generator with one
// step-sequence lane, whose steps give the modulation value, clocked by the timing lane; it
// may also hold one gate lane and one shape lane. Stored as the message StepSequencer and in
// the sound database as data type 10.
#pragma once

#include "Database/DatabaseObject.h"
#include "Storage/StorableServerObject.h"
#include "SubRate/Components/Modulator/StepSequencer/StepSequencer.pb.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGenerator.h"

namespace Calliven
{
class StepSequencer : public StorableServerObject<VellProtocolMessage::StepSequencer, DatabaseObject<RhythmicStepGenerator>>
{
  public:
    using MessageType = VellProtocolMessage::StepSequencer;

    /** owner: the slot (the trigger's modulation context). "Step Sequencer" with a trigger;
        lanes allowed: one step-sequence, one gate, one shape lane; one step-sequence lane
        added. Edit side. */
    StepSequencer(ServerObject* owner, int subRateModulo, bool triggerDefault);
    ~StepSequencer() override;

    std::string GetModulatorTypeName() const override { return "Step Sequencer"; }
    ModulationSourceCategory GetModulationSourceCategory() const override { return ModulationSourceCategoryLFO; }
    /** " Output" for every output (the slot appends it to its own name). */
    std::string GetOutputName(int) const override { return " Output"; }
    int GetDatabaseType() const override { return VellProtocolMessage::SoundDatabase::DATA_TYPE_STEP_SEQUENCER; }
    int GetRSGType() const override { return 2; }
    const VellProtocolMessage::SoundDatabase::DataType* GetAssociatedDatabaseTypes() const override
    {
        return DatabaseTypeList<VellProtocolMessage::SoundDatabase::DATA_TYPE_STEP_SEQUENCER>();
    }

    /** "Name", the generator (its trigger inside) and the copied-from UUID; the old
        trigger fields are not written. */
    void Store(MessageType& message) const override;
    /** The same fields; the old trigger fields are ignored. */
    void Recall(const MessageType& message) override;

    StringParameter& GetNameParameter() { return mName; }

  private:
    StringParameter mName{"Name"};
};
} // namespace Calliven
