// Calliven::NameStringParameterDescriptor.

#include "Parameter/NameStringParameterDescriptor.h"

namespace Calliven
{
// Defines the shared descriptor; its behaviour comes from StringParameterDescriptor, given a fixed
// label and limit.
const NameStringParameterDescriptor NameStringParameterDescriptor::Instance;

NameStringParameterDescriptor::NameStringParameterDescriptor() : StringParameterDescriptor("Name String", 256) {}
} // namespace Calliven
