// The instrument's volume after the USB boot: find it among the mounted volumes, write every
// entry of the restore image's inner archive ("bootRestore.zip") below it, verify each written
// file against its entry by MD5, and unmount it with administrator rights.
//
// Timeouts: the volume search tries 10 times, 2 s apart; the unmount program is given 2 min.
#pragma once

#include "Restore/RestoreStepHooks.h"

#include "MountTable.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace juce
{
class ZipFile;
}

namespace Calliven::Common
{
struct RestoreVolumeSettings
{
    /** The mounted volumes, in the system's order; unset: the kernel's mount table. */
    std::function<std::vector<Platform::MountedVolume>()> mListVolumes;
    /** Unmounts the volume's device; unset: UnmountWithAdministratorRights, its outcome only
        logged. Whatever it does, the install's result does not depend on it. */
    std::function<void(const std::string& device)> mUnmount;
};

/** The first mounted volume whose mount point contains "raspberrypi" (case-sensitive): sets
    `mountPath` and `deviceName` and returns true; false leaves both unchanged. */
bool FindMountPoint(std::string& mountPath, std::string& deviceName, const RestoreVolumeSettings& settings,
                    const RestoreStepHooks& hooks);

/** True when an archive entry name stays below the folder it is written to: not absolute and
    without ".." components. */
bool IsEntryNameInsideVolume(const std::string& name);

/** Everything after the USB boot, on the calling thread (the install page's worker or a
    command): waits for the volume, writes, verifies and unmounts. `image` is the restore image
    (its entry ending in "bootRestore.zip" is the inner archive, read in place). Returns
    Completed (show the completion instructions), Aborted (`abort` seen set; files written so
    far stay) or Failed with the translated message of the first failure. Texts and progress go
    to `hooks`: the bar is full when the volume is found, then runs from empty over writing
    and again over verification. */
RestoreResult InstallRestoreFiles(juce::ZipFile& image, const std::atomic<bool>& abort,
                                  const RestoreStepHooks& hooks, const RestoreVolumeSettings& settings = {});
} // namespace Calliven::Common
