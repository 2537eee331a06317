// Mixer MIDI control: three switches and their stored fields.
#include "Bank/MixerMidiControl.h"

#include "Parameter/Descriptors/PitchTempoParameterDescriptors.h"

namespace Calliven
{
MixerMidiControl::MixerMidiControl(const char* name) : StorableServerObject<MessageType, ServerObject>(name)
{
    // One shared descriptor serves the three switches, so they are registered by its address and
    // it has to outlive them.
    const BoolParameterDescriptor* onOff = &BoolParameterDescriptor::NonModulatableInstance;
    RegisterParameter(mEnableVolume, "CC7 Volume", onOff, ParameterValue(0), Enabled);
    RegisterParameter(mEnablePan, "CC10 Pan", onOff, ParameterValue(0), Enabled);
    RegisterParameter(mEnableExpression, "CC11 Expression", onOff, ParameterValue(0), Enabled);
}

MixerMidiControl::~MixerMidiControl()
{
    // Done in the body because the switches are members, destroyed as soon as it ends.
    RemoveChildObject(0, GetNumChildObjects(), false);
}

void MixerMidiControl::Store(MessageType& message) const
{
    // Merged before the switches are written, so their current values win over the recalled ones.
    message.MergeFrom(mKept);
    mEnableVolume.StoreParameter(message.mutable_enable_cc7());
    mEnablePan.StoreParameter(message.mutable_enable_cc10());
    mEnableExpression.StoreParameter(message.mutable_enable_cc11());
}

void MixerMidiControl::Recall(const MessageType& message)
{
    // Replaces the former kept message whole, so nothing from an earlier recall reaches a later
    // store.
    mKept.CopyFrom(message);
    mEnableVolume.RecallParameter(message.enable_cc7());
    mEnablePan.RecallParameter(message.enable_cc10());
    mEnableExpression.RecallParameter(message.enable_cc11());
}
} // namespace Calliven
