// The sound library singleton: lifetime, places on disk, the database, reads, notifications
// and the preload preferences. The file routines are in SoundLibraryFiles.cpp.
#include "Database/SoundLibrary.h"

#include "Database/SQLiteUtil.h"
#include "Database/SoundDatabaseView.h"
#include "Engine/Context.h"
#include "File/FileSystem.h"
#include "Progress/ProgressItem.h"
#include "Storage/StoredListLimits.h"
#include "Util/FileUtil.h"
#include "Util/UuidUtil.h"

#include <Poco/Data/SQLite/SQLiteException.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <set>

namespace Calliven
{
using namespace VellProtocolMessage::SoundDatabase;

namespace
{
// Closes the folder the publish lock's readers keep open (defined with them below).
void CloseKeptLockFolder();

// The published instance. sInstanceMutex (a leaf lock) guards publishing and clearing it
// against listeners that leave the list from other threads; a leaving listener counts itself
// in sNumLeaving while it waits, outside the lock, for its callback running elsewhere, and the
// library is not destroyed before every such wait is over. sCreationMutex serialises the
// first creations. The re-entry flag is only ever seen by the constructing thread, since
// every other thread waits for sCreationMutex.
SoundLibrary* sInstance = nullptr;
std::mutex sInstanceMutex;
std::condition_variable sLeftCondition;
int sNumLeaving = 0;
std::recursive_mutex sCreationMutex;
bool sAlreadyInside = false;

const char* const kPreferencesFileName = "SoundLibrary.preferences";

std::filesystem::path Canonical(const std::string& text)
{
    std::error_code error;
    std::filesystem::path path = std::filesystem::weakly_canonical(std::filesystem::absolute(text, error), error);
    if (error)
        return {};
    return path.lexically_normal();
}

// True when path is base or lies below it, segment by segment.
bool IsSameOrBelow(const std::filesystem::path& path, const std::filesystem::path& base)
{
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p)
    {
        if (b->empty() && std::next(b) == base.end())
            return true; // a trailing separator
        if (p == path.end() || *p != *b)
            return false;
    }
    return true;
}
} // namespace

// --- Lifetime ---------------------------------------------------------------------------------

SoundLibraryBase::Listener::~Listener()
{
    SoundLibrary::RemoveListenerIfExists(this);
}

void SoundLibrary::RemoveListenerIfExists(SoundLibraryBase::Listener* listener)
{
    SoundLibrary* library = nullptr;
    {
        std::lock_guard<std::mutex> lock(sInstanceMutex);
        library = sInstance;
        if (library == nullptr)
            return;
        ++sNumLeaving;
    }
    // Without the lock: the removal waits for the listener's callback on another thread, and
    // that callback may look the library up.
    library->mListeners.Remove(listener);
    std::lock_guard<std::mutex> lock(sInstanceMutex);
    if (--sNumLeaving == 0)
        sLeftCondition.notify_all();
}

SoundLibrary* SoundLibrary::GetInstance()
{
    {
        std::lock_guard<std::mutex> lock(sInstanceMutex);
        if (sInstance != nullptr)
            return sInstance;
    }
    std::lock_guard<std::recursive_mutex> creation(sCreationMutex);
    {
        std::lock_guard<std::mutex> lock(sInstanceMutex);
        if (sInstance != nullptr)
            return sInstance;
    }
    if (sAlreadyInside)
        return nullptr;
    sAlreadyInside = true;
    SoundLibrary* library = nullptr;
    try
    {
        library = new SoundLibrary();
    }
    catch (...)
    {
        sAlreadyInside = false;
        throw;
    }
    sAlreadyInside = false;
    std::lock_guard<std::mutex> lock(sInstanceMutex);
    sInstance = library;
    return library;
}

SoundLibrary* SoundLibrary::GetInstanceIfExists()
{
    std::lock_guard<std::mutex> lock(sInstanceMutex);
    return sInstance;
}

SoundLibrary::SoundLibrary() = default;

SoundLibrary::~SoundLibrary()
{
    {
        std::unique_lock<std::mutex> lock(sInstanceMutex);
        if (sInstance == this)
            sInstance = nullptr;
        sLeftCondition.wait(lock, [] { return sNumLeaving == 0; });
    }
    mImportedSampleLibraries.clear();
    mSoundDatabase.reset();
    ReleaseOpenerLock();
    CloseKeptLockFolder();
    // The base destructor then sends SoundLibraryDeleted.
}

// --- Set-up and the database ----------------------------------------------------------------

bool SoundLibrary::SetUp()
{
    mOpenFailure = ImportFailure::None;
    mOpenFailureText.clear();
    FileSystem* fileSystem = FileSystem::GetInstance();
    const Poco::Path internalRoot = fileSystem->GetInternalRootPath();
    if (FileSystemBase::IsEmptyPath(internalRoot))
    {
        mOpenFailure = ImportFailure::DatabaseError;
        mOpenFailureText = "the file system has no root";
        return false;
    }
    Poco::Path root(internalRoot);
    root.makeDirectory();
    mLibraryPath = root;
    mLibraryPath.pushDirectory("SoundLibrary");
    mSoundFilePath = mLibraryPath;
    mSoundFilePath.pushDirectory("Sounds");
    mSoundFileText = mSoundFilePath.toString();
    mCollectionPath = fileSystem->GetCollectionsPath();
    mCollectionPath.makeDirectory();
    mDatabaseFilePath = root;
    mDatabaseFilePath.setFileName("SoundDatabase.db");
    mSoundDatabase = std::make_unique<SoundDatabase>();
    if (InitializeDatabase(false))
    {
        RecoverInterruptedCalls();
        // The publish lock's file is there before any writer of this library places a file,
        // so a reader never goes on without it while the first writer is between its commit
        // and its renames.
        PublishLock::MakeFile(mLibraryPath);
        return true;
    }
    mSoundDatabase.reset();
    return false;
}

bool SoundLibrary::InitializeDatabase(bool drop)
{
    if (!mSoundDatabase)
        return false;
    mSoundDatabase->ReleaseSession();
    try
    {
        Poco::File(mDatabaseFilePath.parent()).createDirectories();
        MakeDatabaseIfMissing();
        mSoundDatabase->OpenTable(mDatabaseFilePath.toString(), drop, true);
        mOpenFailure = ImportFailure::None;
        mOpenFailureText.clear();
        return true;
    }
    catch (const std::exception& e)
    {
        mOpenFailure = ClassifyFailure(e, mDatabaseFilePath.toString(), mOpenFailureText);
        // SQLite tells only that it cannot open the file when its folder is read-only.
        if (mOpenFailure == ImportFailure::DatabaseError &&
            ::access(mDatabaseFilePath.parent().toString().c_str(), W_OK) != 0 && (errno == EROFS || errno == EACCES))
        {
            mOpenFailure = ImportFailure::ReadOnly;
            mOpenFailureText += std::string(" (") + std::strerror(errno) + ")";
        }
        Poco::Logger::get("Calliven.SoundLibrary").error("Cannot open the sound database " + mOpenFailureText);
        mSoundDatabase->ReleaseSession();
        return false;
    }
}

void SoundLibrary::MakeDatabaseIfMissing()
{
    const std::string path = mDatabaseFilePath.toString();
    struct stat existing;
    if (::lstat(path.c_str(), &existing) == 0 || errno != ENOENT)
        return;
    // The maker holds the opener lock (shared at least) until its file is in place or
    // removed: an opener that has the library alone removes what makers left, so none can be
    // working then. Without the lock the file is made in place, as SQLite makes it. A lock
    // taken here is given back once the making is over, so an opening that fails after it
    // holds no part of the library, as before the making.
    struct GiveBackLock
    {
        SoundLibrary& library;
        bool takenHere;
        ~GiveBackLock()
        {
            if (takenHere)
                library.ReleaseOpenerLock();
        }
    } giveBack{*this, mOpenerLockFd < 0};
    if (mOpenerLockFd < 0)
    {
        const std::string folder = mDatabaseFilePath.parent().toString();
        do
            mOpenerLockFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        while (mOpenerLockFd < 0 && errno == EINTR);
        if (mOpenerLockFd < 0)
            return;
        int taken;
        do
            taken = ::flock(mOpenerLockFd, LOCK_SH); // waits only while another opener recovers
        while (taken != 0 && errno == EINTR);
        if (taken != 0)
            return;
    }
    // Another maker's file placed first (Exists) is opened as it is; one not made here
    // (NotMade) is made in place by the opening.
    mSoundDatabase->MakeNewFile(mOpenerLockFd, path, true);
}

SoundLibraryBase::ImportFailure SoundLibrary::GetOpenFailure(std::string& text) const
{
    text = mOpenFailureText;
    return mOpenFailure;
}

SoundLibraryBase::ImportFailure SoundLibrary::ClassifyFailure(const std::exception& error, const std::string& subject,
                                                              std::string& text)
{
    const auto* poco = dynamic_cast<const Poco::Exception*>(&error);
    const std::string message = poco != nullptr ? poco->displayText() : std::string(error.what());
    text = subject.empty() ? message : subject + ": " + message;
    const auto mentions = [&](const char* words) { return message.find(words) != std::string::npos; };
    const auto is = [&](auto* type) { return dynamic_cast<decltype(type)>(&error) != nullptr; };
    if (const auto* system = dynamic_cast<const std::system_error*>(&error))
        return ClassifyErrno(system->code().value());
    using namespace Poco::Data::SQLite;
    if (is(static_cast<const DBLockedException*>(nullptr)) || is(static_cast<const TableLockedException*>(nullptr)) ||
        mentions("database is locked"))
        return ImportFailure::DatabaseBusy;
    if (is(static_cast<const CorruptImageException*>(nullptr)) || mentions("malformed") || mentions("not a database"))
        return ImportFailure::DatabaseDamaged;
    if (is(static_cast<const DatabaseFullException*>(nullptr)) || mentions("disk is full") ||
        mentions("No space left"))
        return ImportFailure::NoSpace;
    if (is(static_cast<const ReadOnlyException*>(nullptr)) || is(static_cast<const Poco::FileReadOnlyException*>(nullptr)) ||
        is(static_cast<const Poco::FileAccessDeniedException*>(nullptr)) || mentions("readonly") ||
        mentions("read-only"))
        return ImportFailure::ReadOnly;
    if (is(static_cast<const Poco::Data::DataException*>(nullptr)))
        return ImportFailure::DatabaseError;
    return ImportFailure::WriteFailed;
}

SoundLibraryBase::ImportFailure SoundLibrary::ClassifyErrno(int error)
{
    switch (error)
    {
    case ENOSPC:
    case EDQUOT:
        return ImportFailure::NoSpace;
    case EROFS:
    case EACCES:
    case EPERM:
        return ImportFailure::ReadOnly;
    default:
        return ImportFailure::WriteFailed;
    }
}

bool SoundLibrary::HasDatabase() const
{
    return mSoundDatabase && mSoundDatabase->IsOpen();
}

// --- The journal of renames ------------------------------------------------------------------
//
// A call that places files stages them under temporary names (moved files wait at their
// source), flushes them, writes its renames into the journal table inside its transaction and
// commits; only then are the files renamed into place. The entries stay until a later flush has
// put those renames on disk: the object's next call drops them in its own transaction after its
// flush (a remap removes its own once it has flushed), a start with the library alone after
// flushing. A process killed before the commit leaves temporary files and no entry (removed at
// the next start); one killed after it leaves entries that the next start finishes.

namespace
{
const char* const kJournalTable = "FileRenameJournal";
// The source of an entry that names a moved file's source, to go once the call's files are in
// place (its destination the place of the stored file it is another name of), not a rename:
// the mark in front of the source's path. A recovery never renames or removes it.
const char* const kMovedSourceMark = "moved-source:";

// Whether path is place or lies below it (not "/ax" beside "/a").
bool IsAtOrBelowPlace(const std::string& path, const std::string& place)
{
    return !place.empty() &&
           (path == place || place == "/" ||
            (path.size() > place.size() && path.compare(0, place.size(), place) == 0 && path[place.size()] == '/'));
}

std::string RealPlaceOf(const Poco::Path& folder)
{
    std::string text = folder.toString();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    char buffer[PATH_MAX];
    return ::realpath(text.c_str(), buffer) != nullptr ? std::string(buffer) : std::string();
}

std::string FolderOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
}

/** What the recovery settles among the entries below a library folder. */
enum class SoundLibraryWorkFile
{
    None,
    /** A file set aside by a deletion; original is the name it had. */
    SetAside,
    /** A regular file a call staged (a link or other non-file under such a name is not, nor
        one its writer holds locked: it is being written now). */
    Staged,
};

// Whether a writer holds the lock it takes on its temporary file while writing it
// (FileUtil::CreateTemporaryFileBeside): a file being written now is no killed call's, but
// another writer's in a folder a link at a hash folder leads to. Looked at only for a file
// under a work file's name.
bool IsBeingWritten(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool locked = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return locked;
}

/** The one classification that both the recovery and the dry run's look use, so that what a
    dry run reports as pending is exactly what a recovery would settle. */
SoundLibraryWorkFile SoundLibraryWorkFileKind(const std::filesystem::directory_entry& entry, std::string& original)
{
    const std::string name = entry.path().filename().string();
    std::error_code kindError;
    if (name.empty() || name[0] != '.' || entry.is_directory(kindError))
        return SoundLibraryWorkFile::None;
    if (FileUtil::IsSetAsideName(name, original))
        return SoundLibraryWorkFile::SetAside;
    long pid = 0;
    if (FileUtil::IsWorkFileName(name, pid) && entry.is_regular_file(kindError) && !entry.is_symlink(kindError) &&
        !IsBeingWritten(entry.path().string()))
        return SoundLibraryWorkFile::Staged;
    return SoundLibraryWorkFile::None;
}

// Whether path, a folder (target: what it leads to) that the layout lets calls write in, is
// reached by the name calls give it. They spell the hex digits of a hash folder's and of a
// vendor and bank folder's name in upper case (UuidUtil), so a name of hex digits with a lower
// case letter is theirs only where that spelling leads to the same folder (a file system that
// folds case); elsewhere no call writes through it. A collection type's name holds other
// letters and is taken as it is.
bool ReachedByTheNameCallsGive(const std::string& path, const struct stat& target)
{
    const std::size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const bool hexName = std::all_of(name.begin(), name.end(), [](char c)
                                     { return c == '-' || std::isxdigit(static_cast<unsigned char>(c)) != 0; });
    if (!hexName || std::none_of(name.begin(), name.end(), [](char c) { return c >= 'a' && c <= 'f'; }))
        return true;
    std::string spelt = path;
    for (std::size_t i = slash == std::string::npos ? 0 : slash + 1; i < spelt.size(); ++i)
        if (spelt[i] >= 'a' && spelt[i] <= 'f')
            spelt[i] = static_cast<char>(spelt[i] - 'a' + 'A');
    struct stat reached;
    return ::stat(spelt.c_str(), &reached) == 0 && reached.st_dev == target.st_dev && reached.st_ino == target.st_ino;
}

// Walks the entries below folder where calls write their files: into its subfolders and into
// links to folders that calls write through (writtenThrough, given the link's path below
// folder: a hash folder, a collection type's or vendor and bank folder, reached by the name
// calls give it, ReachedByTheNameCallsGive) whose place lies below
// the file system's root (a call killed there may have left its files; a link out of the root
// is never written through), each folder once by its device and inode (a link back into the
// tree ends there); below such a link only into the folders calls write in. A link anywhere
// else is not followed: what lies there is not the library's, and another program may be
// writing its own hidden files there. A folder is gone
// into as what it is when the walk reaches it, not as its listing showed it: one swapped for a
// link since is met as a link, and a folder listed as one is opened without following a link.
// A folder the process may not read is passed over, what lies in it kept for a start that can
// read it. visit is called for every entry that is no folder, and ends the walk by answering
// false. The error of a folder that cannot be listed for another cause, which ends the walk, or
// none.
std::error_code WalkCallFolders(const std::string& folder,
                                const std::function<bool(const std::string& relative)>& writtenThrough,
                                const std::function<bool(const std::filesystem::directory_entry&)>& visit)
{
    std::set<std::pair<dev_t, ino_t>> walked;
    struct stat info;
    if (::stat(folder.c_str(), &info) == 0)
        walked.emplace(info.st_dev, info.st_ino);
    bool ended = false;
    const auto relativeOf = [&](const std::string& path)
    {
        std::string relative =
            path.compare(0, folder.size(), folder) == 0 ? path.substr(folder.size()) : path;
        relative.erase(0, relative.find_first_not_of('/'));
        return relative;
    };
    // The tree below top (the folder, or a link to a folder followed, linked), whose folders the
    // iterator opens without following a link. Below a link only the folders calls write in
    // are gone into: calls write in the linked folder itself (and in a collection type's vendor
    // and bank folders), and what lies in its other folders is not the library's.
    std::function<std::error_code(const std::string&, bool)> walk = [&](const std::string& top, bool linked)
    {
        std::error_code walkError;
        std::filesystem::recursive_directory_iterator it(
            top, std::filesystem::directory_options::skip_permission_denied, walkError);
        for (const std::filesystem::recursive_directory_iterator end; !walkError && !ended && it != end;
             it.increment(walkError))
        {
            // The kind the listing told: a file's is not looked up again.
            std::error_code kindError;
            const bool listedLink = it->is_symlink(kindError);
            const bool listedFolder = !listedLink && it->is_directory(kindError);
            if (!listedLink && !listedFolder)
            {
                ended = !visit(*it);
                continue;
            }
            const std::string path = it->path().string();
            if (listedFolder)
            {
                struct stat own;
                const bool present = ::lstat(path.c_str(), &own) == 0;
                if (present && S_ISDIR(own.st_mode))
                {
                    if ((linked && (!writtenThrough(relativeOf(path)) || !ReachedByTheNameCallsGive(path, own))) ||
                        !walked.emplace(own.st_dev, own.st_ino).second)
                        it.disable_recursion_pending();
                    continue;
                }
                // Gone or swapped since the listing: not gone into as the folder listed.
                it.disable_recursion_pending();
                if (!present || !S_ISLNK(own.st_mode))
                    continue;
            }
            // A link: one to anything but a folder is an entry like a file.
            if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            {
                ended = !visit(*it);
                continue;
            }
            if (walked.count({info.st_dev, info.st_ino}) != 0)
                continue;
            std::string place;
            bool confined = false;
            if (!writtenThrough(relativeOf(path)) || !ReachedByTheNameCallsGive(path, info) ||
                !FileUtil::ResolveWritePlace(path + "/probe", place, &confined) || !confined)
                continue;
            walked.emplace(info.st_dev, info.st_ino);
            const std::error_code linkedError = walk(path, true);
            if (linkedError)
                return linkedError;
        }
        return walkError;
    };
    return walk(folder, false);
}

// Removes every hidden temporary file (but one being written: SoundLibraryWorkFileKind), and
// every second name a call kept of a replaced file, below folder (as WalkCallFolders goes; unless removeStaged is false), and settles every file a
// deletion set aside: put back (keep says so, given its place) or removed. When keep cannot
// tell (it answers with fewer entries than places), the set-aside files stay as they are for a start that can: putting
// them all back would bring back sounds whose deletion committed. Called only while no other
// opener of the library can be staging, placing or deleting files.
// False when a file set aside for a deletion whose row stays cannot be put back at its free
// place: it stays set aside for a later start (removed, its sound would be lost with its row
// still there), and failure says why (error: its errno).
bool RemoveWorkFilesBelow(
    const std::string& folder, const std::function<bool(const std::string& relative)>& writtenThrough,
    const std::function<std::vector<bool>(const std::vector<std::string>& places)>& keep,
    bool removeStaged, int& error, std::string& failure)
{
    std::vector<std::pair<std::string, std::string>> setAside;
    const std::error_code walkError = WalkCallFolders(
        folder, writtenThrough,
        [&](const std::filesystem::directory_entry& entry)
        {
            std::string original;
            const SoundLibraryWorkFile kind = SoundLibraryWorkFileKind(entry, original);
            if (kind == SoundLibraryWorkFile::SetAside)
            {
                setAside.emplace_back(entry.path().string(), entry.path().parent_path().string() + "/" + original);
            }
            else if (kind == SoundLibraryWorkFile::Staged && removeStaged)
            {
                Poco::Logger::get("Calliven.SoundLibrary").information("Removing the stale file " + entry.path().string());
                ::unlink(entry.path().c_str());
            }
            return true;
        });
    // A folder that cannot be listed for another cause ends the walk: what calls left there and
    // beyond stays for a start that can read it (a set-aside file goes only for want of its
    // row, never for what the walk did not see).
    if (walkError)
        Poco::Logger::get("Calliven.SoundLibrary")
            .warning("The library's folder " + folder + " cannot be walked whole (" + walkError.message() +
                     "): what interrupted calls left in it is settled only in part");
    // After the walk: a file put back is not met again.
    std::vector<std::string> places;
    for (const auto& entry : setAside)
        places.push_back(entry.second);
    const std::vector<bool> kept = setAside.empty() ? std::vector<bool>() : keep(places);
    if (kept.size() < setAside.size())
    {
        if (!setAside.empty())
            Poco::Logger::get("Calliven.SoundLibrary")
                .warning("The rows of deleted files cannot be read: their set-aside files are kept as they are");
        return true;
    }
    bool allBack = true;
    // A set-aside file that is not put back stays as it is, logged; the first cause is the
    // call's.
    const auto keepAside = [&](const std::string& place, int cause, const std::string& why)
    {
        const std::string text = place + ": the file set aside by a deletion that did not commit cannot be put back: " +
                                 why + "; it stays set aside for a later start";
        Poco::Logger::get("Calliven.SoundLibrary").error(text);
        if (allBack)
        {
            error = cause;
            failure = text;
        }
        allBack = false;
    };
    for (std::size_t i = 0; i < setAside.size(); ++i)
    {
        const auto& [aside, place] = setAside[i];
        if (kept[i])
        {
            // A file at the place is the row's own (saved there since): the set-aside one goes.
            // Any other entry there (a link, a folder) is none a call saves, and the set-aside
            // file, the only copy of the row's sound, stays set aside until the place is free.
            // A free place gets the file back; one that cannot (a full disk refuses a rename
            // that a removal would not) keeps it set aside.
            struct stat existing;
            int cause = ::lstat(place.c_str(), &existing) == 0 ? EEXIST : errno;
            if (cause == EEXIST && !S_ISREG(existing.st_mode))
            {
                keepAside(place, EEXIST, "its place holds an entry that is no file");
                continue;
            }
            if (cause == ENOENT)
            {
                Poco::Logger::get("Calliven.SoundLibrary")
                    .information("Putting back " + place + ", whose deletion did not commit");
                if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, place.c_str(), RENAME_NOREPLACE) == 0)
                    continue;
                cause = errno;
            }
            if (cause != EEXIST)
            {
                keepAside(place, cause, std::strerror(cause));
                continue;
            }
        }
        Poco::Logger::get("Calliven.SoundLibrary").information("Removing the deleted file " + aside);
        ::unlink(aside.c_str());
    }
    return allBack;
}

// Whether a hidden file that RemoveWorkFilesBelow settles lies below folder (where its walk
// goes), taken as it takes them: a folder, or a link or other non-file under a work file's
// name, is not one; a staged file only with staged (as it removes them only with
// removeStaged). Nothing is changed.
bool HasWorkFilesBelow(const std::string& folder,
                       const std::function<bool(const std::string& relative)>& writtenThrough, bool staged)
{
    bool found = false;
    WalkCallFolders(folder, writtenThrough,
                    [&](const std::filesystem::directory_entry& entry)
                    {
                        std::string original;
                        const SoundLibraryWorkFile kind = SoundLibraryWorkFileKind(entry, original);
                        found = kind == SoundLibraryWorkFile::SetAside ||
                                (kind == SoundLibraryWorkFile::Staged && staged);
                        return !found;
                    });
    return found;
}
} // namespace

namespace
{
// A call's number is drawn at random: processes of other machines or pid namespaces may share
// the library and a process id, and one must never clear another's entries.
long long NewJournalCallNumber()
{
    static std::mutex sRandomMutex;
    static std::mt19937_64 sRandom{
        std::random_device{}() ^ (static_cast<std::uint64_t>(::getpid()) << 32) ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
    std::lock_guard<std::mutex> lock(sRandomMutex);
    return static_cast<long long>(sRandom() >> 2) + 1;
}

// Inserts the call's entries that forEach visits (source, destination), up to 200 entries a
// statement (800 bound values, below SQLite's smallest limit), the rest one at a time: two
// statement texts, both prepared once and kept.
void InsertJournalEntries(SQLiteSession& session, long long call,
                          const std::function<void(const std::function<void(const std::string&, const std::string&)>&)>& forEach)
{
    const long long pid = static_cast<long long>(::getpid());
    constexpr std::size_t kEntriesPerStatement = 200;
    const std::string insert = std::string("INSERT INTO ") + kJournalTable + "(Process,Call,Source,Destination) VALUES";
    std::string insertMany = insert;
    for (std::size_t i = 0; i < kEntriesPerStatement; ++i)
        insertMany += i == 0 ? "(?,?,?,?)" : ",(?,?,?,?)";
    SQLiteSession::Parameters values;
    values.reserve(4 * kEntriesPerStatement);
    forEach([&](const std::string& from, const std::string& to) {
        values.insert(values.end(), {pid, call, from, to});
        if (values.size() == 4 * kEntriesPerStatement)
        {
            session.ExecuteKept(insertMany, values);
            values.clear();
        }
    });
    for (auto entry = values.begin(); entry != values.end(); entry += 4)
        session.ExecuteKept(insert + "(?,?,?,?)", SQLiteSession::Parameters(entry, entry + 4));
}

// path made absolute by the working folder's text when relative (never parsed as a path: a
// leading "~" is a folder's name); as it is when the working folder cannot be told.
std::string AbsolutePathText(const std::string& path)
{
    if (path.empty() || path[0] == '/')
        return path;
    char buffer[PATH_MAX];
    if (::getcwd(buffer, sizeof(buffer)) == nullptr)
        return path;
    const std::string folder(buffer);
    return folder + (folder == "/" ? "" : "/") + path;
}

void CreateJournalTable(SQLiteSession& session)
{
    session.Execute(std::string("CREATE TABLE IF NOT EXISTS ") + kJournalTable +
                    "(Process INTEGER, Call INTEGER, Source TEXT, Destination TEXT)");
}
} // namespace

long long SoundLibrary::JournalPendingRenames()
{
    const long long call = NewJournalCallNumber();
    bool pending = false;
    FileUtil::ForEachPendingRename([&](const std::string&, const std::string&, bool) { pending = true; });
    FileUtil::ForEachPendingRemovalOfSecondName([&](const std::string&, const std::string&) { pending = true; });
    if (!pending)
        return 0;
    SQLiteSession& session = mSoundDatabase->GetSession();
    // The table exists only while some call's renames are journalled or were just done: a
    // library at rest holds the sound table alone.
    const bool hadEntries = HasRenameJournal();
    CreateJournalTable(session);
    // An entry of an earlier call for the same place is dropped: this call's rows and file
    // replace what it would put there, and a start finishing it afterwards (its process killed
    // after its commit, while another opener held the library) would put the older file back.
    if (hadEntries)
    {
        std::vector<std::string> places;
        FileUtil::ForEachPendingRename([&](const std::string&, const std::string& to, bool) { places.push_back(to); });
        DropJournalEntriesFor(places);
    }
    InsertJournalEntries(session, call, [](const auto& add) {
        FileUtil::ForEachPendingRename([&](const std::string& from, const std::string& to, bool) { add(from, to); });
        // A moved source linked into the library stays a second name of its stored file until
        // it goes after the renames: a start after a crash in between tells of it from here.
        FileUtil::ForEachPendingRemovalOfSecondName([&](const std::string& path, const std::string& place) {
            add(kMovedSourceMark + AbsolutePathText(path), place);
        });
    });
    return call;
}

long long SoundLibrary::JournalRemovals(const std::vector<std::pair<std::string, std::string>>& removals)
{
    if (removals.empty())
        return 0;
    const long long call = NewJournalCallNumber();
    SQLiteSession& session = mSoundDatabase->GetSession();
    CreateJournalTable(session);
    InsertJournalEntries(session, call, [&](const auto& add) {
        for (const auto& [aside, place] : removals)
            add(aside, place);
    });
    return call;
}

bool SoundLibrary::HasRenameJournal()
{
    int tables = 0;
    mSoundDatabase->GetSession().ExecuteInto("SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?",
                                             tables, {std::string(kJournalTable)});
    return tables != 0;
}

void SoundLibrary::DropJournalEntriesFor(const std::vector<std::string>& places)
{
    if (!HasRenameJournal())
        return;
    SQLiteSession& session = mSoundDatabase->GetSession();
    // Up to 500 places a statement (below SQLite's smallest limit of bound values).
    constexpr std::size_t kPlacesPerStatement = 500;
    for (std::size_t first = 0; first < places.size(); first += kPlacesPerStatement)
    {
        const std::size_t end = std::min(places.size(), first + kPlacesPerStatement);
        SQLiteSession::Parameters values(places.begin() + static_cast<std::ptrdiff_t>(first),
                                         places.begin() + static_cast<std::ptrdiff_t>(end));
        std::string sql = std::string("DELETE FROM ") + kJournalTable + " WHERE Destination IN (?";
        for (std::size_t i = first + 1; i < end; ++i)
            sql += ",?";
        session.Execute(sql + ")", SQLiteSession::Extraction(), values);
    }
}

std::vector<long long> SoundLibrary::DropPublishedJournalEntries()
{
    if (mPublishedJournalCalls.empty())
        return {};
    SQLiteSession& session = mSoundDatabase->GetSession();
    // The table may be gone already: a start with the library alone drops it, and so does
    // another opener whose call superseded these entries once its own have gone.
    if (!HasRenameJournal())
        return mPublishedJournalCalls;
    const long long pid = static_cast<long long>(::getpid());
    for (const long long call : mPublishedJournalCalls)
        session.Execute(std::string("DELETE FROM ") + kJournalTable + " WHERE Process=? AND Call=?",
                        SQLiteSession::Extraction(), {pid, call});
    long long left = 0;
    session.ExecuteInto(std::string("SELECT count(*) FROM ") + kJournalTable, left);
    if (left == 0)
        session.Execute(std::string("DROP TABLE ") + kJournalTable);
    return mPublishedJournalCalls;
}

void SoundLibrary::ClearRenameJournal(long long call)
{
    if (call == 0)
        return; // nothing was journalled
    SQLiteDatabase::ScopedTransaction transaction(mSoundDatabase.get());
    SQLiteSession& session = mSoundDatabase->GetSession();
    session.Execute(std::string("DELETE FROM ") + kJournalTable + " WHERE Process=? AND Call=?",
                    SQLiteSession::Extraction(), {static_cast<long long>(::getpid()), call});
    long long left = 0;
    session.ExecuteInto(std::string("SELECT count(*) FROM ") + kJournalTable, left);
    if (left == 0)
        session.Execute(std::string("DROP TABLE ") + kJournalTable);
    transaction.mCommit = true;
    transaction.End();
}

bool SoundLibrary::CommitWithStagedFiles(SQLiteDatabase::ScopedTransaction& transaction, bool commit, bool& placed)
{
    auto session = mSoundDatabase->GetSession().Lock();
    ImportOption option;
    ImportResult result;
    ImportContext context(option, result);
    placed = commit;
    const bool committed = CommitAndPublish(transaction, context, false, commit, placed);
    if (!result.failure_text.empty())
        Poco::Logger::get("Calliven.SoundLibrary").error(result.failure_text);
    return committed;
}

bool SoundLibrary::TakeOpenerLock(bool& sole)
{
    sole = false;
    if (mOpenerLockFd >= 0)
        ::close(mOpenerLockFd); // a second SetUp: this object's calls have ended
    // The lock is the folder that holds the database: no file is added to the library, and
    // it cannot be replaced while the database lies in it.
    const std::string path = mDatabaseFilePath.parent().toString();
    do
        mOpenerLockFd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (mOpenerLockFd < 0 && errno == EINTR);
    if (mOpenerLockFd < 0)
        return false;
    int taken;
    do
        taken = ::flock(mOpenerLockFd, LOCK_EX | LOCK_NB);
    while (taken != 0 && errno == EINTR);
    // A file system that cannot lock the folder alone (some network ones) never lets the
    // recovery run: it could not tell that no other opener is working.
    sole = taken == 0;
    return true;
}

void SoundLibrary::ShareOpenerLock()
{
    if (mOpenerLockFd < 0)
        return;
    // Blocks only while another opener recovers.
    while (::flock(mOpenerLockFd, LOCK_SH) != 0 && errno == EINTR)
    {
    }
}

bool SoundLibrary::TakeLibraryAlone()
{
    if (mOpenerLockFd < 0)
    {
        bool sole = false;
        if (!TakeOpenerLock(sole))
            return true; // no folder yet: no other opener either
        if (sole)
            return true;
    }
    int taken;
    do
        taken = ::flock(mOpenerLockFd, LOCK_EX | LOCK_NB);
    while (taken != 0 && errno == EINTR);
    if (taken == 0)
        return true;
    if (errno == EWOULDBLOCK)
    {
        // A refused change of a shared lock to an exclusive one has given the shared one up:
        // it is taken again, or the next opener would count this one gone and recover under it.
        ShareOpenerLock();
        errno = EWOULDBLOCK;
        return false;
    }
    Poco::Logger::get("Calliven.SoundLibrary")
        .warning("Cannot lock the library's folder (" + std::string(std::strerror(errno)) +
                 "): other openers are not looked for");
    return true;
}

void SoundLibrary::ReleaseOpenerLock()
{
    if (mOpenerLockFd >= 0)
        ::close(mOpenerLockFd);
    mOpenerLockFd = -1;
}

int SoundLibrary::sPublishLockWaitMilliseconds = 10000;

namespace
{
// How many publish locks this thread holds exclusive: a read on the same thread meanwhile
// would otherwise wait for its own writer.
thread_local int sExclusivePublishLocks = 0;
} // namespace

SoundLibrary::PublishLock::~PublishLock()
{
    Release();
}

void SoundLibrary::PublishLock::Release()
{
    if (mFd >= 0)
        ::close(mFd); // closing the only descriptor of the open file releases its flock
    mFd = -1;
    if (mExclusive)
        --sExclusivePublishLocks;
    mExclusive = false;
    mBusy = false;
}

bool SoundLibrary::PublishLock::Take(const Poco::Path& libraryFolder, std::string& failure)
{
    return TakeAs(libraryFolder, false, failure);
}

bool SoundLibrary::PublishLock::TakeShared(const Poco::Path& libraryFolder, std::string& failure)
{
    if (sExclusivePublishLocks > 0)
    {
        Release();
        return true;
    }
    return TakeAs(libraryFolder, true, failure);
}

namespace
{
// Opens name in the folder, read-only, never following a link at it (with create, made when
// missing). -1 with errno when it cannot be opened or is no regular file (then EINVAL).
int OpenLockFileAt(int folderFd, const char* name, bool create)
{
    int fd;
    do
        fd = ::openat(folderFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0), 0666);
    while (fd < 0 && errno == EINTR);
    struct stat info;
    if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)))
    {
        ::close(fd);
        fd = -1;
        errno = EINVAL;
    }
    return fd;
}

// Opens the publish lock's file of the library folder (trailing slashes cut), reached through
// the root-confined lookup without following its last entry; with create the missing folders
// and the file are made. -1 with errno when it cannot be opened or is no regular file (then
// EINVAL, or ELOOP for a link); atFile tells whether the folder was reached.
int OpenPublishLockFile(const std::string& folder, bool create, bool* atFile = nullptr)
{
    std::string name;
    const int folderFd =
        FileUtil::OpenWritePlaceFolder(folder + "/" + SoundLibrary::PublishLock::kFileName, name, create);
    if (atFile != nullptr)
        *atFile = folderFd >= 0;
    if (folderFd < 0)
        return -1;
    const int fd = OpenLockFileAt(folderFd, name.c_str(), create);
    const int error = errno;
    ::close(folderFd);
    errno = error;
    return fd;
}

// The folder of the publish lock's file as the last reader walked to it, kept open while the
// library lives: a read opens the file in it and checks that the library's path still names
// that very file, so it does not walk down from the root each time. The holder is never
// destroyed (reads may run at shutdown); its descriptor is closed when the library goes, so no
// folder of a closed library (on a volume to be unmounted, say) stays open.
struct KeptLockFolder
{
    std::mutex mutex;
    std::string folder;
    int fd = -1;
};

KeptLockFolder& GetKeptLockFolder()
{
    static KeptLockFolder* kept = new KeptLockFolder;
    return *kept;
}

void CloseKeptLockFolder()
{
    KeptLockFolder& kept = GetKeptLockFolder();
    std::lock_guard<std::mutex> lock(kept.mutex);
    if (kept.fd >= 0)
        ::close(kept.fd);
    kept.fd = -1;
    kept.folder.clear();
}

// Whether fd is a regular file, the one path names now (its last entry not followed).
bool IsFileNamed(int fd, const std::string& path)
{
    struct stat opened;
    struct stat named;
    return ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::lstat(path.c_str(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Opens the publish lock's file for a reader, making nothing: through the kept folder when
// the library's path still leads to the file there, else walked to from the root without
// following links out of it (that folder is kept then). -1 when it cannot be opened.
int OpenPublishLockFileToRead(const std::string& folder)
{
    KeptLockFolder& kept = GetKeptLockFolder();
    const std::string path = folder + "/" + SoundLibrary::PublishLock::kFileName;
    std::lock_guard<std::mutex> lock(kept.mutex);
    if (kept.fd >= 0 && kept.folder == folder)
    {
        const int fd = OpenLockFileAt(kept.fd, SoundLibrary::PublishLock::kFileName, false);
        if (fd >= 0 && IsFileNamed(fd, path))
            return fd;
        if (fd >= 0)
            ::close(fd);
    }
    std::string name;
    const int folderFd = FileUtil::OpenWritePlaceFolder(path, name, false);
    if (folderFd < 0)
        return -1;
    const int fd = OpenLockFileAt(folderFd, name.c_str(), false);
    if (fd < 0)
    {
        ::close(folderFd);
        return -1;
    }
    if (kept.fd >= 0)
        ::close(kept.fd);
    kept.fd = folderFd;
    kept.folder = folder;
    return fd;
}

std::string WithoutTrailingSlashes(const Poco::Path& path)
{
    std::string text = path.toString();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}
} // namespace

void SoundLibrary::PublishLock::MakeFile(const Poco::Path& libraryFolder)
{
    const int fd = OpenPublishLockFile(WithoutTrailingSlashes(libraryFolder), true);
    if (fd >= 0)
        ::close(fd);
}

bool SoundLibrary::PublishLock::TakeAs(const Poco::Path& libraryFolder, bool shared, std::string& failure)
{
    Release();
    // A file of its own, not a folder: the folder of the database carries the opener lock,
    // which every opener holds shared, and the library's folder may resolve to it (a link to
    // it below the root); a lock on either folder would then wait for every opener. The file
    // is reached as every write of the library reaches its places: links on the way resolved
    // only while they stay below the root, the last entry never followed. A reader makes
    // nothing (a dry run, a read-only root): without the file no writer has placed files since
    // the library was opened (SetUp makes it).
    const std::string folder = WithoutTrailingSlashes(libraryFolder);
    const std::string file = folder + "/" + kFileName;
    bool atFile = false;
    const int fd = shared ? OpenPublishLockFileToRead(folder) : OpenPublishLockFile(folder, true, &atFile);
    if (fd < 0)
    {
        if (shared)
            return true; // nothing any writer could lock either
        const int error = errno;
        if (!atFile)
            failure = error == EPERM
                          ? folder + ": the library's folder cannot be reached below the root: " + std::strerror(error)
                          : folder + ": the library's folder could not be opened to place files: " + std::strerror(error);
        else if (error == ELOOP || error == EINVAL || error == EISDIR)
            failure = file + ": the library's lock file is a link, a folder or another kind of file, not a regular "
                             "file; no file can be placed until it is removed";
        else
            failure = file + ": the library's lock file could not be opened to place files: " + std::strerror(error);
        return false;
    }
    const int operation = shared ? LOCK_SH : LOCK_EX;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(sPublishLockWaitMilliseconds);
    auto pause = std::chrono::milliseconds(1);
    bool reported = false;
    for (;;)
    {
        if (::flock(fd, operation | LOCK_NB) == 0)
        {
            mFd = fd;
            mExclusive = !shared;
            if (mExclusive)
                ++sExclusivePublishLocks;
            return true;
        }
        const int error = errno;
        if (error == EINTR)
            continue;
        if (error != EWOULDBLOCK)
        {
            ::close(fd);
            if (shared)
                return true;
            failure = file + ": the library's lock file could not be locked to place files: " + std::strerror(error);
            return false;
        }
        if (!reported)
        {
            reported = true;
            if (sCallStepHook != nullptr)
                sCallStepHook(CallStep::PublishLockBusy);
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
        {
            ::close(fd);
            mBusy = true;
            // Readers hold the lock shared too: a writer may have waited for one of them.
            failure = folder + ": the library is busy: another " +
                      (shared ? "writer of the library was still placing its files"
                              : "call of the library was still placing or reading its files") +
                      " after " + std::to_string(sPublishLockWaitMilliseconds) + " ms";
            return false;
        }
        // Polled like the database's busy handler: short pauses first, then up to 20 ms.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

bool SoundLibrary::WaitForEarlierCallsFiles(std::string& failure) const
{
    PublishLock lock;
    return lock.TakeShared(mLibraryPath, failure);
}

bool SoundLibrary::WaitForPublishedFiles(PublishLock& lock) const
{
    std::string busy;
    if (lock.TakeShared(mLibraryPath, busy))
        return true;
    Poco::Logger::get("Calliven.SoundLibrary").error(busy);
    return false;
}

bool SoundLibrary::FinishJournalledRename(const std::string& source, const std::string& destination,
                                          const std::vector<std::string>& realFolders)
{
    const auto refuse = [&](const std::string& why) {
        Poco::Logger::get("Calliven.SoundLibrary")
            .error("The journal of renames names " + source + " -> " + destination + ", which is not finished: " + why);
        return false;
    };
    // The destination is a stored file's place below the library or collection folders, its
    // folders' links not leading out of them; a link at the place itself is replaced.
    std::string place;
    bool confined = false;
    if (source.empty() || destination.empty() || !FileUtil::ResolveWritePlace(destination, place, &confined) ||
        !confined)
        return refuse("the destination is no place below the library's root");
    const std::string placeFolder = FolderOf(place);
    if (std::none_of(realFolders.begin(), realFolders.end(), [&](const std::string& folder) {
            return !folder.empty() && IsAtOrBelowPlace(placeFolder, folder);
        }))
        return refuse("the destination lies outside the library's folders");
    long pid = 0;
    if (FileUtil::IsWorkFileName(place.substr(placeFolder.size() + 1), pid))
        return refuse("the destination is a temporary file");
    struct stat info;
    if (::lstat(place.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        return refuse("a folder is at the destination");
    // A committed deletion's entry: the file it set aside beside its place goes, whatever is
    // at the place now (a later call's file).
    std::string sourcePlace;
    bool sourceConfined = false;
    std::string setAsideOf;
    if (FileUtil::ResolveWritePlace(source, sourcePlace, &sourceConfined) && sourceConfined &&
        FolderOf(sourcePlace) == placeFolder &&
        FileUtil::IsSetAsideName(sourcePlace.substr(placeFolder.size() + 1), setAsideOf) &&
        setAsideOf == place.substr(placeFolder.size() + 1))
    {
        if (::lstat(sourcePlace.c_str(), &info) == 0 && !S_ISDIR(info.st_mode) &&
            !FileUtil::RemoveAtWritePlace(sourcePlace))
            refuse(std::string("the file set aside cannot be removed: ") + std::strerror(errno));
        return false;
    }
    // Only a file staged the way the library stages its own is renamed: one waiting beside its
    // place under a temporary name, both reached from the root without following links. Any
    // other source (outside the library, or elsewhere in it) is never copied, renamed or
    // removed: a damaged or hostile journal must not bring a file of its choice in.
    if (!FileUtil::ResolveWritePlace(source, sourcePlace, &sourceConfined) || !sourceConfined)
        return refuse("the source is no file below the library's root");
    const std::string sourceFolder = FolderOf(sourcePlace);
    if (sourceFolder != placeFolder || !FileUtil::IsWorkFileName(sourcePlace.substr(sourceFolder.size() + 1), pid) ||
        sourcePlace.compare(sourcePlace.size() - 4, 4, ".tmp") != 0)
        return refuse("the source is no temporary file beside the destination");
    if (::lstat(sourcePlace.c_str(), &info) != 0)
        return false; // renamed before the process ended
    if (!S_ISREG(info.st_mode))
        return refuse("the source is no regular file");
    if (FileUtil::RenameIntoWritePlace(sourcePlace, place))
        return true;
    return refuse(std::strerror(errno));
}

void SoundLibrary::NoteMovedSourceLeft(const std::string& source, const std::string& destination,
                                       const std::vector<std::string>& realFolders)
{
    // Looked at only, whatever the entry names: it is never renamed or removed here. The
    // journal keeps the source's path, not the folders the move walked to it, so nothing
    // shows that the path still leads where the move took the file from.
    std::string place;
    bool confined = false;
    if (source.empty() || source.find('\0') != std::string::npos || destination.find('\0') != std::string::npos ||
        !FileUtil::ResolveWritePlace(destination, place, &confined) || !confined)
        return;
    const std::string placeFolder = FolderOf(place);
    if (std::none_of(realFolders.begin(), realFolders.end(), [&](const std::string& folder) {
            return !folder.empty() && IsAtOrBelowPlace(placeFolder, folder);
        }))
        return;
    // A path that leads into the library's folders by now (a folder of it swapped for a link
    // to a hash folder) names a stored file itself, not a second name outside.
    char real[PATH_MAX];
    const std::string sourceFolder = FolderOf(source);
    if (sourceFolder.empty() || ::realpath(sourceFolder.c_str(), real) == nullptr ||
        std::any_of(realFolders.begin(), realFolders.end(),
                    [&](const std::string& folder) { return IsAtOrBelowPlace(real, folder); }))
        return;
    struct stat left;
    struct stat stored;
    // Gone, or its name holds another file now: the move's removal ran, or the user's own.
    if (::lstat(source.c_str(), &left) != 0 || !S_ISREG(left.st_mode) || ::lstat(place.c_str(), &stored) != 0 ||
        left.st_dev != stored.st_dev || left.st_ino != stored.st_ino)
        return;
    Poco::Logger::get("Calliven.SoundLibrary")
        .warning(source + ": an interrupted move left it as a second name of the stored file " + destination +
                 "; a change made through it changes the library's file");
    std::lock_guard<std::mutex> lock(mMovedSourcesMutex);
    mMovedSourcesLeft.emplace_back(source, destination);
}

std::vector<std::pair<std::string, std::string>> SoundLibrary::TakeMovedSourcesLeft()
{
    std::lock_guard<std::mutex> lock(mMovedSourcesMutex);
    std::vector<std::pair<std::string, std::string>> left;
    left.swap(mMovedSourcesLeft);
    return left;
}

bool SoundLibrary::RecoverInterruptedCalls()
{
    if (!HasDatabase())
        return false;
    // Only an opener that holds the library alone finishes or removes what calls left: any
    // other opener, of this process or another (whatever its machine or process-id space),
    // may be between its commit and its renames, or staging files. Its opener lock tells it.
    bool sole = false;
    if (!TakeOpenerLock(sole))
    {
        Poco::Logger::get("Calliven.SoundLibrary")
            .warning("Cannot take the library's opener lock (" + std::string(std::strerror(errno)) +
                     "): interrupted calls are not finished");
        return false;
    }
    if (!sole)
    {
        ShareOpenerLock();
        return true;
    }
    const bool recovered = FinishInterruptedCalls();
    ShareOpenerLock();
    return recovered;
}

namespace
{
// The journal's entries in order, read as a recovery reads them: false (and none) without its
// table. Raises what the database raises when they do not read.
bool ReadRenameJournal(SQLiteSession& session, std::vector<std::string>& sources,
                       std::vector<std::string>& destinations)
{
    sources.clear();
    destinations.clear();
    int tables = 0;
    session.ExecuteInto("SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?", tables,
                        {std::string(kJournalTable)});
    if (tables == 0)
        return false;
    session.ExecuteInto(std::string("SELECT CAST(Source AS TEXT) FROM ") + kJournalTable + " ORDER BY rowid",
                        sources);
    session.ExecuteInto(std::string("SELECT CAST(Destination AS TEXT) FROM ") + kJournalTable +
                            " ORDER BY rowid",
                        destinations);
    return true;
}
} // namespace

bool SoundLibrary::FinishInterruptedCalls(ImportFailure* failure, std::string* failureText,
                                          RowsOfDeletions rowsOf, ImportFailure* putBackFailure,
                                          std::string* putBackText)
{
    const bool rowsDamaged = rowsOf == RowsOfDeletions::Damaged;
    if (!HasDatabase() && !rowsDamaged)
        return false;
    // The first cause only: later ones follow from it.
    const auto noteCause = [&](ImportFailure kind, const std::string& text) {
        Poco::Logger::get("Calliven.SoundLibrary").error(text);
        if (failure != nullptr && *failure == ImportFailure::None)
        {
            *failure = kind;
            if (failureText != nullptr)
                *failureText = text;
        }
    };
    // No other thread of this object is mid-call while the session is held.
    std::optional<std::unique_lock<std::recursive_mutex>> hold;
    if (HasDatabase())
        hold.emplace(mSoundDatabase->GetSession().Lock());
    // A making of the database killed before its file was placed left it under its hidden name.
    if (mOpenerLockFd >= 0)
        SQLiteDatabase::RemoveNewFilesLeft(mOpenerLockFd, mDatabaseFilePath.getFileName());
    // A damaged file that did not open has no journal to read.
    bool recovered = HasDatabase();
    // Every entry of the journal was gone through (or there was no journal), whether or not
    // the journal could then be dropped.
    bool entriesFinished = false;
    if (recovered)
    {
        try
        {
            SQLiteSession& session = mSoundDatabase->GetSession();
            // The entries are input like any file's: each is checked before anything moves.
            std::vector<std::string> sources;
            std::vector<std::string> destinations;
            if (ReadRenameJournal(session, sources, destinations))
            {
                const std::vector<std::string> realFolders = {RealPlaceOf(mSoundFilePath),
                                                              RealPlaceOf(mCollectionPath)};
                const std::size_t markLength = std::strlen(kMovedSourceMark);
                for (std::size_t i = 0; i < sources.size() && i < destinations.size(); ++i)
                {
                    if (sources[i].compare(0, markLength, kMovedSourceMark) == 0)
                        NoteMovedSourceLeft(sources[i].substr(markLength), destinations[i], realFolders);
                    else
                        FinishJournalledRename(sources[i], destinations[i], realFolders);
                }
                entriesFinished = true;
                // The renames, these and those a call did itself before its process ended (a call's
                // own renames are made durable only by the next call's flush), reach the disk before
                // the entries leave it.
                int error = 0;
                if (!sources.empty() && !FileSystem::GetInstance()->Synchronize(&error))
                {
                    noteCause(ClassifyErrno(error),
                              mLibraryPath.toString() + ": the library's files cannot be flushed" +
                                  (error != 0 ? std::string(": ") + std::strerror(error) : std::string()) +
                                  "; the journal of renames is kept");
                    recovered = false;
                }
                else
                {
                    SQLiteDatabase::ScopedTransaction transaction(mSoundDatabase.get());
                    session.Execute(std::string("DROP TABLE ") + kJournalTable);
                    transaction.mCommit = true;
                    recovered = transaction.End();
                    if (!recovered && transaction.GetFailure())
                    {
                        try
                        {
                            std::rethrow_exception(transaction.GetFailure());
                        }
                        catch (const std::exception& e)
                        {
                            std::string text;
                            const ImportFailure kind = ClassifyFailure(e, std::string(), text);
                            noteCause(kind,
                                      mDatabaseFilePath.toString() +
                                          ": the finished journal of renames cannot be dropped: " + text);
                        }
                    }
                    else if (!recovered)
                    {
                        noteCause(ImportFailure::DatabaseError,
                                  mDatabaseFilePath.toString() +
                                      ": the finished journal of renames cannot be dropped");
                    }
                }
            }
        }
        catch (const std::exception& e)
        {
            std::string text;
            const ImportFailure kind = ClassifyFailure(e, std::string(), text);
            noteCause(kind,
                      mDatabaseFilePath.toString() + ": the journal of renames cannot be read: " + text);
            recovered = false;
        }
    }
    // Staged files are stale only once the journal has been read and finished: while it
    // cannot be, they may be the files of a committed call it names, and stay for a start
    // that can. With damaged rows the journal goes aside with the file, and no start reads it
    // again: once its entries have been gone through, staged files are stale even when it
    // cannot be dropped. With damaged rows, what a deletion set aside comes back whether or not the
    // journal could be read: a deletion that committed has had its files removed through its
    // journal's entries (where the journal still reads), and which of the others committed
    // the rows can no longer tell, so none is lost.
    // Every file set aside for a deletion whose row stays is back (or stays set aside, and the
    // recovery is not finished: a rebuild would drop its row, and a later start remove it).
    bool setAsideBack = true;
    for (const Poco::Path& folder : {mSoundFilePath, mCollectionPath})
    {
        if (!recovered && !rowsDamaged)
            break;
        // A folder (or one on its way) linked out of the root is not cleared: its files are
        // not the library's.
        std::string place;
        bool confined = false;
        int keptError = 0;
        std::string keptText;
        if (FileUtil::ResolveWritePlace(folder.toString() + "probe", place, &confined) && confined &&
            !RemoveWorkFilesBelow(
                FolderOf(place),
                [&](const std::string& relative) { return CanHoldStoredFiles(folder.toString() + relative); },
                [&](const std::vector<std::string>& places)
                {
                    if (rowsDamaged)
                        return std::vector<bool>(places.size(), true);
                    // A deletion that never committed left its rows: their files come back. One
                    // whose rows are gone (its entries dropped once its removals were flushed, or
                    // superseded) keeps them gone.
                    std::vector<Poco::UUID> uuids;
                    for (const std::string& setAsidePlace : places)
                        uuids.push_back(UuidUtil::GetUuidFromFileText(setAsidePlace));
                    std::vector<long long> rows;
                    std::vector<bool> keep(places.size());
                    try
                    {
                        if (!GetRowIdsForUuids(uuids, rows) || rows.size() < places.size())
                            return std::vector<bool>(); // cannot be told: left for a later start
                        bool removes = false;
                        for (std::size_t i = 0; i < places.size(); ++i)
                        {
                            keep[i] = !uuids[i].isNull() && rows[i] != 0;
                            removes = removes || !keep[i];
                        }
                        // A damaged index may answer that a row it holds is not there: no
                        // file goes on the word of a database that is not whole.
                        if (removes)
                        {
                            std::string check;
                            mSoundDatabase->GetSession().ExecuteInto("PRAGMA quick_check", check);
                            if (check != "ok")
                                return std::vector<bool>();
                        }
                    }
                    catch (const std::exception&)
                    {
                        return std::vector<bool>();
                    }
                    return keep;
                },
                recovered || (rowsDamaged && entriesFinished), keptError, keptText))
        {
            if (setAsideBack)
            {
                noteCause(ClassifyErrno(keptError), keptText);
                // Told apart from the journal's cause: a damaged file's journal may not read,
                // which its rebuild remedies, but a rebuild would drop this file's row.
                if (putBackFailure != nullptr && *putBackFailure == ImportFailure::None)
                {
                    *putBackFailure = ClassifyErrno(keptError);
                    if (putBackText != nullptr)
                        *putBackText = keptText;
                }
            }
            setAsideBack = false;
        }
    }
    // The journal is gone with every entry this object's calls left in it.
    if (recovered)
        mPublishedJournalCalls.clear();
    return recovered && setAsideBack;
}

bool SoundLibrary::HasInterruptedCallsLeft(RowsOfDeletions rowsOf) const
{
    const bool rowsDamaged = rowsOf == RowsOfDeletions::Damaged;
    // As FinishInterruptedCalls holds it: a call of this object on another thread stages and
    // sets aside its files only while it holds the session, so none is mid-way during the look.
    std::optional<std::unique_lock<std::recursive_mutex>> hold;
    if (HasDatabase())
        hold.emplace(mSoundDatabase->GetSession().Lock());
    if (sCallStepHook != nullptr)
        sCallStepHook(CallStep::LookingForInterruptedCalls);
    // Staged files go only once the journal has been read (a file that did not open has none
    // to read); a recovery that cannot read it settles nothing, unless the rows are damaged:
    // the set-aside files then still come back.
    bool journalRead = HasDatabase();
    if (journalRead)
    {
        try
        {
            std::vector<std::string> sources;
            std::vector<std::string> destinations;
            ReadRenameJournal(mSoundDatabase->GetSession(), sources, destinations);
        }
        catch (const std::exception&)
        {
            journalRead = false;
        }
    }
    bool left = false;
    for (const Poco::Path& folder : {mSoundFilePath, mCollectionPath})
    {
        if (!journalRead && !rowsDamaged)
            break;
        // As FinishInterruptedCalls reaches them: a folder linked out of the root is not the
        // library's.
        std::string place;
        bool confined = false;
        if (FileUtil::ResolveWritePlace(folder.toString() + "probe", place, &confined) && confined &&
            HasWorkFilesBelow(
                FolderOf(place),
                [&](const std::string& relative) { return CanHoldStoredFiles(folder.toString() + relative); },
                journalRead))
        {
            left = true;
            break;
        }
    }
    if (sCallStepHook != nullptr)
        sCallStepHook(CallStep::LookedForInterruptedCalls);
    return left;
}

// --- Views ---------------------------------------------------------------------------------

SoundDatabaseViewBase* SoundLibrary::CreateView()
{
    if (!HasDatabase())
        return nullptr;
    return new SoundDatabaseView(*mSoundDatabase);
}

SoundDatabaseViewBase* SoundLibrary::CreateView(const google::protobuf::RepeatedField<int>& readColumns,
                                                const VellProtocolMessage::SoundDatabase::SortCondition& sort,
                                                const VellProtocolMessage::SoundDatabase::SearchCondition& search)
{
    if (!HasDatabase())
        return nullptr;
    return new SoundDatabaseView(*mSoundDatabase, nullptr, readColumns, sort, search);
}

// --- Places ----------------------------------------------------------------------------------

namespace
{
// Whether a UUID's file lies below the collection path: a maker collection UUID (see
// GetFilePathForUuid). bytes are the UUID's.
bool IsCollectionPlace(const Poco::UUID& uuid, const std::string& bytes)
{
    const auto byte = [&](int i) { return static_cast<unsigned char>(bytes[i]); };
    const bool allFF = byte(12) == 0xFF && byte(13) == 0xFF && byte(14) == 0xFF && byte(15) == 0xFF;
    return UuidUtil::IsVellUuid(uuid) && (allFF || byte(9) == 4);
}
} // namespace

Poco::Path SoundLibrary::GetFilePathForUuid(const Poco::UUID& uuid) const
{
    std::string bytes;
    UuidUtil::CopyToBytes(uuid, bytes);
    // The folders below the base come from the UUID's bytes only (hex digits and a fixed
    // table of type names) and the file name is the UUID's text, so no place leaves its base.
    if (IsCollectionPlace(uuid, bytes))
        return UuidUtil::GetFilePathForCollectionUuid(mCollectionPath, VellUuid(uuid));
    return UuidUtil::GetFilePathWithHashForUuid(mSoundFilePath, uuid);
}

std::string SoundLibrary::GetFileTextForUuid(const Poco::UUID& uuid) const
{
    std::string bytes;
    UuidUtil::CopyToBytes(uuid, bytes);
    if (IsCollectionPlace(uuid, bytes) || mSoundFileText.empty() || mSoundFileText.back() != '/')
        return GetFilePathForUuid(uuid).toString();
    std::string text;
    text.reserve(mSoundFileText.size() + 3 + 36);
    text += mSoundFileText;
    text += UuidUtil::GetUuid8BitHashString(bytes);
    text += '/';
    text += uuid.toString();
    return text;
}

bool SoundLibrary::IsPathUnderFileSystem(const Poco::Path& path)
{
    std::string rootText = FileSystem::GetInstance()->GetInternalRootPath().toString();
    // The internal root is a folder path ending in a separator; the prefix test is on the
    // folder's own text, so a sibling whose name extends the root's last name counts too.
    if (rootText.size() > 1 && rootText.back() == '/')
        rootText.pop_back();
    const std::string pathText = path.toString();
    if (pathText.compare(0, rootText.size(), rootText) == 0)
        return true;
    const std::filesystem::path root = Canonical(rootText);
    const std::filesystem::path canonical = Canonical(pathText);
    return !root.empty() && !canonical.empty() && IsSameOrBelow(canonical, root);
}

bool SoundLibrary::SynchronizeFileSystemWithProgress(Context* context)
{
    std::unique_ptr<GlobalProgressItem> item;
    if (context != nullptr)
    {
        std::lock_guard<SharedRecursiveMutex> lock(context->GetLock());
        item = std::make_unique<GlobalProgressItem>(context, "Finalizing", 1);
    }
    const bool synchronized = FileSystem::GetInstance()->Synchronize();
    if (context != nullptr)
    {
        std::lock_guard<SharedRecursiveMutex> lock(context->GetLock());
        item->SetCurrentProgressValue(1);
        item.reset();
    }
    return synchronized;
}

// --- Notifications ---------------------------------------------------------------------------

void SoundLibrary::NotifySoundAdded(long long rowId)
{
    RowIds rows;
    rows.AddRange({rowId, rowId + 1});
    mListeners.Call(&Listener::SoundLibrarySoundAdded, this, rows);
}

void SoundLibrary::NotifySoundChanged(long long rowId)
{
    RowIds rows;
    rows.AddRange({rowId, rowId + 1});
    mListeners.Call(&Listener::SoundLibrarySoundChanged, this, rows);
}

void SoundLibrary::NotifySoundAdded(const RowIds& rowIds)
{
    if (rowIds.IsEmpty())
        return;
    const RowIds copy(rowIds);
    mListeners.Call(&Listener::SoundLibrarySoundAdded, this, copy);
}

void SoundLibrary::NotifyRefreshObjectInPool(long long rowId, bool flag)
{
    mListeners.Call(&Listener::SoundLibraryRefreshObjectInPool, this, rowId, flag);
}

// --- Reads and queries -----------------------------------------------------------------------

bool SoundLibrary::ReadRecord(long long rowId, Record& record)
{
    return HasDatabase() && mSoundDatabase->ReadRecordWithKey(COLUMN_ID, rowId, record);
}

bool SoundLibrary::ReadRecord(const Poco::UUID& uuid, Record& record)
{
    return HasDatabase() && mSoundDatabase->ReadRecordWithKey(COLUMN_UUID, SQLiteUtil::UUIDToFieldString(uuid), record);
}

bool SoundLibrary::ReadRecords(const RowIds& rowIds, google::protobuf::RepeatedPtrField<Record>& records)
{
    if (!HasDatabase())
        return false;
    std::vector<Record> read;
    if (!mSoundDatabase->ReadRecords(rowIds, read))
        return false;
    records.Reserve(records.size() + static_cast<int>(read.size()));
    for (Record& record : read)
        *records.Add() = std::move(record);
    return true;
}

bool SoundLibrary::GetIdsMatchingDataTypes(const std::vector<DataType>& types, RowIds& rowIds)
{
    if (!HasDatabase())
    {
        rowIds = RowIds();
        return false;
    }
    mSoundDatabase->GetIdsMatchingDataTypes(types, rowIds);
    return true;
}

bool SoundLibrary::GetRowIdsForUuids(const std::vector<Poco::UUID>& uuids, std::vector<long long>& rowIds)
{
    rowIds.clear();
    if (!HasDatabase())
        return false;
    rowIds.reserve(uuids.size());
    // Into a list: its look-up is prepared once and kept by the session, not once per UUID.
    std::vector<long long> found;
    for (const Poco::UUID& uuid : uuids)
    {
        found.clear();
        mSoundDatabase->GetSingleFieldWithKey(COLUMN_UUID, SQLiteUtil::UUIDToFieldString(uuid), COLUMN_ID, found, 0, 1);
        rowIds.push_back(found.empty() ? 0 : found.front());
    }
    return true;
}

bool SoundLibrary::GetCollectionNames(const std::vector<DataType>& types, std::vector<std::string>& names)
{
    if (!HasDatabase())
    {
        names.clear();
        return false;
    }
    mSoundDatabase->GetCollectionNames(types, names);
    return true;
}

bool SoundLibrary::GetUniqueStringValues(int column, std::set<std::string>& values, DataType type)
{
    if (!HasDatabase() || SoundDatabase::GetColumnTypeHandler(column) == nullptr)
        return false;
    if (type != DATA_TYPE_UNKNOWN)
        mSoundDatabase->GetUniqueValuesWithKey(COLUMN_DATA_TYPE, type, column, values);
    else
        mSoundDatabase->GetUniqueValues(column, values);
    return true;
}

// --- Preload preferences ---------------------------------------------------------------------

Poco::Path SoundLibrary::GetPreferencesFilePath()
{
    Poco::Path path(FileSystem::GetInstance()->GetInternalRootPath());
    // Without a root the file has no place (a bare name would land in the working folder).
    if (FileSystemBase::IsEmptyPath(path))
        return path;
    path.makeDirectory();
    path.setFileName(kPreferencesFileName);
    return path;
}

bool SoundLibrary::SetSampleCollectionPreload(const Poco::UUID& collection, bool preload)
{
    SoundLibraryBase::SetSampleCollectionPreload(collection, preload);
    if (mIsRecallingPreferences.load() && mRecallingThread.load() == std::this_thread::get_id())
        return true;
    const Poco::Path file = GetPreferencesFilePath();
    if (FileSystemBase::IsEmptyPath(file))
        return false;
    std::lock_guard<std::mutex> write(mPreferencesWriteMutex);
    return WriteToFile(file.toString(), nullptr);
}

void SoundLibrary::Store(VellProtocolMessage::SoundLibraryPreferences& preferences) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    std::lock_guard<std::mutex> collections(mSampleCollectionMutex);
    // The entries last recalled by UUID bytes (the first of each).
    std::map<std::string, const VellProtocolMessage::SoundLibraryPreferences::PreloadCollection*> kept;
    for (const auto& item : mKeptPreferences.preload_collection())
        kept.emplace(item.uuid(), &item);
    std::set<std::string> written;
    for (const auto& entry : mSampleCollectionInfo)
    {
        auto* item = preferences.add_preload_collection();
        UuidUtil::CopyToBytes(entry.first, *item->mutable_uuid());
        item->set_preload(entry.second.preload);
        written.insert(item->uuid());
        const auto it = kept.find(item->uuid());
        if (it != kept.end())
            item->GetReflection()->MutableUnknownFields(item)->MergeFrom(
                it->second->GetReflection()->GetUnknownFields(*it->second));
    }
    // A collection not known now keeps its stored flag for when it is known again, as long as
    // the list stays within what a read accepts (a longer one would cost every preference):
    // the known collections' entries first, then as many of the others as fit, the ones read
    // last (those written most recently) before the ones read first.
    int unknown = 0;
    for (const auto& item : mKeptPreferences.preload_collection())
        if (written.count(item.uuid()) == 0)
            ++unknown;
    const int room = std::max(0, StoredListLimits::kEntriesPerList - preferences.preload_collection_size());
    int toDrop = std::max(0, unknown - room);
    for (const auto& item : mKeptPreferences.preload_collection())
    {
        if (written.count(item.uuid()) != 0)
            continue;
        if (toDrop > 0)
        {
            --toDrop;
            continue;
        }
        *preferences.add_preload_collection() = item;
    }
    preferences.GetReflection()->MutableUnknownFields(&preferences)->MergeFrom(
        mKeptPreferences.GetReflection()->GetUnknownFields(mKeptPreferences));
}

void SoundLibrary::Recall(const VellProtocolMessage::SoundLibraryPreferences& preferences)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mRecallingThread = std::this_thread::get_id();
    mIsRecallingPreferences = true;
    mKeptPreferences = preferences;
    for (const auto& item : preferences.preload_collection())
    {
        Poco::UUID uuid;
        if (UuidUtil::CopyFromBytes(item.uuid(), uuid))
            SetSampleCollectionPreload(uuid, item.preload());
    }
    mIsRecallingPreferences = false;
    mRecallingThread = std::thread::id();
}

bool SoundLibrary::ReadPreferences()
{
    const std::string path = GetPreferencesFilePath().toString();
    if (path.empty())
        return false;
    if (!Poco::File(path).exists())
        return true;
    return ReadFromFile(path, nullptr);
}
} // namespace Calliven
