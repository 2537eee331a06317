// Scaled-value descriptors whose modulation range may be wider than their value range: a
// tune of +-12 semitones that routings may push +-72 semitones, for example. The routings'
// intensity range and normalisation follow the modulation range (GetMinValueForModulation /
// GetMaxValueForModulation), the value itself stays within GetMinValue..GetMaxValue.
#pragma once

#include "Parameter/Descriptors/ScaledValueParameterDescriptor.h"

namespace Calliven
{
/** The second range, in the descriptor's integer unit. */
class ExtendedModulationParameterDescriptor
{
public:
    ExtendedModulationParameterDescriptor(int minForModulation, int maxForModulation)
        : mMinValueForModulation(minForModulation), mMaxValueForModulation(maxForModulation)
    {
    }

protected:
    ~ExtendedModulationParameterDescriptor() = default;

    int mMinValueForModulation;
    int mMaxValueForModulation;
};

template <int N>
class ExtendedModulationScaledValueParameterDescriptor : public ScaledValueParameterDescriptor<N>,
                                                         public ExtendedModulationParameterDescriptor
{
public:
    /** Value range [qmin, qmax] and modulation range [qminModulation, qmaxModulation] in
        display units, each rounded half away from zero to integers. */
    ExtendedModulationScaledValueParameterDescriptor(const char* name, float qmin, float qmax, float qminModulation,
                                                     float qmaxModulation, bool plusSign, bool canModulate,
                                                     bool smooth)
        : ScaledValueParameterDescriptor<N>(name, qmin, qmax, plusSign, canModulate, smooth),
          ExtendedModulationParameterDescriptor(ScaledValueParameterDescriptorSupport<N>::ScaleBound(qminModulation),
                                                ScaledValueParameterDescriptorSupport<N>::ScaleBound(qmaxModulation))
    {
    }

    int GetMinValueForModulation() const override { return mMinValueForModulation; }
    int GetMaxValueForModulation() const override { return mMaxValueForModulation; }
};
} // namespace Calliven
