// A sequentially consistent fence, in a form the thread sanitizer understands.
//
// The store-fence-load hand-overs of the engine and the sample caches (each side writes, fences,
// then reads what the other side wrote) rely on std::atomic_thread_fence(seq_cst): of two such
// sides, at least one sees the other's write. ThreadSanitizer does not model standalone fences
// (GCC says so with -Wtsan) and would miss that ordering. Under it, every fence is instead a
// read-modify-write of one shared atomic: the later of two sides synchronises with the earlier,
// which gives at least the fence's guarantee and is what the race detector follows. Other builds
// keep the plain fence.
#pragma once

#include <atomic>

namespace Calliven
{
#if defined(__SANITIZE_THREAD__)
inline std::atomic<unsigned> gSequentialFenceOrder{0};
#endif

inline void SequentialFence() noexcept
{
#if defined(__SANITIZE_THREAD__)
    gSequentialFenceOrder.fetch_add(1, std::memory_order_seq_cst);
#else
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}
} // namespace Calliven
