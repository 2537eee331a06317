// Calliven::ContextManager: the list of engine contexts that hear descriptor changes.

#include "Engine/ContextManager.h"

#include <algorithm>
#include <atomic>

namespace Calliven
{
namespace
{
// Keeps one entry per context and passes descriptor changes on to the enabled listeners. List
// access here goes through one recursive mutex, so a listener called during a walk can come back
// into these methods on the same thread. The manager is a function-local static; its destructor
// sets this flag, after which GetInstance answers null, so callers have to check the pointer.
std::atomic<bool> sDestroyed{false};
} // namespace

ContextManager* ContextManager::GetInstance()
{
    if (sDestroyed.load(std::memory_order_acquire))
        return nullptr;
    static ContextManager sManager;
    return &sManager;
}

ContextManager::~ContextManager()
{
    sDestroyed.store(true, std::memory_order_release);
}

void ContextManager::AddContext(Context* context, ParameterDescriptor::Listener* listener, bool enabled)
{
    // A context that is already listed is updated in place, so it keeps its position in the walk
    // and is never notified twice for one change.
    std::lock_guard<std::recursive_mutex> lock(mContextsLock);
    for (Entry& entry : mContexts)
        if (entry.context == context)
        {
            entry.listener = listener;
            entry.enabled = enabled;
            return;
        }
    mContexts.push_back({context, listener, enabled});
}

void ContextManager::RemoveContext(Context* context)
{
    std::lock_guard<std::recursive_mutex> lock(mContextsLock);
    mContexts.erase(std::remove_if(mContexts.begin(), mContexts.end(),
                                   [context](const Entry& entry) { return entry.context == context; }),
                    mContexts.end());
}

void ContextManager::SetDescriptorListenerEnabled(Context* context, bool enabled)
{
    std::lock_guard<std::recursive_mutex> lock(mContextsLock);
    // A context that isn't listed matches nothing, and the call leaves the list as it was.
    for (Entry& entry : mContexts)
        if (entry.context == context)
            entry.enabled = enabled;
}

std::size_t ContextManager::GetNumContexts()
{
    std::lock_guard<std::recursive_mutex> lock(mContextsLock);
    return mContexts.size();
}

void ContextManager::NotifyContexts(void (ParameterDescriptor::Listener::*memberFunction)(const ParameterDescriptor*),
                                    const ParameterDescriptor* descriptor)
{
    std::lock_guard<std::recursive_mutex> lock(mContextsLock);
    // By index: a listener may list or remove a context meanwhile (the lock is recursive).
    for (std::size_t i = 0; i < mContexts.size(); ++i)
    {
        // Copied because a listener that adds a context can make the vector reallocate, which
        // would leave a reference into it dangling.
        const Entry entry = mContexts[i];
        if (entry.listener != nullptr && entry.enabled)
            (entry.listener->*memberFunction)(descriptor);
    }
}
} // namespace Calliven
