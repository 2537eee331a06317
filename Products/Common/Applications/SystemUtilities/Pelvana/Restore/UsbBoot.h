// USB boot of the instrument's compute module over its boot-ROM protocol (libusb-1.0): wait for
// the module's boot ROM, send it the first-stage boot file, then serve the files the first
// stage asks for, until the module's storage appears on the computer as a volume.
//
// Timeouts: control transfers 1000 ms out / 3000 ms in, bulk transfers 5000 ms each; the device
// search itself has no limit and ends only when a device is claimed or `abort` is set.
#pragma once

#include "Restore/BootFiles.h"
#include "Restore/RestoreStepHooks.h"

#include <atomic>
#include <chrono>

namespace Calliven::Common
{
/** Progress steps of a boot (of a total of 5): the install page's bar shows step / 5. */
enum UsbBootStep
{
    UsbBootWaiting = 0,
    UsbBootDeviceClaimed = 1,
    UsbBootSendingFirstStage = 2,
    UsbBootServingFiles = 3,
    UsbBootComplete = 4,
    UsbBootTotalSteps = 5
};

/** Runs one whole boot on the calling thread (the install page's "UpdaterThread", or a dev
    command) and returns:
    - Completed: the module has been served its files (the volume should appear next);
    - Aborted: `abort` was seen set after a search pass, or while a failing device was being
      retried; nothing is shown;
    - Failed: the USB library did not start, the build lacks the boot firmware, the device may
      not be opened (permission) or its configuration cannot be read; mMessage is the
      translated "Internal Error. USB Boot Mode Failure." and the reason is logged.
    Texts and progress go to `hooks` (step texts translated; steps 0 to 4 of 5, mDeviceFound from
    step 1 on); developer diagnostics go to hooks.mLog. The caller clears `abort` when an install
    starts; this function only reads it. `files` defaults to the embedded firmware. */
RestoreResult rpi_boot_main(const std::atomic<bool>& abort, const RestoreStepHooks& hooks,
                            const BootFileSet& files = GetEmbeddedBootFiles());

/** The user-visible text of a failed USB set-up, translated. */
std::string GetUsbBootFailureText();

/** Wait between two searches for the device (and after a refused claim): at most 20 searches
    a second while the user follows the instructions, and a plugged device is found within
    about 50 ms. */
constexpr std::chrono::milliseconds kDeviceSearchInterval{50};
} // namespace Calliven::Common
