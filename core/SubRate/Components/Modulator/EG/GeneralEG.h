// Calliven::GeneralEG: the multi-stage envelope, modulator kind 2. The whole engine exposed:
// a start level and four stages (attack, decay, slope, release), each with a time, a curve
// and a level; the sustain holds the slope's level. Stored as the message EG with one stage
// entry per stage.
#pragma once

#include "Storage/StorableServerObject.h"
#include "SubRate/Components/Modulator/EG/EG.pb.h"
#include "SubRate/Components/Modulator/EG/EGBase.h"

namespace Calliven
{
class GeneralEG : public StorableServerObject<VellProtocolMessage::EG, EGBase>
{
public:
    using MessageType = VellProtocolMessage::EG;
    static constexpr int kModulatorType = 2;
    static constexpr int kNumStages = 4;

    /** owner: the envelope's future parent. "Release Level" is registered only with
        withReleaseLevel. */
    GeneralEG(ServerObject* owner, int subRateModulo, bool triggerNoteOnOption, const char* name, bool bipolar,
              bool withReleaseLevel);

    /** The engine's reset, then attack level 100 and break, sustain and release levels 0. */
    void ResetParamValues() override;

    /** The start level, four stage entries (the release level only when registered), the
        trigger. */
    void Store(VellProtocolMessage::EG& message) const override;
    /** Reset, the start level, stages from the first four entries (stages without an entry
        are cleared to time, curve and level 0), the trigger. */
    void Recall(const VellProtocolMessage::EG& message) override;

    bool HasReleaseLevel() const { return mWithReleaseLevel; }

private:
    const bool mWithReleaseLevel;
};
} // namespace Calliven
