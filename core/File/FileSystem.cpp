// The platform's file system over the local disk.
#include "File/FileSystem.h"

#include "File/BinaryFileRead.h"
#include "ProductBase/ProductBase.h"
#include "Util/FileUtil.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/Exception.h>
#include <Poco/File.h>

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/openat2.h>
#include <atomic>
#include <mutex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace Calliven
{
namespace
{
// The absolute form of path with "." and ".." segments and repeated slashes taken out,
// without a trailing slash ("/" stays). False when ".." would climb above "/".
bool NormalizeAbsolute(const std::string& path, std::string& normalized)
{
    std::vector<std::string> segments;
    size_t start = 0;
    while (start <= path.size())
    {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string segment = path.substr(start, end - start);
        if (segment == "..")
        {
            if (segments.empty())
                return false;
            segments.pop_back();
        }
        else if (!segment.empty() && segment != ".")
        {
            segments.push_back(segment);
        }
        start = end + 1;
    }
    normalized.clear();
    for (const std::string& segment : segments)
        normalized += "/" + segment;
    if (normalized.empty())
        normalized = "/";
    return true;
}

// path (absolute, normalized) with the symbolic links of the part that exists followed: the
// real path of its longest existing ancestor, the missing rest appended by name. False when
// an entry that exists cannot be resolved (a dangling or looping link, no permission).
bool FollowExistingLinks(const std::string& path, std::string& real)
{
    std::string existing = path;
    std::string rest;
    int lookedAgain = 0;
    for (;;)
    {
        char buffer[PATH_MAX];
        if (::realpath(existing.c_str(), buffer) != nullptr)
        {
            real = buffer;
            if (!rest.empty())
                real += (real == "/" ? "" : "/") + rest;
            return true;
        }
        struct stat info;
        if (existing == "/")
            return false;
        if (::lstat(existing.c_str(), &info) == 0)
        {
            // The entry appeared after realpath looked (another writer created the file a
            // moment ago): look again. A link whose target is missing stays refused.
            if (S_ISLNK(info.st_mode) || ++lookedAgain > 3)
                return false;
            continue;
        }
        if (errno != ENOENT)
            return false;
        const size_t slash = existing.find_last_of('/');
        rest = existing.substr(slash + 1) + (rest.empty() ? "" : "/" + rest);
        existing = slash == 0 ? "/" : existing.substr(0, slash);
    }
}

// Whether path is root or lies below it (not "/rootx" beside "/root").
bool IsAtOrBelow(const std::string& path, const std::string& root)
{
    return path == root || root == "/"
           || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

std::string GetWorkingFolder()
{
    std::vector<char> buffer(4096);
    while (::getcwd(buffer.data(), buffer.size()) == nullptr)
    {
        if (errno != ERANGE || buffer.size() > (1u << 20))
            return std::string();
        buffer.resize(buffer.size() * 2);
    }
    return buffer.data();
}

// Whether the kernel names the file open at fd place (its path now, read without a descriptor);
// false also when the name cannot be read (no /proc) or is longer than a path may be.
bool IsOpenedAt(int fd, const std::string& place)
{
    char link[32];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink(link, buffer, sizeof(buffer));
    return length > 0 && static_cast<size_t>(length) < sizeof(buffer) &&
           place.compare(0, std::string::npos, buffer, static_cast<size_t>(length)) == 0;
}

// Whether the kernel opens a path below a folder in one call (openat2); false once it said it
// cannot (an older kernel, or a sandbox that refuses the call).
std::atomic<bool> sOpensBeneath{true};

// Opens the folder at below, entries under folder separated by "/", in one call that follows
// no link and never leaves folder, as a walk entry by entry with O_NOFOLLOW would open it.
// -1 on any failure (errno not kept): the caller then walks, which gives that failure its own
// errno or makes what is missing.
int OpenFolderBeneath(int folder, const std::string& below)
{
#ifdef SYS_openat2
    if (!sOpensBeneath.load(std::memory_order_relaxed))
        return -1;
    struct open_how how = {};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long opened;
    do
        opened = ::syscall(SYS_openat2, folder, below.c_str(), &how, sizeof(how));
    while (opened < 0 && errno == EINTR);
    if (opened < 0 && (errno == ENOSYS || errno == EPERM || errno == E2BIG))
        sOpensBeneath.store(false, std::memory_order_relaxed);
    return static_cast<int>(opened);
#else
    (void)folder;
    (void)below;
    return -1;
#endif
}
} // namespace

FileSystem* FileSystem::sInstance = nullptr;

FileSystem* FileSystem::GetInstance()
{
    if (sInstance == nullptr)
        sInstance = new FileSystem();
    return sInstance;
}

FileSystem::~FileSystem()
{
    Synchronize();
    if (sInstance == this)
        sInstance = nullptr;
}

Poco::Path FileSystem::GetDefaultsPath(const std::string& subfolder) const
{
    Poco::Path path = GetInternalRootPath();
    path.makeDirectory();
    path.pushDirectory("Defaults");
    path.pushDirectory(subfolder);
    return path;
}

Poco::Path FileSystem::GetDefaultsFilePathForType(const std::string& subfolder, const std::string& typeName) const
{
    Poco::Path path = GetDefaultsPath(subfolder);
    path.setFileName(typeName);
    path.setExtension("defaults");
    return path;
}

bool FileSystem::ResolveRoot(std::string& root) const
{
    root = mRootPath.toString();
    if (root.find('\0') != std::string::npos)
        return false;
    if (root.empty() || root[0] != '/')
    {
        const std::string workingFolder = GetWorkingFolder();
        if (workingFolder.empty())
            return false;
        root = root.empty() ? workingFolder : workingFolder + "/" + root;
    }
    return NormalizeAbsolute(root, root);
}

bool FileSystem::ResolvePath(const Poco::Path& path, std::string& resolved, bool followLastLink) const
{
    std::string root;
    if (!ResolveRoot(root))
        return false;
    const std::string given = path.toString();
    // The system calls would end the name at a NUL, so it would not be the name checked here.
    if (given.find('\0') != std::string::npos)
        return false;
    if (!NormalizeAbsolute(!given.empty() && given[0] == '/' ? given : root + "/" + given, resolved)
        || !IsAtOrBelow(resolved, root))
        return false;
    // By name it lies below the root; a link on the way may still lead out of it. The last
    // entry is looked at by name when it is itself what is acted on (a link being removed).
    std::string realRoot;
    std::string real;
    if (!FollowExistingLinks(root, realRoot))
        return false;
    if (followLastLink || resolved == root)
        return FollowExistingLinks(resolved, real) && IsAtOrBelow(real, realRoot);
    const size_t slash = resolved.find_last_of('/');
    return FollowExistingLinks(slash == 0 ? "/" : resolved.substr(0, slash), real)
           && IsAtOrBelow(real + (real == "/" ? "" : "/") + resolved.substr(slash + 1), realRoot);
}

bool FileSystem::GetConfinedWritePlace(const std::string& path, std::string& place, bool& confined) const
{
    confined = false;
    place = path;
    if (mRootPath.toString().empty() || path.empty())
        return true;
    std::string root;
    if (!ResolveRoot(root) || path.find('\0') != std::string::npos)
        return false;
    std::string absolute = path;
    if (absolute[0] != '/')
    {
        const std::string workingFolder = GetWorkingFolder();
        if (workingFolder.empty())
            return false;
        absolute = workingFolder + "/" + absolute;
    }
    std::string normalized;
    if (!NormalizeAbsolute(absolute, normalized))
        return false;
    // The root's real place is kept while the root still leads to the same folder (one stat
    // tells; a link on the way changed to lead elsewhere looks it up again).
    std::string realRoot;
    {
        struct stat rootInfo;
        const bool rootExists = ::stat(root.c_str(), &rootInfo) == 0;
        std::lock_guard<std::mutex> lock(mRealRootMutex);
        if (rootExists && mRealRootOf == root && !mRealRoot.empty() && mRealRootDevice == rootInfo.st_dev &&
            mRealRootInode == rootInfo.st_ino)
        {
            realRoot = mRealRoot;
        }
        else
        {
            if (!FollowExistingLinks(root, realRoot))
                return false;
            // A root not made yet is looked up again next time.
            struct stat info;
            const bool same = rootExists && ::stat(realRoot.c_str(), &info) == 0 && info.st_dev == rootInfo.st_dev &&
                              info.st_ino == rootInfo.st_ino;
            mRealRootOf = root;
            mRealRoot = same ? realRoot : std::string();
            mRealRootDevice = same ? info.st_dev : 0;
            mRealRootInode = same ? info.st_ino : 0;
        }
    }
    // Below the root by name, as given or through the root's real place.
    const bool byName = IsAtOrBelow(normalized, root);
    if (!byName && !IsAtOrBelow(normalized, realRoot))
        return true;
    confined = true;
    if (normalized == root || normalized == realRoot)
        return false; // the root itself is no file
    const size_t slash = normalized.find_last_of('/');
    const std::string given = slash == 0 ? "/" : normalized.substr(0, slash);
    // Mostly no folder below the root is a link: each is checked with one lstat from the
    // root's real place down. A link among them (or any doubt) takes the full resolution.
    std::string folder = realRoot;
    const std::string prefix = byName ? root : realRoot;
    const std::string below = given.substr(prefix.size());
    bool plain = prefix != "/" && realRoot != "/";
    bool missing = false;
    for (size_t start = 1; plain && start < below.size();)
    {
        size_t end = below.find('/', start);
        if (end == std::string::npos)
            end = below.size();
        folder += "/" + below.substr(start, end - start);
        struct stat info;
        if (!missing && ::lstat(folder.c_str(), &info) == 0)
        {
            plain = S_ISDIR(info.st_mode);
        }
        else if (!missing)
        {
            // The rest is made later, as the full resolution gives it; any other error
            // takes the full resolution.
            missing = errno == ENOENT;
            plain = missing;
        }
        start = end + 1;
    }
    if (!plain && (!FollowExistingLinks(given, folder) || !IsAtOrBelow(folder, realRoot)))
        return false;
    place = folder + (folder == "/" ? "" : "/") + normalized.substr(slash + 1);
    return true;
}

bool FileSystem::IsOpenedBelowRoot(int fd) const
{
    std::string root;
    std::string realRoot;
    if (!ResolveRoot(root) || !FollowExistingLinks(root, realRoot))
        return false;
    // The kernel's name of the open file (no descriptor needed to read it).
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink(link, buffer, sizeof(buffer) - 1);
    if (length <= 0)
        return false;
    const std::string opened(buffer, static_cast<size_t>(length));
    return IsAtOrBelow(opened, realRoot) && opened != realRoot;
}

int FileSystem::OpenConfinedFolder(const std::string& place, std::string& name, bool create, bool* made) const
{
    if (made != nullptr)
        *made = false;
    std::string realRoot;
    {
        std::lock_guard<std::mutex> lock(mRealRootMutex);
        realRoot = mRealRoot;
    }
    if (realRoot.empty() || !IsAtOrBelow(place, realRoot))
    {
        // Not looked up yet, or the root now leads elsewhere.
        std::string root;
        if (!ResolveRoot(root) || !FollowExistingLinks(root, realRoot))
        {
            errno = EPERM;
            return -1;
        }
    }
    const size_t slash = place.find_last_of('/');
    // The system calls end a name at its first NUL: "..\0" would step back up as "..".
    if (!IsAtOrBelow(place, realRoot) || place == realRoot || slash == std::string::npos ||
        slash + 1 >= place.size() || place.find('\0') != std::string::npos)
    {
        errno = EPERM;
        return -1;
    }
    name = place.substr(slash + 1);
    // A "." or ".." entry would step back up, out of the root: only a normalized place is
    // walked.
    const auto stepsBack = [](const std::string& entry) { return entry == "." || entry == ".."; };
    if (stepsBack(name))
    {
        errno = EPERM;
        return -1;
    }
    int folder;
    do
        folder = ::open(realRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (folder < 0 && errno == EINTR);
    if (folder < 0 && errno == ENOENT && create)
    {
        // The root is the user's choice: it is made by its path.
        try
        {
            Poco::File(realRoot).createDirectories();
        }
        catch (const Poco::Exception&)
        {
            errno = EACCES;
            return -1;
        }
        do
            folder = ::open(realRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        while (folder < 0 && errno == EINTR);
    }
    // The folders between the root's real place and the last entry, "/"-separated.
    const size_t from = realRoot == "/" ? 0 : realRoot.size();
    const std::string below = slash > from ? place.substr(from, slash - from) : std::string();
    // Mostly every folder on the way exists: opened in one call. Where that fails (a folder
    // missing, a link, "." or "..") the walk below opens it entry by entry.
    bool plain = below.find_first_not_of('/') != std::string::npos;
    for (size_t start = 0; plain && start < below.size();)
    {
        size_t end = below.find('/', start);
        if (end == std::string::npos)
            end = below.size();
        plain = !stepsBack(below.substr(start, end - start));
        start = end + 1;
    }
    if (folder >= 0 && plain)
    {
        const int opened = OpenFolderBeneath(folder, below.substr(below.find_first_not_of('/')));
        if (opened >= 0)
        {
            ::close(folder);
            return opened;
        }
    }
    for (size_t start = 0; folder >= 0 && start < below.size();)
    {
        size_t end = below.find('/', start);
        if (end == std::string::npos)
            end = below.size();
        const std::string entry = below.substr(start, end - start);
        start = end + 1;
        if (entry.empty())
            continue;
        if (stepsBack(entry))
        {
            ::close(folder);
            errno = EPERM;
            return -1;
        }
        // A folder on the way is only searched, as a lookup of the whole path would search it:
        // it need not be readable. The last one, returned, is opened for reading.
        const bool last = below.find_first_not_of('/', start) == std::string::npos;
        const int flags = (last ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int next;
        do
            next = ::openat(folder, entry.c_str(), flags);
        while (next < 0 && errno == EINTR);
        bool madeHere = false;
        if (next < 0 && errno == ENOENT && create)
        {
            // Made here, inside the folder already held: never through a link. One made by
            // another writer meanwhile is taken as it is.
            madeHere = ::mkdirat(folder, entry.c_str(), 0777) == 0;
            if (madeHere || errno == EEXIST)
            {
                do
                    next = ::openat(folder, entry.c_str(), flags);
                while (next < 0 && errno == EINTR);
            }
        }
        // Only the last folder of the walk counts: the one returned.
        if (made != nullptr)
            *made = madeHere && next >= 0;
        const int error = errno;
        ::close(folder);
        folder = next;
        errno = error;
    }
    return folder;
}

int FileSystem::OpenConfinedSubfolder(int parent, const std::string& parentPlace, const std::string& entry,
                                      bool create, bool* made) const
{
    if (made != nullptr)
        *made = false;
    std::string realRoot;
    {
        std::lock_guard<std::mutex> lock(mRealRootMutex);
        realRoot = mRealRoot;
    }
    // The kernel's name of the open folder is its place now, through no link: it still lies
    // where a walk down from the root leads, and the entry is looked up in it alone.
    if (realRoot.empty() || entry.empty() || entry == "." || entry == ".." ||
        entry.find_first_of(std::string("/\0", 2)) != std::string::npos ||
        parentPlace.find('\0') != std::string::npos || !IsAtOrBelow(parentPlace, realRoot) ||
        !IsOpenedAt(parent, parentPlace))
    {
        errno = EPERM;
        return -1;
    }
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int folder;
    do
        folder = ::openat(parent, entry.c_str(), flags);
    while (folder < 0 && errno == EINTR);
    if (folder < 0 && errno == ENOENT && create)
    {
        // As the walk makes it: inside the folder held, a folder made meanwhile taken as it is.
        const bool madeHere = ::mkdirat(parent, entry.c_str(), 0777) == 0;
        if (madeHere || errno == EEXIST)
        {
            do
                folder = ::openat(parent, entry.c_str(), flags);
            while (folder < 0 && errno == EINTR);
        }
        if (made != nullptr)
            *made = madeHere && folder >= 0;
    }
    return folder;
}

bool FileSystem::Synchronize()
{
    return Synchronize(nullptr);
}

bool FileSystem::Synchronize(int* error)
{
    int firstError = 0;
    const auto noteError = [&] {
        if (firstError == 0)
            firstError = errno;
    };
    const auto done = [&](bool ok) {
        if (error != nullptr)
            *error = ok ? 0 : firstError;
        return ok;
    };
    // Each file written in place since the last flush, by itself and its folder: it may lie
    // on another file system than the internal folder.
    std::set<std::string> written;
    {
        std::lock_guard<std::mutex> lock(mWrittenMutex);
        written.swap(mWrittenFiles);
    }
    bool ok = true;
    std::vector<std::string> unflushed;
    for (const std::string& path : written)
    {
        // A file removed or renamed since holds nothing here to flush any more.
        struct stat status;
        if (::stat(path.c_str(), &status) != 0 && errno == ENOENT)
            continue;
        if (!FileUtil::FlushFileAndFolder(path))
        {
            noteError();
            // Still to be flushed: the next call tries again instead of forgetting it.
            unflushed.push_back(path);
            ok = false;
        }
    }
    if (!unflushed.empty())
    {
        std::lock_guard<std::mutex> lock(mWrittenMutex);
        mWrittenFiles.insert(unflushed.begin(), unflushed.end());
    }

    // Then one flush of the whole file system that holds the internal root.
    const std::string root = GetInternalRootPath().toString();
    if (root.empty())
        return done(ok);
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
    {
        // No internal folder (yet): nothing of ours lies there to flush. Any other reason
        // (no descriptor free, ...) leaves what lies there unflushed.
        if (errno == ENOENT || errno == ENOTDIR)
            return done(ok);
        noteError();
        return done(false);
    }
    if (::syncfs(fd) != 0)
    {
        noteError();
        ok = false;
    }
    ::close(fd);
    return done(ok);
}

bool FileSystem::GetFileList(const Poco::Path& folder, std::vector<FileNode>& list, bool recursive)
{
    return GetFileOrFolderList(folder, list, recursive, false);
}

bool FileSystem::GetFileOrFolderList(const Poco::Path& folder, std::vector<FileNode>& list, bool recursive,
                                     bool foldersOnly)
{
    std::string resolved;
    return ResolvePath(folder, resolved)
           && ListFolder(Poco::Path(resolved), Poco::Path(folder).makeDirectory(), list, recursive, foldersOnly);
}

bool FileSystem::ListFolder(const Poco::Path& folder, const Poco::Path& shownFolder, std::vector<FileNode>& list,
                            bool recursive, bool foldersOnly)
{
    try
    {
        const Poco::File file(folder);
        if (!file.exists() || !file.isDirectory())
            return false;

        const Poco::DirectoryIterator end;
        for (Poco::DirectoryIterator it(folder); it != end; ++it)
        {
            if (!it->exists())
                continue;
            const bool isFolder = it->isDirectory();
            if (!isFolder && !it->isFile())
                continue;
            if (foldersOnly && !isFolder)
                continue;

            // Names are the folder as the caller gave it joined with the entry's name, whatever
            // path the check resolved it to.
            const Poco::Path shown(shownFolder, it.name());
            FileNode node;
            node.name = shown.toString();
            node.isFolder = isFolder;
            node.size = static_cast<uint64_t>(it->getSize());
            list.push_back(std::move(node));

            // A linked folder may lead back to an ancestor: list it, but do not enter it.
            if (recursive && isFolder && !it->isLink()
                && !ListFolder(it.path(), Poco::Path(shown).makeDirectory(), list.back().children, true, false))
                return false;
        }
        return true;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

bool FileSystem::WriteFile(const Poco::Path& path, int64_t offset, const std::string& bytes)
{
    std::string target;
    std::string real;
    if (offset < 0 || !ResolvePath(path, target) || !FollowExistingLinks(target, real))
        return false;
    // The file is opened in its folder, reached from the root's real place without following
    // any link (missing folders made on the way): a folder swapped for a link after the check
    // above refuses the write instead of leading out of the root.
    // In place: the bytes outside [offset, offset + size) are never rewritten, and writers at
    // other offsets of the same file do not get in each other's way.
    std::string name;
    int fd = -1;
    const int folder = OpenConfinedFolder(real, name, true);
    if (folder >= 0)
    {
        do
            fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        while (fd < 0 && errno == EINTR);
        const int error = errno;
        ::close(folder);
        errno = error;
    }
    if (fd < 0 && (errno == EMFILE || errno == ENFILE))
    {
        // No descriptor to spare for the folder: an existing file is opened by its path, its
        // last entry not followed, and written only when the file opened lies below the root.
        // Nothing is created this way: a folder on the way swapped for a link would have the
        // new file made outside the root before the check could refuse it.
        do
            fd = ::open(real.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
        while (fd < 0 && errno == EINTR);
        if (fd >= 0 && !IsOpenedBelowRoot(fd))
        {
            ::close(fd);
            return false;
        }
    }
    if (fd < 0)
        return false;
    // Reserve the blocks first, so a full disk fails the write before any byte of the file
    // changes (file systems without the call go on and may fail part-way).
    bool ok = true;
    if (!bytes.empty())
    {
        int reserved;
        do
            reserved = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), static_cast<off_t>(bytes.size()));
        while (reserved != 0 && errno == EINTR);
        ok = reserved == 0 || errno == EOPNOTSUPP || errno == ENOSYS;
    }
    ok = ok && FileUtil::WriteAllAt(fd, bytes.data(), bytes.size(), offset);
    ok = ::close(fd) == 0 && ok;
    // A remote client sends a file in many chunks: flushing each would make the upload wait
    // for the disk hundreds of times. The file is flushed once, by the next Synchronize.
    std::lock_guard<std::mutex> lock(mWrittenMutex);
    mWrittenFiles.insert(real);
    return ok;
}

bool FileSystem::ReadFile(const Poco::Path& path, int64_t offset, int64_t size, std::string& bytes)
{
    std::string resolved;
    if (offset < 0 || size < 0 || !ResolvePath(path, resolved))
        return false;
    BinaryFileRead reader;
    if (!reader.Open(resolved))
        return false;
    // Checked before the buffer is sized, so a bad request cannot ask for more memory than
    // the file holds.
    if (offset > reader.GetSize() || size > reader.GetSize() - offset)
        return false;
    if (!reader.Seek(offset, BinaryFileRead::SeekFromStart))
        return false;
    try
    {
        bytes.resize(static_cast<size_t>(size));
    }
    catch (const std::exception&)
    {
        return false;  // more than this process can hold
    }
    return reader.Read(bytes.empty() ? nullptr : &bytes[0], bytes.size());
}

bool FileSystem::DeleteFile(const Poco::Path& path, bool recursive)
{
    // The root itself is not removed: only what lies below it.
    std::string resolved;
    std::string root;
    if (!ResolvePath(path, resolved, false) || !ResolveRoot(root) || resolved == root)
        return false;
    try
    {
        Poco::File file(resolved);
        if (!file.exists() || !file.canWrite())
            return false;
        file.remove(recursive);
        // The removal is durable once the folder that held the entry is flushed.
        return FileUtil::FlushFileAndFolder(Poco::Path(resolved).parent().toString());
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

bool FileSystem::GetAvailableUserStorageSpace(int64_t& bytes, int /*deviceIndex*/)
{
    // The product knows its user storage; it is always asked for device 0.
    ProductBase* product = ProductBase::sInstance;
    if (product == nullptr)
        return false;
    bytes = product->GetAvailableUserStorageBytes(0);
    return true;
}

bool FileSystem::GetFolderSize(const Poco::Path& folder, bool recursive, uint64_t& size)
{
    std::string resolved;
    return ResolvePath(folder, resolved) && SumFolder(Poco::Path(resolved), recursive, size);
}

bool FileSystem::SumFolder(const Poco::Path& folder, bool recursive, uint64_t& size)
{
    try
    {
        const Poco::File file(folder);
        if (!file.exists() || !file.isDirectory())
            return false;
        uint64_t total = 0;
        const Poco::DirectoryIterator end;
        for (Poco::DirectoryIterator it(folder); it != end; ++it)
        {
            if (!it->exists())
                continue;
            if (it->isFile())
            {
                total += static_cast<uint64_t>(it->getSize());
            }
            else if (recursive && it->isDirectory() && !it->isLink())
            {
                uint64_t subfolderSize = 0;
                if (SumFolder(it.path(), true, subfolderSize))
                    total += subfolderSize;
            }
        }
        size = total;
        return true;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

bool FileSystem::GetFileSize(const Poco::Path& path, uint64_t& size)
{
    std::string resolved;
    if (!ResolvePath(path, resolved))
        return false;
    try
    {
        const Poco::File file(resolved);
        if (!file.exists() || !file.isFile())
            return false;
        size = static_cast<uint64_t>(file.getSize());
        return true;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}
} // namespace Calliven
