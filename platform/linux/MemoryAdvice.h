// Hints to the operating system about how large blocks of memory will be used. A download into
// memory spends most of its time having fresh pages mapped in; asking for large pages where
// the system offers them cuts the number of those faults.
#pragma once

#include <cstddef>

namespace Calliven::Platform
{
/** Asks for large pages over the whole large pages inside [data, data + size) (transparent
    huge pages on Linux, where the system enables them on request). A hint: nothing changes
    for the caller, and it is ignored where unsupported or for blocks too small to hold one
    large page. Any thread; call it again after the block has moved or grown. */
void AdviseLargePages(void* data, size_t size) noexcept;
} // namespace Calliven::Platform
