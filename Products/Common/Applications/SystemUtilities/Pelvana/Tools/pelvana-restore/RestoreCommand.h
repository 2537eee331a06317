// The headless restore command: pelvana-restore IMAGE.zip validates a restore image and installs
// it on an instrument waiting in USB boot mode (USB boot, then its volume) through the install
// page's own worker code, printing texts, progress and diagnostics. main.cpp is a thin wrapper;
// tests call RunRestoreCommand directly.
#pragma once

#include "Restore/RestoreSleeper.h"
#include "Restore/UsbRestore.h"

#include <atomic>
#include <ostream>
#include <string>
#include <vector>

namespace Calliven::Common
{
struct RestoreCommandEnvironment
{
    std::ostream* mOut = nullptr;       // texts, progress and diagnostics; null: std::cout
    std::ostream* mErr = nullptr;       // the failure message; null: std::cerr
    RestoreSleeper* mSleeper = nullptr; // every wait of validation and installation; null: real time
    UsbRestoreSettings mSettings;
};

/** Exit codes of the command. */
enum RestoreCommandStatus
{
    RestoreCommandSucceeded = 0,
    RestoreCommandFailed = 1,   // validation or installation failed; its message is on the error stream
    RestoreCommandUsage = 2,    // bad arguments or an unreadable image file
    RestoreCommandAborted = 130 // `abort` was set (Ctrl-C)
};

/** Runs the command with `arguments` (without the program name) on the calling thread;
    `abort` (which a signal handler may set) ends the run at the worker's next abort poll.
    Returns a RestoreCommandStatus. */
int RunRestoreCommand(const std::vector<std::string>& arguments, const std::atomic<bool>& abort,
                      const RestoreCommandEnvironment& environment = {});
} // namespace Calliven::Common
