// One restore file on the instrument's volume: written, its data written out, closed, then
// given its archive time; the sync of the whole volume after the last file; and the MD5 of a
// written file read back for verification.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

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

    /** Creates or truncates `path` for writing; a symbolic link there is not followed.
        False (errno kept) on failure. */
    bool Open(const std::string& path);

    /** Writes all `size` bytes; false on a write error. */
    bool Write(const void* data, size_t size);

    /** Writes the file's data out to the device and waits for it, then closes the file; false
        when either fails (the volume sync, SyncVolume, follows after the last file). Then,
        when `timeMs` (milliseconds since 1970) is not 0, sets the file's modification and
        access times to it (a failure there is not an error). */
    bool Finish(int64_t timeMs);

  private:
    int mDescriptor = -1;
    std::string mPath;
    int64_t mWritten = 0;
};

/** Syncs the file system mounted at `mountPath` (syncfs: every file's data and metadata, and
    the device's write cache); false when that fails. */
bool SyncVolume(const std::string& mountPath);

/** MD5 of the first `size` bytes of the file at `path` as 32 lower-case hexadecimal digits,
    read in 131072-byte chunks; `progress` gets each chunk's byte count. Returns false when
    the file cannot be opened (opened false) or is shorter than `size`, or when `abort` is set
    (checked per chunk). Any thread. */
bool ComputeFileMD5(const std::string& path, int64_t size, std::string& digest, bool& opened,
                    const std::function<void(uint64_t bytes)>& progress, const std::atomic<bool>& abort);
} // namespace Calliven::Common
