// Calliven::AdsrEG: the ADSR envelope, modulator kind 3. Attack, decay, sustain level and
// release (times and curves) on the envelope engine; every trigger starts from 0, the decay
// aims at the sustain level and ends in sustain (or release), without a slope. Stored as the
// message ADSR (its fields of the analog envelope stay absent).
#pragma once

#include "Storage/StorableServerObject.h"
#include "SubRate/Components/Modulator/EG/ADSR.pb.h"
#include "SubRate/Components/Modulator/EG/EGBase.h"

namespace Calliven
{
class AdsrEG : public StorableServerObject<VellProtocolMessage::ADSR, EGBase>
{
public:
    using MessageType = VellProtocolMessage::ADSR;
    static constexpr int kModulatorType = 3;

    /** owner: the envelope's future parent. Registers attack time and curve, decay time and
        curve, sustain level, release time and curve, then resets them. */
    AdsrEG(ServerObject* owner, int subRateModulo, bool triggerNoteOnOption, const char* name, bool bipolar);

    /** The engine's reset, then 20-tick attack (curve 3), 20-tick decay (curve 6) to 50 %,
        40-tick release (curve 6) to 0; no slope. */
    void ResetParamValues() override;
    /** The decay aims at the sustain level. */
    float GetModulatedLevel(EGState stage, const ModulationSourceData* data, int lane) const override;
    /** The end of the decay goes to sustain or release. */
    void MoveToNextEGStage(const ModulationSourceData* data, Params& params, int lane) override;
    float CalculateStartLevel(const ModulationSourceData*, int) const override { return 0.0f; }
    float CalculateAttackLevel(const ModulationSourceData*, int) const override { return 1.0f; }
    std::string GetModulatorTypeName() const override { return "ADSR"; }

    void Store(VellProtocolMessage::ADSR& message) const override;
    /** Reset, the seven parameters (an absent field gives 0), then the trigger when the
        message has one. */
    void Recall(const VellProtocolMessage::ADSR& message) override;
};
} // namespace Calliven
