// The proxies' class-wide state: the undo-proxy registry holds one weak entry per id, so every
// look-up of an id while its proxy lives finds that one proxy, and no entry keeps a proxy
// alive; the proxies' locks give the kind of ownership their users rely on.
#include "API/Client/RemoteObject.h"
#include "API/Client/RemoteParameterDescriptor.h"
#include "API/Client/RemoteUndoManager.h"

#include <boost/make_shared.hpp>
#include <boost/thread/shared_lock_guard.hpp>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace
{
using namespace Calliven;

// What a client does to find or make the proxy of an undo history: reuse the live one of the
// id, or make one and register it.
boost::shared_ptr<RemoteUndoManager> FindOrMake(int64_t id)
{
    boost::lock_guard<boost::mutex> lock(RemoteUndoManager::sUndoManagerMapMutex);
    boost::weak_ptr<RemoteUndoManager>& entry = RemoteUndoManager::sUndoManagerMap[id];
    boost::shared_ptr<RemoteUndoManager> proxy = entry.lock();
    if (!proxy)
    {
        proxy = boost::make_shared<RemoteUndoManager>();
        entry = proxy;
    }
    return proxy;
}

TEST(RemoteProxiesTests, UndoRegistryHoldsOneProxyPerIdAndKeepsNoneAlive)
{
    RemoteUndoManager::sUndoManagerMap.clear();
    std::vector<boost::shared_ptr<RemoteUndoManager>> held(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < held.size(); ++i)
        threads.emplace_back([&held, i] { held[i] = FindOrMake(7); });
    for (auto& thread : threads)
        thread.join();

    for (const auto& proxy : held)
        EXPECT_EQ(proxy, held.front());
    EXPECT_EQ(RemoteUndoManager::sUndoManagerMap.size(), 1u);
    EXPECT_NE(FindOrMake(8), held.front());
    EXPECT_EQ(RemoteUndoManager::sUndoManagerMap.size(), 2u);

    const boost::weak_ptr<RemoteUndoManager> watch = held.front();
    held.clear();
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(RemoteUndoManager::sUndoManagerMap.at(7).expired());
    EXPECT_TRUE(RemoteUndoManager::sUndoManagerMap.at(8).expired());
    RemoteUndoManager::sUndoManagerMap.clear();
}

TEST(RemoteProxiesTests, ProxyLocksTakeTheirKindOfOwnership)
{
    {
        // Many readers of the value-text cache at once.
        boost::shared_lock_guard<boost::shared_mutex> first(RemoteObject::sValueTextCacheMutex);
        EXPECT_TRUE(RemoteObject::sValueTextCacheMutex.try_lock_shared());
        RemoteObject::sValueTextCacheMutex.unlock_shared();
        EXPECT_FALSE(RemoteObject::sValueTextCacheMutex.try_lock());
    }
    {
        // Child lists and values may be taken again by their holder.
        std::lock_guard<std::recursive_mutex> outer(RemoteObject::sRemoteObjectChildListMutex);
        std::lock_guard<std::recursive_mutex> inner(RemoteObject::sRemoteObjectChildListMutex);
        std::lock_guard<std::recursive_mutex> value(RemoteObject::sValueMutex);
        std::lock_guard<std::recursive_mutex> valueAgain(RemoteObject::sValueMutex);
    }
    std::lock_guard<std::mutex> listeners(RemoteObject::sListenersMutex);
    EXPECT_TRUE(RemoteObject::sObjectWaitingForListenerCleanup.empty());
    boost::lock_guard<boost::mutex> validValues(RemoteParameterDescriptor::sValidValueListMutex);
    boost::lock_guard<boost::mutex> groups(RemoteParameterDescriptor::sValueGroupListMutex);
}
} // namespace
