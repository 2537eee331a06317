// Runs umount, udisksctl unmount or pkexec umount through posix_spawn (no shell, the device as
// one argument) and waits for the program with a time limit.
#include "PrivilegedUnmount.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

// Unmounts a device by running external programs one after another. UnmountWithAdministratorRights
// checks the path, lets GetUnmountCommands build the argument lists and passes them to
// RunUnmountCommands. RunAndWait then starts each program with this process's environment, polls
// it and reports a RunOutcome with a text for the log. Failed moves on to the next command, while
// Succeeded and LeftRunning end the list.
extern char** environ;

namespace Calliven::Platform
{
namespace
{
std::string Describe(const std::vector<std::string>& arguments)
{
    std::string text;
    for (const auto& argument : arguments)
        text += (text.empty() ? "" : " ") + argument;
    return text;
}
} // namespace

bool IsUnmountableDevicePath(const std::string& device)
{
    // Searching backwards from position 0 can match only at the start; size 5 is "/dev/" with
    // nothing below it.
    if (device.rfind("/dev/", 0) != 0 || device.size() == 5)
        return false;
    // Without the cast, bytes above 0x7f, as in UTF-8 names, would be negative where char is
    // signed and be refused as control characters.
    for (char c : device)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
    size_t start = 0;
    // Visits the parts between slashes; a trailing slash leaves an empty last part at start ==
    // size, which is still a valid position for compare.
    while (start <= device.size())
    {
        size_t end = device.find('/', start);
        if (end == std::string::npos)
            end = device.size();
        // Only a whole part equal to ".." is refused: "/dev/../x" fails at its third part, while
        // "/dev/a..b" passes.
        if (device.compare(start, end - start, "..") == 0 && end - start == 2)
            return false;
        start = end + 1;
    }
    return true;
}

namespace
{
enum class RunOutcome
{
    Succeeded,
    Failed,  // ended with a non-zero status or a signal, or could not be started
    LeftRunning // time limit or abort: the program finishes on its own
};

// Takes the arguments by value because argv needs writable pointers; they point into this copy,
// which must stay unchanged until the program is started.
RunOutcome RunAndWait(std::vector<std::string> arguments, std::chrono::milliseconds timeLimit,
                      const std::atomic<bool>* abort, std::string& description)
{
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    const std::string command = Describe(arguments);
    pid_t pid = 0;
    // posix_spawn returns the error number instead of setting errno, and it does not search PATH,
    // so argv[0] has to be a full path.
    if (const int error = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ); error != 0)
    {
        description = command + ": could not start (" + std::strerror(error) + ")";
        return RunOutcome::Failed;
    }

    const auto deadline = std::chrono::steady_clock::now() + timeLimit;
    int status = 0;
    for (;;)
    {
        // WNOHANG returns 0 while the program runs, so the abort and time checks below get their
        // turn. Asking first means that a program which has already ended is judged by its status,
        // even past the deadline.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR)
        {
            description = command + ": lost track of the program (" + std::strerror(errno) + ")";
            return RunOutcome::Failed;
        }
        const bool aborted = abort != nullptr && abort->load();
        if (aborted || std::chrono::steady_clock::now() >= deadline)
        {
            // Still running (e.g. at a password prompt): let it finish on its own and reap it
            // then, so it neither blocks the restore nor stays a zombie.
            std::thread(
                [pid]
                {
                    // The thread holds its own copy of pid, since RunAndWait returns while it is
                    // still waiting.
                    int ignored = 0;
                    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR)
                    {
                    }
                })
                .detach();
            description = command + (aborted ? ": left running (stopped)" : ": still running after the time limit");
            return RunOutcome::LeftRunning;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // WEXITSTATUS is meaningful only after a normal exit. Without WUNTRACED, waitpid reports only
    // ended children here, so the other case is a signal.
    if (WIFEXITED(status))
    {
        description = command + ": exit status " + std::to_string(WEXITSTATUS(status));
        return WEXITSTATUS(status) == 0 ? RunOutcome::Succeeded : RunOutcome::Failed;
    }
    description = command + ": ended by signal " + std::to_string(WTERMSIG(status));
    return RunOutcome::Failed;
}
} // namespace

std::vector<std::vector<std::string>> GetUnmountCommands(
    const std::string& device, bool isRoot, const std::function<bool(const std::string& path)>& isExecutable)
{
    // Returns the first accepted path, or an empty string, which the tests below take as "not
    // installed".
    const auto find = [&isExecutable](std::initializer_list<const char*> candidates) -> std::string
    {
        for (const char* path : candidates)
            if (isExecutable(path))
                return path;
        return {};
    };
    const std::string umount = find({"/usr/bin/umount", "/bin/umount", "/usr/sbin/umount", "/sbin/umount"});
    const std::string udisksctl = find({"/usr/bin/udisksctl", "/bin/udisksctl"});
    const std::string pkexec = find({"/usr/bin/pkexec", "/bin/pkexec"});

    std::vector<std::vector<std::string>> commands;
    if (isRoot && !umount.empty())
        commands.push_back({umount, device});
    if (!udisksctl.empty())
        commands.push_back({udisksctl, "unmount", "--no-user-interaction", "--block-device", device});
    // pkexec gets umount's full path as an argument, so both must be present. For /dev/sdb1
    // without root, with everything in /usr/bin, the list is udisksctl first, then
    // "/usr/bin/pkexec /usr/bin/umount /dev/sdb1".
    if (!pkexec.empty() && !umount.empty())
        commands.push_back({pkexec, umount, device});
    return commands;
}

UnmountResult RunUnmountCommands(std::vector<std::vector<std::string>> commands, std::chrono::milliseconds timeLimit,
                                 const std::atomic<bool>* abort)
{
    UnmountResult result;
    for (auto& arguments : commands)
    {
        std::string description;
        const RunOutcome outcome = RunAndWait(std::move(arguments), timeLimit, abort, description);
        result.mDescription += (result.mDescription.empty() ? "" : "; ") + description;
        if (outcome == RunOutcome::Succeeded)
        {
            result.mSucceeded = true;
            break;
        }
        // The program left behind may still unmount the device, so a further command would compete
        // with it.
        if (outcome == RunOutcome::LeftRunning)
            break;
    }
    return result;
}

UnmountResult UnmountWithAdministratorRights(const std::string& device, std::chrono::milliseconds timeLimit,
                                             const std::atomic<bool>* abort)
{
    if (!IsUnmountableDevicePath(device))
        return {false, "refused to unmount \"" + device + "\": not a device path below /dev/"};
    auto commands = GetUnmountCommands(device, ::geteuid() == 0,
                                       [](const std::string& path) { return ::access(path.c_str(), X_OK) == 0; });
    // Running an empty list would also fail, but with an empty description; this gives the log a
    // reason.
    if (commands.empty())
        return {false, "no program found to unmount " + device + " with administrator rights"};
    return RunUnmountCommands(std::move(commands), timeLimit, abort);
}
} // namespace Calliven::Platform
