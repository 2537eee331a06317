// One restore file on the instrument's volume: written, its data written out, closed, then
// given its archive time; the sync of the whole volume after the last file; and the MD5 of a
// written file read back from the device for verification. Files are reached from an open
// folder of the volume, one name at a time, never through a symbolic link, so no name or
// link on the volume leads a write outside it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Calliven::Common
{
class RestoreFileWriter
{
  public:
    RestoreFileWriter() = default;
    RestoreFileWriter(const RestoreFileWriter&) = delete;
    RestoreFileWriter& operator=(const RestoreFileWriter&) = delete;
    /** Closes a file left open (after a failure); its content is then incomplete. */
    ~RestoreFileWriter();

    /** Creates the file `name` in the open folder `folder` (which must stay open until
        Finish) for writing. The name must be free: the caller removes an old file first, and
        anything found there at the open (a file, a hard link to a file elsewhere, a symbolic
        link) makes it fail with EEXIST rather than be truncated or followed. False (errno
        kept) on failure. */
    bool Open(int folder, const std::string& name);

    /** Writes all `size` bytes; false on a write error. */
    bool Write(const void* data, size_t size);

    /** Writes the file's data out to the device and waits for it, then closes the file; false
        when either fails (the volume sync, SyncVolume, follows after the last file). Then,
        when `timeMs` (milliseconds since 1970) is not 0, sets the file's modification and
        access times to it (a failure there is not an error). */
    bool Finish(int64_t timeMs);

  private:
    int mDescriptor = -1;
    int mFolder = -1;
    std::string mName;
    int64_t mWritten = 0;
};

/** An open folder of the volume (a read-only descriptor), closed when it goes. */
class VolumeFolder
{
  public:
    VolumeFolder() = default;
    explicit VolumeFolder(int descriptor) : mDescriptor(descriptor) {}
    VolumeFolder(VolumeFolder&& other) noexcept : mDescriptor(other.mDescriptor) { other.mDescriptor = -1; }
    VolumeFolder& operator=(VolumeFolder&& other) noexcept;
    VolumeFolder(const VolumeFolder&) = delete;
    VolumeFolder& operator=(const VolumeFolder&) = delete;
    ~VolumeFolder();

    bool IsOpen() const noexcept { return mDescriptor >= 0; }
    int Get() const noexcept { return mDescriptor; }

    /** Opens the folder at `path` (the volume's mount point). */
    static VolumeFolder OpenRoot(const std::string& path);

    /** Opens the folders `components` one below the other, starting at `root`, never
        following a symbolic link; with `create`, missing ones are made (mode 0755). Not open
        (errno kept) when one is missing or cannot be made or opened. */
    static VolumeFolder OpenBelow(const VolumeFolder& root, const std::vector<std::string>& components,
                                  bool create);

  private:
    int mDescriptor = -1;
};

/** The folder names of a relative entry name, without empty and "." parts; the last part is
    left out unless `includeLast` (a folder entry). */
std::vector<std::string> SplitEntryPath(const std::string& name, bool includeLast);

/** Syncs the file system mounted at `mountPath` (syncfs: every file's data and metadata, and
    the device's write cache); false when that fails. */
bool SyncVolume(const std::string& mountPath);

/** MD5 of the first `size` bytes of the file `name` in the open folder `folder` as 32
    lower-case hexadecimal digits, read from the device: the file's cached pages are dropped
    first (they are clean after SyncVolume), so the bytes come from the device and not from
    what was written into memory. Read in 131072-byte chunks; `progress` gets each chunk's
    byte count. Returns false when the file cannot be opened (opened false) or is shorter
    than `size`. Any thread. */
bool ComputeFileMD5(int folder, const std::string& name, int64_t size, std::string& digest, bool& opened,
                    const std::function<void(uint64_t bytes)>& progress);
} // namespace Calliven::Common
