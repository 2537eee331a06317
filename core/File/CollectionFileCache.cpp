// Calliven::CollectionFileCache / CollectionFileCacheManager, and reading one item of a
// collection file into an object.

#include "File/CollectionFileCache.h"

#include "Storage/CodedStream.h"
#include "Storage/ObjectInfo.pb.h"
#include "Storage/StorableObjectBase.h"
#include "Threading/SingletonHolder.h"

#include <algorithm>
#include <exception>
#include <sys/stat.h>

namespace Calliven
{
namespace
{
// Remembers where each item of a collection file starts, so one item can be read without walking
// over those before it. The manager keeps one cache per path, checks it against the file on disk
// at each lookup and rebuilds it when the file has changed. Reading an object gets the offsets
// from there, then opens the file itself and skips straight to the item.
SingletonHolder<CollectionFileCacheManager> sCacheManagerHolder;

std::int64_t Nanoseconds(const struct timespec& time)
{
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

bool StatFile(const std::string& path, CollectionFileCache::FileIdentity& identity)
{
    struct stat info;
    if (::stat(path.c_str(), &info) != 0)
        return false;
    identity.device = static_cast<std::uint64_t>(info.st_dev);
    identity.inode = static_cast<std::uint64_t>(info.st_ino);
    identity.size = info.st_size;
    identity.modifiedNanoseconds = Nanoseconds(info.st_mtim);
    // The change time also catches a rewrite that kept the size and put the modification time
    // back.
    identity.changedNanoseconds = Nanoseconds(info.st_ctim);
    return true;
}
} // namespace

bool CollectionFileCache::ReadCollectionFileInfo(const std::string& path)
{
    mItemOffsets.clear();
    mItemCount = 0;
    FileIdentity identity;
    // The identity is taken before the contents are read. A file that changes during the walk then
    // no longer matches it, and the next lookup reads the file again.
    if (!StatFile(path, identity))
        return false;
    CodedStreamInput input;
    if (!input.Open(path, 0) || !mHeader.Read(input))
        return false;
    for (int p = 0; p < mHeader.GetNumPayloads(); ++p)
    {
        const int items = mHeader.GetPayload(p).num_items();
        // With 400 bytes left and a count of 1000000, room for only 100 offsets is reserved; a
        // negative count reserves none.
        mItemOffsets.emplace_back();
        // Each item needs at least its 4-byte length, so a damaged count cannot make the
        // list reserve more than the file could hold.
        mItemOffsets.back().reserve(static_cast<size_t>(
            std::max<std::int64_t>(0, std::min<std::int64_t>(items, input.GetBytesRemaining() / 4))));
        for (int i = 0; i < items; ++i)
        {
            mItemOffsets.back().push_back(static_cast<std::int32_t>(input.GetPosition()));
            if (!input.SkipSizedMessage())
                return false;
            // Counts the items of all payloads together, which is what the manager's limit is
            // measured in.
            ++mItemCount;
        }
    }
    mIdentity = identity;
    return true;
}

bool CollectionFileCache::IsUpToDate(const std::string& path) const
{
    FileIdentity identity;
    return StatFile(path, identity) && identity == mIdentity;
}

CollectionFileCacheManager* CollectionFileCacheManager::GetInstance()
{
    return sCacheManagerHolder.GetOrCreate([] { return new CollectionFileCacheManager(); });
}

CollectionFileCacheManager::~CollectionFileCacheManager()
{
    sCacheManagerHolder.Forget(this);
}

// The manager owns the returned cache. It stays valid only until its entry is removed, which a
// later lookup of another path can cause by pushing it out. A file that cannot be read gives null
// and leaves no entry.
CollectionFileCache* CollectionFileCacheManager::FindOrCreateCollectionFileCache(const std::string& path)
{
    const auto found = mCaches.find(path);
    if (found != mCaches.end())
    {
        if (found->second->IsUpToDate(path))
            return found->second.get();
        // Offsets of a file that changed on disk would point into other items.
        RemoveCache(path);
    }
    auto cache = std::make_unique<CollectionFileCache>();
    if (!cache->ReadCollectionFileInfo(path))
        return nullptr;
    CollectionFileCache* result = cache.get();
    AddCache(path, cache.release());
    return result;
}

void CollectionFileCacheManager::RemoveCache(const std::string& path)
{
    const auto found = mCaches.find(path);
    if (found == mCaches.end())
        return;
    // The count has to be taken off while the entry still exists, as the erase destroys the cache.
    mTotalItemCount -= found->second->GetItemCount();
    mCaches.erase(found);
    mOrder.erase(std::remove(mOrder.begin(), mOrder.end(), path), mOrder.end());
}

void CollectionFileCacheManager::AddCache(const std::string& path, CollectionFileCache* cache)
{
    std::unique_ptr<CollectionFileCache> owned(cache);
    // An earlier cache of the same path goes first, so its items are not counted twice and the
    // path stands in mOrder once.
    RemoveCache(path);
    // Removes caches in the order they were added; a lookup that finds its cache does not move it
    // back. A cache larger than the whole limit is still stored, after all others have gone.
    while (!mOrder.empty() && static_cast<std::int64_t>(mTotalItemCount) + owned->GetItemCount() > kMaxTotalItems)
    {
        // This has to be a copy: RemoveCache shifts and erases the elements of mOrder while still
        // comparing with the path it was given.
        const std::string oldest = mOrder.front();
        RemoveCache(oldest);
    }
    mTotalItemCount += owned->GetItemCount();
    mCaches[path] = std::move(owned);
    mOrder.push_back(path);
}

bool StorableObjectBase::ReadFromCollectionFile(const std::string& path, int payloadIndex, int itemIndex,
                                                VellProtocolMessage::ObjectInfo* info)
{
    try
    {
        CollectionFileCache* cache = CollectionFileCacheManager::GetInstance()->FindOrCreateCollectionFileCache(path);
        if (cache == nullptr)
            return false;
        CodedStreamInput input;
        if (!input.Open(path, 0))
            return false;
        const FileHeader& header = cache->GetHeader();
        if (payloadIndex < 0 || payloadIndex >= header.GetNumPayloads() || itemIndex < 0 ||
            itemIndex >= header.GetPayload(payloadIndex).num_items())
            return false;
        const VellProtocolMessage::PayloadInfo& payload = header.GetPayload(payloadIndex);
        if (payload.type() != GetStorageTypeName() || payload.version() != GetStorageVersion())
            return false;
        // Object infos are looked for only in the payload directly after the objects, with the
        // info of item i at the same index i. This is checked before the object is read, so a file
        // without infos leaves it untouched.
        if (info != nullptr &&
            (payloadIndex + 1 >= header.GetNumPayloads() ||
             header.GetPayload(payloadIndex + 1).type() != FileHeader::kObjectInfoTypeName ||
             itemIndex >= header.GetPayload(payloadIndex + 1).num_items()))
            return false;
        // Offsets count from the start of the file, so the distance to skip is what remains after
        // the current position.
        const std::int64_t offset = cache->GetItemOffsets(payloadIndex)[itemIndex];
        if (!input.Skip(offset - input.GetPosition()) || !ReadFromCodedStream(input))
            return false;
        if (info == nullptr)
            return true;
        // Reading the object has moved the position, so the distance is worked out afresh. A
        // failure here returns false although the object has already been read.
        const std::int64_t infoOffset = cache->GetItemOffsets(payloadIndex + 1)[itemIndex];
        return input.Skip(infoOffset - input.GetPosition()) && input.ReadSizedMessage(*info);
    }
    catch (const std::exception&)
    {
        return false;
    }
}
} // namespace Calliven
