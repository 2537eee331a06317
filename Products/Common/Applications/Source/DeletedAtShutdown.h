// Base class of the platform's process-wide singletons.
//
// Every object of a derived class registers itself when constructed and unregisters itself
// when destroyed; at application shutdown DeleteAllInstances() deletes whatever is still
// registered, newest first. Singletons reach their instance through GetInstance() and clear
// their instance pointer in their destructor, so that a later GetInstance() makes a new one.
#pragma once

namespace Calliven
{
class DeletedAtShutdown
{
public:
    virtual ~DeletedAtShutdown();

    /** Deletes every registered object, the most recently registered first. An object that
        a destructor creates meanwhile is deleted by the same call, right after it.
        Any thread; destructors run with the registry's (recursive) lock held. */
    static void DeleteAllInstances();

protected:
    DeletedAtShutdown();

    DeletedAtShutdown(const DeletedAtShutdown&) = delete;
    DeletedAtShutdown& operator=(const DeletedAtShutdown&) = delete;
};
} // namespace Calliven
