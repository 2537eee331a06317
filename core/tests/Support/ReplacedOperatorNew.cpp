// Every replaceable operator new and delete over malloc and free, each allocation asked of
// the program's BeforeAllocation first (ReplacedOperatorNew.h).
#include "ReplacedOperatorNew.h"

#include <cstdlib>
#include <new>

namespace
{
// Reports a refusal by the hook and an exhausted heap alike as null, so the throwing and the
// nothrow forms can share it.
void* AllocateOrNull(std::size_t size) noexcept
{
    // malloc(0) may return null, which would pass for a failed allocation, so an empty request
    // takes one byte.
    return Calliven::Testing::BeforeAllocation() ? std::malloc(size == 0 ? 1 : size) : nullptr;
}

void* AllocateAlignedOrNull(std::size_t size, std::align_val_t alignment) noexcept
{
    if (!Calliven::Testing::BeforeAllocation())
        return nullptr;
    const std::size_t align = static_cast<std::size_t>(alignment);
    // aligned_alloc wants a size that is a multiple of the alignment, so it is rounded up: 40
    // bytes at alignment 32 become 71 / 32 * 32 = 64.
    return std::aligned_alloc(align, (size + align - 1) / align * align);
}

// Turns the helpers' null into the exception that the throwing forms owe their callers.
void* Allocated(void* memory)
{
    if (memory == nullptr)
        throw std::bad_alloc();
    return memory;
}
} // namespace

void* operator new(std::size_t size)
{
    return Allocated(AllocateOrNull(size));
}
void* operator new[](std::size_t size)
{
    return Allocated(AllocateOrNull(size));
}
// The nothrow forms hand the null on, since an exception leaving a noexcept function would end the
// program.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return AllocateOrNull(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return AllocateOrNull(size);
}
void* operator new(std::size_t size, std::align_val_t alignment)
{
    return Allocated(AllocateAlignedOrNull(size, alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment)
{
    return Allocated(AllocateAlignedOrNull(size, alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return AllocateAlignedOrNull(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return AllocateAlignedOrNull(size, alignment);
}
// Releasing never asks the hook, so BeforeAllocation sees allocations only.
void operator delete(void* memory) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory) noexcept
{
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept
{
    std::free(memory);
}
// Memory from aligned_alloc goes back through free just like that from malloc, so the alignment is
// not needed here.
void operator delete(void* memory, std::align_val_t) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory, std::align_val_t) noexcept
{
    std::free(memory);
}
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept
{
    std::free(memory);
}
