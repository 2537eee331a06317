// Calliven::ParameterDescriptorMap: the registry of engine-side descriptors by 64-bit id.
//
// Descriptors are static objects built before main in whatever order the linker chose, so
// the registry is built on first use by the first descriptor that registers, and is gone
// only after every descriptor registered before it was built has left again.
#pragma once

#include "Object/ObjectMap.h"

namespace Calliven
{
class ServerParameterDescriptor;

class ParameterDescriptorMap : public ObjectMap<ServerParameterDescriptor>
{
public:
    /** The registry, built on first use. Any thread. */
    static ParameterDescriptorMap* GetInstance();

    /** Set while the registry exists; null once it has been destroyed at exit. */
    static ParameterDescriptorMap* sInstance;

    ~ParameterDescriptorMap() override;

private:
    ParameterDescriptorMap();
};
} // namespace Calliven
