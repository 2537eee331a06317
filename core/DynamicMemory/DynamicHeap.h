// The engine's heap for data loaded and released while the engine runs (chiefly sample data).
// With a pool it serves requests from a fixed memory budget through a TLSF allocator, in
// bounded time; without one it passes them to the system allocator. A request it cannot
// serve gives null, which callers treat as out of memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace Calliven
{
class DynamicHeap
{
public:
    /** A heap without a pool: the system allocator serves every request. */
    DynamicHeap();

    /** Releases the pool; blocks still handed out become invalid. */
    ~DynamicHeap();

    DynamicHeap(const DynamicHeap&) = delete;
    DynamicHeap& operator=(const DynamicHeap&) = delete;

    /** Makes a pool of poolBytes (control structure included) and serves every later request
        from it. False, with no pool, when a pool exists already, the size is too small for
        the allocator or above 2^31 - 1 bytes, or the memory cannot be had. Call before other
        threads use the heap. */
    bool CreatePool(size_t poolBytes);

    /** Drops the pool; later requests go to the system allocator. Blocks still handed out
        from the pool become invalid. Call when no other thread uses the heap. */
    void DestroyPool();

    /** A block of size bytes aligned to alignment (a power of two; 0 counts as 1), or null
        when it cannot be served: no memory, a size of 0 (pool) or above the bytes still
        available, an alignment that is not a power of two. Never throws. Any thread. */
    void* Allocate(size_t size, size_t alignment);

    /** Returns a block from Allocate. Null does nothing; a block that does not lie in the pool
        goes to the system allocator. Any thread. */
    void Free(void* p);

    bool HasPool() const;

    /** Bytes of the pool still free, each block's overhead counted; 0 without a pool. */
    int GetBytesAvailable() const;

    /** Allocate calls that went to the pool (also those that found no block); 64 bits, as an
        engine that runs for weeks passes 2^31 calls. */
    std::int64_t GetNumAllocations() const;

    /** Blocks returned to the pool (64 bits, as above). */
    std::int64_t GetNumFrees() const;

    /** Walks the pool and checks the allocator's lists and every block's links; true when
        both are consistent (and without a pool). Reports the blocks in use when asked. Takes
        the lock for the whole walk. */
    bool CheckPoolIntegrity(size_t* usedBlocks = nullptr, size_t* usedBytes = nullptr) const;

private:
    bool IsInPool(const void* p) const;

    mutable std::mutex mMutex;
    char* mPool = nullptr;
    void* mTlsf = nullptr;
    int mBytesAvailable = 0;
    std::int64_t mNumAllocations = 0;
    std::int64_t mNumFrees = 0;
    size_t mPoolBytes = 0;
};
} // namespace Calliven
