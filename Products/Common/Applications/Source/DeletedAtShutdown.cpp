#include "DeletedAtShutdown.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>

namespace Calliven
{
namespace
{
// The registry: registered objects, newest at the front, behind a recursive mutex (a
// deletion step holds it while the deleted object's destructor unregisters itself).
class Pimpl
{
public:
    std::list<DeletedAtShutdown*> mInstances;
    std::recursive_mutex mMutex;

    /** The registry, created on first use; null when called while it is being created. */
    static Pimpl* GetInstance()
    {
        if (Pimpl* existing = _singletonInstance.load(std::memory_order_acquire))
            return existing;

        // Registrations can start before main and from several threads at once; this mutex
        // is constant-initialised, so it is usable from any static initialiser.
        std::lock_guard<std::mutex> creation(sCreationMutex);
        if (Pimpl* existing = _singletonInstance.load(std::memory_order_acquire))
            return existing;
        if (alreadyInside)
            return nullptr;

        alreadyInside = true;
        Pimpl* created = nullptr;
        try
        {
            created = new Pimpl();
        }
        catch (...)
        {
            alreadyInside = false;
            throw;
        }
        alreadyInside = false;
        _singletonInstance.store(created, std::memory_order_release);
        return created;
    }

    /** The registry if it exists, without creating one. */
    static Pimpl* GetExistingInstance() { return _singletonInstance.load(std::memory_order_acquire); }

    /** Forgets and frees the registry; the next registration creates a new, empty one. */
    static void Destroy()
    {
        std::lock_guard<std::mutex> creation(sCreationMutex);
        delete _singletonInstance.exchange(nullptr, std::memory_order_acq_rel);
    }

private:
    static std::atomic<Pimpl*> _singletonInstance;
    static std::mutex sCreationMutex;
    static bool alreadyInside;
};

std::atomic<Pimpl*> Pimpl::_singletonInstance{nullptr};
std::mutex Pimpl::sCreationMutex;
bool Pimpl::alreadyInside = false;
} // namespace

DeletedAtShutdown::DeletedAtShutdown()
{
    if (Pimpl* registry = Pimpl::GetInstance())
    {
        std::lock_guard<std::recursive_mutex> lock(registry->mMutex);
        registry->mInstances.push_front(this);
    }
}

DeletedAtShutdown::~DeletedAtShutdown()
{
    // Objects destroyed after the registry is gone were never in the current one; there is
    // nothing to remove, so no registry is created for them.
    if (Pimpl* registry = Pimpl::GetExistingInstance())
    {
        std::lock_guard<std::recursive_mutex> lock(registry->mMutex);
        auto found = std::find(registry->mInstances.begin(), registry->mInstances.end(), this);
        if (found != registry->mInstances.end())
            registry->mInstances.erase(found);
    }
}

void DeletedAtShutdown::DeleteAllInstances()
{
    for (;;)
    {
        Pimpl* registry = Pimpl::GetInstance();
        if (registry == nullptr)
            return;

        std::lock_guard<std::recursive_mutex> lock(registry->mMutex);
        if (registry->mInstances.empty())
            break;

        DeletedAtShutdown* newest = registry->mInstances.front();
        if (newest != nullptr)
            delete newest; // its base destructor removes the entry
        else
            registry->mInstances.pop_front();
    }
    Pimpl::Destroy();
}
} // namespace Calliven
