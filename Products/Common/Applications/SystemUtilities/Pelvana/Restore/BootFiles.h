// The module's USB boot firmware: the first-stage and second-stage boot files for both chip
// families, embedded in the executable at build time (PELVANA_BOOT_FIRMWARE_DIR) and served
// from memory by the boot-ROM protocol (UsbBoot.h).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Calliven::Common
{
struct BootFile
{
    const char* mName;          // the name the module asks for, e.g. "start4.elf"
    const unsigned char* mData; // null when the build has no such file
    size_t mSize;
};

/** The four boot files, in this order: "bootcode.bin", "start.elf" (BCM2835/6/7),
    "bootcode4.bin", "start4.elf" (BCM2711). */
struct BootFileSet
{
    BootFile mFiles[4];
};

/** The files embedded in this executable; entries without data when the build was configured
    without the firmware folder. Any thread. */
const BootFileSet& GetEmbeddedBootFiles();

/** Names of the files of `files` that have no data, in table order. */
std::vector<std::string> GetMissingBootFiles(const BootFileSet& files);
} // namespace Calliven::Common
