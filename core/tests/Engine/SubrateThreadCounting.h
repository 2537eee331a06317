// The lock and allocation counting of the sub-rate real-time tests, for their other files: the
// program replaces operator new, the C allocation functions and every lock and semaphore wait
// (SubrateRealTimeTests.cpp) and counts the calls made on one watched thread.
#pragma once

#include <cstdint>

namespace Calliven::Testing
{
/** From now on, the calling thread's locks and allocations are counted (the counts start at 0). */
void WatchThisThreadForLocksAndAllocations();
/** No thread is watched any more; the counts stay as they are. */
void StopWatchingForLocksAndAllocations();
bool IsAThreadWatchedForLocksAndAllocations();
std::uint64_t GetWatchedLocks();
std::uint64_t GetWatchedAllocations();
} // namespace Calliven::Testing
