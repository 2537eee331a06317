// The boot files as the boot-ROM protocol serves them: C library read streams over the
// embedded arrays (nothing is written to disk), chosen by name and chip family.
#pragma once

#include "Restore/BootFiles.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace Calliven::Common
{
/** The record behind each in-memory boot-file stream; allocated zeroed per opened file and
    freed when the stream is closed. */
struct rpi_boot_memfile
{
    int64_t position;
    int64_t size;
    const unsigned char* data;
};

/** Opens the boot file `name` for reading: "bootcode.bin"/"start.elf" when `bcm2711` is false,
    "bootcode4.bin"/"start4.elf" when it is true (exact, case-sensitive names). Any other name,
    a name containing "..", a file missing from `files` or a stream that cannot be made gives
    null. Lines about the request go to `log` ("Loading embedded: <name>" on success). The
    stream supports fread, fseek and ftell; writes fail. Any thread. */
FILE* rpi_boot_check_file(const char* name, bool bcm2711, const BootFileSet& files,
                          const std::function<void(const std::string& line)>& log);

/** The stream's seek: from the start, a negative offset gives 0; from the current position, a
    move before the start gives 0; from the end, an offset above 0 or one reaching before the
    start is refused; any other position beyond the size or any other origin is refused.
    Returns the new position, or -1 with the position unchanged. */
int64_t SeekBootMemoryFile(rpi_boot_memfile* file, int64_t offset, int origin);

/** Opens any byte range as such a stream (the same read, seek and close behaviour). */
FILE* OpenBootFileStream(const unsigned char* data, int64_t size);
} // namespace Calliven::Common
