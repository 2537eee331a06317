// PanOutput: parameters, the random-pan enablement and the stored form.
#include "SubRate/Components/PanOutput/PanOutput.h"

#include "Parameter/DummyParameterDescriptor.h"
#include "Parameter/Descriptors/PitchTempoParameterDescriptors.h"

namespace Calliven
{
MinusInfinityGainDecibelParameterDescriptor LevelParamDescriptor("PanOutput Level", 0.0f, true);

// The members start out on the dummy descriptor; RegisterParameter is what hands each registered
// one its name, real descriptor and initial value of 0. "Random Pan" takes its place between
// "Level" and "Pan", so the registration order matters to code that walks the parameters by
// position.
PanOutput::PanOutput(const char* name, bool randomPan)
    : StorableServerObject(name), mLevel("Level", &DummyParameterDescriptor::sInstance, 0),
      mPan("Pan", &DummyParameterDescriptor::sInstance, 0),
      mRandomPan("Pan random (unused)", &DummyParameterDescriptor::sInstance, false),
      mMute("Mute", &DummyParameterDescriptor::sInstance, false),
      mSolo("Solo", &DummyParameterDescriptor::sInstance, false)
{
    RegisterParameter(mLevel, "Level", &LevelParamDescriptor, ParameterValue(0), Enabled);
    if (randomPan)
    {
        RegisterParameter(mRandomPan, "Random Pan", &BoolParameterDescriptor::ModulatableInstance, ParameterValue(0),
                          Enabled);
    }
    else
    {
        // This branch never registers the switch, so its parent is not this object. HasRandomPan
        // compares just that parent, and so answers false in Store and Recall.
        mRandomPan.SetValue(ParameterValue(0), InternalImmediate);
        mRandomPan.DeleteChildObjects(0, mRandomPan.GetNumChildObjects(), InternalImmediate);
    }
    RegisterParameter(mPan, "Pan", &PanParameterDescriptor::Instance, ParameterValue(0), Enabled);
    RegisterParameter(mMute, "Mute", &BoolParameterDescriptor::ModulatableInstance, ParameterValue(0), Enabled);
    RegisterParameter(mSolo, "Solo", &BoolParameterDescriptor::NonModulatableInstance, ParameterValue(0), Enabled);
}

PanOutput::~PanOutput()
{
    // The children are data members, destroyed before the base class destructor runs. Taking them
    // out of the list first keeps the base from meeting parameters that no longer exist.
    RemoveChildObject(0, GetNumChildObjects(), false);
}

void PanOutput::Store(VellProtocolMessage::PanOutput& message) const
{
    mLevel.StoreParameter(message.mutable_level_db());
    mPan.StoreParameter(message.mutable_pan()->mutable_pan_signed_percent());
    mMute.StoreParameter(message.mutable_mute());
    mSolo.StoreParameter(message.mutable_solo());
    // The test comes before mutable_random because taking a mutable pointer already creates the
    // field in the message.
    if (HasRandomPan())
        mRandomPan.StoreParameter(message.mutable_pan()->mutable_random());
}

void PanOutput::Recall(const VellProtocolMessage::PanOutput& message)
{
    mLevel.RecallParameter(message.level_db());
    mPan.RecallParameter(message.pan().pan_signed_percent());
    mMute.RecallParameter(message.mute());
    mSolo.RecallParameter(message.solo());
    if (HasRandomPan())
        mRandomPan.RecallParameter(message.pan().random());
}

void PanOutput::HandleChildValueChanged(Object* child, ChangeType changeType)
{
    StorableServerObject::HandleChildValueChanged(child, changeType);
    // Pan's state is set from the switch's current raw value, not toggled, so repeated
    // notifications give the same result.
    if (child == &mRandomPan)
        mPan.SetEnabled(mRandomPan.GetRawValue() == 0);
}
} // namespace Calliven
