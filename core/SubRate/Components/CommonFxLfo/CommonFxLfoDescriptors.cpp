/*
 * Defines the single frequency descriptor that code including the header shares through its extern
 * declaration.
 */
#include "SubRate/Components/CommonFxLfo/CommonFxLfoDescriptors.h"

namespace Calliven
{
ScalableLinearLfoFrequencyParameterDescriptor<1000> CommonFxLfoFrequencyInstance("Common Effect Lfo Frequency", 0.02f,
                                                                                 20.0f, true);
} // namespace Calliven
