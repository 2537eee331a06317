// The platform's file system over the local disk: a process-wide singleton holding the root
// path, with the defaults folders below its internal root. Every operation reports failure
// as false and never throws. Paths come from outside (the remote file-system service), so
// each is confined to the root: a relative path is taken below the root, an absolute one
// must lie below it, and a path that leaves the root after "." and ".." are resolved, or
// through a symbolic link on the way, is refused. An empty root stands for the working
// folder. Writes go into the file in place at their offset and reach the disk at the next
// Synchronize (or when the file system is destroyed), once per file however many chunks.
#pragma once

#include "DeletedAtShutdown.h"
#include "File/FileSystemBase.h"

#include <mutex>
#include <set>
#include <string>

namespace Calliven
{
class FileSystem : public FileSystemBase, public DeletedAtShutdown
{
public:
    /** The file system, created on first use with an empty root. Call first from one thread;
        the list of written files and the root's cached real place are guarded by locks. */
    static FileSystem* GetInstance();
    /** The file system when one exists; never creates one. */
    static FileSystem* GetInstanceIfExists() { return sInstance; }

    /** Flushes the file system and clears the instance. */
    ~FileSystem() override;

    Poco::Path GetRootPath() const override { return mRootPath; }

    /** Sets the root below which the internal folders lie; the product sets it at start-up.
        An empty root makes the internal paths relative to the working folder. */
    void SetRootPath(const Poco::Path& rootPath) { mRootPath = rootPath; }

    /** internal root / Defaults / subfolder ("User" or "Factory"); relative Defaults/subfolder
        without a root. */
    Poco::Path GetDefaultsPath(const std::string& subfolder) const;

    /** The defaults path, then typeName with the extension "defaults". */
    Poco::Path GetDefaultsFilePathForType(const std::string& subfolder, const std::string& typeName) const;

    /** Flushes every file WriteFile wrote since the last call (the file and its folder;
        files removed since are skipped), then the whole file system holding the internal
        root. False when a flush failed (also when the file or the internal folder could not
        be opened for it); a file not flushed stays noted for the next call. Any thread. */
    bool Synchronize() override;
    /** As Synchronize; on failure error (when given) holds the error number of the first call
        that failed (0 on success), not whatever a later call left in errno. */
    bool Synchronize(int* error);

    /** As GetFileOrFolderList with foldersOnly clear. */
    bool GetFileList(const Poco::Path& folder, std::vector<FileNode>& list, bool recursive) override;

    /** Appends the entries of folder in the system's order (entries that do not exist or are
        neither file nor folder are skipped). With foldersOnly only folders are listed at the
        first level; with recursive each folder gets all files and folders below it as
        children. Linked folders are listed but not entered. False when folder is not a folder
        or a listing fails; entries appended so far stay. Entry names are absolute paths. */
    bool GetFileOrFolderList(const Poco::Path& folder, std::vector<FileNode>& list, bool recursive, bool foldersOnly);

    /** Writes bytes at offset (any 64-bit offset) into path in place, creating its folders
        and the file when missing; bytes outside the written range are never touched. The
        room is reserved before the first byte is written, so a full disk fails the write
        with the file unchanged. False when the file cannot be opened for writing. The bytes
        are not flushed here: the file is noted and flushed by the next Synchronize. Any
        thread; writers at disjoint offsets of one file do not disturb each other. */
    bool WriteFile(const Poco::Path& path, int64_t offset, const std::string& bytes) override;

    /** Reads exactly size bytes at offset; false (without allocating) when the file holds
        fewer, or it cannot be read. Opening uses BinaryFileRead's retry hook. */
    bool ReadFile(const Poco::Path& path, int64_t offset, int64_t size, std::string& bytes) override;

    /** Removes path when it exists and is writable; a folder with content only when
        recursive. The root itself is never removed. */
    bool DeleteFile(const Poco::Path& path, bool recursive) override;

    /** Asks the product for the free user storage of device 0 (whatever deviceIndex says);
        false when no product is set. */
    bool GetAvailableUserStorageSpace(int64_t& bytes, int deviceIndex) override;

    /** The sizes of the regular files directly in folder, plus (recursive) those of every
        subfolder to any depth; linked folders are not entered. False when not a folder. */
    bool GetFolderSize(const Poco::Path& folder, bool recursive, uint64_t& size) override;

    /** The size of a regular file; false for anything else. */
    bool GetFileSize(const Poco::Path& path, uint64_t& size) override;

    /** Where a whole-file write of path (absolute, or relative to the working folder) lands.
        A path below the root by name stays below it: the links of its folders are followed
        and must not lead out of the root, and a link at its last entry is not followed, so
        the write replaces that link and never the file it names; place is then the path
        through its folders' real places and confined is set. Any other path (every path
        while the root is empty) is not confined: place is path. False when a folder on the
        way leads out of the root or cannot be resolved. Any thread. */
    bool GetConfinedWritePlace(const std::string& path, std::string& place, bool& confined) const;

    /** Opens the folder holding place, a confined place (GetConfinedWritePlace), by walking
        down from the root's real place one folder at a time without following any link: each
        step opens the next folder with O_NOFOLLOW | O_DIRECTORY, and with create a missing
        folder is made there first (mode 0777 less the umask); a folder on the way need only be
        searchable, the last one readable. A folder swapped for a link
        after the place was looked up ends the walk (-1, errno ELOOP or ENOTDIR) instead of
        leading out of the root; a place not below the root's real place, with a "." or ".."
        entry, or holding a NUL, gives -1, errno EPERM. The folder's descriptor (read-only, close-on-exec), place's last entry in name,
        and in made (when given) whether this call made the folder itself. A walk through
        folders that all exist takes one system call (openat2 beneath the root, no link
        followed). Any thread. */
    int OpenConfinedFolder(const std::string& place, std::string& name, bool create, bool* made = nullptr) const;

    /** Opens the folder entry of the folder open at parent, as the last step of
        OpenConfinedFolder's walk to a place in it would, from that descriptor instead of from
        the root: without following a link (O_NOFOLLOW | O_DIRECTORY, read-only, close-on-exec),
        made first with create when missing (mode 0777 less the umask). parentPlace is where
        parent was opened (a place's folder OpenConfinedFolder opened): only while the kernel
        names parent there, at or below the root's real place, is the entry looked at; else -1,
        errno EPERM, nothing made, as also for an entry that is empty, ".", "..", or holds a
        "/" or NUL. made (when given) tells whether this call made the folder. The descriptor,
        or -1 with errno. Any thread. */
    int OpenConfinedSubfolder(int parent, const std::string& parentPlace, const std::string& entry, bool create,
                              bool* made = nullptr) const;

private:
    FileSystem() = default;

    /** Whether the file open at fd lies below the root's real place (the kernel's name of it). */
    bool IsOpenedBelowRoot(int fd) const;
    /** The root as an absolute path without "." or ".." segments. */
    bool ResolveRoot(std::string& root) const;
    /** The absolute path that path names below the root; false when it leaves the root, by
        name or through a symbolic link (the last entry's own link followed only with
        followLastLink). */
    bool ResolvePath(const Poco::Path& path, std::string& resolved, bool followLastLink = true) const;
    bool ListFolder(const Poco::Path& folder, const Poco::Path& shownFolder, std::vector<FileNode>& list,
                    bool recursive, bool foldersOnly);
    bool SumFolder(const Poco::Path& folder, bool recursive, uint64_t& size);

    static FileSystem* sInstance;

    Poco::Path mRootPath;
    // The files written in place since the last Synchronize (resolved paths).
    std::mutex mWrittenMutex;
    std::set<std::string> mWrittenFiles;
    // The real place of the root text mRealRootOf (GetConfinedWritePlace) once it exists,
    // with the device and inode the root led to then.
    mutable std::mutex mRealRootMutex;
    mutable std::string mRealRootOf;
    mutable std::string mRealRoot;
    mutable unsigned long long mRealRootDevice = 0;
    mutable unsigned long long mRealRootInode = 0;
};
} // namespace Calliven
