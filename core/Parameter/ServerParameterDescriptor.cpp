// Calliven::ServerParameterDescriptor: registration and context fan-out.

#include "Parameter/ServerParameterDescriptor.h"

#include "Engine/ContextManager.h"
#include "Parameter/ParameterDescriptorMap.h"

namespace Calliven
{
ServerParameterDescriptor::ServerParameterDescriptor(const char* name) : ParameterDescriptor(name)
{
    // Derived constructors have not run yet, so a virtual call through the registered pointer
    // would miss their overrides here.
    SetId(ParameterDescriptorMap::GetInstance()->Add(this));
}

ServerParameterDescriptor::~ServerParameterDescriptor()
{
    // At exit the registry may already be gone.
    if (ParameterDescriptorMap* map = ParameterDescriptorMap::sInstance)
        map->Remove(GetId());
}

void ServerParameterDescriptor::Notify(void (Listener::*memberFunction)(const ParameterDescriptor*)) const
{
    // The qualified name picks the base version; an unqualified call would re-enter this override
    // without end.
    ParameterDescriptor::Notify(memberFunction);
    if (!mNotifyContexts)
        return;
    // Without a manager, only the descriptor's own listeners are told.
    if (ContextManager* manager = ContextManager::GetInstance())
        manager->NotifyContexts(memberFunction, this);
}
} // namespace Calliven
