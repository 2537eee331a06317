// Calliven::RemoteObject: the class-wide state of the client-side proxies of remote objects.
//
// A client keeps one proxy per remote object it works with. The locks and the clean-up set
// below are shared by all those proxies and built during static initialisation; the proxy
// itself (its caches, calls and notifications) is not part of the platform library.
#pragma once

#include <boost/thread/shared_mutex.hpp>

#include <mutex>
#include <set>

namespace Calliven
{
class Object;

class RemoteObject
{
public:
    // The cache of value texts: many readers or one writer.
    static boost::shared_mutex sValueTextCacheMutex;
    // The cached child lists; a holder may take it again.
    static std::recursive_mutex sRemoteObjectChildListMutex;
    // The cached values; a holder may take it again.
    static std::recursive_mutex sValueMutex;
    // The reference counts (AddObjectReference, ReleaseObjectReference).
    static std::mutex sReferenceCountMutex;
    // The listener lists of every remote object.
    static std::mutex sListenersMutex;
    // Remote objects whose listener lists wait to be compacted after a notification;
    // guarded by sListenersMutex.
    static std::set<const Object*> sObjectWaitingForListenerCleanup;
};
} // namespace Calliven
