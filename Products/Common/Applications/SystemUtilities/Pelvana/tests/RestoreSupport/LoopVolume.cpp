// Loop volumes through mkfs, losetup, mount and umount, each run without a shell.
#include "LoopVolume.h"

#include "MountTable.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>

// Runs external tools to build a file system in an image file, attach it to a loop device and
// mount it, and supplies volume lists in which a volume shows up late. The constructor goes
// through folder, image, format, attach and mount in that order, and each step records its result
// in a member only once it has succeeded. The destructor relies on this, undoing what was recorded
// in reverse order. Mount state is not cached but looked up in the mount table on each query.
extern char** environ;

namespace Calliven::Testing
{
int RunProgram(const std::vector<std::string>& arguments, std::string* output)
{
    std::vector<char*> argv;
    // The pointers refer into `arguments`, which must stay unchanged until the spawn; the null
    // pointer added below ends the list.
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    int pipeEnds[2] = {-1, -1};
    // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 puts on its standard
    // output does not carry the flag.
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    std::string text;
    char buffer[4096];
    ssize_t count = 0;
    // Reading comes before waitpid because a child that fills the pipe would block and never exit.
    // End of file arrives only because the parent's own write end is already closed.
    while (spawned == 0 && (count = ::read(pipeEnds[0], buffer, sizeof(buffer))) > 0)
        text.append(buffer, static_cast<size_t>(count));
    ::close(pipeEnds[0]);
    if (spawned != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (output != nullptr)
        *output = text;
    // A child ended by a signal also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

VolumeListing FolderAppearingAfterTheBootStarts(const std::string& folder, const std::string& device,
                                                std::vector<Platform::MountedVolume> others)
{
    // Shared, so that copies of the returned function continue one count instead of each starting
    // at zero.
    auto listings = std::make_shared<int>(0);
    return [folder, device, others, listings]
    {
        std::vector<Platform::MountedVolume> volumes = others;
        // The old value is tested: the first call sees 0 and leaves the folder out, the second
        // sees 1 and adds it.
        if ((*listings)++ > 0)
            volumes.push_back({folder, device, "vfat"});
        return volumes;
    };
}

VolumeListing LoopVolume::MountAfterTheBootStarts()
{
    auto listings = std::make_shared<int>(0);
    return [this, listings]
    {
        // If the mount fails, the volume is simply absent from this listing and the next one tries
        // again.
        if ((*listings)++ > 0 && !IsMounted())
            Mount();
        std::vector<Platform::MountedVolume> visible;
        for (const auto& mounted : Platform::GetMountedVolumes())
            if (mounted.mMountPoint.find("raspberrypi") == std::string::npos || mounted.mDevice == mDevice)
                visible.push_back(mounted);
        return visible;
    };
}

LoopVolume::LoopVolume(int sizeMiB, bool mounted)
{
    if (::geteuid() != 0)
    {
        mSkipReason = "needs root to attach and mount a loop device";
        return;
    }
    char folder[] = "/tmp/pelvana-loop-XXXXXX";
    if (::mkdtemp(folder) == nullptr)
    {
        mSkipReason = "cannot create a temporary folder";
        return;
    }
    mFolder = folder;
    mImage = mFolder + "/volume.img";
    mMountPoint = mFolder + "/raspberrypi";
    RunProgram({"mkdir", "-p", mMountPoint});
    if (RunProgram({"truncate", "-s", std::to_string(sizeMiB) + "M", mImage}) != 0)
    {
        mSkipReason = "cannot create the volume image";
        return;
    }

    for (const char* fileSystem : {"vfat", "ext2"})
    {
        if (!Format(fileSystem))
            continue;
        // The device is attached once: when FAT formats but does not mount, the second pass writes
        // ext2 into the same image behind the same device.
        if (mDevice.empty())
        {
            std::string device;
            if (RunProgram({"losetup", "--find", "--show", mImage}, &device) != 0 || device.empty())
            {
                mSkipReason = "no loop device available (losetup --find failed)";
                return;
            }
            // losetup prints the device with a line end: "/dev/loop7\n" becomes "/dev/loop7".
            mDevice = device.substr(0, device.find('\n'));
        }
        mFileSystem = fileSystem;
        if (Mount())
        {
            if (mFileSystem != "vfat")
                std::fprintf(stderr, "note: this kernel has no FAT driver; the loop volume is %s\n",
                             fileSystem);
            mReady = true;
            if (!mounted)
                Unmount();
            return;
        }
    }
    mSkipReason = "cannot mount a FAT (or ext2) file system on " + mDevice;
}

bool LoopVolume::Format(const std::string& fileSystem)
{
    if (fileSystem == "vfat")
        return RunProgram({"mkfs.vfat", "-n", "RASPBERRYPI", mImage}) == 0;
    return RunProgram({"mkfs.ext2", "-q", "-F", mImage}) == 0;
}

LoopVolume::~LoopVolume()
{
    // The order matters: a mounted device is still in use, and the image has to stay until its
    // device is detached.
    Unmount();
    if (!mDevice.empty())
        RunProgram({"losetup", "--detach", mDevice});
    // Should the unmount have failed, --one-file-system keeps rm from descending into the volume.
    if (!mFolder.empty())
        RunProgram({"rm", "-rf", "--one-file-system", mFolder});
}

bool LoopVolume::IsMounted() const
{
    for (const auto& volume : Platform::GetMountedVolumes())
        if (volume.mDevice == mDevice)
            return true;
    return false;
}

bool LoopVolume::Mount()
{
    return !mDevice.empty() && RunProgram({"mount", "-t", mFileSystem, mDevice, mMountPoint}) == 0;
}

void LoopVolume::Unmount()
{
    // A device can be mounted more than once, so this repeats until no mount is left; stopping at
    // a failed umount prevents an endless loop.
    while (!mDevice.empty() && IsMounted())
        if (RunProgram({"umount", mDevice}) != 0)
            break;
}
} // namespace Calliven::Testing
