// Registries that give platform objects their 64-bit ids.
//
// ObjectMap<T> hands out ids from 2 upwards (0 and 1 name nothing) and maps them to the
// registered pointers under a recursive mutex. CurrentObjectMap is the process-wide map of
// server objects; the parameter descriptor registry is another instance of the template.
#pragma once

#include "DeletedAtShutdown.h"

#include <cstdint>
#include <map>
#include <mutex>

namespace Calliven
{
template <typename T>
class ObjectMap
{
public:
    static constexpr std::uint64_t kFirstID = 2;

    virtual ~ObjectMap() = default;

    /** Registers the pointer under a fresh id and returns the id. Any thread. */
    std::uint64_t Add(T* object)
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        const std::uint64_t id = mNextID++;
        mObjects[id] = object;
        return id;
    }

    /** Forgets the id; unknown ids are ignored. Any thread. */
    void Remove(std::uint64_t id)
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        mObjects.erase(id);
    }

    /** The object registered under the id, or null. The pointer stays valid only while the
        caller holds GetMutex() (or otherwise knows the object lives). Any thread. */
    T* Get(std::uint64_t id) const
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        const auto found = mObjects.find(id);
        return found == mObjects.end() ? nullptr : found->second;
    }

    /** Number of registered objects. Any thread. */
    std::size_t GetNumObjects() const
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        return mObjects.size();
    }

    /** The id the next Add will give. */
    std::uint64_t GetNextID() const
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        return mNextID;
    }

    std::recursive_mutex& GetMutex() const { return mMutex; }

protected:
    mutable std::recursive_mutex mMutex;
    std::map<std::uint64_t, T*> mObjects;
    std::uint64_t mNextID = kFirstID;
};

class ServerObject;

/** The map of every live server object; created on first use, deleted at shutdown. */
class CurrentObjectMap : public DeletedAtShutdown, public ObjectMap<ServerObject>
{
public:
    ~CurrentObjectMap() override;

    /** The map, created on first use; null when called while it is being created. */
    static CurrentObjectMap* GetInstance();

    /** The map when it exists, without creating it (for destructors at shutdown). */
    static CurrentObjectMap* GetExistingInstance();

private:
    CurrentObjectMap();
};
} // namespace Calliven
