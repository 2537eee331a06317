// Scaled-value, cents and phase descriptors; see ScaledValueParameterDescriptor.h.
#include "Parameter/Descriptors/ScaledValueParameterDescriptor.h"

namespace Calliven
{
template class ScaledValueParameterDescriptor<1>;
template class ScaledValueParameterDescriptor<2>;
template class ScaledValueParameterDescriptor<10>;
template class ScaledValueParameterDescriptor<100>;
template class ScaledValueParameterDescriptor<1000>;

template <>
const PhaseDegreesParameterDescriptorTemplate<1>& PhaseDegreesParameterDescriptorTemplate<1>::SignedInstance()
{
    // A function-level static: built once by the first caller, whichever file's static
    // initialisation that is.
    static const PhaseDegreesParameterDescriptorTemplate<1> instance("Phase", -180.0f, 180.0f, true, true, true);
    return instance;
}

namespace
{
// Registers the phase descriptor before main even when no file asks for it.
const PhaseDegreesParameterDescriptorTemplate<1>& sScaledValuePhaseRegistered =
    PhaseDegreesParameterDescriptorTemplate<1>::SignedInstance();
} // namespace
} // namespace Calliven
