// Calliven::RemoteUndoManager: the class-wide registry of the client-side proxies of the
// server's undo histories.
//
// Undo-history proxies are shared through boost::shared_ptr. The registry keeps a weak
// reference per undo-manager id, so it holds at most one proxy per id and never keeps one
// alive. The proxy itself (its calls and status) is not part of the platform library.
#pragma once

#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <cstdint>
#include <map>

namespace Calliven
{
class RemoteUndoManager
{
public:
    // The registry by undo-manager id; guarded by sUndoManagerMapMutex.
    static std::map<int64_t, boost::weak_ptr<RemoteUndoManager>> sUndoManagerMap;
    static boost::mutex sUndoManagerMapMutex;
};
} // namespace Calliven
