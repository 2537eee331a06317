// In-memory boot-file streams (read, seek and close over an rpi_boot_memfile) and the choice
// of file by name and chip family.
#include "Restore/BootRomFiles.h"

#include "CallbackStream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace Calliven::Common
{
namespace
{
int readfn(void* cookie, char* buffer, int n)
{
    auto* file = static_cast<rpi_boot_memfile*>(cookie);
    // Clamps the read to what is left: with size 10, position 8 and n 4 it copies 2 bytes. At the
    // end the count is 0, which the stream takes as end of file.
    const int64_t count = std::max<int64_t>(0, std::min<int64_t>(n, file->size - file->position));
    if (count > 0)
        std::memcpy(buffer, file->data + file->position, static_cast<size_t>(count));
    file->position += count;
    return static_cast<int>(count);
}

int64_t seekfn(void* cookie, int64_t offset, int origin)
{
    return SeekBootMemoryFile(static_cast<rpi_boot_memfile*>(cookie), offset, origin);
}

int closefn(void* cookie)
{
    // Frees only the record; the bytes behind data stay with whoever passed them in and must
    // outlive the stream.
    std::free(cookie);
    return 0;
}
} // namespace

int64_t SeekBootMemoryFile(rpi_boot_memfile* file, int64_t offset, int origin)
{
    int64_t position = 0;
    switch (origin)
    {
    case SEEK_SET:
        position = offset < 0 ? 0 : offset;
        break;
    case SEEK_CUR:
        // A move before the start stops at 0: position 5 with offset -8 gives 0, where SEEK_END
        // refuses such a move.
        position = file->position + offset < 0 ? 0 : file->position + offset;
        break;
    case SEEK_END:
        if (offset > 0 || file->size + offset < 0)
            return -1;
        position = file->size + offset;
        break;
    default:
        return -1;
    }
    // Equal to size is allowed, so seeking to the end and asking for the position gives the
    // length. The check comes before the store, so a refused seek leaves the position as it was.
    if (position > file->size)
        return -1;
    file->position = position;
    return position;
}

FILE* OpenBootFileStream(const unsigned char* data, int64_t size)
{
    auto* file = static_cast<rpi_boot_memfile*>(std::calloc(1, sizeof(rpi_boot_memfile)));
    if (file == nullptr)
        return nullptr;
    file->size = size;
    file->data = data;
    // No write callback: the embedded arrays are constant, so writes to these streams fail.
    FILE* stream = Platform::OpenCallbackStream(file, readfn, nullptr, seekfn, closefn);
    // closefn frees the record once a stream exists; without one it has to be freed here.
    if (stream == nullptr)
        std::free(file);
    return stream;
}

FILE* rpi_boot_check_file(const char* name, bool bcm2711, const BootFileSet& files,
                          const std::function<void(const std::string& line)>& log)
{
    // Matches anywhere in the name, so "a..b" is refused too.
    if (std::strstr(name, "..") != nullptr)
    {
        log("Denying request for filename containing .. to prevent path traversal");
        return nullptr;
    }

    // The order of mFiles matters: slots 0 and 1 are the pair for other chips, 2 and 3 the bcm2711
    // pair.
    const BootFile& firstStage = files.mFiles[bcm2711 ? 2 : 0];
    const BootFile& secondStage = files.mFiles[bcm2711 ? 3 : 1];
    const BootFile* chosen = nullptr;
    if (std::strcmp(name, firstStage.mName) == 0)
        chosen = &firstStage;
    else if (std::strcmp(name, secondStage.mName) == 0)
        chosen = &secondStage;
    // An unknown name and a known one without data both end here, with no log line.
    if (chosen == nullptr || chosen->mData == nullptr)
        return nullptr;

    FILE* stream = OpenBootFileStream(chosen->mData, static_cast<int64_t>(chosen->mSize));
    if (stream != nullptr)
        log(std::string("Loading embedded: ") + name);
    return stream;
}
} // namespace Calliven::Common
