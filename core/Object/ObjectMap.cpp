// The process-wide map of server objects.
#include "Object/ObjectMap.h"

#include "Threading/SingletonHolder.h"

#include <atomic>

namespace Calliven
{
namespace
{
SingletonHolder<CurrentObjectMap> sCurrentObjectMapHolder;
// Survives a map deleted at shutdown and made again, so that ids are never given twice.
std::atomic<std::uint64_t> sNextIDOfDeletedMap{ObjectMap<ServerObject>::kFirstID};
} // namespace

CurrentObjectMap::CurrentObjectMap()
{
    mNextID = sNextIDOfDeletedMap.load();
}

CurrentObjectMap::~CurrentObjectMap()
{
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        sNextIDOfDeletedMap.store(mNextID);
    }
    sCurrentObjectMapHolder.Forget(this);
}

CurrentObjectMap* CurrentObjectMap::GetInstance()
{
    return sCurrentObjectMapHolder.GetOrCreate([] { return new CurrentObjectMap(); });
}

CurrentObjectMap* CurrentObjectMap::GetExistingInstance()
{
    return sCurrentObjectMapHolder.Get();
}
} // namespace Calliven
