// The bypass algorithm "Off" (entry 0 of every EffectAlgorithmManager): its effect has no
// parameters and mixes fully dry; its DSP object copies the input block to the output while
// the slot is active and writes silence otherwise.
#pragma once

#include "SubRate/Fx/EffectBase.h"

#include <cstdint>

namespace Calliven
{
class EffectAlgorithmBypass : public EffectAlgorithmBase
{
public:
    EffectAlgorithmBypass();

    EffectBase* CreateEffect(const EffectSlotConfiguration& configuration) const override;
    EffectDspBase* CreateEffectDsp(void* memory) const override;
    EffectBaseAudioRateParams* CreateEffectAudioRateParams(void* memory) const override;
    EffectAlgorithmType GetEffectAlgorithmType() const override { return EffectAlgorithmTypeBypass; }
    const char* GetEffectAlgorithmName() const override { return "Off"; }
    std::size_t GetEffectAlgorithmSpecificAudioRateParamsSize() const override;
    int GetDelayLength() const override { return 0; }
    int GetEffectAlgorithmCost() const override { return 0; }
};

/** The bypass effect: an unnamed object without parameters, never enabled. */
class EffectBypass : public EffectBase
{
public:
    explicit EffectBypass(const EffectSlotConfiguration& configuration);

    bool ProcessEnableParam(const ChannelValues*) const override { return false; }
    bool IsEffectEnabled() const override { return false; }
    void UpdateWetDryCoeffs(const ChannelValues* channelValues, EffectBaseAudioRateParams* params) const override;
};

class BypassEffectAudioRateParams final : public EffectBaseAudioRateParams
{
public:
    BypassEffectAudioRateParams() = default;
    BypassEffectAudioRateParams(const BypassEffectAudioRateParams&) = default;

    EffectBaseAudioRateParams* Clone(void* memory) const override;
};

class BypassEffectDsp final : public EffectDspBase
{
public:
    /** Copies the 512 input bytes when the slot is active, else the silent block; the output
        may be the input (in place). */
    void Process(const EffectSlotDsp& slot, const AudioBlock& input, AudioBlock* output) override;
    using EffectDspBase::Process;

private:
    std::uint64_t mReserved[2] = {0, 0};
};
} // namespace Calliven
