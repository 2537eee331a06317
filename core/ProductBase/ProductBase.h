// Calliven::ProductBase: the questions shared platform code asks the product it runs in.
//
// Each product derives its own class, answers the questions, and sets
// ProductBase::sInstance to its object before any shared code runs; the pointer must stay
// set for as long as the engine runs. Every question may be asked from any thread, so
// answers should be constants or guarded by the product.
#pragma once

#include <cstdint>
#include <mutex>

namespace Calliven
{
class Context;

class ProductBase
{
public:
    virtual ~ProductBase() = default;

    /** Whether writing an object to the sound database stamps the record's creation and
        modification times with the current UTC time (false: 0, existing times kept). */
    virtual bool ShouldTimeStampDatabaseRecords(Context* context) = 0;

    /** Whether a flat sample bank may preload its sample data when the sound library's
        preload preference for its collection is set. */
    virtual bool SupportsSampleCollectionPreload() = 0;

    /** Whether a sample-start cache that lost its last user stays cached (true) or is
        withdrawn and its load cancelled (false). Asked only when the release is not forced. */
    virtual bool KeepSampleStartCacheAfterRelease(Context* context, bool forced) = 0;

    /** Whether internal value changes may be smoothed at all. */
    virtual bool IsParameterSmoothingEnabled() = 0;

    /** The free user storage in bytes; the file system always asks with index 0. */
    virtual std::int64_t GetAvailableUserStorageBytes(int index) = 0;

    /** Whether a recalled list of modulators places each one at its stored slot number
        (sizing the list by the highest one) rather than in stored order. */
    virtual bool RecallsModulatorsBySlotNumber() = 0;

    /** The product; set by the product before the shared code runs. */
    static ProductBase* sInstance;
    /** Guards the product's own state where its answers need it. */
    static std::mutex sMutex;
};
} // namespace Calliven
