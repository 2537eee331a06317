// The clock every time-out of the engine's and the loaders' waits is measured on, and the
// semaphore and wake-up waits that run on it.
//
// Time-outs run on the monotonic clock: a step of the wall clock (a time server, the user
// setting the time) neither ends a wait early nor stretches it. The clock is read through one
// function, which a test may replace to step a clock during a wait.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <ctime>

namespace Calliven
{
class WaitClock
{
public:
    /** The clock of every time-out. */
    static constexpr clockid_t kClockID = CLOCK_MONOTONIC;

    /** How a clock is read: clock_gettime's signature. */
    using Reader = int (*)(clockid_t, timespec*);

    /** The wait clock now, in nanoseconds. Any thread. */
    static long long NowNanoseconds();

    /** Waits until the semaphore is posted (taking one count, true) or `milliseconds` of the
        wait clock have passed (false); 0 or less only looks. Interrupted waits go on. Any
        thread. */
    static bool WaitOnSemaphore(sem_t& semaphore, long milliseconds);

    /** Tests: reads every clock through `reader` from now on (null: the system's). A wait
        under way looks at the replaced reading within a few milliseconds. */
    static void SetReaderForTesting(Reader reader) { sReader.store(reader, std::memory_order_release); }

private:
    static inline std::atomic<Reader> sReader{nullptr};
};

/** An automatic-reset wake-up on the wait clock: Set wakes one wait (or the next one to
    come); several Sets before a wait may wake several waits, which loops that look at their
    state again tolerate. Set takes no lock. */
class WakeUpEvent
{
public:
    WakeUpEvent() { sem_init(&mSemaphore, 0, 0); }
    ~WakeUpEvent() { sem_destroy(&mSemaphore); }
    WakeUpEvent(const WakeUpEvent&) = delete;
    WakeUpEvent& operator=(const WakeUpEvent&) = delete;

    /** Wakes a waiter. Any thread. */
    void set() { sem_post(&mSemaphore); }
    /** Waits up to `milliseconds` of the wait clock; true when woken. Any thread. */
    bool tryWait(long milliseconds) { return WaitClock::WaitOnSemaphore(mSemaphore, milliseconds); }

private:
    sem_t mSemaphore;
};
} // namespace Calliven
