#include "Database/SoundLibraryBase.h"

namespace Calliven
{
bool SoundLibraryBase::GetSampleCollectionPreload(const Poco::UUID& collection) const
{
    std::lock_guard<std::mutex> lock(mSampleCollectionMutex);
    auto it = mSampleCollectionInfo.find(collection);
    return it != mSampleCollectionInfo.end() && it->second.preload;
}

void SoundLibraryBase::SetSampleCollectionInfo(const Poco::UUID& collection, const SampleCollectionInfo& info)
{
    std::lock_guard<std::mutex> lock(mSampleCollectionMutex);
    mSampleCollectionInfo[collection] = info;
}

std::map<Poco::UUID, SoundLibraryBase::SampleCollectionInfo> SoundLibraryBase::GetSampleCollectionInfo() const
{
    std::lock_guard<std::mutex> lock(mSampleCollectionMutex);
    return mSampleCollectionInfo;
}
} // namespace Calliven
