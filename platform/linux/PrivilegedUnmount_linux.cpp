// Runs umount, pkexec umount or udisksctl unmount through posix_spawn (no shell, the device as
// one argument) and waits for the program with a time limit.
#include "PrivilegedUnmount.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace Calliven::Platform
{
namespace
{
std::string FindProgram(std::initializer_list<const char*> candidates)
{
    for (const char* path : candidates)
        if (::access(path, X_OK) == 0)
            return path;
    return {};
}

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
    if (device.rfind("/dev/", 0) != 0 || device.size() == 5)
        return false;
    for (char c : device)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
    size_t start = 0;
    while (start <= device.size())
    {
        size_t end = device.find('/', start);
        if (end == std::string::npos)
            end = device.size();
        if (device.compare(start, end - start, "..") == 0 && end - start == 2)
            return false;
        start = end + 1;
    }
    return true;
}

UnmountResult UnmountWithAdministratorRights(const std::string& device, std::chrono::milliseconds timeLimit)
{
    UnmountResult result;
    if (!IsUnmountableDevicePath(device))
    {
        result.mDescription = "refused to unmount \"" + device + "\": not a device path below /dev/";
        return result;
    }

    const std::string umount =
        FindProgram({"/usr/bin/umount", "/bin/umount", "/usr/sbin/umount", "/sbin/umount"});
    std::vector<std::string> arguments;
    if (::geteuid() == 0 && !umount.empty())
        arguments = {umount, device};
    else if (const auto pkexec = FindProgram({"/usr/bin/pkexec", "/bin/pkexec"});
             !pkexec.empty() && !umount.empty())
        arguments = {pkexec, umount, device};
    else if (const auto udisksctl = FindProgram({"/usr/bin/udisksctl", "/bin/udisksctl"}); !udisksctl.empty())
        arguments = {udisksctl, "unmount", "--block-device", device};
    else
    {
        result.mDescription = "no program found to unmount " + device + " with administrator rights";
        return result;
    }

    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    if (const int error = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ); error != 0)
    {
        result.mDescription = Describe(arguments) + ": could not start (" + std::strerror(error) + ")";
        return result;
    }

    const auto deadline = std::chrono::steady_clock::now() + timeLimit;
    int status = 0;
    for (;;)
    {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR)
        {
            result.mDescription =
                Describe(arguments) + ": lost track of the program (" + std::strerror(errno) + ")";
            return result;
        }
        if (std::chrono::steady_clock::now() >= deadline)
        {
            // Still running (e.g. at a password prompt): let it finish on its own and reap it
            // then, so it neither blocks the restore nor stays a zombie.
            std::thread(
                [pid]
                {
                    int ignored = 0;
                    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR)
                    {
                    }
                })
                .detach();
            result.mDescription = Describe(arguments) + ": still running after the time limit";
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    if (WIFEXITED(status))
    {
        result.mSucceeded = WEXITSTATUS(status) == 0;
        result.mDescription = Describe(arguments) + ": exit status " + std::to_string(WEXITSTATUS(status));
    }
    else
    {
        result.mDescription = Describe(arguments) + ": ended by signal " + std::to_string(WTERMSIG(status));
    }
    return result;
}
} // namespace Calliven::Platform
