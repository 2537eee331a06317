// Calliven::SoundLibraryBase: the interface through which the rest of the system reaches the
// sound library. This is the part the sample banks use: the table of known sample
// collections with their preload flags. The sound library itself derives from it.
#pragma once

#include <Poco/UUID.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace Calliven
{
class SoundLibraryBase
{
  public:
    /** One known sample collection. */
    struct SampleCollectionInfo
    {
        std::string name;
        std::string vendor_name;
        std::uint64_t storage_size_bytes = 0;
        std::uint64_t ram_size_bytes = 0;
        bool preload = false;
    };

    virtual ~SoundLibraryBase() = default;

    SoundLibraryBase(const SoundLibraryBase&) = delete;
    SoundLibraryBase& operator=(const SoundLibraryBase&) = delete;

    /** The collection's preload flag; false without an entry. Any thread. */
    bool GetSampleCollectionPreload(const Poco::UUID& collection) const;

    /** Enters or replaces the entry of a known sample collection (the collection import
        registers them). Sends nothing. Any thread. */
    void SetSampleCollectionInfo(const Poco::UUID& collection, const SampleCollectionInfo& info);
    /** A copy of the table of known collections, in UUID order. Any thread. */
    std::map<Poco::UUID, SampleCollectionInfo> GetSampleCollectionInfo() const;

  protected:
    SoundLibraryBase() = default;

    /** Guards mSampleCollectionInfo. Never held while listeners are called. */
    mutable std::mutex mSampleCollectionMutex;
    std::map<Poco::UUID, SampleCollectionInfo> mSampleCollectionInfo;
};
} // namespace Calliven
