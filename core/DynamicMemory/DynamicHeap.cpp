// The engine's dynamic heap over a TLSF pool or the system allocator.
#include "DynamicMemory/DynamicHeap.h"

#include "tlsf.h"

#include <climits>
#include <cstdlib>

namespace Calliven
{
namespace
{
constexpr size_t kPoolMemoryAlignment = 64;

bool IsPowerOfTwo(size_t value)
{
    return value != 0 && (value & (value - 1)) == 0;
}

struct UsedBlocks
{
    size_t blocks = 0;
    size_t bytes = 0;
    size_t freeBytes = 0;
};

void CountBlock(void*, size_t size, int used, void* user)
{
    auto* counts = static_cast<UsedBlocks*>(user);
    if (used)
    {
        ++counts->blocks;
        counts->bytes += size;
    }
    else
    {
        counts->freeBytes += size + tlsf_alloc_overhead();
    }
}
} // namespace

DynamicHeap::DynamicHeap() = default;

DynamicHeap::~DynamicHeap()
{
    DestroyPool();
}

bool DynamicHeap::CreatePool(size_t poolBytes)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mPool != nullptr || poolBytes > static_cast<size_t>(INT_MAX))
        return false;

    void* memory = nullptr;
    if (posix_memalign(&memory, kPoolMemoryAlignment, poolBytes) != 0)
        return false;
    tlsf_t tlsf = tlsf_create_with_pool(memory, poolBytes);
    if (tlsf == nullptr)
    {
        std::free(memory);
        return false;
    }

    // The budget is what the allocations can take: every free block with its overhead, so
    // that Allocate and Free move it by the same amounts and it returns to this value.
    UsedBlocks counts;
    tlsf_walk_pool(tlsf_get_pool(tlsf), CountBlock, &counts);

    mPool = static_cast<char*>(memory);
    mTlsf = tlsf;
    mPoolBytes = poolBytes;
    mBytesAvailable = static_cast<int>(counts.freeBytes);
    mNumAllocations = 0;
    mNumFrees = 0;
    return true;
}

void DynamicHeap::DestroyPool()
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mPool == nullptr)
        return;
    tlsf_destroy(mTlsf);
    std::free(mPool);
    mPool = nullptr;
    mTlsf = nullptr;
    mPoolBytes = 0;
    mBytesAvailable = 0;
}

void* DynamicHeap::Allocate(size_t size, size_t alignment)
{
    if (alignment == 0)
        alignment = 1;
    if (!IsPowerOfTwo(alignment))
        return nullptr;

    std::unique_lock<std::mutex> lock(mMutex);
    if (mPool == nullptr)
    {
        lock.unlock();
        void* block = nullptr;
        if (posix_memalign(&block, alignment < 8 ? 8 : alignment, size) != 0)
            return nullptr;
        return block;
    }

    // The budget check runs under the lock, so that two threads cannot both pass it for the
    // last bytes; a refused request leaves every counter as it was.
    if (size > static_cast<size_t>(mBytesAvailable))
        return nullptr;

    void* block = alignment == 1 ? tlsf_malloc(mTlsf, size) : tlsf_memalign(mTlsf, alignment, size);
    if (block != nullptr)
        mBytesAvailable -= static_cast<int>(tlsf_block_size(block) + tlsf_alloc_overhead());
    ++mNumAllocations;
    return block;
}

void DynamicHeap::Free(void* p)
{
    if (p == nullptr)
        return;
    std::unique_lock<std::mutex> lock(mMutex);
    if (!IsInPool(p))
    {
        lock.unlock();
        std::free(p);
        return;
    }
    mBytesAvailable += static_cast<int>(tlsf_block_size(p) + tlsf_alloc_overhead());
    tlsf_free(mTlsf, p);
    ++mNumFrees;
}

bool DynamicHeap::HasPool() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mPool != nullptr;
}

int DynamicHeap::GetBytesAvailable() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mBytesAvailable;
}

std::int64_t DynamicHeap::GetNumAllocations() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mNumAllocations;
}

std::int64_t DynamicHeap::GetNumFrees() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mNumFrees;
}

bool DynamicHeap::CheckPoolIntegrity(size_t* usedBlocks, size_t* usedBytes) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    UsedBlocks counts;
    bool consistent = true;
    if (mPool != nullptr)
    {
        consistent = tlsf_check(mTlsf) == 0 && tlsf_check_pool(tlsf_get_pool(mTlsf)) == 0;
        tlsf_walk_pool(tlsf_get_pool(mTlsf), CountBlock, &counts);
        consistent = consistent && counts.freeBytes == static_cast<size_t>(mBytesAvailable);
    }
    if (usedBlocks != nullptr)
        *usedBlocks = counts.blocks;
    if (usedBytes != nullptr)
        *usedBytes = counts.bytes;
    return consistent;
}

bool DynamicHeap::IsInPool(const void* p) const
{
    // Only addresses inside the pool's blocks were handed out by it; comparing as integers
    // keeps the test defined for pointers from elsewhere.
    const auto address = reinterpret_cast<uintptr_t>(p);
    const auto begin = reinterpret_cast<uintptr_t>(mPool);
    return mPool != nullptr && address >= begin && address < begin + mPoolBytes;
}
} // namespace Calliven
