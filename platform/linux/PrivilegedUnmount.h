// Unmounting a volume with administrator rights.
//
// Stands in for the macOS authorization services that run "/sbin/umount" as administrator:
// as root, umount runs directly; otherwise udisksctl unmounts through udisks, which lets the
// user of the active session unmount a removable device without a password, and only when
// that fails pkexec umount asks for administrator rights through the desktop's polkit agent.
// The device is passed as one argument to a program started without a shell, which is all
// the restore needs.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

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

/** The unmount programs to try for `device`, in order: umount itself when `isRoot`, then
    udisksctl (no password for a removable device of the active session; it does not ask),
    then pkexec umount (asks for an administrator password). Only programs that
    `isExecutable` accepts are listed. Any thread. */
std::vector<std::vector<std::string>> GetUnmountCommands(
    const std::string& device, bool isRoot, const std::function<bool(const std::string& path)>& isExecutable);

/** Runs `commands` in order (no shell) until one ends with status 0; a program still running
    after `timeLimit`, or when `abort` is set, is left to finish on its own and ends the list.
    The description names every program run and how it ended. Blocks the calling thread. */
UnmountResult RunUnmountCommands(std::vector<std::vector<std::string>> commands, std::chrono::milliseconds timeLimit,
                                 const std::atomic<bool>* abort);

/** Unmounts the file system mounted from `device` (a /dev/ path, see IsUnmountableDevicePath),
    with administrator rights as described above, and waits up to `timeLimit` for each program
    to end (a program still running then, e.g. waiting at a password prompt, is left to finish
    on its own). `abort`, when given, ends the wait within 20 ms of being set, the same way.
    Never throws; the result says what happened. Blocks the calling thread. */
UnmountResult UnmountWithAdministratorRights(const std::string& device,
                                             std::chrono::milliseconds timeLimit = std::chrono::minutes(2),
                                             const std::atomic<bool>* abort = nullptr);
} // namespace Calliven::Platform
