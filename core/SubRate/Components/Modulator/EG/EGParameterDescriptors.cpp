// The shared envelope descriptors and the stage-time descriptor with its control taper.
#include "SubRate/Components/Modulator/EG/EGParameterDescriptors.h"

#include <algorithm>
#include <cmath>

namespace Calliven
{
// The objects defined here are shared by all envelopes, while a stage-time descriptor is built per
// sub-rate modulo: its tick rate goes to the base constructor, and the control taper then takes
// its break points from the finished base.
const ParameterDescriptorEGCurve ParameterDescriptorEGCurve::Instance;
const ParameterDescriptorEGCurveTenths ParameterDescriptorEGCurveTenths::Instance;
const ParameterDescriptorEGUnipolarLevelWithExtendedModulationRange
    ParameterDescriptorEGUnipolarLevelWithExtendedModulationRange::Instance;
const ParameterDescriptorEGBipolarLevel ParameterDescriptorEGBipolarLevel::Instance;

ParameterDescriptorEGUnipolarLevelWithExtendedModulationRange::ParameterDescriptorEGUnipolarLevelWithExtendedModulationRange()
    // Not modulatable for the base: the descriptor's own intensity replaces the base's.
    : ParameterDescriptorEGLevelBase("EG Level Unipolar Extended", 0.0f, 100.0f, false, false, true), mIntensity(this)
{
}

float EGTimeParameterDescriptor::TickRate(int subRateModulo)
{
    // Modulo 1 gives 750 ticks per second and modulo 8 gives 93.75; 0 or a negative modulo counts
    // as 1, which avoids dividing by zero.
    return 48000.0f / (64.0f * static_cast<float>(std::max(subRateModulo, 1)));
}

// The taper must stay a member initialised after the base, because its constructor reads
// resolution, minimum and maximum through this pointer.
EGTimeParameterDescriptor::EGTimeParameterDescriptor(int subRateModulo, float adjustCeilingSeconds)
    : SubRateMultiplicativelyModulatedQuantizedTimeParameterDescriptor("EG Time", 0.0f, 90.0f, 0.001f,
                                                                       adjustCeilingSeconds, 0.00533f,
                                                                       TickRate(subRateModulo), true),
      mControlTaper(this, subRateModulo)
{
}

EGTimeParameterDescriptor::ControlTaper::ControlTaper(const EGTimeParameterDescriptor* descriptor, int modulo)
{
    const float rate = descriptor->GetResolution();
    // At 93.75 ticks per second, 0.1 s would be only 9 ticks; half a second gives 46 after the
    // floor.
    const float quarter = modulo < 8 ? rate * 0.1f : rate * 0.5f;
    AddBreakPoint(0.0f, ParameterValue(descriptor->GetMinValue()), 0.0f);
    AddBreakPoint(0.25f, ParameterValue(static_cast<int>(std::floor(quarter))), 0.0f);
    AddBreakPoint(0.5f, ParameterValue(static_cast<int>(std::floor(rate))), 0.0f);
    AddBreakPoint(0.75f, ParameterValue(static_cast<int>(std::floor(5.0f * rate))), 0.0f);
    AddBreakPoint(1.0f, ParameterValue(descriptor->GetMaxValue()), 0.0f);
}
} // namespace Calliven
