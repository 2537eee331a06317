// Calliven::MixerMidiControl: which MIDI control changes act on a mixer channel (volume,
// pan, expression). Audio output channels, audio and aux tracks and programs each hold one.
// The switches only hold and store their values; the mixer reads them. Edit side.
#pragma once

#include "Bank/MixerMidiControl.pb.h"
#include "Parameter/ModulatableIntParameter.h"
#include "Storage/StorableServerObject.h"

namespace Calliven
{
class MixerMidiControl : public StorableServerObject<VellProtocolMessage::MixerMidiControl, ServerObject>
{
public:
    using MessageType = VellProtocolMessage::MixerMidiControl;

    /** All three switches off. */
    explicit MixerMidiControl(const char* name = "Mixer MIDI Control");
    ~MixerMidiControl() override;

    void Store(MessageType& message) const override;
    /** An absent switch reads off. */
    void Recall(const MessageType& message) override;

    BoolParameter mEnableVolume{"CC7 Volume"};
    BoolParameter mEnablePan{"CC10 Pan"};
    BoolParameter mEnableExpression{"CC11 Expression"};

private:
    /** The message last recalled; stores write this object's fields over it, so what it does
        not write (unknown fields, switch modulation modes) stays. */
    MessageType mKept;
};
} // namespace Calliven
