// Calliven::FrequencyParamDescriptor: the LFO's "Frequency", 0.001 to 32 Hz held in
// thousandths of a hertz, modulated in thousandths of an octave, on a hand-set control taper
// (2 Hz at 0.4 of the control). One shared instance, built before main.
#pragma once

#include "Parameter/Descriptors/TimeFrequencyParameterDescriptors.h"
#include "Parameter/PiecewiseLinearParameterControlTaper.h"

namespace Calliven
{
class FrequencyParamDescriptor : public ExponentialLfoFrequencyParameterDescriptor<1000>
{
public:
    FrequencyParamDescriptor(const char* name, float minHz, float maxHz, bool withModulation);

    const ParameterControlTaper* GetControlTaper() const override { return &mTaper; }

    /** "LFO Frequency", 1..32000, modulatable. */
    static const FrequencyParamDescriptor Instance;

private:
    PiecewiseLinearParameterControlTaper mTaper;
};
} // namespace Calliven
