// The headless restore command: pelvana-restore IMAGE.zip runs one installation of a restore
// image (USB boot, then the instrument's volume) and prints its texts, progress and
// diagnostics. main.cpp is a thin wrapper; tests call RunRestoreCommand directly.
#pragma once

#include "Restore/UsbRestore.h"

#include <atomic>
#include <ostream>
#include <string>
#include <vector>

namespace Calliven::Common
{
struct RestoreCommandEnvironment
{
    std::ostream* mOut = nullptr; // texts, progress and diagnostics; null: std::cout
    std::ostream* mErr = nullptr; // the failure message; null: std::cerr
    /** Waits of the restore steps; unset: real time. */
    std::function<void(std::chrono::microseconds)> mSleep;
    UsbRestoreSettings mSettings;
};

/** Exit codes of the command. */
enum RestoreCommandStatus
{
    RestoreCommandSucceeded = 0,
    RestoreCommandFailed = 1,   // the restore failed; its message is on the error stream
    RestoreCommandUsage = 2,    // bad arguments or an unreadable image file
    RestoreCommandAborted = 130 // `abort` was set (Ctrl-C)
};

/** Runs the command with `arguments` (without the program name) on the calling thread;
    `abort` ends the device search and the copying early. Returns a RestoreCommandStatus. */
int RunRestoreCommand(const std::vector<std::string>& arguments, const std::atomic<bool>& abort,
                      const RestoreCommandEnvironment& environment = {});
} // namespace Calliven::Common
