// The platform's file-system interface: root path, listing, reading, writing, deleting,
// sizes and free space, as the remote file-system service and the storage code use it.
// Everything the platform stores lies below the internal root, the root followed by
// "Internal"; collections lie in its "Collections" folder.
#pragma once

#include <Poco/Path.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Calliven
{
/** One entry of a listing. */
struct FileNode
{
    std::string name;            // the listed folder's path joined with the entry name (FileSystem: absolute)
    bool isFolder = false;
    uint64_t size = 0;           // for a folder, the size of the folder entry itself
    std::vector<FileNode> children;  // filled by recursive listings only
};

class FileSystemBase
{
public:
    virtual ~FileSystemBase() = default;

    virtual Poco::Path GetRootPath() const = 0;

    /** Appends the entries of folder to list (with their content when recursive). False when
        folder is not a folder or a listing fails; entries appended so far stay. */
    virtual bool GetFileList(const Poco::Path& folder, std::vector<FileNode>& list, bool recursive) = 0;

    /** Flushes the file system's buffers. */
    virtual bool Synchronize() = 0;

    /** Writes bytes into path at offset (the file and its folders are created when missing;
        a gap before offset reads as zero bytes). */
    virtual bool WriteFile(const Poco::Path& path, int64_t offset, const std::string& bytes) = 0;

    /** Reads exactly size bytes at offset into bytes. */
    virtual bool ReadFile(const Poco::Path& path, int64_t offset, int64_t size, std::string& bytes) = 0;

    /** Removes a file, or a folder (with its content when recursive). */
    virtual bool DeleteFile(const Poco::Path& path, bool recursive) = 0;

    /** The free space of the user storage in bytes. */
    virtual bool GetAvailableUserStorageSpace(int64_t& bytes, int deviceIndex) = 0;

    /** The sum of the sizes of the files in folder (and its subfolders when recursive). */
    virtual bool GetFolderSize(const Poco::Path& folder, bool recursive, uint64_t& size) = 0;

    virtual bool GetFileSize(const Poco::Path& path, uint64_t& size) = 0;

    /** The root followed by the folder "Internal"; an empty path when the root is empty. */
    Poco::Path GetInternalRootPath() const;

    /** The internal root followed by the folder "Collections"; an empty path when the
        internal root is empty. */
    Poco::Path GetCollectionsPath() const;

    /** True for the empty path (no segments, no file name, not absolute). */
    static bool IsEmptyPath(const Poco::Path& path);
};
} // namespace Calliven
