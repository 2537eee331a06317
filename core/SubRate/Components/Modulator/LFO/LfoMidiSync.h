// Calliven::LfoMidiSync: the LFO's tempo-sync settings ("Tempo Sync", "Note Length",
// "Note Length Multiplier"), stored as the MidiSync message. A child object of the LFO.
#pragma once

#include "Parameter/ModulatableIntParameter.h"
#include "Storage/StorableServerObject.h"
#include "SubRate/Components/MidiSync/MidiSync.pb.h"

namespace Calliven
{
class LfoMidiSync : public StorableServerObject<VellProtocolMessage::MidiSync, ServerObject>
{
public:
    explicit LfoMidiSync(const char* name);
    ~LfoMidiSync() override;

    void Store(VellProtocolMessage::MidiSync& message) const override;
    /** A message without duration (or the default instance) sets Note Length 12 and drops
        its routings; other absent fields read as their defaults. */
    void Recall(const VellProtocolMessage::MidiSync& message) override;

    BoolParameter& GetTempoSync() { return mTempoSync; }
    IntParameter& GetNoteLength() { return mNoteLength; }
    IntParameter& GetNoteLengthMultiplier() { return mNoteLengthMultiplier; }
    const BoolParameter& GetTempoSync() const { return mTempoSync; }
    const IntParameter& GetNoteLength() const { return mNoteLength; }
    const IntParameter& GetNoteLengthMultiplier() const { return mNoteLengthMultiplier; }

private:
    BoolParameter mTempoSync;
    IntParameter mNoteLength;
    IntParameter mNoteLengthMultiplier;
};
} // namespace Calliven
