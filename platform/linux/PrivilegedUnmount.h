// Unmounting a volume with administrator rights.
//
// Stands in for the macOS authorization services that run "/sbin/umount" as administrator:
// as root, umount runs directly; otherwise pkexec asks for administrator rights through the
// desktop's polkit agent, and udisksctl (which asks polkit itself) is the fallback. The device
// is passed as one argument to a program started without a shell, which is all the restore
// needs.
#pragma once

#include <chrono>
#include <string>

namespace Calliven::Platform
{
struct UnmountResult
{
    bool mSucceeded = false;
    std::string mDescription; // what ran and how it ended, for the log
};

/** True for an absolute path below /dev/ without ".." components or control characters:
    the only device names handed to the unmount programs. */
bool IsUnmountableDevicePath(const std::string& device);

/** Unmounts the file system mounted from `device` (a /dev/ path, see IsUnmountableDevicePath),
    with administrator rights as described above, and waits up to `timeLimit` for the program
    to end (a program still running then, e.g. waiting at a password prompt, is left to finish
    on its own). Never throws; the result says what happened. Blocks the calling thread. */
UnmountResult UnmountWithAdministratorRights(const std::string& device,
                                             std::chrono::milliseconds timeLimit = std::chrono::minutes(2));
} // namespace Calliven::Platform
