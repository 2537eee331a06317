// Layer rotate: its descriptors, parameters and stored form.
#include "Bank/LayerRotate.h"

#include "Parameter/Descriptors/PitchTempoParameterDescriptors.h"
#include "Parameter/IntegerNumberParameterTextConverter.h"

namespace Calliven
{
using LayerRotateMessage = VellProtocolMessage::LayerRotate;

// Defines the layer-rotate settings: an on/off switch, a direction, a number of layers per note
// and a reset trigger held as a child object. The direction is held as a list index and translated
// to the message enum by a converter in the same order as the names. Recall saves the whole
// message before reading its fields, and Store lays the current settings over that saved copy.
const char* const DirectionNames[4] = {"Forward", "Backward", "Forward/Backward", "Random"};

// Position is the index: FORWARD_BACKWARD is third, so it recalls index 2, "Forward/Backward".
const ParameterDescriptorDirection::StorageConverter ParameterDescriptorDirection::sStorageConverter{
    LayerRotateMessage::FORWARD, LayerRotateMessage::BACKWARD, LayerRotateMessage::FORWARD_BACKWARD,
    LayerRotateMessage::RANDOM};

ParameterDescriptorDirection::ParameterDescriptorDirection()
    : FixedStringListParameterDescriptor("Layer Rotate Direction", DirectionNames, 4, &sStorageConverter, false, 0)
{
}

const ParameterDescriptorDirection ParameterDescriptorDirection::Instance;

namespace
{
/** Plain integer, stored unchanged; recalls and texts are clipped into 1..3. */
const IntegerParameterDescriptor ParamDescNumLayersPerNote("Layer Rotate Layers Per Note", 1, 3,
                                                           &IntegerNumberParameterTextConverter<false>::Instance);
} // namespace

LayerRotate::LayerRotate(const char* name)
    : StorableServerObject<LayerRotateMessage, ServerObject>(name), mResetTrigger(this, "Reset Trigger", false)
{
    RegisterParameter(mEnable, "Enable", &BoolParameterDescriptor::NonModulatableInstance, ParameterValue(0), Enabled);
    RegisterParameter(mDirection, "Direction", &ParameterDescriptorDirection::Instance, ParameterValue(Forward),
                      Enabled);
    // Starts at 1, the lowest value the descriptor allows; 0 is outside the range.
    RegisterParameter(mNumLayersPerNote, "Layers Per Note", &ParamDescNumLayersPerNote, ParameterValue(1), Enabled);
    AddChildObject(&mResetTrigger);
}

LayerRotate::~LayerRotate()
{
    // Members are destroyed after this body, so the child list is emptied while the reset trigger
    // still exists.
    RemoveChildObject(0, GetNumChildObjects(), false);
}

void LayerRotate::Store(LayerRotateMessage& message) const
{
    // Merged before the fields are written, so that current values win over recalled ones.
    message.MergeFrom(mKept);
    mEnable.StoreParameter(message.mutable_enable());
    mDirection.StoreParameter(message.mutable_direction());
    mNumLayersPerNote.StoreParameter(message.mutable_num_layers_per_note());
    mResetTrigger.Store(*message.mutable_reset_trigger());
}

void LayerRotate::Recall(const LayerRotateMessage& message)
{
    mKept.CopyFrom(message);
    mEnable.RecallParameter(message.enable());
    mDirection.RecallParameter(message.direction());
    // Clipping happens on the way in: a stored 5 becomes 3, and the next Store writes 3 over the 5
    // still held in mKept.
    mNumLayersPerNote.RecallParameter(message.num_layers_per_note());
    mResetTrigger.Recall(message.reset_trigger());
}
} // namespace Calliven
