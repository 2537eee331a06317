// The undo-proxy registry and its lock, built before main.
#include "API/Client/RemoteUndoManager.h"

namespace Calliven
{
std::map<int64_t, boost::weak_ptr<RemoteUndoManager>> RemoteUndoManager::sUndoManagerMap;
boost::mutex RemoteUndoManager::sUndoManagerMapMutex;
} // namespace Calliven
