// The list of mounted file systems, read from the kernel's mount table.
//
// Stands in for the macOS mounted-file-system list (getfsstat): the restore utility only needs,
// in the kernel's order, each mount point and the device it is mounted from, which
// /proc/self/mountinfo gives for every file system visible to this process.
#pragma once

#include <string>
#include <vector>

namespace Calliven::Platform
{
struct MountedVolume
{
    std::string mMountPoint; // the directory the file system is mounted on (escapes decoded)
    std::string mDevice;     // what it is mounted from, e.g. "/dev/sdb1" (escapes decoded)
    std::string mFileSystem; // the file-system type, e.g. "vfat"
    int mMountId = -1;       // the kernel's id of this mount (unique while it is mounted); -1: unknown
};

/** Parses the text of a mountinfo file (one mount per line, as proc_pid_mountinfo(5) gives
    it). Octal escapes (\040 blank, \011 tab, \012 line feed, \134 backslash) are decoded;
    malformed lines are skipped. Any thread. */
std::vector<MountedVolume> ParseMountInfo(const std::string& text);

/** The mounted file systems of this process's mount namespace, in the kernel's order; empty
    when the mount table cannot be read. Any thread. */
std::vector<MountedVolume> GetMountedVolumes();
} // namespace Calliven::Platform
