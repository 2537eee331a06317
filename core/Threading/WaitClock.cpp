// Waits on the monotonic clock, read through a replaceable reader.
#include "Threading/WaitClock.h"

#include <algorithm>
#include <cerrno>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace Calliven
{
namespace
{
constexpr long long kNanosecondsPerSecond = 1000000000LL;
// With a replaced reader the kernel cannot see its reading: the wait looks at it this often.
constexpr long long kReplacedReaderSliceNanoseconds = 2000000LL;

long long ToNanoseconds(const timespec& t)
{
    return static_cast<long long>(t.tv_sec) * kNanosecondsPerSecond + t.tv_nsec;
}

timespec FromNanoseconds(long long n)
{
    timespec t{};
    t.tv_sec = static_cast<time_t>(n / kNanosecondsPerSecond);
    t.tv_nsec = static_cast<long>(n % kNanosecondsPerSecond);
    return t;
}

/** A post the wait took happens before what follows it. ThreadSanitizer sees that for sem_post
    and sem_wait, not for sem_clockwait: it is told here. */
void TookPost(sem_t& semaphore)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(&semaphore);
#else
    (void)semaphore;
#endif
}

long long SystemNow()
{
    timespec now{};
    clock_gettime(WaitClock::kClockID, &now);
    return ToNanoseconds(now);
}
} // namespace

long long WaitClock::NowNanoseconds()
{
    const Reader reader = sReader.load(std::memory_order_acquire);
    if (reader == nullptr)
        return SystemNow();
    timespec now{};
    reader(kClockID, &now);
    return ToNanoseconds(now);
}

bool WaitClock::WaitOnSemaphore(sem_t& semaphore, long milliseconds)
{
    if (milliseconds <= 0)
        return sem_trywait(&semaphore) == 0;
    const long long deadline = NowNanoseconds() + static_cast<long long>(milliseconds) * 1000000LL;
    for (;;)
    {
        const long long remaining = deadline - NowNanoseconds();
        if (remaining <= 0)
            return sem_trywait(&semaphore) == 0;
        const bool replaced = sReader.load(std::memory_order_acquire) != nullptr;
        const timespec until =
            FromNanoseconds(SystemNow() + (replaced ? std::min(remaining, kReplacedReaderSliceNanoseconds) : remaining));
        if (sem_clockwait(&semaphore, kClockID, &until) == 0)
        {
            TookPost(semaphore);
            return true;
        }
        if (errno != EINTR && errno != ETIMEDOUT)
            return false;
    }
}
} // namespace Calliven
