// Which of the boot files a build lacks.
#include "Restore/BootFiles.h"

namespace Calliven::Common
{
std::vector<std::string> GetMissingBootFiles(const BootFileSet& files)
{
    std::vector<std::string> missing;
    for (const BootFile& file : files.mFiles)
        if (file.mData == nullptr)
            missing.emplace_back(file.mName);
    return missing;
}
} // namespace Calliven::Common
