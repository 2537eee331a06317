// Replaces the program's operator new and delete with versions over malloc that keep the bytes
// in use and their peak, so a test can bound what a path holds at its worst.
#pragma once

#include <cstddef>

namespace Calliven
{
namespace Testing
{
/** The most bytes held through operator new since the scope began, above what was held then. */
class PeakAllocationScope
{
public:
    PeakAllocationScope();
    std::size_t GetPeakBytes() const;

private:
    std::size_t mBaseBytes;
};
} // namespace Testing
} // namespace Calliven
