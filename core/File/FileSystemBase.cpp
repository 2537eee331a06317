// The folder layout below the file system's root.
#include "File/FileSystemBase.h"

namespace Calliven
{
bool FileSystemBase::IsEmptyPath(const Poco::Path& path)
{
    return path.toString().empty();
}

Poco::Path FileSystemBase::GetInternalRootPath() const
{
    const Poco::Path root = GetRootPath();
    if (IsEmptyPath(root))
        return Poco::Path();
    Poco::Path internal(root);
    // A root given without a trailing separator holds its last entry as a file name; made a folder
    // first, /data/root gives /data/root/Internal/ rather than /data/Internal/root.
    internal.makeDirectory();
    internal.pushDirectory("Internal");
    return internal;
}

Poco::Path FileSystemBase::GetCollectionsPath() const
{
    Poco::Path collections = GetInternalRootPath();
    // Pushing onto the empty path would yield a relative Collections folder.
    if (IsEmptyPath(collections))
        return collections;
    collections.pushDirectory("Collections");
    return collections;
}
} // namespace Calliven
