#pragma once
// The product the shared code asks while a test runs: it installs itself as the product when
// constructed and puts back the one before it when destroyed, so a test (or fixture member)
// sets the answers it needs and leaves the next test the product it found.

#include "ProductBase/ProductBase.h"

#include <cstdint>

namespace Calliven::Testing
{
class ScopedTestProduct : public ProductBase
{
public:
    ScopedTestProduct() : mPrevious(sInstance) { sInstance = this; }
    ~ScopedTestProduct() override { sInstance = mPrevious; }
    ScopedTestProduct(const ScopedTestProduct&) = delete;
    ScopedTestProduct& operator=(const ScopedTestProduct&) = delete;

    bool ShouldTimeStampDatabaseRecords(Context*) override { return false; }
    bool SupportsSampleCollectionPreload() override { return false; }
    bool KeepSampleStartCacheAfterRelease(Context*, bool) override { return false; }
    bool IsParameterSmoothingEnabled() override { return mSmoothing; }
    std::int64_t GetAvailableUserStorageBytes(int) override { return 0; }
    bool RecallsModulatorsBySlotNumber() override { return mRecallsBySlotNumber; }

    /** Whether internal value changes may glide; most edit tests want them to. */
    bool mSmoothing = true;
    /** Whether recalled modulators take the slots their stored ids name. */
    bool mRecallsBySlotNumber = false;

private:
    ProductBase* mPrevious;
};
} // namespace Calliven::Testing
