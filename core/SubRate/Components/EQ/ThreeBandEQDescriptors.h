// The three-band EQ's process-wide descriptors: the mid frequency, 100..10000 Hz, once with
// and once without modulation. Built during static initialisation; any thread reads them.
#pragma once

#include "Parameter/Descriptors/TimeFrequencyParameterDescriptors.h"

namespace Calliven
{
extern LinearFrequencyParameterDescriptor<1> ParamDescModulatableMidFreq;
extern LinearFrequencyParameterDescriptor<1> ParamDescNonModulatableMidFreq;
} // namespace Calliven
