// The LFO frequency descriptor and its control taper.

#include "SubRate/Components/Modulator/LFO/FrequencyParamDescriptor.h"

namespace Calliven
{
FrequencyParamDescriptor::FrequencyParamDescriptor(const char* name, float minHz, float maxHz, bool withModulation)
    : ExponentialLfoFrequencyParameterDescriptor<1000>(name, minHz, maxHz, withModulation)
{
    // Value (thousandths of a hertz) at each tenth of the control.
    const int inner[] = {80, 400, 1000, 2000, 3000, 4200, 5700, 7500, 9500};
    mTaper.AddBreakPoint(0.0f, ParameterValue(GetMinValue()), 0.0f);
    for (int i = 0; i < 9; ++i)
        mTaper.AddBreakPoint(static_cast<float>(i + 1) * 0.1f, ParameterValue(inner[i]), 0.0f);
    mTaper.AddBreakPoint(1.0f, ParameterValue(GetMaxValue()), 0.0f);
}

const FrequencyParamDescriptor FrequencyParamDescriptor::Instance("LFO Frequency", 0.001f, 32.0f, true);
} // namespace Calliven
