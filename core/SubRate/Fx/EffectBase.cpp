// EffectBase: parameters, enable queries, object info and the bypass coefficients.
#include "SubRate/Fx/EffectBase.h"

#include "Parameter/DummyParameterDescriptor.h"
#include "Parameter/Descriptors/LevelParameterDescriptors.h"
#include "Parameter/Descriptors/PitchTempoParameterDescriptors.h"
#include "Storage/ObjectInfo.pb.h"

namespace Calliven
{
// Both parameters start at 0 on the dummy descriptor, so the getters and enable queries also work
// for an effect that registers neither. ServerObject is a virtual base, so the name given here
// counts only if EffectBase is the most derived class.
EffectBase::EffectBase(const EffectSlotConfiguration& configuration, WetDryParamType wetDryType, int wetDryDefault,
                       unsigned featureFlags)
    : ServerObject(""), mConfiguration(configuration),
      mEnable("Effect Enable (unused)", &DummyParameterDescriptor::sInstance, false),
      mWetDry("Wet/Dry (unused)", &DummyParameterDescriptor::sInstance, 0)
{
    // The flags are tested as separate bits: 2 registers only "Wet/Dry", while 3 registers both,
    // "Enable" first.
    if ((featureFlags & HasEnableParam) != 0)
        RegisterParameter(mEnable, "Enable", &BoolParameterDescriptor::NonModulatableInstance, ParameterValue(1),
                          Enabled);
    if ((featureFlags & HasWetDryParam) != 0)
        RegisterParameter(mWetDry, "Wet/Dry",
                          wetDryType == WetDryBipolar ? &WetDryPercentParameterDescriptor::BipolarInstance
                                                      : &WetDryPercentParameterDescriptor::UnipolarInstance,
                          ParameterValue(wetDryDefault), Enabled);
}

EffectBase::~EffectBase()
{
    // The registered parameters are members: detach them before they go.
    RemoveChildObject(0, GetNumChildObjects(), false);
}

bool EffectBase::ProcessEnableParam(const ChannelValues* /*channelValues*/) const
{
    return mEnable.GetRawValue() != 0;
}

bool EffectBase::IsEffectEnabled() const
{
    return mEnable.GetRawValue() != 0;
}

void EffectBase::UpdateManagedObjectInfo(VellProtocolMessage::ObjectInfo& info)
{
    const EffectAlgorithmBase* algorithm = mConfiguration.GetAlgorithm();
    // A default-constructed configuration has no algorithm; the info is then left as it was.
    if (algorithm == nullptr)
        return;
    // Without a category the name is the first type added here, so its position among the types is
    // not fixed.
    if (const char* category = algorithm->GetEffectAlgorithmCategory())
        info.add_additional_type(category);
    info.add_additional_type(algorithm->GetEffectAlgorithmName());
}

void EffectBase::DoProcessSubRate(const ChannelValues* channelValues, EffectBaseAudioRateParams* params,
                                  const EffectDspBase* /*dsp*/)
{
    // The call is virtual, so an effect that overrides only the two-argument form is reached
    // through either one.
    DoProcessSubRate(channelValues, params);
}

void EffectBase::UpdateWetDryCoeffsBypass(const ChannelValues* /*channelValues*/,
                                          EffectBaseAudioRateParams* params) const
{
    // The fixed-point and float pairs describe the same mix and must be changed together.
    params->mWetCoeffQ31 = 0;
    // The largest Q31 value in 32 bits is 2^31 - 1, just below 1.0; a full 1.0 would need 2^31,
    // which overflows. The float below holds 1.0 exactly.
    params->mDryCoeffQ31 = 0x7fffffff;
    params->mWetCoeff = 0.0f;
    params->mDryCoeff = 1.0f;
}
} // namespace Calliven
