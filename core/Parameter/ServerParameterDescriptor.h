// Calliven::ServerParameterDescriptor: the base of every engine-side descriptor.
//
// It registers itself in ParameterDescriptorMap under a fresh 64-bit id when built (ids are
// never reused) and leaves the registry when destroyed. When asked to, it passes its change
// notifications on to the running engine contexts listed in ContextManager.
#pragma once

#include "Parameter/ParameterDescriptor.h"

namespace Calliven
{
class ServerParameterDescriptor : public ParameterDescriptor
{
public:
    /** name: not copied. Registers the descriptor; any thread, also before main. */
    explicit ServerParameterDescriptor(const char* name);
    /** Leaves the registry while it still exists, then tells the listeners. */
    ~ServerParameterDescriptor() override;

    /** The own listeners first; then, when enabled, the listeners of the engine contexts. */
    void Notify(void (Listener::*memberFunction)(const ParameterDescriptor*)) const override;

    bool GetNotifyContexts() const { return mNotifyContexts; }
    void SetNotifyContexts(bool notify) { mNotifyContexts = notify; }

private:
    bool mNotifyContexts = false;
};
} // namespace Calliven
