// Replaces the program's operator new and delete with versions over malloc that keep the bytes
// in use, their peak and the number of blocks given out, so a test can bound what a path holds
// at its worst and how much it builds.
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
} // namespace Testing
} // namespace Calliven
