// Calliven::ContextManager: the running engine contexts that want to hear descriptor changes.
//
// Descriptors that pass their change notifications on to the engines walk this list. Each
// listed context carries the descriptor listener that stands for it and a flag that enables
// it. Built on first use and never built again in one run once destroyed at exit.
#pragma once

#include "Parameter/ParameterDescriptor.h"

#include <mutex>
#include <vector>

namespace Calliven
{
class Context;

class ContextManager
{
public:
    /** The manager; null once it has been destroyed at exit. Any thread. */
    static ContextManager* GetInstance();

    /** Lists the context (or updates its entry) with its descriptor listener. Any thread. */
    void AddContext(Context* context, ParameterDescriptor::Listener* listener, bool enabled);
    void RemoveContext(Context* context);
    void SetDescriptorListenerEnabled(Context* context, bool enabled);

    /** Calls the member function with the descriptor on the listener of every listed context
        whose listener is present and enabled, in list order, holding the contexts' lock for
        the whole walk. Listeners must not wait for a thread that needs that lock. */
    void NotifyContexts(void (ParameterDescriptor::Listener::*memberFunction)(const ParameterDescriptor*),
                        const ParameterDescriptor* descriptor);

    std::recursive_mutex& GetContextsLock() { return mContextsLock; }
    std::size_t GetNumContexts();

    ~ContextManager();

private:
    ContextManager() = default;

    struct Entry
    {
        Context* context;
        ParameterDescriptor::Listener* listener;
        bool enabled;
    };

    std::recursive_mutex mContextsLock;
    std::vector<Entry> mContexts;
};
} // namespace Calliven
