// Calliven::CollectionFileCache / CollectionFileCacheManager: where every item of a
// collection file starts.
//
// A collection file is an object file whose payloads hold many items each. The first read of
// a file records the byte offset of every item, so item k costs one seek and one parse. The
// manager keeps the offsets of many files within a budget of 100000 items, evicting the
// caches it added first, and reads a file again when it is another file (device and inode),
// or its size, modification time or change time differ.
// Not locked: collection files are read from one thread at a time.
#pragma once

#include "DeletedAtShutdown.h"
#include "Storage/FileHeader.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Calliven
{
class CollectionFileCache
{
public:
    /** Opens the file, reads its header and records every item's offset by skipping it.
        False when the file does not open, the header is invalid or an item is cut short. */
    bool ReadCollectionFileInfo(const std::string& path);

    const FileHeader& GetHeader() const { return mHeader; }
    int GetNumPayloads() const { return static_cast<int>(mItemOffsets.size()); }
    /** Offsets (of each item's length prefix) of one payload. */
    const std::vector<std::int32_t>& GetItemOffsets(int payload) const { return mItemOffsets[payload]; }
    int GetItemCount() const { return mItemCount; }

    /** Whether path still leads to the file read (same device and inode) with the size,
        modification time and change time it had then. A file replaced by another of equal
        size and modification time differs in inode or change time. */
    bool IsUpToDate(const std::string& path) const;

    struct FileIdentity
    {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = -1;
        std::int64_t modifiedNanoseconds = -1;
        std::int64_t changedNanoseconds = -1;

        bool operator==(const FileIdentity& other) const
        {
            return device == other.device && inode == other.inode && size == other.size
                   && modifiedNanoseconds == other.modifiedNanoseconds && changedNanoseconds == other.changedNanoseconds;
        }
    };

private:
    FileHeader mHeader;
    std::vector<std::vector<std::int32_t>> mItemOffsets;
    std::int32_t mItemCount = 0;
    FileIdentity mIdentity;
};

class CollectionFileCacheManager : public DeletedAtShutdown
{
public:
    /** Most items held by all caches together (a single larger cache is still held). */
    static constexpr std::int32_t kMaxTotalItems = 100000;

    /** The manager, created on first use. */
    static CollectionFileCacheManager* GetInstance();
    ~CollectionFileCacheManager() override;

    /** The cache of the file: the held one while the file is unchanged on disk, else a fresh
        read (added to the manager). Null when the file cannot be read as a collection. */
    CollectionFileCache* FindOrCreateCollectionFileCache(const std::string& path);

    /** Takes ownership; evicts the oldest caches while the budget would be exceeded. */
    void AddCache(const std::string& path, CollectionFileCache* cache);

    int GetNumCaches() const { return static_cast<int>(mCaches.size()); }
    std::int32_t GetTotalItemCount() const { return mTotalItemCount; }
    bool HasCache(const std::string& path) const { return mCaches.count(path) != 0; }

private:
    CollectionFileCacheManager() = default;
    void RemoveCache(const std::string& path);

    std::map<std::string, std::unique_ptr<CollectionFileCache>> mCaches;
    std::deque<std::string> mOrder;
    std::int32_t mTotalItemCount = 0;
};
} // namespace Calliven
