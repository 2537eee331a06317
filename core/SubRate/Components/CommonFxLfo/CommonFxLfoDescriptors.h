// The common effect LFO's process-wide descriptor: its frequency, 0.02..20 Hz in thousandths
// of a hertz. Built during static initialisation and never changed; any thread reads it.
#pragma once

#include "Parameter/Descriptors/TimeFrequencyParameterDescriptors.h"

namespace Calliven
{
extern ScalableLinearLfoFrequencyParameterDescriptor<1000> CommonFxLfoFrequencyInstance;
} // namespace Calliven
