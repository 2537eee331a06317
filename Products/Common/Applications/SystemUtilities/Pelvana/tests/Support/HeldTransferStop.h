// Timing the stop of a worker whose transfer the loopback server holds (accepted and never
// answered, or fed slowly). Asked to stop, such a worker is woken out of its wait for the
// socket and ends in a few milliseconds; not woken, it sits out the rest of that wait (about
// 200 ms with the framework's stream). One stop can be slow by chance on a busy machine, so
// the stop is tried a few times: every try must end within the bound a user may wait, and the
// fastest must come in well under one such wait, which no try does without the wake.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

namespace Calliven::Testing
{
/** Calls stopOnce (start a held transfer, ask the worker to stop, return how long the stop
    took) until one stop ends within 100 ms, at most three times. Every stop must end within
    a second, and the fastest within the 100 ms (both stretched for the slow sanitizer trees).
    Test thread. */
inline void ExpectHeldTransferStopsPromptly(const std::function<std::chrono::steady_clock::duration()>& stopOnce)
{
    const auto bound = std::chrono::milliseconds(int(1000 * PELVANA_TEST_TIME_FACTOR));
    const auto woken = std::chrono::milliseconds(int(100 * PELVANA_TEST_TIME_FACTOR));
    const auto inMs = [](std::chrono::steady_clock::duration d) {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
    };
    auto fastest = std::chrono::steady_clock::duration::max();
    for (int attempt = 0; attempt < 3 && fastest >= woken; ++attempt)
    {
        SCOPED_TRACE("try " + std::to_string(attempt + 1));
        const auto elapsed = stopOnce();
        EXPECT_LT(elapsed, bound) << inMs(elapsed);
        fastest = std::min(fastest, elapsed);
    }
    EXPECT_LT(fastest, woken) << "fastest stop " << inMs(fastest);
}
} // namespace Calliven::Testing
