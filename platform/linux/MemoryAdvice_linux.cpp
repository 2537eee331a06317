// Large pages on Linux: madvise(MADV_HUGEPAGE) over the 2 MiB-aligned part of the block, so
// that the kernel's transparent huge pages serve it when they are enabled "always" or
// "madvise" (Debian's default). With "never", or on kernels without them, the call fails
// and is ignored.
#include "MemoryAdvice.h"

#include <sys/mman.h>

#include <cstdint>

namespace Calliven::Platform
{
void AdviseLargePages(void* data, size_t size) noexcept
{
    constexpr uintptr_t kLargePage = uintptr_t(2) << 20;
    const auto start = reinterpret_cast<uintptr_t>(data);
    const uintptr_t alignedStart = (start + kLargePage - 1) & ~(kLargePage - 1);
    const uintptr_t alignedEnd = (start + size) & ~(kLargePage - 1);
    if (data == nullptr || alignedEnd <= alignedStart)
        return;
    (void)madvise(reinterpret_cast<void*>(alignedStart), alignedEnd - alignedStart, MADV_HUGEPAGE);
}
} // namespace Calliven::Platform
