// The bypass algorithm, its effect, audio-rate block and DSP object.
#include "SubRate/Fx/EffectBypass.h"

#include "SubRate/Fx/EffectSlotDsp.h"

#include <cstring>
#include <new>

namespace Calliven
{
EffectAlgorithmBypass::EffectAlgorithmBypass() : EffectAlgorithmBase(VellUuid::Effect(0)) {}

EffectBase* EffectAlgorithmBypass::CreateEffect(const EffectSlotConfiguration& configuration) const
{
    return new EffectBypass(configuration);
}

EffectDspBase* EffectAlgorithmBypass::CreateEffectDsp(void* memory) const
{
    // Placement new allocates nothing: the memory must hold a whole BypassEffectDsp, and the
    // result must not be deleted.
    return new (memory) BypassEffectDsp();
}

EffectBaseAudioRateParams* EffectAlgorithmBypass::CreateEffectAudioRateParams(void* memory) const
{
    return new (memory) BypassEffectAudioRateParams();
}

std::size_t EffectAlgorithmBypass::GetEffectAlgorithmSpecificAudioRateParamsSize() const
{
    // Has to name the same type that CreateEffectAudioRateParams constructs, or the slot would
    // reserve the wrong size.
    return sizeof(BypassEffectAudioRateParams);
}

// The most derived class constructs the virtual base ServerObject, so it is initialised here as
// well as in EffectBase.
EffectBypass::EffectBypass(const EffectSlotConfiguration& configuration)
    : ServerObject(""), EffectBase(configuration, WetDryUnipolar, 0, NoFeatures)
{
}

void EffectBypass::UpdateWetDryCoeffs(const ChannelValues* channelValues, EffectBaseAudioRateParams* params) const
{
    UpdateWetDryCoeffsBypass(channelValues, params);
}

EffectBaseAudioRateParams* BypassEffectAudioRateParams::Clone(void* memory) const
{
    // Copying as the derived type keeps the virtual functions and any field added to this class
    // later.
    return new (memory) BypassEffectAudioRateParams(*this);
}

void BypassEffectDsp::Process(const EffectSlotDsp& slot, const AudioBlock& input, AudioBlock* output)
{
    // Silence goes through the same copy as the input, so an inactive slot overwrites whatever the
    // output held before. Input and output may coincide but not partly overlap, which memcpy does
    // not allow.
    const AudioBlock& source = slot.IsActive() ? input : SilentAudioSignal<AudioBlock>::sInstance;
    // The output may be the input itself (processing in place): a copy onto itself is no copy.
    if (output != &source)
        std::memcpy(output, &source, sizeof(AudioBlock));
}
} // namespace Calliven
