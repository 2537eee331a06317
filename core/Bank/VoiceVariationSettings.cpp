// VoiceVariationSettings: its eight amounts.
#include "Bank/VoiceVariationSettings.h"

namespace Calliven
{
PercentParameterDescriptor VoiceVariationSettings::MasterPercentParamDescriptor("Voice Variation Master", 0.0f,
                                                                                200.0f, false, true, true);

VoiceVariationSettings::VoiceVariationSettings()
    : ServerObject("Voice Variation"), mMaster("Master"), mPitch("Pitch"), mOscillator("Oscillator"),
      mFilter("Filter"), mAmp("Amp"), mEnvelope("Envelope"), mLfo("LFO"), mPortamento("Portamento")
{
    const PercentParameterDescriptor* amount = &PercentParameterDescriptor::UnsignedInstance;
    RegisterParameter(mMaster, "Master", &MasterPercentParamDescriptor, ParameterValue(100), Enabled);
    RegisterParameter(mPitch, "Pitch", amount, ParameterValue(100), Enabled);
    RegisterParameter(mOscillator, "Oscillator", amount, ParameterValue(100), Enabled);
    RegisterParameter(mFilter, "Filter", amount, ParameterValue(100), Enabled);
    RegisterParameter(mAmp, "Amp", amount, ParameterValue(100), Enabled);
    RegisterParameter(mEnvelope, "Envelope", amount, ParameterValue(100), Enabled);
    RegisterParameter(mLfo, "LFO", amount, ParameterValue(10), Enabled);
    RegisterParameter(mPortamento, "Portamento", amount, ParameterValue(100), Enabled);
}

VoiceVariationSettings::~VoiceVariationSettings()
{
    RemoveChildObject(0, GetNumChildObjects(), false);
}
} // namespace Calliven
