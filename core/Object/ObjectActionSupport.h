// Shared steps of the undoable tree actions: finding an object again by path, writing state
// while no sub-rate task runs, and changing the tree while the object's sub-rate processing
// is paused.
#pragma once

#include "Engine/Context.h"
#include "Object/ServerObject.h"

#include <boost/intrusive_ptr.hpp>

#include <string>

namespace Calliven::ObjectActionSupport
{
/** The server object at the path in the context; null when it is gone (or not a server
    object). The reference does not keep it alive: an action must not use an object after a
    step that may replace it (a recall of one of its ancestors). */
inline boost::intrusive_ptr<ServerObject> FindServerObject(Context* context, const std::string& path)
{
    if (context == nullptr || path.empty())
        return nullptr;
    boost::intrusive_ptr<Object> object = context->GetObjectByPath(path);
    return boost::intrusive_ptr<ServerObject>(dynamic_cast<ServerObject*>(object.get()));
}

/** The object's WriteToBuffer into buffer (emptied first) while the context's sub-rate queue
    is drained and held, so that no sub-rate task changes it while it is written. */
inline bool WriteWhileSubrateQueueHeld(Context* context, const Object& object, std::string& buffer)
{
    buffer.clear();
    bool written = false;
    if (context != nullptr)
        context->GetSubrateTransactionFifo()->DrainFifoAndPreventAddingNewTransactionsWhileProcessing(
            [&] { written = object.WriteToBuffer(buffer); });
    else
        written = object.WriteToBuffer(buffer);
    if (!written)
        buffer.clear();
    return written;
}

/** task() with the object's sub-rate processing paused; its result. */
template <typename Task>
bool RunPaused(ServerObject& object, Task&& task)
{
    bool result = false;
    object.PauseSubrateWhileRunningTask([&] { result = task(); });
    return result;
}
} // namespace Calliven::ObjectActionSupport
