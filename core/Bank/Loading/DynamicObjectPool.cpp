#include "Bank/Loading/DynamicObjectPool.h"

#include "Bank/Loading/BackgroundLoader.h"
#include "Bank/Loading/PoolObject.h"
#include "Engine/Context.h"

namespace Calliven
{
DynamicObjectPoolBase::~DynamicObjectPoolBase()
{
    for (;;)
    {
        PoolObject* object;
        {
            std::lock_guard<std::recursive_mutex> lock(mMutex);
            if (mObjects.empty())
                break;
            object = mObjects.begin()->second;
            mObjects.erase(mObjects.begin());
        }
        // A running load of the object ends first, so that its delete runs here while the
        // pool still exists, not later on the loader thread (the object's destructor reaches
        // its context through the pool).
        BackgroundLoader& loader = mContext->GetBackgroundLoader();
        loader.CancelAllLoadRequestsForDestructingObject(object);
        loader.CancelLoadRequestAndDelete(object, true);
    }
    // Objects deleted from the pool earlier may still be loading in another thread and be
    // deleted when that load ends; they read the pool then.
    mContext->GetBackgroundLoader().WaitForLoadsOfDestructingPool(this);
}

bool DynamicObjectPoolBase::AddObject(PoolObject* object, std::int64_t id)
{
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        if (!mObjects.emplace(id, object).second)
            return false;
        object->SetPool(this);
        object->SetID(id);
    }
    object->HandlePoolObjectInitialized();
    return true;
}

PoolObject* DynamicObjectPoolBase::GetObjectByID(std::int64_t id) const
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    auto it = mObjects.find(id);
    return it != mObjects.end() ? it->second : nullptr;
}

size_t DynamicObjectPoolBase::GetNumObjects() const
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mObjects.size();
}

void DynamicObjectPoolBase::EraseFromMap(PoolObject* object)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    auto it = mObjects.find(object->GetID());
    if (it != mObjects.end() && it->second == object)
        mObjects.erase(it);
}

void DynamicObjectPoolBase::RemoveObjectFromPool(PoolObject* object)
{
    EraseFromMap(object);
    mContext->GetBackgroundLoader().CancelLoadRequest(object, false);
}

void DynamicObjectPoolBase::DeleteObjectFromPool(PoolObject* object)
{
    // Out of the map before it is marked: once marked, the loader may delete it at any time.
    EraseFromMap(object);
    mContext->GetBackgroundLoader().CancelLoadRequestAndDelete(object, false);
}

void DynamicObjectPoolManager::AddSuggestion(PoolObject* object)
{
    std::lock_guard<SharedRecursiveMutex> lock(mContext->GetLock());
    RemoveSuggestion(object);
    object->mOlder = mMostRecent;
    if (mMostRecent != nullptr)
        mMostRecent->mNewer = object;
    mMostRecent = object;
    if (mLeastRecent == nullptr)
        mLeastRecent = object;
}

void DynamicObjectPoolManager::RemoveSuggestion(PoolObject* object)
{
    std::lock_guard<SharedRecursiveMutex> lock(mContext->GetLock());
    if (object->mOlder == nullptr && object->mNewer == nullptr && mMostRecent != object)
        return; // not on the list
    if (mLeastRecent == object)
        mLeastRecent = object->mNewer;
    if (mMostRecent == object)
        mMostRecent = object->mOlder;
    if (object->mOlder != nullptr)
        object->mOlder->mNewer = object->mNewer;
    if (object->mNewer != nullptr)
        object->mNewer->mOlder = object->mOlder;
    object->mOlder = nullptr;
    object->mNewer = nullptr;
}

std::vector<PoolObject*> DynamicObjectPoolManager::GetSuggestions() const
{
    std::lock_guard<SharedRecursiveMutex> lock(mContext->GetLock());
    std::vector<PoolObject*> result;
    for (PoolObject* o = mMostRecent; o != nullptr; o = o->mOlder)
        result.push_back(o);
    return result;
}
} // namespace Calliven
