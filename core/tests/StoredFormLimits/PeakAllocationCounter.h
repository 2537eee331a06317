// Replaces the program's operator new and delete with versions over malloc that keep the bytes
// in use, their peak and the number of blocks given out, so a test can bound what a path holds
// at its worst and how much it builds, and that fail one allocation when a test asks, so it can
// see a path run out of memory at each of its allocations.
#pragma once

#include <cstddef>

namespace Calliven
{
namespace Testing
{
/** The most bytes held through operator new since the scope began, above what was held then,
    and how many blocks operator new gave out meanwhile (the work a path does, counted). */
class PeakAllocationScope
{
public:
    PeakAllocationScope();
    std::size_t GetPeakBytes() const;
    std::size_t GetAllocations() const;

private:
    std::size_t mBaseBytes;
    std::size_t mBaseAllocations;
};

/** While it lives, the allocation through operator new on this thread that comes after the
    given number of others fails (std::bad_alloc, or null from the nothrow forms). */
class FailingAllocationScope
{
public:
    explicit FailingAllocationScope(long after);
    ~FailingAllocationScope();
    FailingAllocationScope(const FailingAllocationScope&) = delete;
    FailingAllocationScope& operator=(const FailingAllocationScope&) = delete;
    /** Whether the failing allocation came. */
    bool Failed() const;
};
} // namespace Testing
} // namespace Calliven
