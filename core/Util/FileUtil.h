// File descriptors and file counts for the storage layer: opening files for binary reading
// and writing, complete reads and writes (Linux may move fewer bytes than asked), and the
// write-beside-then-rename step that keeps a file whole when a write fails.
#pragma once

#include <Poco/Path.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Calliven
{
class FileUtil
{
public:
    /** Opens write-only, creating the file with mode 0666 (less the umask), truncating it when
        truncate is set. The descriptor, or -1. */
    static int OpenBinaryWrite(const std::string& path, bool truncate);

    /** Opens read-only. The descriptor, or -1. A FIFO at the path holds the open until a
        writer comes (the sample banks' tests stand a slow disk in for their loads so). */
    static int OpenBinaryRead(const std::string& path);

    /** Opens read-only without waiting: a FIFO at the path (put there after a look at the
        file, say) opens at once, and its reads end or fail at once, where OpenBinaryRead would
        wait for a writer that may never come. For readers of files a user may have changed:
        object files (CodedStreamInput), imported sounds (SoundLibrary::ReadFileImage). The
        descriptor, or -1. */
    static int OpenBinaryReadNoWait(const std::string& path);

    /** The entries below folder: each file counts 1; with countFolders each folder of the
        first level counts 1 too; folders below the first level are not counted, their files
        are. Linked folders are not entered. On a file-system error, the count so far. */
    static int CountFilesInPath(const Poco::Path& folder, bool countFolders);

    /** An entry of a folder and its kind as the listing tells it (readdir's DT_REG, DT_DIR,
        DT_LNK...; DT_UNKNOWN when the file system does not tell). */
    struct FolderEntry
    {
        std::string name;
        unsigned char kind;
    };
    /** The entries of folder ("." when empty) but "." and "..", in the order the file system
        lists them. A folder that cannot be opened raises what Poco::DirectoryIterator raises
        for it (Poco::FileNotFoundException, Poco::FileAccessDeniedException...). */
    static std::vector<FolderEntry> ListFolder(const std::string& folder);

    /** CountFilesInPath(folder, true) of folder and of every folder below it that is not
        reached through a linked folder, in one pass over the tree, into counts by path text
        (folder's own text, then each folder's listing path). */
    static void CountFilesPerFolder(const Poco::Path& folder, std::unordered_map<std::string, int>& counts);

    /** Writes all size bytes at the descriptor's position, going on after short writes and
        interruptions. False on any error; part of the bytes may then be written. */
    static bool WriteAll(int fd, const void* data, size_t size);

    /** Writes all size bytes at offset without moving the position. False on any error. */
    static bool WriteAllAt(int fd, const void* data, size_t size, int64_t offset);

    /** Reads up to size bytes, going on after short reads, until size bytes or the end of the
        file. The number of bytes read, or -1 on an error. */
    static int64_t ReadAll(int fd, void* data, size_t size);

    /** The file that path leads to after following its symbolic links (path itself when it
        is no link; a dangling link gives the missing file it names). False for a loop. */
    static bool ResolveLinks(const std::string& path, std::string& target);

    /** Where a whole-file write of path lands. Below the file system's root the write stays
        below it (FileSystem::GetConfinedWritePlace): a link at path is not followed but
        replaced, and a folder on the way that leads out of the root refuses the write (false,
        errno EPERM). Elsewhere the file path leads to after following its links
        (ResolveLinks). confined, when given, tells which of the two applied. */
    static bool ResolveWritePlace(const std::string& path, std::string& place, bool* confined = nullptr);

    /** Opens the folder where a write of path lands (ResolveWritePlace), its last entry in
        name. Below the root the folder is reached by walking down from the root's real place
        without following any link (FileSystem::OpenConfinedFolder), so a folder swapped for a
        link after the place was looked up refuses the write (errno ELOOP or ENOTDIR) instead
        of leading out of the root; elsewhere it is opened by its path. With create, missing
        folders are made on the way. The descriptor (read-only), or -1 with errno. */
    static int OpenWritePlaceFolder(const std::string& path, std::string& name, bool create = false);
    /** Makes the missing folders of the place a write of path lands, as OpenWritePlaceFolder
        with create. False (errno set) when refused or a folder cannot be made. */
    static bool CreateWritePlaceFolders(const std::string& path);
    /** Renames the file from to the place a write of to lands, through its folder opened by
        OpenWritePlaceFolder (a from in that folder is renamed inside it). False with errno. */
    static bool RenameIntoWritePlace(const std::string& from, const std::string& to);
    /** Removes the entry at the place a write of path lands (a link there is removed, never
        followed), through its folder opened by OpenWritePlaceFolder: below the root nothing
        outside it is removed, also through a folder linked or swapped out of it. True when
        removed or already missing; false with errno. */
    static bool RemoveAtWritePlace(const std::string& path);
    /** Gives the entry at the place a write of path lands (a link there is renamed, never
        followed) a hidden name beside it, "." name "." pid "." number ".del", through its
        folder opened by OpenWritePlaceFolder, never replacing another entry: a removal that
        can still be put back (RenameIntoWritePlace to path) or finished (RemoveAtWritePlace of
        the hidden name), since an entry its folder lets be renamed can be unlinked there too.
        True with the hidden name's path in asidePath, or with asidePath empty when the place
        holds nothing; false with errno (EISDIR for a folder) when it cannot be renamed. */
    static bool SetAsideForRemoval(const std::string& path, std::string& asidePath);
    /** Whether name is a hidden name SetAsideForRemoval gives; the entry's own name in original. */
    static bool IsSetAsideName(const std::string& name, std::string& original);
    /** Sets the permission bits, and with modified (seconds, nanoseconds) the modification
        time, of the file at the place a write of path lands, through its folder opened by
        OpenWritePlaceFolder. False with errno. */
    static bool SetModeAtWritePlace(const std::string& path, std::uint32_t mode);
    static bool SetModificationTimeAtWritePlace(const std::string& path, std::int64_t seconds, long nanoseconds);

    /** Creates an empty file with mode 0666 (less the umask) beside the place a write of path
        lands (ResolveWritePlace), in the same folder, under a name no other file has; it can
        later replace that file with ReplaceFile. -1 (errno set) when that file exists and the
        user may not write it, or the place is refused. The descriptor (write-only, holding an
        exclusive flock on the file until it closes), or -1; its name in temporaryPath. Outside
        a deferral it first removes the hidden temporary files in that folder whose writers
        are gone: the process named in the file's name is not alive and nobody holds the
        file's lock (a file whose process id names a live process is kept, even one that took
        that id later). */
    static int CreateTemporaryFileBeside(const std::string& path, std::string& temporaryPath);

    /** Gives the regular file at source (a link there not followed) a second name beside the
        place a write of path lands, as CreateTemporaryFileBeside names its files, and adds the
        rename of that name over the place to this thread's pending renames (a temporary file:
        removed if never committed; source stays). False, nothing left, when the place is
        refused, source is no regular file, or no hard link can be made (another file system,
        or one the system refuses to link). With device and inode (not both 0), only that file is
        linked: a source replaced since it was looked at fails, errno EXDEV. Called within a
        ScopedDeferredFlush. */
    static bool DeferLinkedRename(const std::string& source, const std::string& path, std::uint64_t device = 0,
                                  std::uint64_t inode = 0);

    /** Flushes and closes fd (a file from CreateTemporaryFileBeside) and renames it over the
        place a write of path lands (outside the root a link stays a link to the new content;
        below it a link is replaced), giving it the mode of the file it replaces. On any failure the temporary file is removed, the file is left as it
        was, and the result is false. Closes fd in every case. */
    static bool ReplaceFile(int fd, const std::string& temporaryPath, const std::string& path);

    /** While one exists on a thread, ReplaceFile on that thread neither flushes the new file
        nor renames it: the rename waits in a list of that thread. Its owner flushes the whole
        file system (FileSystem::Synchronize), then CommitPendingRenames, then flushes again, so
        a file is only replaced by data already on disk. While the outermost one lasts, each
        folder below the root that a write resolves or walks to is looked up once and kept
        open for the thread's later writes, with the folder holding it, from which the folders
        beside it are then opened or made while the kernel still names it where it was walked
        to (before the renames are checked or run, a kept folder the walk from the root no
        longer reaches is closed and walked to again). When
        the outermost one ends, renames not committed are dropped (their temporary files
        removed), renames not finished are undone, and the kept folders are closed. */
    class ScopedDeferredFlush
    {
    public:
        ScopedDeferredFlush();
        ~ScopedDeferredFlush();
        ScopedDeferredFlush(const ScopedDeferredFlush&) = delete;
        ScopedDeferredFlush& operator=(const ScopedDeferredFlush&) = delete;
    };
    /** Within a deferral, makes ReplaceFile flush and rename at once again while it exists. */
    class ScopedImmediateFlush
    {
    public:
        ScopedImmediateFlush();
        ~ScopedImmediateFlush();
        ScopedImmediateFlush(const ScopedImmediateFlush&) = delete;
        ScopedImmediateFlush& operator=(const ScopedImmediateFlush&) = delete;

    private:
        int mDepth;
    };
    static bool IsFlushDeferred();
    /** Adds the rename of an existing file (kept where it is if never committed) to the list,
        to the place a write of to lands; false, nothing added, when that place is refused. */
    static bool DeferRename(const std::string& from, const std::string& to);
    /** Where the newest content of path lies now: the source of its newest pending rename, or path. */
    static std::string GetPendingPath(const std::string& path);
    /** Runs the pending renames in order, keeping each replaced file under a second name (a
        hard link; where the file system has none, that replacement cannot be undone). On a
        failure every rename of the call is undone (replaced files back, moved files back at
        their sources, remaining temporary files removed) and the result is false. The pending
        list is empty afterwards; FinishPendingRenames ends the call's renames. */
    static bool CommitPendingRenames();
    /** Ends the renames of the last CommitPendingRenames on this thread: kept (the replaced
        files' second names removed) or undone as on a failure. */
    static void FinishPendingRenames(bool keep);
    /** Within a deferral, stages size bytes at data as the new file of the place a write of
        path lands, on a file worker (FileWorkers), and adds its rename to the pending ones, as
        ReplaceFile would once the file were written; the file gets the mode's permission bits
        (kNewFileMode: those of a new file, 0666 less the umask).
        Only for a place below the root that holds no entry and has no pending rename, in a
        folder the call keeps open (walked to, and made where missing, by the first such
        write), of a file up to 1 MiB, and when the machine has file workers; false, nothing
        written, otherwise (the caller writes the file itself). A write that fails on the
        worker is done again on this thread when the call next hands writes over or looks at
        its renames; one that fails again keeps the call's renames from running
        (CanRunPendingRenames) and is told by TakeBackgroundWriteFailure. */
    static constexpr std::uint32_t kNewFileMode = 0xffffffffu;
    static bool StageNewFileInBackground(const std::string& path, const char* data, std::size_t size,
                                         std::uint32_t mode);
    /** As StageNewFileInBackground with the new file's mode kNewFileMode, for a place that may
        also hold a regular file the user may write: that file is replaced as ReplaceFile
        replaces it, its permission bits given to the new file. False, nothing written, where
        StageNewFileInBackground refuses for any cause but the file there, and for a place
        holding a link, a folder or a file the user may not write (the caller writes the file
        itself, and its write refuses what it must). */
    static bool StageReplacementInBackground(const std::string& path, const char* data, std::size_t size);
    /** Waits for this thread's staged writes on the file workers. True, with the place and
        errno of the first that could not be written, when one failed in this deferral. */
    static bool TakeBackgroundWriteFailure(std::string& failedPath, int& error);
    /** How many renames this thread's call has pending. */
    static std::size_t CountPendingRenames();
    /** Calls visit(from, to, temporary) for each pending rename of this thread, in order. */
    static void ForEachPendingRename(
        const std::function<void(const std::string& from, const std::string& to, bool temporary)>& visit);
    /** Whether every pending rename can still run: its source is there and no folder holds
        its destination. False with the first that cannot in failedPath. */
    static bool CanRunPendingRenames(std::string& failedPath);
    /** Runs the pending renames in order, for a call whose record of them is already durable
        (a journal that finishes them after a crash): nothing is kept to undo them, and a
        rename that fails leaves its source where it is for that journal, is skipped, and
        makes the result false with the first failure's destination and errno in failedPath
        and error. The pending list is empty afterwards. When the renames are many enough to
        be shared out to the file workers, meanwhile (which must not throw) runs on this thread
        while they run, before this thread takes its share; otherwise it does not run. */
    static bool PublishPendingRenames(std::string& failedPath, int& error,
                                      const std::function<void()>& meanwhile = nullptr);
    /** Whether name is a hidden temporary file of CreateTemporaryFileBeside or a replaced
        file kept by CommitPendingRenames; its process id in pid. */
    static bool IsWorkFileName(const std::string& name, long& pid);

    /** A folder a walk opened, as the removal of a moved file reaches it again once the
        call's files are in place: the walk's first folder by a descriptor of its own (kept
        while the record lives), each folder below it by its name in its parent, opened from
        the parent's descriptor without following a link and taken only while it is the very
        folder walked (device and inode). Only the descriptors of one branch are open at a
        time, so a tree of any number of folders needs no more than its depth. */
    struct WalkedFolder
    {
        std::shared_ptr<const WalkedFolder> parent; // null for the walk's first folder
        std::string name;                           // within parent
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        int fd = -1; // the first folder's own descriptor; -1 below it
        WalkedFolder() = default;
        WalkedFolder(const WalkedFolder&) = delete;
        WalkedFolder& operator=(const WalkedFolder&) = delete;
        ~WalkedFolder();
    };
    /** The record of a folder the walk opened as fd: below parent under name (fd opened from
        the parent's descriptor without following a link), or, with no parent, the walk's
        first folder, whose descriptor is duplicated and kept. Null when fd cannot be looked at
        or no descriptor is left to keep. */
    static std::shared_ptr<const WalkedFolder> RecordWalkedFolder(std::shared_ptr<const WalkedFolder> parent,
                                                                  const std::string& name, int fd);

    /** Notes a moved file to remove once the renames of this thread's call are published: the
        entry named as path's last part in the walked folder. Dropped, the file kept, when the
        call's renames are discarded. device and inode are the file's own (lstat): a file put
        there meanwhile is not the one moved, and stays. Without a folder the file is kept.
        storedPlace, when given, is the place whose stored file the moved file is another name
        of (linked in, not copied): until the removal the file stays a second name of it. */
    static void DeferRemoval(std::shared_ptr<const WalkedFolder> folder, const std::string& path,
                             std::uint64_t device, std::uint64_t inode, const std::string& storedPlace = std::string());
    /** Whether this thread's call has removals noted. */
    static bool HasPendingRemovals();
    /** Calls visit(path, storedPlace) for each removal noted on this thread with a stored place
        (a second name of a stored file until it goes), in order. */
    static void ForEachPendingRemovalOfSecondName(
        const std::function<void(const std::string& path, const std::string& storedPlace)>& visit);
    /** Removes the files DeferRemoval noted on this thread that are still in their walked
        folders, each through its folder's descriptor (fstatat without following a link, then
        unlinkat), never by its path: a folder swapped since for a link or another folder, or
        moved away, is not reached, and its file is kept. False when one is kept so, each such
        file then added to kept (when given) with why (its path, the cause). */
    static bool RunPendingRemovals(std::vector<std::pair<std::string, std::string>>* kept = nullptr);
    /** Drops the pending renames, removing their temporary files, and the pending removals
        (their files kept). */
    static void DiscardPendingRenames();
    /** Runs action once the renames pending now are kept: at once outside a deferral, else in
        the FinishPendingRenames(true) that ends the CommitPendingRenames running them. Dropped
        unrun when they are dropped or undone instead. For what must change with the files,
        such as an image held of a replaced file. */
    static void RunWhenRenamesKept(std::function<void()> action);
    /** Flushes the file and its folder now (deferred or not). False, with errno that of the
        failing call, when the file cannot be opened or flushed; the open never waits (a FIFO
        at the path fails with EINVAL). */
    static bool FlushFileAndFolder(const std::string& path);
};
} // namespace Calliven
