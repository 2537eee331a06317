// Calliven::TrackEffectRack: the insert-effect rack of a program, of an audio, aux or
// external-instrument track and of an audio output channel (before and after its fader).
//
// No effect slot or equaliser runs here yet: the rack holds its stored effects and equaliser
// as they were recalled and writes them back unchanged, so a stored sound keeps its effects
// through a round trip. Edit side.
#pragma once

#include "Bank/TrackEffectRack.pb.h"
#include "Object/ServerObject.h"
#include "Storage/StorableServerObject.h"

namespace Calliven
{
class TrackEffectRack : public StorableServerObject<VellProtocolMessage::TrackEffectRack, ServerObject>
{
public:
    using MessageType = VellProtocolMessage::TrackEffectRack;

    /** No effects, the equaliser's stored defaults. */
    explicit TrackEffectRack(const char* name = "Effect Rack");

    int GetStorageVersion() const override { return MessageType::CURRENT_VERSION; }

    /** The effects and equaliser as last recalled. */
    void Store(MessageType& message) const override { message.MergeFrom(mStored); }
    void Recall(const MessageType& message) override { mStored.CopyFrom(message); }

    int GetNumEffects() const { return mStored.effect_size(); }
    const VellProtocolMessage::Effect& GetEffect(int index) const { return mStored.effect(index); }
    const VellProtocolMessage::ThreeBandEQ& GetEq() const { return mStored.eq(); }

private:
    MessageType mStored;
};
} // namespace Calliven
