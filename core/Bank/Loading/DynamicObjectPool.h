// Dynamic object pools and the engine context's pool manager.
//
// A pool (DynamicObjectPoolBase) keeps pool objects of one kind by id. Removing an object
// from its pool withdraws one pending load request for it; deleting it marks it so that it is
// deleted (or drops its data) as soon as that cancel takes effect. The pool manager keeps the
// suggested objects, most recently suggested first: data likely to be needed soon.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace Calliven
{
class Context;
class PoolObject;

class DynamicObjectPoolBase
{
public:
    /** name: static text returned by the objects' GetPoolName. */
    DynamicObjectPoolBase(const char* name, Context* context) : mName(name), mContext(context) {}
    /** Deletes the objects still in the pool through their deferred delete, each after its
        running loads have ended or been cancelled, then waits for the loads and deferred
        deletes of objects that left the pool before. */
    virtual ~DynamicObjectPoolBase();

    DynamicObjectPoolBase(const DynamicObjectPoolBase&) = delete;
    DynamicObjectPoolBase& operator=(const DynamicObjectPoolBase&) = delete;

    const char* GetName() const { return mName; }
    Context* GetContext() const { return mContext; }

    /** Puts the object into the pool under id (its pool and id are set), replacing nothing:
        false when the id is taken. Then calls its HandlePoolObjectInitialized. */
    bool AddObject(PoolObject* object, std::int64_t id);
    /** The object with this id, or null. */
    PoolObject* GetObjectByID(std::int64_t id) const;
    size_t GetNumObjects() const;

    /** Takes the object out of the map (when its id is there) and withdraws one load
        request for it. */
    void RemoveObjectFromPool(PoolObject* object);
    /** Takes the object out of the map, then withdraws its load request and deletes it
        (at once, or when its running load ends). */
    void DeleteObjectFromPool(PoolObject* object);

private:
    void EraseFromMap(PoolObject* object);

    const char* mName;
    Context* mContext;
    std::map<std::int64_t, PoolObject*> mObjects;
    mutable std::recursive_mutex mMutex;
};

class DynamicObjectPoolManager
{
public:
    explicit DynamicObjectPoolManager(Context* context) : mContext(context) {}

    DynamicObjectPoolManager(const DynamicObjectPoolManager&) = delete;
    DynamicObjectPoolManager& operator=(const DynamicObjectPoolManager&) = delete;

    /** Puts the object at the head of the list, moving it there when it is on it already.
        Under the context's shared recursive lock, like every change of the list. */
    void AddSuggestion(PoolObject* object);
    /** Takes the object off the list; harmless when it is not on it. */
    void RemoveSuggestion(PoolObject* object);

    PoolObject* GetMostRecentSuggestion() const { return mMostRecent; }
    PoolObject* GetLeastRecentSuggestion() const { return mLeastRecent; }
    /** The list from the most recent suggestion on, under the lock. */
    std::vector<PoolObject*> GetSuggestions() const;

private:
    Context* mContext;
    PoolObject* mLeastRecent = nullptr;
    PoolObject* mMostRecent = nullptr;
};
} // namespace Calliven
