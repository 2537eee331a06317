// The process-wide map of server objects.
#include "Object/ObjectMap.h"

#include <atomic>

namespace Calliven
{
namespace
{
std::atomic<CurrentObjectMap*> sInstance{nullptr};
std::recursive_mutex sCreationMutex; // recursive: a re-entry during creation must reach sCreating
bool sCreating = false;
// Survives a map deleted at shutdown and made again, so that ids are never given twice.
std::atomic<std::uint64_t> sNextIDOfDeletedMap{ObjectMap<ServerObject>::kFirstID};
} // namespace

CurrentObjectMap::CurrentObjectMap()
{
    mNextID = sNextIDOfDeletedMap.load();
}

CurrentObjectMap::~CurrentObjectMap()
{
    // Runs under the shutdown registry's lock, which creation takes after the creation
    // mutex: taking the creation mutex here would invert that order.
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        sNextIDOfDeletedMap.store(mNextID);
    }
    CurrentObjectMap* self = this;
    sInstance.compare_exchange_strong(self, nullptr);
}

CurrentObjectMap* CurrentObjectMap::GetInstance()
{
    if (CurrentObjectMap* existing = sInstance.load(std::memory_order_acquire))
        return existing;
    std::lock_guard<std::recursive_mutex> creation(sCreationMutex);
    if (CurrentObjectMap* existing = sInstance.load(std::memory_order_acquire))
        return existing;
    if (sCreating)
        return nullptr;
    sCreating = true;
    CurrentObjectMap* created = nullptr;
    try
    {
        created = new CurrentObjectMap();
    }
    catch (...)
    {
        sCreating = false;
        throw;
    }
    sCreating = false;
    sInstance.store(created, std::memory_order_release);
    return created;
}

CurrentObjectMap* CurrentObjectMap::GetExistingInstance()
{
    return sInstance.load(std::memory_order_acquire);
}
} // namespace Calliven
