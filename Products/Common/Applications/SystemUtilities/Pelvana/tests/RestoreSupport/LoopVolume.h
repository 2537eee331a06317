// A real volume for restore tests: an image file formatted FAT (mkfs.vfat), attached to a loop
// device and mounted at a folder whose path contains "raspberrypi", as the instrument's storage
// appears after its USB boot. Needs root and a free loop device; kernels without a FAT driver
// get an ext2 volume instead, so the mount, write and unmount paths still run for real.
#pragma once

#include "MountTable.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Calliven::Testing
{
/** Runs a program (no shell) and returns its exit status; its standard output goes to
    `output` when given. -1 when it cannot be started. */
int RunProgram(const std::vector<std::string>& arguments, std::string* output = nullptr);

using VolumeListing = std::function<std::vector<Platform::MountedVolume>()>;

/** A volume list for the restore steps in which `folder` (standing for the instrument's
    volume, mounted from `device`) appears only from the second listing on: the first one is
    taken before the boot starts. `others` are listed every time, first. */
VolumeListing FolderAppearingAfterTheBootStarts(const std::string& folder, const std::string& device,
                                                std::vector<Platform::MountedVolume> others = {});

class LoopVolume
{
  public:
    /** Creates, formats, attaches and mounts a volume of `sizeMiB`; unless `mounted`, it is
        unmounted again before the constructor returns. On failure IsReady() is false and
        GetSkipReason() says why. */
    explicit LoopVolume(int sizeMiB = 32, bool mounted = true);
    ~LoopVolume();
    LoopVolume(const LoopVolume&) = delete;
    LoopVolume& operator=(const LoopVolume&) = delete;

    bool IsReady() const { return mReady; }
    const std::string& GetSkipReason() const { return mSkipReason; }
    const std::string& GetDevice() const { return mDevice; }
    const std::string& GetMountPoint() const { return mMountPoint; }
    const std::string& GetFileSystem() const { return mFileSystem; }
    /** The file the loop device reads and writes. */
    const std::string& GetBackingFile() const { return mImage; }

    /** A volume list for the restore steps: the kernel's mount table without other tests'
        "raspberrypi" volumes. From the second listing on (the first is taken before the boot
        starts) this volume is mounted first if it is not, so it appears after the boot
        started, as the instrument's volume does. The volume must outlive the listing. */
    VolumeListing MountAfterTheBootStarts();

    /** True while the device is mounted anywhere (read from the kernel's mount table). */
    bool IsMounted() const;
    /** Mounts the device again at the mount point; false on failure. */
    bool Mount();
    /** Unmounts (if mounted). */
    void Unmount();

  private:
    bool Format(const std::string& fileSystem);

    bool mReady = false;
    std::string mSkipReason;
    std::string mFolder;
    std::string mImage;
    std::string mDevice;
    std::string mMountPoint;
    std::string mFileSystem;
};
} // namespace Calliven::Testing
