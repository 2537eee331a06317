#include "DeletedAtShutdown.h"

#include <algorithm>
#include <list>
#include <mutex>

namespace Calliven
{
namespace
{
// The registry: registered objects, newest at the front, behind a recursive mutex (a
// deletion step holds it while the deleted object's destructor unregisters itself). It is
// created on first use and never freed: a registration or removal on another thread may
// reach it at any moment, even while a shutdown empties it, and objects may still be
// destroyed after the program's static objects. After a shutdown it is empty and serves the
// next registrations.
class Registry
{
public:
    std::list<DeletedAtShutdown*> mInstances;
    std::recursive_mutex mMutex;

    static Registry& Get()
    {
        // Thread-safe on first use, also from static initialisers before main.
        static Registry* const registry = new Registry();
        return *registry;
    }
};
} // namespace

DeletedAtShutdown::DeletedAtShutdown()
{
    auto& registry = Registry::Get();
    std::lock_guard<std::recursive_mutex> lock(registry.mMutex);
    registry.mInstances.push_front(this);
}

DeletedAtShutdown::~DeletedAtShutdown()
{
    auto& registry = Registry::Get();
    std::lock_guard<std::recursive_mutex> lock(registry.mMutex);
    auto found = std::find(registry.mInstances.begin(), registry.mInstances.end(), this);
    if (found != registry.mInstances.end())
        registry.mInstances.erase(found);
}

void DeletedAtShutdown::DeleteAllInstances()
{
    auto& registry = Registry::Get();
    // One lock for the whole shutdown: an object registered on another thread meanwhile is
    // either deleted here or, when it comes after, stays registered for the next shutdown.
    std::lock_guard<std::recursive_mutex> lock(registry.mMutex);
    while (!registry.mInstances.empty())
        delete registry.mInstances.front(); // its base destructor removes the entry
}
} // namespace Calliven
