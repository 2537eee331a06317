// Calliven::ReadCycleCounter: a fast-running counter for seeding random state.
//
// On x86-64 it is the processor's time-stamp counter (one instruction, no system call);
// elsewhere the monotonic clock in nanoseconds. Successive readings differ, so blocks seeded
// one after the other get different seeds. Any thread; allocates nothing.
#pragma once

#include <cstdint>

#if defined(__x86_64__) || defined(_M_X64)
#include <x86intrin.h>
#else
#include <time.h>
#endif

namespace Calliven
{
inline std::uint64_t ReadCycleCounter()
{
#if defined(__x86_64__) || defined(_M_X64)
    return __rdtsc();
#else
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::uint64_t(now.tv_sec) * 1000000000u + std::uint64_t(now.tv_nsec);
#endif
}
} // namespace Calliven
