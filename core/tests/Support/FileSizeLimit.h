#pragma once
// Running work where the disk fills: a child process whose files may not grow beyond a limit,
// so that a write past it fails with EFBIG (the signal the kernel would send is ignored) the way
// a write to a full disk fails, while the test's own process goes on.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

namespace Calliven::Testing
{
/** Runs body in a child process whose files may not grow beyond limitBytes. Returns the
    child's exit code: 0 when body returned true, 1 when it returned false, -1 when the child
    did not exit normally (a crash or an uncaught exception). */
inline int RunUnderFileSizeLimit(rlim_t limitBytes, const std::function<bool()>& body)
{
    const pid_t child = ::fork();
    if (child == 0)
    {
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {limitBytes, limitBytes};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::_exit(body() ? 0 : 1);
    }
    if (child < 0)
        return -1;
    int status = 0;
    if (::waitpid(child, &status, 0) != child)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
} // namespace Calliven::Testing
