// One installation of a validated restore image onto an instrument, without user interface:
// the USB boot (UsbBoot.h) followed by writing, verifying and unmounting the restore files
// (RestoreVolume.h). The install page's worker runs it after Start; so does pelvana-restore.
#pragma once

#include "Restore/BootFiles.h"
#include "Restore/RestoreVolume.h"
#include "Restore/UsbBoot.h"

namespace Calliven::Common
{
struct UsbRestoreSettings
{
    /** The boot files served to the module; null: the embedded firmware. */
    const BootFileSet* mBootFiles = nullptr;
    RestoreVolumeSettings mVolume;
    /** Where RunUsbBootInstall sends the developer's diagnostic lines; unset: standard output
        and standard error. */
    std::function<void(const std::string& line, bool isError)> mLog;
};

/** Boots the instrument over USB, then installs `image`'s inner archive on its volume; on the
    calling thread. Completed: the caller shows the completion instructions; Aborted: the caller
    shows nothing (the user has left); Failed: mMessage is the translated reason to show. Reads
    `abort` (the flag Cancel sets; the caller clears it when the install starts). */
RestoreResult RunUsbRestore(juce::ZipFile& image, const std::atomic<bool>& abort,
                            const RestoreStepHooks& hooks, const UsbRestoreSettings& settings = {});
} // namespace Calliven::Common
