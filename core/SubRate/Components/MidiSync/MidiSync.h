// Calliven::MidiSync: the tempo-sync choice of a time-based component: "Tempo Sync",
// "Note Length" and "Note Length Multiplier", stored as VellProtocolMessage::MidiSync.
// Components embed it as a member object; its parameters are edited like any other.
#pragma once

#include "Object/ServerObject.h"
#include "Parameter/Descriptors/ScaledValueParameterDescriptor.h"
#include "Parameter/ModulatableIntParameter.h"
#include "Storage/StorableServerObject.h"
#include "SubRate/Components/MidiSync/MidiSync.pb.h"

namespace Calliven
{
class MidiSync : public StorableServerObject<VellProtocolMessage::MidiSync, ServerObject>
{
public:
    /** The note length used when a stored message carries none. */
    static constexpr int kDefaultNoteLength = 12;

    explicit MidiSync(const char* name);
    ~MidiSync() override;

    void Store(VellProtocolMessage::MidiSync& message) const override;
    /** An absent note length (or the empty default message) recalls 12 without routings. */
    void Recall(const VellProtocolMessage::MidiSync& message) override;

    BoolParameter& GetTempoSync() { return mTempoSync; }
    IntParameter& GetNoteLength() { return mNoteLength; }
    IntParameter& GetNoteLengthMultiplier() { return mNoteLengthMultiplier; }
    const BoolParameter& GetTempoSync() const { return mTempoSync; }
    const IntParameter& GetNoteLength() const { return mNoteLength; }
    const IntParameter& GetNoteLengthMultiplier() const { return mNoteLengthMultiplier; }

    /** "MidiSync Note Length Multiplier", 1..32. */
    static IntegerParameterDescriptor m_paramDescNoteLengthMultiplier;

private:
    BoolParameter mTempoSync;
    IntParameter mNoteLength;
    IntParameter mNoteLengthMultiplier;
};
} // namespace Calliven
