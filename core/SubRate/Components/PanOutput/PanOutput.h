// Calliven::PanOutput: the output block of a program patch and of other components: "Level",
// "Pan", the optional "Random Pan", "Mute" and "Solo", stored as VellProtocolMessage::PanOutput.
// Without random pan the switch stays outside the object's children, at 0, and is neither
// written nor read. While random pan is on, "Pan" is disabled.
#pragma once

#include "Object/ServerObject.h"
#include "Parameter/Descriptors/LevelParameterDescriptors.h"
#include "Parameter/ModulatableIntParameter.h"
#include "Storage/StorableServerObject.h"
#include "SubRate/Components/PanOutput/PanOutput.pb.h"

namespace Calliven
{
/** "PanOutput Level": minus infinity .. 0 dB, modulatable. */
extern MinusInfinityGainDecibelParameterDescriptor LevelParamDescriptor;

class PanOutput : public StorableServerObject<VellProtocolMessage::PanOutput, ServerObject>
{
public:
    PanOutput(const char* name, bool randomPan);
    ~PanOutput() override;

    void Store(VellProtocolMessage::PanOutput& message) const override;
    /** Absent fields recall their type's default; "Random Pan" only when registered. */
    void Recall(const VellProtocolMessage::PanOutput& message) override;

    bool HasRandomPan() const { return mRandomPan.GetParentObject() == this; }
    IntParameter& GetLevel() { return mLevel; }
    IntParameter& GetPan() { return mPan; }
    BoolParameter& GetRandomPan() { return mRandomPan; }
    BoolParameter& GetMute() { return mMute; }
    BoolParameter& GetSolo() { return mSolo; }

protected:
    /** Random Pan on disables Pan; off enables it. */
    void HandleChildValueChanged(Object* child, ChangeType changeType) override;

private:
    IntParameter mLevel;
    IntParameter mPan;
    BoolParameter mRandomPan;
    BoolParameter mMute;
    BoolParameter mSolo;
};
} // namespace Calliven
