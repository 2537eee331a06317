// The instrument's volume after the USB boot: find it among the mounted volumes (a block
// device mounted after the boot started), write every entry of the restore image's inner
// archive ("bootRestore.zip") below it, verify each file read back from the device against
// its archive entry by MD5, and unmount it with administrator rights.
//
// Timeouts: the volume search tries 10 times, 2 s apart; the unmount program is given 2 min,
// cut short by the abort flag.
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
    /** True when `device` is a block device; unset: stat(2) of the path, and the mount
        point's files must carry that device's number. */
    std::function<bool(const std::string& device)> mIsBlockDevice;
};

/** The mounted volumes as `settings` lists them (the kernel's mount table by default). */
std::vector<Platform::MountedVolume> ListMountedVolumes(const RestoreVolumeSettings& settings);

/** The instrument's volume: the first mounted volume, in the system's order, that was not
    mounted before the boot started (not in `mountsBeforeBoot`), is mounted from a block
    device and whose mount point contains "raspberrypi" (case-sensitive). Sets `mountPath` and
    `deviceName` and returns true; false leaves both unchanged. So a folder or network share
    that happens to carry the name is never written. */
bool FindMountPoint(std::string& mountPath, std::string& deviceName,
                    const std::vector<Platform::MountedVolume>& mountsBeforeBoot,
                    const RestoreVolumeSettings& settings, const RestoreStepHooks& hooks);

/** Everything after the USB boot, on the calling thread (the install page's worker or a
    command): waits for the volume (see FindMountPoint; `mountsBeforeBoot` was listed before
    the boot started), writes, verifies and unmounts. `image` is the restore image: exactly
    the validated bytes of its entry ending in "bootRestore.zip" are the inner archive, read
    in place, its entries written in the order their data lies in it. Returns Completed (show
    the completion instructions), Aborted (`abort` seen set during the volume search, before
    anything was written) or Failed with the translated message of the first failure. Once
    writing has begun it runs to its end whatever `abort` says: an instrument left half
    written does not start. Texts and progress go to `hooks`: the bar is full when the
    volume is found, then runs from empty over writing and again over verification. */
RestoreResult InstallRestoreFiles(juce::ZipFile& image, const std::atomic<bool>& abort,
                                  const RestoreStepHooks& hooks, const RestoreVolumeSettings& settings,
                                  const std::vector<Platform::MountedVolume>& mountsBeforeBoot);
} // namespace Calliven::Common
