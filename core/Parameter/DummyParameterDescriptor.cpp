// The shared placeholder descriptor.
#include "Parameter/DummyParameterDescriptor.h"

namespace Calliven
{

DummyParameterDescriptor DummyParameterDescriptor::sInstance("Dummy");

} // namespace Calliven
