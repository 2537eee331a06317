/*
 * Defines two mid-frequency descriptors with the same name and range; they differ only in the
 * fifth constructor argument, true for the modulatable one.
 */
#include "SubRate/Components/EQ/ThreeBandEQDescriptors.h"

namespace Calliven
{
LinearFrequencyParameterDescriptor<1> ParamDescModulatableMidFreq("3 Band EQ Mid Freq", 100.0f, 10000.0f, false, true,
                                                                  true);
LinearFrequencyParameterDescriptor<1> ParamDescNonModulatableMidFreq("3 Band EQ Mid Freq", 100.0f, 10000.0f, false,
                                                                     false, true);
} // namespace Calliven
