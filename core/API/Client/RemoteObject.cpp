// The proxies' shared locks, built before main.
#include "API/Client/RemoteObject.h"

namespace Calliven
{
boost::shared_mutex RemoteObject::sValueTextCacheMutex;
std::recursive_mutex RemoteObject::sRemoteObjectChildListMutex;
std::recursive_mutex RemoteObject::sValueMutex;
std::mutex RemoteObject::sReferenceCountMutex;
std::mutex RemoteObject::sListenersMutex;
std::set<const Object*> RemoteObject::sObjectWaitingForListenerCleanup;
} // namespace Calliven
