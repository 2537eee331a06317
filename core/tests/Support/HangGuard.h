#pragma once
// Runs a thread test's body on a thread of its own and waits for it with the patient limit, so
// that a body that hangs (a wait that can never be served) ends the program with the cause
// instead of running into CTest's limit without a word.

#include "WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

namespace Calliven::Testing
{
/** Runs body on a new thread and joins it. When it has not ended within the limit, the body's
    thread cannot be joined or left behind safely (it still uses the test's objects), so the
    program reports the hang on standard error and ends with a failure at once. */
inline void RunWithHangGuard(const char* what, const std::function<void()>& body,
                             std::chrono::milliseconds limit = PatientWaitLimit())
{
    std::atomic<bool> done{false};
    std::thread runner([&] {
        body();
        done.store(true, std::memory_order_release);
    });
    if (!WaitUntil([&] { return done.load(std::memory_order_acquire); }, limit))
    {
        std::fprintf(stderr, "FAILED: %s did not end within %lld ms (a hang)\n", what,
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(1);
    }
    runner.join();
}
} // namespace Calliven::Testing
