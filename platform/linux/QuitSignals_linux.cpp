// Quit signals on Linux: a self-pipe. The handler may only make async-signal-safe calls, so it
// writes one byte to a non-blocking pipe (a full pipe already says a signal is waiting) and
// the event loop watches the pipe's reading end. The framework's own SIGINT handler only sets
// a flag that ends the application without asking it; it is replaced here so that Ctrl+C
// takes the same path as a quit from the menu. A signal the program was started with ignored
// (a hangup under nohup, an interrupt of a background job) stays ignored, as its starter asked.
#include "QuitSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>

namespace Calliven::Platform
{
namespace
{
int sPipe[2] = {-1, -1};

void OnQuitSignal(int)
{
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(sPipe[1], &byte, 1);
    errno = savedErrno;
}

void (*CurrentHandler(int signal))(int)
{
    struct sigaction current
    {
    };
    ::sigaction(signal, nullptr, &current);
    return (current.sa_flags & SA_SIGINFO) != 0 ? nullptr : current.sa_handler;
}
} // namespace

int CatchQuitSignals()
{
    static std::once_flag made;
    std::call_once(made,
                   []
                   {
                       if (::pipe2(sPipe, O_CLOEXEC | O_NONBLOCK) != 0)
                           sPipe[0] = sPipe[1] = -1;
                   });
    if (sPipe[0] < 0)
        return -1;
    // Installed on every call: the framework puts its SIGINT handler back when it starts its
    // message loop again.
    struct sigaction action
    {
    };
    action.sa_handler = OnQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART; // the program's other system calls go on undisturbed
    for (const int signal : {SIGTERM, SIGHUP, SIGINT})
        if (CurrentHandler(signal) != SIG_IGN)
            ::sigaction(signal, &action, nullptr);
    return sPipe[0];
}

void StopCatchingQuitSignals()
{
    for (const int signal : {SIGTERM, SIGHUP, SIGINT})
        if (CurrentHandler(signal) == OnQuitSignal)
            ::signal(signal, SIG_DFL);
}

int TakeQuitSignals()
{
    if (sPipe[0] < 0)
        return 0;
    int count = 0;
    char bytes[64];
    for (;;)
    {
        const auto got = ::read(sPipe[0], bytes, sizeof bytes);
        if (got > 0)
            count += int(got);
        else if (got < 0 && errno == EINTR)
            continue;
        else
            return count;
    }
}
} // namespace Calliven::Platform
