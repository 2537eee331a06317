// Calliven::DelayedActivationBase: the base of objects activated on the real-time side.
//
// Its static recursive mutex serialises real-time resource allocation: voice stealing, patch
// slots and the fixed-cost accounting of SystemCost. The callers of the fixed-cost trackers
// and of SystemCost hold it around every reservation, allocation, free and steal.
#pragma once

#include <mutex>

namespace Calliven
{
class DelayedActivationBase
{
public:
    static std::recursive_mutex sRealTimeResourceAllocationMutex;
};
} // namespace Calliven
