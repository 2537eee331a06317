#pragma once
// Waiting in thread tests for what another thread does (a page read, a round begun, a worker
// started), never for a time: on a loaded two-core machine any thread can go unscheduled for
// longer than a test's fixed sleep, and a test that slept instead of waiting would then check a
// schedule that never happened.

#include <algorithm>
#include <chrono>
#include <thread>

namespace Calliven::Testing
{
/** How long a thread test waits for another thread before it reports a failure: a hang guard
    of minutes, because it is only reached when something is wrong and a starved two-core
    machine can leave a thread unscheduled for many seconds. A shorter limit is stretched by
    PELVANA_TEST_TIME_FACTOR in the sanitizer trees; none goes beyond four minutes, so that the
    test reports the hang itself before CTest's 300 s limit on a test ends it without a word. */
inline std::chrono::milliseconds PatientWaitLimit(std::chrono::milliseconds limit = std::chrono::minutes(3))
{
    return std::min<std::chrono::milliseconds>(limit * PELVANA_TEST_TIME_FACTOR, std::chrono::minutes(4));
}

/** Polls condition until it is true or the patient limit has passed; returns its last value.
    Polls with short sleeps, so that on a single free core the thread being waited for runs. */
template <typename Condition>
bool WaitUntil(Condition&& condition, std::chrono::milliseconds limit = PatientWaitLimit())
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return condition();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}
} // namespace Calliven::Testing
