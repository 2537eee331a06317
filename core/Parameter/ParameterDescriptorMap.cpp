// Calliven::ParameterDescriptorMap: a function-local static, so it exists whenever the first
// descriptor of any source file registers.

#include "Parameter/ParameterDescriptorMap.h"

namespace Calliven
{
// Zero-initialised before any dynamic initialiser runs.
ParameterDescriptorMap* ParameterDescriptorMap::sInstance = nullptr;

ParameterDescriptorMap::ParameterDescriptorMap()
{
    sInstance = this;
}

ParameterDescriptorMap::~ParameterDescriptorMap()
{
    sInstance = nullptr;
}

ParameterDescriptorMap* ParameterDescriptorMap::GetInstance()
{
    static ParameterDescriptorMap sMap;
    return &sMap;
}
} // namespace Calliven
