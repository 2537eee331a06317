// Calliven::LayerRotate: the performance setting that spreads successive notes over the
// performance's layers: an on/off switch, the direction in which layers are taken, how many
// layers sound per note (1 to 3) and a reset trigger. The object holds and stores the
// settings; the note distribution reads them.
//
// Stored as VellProtocolMessage::LayerRotate: the direction through the table of
// ParameterDescriptorDirection (an unknown stored number reads "Forward"), the layer count
// clamped to 1..3 (an absent field reads as 1), the trigger as the modulators' trigger.
// Store and Recall run on the edit side.
#pragma once

#include "Bank/LayerRotate.pb.h"
#include "Parameter/Descriptors/ScaledValueParameterDescriptor.h"
#include "Parameter/FixedStringListParameterDescriptor.h"
#include "Parameter/ModulatableIntParameter.h"
#include "Parameter/TableMappingStorageConverter.h"
#include "Storage/StorableServerObject.h"
#include "SubRate/Components/Modulator/ModulatorTrigger.h"

namespace Calliven
{
extern const char* const DirectionNames[4];

/** "Layer Rotate Direction": "Forward", "Backward", "Forward/Backward", "Random", stored as
    LayerRotate.Direction. Not modulatable. */
class ParameterDescriptorDirection : public FixedStringListParameterDescriptor
{
public:
    using StorageConverter = TableMappingStorageConverter<VellProtocolMessage::LayerRotate::Direction, int, 4, 0>;
    ParameterDescriptorDirection();

    static const StorageConverter sStorageConverter;
    static const ParameterDescriptorDirection Instance;
};

class LayerRotate : public StorableServerObject<VellProtocolMessage::LayerRotate, ServerObject>
{
public:
    using MessageType = VellProtocolMessage::LayerRotate;

    enum Direction
    {
        Forward = 0,
        Backward = 1,
        ForwardBackward = 2,
        Random = 3,
    };

    /** Off, "Forward", one layer per note; the trigger with its own defaults. */
    explicit LayerRotate(const char* name = "Layer Rotate");
    ~LayerRotate() override;

    void Store(MessageType& message) const override;
    void Recall(const MessageType& message) override;

    BoolParameter mEnable{"Enable"};
    IntParameter mDirection{"Direction"};
    IntParameter mNumLayersPerNote{"Layers Per Note"};
    ModulatorTrigger mResetTrigger;

private:
    /** The message last recalled; stores write the switch, direction, count and trigger
        over it, so what they do not write stays. */
    MessageType mKept;
};
} // namespace Calliven
