// File descriptors, complete reads and writes, counting files and replacing files whole.
#include "Util/FileUtil.h"

#include "File/FileSystem.h"
#include "Util/FileWorkers.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <climits>
#include <csignal>
#include <dirent.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <new>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <random>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Calliven
{
namespace
{
// The position of the last "/" of text, or npos (the C library's search, many bytes a step).
size_t LastSlash(const std::string& text)
{
    const void* found = ::memrchr(text.data(), '/', text.size());
    return found == nullptr ? std::string::npos : static_cast<size_t>(static_cast<const char*>(found) - text.data());
}

std::string GetFolderOf(const std::string& path)
{
    const size_t slash = LastSlash(path);
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes until every byte is out: at the descriptor's position when offset is negative,
// else at offset. Short writes and interruptions continue.
bool WriteLoop(int fd, const void* data, size_t size, int64_t offset)
{
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0)
    {
        const ssize_t written = offset < 0 ? ::write(fd, bytes, size)
                                           : ::pwrite(fd, bytes, size, static_cast<off_t>(offset));
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (written == 0)
            return false;
        bytes += written;
        size -= static_cast<size_t>(written);
        if (offset >= 0)
            offset += written;
    }
    return true;
}

std::string GetNameOf(const std::string& path)
{
    const size_t slash = LastSlash(path);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether name, a place's last entry, names an entry of its folder (no step back up).
bool IsPlaceName(const std::string& name)
{
    return !name.empty() && name != "." && name != "..";
}

thread_local int sDeferredFlushDepth = 0;

// The number in the name of the next work file (staged or kept) of the process pid. It starts
// anywhere, again in a forked child: a journal entry a finished call left for a later flush
// names its staged file by process id and number, and a later process given the same id must
// not stage a file of the same name (counting from 0 each time, its first file would be the
// one the entry names).
unsigned NextWorkFileNumber(long pid)
{
    static std::mutex sMutex;
    static long sPid = -1;
    static unsigned sNext = 0;
    std::lock_guard<std::mutex> lock(sMutex);
    if (sPid != pid)
    {
        sPid = pid;
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        sNext = static_cast<unsigned>(std::random_device{}() ^ static_cast<unsigned>(now));
    }
    return sNext++;
}

// This process's id, asked for once and again in a forked child (0 until then): a work file's
// name holds it, and getpid is a system call each time.
std::atomic<long> sProcessId{0};

long ProcessId()
{
    long pid = sProcessId.load(std::memory_order_relaxed);
    if (pid != 0)
        return pid;
    static const bool forgottenInChild =
        ::pthread_atfork(nullptr, nullptr, [] { sProcessId.store(0, std::memory_order_relaxed); }) == 0;
    pid = static_cast<long>(::getpid());
    if (forgottenInChild)
        sProcessId.store(pid, std::memory_order_relaxed);
    return pid;
}

// Appends the decimal digits of value.
void AppendDecimal(std::string& text, unsigned long value)
{
    char digits[24];
    text.append(digits, std::to_chars(digits, digits + sizeof(digits), value).ptr);
}

// The hidden name of a work file for the entry name: "." name "." pid "." number kind, kind
// ".tmp" (a staged file) or ".old" (a replaced file kept); IsWorkFileName reads it back.
std::string WorkFileName(const std::string& name, const char* kind)
{
    const long pid = ProcessId();
    const unsigned number = NextWorkFileNumber(pid);
    std::string text;
    text.reserve(name.size() + 32);
    text += '.';
    text += name;
    text += '.';
    AppendDecimal(text, static_cast<unsigned long>(pid));
    text += '.';
    AppendDecimal(text, number);
    text += kind;
    return text;
}

void WaitForBackgroundWrites(bool retry = true);

// What a call (the outermost deferral of a thread) has already looked up below the root: the
// real folder each folder text given for a confined write resolved to, and the folders walked
// down to from the root without following links, kept open. Every later write of the call
// into one of them starts from that descriptor instead of walking down again: a link put at a
// folder's name meanwhile is never followed, as no name above the file is looked up again.
// Emptied, and the descriptors closed, when the call's deferral ends.
struct CallFolders
{
    std::unordered_map<std::string, std::string> resolved;
    std::unordered_map<std::string, int> opened;
    // Kept folders the call made itself: each holds only what the call put there (its staged
    // files under names of their own, folders it made, files at places it has renames for)
    // until those renames run; a rename onto a folder fails the check before the commit.
    // Forgotten with the folder's descriptor and whenever renames are run.
    std::unordered_set<std::string> made;
    // Kept folders without a default ACL, looked at once when kept: a file created there gets
    // its create mode less the umask, so a staged file whose mode the umask leaves whole needs
    // no fchmod. Forgotten with the folder's descriptor.
    std::unordered_set<std::string> umaskOnly;
    // Kept folders the walk from the root no longer leads to (DropMovedCallFolders), by the
    // folder text they were kept for: never written into again, but the files the call staged
    // in them are removed through them when the call's renames are dropped, wherever the
    // folders went.
    std::vector<std::pair<std::string, int>> moved;
    // How many may stay open (CallFolderLimit), taken when the first is kept.
    std::size_t limit = 0;
    // The process's umask as the call's first staged file with a mode of its own found it
    // (CallUmask), or -1: read once a call, as a caller may change it between calls.
    int umask = -1;

    void Clear()
    {
        CloseOpened();
        CloseMoved();
        umask = -1;
    }
    // Short of descriptors, the folders kept for later writes are given back; the ones set
    // aside stay open, as the call's staged files in them can be removed only through them,
    // and so does a kept folder holding staged files that moved away before the call looked.
    void CloseOpened();
    void CloseMoved()
    {
        WaitForBackgroundWrites();
        for (const auto& entry : moved)
            ::close(entry.second);
        moved.clear();
    }
};
thread_local CallFolders sCallFolders;
// At most this many folders stay open for a call (the library's 256 hash folders, the sound
// and collection folders), and never more than a third of the descriptors the process may
// open: the files of the call and the database's own files need theirs.
constexpr std::size_t kMaxCallFolders = 300;

std::size_t CallFolderLimit()
{
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return kMaxCallFolders;
    return std::min<std::size_t>(kMaxCallFolders, static_cast<std::size_t>(limit.rlim_cur / 3));
}

// Whether the walk down from the root to folderText, without following links, still leads to
// the kept folder; false also when it cannot be walked (errno then the walk's).
bool WalkLeadsToKeptFolder(const std::string& folderText, int keptFolder)
{
    const FileSystem* fileSystem = FileSystem::GetInstanceIfExists();
    std::string name;
    errno = 0;
    const int walked = fileSystem != nullptr ? fileSystem->OpenConfinedFolder(folderText + "/x", name, false) : -1;
    const int error = errno;
    struct stat kept;
    struct stat found;
    const bool same = walked >= 0 && ::fstat(keptFolder, &kept) == 0 && ::fstat(walked, &found) == 0 &&
                      kept.st_dev == found.st_dev && kept.st_ino == found.st_ino;
    if (walked >= 0)
        ::close(walked);
    errno = error;
    return same;
}

// Whether the kept folder is the folder the entry of the walked parent names, not followed
// when it is a link: then the walk down from the root to the folder leads to it.
bool IsKeptFolderIn(int parent, const std::string& entry, int keptFolder)
{
    struct stat kept;
    struct stat found;
    return ::fstatat(parent, entry.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(found.st_mode) &&
           ::fstat(keptFolder, &kept) == 0 && kept.st_dev == found.st_dev && kept.st_ino == found.st_ino;
}

// Sets aside each kept folder that the walk down from the root no longer leads to (moved out
// of the root, or swapped for a link or another folder since it was kept): a descriptor follows
// its folder wherever it goes, so one still written through after such a change would put the
// call's files outside the root. A folder set aside only serves to remove the call's staged
// files from it (DiscardPendingRenames) and is closed when the call ends. Run before the call's
// files are checked and before they are put in place; their later writes walk down again.
void DropMovedCallFolders()
{
    // The kept folders of one parent (the library's hash folders in its sound folder) are
    // looked at by name in that parent, walked down to once from the root without following
    // links: the walk to each would pass through it and look at the same name. One parent is
    // open at a time. A folder whose parent cannot be walked to this way (the root itself) is
    // walked to in full.
    const FileSystem* fileSystem = FileSystem::GetInstanceIfExists();
    std::vector<std::pair<std::string, std::size_t>> byParent; // the folder text, its parent's length
    byParent.reserve(sCallFolders.opened.size());
    for (const auto& entry : sCallFolders.opened)
    {
        const size_t slash = entry.first.find_last_of('/');
        byParent.emplace_back(entry.first, slash == std::string::npos ? 0 : slash);
    }
    std::sort(byParent.begin(), byParent.end(), [](const auto& a, const auto& b) {
        const int parents = a.first.compare(0, a.second, b.first, 0, b.second);
        return parents != 0 ? parents < 0 : a.first < b.first;
    });
    std::string parentText;
    // Closed also when an allocation below throws.
    struct OpenParent
    {
        int fd = -1;
        void Close()
        {
            if (fd >= 0)
                ::close(fd);
            fd = -1;
        }
        ~OpenParent() { Close(); }
    } parent;
    bool walked = false;
    std::vector<std::string> moved;
    for (const auto& [folderText, slash] : byParent)
    {
        const int kept = sCallFolders.opened.at(folderText);
        bool leads = false;
        if (fileSystem != nullptr && slash > 0)
        {
            if (!walked || folderText.compare(0, slash, parentText) != 0)
            {
                parent.Close();
                // The walk to the folder's own name opens its parent.
                std::string entry;
                parent.fd = fileSystem->OpenConfinedFolder(folderText, entry, false);
                parentText.assign(folderText, 0, slash);
                walked = true;
            }
            leads = parent.fd >= 0 && IsKeptFolderIn(parent.fd, folderText.substr(slash + 1), kept);
        }
        if (!leads && !WalkLeadsToKeptFolder(folderText, kept))
            moved.push_back(folderText);
    }
    parent.Close();
    for (const std::string& folderText : moved)
    {
        const auto it = sCallFolders.opened.find(folderText);
        sCallFolders.moved.emplace_back(it->first, it->second);
        sCallFolders.made.erase(it->first);
        sCallFolders.umaskOnly.erase(it->first);
        sCallFolders.opened.erase(it);
    }
}

// The folder of the confined place, the folder text folderText, opened from its parent the call
// keeps (the parent walked to and kept first when the call has room for both): a call placing
// files in many folders of one parent walks down from the root once, not once per folder. -1
// where this way does not serve (the parent cannot be kept, or no longer lies where it was
// walked to); the caller then walks from the root, which tells any failure its own way.
int OpenFromKeptParent(const FileSystem& fileSystem, const std::string& folderText, bool create, bool& made)
{
    const size_t slash = folderText.find_last_of('/');
    if (slash == std::string::npos || slash == 0)
        return -1;
    const std::string parentText = folderText.substr(0, slash);
    auto parent = sCallFolders.opened.find(parentText);
    if (parent == sCallFolders.opened.end())
    {
        if (sCallFolders.opened.size() + 2 > sCallFolders.limit)
            return -1;
        // Not noted as made by the call even when the walk made it, as a walk to one of its
        // folders leaves it: a file staged in it later looks at its place first.
        std::string entry;
        const int walked = fileSystem.OpenConfinedFolder(folderText, entry, create);
        if (walked < 0)
            return -1;
        parent = sCallFolders.opened.emplace(parentText, walked).first;
    }
    return fileSystem.OpenConfinedSubfolder(parent->second, parentText, folderText.substr(slash + 1), create, &made);
}

// Within a call, the folder of the confined place not kept yet, walked to (from its kept parent
// where that serves, else from the root without following links) and made where missing with
// create; kept for the call's later writes while it has room. The descriptor, kept set when the
// call keeps it (then the call's, not to be closed), or -1 with errno.
int WalkToCallFolder(const FileSystem& fileSystem, const std::string& place, const std::string& folderText,
                     std::string& name, bool create, bool& kept)
{
    kept = false;
    if (sCallFolders.opened.empty())
        sCallFolders.limit = CallFolderLimit();
    bool made = false;
    const std::string last = GetNameOf(place);
    int folder = IsPlaceName(last) && place.find('\0') == std::string::npos
                     ? OpenFromKeptParent(fileSystem, folderText, create, made)
                     : -1;
    if (folder >= 0)
    {
        name = last;
    }
    else
    {
        made = false;
        folder = fileSystem.OpenConfinedFolder(place, name, create, &made);
        if (folder < 0 && (errno == EMFILE || errno == ENFILE) && !sCallFolders.opened.empty())
        {
            sCallFolders.CloseOpened();
            folder = fileSystem.OpenConfinedFolder(place, name, create, &made);
        }
        if (sCallFolders.opened.empty())
            sCallFolders.limit = CallFolderLimit();
    }
    if (folder < 0 || sCallFolders.opened.size() >= sCallFolders.limit)
        return folder;
    sCallFolders.opened.emplace(folderText, folder);
    if (made)
        sCallFolders.made.insert(folderText);
    if (::fgetxattr(folder, "system.posix_acl_default", nullptr, 0) < 0 && errno == ENODATA)
        sCallFolders.umaskOnly.insert(folderText);
    kept = true;
    return folder;
}

// The folder of a resolved write place and the place's last entry: below the root walked down
// without following links (FileSystem::OpenConfinedFolder), elsewhere opened by its path.
// Within a call a folder below the root is walked once and its descriptor kept; each caller
// gets a duplicate of it to close. -1 with errno on failure.
int OpenPlaceFolder(const std::string& place, bool confined, std::string& name, bool create)
{
    if (confined)
    {
        if (const FileSystem* fileSystem = FileSystem::GetInstanceIfExists())
        {
            if (sDeferredFlushDepth == 0)
                return fileSystem->OpenConfinedFolder(place, name, create);
            const std::string folderText = GetFolderOf(place);
            const auto found = sCallFolders.opened.find(folderText);
            if (found != sCallFolders.opened.end())
            {
                name = GetNameOf(place);
                // The checks OpenConfinedFolder makes of the last entry.
                if (!IsPlaceName(name))
                {
                    errno = EPERM;
                    return -1;
                }
                const int copy = ::fcntl(found->second, F_DUPFD_CLOEXEC, 0);
                if (copy >= 0 || (errno != EMFILE && errno != ENFILE))
                    return copy;
                // Short of descriptors: the kept ones are given back and the folder walked to.
                sCallFolders.CloseOpened();
                return fileSystem->OpenConfinedFolder(place, name, create);
            }
            bool kept = false;
            const int folder = WalkToCallFolder(*fileSystem, place, folderText, name, create, kept);
            if (!kept)
                return folder;
            const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
            if (copy >= 0)
                return copy;
            // No descriptor for a copy: the folder is the caller's instead of kept.
            sCallFolders.opened.erase(folderText);
            sCallFolders.made.erase(folderText);
            sCallFolders.umaskOnly.erase(folderText);
            return folder;
        }
    }
    name = GetNameOf(place);
    const std::string folder = GetFolderOf(place);
    if (create)
    {
        try
        {
            Poco::File(folder).createDirectories();
        }
        catch (const Poco::Exception&)
        {
            errno = EACCES;
            return -1;
        }
    }
    int fd;
    do
        fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Closes fd keeping errno.
void CloseKeepingError(int fd)
{
    const int error = errno;
    ::close(fd);
    errno = error;
}

// The folder of a resolved write place for one system call on its last entry, as
// OpenPlaceFolder gives it, but a folder the call keeps is lent as it is rather than
// duplicated: owned tells whether the caller closes it. A lent descriptor is used at once,
// before anything that could give the call's kept folders back. -1 with errno on failure.
int BorrowPlaceFolder(const std::string& place, bool confined, std::string& name, bool& owned)
{
    owned = true;
    if (confined && sDeferredFlushDepth > 0 && FileSystem::GetInstanceIfExists() != nullptr)
    {
        const auto found = sCallFolders.opened.find(GetFolderOf(place));
        if (found != sCallFolders.opened.end())
        {
            name = GetNameOf(place);
            // The checks OpenConfinedFolder makes of the last entry.
            if (!IsPlaceName(name))
            {
                errno = EPERM;
                return -1;
            }
            owned = false;
            return found->second;
        }
    }
    return OpenPlaceFolder(place, confined, name, false);
}

// Closes a folder BorrowPlaceFolder gave when it is the caller's, errno kept.
void ReturnPlaceFolder(int folder, bool owned)
{
    if (owned)
        CloseKeepingError(folder);
}

// Renames from over the resolved place to: a confined place through its folder walked down
// without links, a from in the same folder renamed inside it. 0, or -1 with errno.
int RenameIntoPlace(const std::string& from, const std::string& to, bool confined)
{
    if (!confined)
        return ::rename(from.c_str(), to.c_str());
    std::string name;
    const int folder = OpenPlaceFolder(to, true, name, false);
    if (folder < 0)
        return -1;
    const int result = GetFolderOf(from) == GetFolderOf(to)
                           ? ::renameat(folder, GetNameOf(from).c_str(), folder, name.c_str())
                           : ::renameat(AT_FDCWD, from.c_str(), folder, name.c_str());
    CloseKeepingError(folder);
    return result;
}

// Makes a completed rename durable; a failure here does not undo the replacement.
void SyncFolder(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
    {
        ::fsync(fd);
        ::close(fd);
    }
}
} // namespace

int FileUtil::OpenBinaryWrite(const std::string& path, bool truncate)
{
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    if (truncate)
        flags |= O_TRUNC;
    int fd;
    do
        fd = ::open(path.c_str(), flags, 0666);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int FileUtil::OpenBinaryRead(const std::string& path)
{
    int fd;
    do
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int FileUtil::OpenBinaryReadNoWait(const std::string& path)
{
    // A regular file reads as it would without O_NONBLOCK.
    int fd;
    do
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    return fd;
}

std::vector<FileUtil::FolderEntry> FileUtil::ListFolder(const std::string& folder)
{
    std::vector<FolderEntry> entries;
    DIR* listing = ::opendir(folder.empty() ? "." : folder.c_str());
    // Raised as the iterator raises it, from the errno of this folder's opening: the iterator
    // would open the folder again from its path parsed, which takes a leading "~" for the home
    // folder.
    if (listing == nullptr)
        Poco::File::handleLastError(folder);
    while (const dirent* entry = ::readdir(listing))
    {
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        entries.push_back({name, entry->d_type});
    }
    ::closedir(listing);
    return entries;
}

namespace
{
// The path of an entry of folder, as Poco::DirectoryIterator forms it.
std::string EntryPath(const std::string& folder, const std::string& name)
{
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

// What a listed entry is to a count: a folder, one reached through a link (not entered), any
// other file, or nothing (a dangling link, an entry gone since the listing).
enum class Counted
{
    Folder,
    LinkedFolder,
    File,
    Nothing
};

Counted CountedAs(const std::string& path, unsigned char kind)
{
    if (kind == DT_DIR)
        return Counted::Folder;
    if (kind != DT_LNK && kind != DT_UNKNOWN)
        return Counted::File;
    struct stat info;
    if (::stat(path.c_str(), &info) != 0)
        return Counted::Nothing;
    if (!S_ISDIR(info.st_mode))
        return Counted::File;
    return kind == DT_LNK || (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) ? Counted::LinkedFolder
                                                                                         : Counted::Folder;
}

// The files at any depth below folder, and with countFolders its own folders (folders reached
// through links counted, not entered); with counts, the count of each folder's own entries plus
// the files of its subfolders goes into counts by path. The count so far on an error.
int CountBelow(const std::string& folder, bool countFolders, std::unordered_map<std::string, int>* counts)
{
    int files = 0;
    int folders = 0;
    try
    {
        for (const FileUtil::FolderEntry& entry : FileUtil::ListFolder(folder))
        {
            const std::string path = EntryPath(folder, entry.name);
            switch (CountedAs(path, entry.kind))
            {
            case Counted::Folder:
                ++folders;
                files += CountBelow(path, false, counts);
                break;
            case Counted::LinkedFolder:
                ++folders;
                break;
            case Counted::File:
                ++files;
                break;
            case Counted::Nothing:
                break;
            }
        }
    }
    catch (const Poco::Exception&)
    {
    }
    if (counts != nullptr)
        (*counts)[folder] = files + folders;
    return countFolders ? files + folders : files;
}
} // namespace

int FileUtil::CountFilesInPath(const Poco::Path& folder, bool countFolders)
{
    return CountBelow(folder.toString(), countFolders, nullptr);
}

void FileUtil::CountFilesPerFolder(const Poco::Path& folder, std::unordered_map<std::string, int>& counts)
{
    CountBelow(folder.toString(), true, &counts);
}

bool FileUtil::WriteAll(int fd, const void* data, size_t size)
{
    return WriteLoop(fd, data, size, -1);
}

bool FileUtil::WriteAllAt(int fd, const void* data, size_t size, int64_t offset)
{
    return offset >= 0 && WriteLoop(fd, data, size, offset);
}

int64_t FileUtil::ReadAll(int fd, void* data, size_t size)
{
    auto* bytes = static_cast<char*>(data);
    int64_t total = 0;
    while (size > 0)
    {
        const ssize_t got = ::read(fd, bytes, size);
        if (got < 0)
        {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (got == 0)
            break;
        bytes += got;
        size -= static_cast<size_t>(got);
        total += got;
    }
    return total;
}

bool FileUtil::ResolveLinks(const std::string& path, std::string& target)
{
    target = path;
    // As many links as the kernel follows in one lookup.
    for (int depth = 0; depth < 40; ++depth)
    {
        struct stat info;
        if (::lstat(target.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            return true;
        std::vector<char> buffer(static_cast<size_t>(info.st_size > 0 ? info.st_size : 255) + 1);
        const ssize_t length = ::readlink(target.c_str(), buffer.data(), buffer.size());
        if (length < 0 || static_cast<size_t>(length) >= buffer.size())
            return false;
        const std::string link(buffer.data(), static_cast<size_t>(length));
        target = !link.empty() && link[0] == '/' ? link : GetFolderOf(target) + "/" + link;
    }
    errno = ELOOP;
    return false;
}

namespace
{
// Remembers the real place of a folder text for the rest of the call (up to a bound): where
// it is found again, or the end of the map when no more are kept.
std::unordered_map<std::string, std::string>::iterator RememberResolvedFolder(const std::string& folderText,
                                                                            const std::string& real)
{
    if (sCallFolders.resolved.size() >= 4 * kMaxCallFolders)
        return sCallFolders.resolved.end();
    return sCallFolders.resolved.emplace(folderText, real).first;
}
} // namespace

bool FileUtil::ResolveWritePlace(const std::string& path, std::string& place, bool* confined)
{
    bool below = false;
    if (confined != nullptr)
        *confined = false;
    if (const FileSystem* fileSystem = FileSystem::GetInstanceIfExists())
    {
        // Within a call a relative path is remembered by the absolute one it gives (the working
        // folder is taken once per write, as the resolution would).
        std::string absolute;
        if (sDeferredFlushDepth > 0 && !path.empty() && path[0] != '/')
        {
            char buffer[PATH_MAX];
            if (::getcwd(buffer, sizeof(buffer)) != nullptr)
                absolute = std::string(buffer) + "/" + path;
        }
        const std::string& given = absolute.empty() ? path : absolute;
        // Within a call, a file in a folder already resolved below the root lies in that
        // folder's real place (any other name than "." and ".." of a folder at or below the
        // root is below it too). A text holding a NUL is not: the system calls end its names
        // there ("..\0" is ".." to them), so only the full resolution, which refuses it, sees it.
        const size_t slash = LastSlash(given);
        const bool plainName = !given.empty() && given[0] == '/' && given.find('\0') == std::string::npos &&
                               slash != std::string::npos &&
                               slash + 1 < given.size() && given.compare(slash + 1, std::string::npos, ".") != 0 &&
                               given.compare(slash + 1, std::string::npos, "..") != 0;
        const bool remembered = sDeferredFlushDepth > 0 && plainName;
        const std::string folderText = remembered ? given.substr(0, slash) : std::string();
        if (remembered)
        {
            auto found = sCallFolders.resolved.find(folderText);
            if (found == sCallFolders.resolved.end())
            {
                // A folder whose parent was looked up already lies in the parent's real place,
                // unless it is itself a link (then looked up in full): one look at it.
                const size_t parentSlash = folderText.find_last_of('/');
                const std::string entry = parentSlash != std::string::npos ? folderText.substr(parentSlash + 1)
                                                                           : std::string();
                const auto parent = !entry.empty() && entry != "." && entry != ".."
                                        ? sCallFolders.resolved.find(folderText.substr(0, parentSlash))
                                        : sCallFolders.resolved.end();
                struct stat info;
                if (parent != sCallFolders.resolved.end())
                {
                    const std::string real = parent->second + (parent->second == "/" ? "" : "/") + entry;
                    if (::lstat(real.c_str(), &info) == 0 ? S_ISDIR(info.st_mode) : errno == ENOENT)
                        found = RememberResolvedFolder(folderText, real);
                }
            }
            if (found != sCallFolders.resolved.end())
            {
                // Built whole before it replaces place (which may be path itself).
                const std::string& real = found->second;
                std::string joined;
                joined.reserve(real.size() + given.size() - slash);
                joined.append(real);
                if (real != "/")
                    joined += '/';
                joined.append(given, slash + 1, std::string::npos);
                place = std::move(joined);
                if (confined != nullptr)
                    *confined = true;
                return true;
            }
        }
        if (!fileSystem->GetConfinedWritePlace(given, place, below))
        {
            if (confined != nullptr)
                *confined = true;
            errno = EPERM;
            return false;
        }
        if (remembered && below)
        {
            const std::string real = GetFolderOf(place);
            RememberResolvedFolder(folderText, real);
            // Its parent too, for the folders beside it: looked up once, and kept only when it
            // lies below the root too and the folder lies in it (not when the folder is a link
            // leading elsewhere).
            const size_t parentSlash = folderText.find_last_of('/');
            std::string parentPlace;
            bool parentBelow = false;
            if (parentSlash != std::string::npos && parentSlash > 0 &&
                sCallFolders.resolved.count(folderText.substr(0, parentSlash)) == 0 &&
                fileSystem->GetConfinedWritePlace(folderText.substr(0, parentSlash) + "/x", parentPlace, parentBelow) &&
                parentBelow && GetFolderOf(parentPlace) == GetFolderOf(real))
                RememberResolvedFolder(folderText.substr(0, parentSlash), GetFolderOf(parentPlace));
        }
    }
    if (confined != nullptr)
        *confined = below;
    return below || ResolveLinks(path, place);
}

int FileUtil::OpenWritePlaceFolder(const std::string& path, std::string& name, bool create)
{
    std::string place;
    bool confined = false;
    if (!ResolveWritePlace(path, place, &confined))
        return -1;
    return OpenPlaceFolder(place, confined, name, create);
}

bool FileUtil::CreateWritePlaceFolders(const std::string& path)
{
    std::string name;
    const int folder = OpenWritePlaceFolder(path, name, true);
    if (folder < 0)
        return false;
    ::close(folder);
    return true;
}

bool FileUtil::RenameIntoWritePlace(const std::string& from, const std::string& to)
{
    std::string place;
    bool confined = false;
    return ResolveWritePlace(to, place, &confined) && RenameIntoPlace(from, place, confined) == 0;
}

bool FileUtil::RemoveAtWritePlace(const std::string& path)
{
    std::string place;
    bool confined = false;
    if (!ResolveWritePlace(path, place, &confined))
        return errno == ENOENT;
    std::string name;
    bool owned = true;
    const int folder = BorrowPlaceFolder(place, confined, name, owned);
    if (folder < 0)
        return errno == ENOENT;
    const bool ok = ::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT;
    ReturnPlaceFolder(folder, owned);
    return ok;
}

bool FileUtil::SetAsideForRemoval(const std::string& path, std::string& asidePath)
{
    asidePath.clear();
    std::string place;
    bool confined = false;
    if (!ResolveWritePlace(path, place, &confined))
        return false;
    std::string name;
    bool owned = true;
    const int folder = BorrowPlaceFolder(place, confined, name, owned);
    if (folder < 0)
        return errno == ENOENT;
    struct stat entry;
    if (::fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
    {
        const bool missing = errno == ENOENT;
        ReturnPlaceFolder(folder, owned);
        return missing;
    }
    if (S_ISDIR(entry.st_mode))
    {
        ReturnPlaceFolder(folder, owned);
        errno = EISDIR;
        return false;
    }
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        const std::string hidden = WorkFileName(name, ".del");
        if (::renameat2(folder, name.c_str(), folder, hidden.c_str(), RENAME_NOREPLACE) == 0)
        {
            ReturnPlaceFolder(folder, owned);
            asidePath = GetFolderOf(place) + "/" + hidden;
            return true;
        }
        if (errno != EEXIST && errno != EINTR)
            break;
    }
    ReturnPlaceFolder(folder, owned);
    return false;
}

bool FileUtil::IsSetAsideName(const std::string& name, std::string& original)
{
    // "." name "." pid "." counter ".del"
    const size_t size = name.size();
    if (size < 8 || name[0] != '.' || name.compare(size - 4, 4, ".del") != 0)
        return false;
    const size_t counterDot = name.rfind('.', size - 5);
    if (counterDot == std::string::npos || counterDot < 2)
        return false;
    const size_t pidDot = name.rfind('.', counterDot - 1);
    if (pidDot == std::string::npos || pidDot < 2)
        return false;
    const auto digits = [](const std::string& text) {
        return !text.empty() && text.size() < 19 && text.find_first_not_of("0123456789") == std::string::npos;
    };
    if (!digits(name.substr(counterDot + 1, size - 4 - counterDot - 1)) ||
        !digits(name.substr(pidDot + 1, counterDot - pidDot - 1)))
        return false;
    original = name.substr(1, pidDot - 1);
    return true;
}

bool FileUtil::SetModeAtWritePlace(const std::string& path, std::uint32_t mode)
{
    std::string name;
    const int folder = OpenWritePlaceFolder(path, name);
    if (folder < 0)
        return false;
    // The file in the folder is changed, never what a link there names: the mode is set on
    // the file opened without following its last entry.
    bool ok = ::fchmodat(folder, name.c_str(), static_cast<mode_t>(mode & 07777), AT_SYMLINK_NOFOLLOW) == 0;
    if (!ok && (errno == ENOTSUP || errno == EOPNOTSUPP))
    {
        // The C library refuses links this way (EOPNOTSUPP), or cannot set it without /proc.
        const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        ok = fd >= 0 && ::fchmod(fd, static_cast<mode_t>(mode & 07777)) == 0;
        if (fd >= 0)
            CloseKeepingError(fd);
    }
    CloseKeepingError(folder);
    return ok;
}

bool FileUtil::SetModificationTimeAtWritePlace(const std::string& path, std::int64_t seconds, long nanoseconds)
{
    std::string name;
    const int folder = OpenWritePlaceFolder(path, name);
    if (folder < 0)
        return false;
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = nanoseconds;
    const bool ok = ::utimensat(folder, name.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
    CloseKeepingError(folder);
    return ok;
}

namespace
{
// Whether the temporary file name in folder (IsWorkFileName, ".tmp") was left by a writer that
// is gone: the process its name holds is not alive, and no descriptor holds the lock its
// writer takes while writing (a writer of another process-id space or machine sharing the
// folder holds it). A process id that was used again keeps the file: never a live writer's.
bool IsLeftByGoneWriter(int folder, const char* name, long pid)
{
    if (pid <= 0 || pid == ProcessId() || pid > INT_MAX || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
        return false;
    const int fd = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info;
    const bool gone = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return gone;
}

// Removes the hidden temporary files in the folder that writers now gone left there (killed,
// or stopped by a file-size limit, before they removed or renamed them).
void RemoveTemporaryFilesOfGoneWriters(int folderFd)
{
    const int listFd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0)
        return;
    DIR* folder = ::fdopendir(listFd);
    if (folder == nullptr)
    {
        ::close(listFd);
        return;
    }
    const int savedErrno = errno;
    std::vector<std::string> gone;
    while (const struct dirent* entry = ::readdir(folder))
    {
        const std::size_t length = std::strlen(entry->d_name);
        if (entry->d_name[0] != '.' || length < 8 || std::strcmp(entry->d_name + length - 4, ".tmp") != 0)
            continue;
        long pid = 0;
        if (FileUtil::IsWorkFileName(entry->d_name, pid) && IsLeftByGoneWriter(folderFd, entry->d_name, pid))
            gone.emplace_back(entry->d_name);
    }
    ::closedir(folder);
    for (const std::string& name : gone)
        ::unlinkat(folderFd, name.c_str(), 0);
    errno = savedErrno;
}
} // namespace

int FileUtil::CreateTemporaryFileBeside(const std::string& requestedPath, std::string& temporaryPath)
{
    temporaryPath.clear();
    std::string path;
    bool confined = false;
    if (!ResolveWritePlace(requestedPath, path, &confined))
        return -1;
    // Below the root the file is made in the folder reached without following links: a folder
    // swapped for a link meanwhile refuses it.
    std::string name;
    const int folderFd = OpenPlaceFolder(path, confined, name, false);
    if (folderFd < 0)
        return -1;
    // The rename would replace a file its user may not write; refuse as opening it would. A
    // link left at a confined place is replaced, whatever it names.
    struct stat info;
    if (::fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(info.st_mode)
        && ::faccessat(folderFd, name.c_str(), W_OK, AT_EACCESS) != 0)
    {
        CloseKeepingError(folderFd);
        return -1;
    }
    // A call's deferred writes leave their folders to the call's owner (a library removes what
    // its calls staged itself, and finishes the renames a journal names).
    if (!IsFlushDeferred())
        RemoveTemporaryFilesOfGoneWriters(folderFd);
    const std::string folder = GetFolderOf(path);
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        const std::string temporaryName = WorkFileName(name, ".tmp");
        const int fd =
            ::openat(folderFd, temporaryName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0)
        {
            // Held until the descriptor closes: the file is not one a gone writer left, even
            // to a process that cannot tell this one alive by its id.
            ::flock(fd, LOCK_EX | LOCK_NB);
            ::close(folderFd);
            temporaryPath = folder + "/" + temporaryName;
            return fd;
        }
        if (errno != EEXIST && errno != EINTR)
            break;
    }
    CloseKeepingError(folderFd);
    return -1;
}

namespace
{
// A rename held back until the owner of the deferral commits it: a written temporary file
// (removed if never committed) or a file moved within one file system (left where it is).
struct PendingRename
{
    std::string from;
    std::string to;
    bool temporary;
    // to lies below the root: the rename walks down to its folder without following links.
    bool confined = false;
};
thread_local std::vector<PendingRename> sPendingRenames;
// What runs when the pending renames are kept, and what runs when the committed ones are.
thread_local std::vector<std::function<void()>> sPendingKeptActions;
thread_local std::vector<std::function<void()>> sDoneKeptActions;
// The newest pending source of each destination (an import looks up every file it places).
thread_local std::unordered_map<std::string, std::string> sNewestPending;
// Sources of moves that were copied (another file system, a link): removed only once the
// call's copies are in place after its commit.
// A file to remove after the publish: the folder the walk took it from, its name there, its
// path (to report), its own device and inode, and the place of the stored file it is another
// name of (empty for a source whose bytes were copied).
struct PendingRemoval
{
    std::shared_ptr<const FileUtil::WalkedFolder> folder;
    std::string name;
    std::string path;
    std::uint64_t device;
    std::uint64_t inode;
    std::string storedPlace;
};
thread_local std::vector<PendingRemoval> sPendingRemovals;

void AddPendingRename(PendingRename rename)
{
    sNewestPending[rename.to] = rename.from;
    sPendingRenames.push_back(std::move(rename));
}

void CallFolders::CloseOpened()
{
    // The call's staged writes on the file workers go through these descriptors.
    WaitForBackgroundWrites();
    std::unordered_set<std::string> staging;
    for (const PendingRename& rename : sPendingRenames)
        if (rename.temporary && rename.confined && GetFolderOf(rename.from) == GetFolderOf(rename.to))
            staging.insert(GetFolderOf(rename.to));
    // The others first: the descriptors they give back serve the walks below. A folder holding
    // staged files that the walk no longer leads to (or that cannot be walked to) is set aside.
    std::vector<std::pair<std::string, int>> holding;
    for (const auto& entry : opened)
    {
        if (staging.count(entry.first) != 0)
            holding.emplace_back(entry);
        else
            ::close(entry.second);
    }
    opened.clear();
    made.clear();
    umaskOnly.clear();
    resolved.clear();
    for (const auto& entry : holding)
    {
        bool inPlace = WalkLeadsToKeptFolder(entry.first, entry.second);
        if (!inPlace && (errno == EMFILE || errno == ENFILE))
        {
            // No descriptor left to walk with: the kernel's name of the kept folder (read
            // without one) tells whether it is still where it was kept for.
            char link[64];
            std::snprintf(link, sizeof(link), "/proc/self/fd/%d", entry.second);
            char buffer[PATH_MAX];
            const ssize_t length = ::readlink(link, buffer, sizeof(buffer) - 1);
            inPlace = length > 0 && std::string(buffer, static_cast<std::size_t>(length)) == entry.first;
        }
        if (inPlace)
            ::close(entry.second);
        else
            moved.push_back(entry);
    }
}

std::vector<PendingRename> TakePendingRenames()
{
    std::vector<PendingRename> pending;
    pending.swap(sPendingRenames);
    sNewestPending.clear();
    sCallFolders.made.clear();
    return pending;
}

void RunKeptActions(std::vector<std::function<void()>> actions)
{
    for (const std::function<void()>& action : actions)
    {
        try
        {
            action();
        }
        catch (...)
        {
            // The renames stay kept; one action failing does not stop the others.
        }
    }
}
// Staged files written on the file workers (StageNewFileInBackground). Each is the new file of
// a place no file holds yet, in a folder the call keeps open: the calling thread names it and
// adds its rename at once, in order with the call's other renames, and a worker creates and
// writes it through the kept descriptor. Everything that looks at the call's staged files or
// renames, or closes a kept folder, first waits for them (WaitForBackgroundWrites).
struct BackgroundWrite
{
    int folder = -1; // kept by the call until its writes have ended
    std::string temporaryName;
    std::string bytes;
    mode_t mode = 0;       // the mode it is created with
    bool setMode = true;   // else the mode it is created with, less the umask, serves
    std::size_t renameIndex = 0; // its rename in sPendingRenames
    int error = 0;
};

// The staged writes of one thread's call on the workers, and those that failed there. They go
// to the workers in batches (a worker woken per file would cost the calling thread about as
// much as the write; each wake may also hand the woken worker the calling thread's processor,
// so batches of 32 small files rather than 8 cut its switches by about a third).
struct BackgroundWrites
{
    std::mutex mutex;
    // Room for every write posted since the last wait, made by the calling thread before it
    // posts: a task never allocates to keep a write that failed.
    std::vector<std::unique_ptr<BackgroundWrite>> failed;
    // Calling thread only: the writes not posted yet, and those posted since the last wait.
    std::vector<std::unique_ptr<BackgroundWrite>> batch;
    std::size_t batchBytes = 0;
    std::size_t posted = 0;
    // Calling thread only: the files posted since the last early flush was started.
    std::size_t sinceEarlyFlush = 0;
    FileWorkGroup group;
    ~BackgroundWrites() { group.Wait(); }
};
thread_local std::unique_ptr<BackgroundWrites> sBackgroundWrites;
// The first staged write of the call that failed, also when done again on the calling thread:
// its place and errno. Its rename stays pending with no staged file, so the call's renames
// cannot run (CanRunPendingRenames) until the deferral ends.
thread_local std::string sBackgroundFailedPlace;
thread_local int sBackgroundError = 0;

// A file larger than this is written by the calling thread; the files on their way to the
// workers hold at most kBackgroundBytes.
constexpr std::size_t kBackgroundFileBytes = 1 << 20;
constexpr std::size_t kBackgroundBytes = 16 << 20;
// A staged file of at least this size starts its writeback once written.
constexpr std::size_t kWritebackHintBytes = 128 << 10;
// Each time a call has handed this many more files to the workers, a flush of their file system
// starts on a worker (PostBackgroundBatch).
constexpr std::size_t kFilesPerEarlyFlush = 1024;

// Creates and writes the staged file of write in its folder; errno in write.error and nothing
// left on failure. Any thread.
void WriteStagedFile(BackgroundWrite& write)
{
    int fd;
    do
        fd = ::openat(write.folder, write.temporaryName.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, write.mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
    {
        write.error = errno;
        return;
    }
    errno = 0;
    bool ok = WriteLoop(fd, write.bytes.data(), write.bytes.size(), -1) &&
              (!write.setMode || ::fchmod(fd, write.mode) == 0);
    int error = errno;
    // A large file's data starts on its way to the disk at once, so the call's one flush before
    // its commit has less left to wait for. Only a hint: its result changes nothing. A small
    // file's would be a disk request of its own (thousands of them for a tree of small files,
    // each costing the system more than the write); the flush sends those together.
    if (ok && write.bytes.size() >= kWritebackHintBytes)
        ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    if (::close(fd) != 0 && ok)
    {
        ok = false;
        error = errno;
    }
    if (ok)
        return;
    write.error = error != 0 ? error : EIO;
    ::unlinkat(write.folder, write.temporaryName.c_str(), 0);
}

constexpr std::size_t kBackgroundBatch = 32;

// Hands the batch of writes to a worker. Calling thread.
void PostBackgroundBatch(BackgroundWrites& writes)
{
    if (writes.batch.empty())
        return;
    // The task and the room for its failures are made before the batch goes to it: memory
    // running out meanwhile leaves the batch with the call, posted again at its next wait.
    {
        const std::size_t room = writes.posted + writes.batch.size();
        std::lock_guard<std::mutex> lock(writes.mutex);
        if (writes.failed.capacity() < room)
            writes.failed.reserve(std::max(room, 2 * writes.failed.capacity()));
    }
    const std::size_t bytes = writes.batchBytes;
    auto batch = std::make_shared<std::vector<std::unique_ptr<BackgroundWrite>>>();
    BackgroundWrites* owner = &writes;
    std::function<void()> task = [owner, batch, bytes] {
        for (std::unique_ptr<BackgroundWrite>& write : *batch)
        {
            WriteStagedFile(*write);
            if (write->error == 0)
                continue;
            std::lock_guard<std::mutex> lock(owner->mutex);
            owner->failed.push_back(std::move(write)); // within the room made before the post
        }
        // The last the task touches of its owner: the calling thread may end the call then.
        owner->group.Done(bytes);
    };
    batch->swap(writes.batch);
    writes.batchBytes = 0;
    writes.posted += batch->size();
    const int folder = batch->back()->folder;
    writes.group.Post(std::move(task), bytes);
    // Many small files: a flush started now puts those written so far on their way to the disk
    // while the call goes on, one flush for them all (a writeback hint per file would cost more
    // than its write), so that the flush before the commit has less left to wait for. Only a
    // head start: its result counts for nothing, the flush before the commit is the one that
    // tells. It goes through a folder the call keeps open until the group has ended.
    writes.sinceEarlyFlush += batch->size();
    if (writes.sinceEarlyFlush >= kFilesPerEarlyFlush)
    {
        writes.sinceEarlyFlush = 0;
        try
        {
            writes.group.Post([owner, folder] {
                ::syncfs(folder);
                owner->group.Done();
            });
        }
        catch (const std::bad_alloc&)
        {
        }
    }
}

// Waits for this thread's staged writes on the workers. With retry, each that failed there is
// done again here; one that fails again is noted (sBackgroundError). Without, the failed ones
// are dropped as they are: their renames stay pending with no staged file.
void WaitForBackgroundWrites(bool retry)
{
    BackgroundWrites* writes = sBackgroundWrites.get();
    if (writes == nullptr || (writes->posted == 0 && writes->batch.empty()))
        return;
    PostBackgroundBatch(*writes);
    writes->group.Wait();
    writes->posted = 0;
    std::vector<std::unique_ptr<BackgroundWrite>> failed;
    {
        std::lock_guard<std::mutex> lock(writes->mutex);
        failed.swap(writes->failed);
    }
    if (!retry)
        return;
    // Done again here, once, under a new name: a worker short of descriptors, say, fails where
    // the calling thread, the workers' files closed, does not. The folder is reached as the
    // calling thread's own writes reach it: when no descriptor is left even here, the folders
    // the call keeps are given back and the folder walked to again.
    std::sort(failed.begin(), failed.end(),
              [](const auto& a, const auto& b) { return a->renameIndex < b->renameIndex; });
    for (const std::unique_ptr<BackgroundWrite>& write : failed)
    {
        PendingRename& rename = sPendingRenames[write->renameIndex];
        write->temporaryName = WorkFileName(GetNameOf(rename.to), ".tmp");
        write->error = 0;
        std::string name;
        const int folder = OpenPlaceFolder(rename.to, true, name, false);
        if (folder < 0)
        {
            write->error = errno != 0 ? errno : EIO;
        }
        else
        {
            write->folder = folder;
            WriteStagedFile(*write);
            ::close(folder);
        }
        if (write->error == 0)
        {
            const std::string from = GetFolderOf(rename.to) + "/" + write->temporaryName;
            auto newest = sNewestPending.find(rename.to);
            if (newest != sNewestPending.end() && newest->second == rename.from)
                newest->second = from;
            rename.from = from;
            continue;
        }
        if (sBackgroundError == 0)
        {
            sBackgroundError = write->error;
            sBackgroundFailedPlace = rename.to;
        }
    }
}

// The process's umask, read from /proc/self/status once a call (umask() itself would change it
// while other threads create files); 0777, so that every mode is set explicitly, when it cannot
// be read. A umask changed during the call is not seen: set it between calls.
mode_t CallUmask()
{
    if (sCallFolders.umask < 0)
    {
        mode_t mask = 0777;
        if (FILE* status = std::fopen("/proc/self/status", "re"))
        {
            char line[256];
            while (std::fgets(line, sizeof(line), status) != nullptr)
            {
                unsigned int value = 0;
                if (std::sscanf(line, "Umask: %o", &value) == 1)
                {
                    mask = static_cast<mode_t>(value & 0777);
                    break;
                }
            }
            std::fclose(status);
        }
        sCallFolders.umask = static_cast<int>(mask);
    }
    return static_cast<mode_t>(sCallFolders.umask);
}

// The folder descriptor the call keeps for folderText, or -1. Not a copy: valid until the
// call's kept folders are closed or set aside.
int KeptCallFolder(const std::string& folderText)
{
    if (sDeferredFlushDepth == 0)
        return -1;
    const auto found = sCallFolders.opened.find(folderText);
    return found != sCallFolders.opened.end() ? found->second : -1;
}
} // namespace

namespace
{
// StageNewFileInBackground; with mayReplace, a regular file at the place that the user may
// write is replaced too, the new file given its permission bits as ReplaceFile gives them.
bool StageInBackground(const std::string& requestedPath, const char* data, std::size_t size, std::uint32_t mode,
                       bool mayReplace)
{
    if (sDeferredFlushDepth == 0 || FileWorkers::GetCount() == 0 || size > kBackgroundFileBytes)
        return false;
    std::string place;
    bool confined = false;
    if (!FileUtil::ResolveWritePlace(requestedPath, place, &confined) || !confined)
        return false;
    const std::string folderText = GetFolderOf(place);
    const std::string name = GetNameOf(place);
    if (name.empty() || name == "." || name == ".." || sNewestPending.count(place) != 0)
        return false;
    int folder = KeptCallFolder(folderText);
    if (folder < 0)
    {
        // The call's first write into the folder: walked to (made where missing) and kept, as
        // the calling thread's own write would. A folder the call may not keep open more is
        // written the calling thread's way.
        const FileSystem* fileSystem = FileSystem::GetInstanceIfExists();
        std::string walkedName;
        bool kept = false;
        folder = fileSystem != nullptr ? WalkToCallFolder(*fileSystem, place, folderText, walkedName, true, kept) : -1;
        if (folder >= 0 && !kept)
            ::close(folder);
        if (!kept)
            return false;
    }
    // Only a place that holds nothing, or with mayReplace a regular file the user may write:
    // anything else (a link, a folder, a file the user may not write, one that cannot be
    // looked at) is written the calling thread's way, which refuses it with its cause. In a
    // folder the call made, a place without a pending rename holds nothing of the call's.
    struct stat existing = {};
    bool replaces = false;
    if (sCallFolders.made.count(folderText) == 0)
    {
        if (::fstatat(folder, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
        {
            if (!mayReplace || !S_ISREG(existing.st_mode) ||
                ::faccessat(folder, name.c_str(), W_OK, AT_EACCESS) != 0)
                return false;
            replaces = true;
        }
        else if (errno != ENOENT)
            return false;
    }
    if (!sBackgroundWrites)
        sBackgroundWrites = std::make_unique<BackgroundWrites>();
    BackgroundWrites& writes = *sBackgroundWrites;
    auto write = std::make_unique<BackgroundWrite>();
    write->folder = folder;
    write->temporaryName = WorkFileName(name, ".tmp");
    write->bytes.assign(data, size);
    // The create mode gives the file its bits where the umask takes none of them and no default
    // ACL of the folder decides them instead: no fchmod for each file then.
    // A replaced file's bits are given to its replacement (ReplaceFile's fchmod), whatever the
    // umask takes.
    write->mode = replaces ? static_cast<mode_t>(existing.st_mode & 07777)
                  : mode == FileUtil::kNewFileMode ? mode_t(0666)
                                                   : static_cast<mode_t>(mode & 0777);
    write->setMode = replaces || (mode != FileUtil::kNewFileMode &&
                                  ((write->mode & CallUmask()) != 0 || sCallFolders.umaskOnly.count(folderText) == 0));
    write->renameIndex = sPendingRenames.size();
    std::string from;
    from.reserve(folderText.size() + 1 + write->temporaryName.size());
    from.append(folderText).append(1, '/').append(write->temporaryName);
    AddPendingRename({std::move(from), std::move(place), true, true});
    writes.batch.push_back(std::move(write));
    writes.batchBytes += size;
    if (writes.batch.size() >= kBackgroundBatch || writes.batchBytes >= kBackgroundFileBytes)
    {
        writes.group.WaitUntilAtMost(kBackgroundBytes);
        PostBackgroundBatch(writes);
        // A write that failed on a worker keeps its bytes until it is done again: done now, so
        // that a disk refusing every write does not leave each file's bytes held until the call
        // next looks at its renames.
        bool failed;
        {
            std::lock_guard<std::mutex> lock(writes.mutex);
            failed = !writes.failed.empty();
        }
        if (failed)
            WaitForBackgroundWrites();
    }
    return true;
}
} // namespace

bool FileUtil::StageNewFileInBackground(const std::string& requestedPath, const char* data, std::size_t size,
                                        std::uint32_t mode)
{
    return StageInBackground(requestedPath, data, size, mode, false);
}

bool FileUtil::StageReplacementInBackground(const std::string& path, const char* data, std::size_t size)
{
    return StageInBackground(path, data, size, kNewFileMode, true);
}

bool FileUtil::TakeBackgroundWriteFailure(std::string& failedPath, int& error)
{
    WaitForBackgroundWrites();
    if (sBackgroundError == 0)
        return false;
    failedPath = sBackgroundFailedPlace;
    error = sBackgroundError;
    return true;
}

FileUtil::ScopedDeferredFlush::ScopedDeferredFlush()
{
    ++sDeferredFlushDepth;
}

FileUtil::ScopedDeferredFlush::~ScopedDeferredFlush()
{
    if (--sDeferredFlushDepth == 0)
    {
        DiscardPendingRenames();
        FinishPendingRenames(false);
        sCallFolders.Clear();
        sBackgroundError = 0;
        sBackgroundFailedPlace.clear();
    }
}

FileUtil::ScopedImmediateFlush::ScopedImmediateFlush() : mDepth(sDeferredFlushDepth)
{
    sDeferredFlushDepth = 0;
}

FileUtil::ScopedImmediateFlush::~ScopedImmediateFlush()
{
    sDeferredFlushDepth = mDepth;
}

bool FileUtil::IsFlushDeferred()
{
    return sDeferredFlushDepth > 0;
}

bool FileUtil::DeferLinkedRename(const std::string& source, const std::string& requestedPath, std::uint64_t device,
                                 std::uint64_t inode)
{
    struct stat sourceInfo;
    if (::lstat(source.c_str(), &sourceInfo) != 0 || !S_ISREG(sourceInfo.st_mode))
        return false;
    if ((device != 0 || inode != 0) &&
        (static_cast<std::uint64_t>(sourceInfo.st_dev) != device || static_cast<std::uint64_t>(sourceInfo.st_ino) != inode))
    {
        errno = EXDEV;
        return false;
    }
    std::string path;
    bool confined = false;
    if (!ResolveWritePlace(requestedPath, path, &confined))
        return false;
    std::string name;
    const int folderFd = OpenPlaceFolder(path, confined, name, false);
    if (folderFd < 0)
        return false;
    // A folder there would refuse the rename once the call has committed.
    struct stat existing;
    if (::fstatat(folderFd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(existing.st_mode))
    {
        ::close(folderFd);
        errno = EISDIR;
        return false;
    }
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        const std::string temporaryName = WorkFileName(name, ".tmp");
        // A link is never followed: a source swapped meanwhile is seen below and the name dropped.
        if (::linkat(AT_FDCWD, source.c_str(), folderFd, temporaryName.c_str(), 0) != 0)
        {
            if (errno == EEXIST || errno == EINTR)
                continue;
            break;
        }
        struct stat linked;
        if (::fstatat(folderFd, temporaryName.c_str(), &linked, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(linked.st_mode) || linked.st_dev != sourceInfo.st_dev || linked.st_ino != sourceInfo.st_ino)
        {
            ::unlinkat(folderFd, temporaryName.c_str(), 0);
            break;
        }
        ::close(folderFd);
        AddPendingRename({GetFolderOf(path) + "/" + temporaryName, path, true, confined});
        return true;
    }
    CloseKeepingError(folderFd);
    return false;
}

bool FileUtil::DeferRename(const std::string& from, const std::string& to)
{
    std::string place;
    bool confined = false;
    if (!ResolveWritePlace(to, place, &confined))
        return false;
    AddPendingRename({from, place, false, confined});
    return true;
}

std::string FileUtil::GetPendingPath(const std::string& path)
{
    std::string resolved;
    if (sNewestPending.empty() || !ResolveWritePlace(path, resolved) || sNewestPending.count(resolved) == 0)
        return path;
    // The staged file is whole, and named as it stays, once the call's staged writes are done.
    WaitForBackgroundWrites();
    const auto found = sNewestPending.find(resolved);
    return found == sNewestPending.end() ? path : found->second;
}

namespace
{
// A rename done by CommitPendingRenames and not yet finished: the file it replaced, kept
// under a second name (a hard link) until FinishPendingRenames keeps or restores it.
struct DoneRename
{
    PendingRename rename;
    std::string previous;
    // A file was replaced without a second name (a file system without hard links): this
    // rename cannot be taken back and stays.
    bool unrestorable = false;
};
thread_local std::vector<DoneRename> sDoneRenames;

// Undoes the done renames, newest first: each replaced file comes back, a new one goes (a moved
// file back to its source).
void RestoreDoneRenames()
{
    std::vector<DoneRename> done;
    done.swap(sDoneRenames);
    for (auto it = done.rbegin(); it != done.rend(); ++it)
    {
        const PendingRename& rename = it->rename;
        if (it->unrestorable)
            continue;
        // In the place's folder, reached below the root without following links.
        std::string name;
        const int folder = OpenPlaceFolder(rename.to, rename.confined, name, false);
        if (folder < 0)
            continue;
        if (!rename.temporary)
            ::renameat(folder, name.c_str(), AT_FDCWD, rename.from.c_str());
        else if (it->previous.empty())
            ::unlinkat(folder, name.c_str(), 0);
        if (!it->previous.empty())
            ::renameat(folder, GetNameOf(it->previous).c_str(), folder, name.c_str());
        ::close(folder);
    }
}
} // namespace

bool FileUtil::CommitPendingRenames()
{
    WaitForBackgroundWrites();
    DropMovedCallFolders();
    const std::vector<PendingRename> pending = TakePendingRenames();
    std::vector<std::function<void()>> actions;
    actions.swap(sPendingKeptActions);
    bool ok = true;
    for (const PendingRename& rename : pending)
    {
        if (!ok)
        {
            if (rename.temporary)
                ::unlink(rename.from.c_str());
            continue;
        }
        DoneRename done{rename, std::string()};
        struct stat existing;
        std::string name;
        // Below the root the folder is reached without following links.
        const int folder = OpenPlaceFolder(rename.to, rename.confined, name, false);
        if (folder >= 0 && ::fstatat(folder, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
        {
            // Kept under a second name, the replaced file can come back. A folder is never
            // replaced (the rename below refuses it).
            const std::string previousName = WorkFileName(name, ".old");
            done.previous = GetFolderOf(rename.to) + "/" + previousName;
            if (::linkat(folder, name.c_str(), folder, previousName.c_str(), 0) != 0)
            {
                done.previous.clear();
                done.unrestorable = !S_ISDIR(existing.st_mode);
            }
        }
        const bool renamed =
            folder >= 0 && (GetFolderOf(rename.from) == GetFolderOf(rename.to)
                                ? ::renameat(folder, GetNameOf(rename.from).c_str(), folder, name.c_str())
                                : ::renameat(AT_FDCWD, rename.from.c_str(), folder, name.c_str())) == 0;
        if (folder >= 0)
            ::close(folder);
        if (renamed)
        {
            sDoneRenames.push_back(std::move(done));
            continue;
        }
        if (!done.previous.empty())
            ::unlink(done.previous.c_str());
        if (rename.temporary)
            ::unlink(rename.from.c_str());
        ok = false;
    }
    if (!ok)
    {
        RestoreDoneRenames();
        sDoneKeptActions.clear();
        return false;
    }
    for (std::function<void()>& action : actions)
        sDoneKeptActions.push_back(std::move(action));
    return true;
}

void FileUtil::FinishPendingRenames(bool keep)
{
    std::vector<std::function<void()>> actions;
    actions.swap(sDoneKeptActions);
    if (!keep)
    {
        RestoreDoneRenames();
        return;
    }
    std::vector<DoneRename> done;
    done.swap(sDoneRenames);
    for (const DoneRename& rename : done)
    {
        if (!rename.previous.empty())
            ::unlink(rename.previous.c_str());
    }
    RunKeptActions(std::move(actions));
}

void FileUtil::RunWhenRenamesKept(std::function<void()> action)
{
    if (IsFlushDeferred())
        sPendingKeptActions.push_back(std::move(action));
    else
        RunKeptActions({std::move(action)});
}

std::size_t FileUtil::CountPendingRenames()
{
    return sPendingRenames.size();
}

void FileUtil::ForEachPendingRename(
    const std::function<void(const std::string& from, const std::string& to, bool temporary)>& visit)
{
    WaitForBackgroundWrites();
    for (const PendingRename& rename : sPendingRenames)
        visit(rename.from, rename.to, rename.temporary);
}

namespace
{
// Renames of a call grouped by the kept folder they happen in: each rename's index in the
// call's order, a group per folder.
struct RenamesByFolder
{
    std::vector<std::vector<std::size_t>> renames;
    std::vector<int> descriptors;
};

// Groups the renames by folder when every one is of a file staged beside its place in a kept
// folder and there are enough of them to pay for sharing out; false, nothing grouped, when not.
bool GroupByKeptFolder(const std::vector<PendingRename>& pending, RenamesByFolder& folders)
{
    if (FileWorkers::GetCount() == 0 || pending.size() < 64)
        return false;
    std::unordered_map<int, std::size_t> groupOfFolder;
    for (std::size_t i = 0; i < pending.size(); ++i)
    {
        const PendingRename& rename = pending[i];
        const std::string folderText = GetFolderOf(rename.to);
        const int folder = KeptCallFolder(folderText);
        if (!rename.confined || folder < 0 || GetFolderOf(rename.from) != folderText)
            return false;
        const auto [entry, added] = groupOfFolder.emplace(folder, folders.renames.size());
        if (added)
        {
            folders.renames.emplace_back();
            folders.descriptors.push_back(folder);
        }
        folders.renames[entry->second].push_back(i);
    }
    return true;
}

// A rename that cannot run or failed: its index in the call's order and its errno.
struct Failure
{
    std::size_t index;
    int error;
};

// Runs folderWork(group, report) for every group of renames, the folders taken one at a time
// by the file workers and this thread, whichever is free; the work calls report(rename index,
// 0 or errno) for the renames of its group, and work that finds no memory fails the group's
// first rename with ENOMEM (a task must not throw). meanwhile, when given, runs on this thread
// before it takes folders, while the workers already do. The failure earliest in the call's
// order, or none.
template <typename FolderWork>
std::optional<Failure> RunPerFolder(const RenamesByFolder& folders, const FolderWork& folderWork,
                                    const std::function<void()>& meanwhile = nullptr)
{
    const std::size_t shares = static_cast<std::size_t>(FileWorkers::GetCount()) + 1;
    std::vector<std::optional<Failure>> failures(shares);
    std::atomic<std::size_t> next{0};
    const auto runShare = [&](std::size_t share) {
        std::optional<Failure>& failure = failures[share];
        const auto report = [&failure](std::size_t i, int error) {
            if (error != 0 && (!failure || i < failure->index))
                failure = Failure{i, error};
        };
        for (std::size_t f = next.fetch_add(1, std::memory_order_relaxed); f < folders.renames.size();
             f = next.fetch_add(1, std::memory_order_relaxed))
        {
            try
            {
                folderWork(f, report);
            }
            catch (const std::bad_alloc&)
            {
                report(folders.renames[f].front(), ENOMEM);
            }
        }
    };
    {
        FileWorkGroup group;
        for (std::size_t share = 1; share < shares; ++share)
        {
            std::function<void()> task;
            try
            {
                task = [&, share] {
                    runShare(share);
                    group.Done();
                };
            }
            catch (const std::bad_alloc&)
            {
                // No memory for the task: this thread and the tasks posted take its folders.
                break;
            }
            group.Post(std::move(task));
        }
        if (meanwhile)
            meanwhile();
        runShare(0);
    }
    std::optional<Failure> first;
    for (const std::optional<Failure>& failure : failures)
        if (failure && (!first || failure->index < first->index))
            first = failure;
    return first;
}

// Runs work(rename index, folder descriptor) for every grouped rename, the renames of one
// folder in order on one thread (see RunPerFolder); work returns 0 or the rename's errno, and a
// rename whose work finds no memory fails with ENOMEM.
template <typename Work>
std::optional<Failure> RunByFolder(const RenamesByFolder& folders, const Work& work,
                                   const std::function<void()>& meanwhile = nullptr)
{
    const auto folderWork = [&](std::size_t f, const auto& report) {
        for (const std::size_t i : folders.renames[f])
        {
            int error;
            try
            {
                error = work(i, folders.descriptors[f]);
            }
            catch (const std::bad_alloc&)
            {
                error = ENOMEM;
            }
            report(i, error);
        }
    };
    return RunPerFolder(folders, folderWork, meanwhile);
}

// Whether the file staged beside its place in the folder is still there and the place holds
// no folder: then its rename can run.
bool CanRunRenameIn(int folder, const PendingRename& rename)
{
    struct stat info;
    const std::string name = GetNameOf(rename.to);
    return ::fstatat(folder, GetNameOf(rename.from).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           !(::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode));
}

// What CanRunRenameIn tells of each of the renames (indexes into pending) of files staged beside
// their places in the folder, from one listing of the folder instead of two looks per file:
// report(index, 0 or ENOENT) for each, in order. A folder the call made holds only what the
// call put there, so its listing costs no more than the looks it replaces. False, nothing
// reported, when the folder cannot be listed (the caller then looks at each file).
template <typename Report>
bool CanRunRenamesInListedFolder(int folder, const std::vector<PendingRename>& pending,
                                 const std::vector<std::size_t>& renames, const Report& report)
{
    // Its own descriptor of the kept folder (a listing moves the descriptor's offset), opened
    // through the kept one: the same folder wherever it is.
    int fd;
    do
        fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr)
    {
        ::close(fd);
        return false;
    }
    struct Closer
    {
        DIR* listing;
        ~Closer() { ::closedir(listing); }
    } closer{listing};
    std::vector<char> runs;
    try
    {
        // The names the renames look for: bit 1 listed, bit 2 a folder (a link to one is no
        // folder, as a look that does not follow links finds).
        constexpr unsigned char kListed = 1;
        constexpr unsigned char kFolder = 2;
        std::unordered_map<std::string, unsigned char> names;
        names.reserve(2 * renames.size());
        for (const std::size_t i : renames)
        {
            names.emplace(GetNameOf(pending[i].from), 0);
            names.emplace(GetNameOf(pending[i].to), 0);
        }
        std::string name;
        for (;;)
        {
            errno = 0;
            const dirent* entry = ::readdir(listing);
            if (entry == nullptr)
            {
                if (errno != 0)
                    return false;
                break;
            }
            name.assign(entry->d_name);
            const auto found = names.find(name);
            if (found == names.end())
                continue;
            found->second |= kListed;
            struct stat info;
            if (entry->d_type == DT_DIR ||
                (entry->d_type == DT_UNKNOWN && ::fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISDIR(info.st_mode)))
                found->second |= kFolder;
        }
        runs.reserve(renames.size());
        for (const std::size_t i : renames)
        {
            const std::string to = GetNameOf(pending[i].to);
            runs.push_back(IsPlaceName(to) && (names.at(GetNameOf(pending[i].from)) & kListed) != 0 &&
                           (names.at(to) & kFolder) == 0);
        }
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    for (std::size_t k = 0; k < renames.size(); ++k)
        report(renames[k], runs[k] ? 0 : ENOENT);
    return true;
}

// Runs the renames of many files staged beside their places in kept folders on the file
// workers and this thread (see RunByFolder). The places of two folders never meet, so only the
// order within a folder matters (a place renamed into twice keeps the newer file). False,
// nothing done, when the renames do not all qualify or are too few to pay; else true, with
// the first failing rename's place and errno (0 when none failed). meanwhile runs on this
// thread while the workers rename.
bool PublishOnWorkers(const std::vector<PendingRename>& pending, std::string& failedPath, int& error,
                      const std::function<void()>& meanwhile)
{
    error = 0;
    RenamesByFolder folders;
    if (!GroupByKeptFolder(pending, folders))
        return false;
    const auto renameInFolder = [&](std::size_t i, int folder) {
        const PendingRename& rename = pending[i];
        const std::string to = GetNameOf(rename.to);
        if (!IsPlaceName(to))
            return EPERM;
        return ::renameat(folder, GetNameOf(rename.from).c_str(), folder, to.c_str()) == 0 ? 0 : errno;
    };
    const std::optional<Failure> failure = RunByFolder(folders, renameInFolder, meanwhile);
    if (failure)
    {
        error = failure->error;
        failedPath = pending[failure->index].to;
    }
    return true;
}
} // namespace

bool FileUtil::CanRunPendingRenames(std::string& failedPath)
{
    WaitForBackgroundWrites();
    if (sBackgroundError != 0)
    {
        failedPath = sBackgroundFailedPlace;
        return false;
    }
    DropMovedCallFolders();
    // Many files staged in kept folders are looked at on the file workers too.
    // (The list is this thread's own: the workers are handed it, not their thread's.)
    const std::vector<PendingRename>& pending = sPendingRenames;
    RenamesByFolder folders;
    if (GroupByKeptFolder(pending, folders))
    {
        // A folder the call made is listed once; any other is looked at file by file, as it
        // may hold many more files than the call places there.
        std::vector<char> listed(folders.renames.size());
        for (std::size_t f = 0; f < folders.renames.size(); ++f)
            listed[f] = sCallFolders.made.count(GetFolderOf(pending[folders.renames[f].front()].to)) != 0;
        const std::optional<Failure> failure =
            RunPerFolder(folders, [&pending, &folders, &listed](std::size_t f, const auto& report) {
                const int folder = folders.descriptors[f];
                if (listed[f] && CanRunRenamesInListedFolder(folder, pending, folders.renames[f], report))
                    return;
                for (const std::size_t i : folders.renames[f])
                {
                    int error;
                    try
                    {
                        const PendingRename& rename = pending[i];
                        error = IsPlaceName(GetNameOf(rename.to)) && CanRunRenameIn(folder, rename) ? 0 : ENOENT;
                    }
                    catch (const std::bad_alloc&)
                    {
                        error = ENOMEM;
                    }
                    report(i, error);
                }
            });
        if (failure)
            failedPath = pending[failure->index].to;
        return !failure;
    }
    for (const PendingRename& rename : sPendingRenames)
    {
        struct stat info;
        // A file staged beside its place below the root is looked at in its folder reached
        // from the root (the one the call keeps open, still where the walk leads).
        if (rename.confined && GetFolderOf(rename.from) == GetFolderOf(rename.to))
        {
            std::string name = GetNameOf(rename.to);
            const int kept = IsPlaceName(name) ? KeptCallFolder(GetFolderOf(rename.to)) : -1;
            const int folder = kept >= 0 ? kept : OpenPlaceFolder(rename.to, true, name, false);
            const bool runs = folder >= 0 && CanRunRenameIn(folder, rename);
            if (folder >= 0 && folder != kept)
                ::close(folder);
            if (!runs)
            {
                failedPath = rename.to;
                return false;
            }
            continue;
        }
        if (::lstat(rename.from.c_str(), &info) != 0
            || (::lstat(rename.to.c_str(), &info) == 0 && S_ISDIR(info.st_mode)))
        {
            failedPath = rename.to;
            return false;
        }
    }
    return true;
}

bool FileUtil::PublishPendingRenames(std::string& failedPath, int& error, const std::function<void()>& meanwhile)
{
    WaitForBackgroundWrites();
    DropMovedCallFolders();
    const std::vector<PendingRename> pending = TakePendingRenames();
    if (PublishOnWorkers(pending, failedPath, error, meanwhile))
        return error == 0;
    bool ok = true;
    for (const PendingRename& rename : pending)
    {
        if (RenameIntoPlace(rename.from, rename.to, rename.confined) == 0 || !ok)
            continue;
        ok = false;
        error = errno;
        failedPath = rename.to;
    }
    return ok;
}

bool FileUtil::IsWorkFileName(const std::string& name, long& pid)
{
    // "." name "." pid "." counter (".tmp" | ".old")
    const size_t size = name.size();
    if (size < 8 || name[0] != '.' || (name.compare(size - 4, 4, ".tmp") != 0 && name.compare(size - 4, 4, ".old") != 0))
        return false;
    const size_t counterDot = name.rfind('.', size - 5);
    if (counterDot == std::string::npos || counterDot == 0)
        return false;
    const size_t pidDot = name.rfind('.', counterDot - 1);
    if (pidDot == std::string::npos || pidDot == 0)
        return false;
    const std::string counter = name.substr(counterDot + 1, size - 4 - counterDot - 1);
    const std::string process = name.substr(pidDot + 1, counterDot - pidDot - 1);
    const auto digits = [](const std::string& text) {
        return !text.empty() && text.size() < 19 && text.find_first_not_of("0123456789") == std::string::npos;
    };
    if (!digits(counter) || !digits(process))
        return false;
    pid = std::stol(process);
    return true;
}

FileUtil::WalkedFolder::~WalkedFolder()
{
    if (fd >= 0)
        ::close(fd);
}

std::shared_ptr<const FileUtil::WalkedFolder> FileUtil::RecordWalkedFolder(std::shared_ptr<const WalkedFolder> parent,
                                                                           const std::string& name, int fd)
{
    struct stat info;
    if (fd < 0 || ::fstat(fd, &info) != 0)
        return nullptr;
    auto folder = std::make_shared<WalkedFolder>();
    folder->device = static_cast<std::uint64_t>(info.st_dev);
    folder->inode = static_cast<std::uint64_t>(info.st_ino);
    if (parent)
    {
        folder->parent = std::move(parent);
        folder->name = name;
        return folder;
    }
    folder->fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return folder->fd >= 0 ? folder : nullptr;
}

void FileUtil::DeferRemoval(std::shared_ptr<const WalkedFolder> folder, const std::string& path,
                            std::uint64_t device, std::uint64_t inode, const std::string& storedPlace)
{
    sPendingRemovals.push_back({std::move(folder), GetNameOf(path), path, device, inode, storedPlace});
}

bool FileUtil::HasPendingRemovals()
{
    return !sPendingRemovals.empty();
}

void FileUtil::ForEachPendingRemovalOfSecondName(
    const std::function<void(const std::string& path, const std::string& storedPlace)>& visit)
{
    for (const PendingRemoval& removal : sPendingRemovals)
        if (!removal.storedPlace.empty())
            visit(removal.path, removal.storedPlace);
}

namespace
{
// The descriptors of the walked folders from the walk's first one down to the folder of the
// last removal: the next removal's folder reuses the part of the branch it shares with it.
class WalkedBranchOfRemovals
{
public:
    WalkedBranchOfRemovals() = default;
    WalkedBranchOfRemovals(const WalkedBranchOfRemovals&) = delete;
    WalkedBranchOfRemovals& operator=(const WalkedBranchOfRemovals&) = delete;
    ~WalkedBranchOfRemovals() { CloseFrom(0); }

    // The descriptor of folder, reached from the first folder one name at a time without
    // following a link, each folder on the way the one walked; -1 with why in cause.
    int Reach(const FileUtil::WalkedFolder& folder, std::string& cause)
    {
        std::vector<const FileUtil::WalkedFolder*> branch;
        for (const FileUtil::WalkedFolder* at = &folder; at != nullptr; at = at->parent.get())
            branch.push_back(at);
        std::reverse(branch.begin(), branch.end());
        std::size_t shared = 0;
        while (shared < mOpen.size() && shared < branch.size() && mOpen[shared].first == branch[shared])
            ++shared;
        CloseFrom(shared);
        for (std::size_t i = shared; i < branch.size(); ++i)
        {
            const FileUtil::WalkedFolder& next = *branch[i];
            if (i == 0)
            {
                mOpen.emplace_back(&next, next.fd);
                continue;
            }
            int fd;
            do
                fd = ::openat(mOpen.back().second, next.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            while (fd < 0 && errno == EINTR);
            if (fd < 0)
            {
                const int error = errno;
                cause = error == ELOOP || error == ENOTDIR
                            ? "its folder " + next.name + " was replaced by a link since it was walked"
                            : "its folder " + next.name + " cannot be opened: " + std::strerror(error);
                return -1;
            }
            struct stat info;
            if (::fstat(fd, &info) != 0 || static_cast<std::uint64_t>(info.st_dev) != next.device ||
                static_cast<std::uint64_t>(info.st_ino) != next.inode)
            {
                ::close(fd);
                cause = "its folder " + next.name + " was replaced by another folder since it was walked";
                return -1;
            }
            mOpen.emplace_back(&next, fd);
        }
        return mOpen.back().second;
    }

private:
    void CloseFrom(std::size_t first)
    {
        // The first folder's descriptor is its record's.
        for (std::size_t i = std::max<std::size_t>(first, 1); i < mOpen.size(); ++i)
            ::close(mOpen[i].second);
        mOpen.resize(std::min(first, mOpen.size()));
    }

    std::vector<std::pair<const FileUtil::WalkedFolder*, int>> mOpen;
};
} // namespace

bool FileUtil::RunPendingRemovals(std::vector<std::pair<std::string, std::string>>* kept)
{
    std::vector<PendingRemoval> removals;
    removals.swap(sPendingRemovals);
    bool ok = true;
    const auto keep = [&](const PendingRemoval& removal, std::string cause) {
        ok = false;
        if (kept != nullptr)
            kept->emplace_back(removal.path, std::move(cause));
    };
    WalkedBranchOfRemovals branch;
    for (const PendingRemoval& removal : removals)
    {
        // Only ever through the folder the file was taken from: a path's folders may lead
        // anywhere by now (a link to the library's own folder, whose stored file is another
        // name of the moved one, or to a folder outside the tree).
        if (!removal.folder)
        {
            keep(removal, "its folder is not known");
            continue;
        }
        std::string cause;
        const int folder = branch.Reach(*removal.folder, cause);
        if (folder < 0)
        {
            keep(removal, cause);
            continue;
        }
        // A file saved under the name since (a new file renamed over it) is not the one moved:
        // it stays, and the moved one has no name there any more.
        struct stat info;
        if (::fstatat(folder, removal.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        {
            if (errno != ENOENT)
                keep(removal, std::strerror(errno));
            continue;
        }
        if (static_cast<std::uint64_t>(info.st_dev) != removal.device ||
            static_cast<std::uint64_t>(info.st_ino) != removal.inode)
            continue;
        if (::unlinkat(folder, removal.name.c_str(), 0) == 0 || errno == ENOENT)
            continue;
        keep(removal, std::strerror(errno));
    }
    return ok;
}

void FileUtil::DiscardPendingRenames()
{
    WaitForBackgroundWrites(false);
    sPendingKeptActions.clear();
    const std::vector<PendingRename> pending = TakePendingRenames();
    sPendingRemovals.clear();
    for (const PendingRename& rename : pending)
    {
        if (!rename.temporary)
            continue;
        // A staged file lies beside its place: removed in the place's folder, reached below
        // the root without following links. A folder the call keeps is used as it is, wherever
        // it went: no descriptor is needed, and giving the kept ones back for want of one
        // would lose a folder moved away since the call last looked.
        std::string name;
        const bool beside = GetFolderOf(rename.from) == GetFolderOf(rename.to);
        const auto kept = rename.confined && beside ? sCallFolders.opened.find(GetFolderOf(rename.to))
                                                    : sCallFolders.opened.end();
        if (kept != sCallFolders.opened.end())
        {
            ::unlinkat(kept->second, GetNameOf(rename.from).c_str(), 0);
        }
        else
        {
            const int folder = rename.confined ? OpenPlaceFolder(rename.to, true, name, false) : -1;
            if (folder >= 0 && beside)
                ::unlinkat(folder, GetNameOf(rename.from).c_str(), 0);
            else if (!rename.confined)
                ::unlink(rename.from.c_str());
            if (folder >= 0)
                ::close(folder);
        }
        // A folder moved away while the call staged files in it keeps them wherever it went:
        // they are removed through the descriptor the call kept of it. Staged names are the
        // call's own (process id and a number), so nothing else there is touched.
        if (rename.confined && beside)
        {
            const std::string folderText = GetFolderOf(rename.to);
            for (const auto& movedFolder : sCallFolders.moved)
                if (movedFolder.first == folderText)
                    ::unlinkat(movedFolder.second, GetNameOf(rename.from).c_str(), 0);
        }
    }
}

bool FileUtil::FlushFileAndFolder(const std::string& path)
{
    // Not blocking: a FIFO put at the path would otherwise hold the open until a writer came.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    SyncFolder(GetFolderOf(path));
    // The caller reads the cause of the failed flush, not what the folder's left.
    if (!ok)
        errno = error;
    return ok;
}

bool FileUtil::ReplaceFile(int fd, const std::string& temporaryPath, const std::string& requestedPath)
{
    std::string path;
    bool confined = false;
    bool ok = ResolveWritePlace(requestedPath, path, &confined);
    // Below the root the folder is reached without following links, and the temporary file
    // beside the place is renamed inside it.
    std::string name;
    const int folder = ok ? OpenPlaceFolder(path, confined, name, false) : -1;
    ok = folder >= 0 && ok;
    const bool beside = GetFolderOf(temporaryPath) == GetFolderOf(path);
    const auto removeTemporary = [&] {
        if (folder >= 0 && beside)
            ::unlinkat(folder, GetNameOf(temporaryPath).c_str(), 0);
        else
            ::unlink(temporaryPath.c_str());
        if (folder >= 0)
            ::close(folder);
    };
    // Outside the root path is the file its links lead to; a link still there is a confined
    // place's, which the rename replaces.
    struct stat existing;
    if (folder >= 0 && ::fstatat(folder, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISLNK(existing.st_mode))
    {
        // A folder there would refuse the rename.
        ok = !S_ISDIR(existing.st_mode) && ok;
        ok = ::fchmod(fd, existing.st_mode & 07777) == 0 && ok;
    }
    if (IsFlushDeferred())
    {
        // The file keeps its temporary name until the owner has flushed it and commits the rename:
        // a stored file is only ever replaced by data already on disk.
        ok = ::close(fd) == 0 && ok;
        if (ok)
        {
            ::close(folder);
            AddPendingRename({temporaryPath, path, true, confined});
            return true;
        }
        removeTemporary();
        return false;
    }
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (ok &&
        (beside ? ::renameat(folder, GetNameOf(temporaryPath).c_str(), folder, name.c_str())
                : ::renameat(AT_FDCWD, temporaryPath.c_str(), folder, name.c_str())) == 0)
    {
        ::fsync(folder);
        ::close(folder);
        return true;
    }
    removeTemporary();
    return false;
}
} // namespace Calliven
