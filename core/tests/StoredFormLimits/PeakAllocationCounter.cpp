// Counting operator new and delete for the stored-form limit tests: the live byte count is
// taken from malloc_usable_size, so delete need not be told the size. One allocation of a
// thread can be made to fail on request.
#include "PeakAllocationCounter.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

namespace
{
// Shared by all threads. Relaxed order is enough here because these counters only tally and
// publish no other data.
std::atomic<std::size_t> sLiveBytes{0};
std::atomic<std::size_t> sPeakBytes{0};
// Only ever grows, since releasing a block leaves it alone, so a scope finds its own count by
// subtracting the start value.
std::atomic<std::size_t> sAllocations{0};
/** Allocations on this thread before the one that fails; negative: none fails. */
thread_local long tAllocationsBeforeFailure = -1;
thread_local bool tFailed = false;

/** Whether this allocation is the one a FailingAllocationScope fails. */
bool RunsOut()
{
    if (tAllocationsBeforeFailure < 0)
        return false;
    // The test reads the count before lowering it: from 2, two allocations pass, the third reads 0
    // and fails, and the count rests at -1, so later ones succeed again.
    if (tAllocationsBeforeFailure-- > 0)
        return false;
    tFailed = true;
    return true;
}

void* Counted(void* memory)
{
    // The null test comes first, so a malloc that failed by itself does not use up a step of the
    // countdown. A block refused here is freed before it reaches any counter.
    if (memory != nullptr && RunsOut())
    {
        std::free(memory);
        return nullptr;
    }
    if (memory == nullptr)
        return nullptr;
    sAllocations.fetch_add(1, std::memory_order_relaxed);
    // fetch_add returns the total from before the addition, so the size is added again to get the
    // total this allocation reached.
    const std::size_t live = sLiveBytes.fetch_add(malloc_usable_size(memory), std::memory_order_relaxed) +
                             malloc_usable_size(memory);
    std::size_t peak = sPeakBytes.load(std::memory_order_relaxed);
    // A failed exchange reloads peak, so the loop ends once this total is stored or another thread
    // has recorded one at least as high.
    while (live > peak && !sPeakBytes.compare_exchange_weak(peak, live, std::memory_order_relaxed))
    {
    }
    return memory;
}

void Release(void* memory) noexcept
{
    if (memory == nullptr)
        return;
    // The size must be read while the block is still allocated, hence before free.
    sLiveBytes.fetch_sub(malloc_usable_size(memory), std::memory_order_relaxed);
    std::free(memory);
}

void* Allocate(std::size_t size)
{
    // malloc(0) may return null, which would pass for exhaustion, so an empty request asks for one
    // byte.
    if (void* memory = Counted(std::malloc(size == 0 ? 1 : size)))
        return memory;
    throw std::bad_alloc();
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment)
{
    const std::size_t align = static_cast<std::size_t>(alignment);
    // aligned_alloc gets a multiple of the alignment: with 16, a size of 20 becomes 32 and a size
    // of 0 becomes 16.
    if (void* memory = Counted(std::aligned_alloc(align, (std::max<std::size_t>(size, 1) + align - 1) / align * align)))
        return memory;
    throw std::bad_alloc();
}
} // namespace

namespace Calliven
{
namespace Testing
{
PeakAllocationScope::PeakAllocationScope()
    : mBaseBytes(sLiveBytes.load(std::memory_order_relaxed)), mBaseAllocations(sAllocations.load(std::memory_order_relaxed))
{
    // Starting the peak at the base makes GetPeakBytes begin at zero.
    sPeakBytes.store(mBaseBytes, std::memory_order_relaxed);
}

std::size_t PeakAllocationScope::GetPeakBytes() const
{
    return sPeakBytes.load(std::memory_order_relaxed) - mBaseBytes;
}

std::size_t PeakAllocationScope::GetAllocations() const
{
    return sAllocations.load(std::memory_order_relaxed) - mBaseAllocations;
}

FailingAllocationScope::FailingAllocationScope(long after)
{
    // Zero fails the very next allocation on this thread.
    tAllocationsBeforeFailure = after;
    tFailed = false;
}

FailingAllocationScope::~FailingAllocationScope()
{
    tAllocationsBeforeFailure = -1;
}

bool FailingAllocationScope::Failed() const
{
    return tFailed;
}
} // namespace Testing
} // namespace Calliven

void* operator new(std::size_t size)
{
    return Allocate(size);
}
void* operator new[](std::size_t size)
{
    return Allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    // Null goes straight back to the caller, as the nothrow form must not throw.
    return Counted(std::malloc(size == 0 ? 1 : size));
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return Counted(std::malloc(size == 0 ? 1 : size));
}
void* operator new(std::size_t size, std::align_val_t alignment)
{
    return AllocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment)
{
    return AllocateAligned(size, alignment);
}
void operator delete(void* memory) noexcept
{
    Release(memory);
}
void operator delete[](void* memory) noexcept
{
    Release(memory);
}
void operator delete(void* memory, std::size_t) noexcept
{
    Release(memory);
}
void operator delete[](void* memory, std::size_t) noexcept
{
    Release(memory);
}
// Memory from aligned_alloc may be given to free, so aligned blocks share the same release.
void operator delete(void* memory, std::align_val_t) noexcept
{
    Release(memory);
}
void operator delete[](void* memory, std::align_val_t) noexcept
{
    Release(memory);
}
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept
{
    Release(memory);
}
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept
{
    Release(memory);
}
