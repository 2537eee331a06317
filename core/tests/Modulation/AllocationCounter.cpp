// Counts the program's heap allocations through the shared replaced operator new, so a test
// or benchmark can check that a path allocates nothing.
#include "ModulationTestSupport.h"

#include "../Support/ReplacedOperatorNew.h"

#include <atomic>

namespace
{
std::atomic<std::uint64_t> sAllocationCount{0};
} // namespace

bool Calliven::Testing::BeforeAllocation()
{
    sAllocationCount.fetch_add(1, std::memory_order_relaxed);
    return true;
}

std::uint64_t Calliven::Testing::GetAllocationCount()
{
    return sAllocationCount.load(std::memory_order_relaxed);
}
