// An unbuffered file stream for writing, over a POSIX descriptor with 64-bit offsets. A file
// opened with truncation is written beside the old one and replaces it only when Close finds
// every write complete, so a failed write never leaves a half file in its place.
#pragma once

#include "File/DataStreamWriteBase.h"

#include <cstdint>
#include <string>

namespace Calliven
{
class BinaryFileWrite : public DataStreamWriteBase
{
public:
    BinaryFileWrite() = default;

    /** Closes the file as Close does. */
    ~BinaryFileWrite() override;

    BinaryFileWrite(const BinaryFileWrite&) = delete;
    BinaryFileWrite& operator=(const BinaryFileWrite&) = delete;

    /** Closes any open file, then opens path for writing, creating it when missing. With
        truncate the new content starts empty and replaces the file at Close; without it the
        writes go into the file in place. False when it cannot be opened. */
    bool Open(const std::string& path, bool truncate);

    /** Ends the writing. For a truncating open the new file replaces the old one only when
        every write succeeded; otherwise the old file stays and the result is false. True
        when nothing was open. */
    bool Close() override;
    /** Ends the writing without keeping it: a truncating open's new content is removed and
        the previous file stays as it was. Writes in place stay written. */
    void Discard();

    bool Seek(int64_t offset, int origin) override;
    int64_t Tell() const override;

    /** Gives the open file the permission bits of mode. A truncating open's file that replaces
        an existing one at Close takes that file's bits there instead. False when nothing is
        open or the bits cannot be set. */
    bool SetPermissions(std::uint32_t mode);

    /** True when all bytes were written; short writes from the system are continued. */
    bool Write(const void* buffer, size_t size) override;

private:
    int mFd = -1;
    std::string mPath;
    std::string mTemporaryPath;  // empty when writing in place
    bool mFailed = false;
};
} // namespace Calliven
