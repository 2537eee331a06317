// Waking a thread out of a blocking wait. The framework's web stream waits for its socket in
// select() for up to a second at a time and does not notice a cancel before that wait ends;
// a canceled download must end at once, so the canceling thread also interrupts the wait.
#pragma once

#include <cstdint>

namespace Calliven::Platform
{
/** Names the calling thread for WakeThread. Any thread. */
uintptr_t GetCurrentThreadToken() noexcept;

/** Makes a blocking system call (select, poll, sleep) that the thread named by token is in
    return at once with EINTR; a thread not in such a call is not disturbed, so the caller
    sets the thread's cancel state first and the thread checks it before each wait. The
    thread must still be running (callers hold a lock that keeps it inside the work they
    interrupt). Any thread. */
void WakeThread(uintptr_t token) noexcept;
} // namespace Calliven::Platform
