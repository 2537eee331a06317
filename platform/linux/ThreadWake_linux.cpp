// Waking a blocked thread on Linux: a signal with an empty handler, installed without
// SA_RESTART, sent to that one thread. select() and nanosleep() then return EINTR; the
// framework's stream treats that as an error of the step and finds the stream canceled.
// SIGURG is ignored by default, so a process that never installs the handler is unaffected.
#include "ThreadWake.h"

#include <pthread.h>
#include <signal.h>

#include <mutex>

namespace Calliven::Platform
{
namespace
{
constexpr int kWakeSignal = SIGURG;

void IgnoreWake(int) {}

void InstallWakeHandler() noexcept
{
    static std::once_flag installed;
    std::call_once(installed, [] {
        struct sigaction action = {};
        action.sa_handler = IgnoreWake;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0; // no SA_RESTART: the interrupted call must return
        (void)sigaction(kWakeSignal, &action, nullptr);
    });
}
} // namespace

uintptr_t GetCurrentThreadToken() noexcept
{
    InstallWakeHandler();
    static_assert(sizeof(pthread_t) <= sizeof(uintptr_t), "a thread token holds a pthread_t");
    return static_cast<uintptr_t>(pthread_self());
}

void WakeThread(uintptr_t token) noexcept
{
    InstallWakeHandler();
    (void)pthread_kill(static_cast<pthread_t>(token), kWakeSignal);
}
} // namespace Calliven::Platform
