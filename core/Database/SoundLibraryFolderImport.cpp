// Files and folder trees entering the sound library: each file is recognised by the UUID in
// its name and the type of its first payload (defaults file, sound list, ObjectInfo-only
// file, stored sound), given its UUID and row, compared by MD5 and copied or moved to its
// place; the rebuild walks the library's own folders in place. Listeners hear of an import
// only after its transaction has committed.
#include "Database/SoundLibrary.h"

#include "Bank/Arpeggiator.pb.h"
#include "Bank/PCM/MultiSampleSet.pb.h"
#include "Bank/PCM/SampleBankManager.h"
#include "Bank/Performance.pb.h"
#include "Bank/Program.pb.h"
#include "Bank/Scale.pb.h"
#include "Bank/SoundTreeLimits.h"
#include "Database/SQLiteUtil.h"
#include "Database/SoundLibraryImportProgress.h"
#include "Database/SoundLibraryImportUndo.h"
#include "Database/SoundList.pb.h"
#include "Engine/Context.h"
#include "File/BinaryFileRead.h"
#include "File/FileSystem.h"
#include "Progress/ProgressItem.h"
#include "Storage/CodedStream.h"
#include "Storage/DefaultsManager.h"
#include "Storage/StorableObjectBase.h"
#include "SubRate/Components/Modulator/MultiLaneStepSequencer/MultiLaneStepSequencer.pb.h"
#include "SubRate/Components/Modulator/StepSequencer/StepSequencer.pb.h"
#include "SubRate/Components/Modulator/VectorEG/ClassicVectorEG.pb.h"
#include "SubRate/Components/Modulator/VormoPhysics/VormoPhysics.pb.h"
#include "SubRate/Components/PmqPianoType/PmqPianoType.pb.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGenerator.pb.h"
#include "SubRate/Components/WaveSequencer/WaveSequencer.pb.h"
#include "SubRate/Fx/Effect.pb.h"
#include "Util/FileUtil.h"
#include "Util/StringUtil.h"
#include "Util/FileWorkers.h"
#include "Util/VellUuid.h"

#include <Poco/Data/DataException.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <set>
#include <filesystem>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Calliven
{
using namespace VellProtocolMessage::SoundDatabase;

namespace
{
// The flush of the library's file system before a call's commit, run on a file worker (by the
// calling thread where there is none) while the calling thread checks and journals the call's
// renames: the flush waits on the disk, the checks and the journal on the processor. Started
// only once every staged file is written. With a context the "Finalizing" progress item shows
// until Wait, made and ended on the calling thread.
class FlushInBackground
{
public:
    FlushInBackground(bool start, Context* context) : mStarted(start)
    {
        if (!start)
            return;
        if (context != nullptr)
        {
            std::lock_guard<SharedRecursiveMutex> lock(context->GetLock());
            mContext = context;
            mItem = std::make_unique<GlobalProgressItem>(context, "Finalizing", 1);
        }
        if (FileWorkers::GetCount() == 0)
        {
            Run();
            return;
        }
        mGroup.Post([this] {
            Run();
            // The last the task touches of this object.
            mGroup.Done();
        });
    }
    FlushInBackground(const FlushInBackground&) = delete;
    FlushInBackground& operator=(const FlushInBackground&) = delete;
    ~FlushInBackground()
    {
        int ignored = 0;
        Wait(ignored);
    }

    // Whether the flush ran and succeeded; errno of a failure in error.
    bool Wait(int& error)
    {
        mGroup.Wait();
        if (mItem)
        {
            std::lock_guard<SharedRecursiveMutex> lock(mContext->GetLock());
            mItem->SetCurrentProgressValue(1);
            mItem.reset();
        }
        error = mError;
        return mStarted && mFlushed;
    }

private:
    // A task must not throw: a flush that finds no memory fails the call with ENOMEM.
    void Run()
    {
        try
        {
            errno = 0;
            mFlushed = FileSystem::GetInstance()->Synchronize();
            mError = errno;
        }
        catch (const std::bad_alloc&)
        {
            mFlushed = false;
            mError = ENOMEM;
        }
    }

    const bool mStarted;
    Context* mContext = nullptr;
    std::unique_ptr<GlobalProgressItem> mItem;
    // Written by the flush, read after the group's wait.
    bool mFlushed = false;
    int mError = 0;
    FileWorkGroup mGroup;
};

SoundLibrary::CopyOption CopyOptionOf(const SoundLibraryBase::ImportOption& option)
{
    return option.move_files ? SoundLibrary::Move : SoundLibrary::Copy;
}

// Notes the first failure of a call in its result (later ones follow from it).
void NoteFailure(SoundLibraryBase::ImportResult& result, SoundLibraryBase::ImportFailure failure,
                 const std::string& text)
{
    if (result.failure != SoundLibraryBase::ImportFailure::None)
        return;
    result.failure = failure;
    result.failure_text = text;
    Poco::Logger::get("Calliven.SoundLibrary").error("Import failed: " + text);
}

void NoteException(SoundLibraryBase::ImportResult& result, const std::exception& error, const std::string& subject)
{
    std::string text;
    const SoundLibraryBase::ImportFailure failure = SoundLibrary::ClassifyFailure(error, subject, text);
    NoteFailure(result, failure, text);
}

// Runs an import's body in one transaction of the sound table. Placed files wait under
// temporary names (moved files at their source) until the body has succeeded; then one flush
// puts their data on disk, their renames are journalled in the transaction, and the commit
// makes rows and renames count together; only then are the files renamed into place (the next
// call's flush makes that durable, and its commit removes the journal entries). A stored file
// is thus only ever replaced by data already on disk; a failed body or commit leaves rows and
// files as they were, and a process killed after the commit has its renames finished at the
// next start (SoundLibrary::RecoverInterruptedCalls). Listeners hear of the rows only after the commit.
template <typename Body, typename AfterCommit = void (*)()>
bool ImportInOneTransaction(SoundLibrary& library, SoundLibrary::ImportContext& context, bool showFinalizing,
                            Body body, AfterCommit afterCommit = [] {})
{
    bool ok = false;
    bool committed = false;
    const std::string databasePath = library.GetDatabaseFilePath().toString();
    // Held past the commit while the banks are registered: another import (its transaction
    // waits for this lock) walks the registered bank of its rows, which a registration here
    // would otherwise delete under it.
    std::unique_lock<std::recursive_mutex> session = library.GetSoundDatabase().GetSession().Lock();
    {
        std::optional<SQLiteDatabase::ScopedTransaction> transaction;
        try
        {
            transaction.emplace(&library.GetSoundDatabase());
        }
        catch (const std::exception& e)
        {
            NoteException(context.result, e, databasePath);
            return false;
        }
        // Stored files are read (compared, updated) only once every earlier call's are in place.
        std::string busy;
        if (!library.WaitForEarlierCallsFiles(busy))
        {
            NoteFailure(context.result, SoundLibraryBase::ImportFailure::DatabaseBusy, busy);
            return false;
        }
        std::optional<FileUtil::ScopedDeferredFlush> deferred;
        if (!context.option.dry_run)
            deferred.emplace();
        try
        {
            ok = body();
        }
        catch (const std::exception& e)
        {
            NoteException(context.result, e, databasePath);
            ok = false;
        }
        committed = library.CommitAndPublish(*transaction, context, showFinalizing, ok, ok);
        // Without the commit the staged files are removed (the deferral's end); moved files
        // stay at their sources.
    }
    if (context.option.dry_run)
        return ok;
    if (!committed)
        return false;
    // The banks of the committed rows replace the ones registered under their keys.
    for (auto& [key, bank] : context.pending_banks)
        context.BankContext()->GetSampleBankManager().AddBank(key, std::move(bank));
    context.pending_banks.clear();
    session.unlock();
    afterCommit();
    library.NotifyChangesInImport(context);
    return ok;
}

// A placing that failed for want of room or of a writable disk fails the whole call: every
// later file would fail the same way, and the files placed so far must not stay without it.
void ThrowIfTheDiskRefuses(const std::string& path)
{
    const int error = errno;
    if (error == ENOSPC || error == EDQUOT || error == EROFS)
        throw std::system_error(error, std::generic_category(), path);
}

// A move's source whose bytes were written into the library rewritten: its name goes once the
// call's files are in place, through the walked folder's record, when it is still the file in
// the walked folder (its path not swapped for another since) and the file its bytes were read
// from (device and inode, when known).
void RemoveSourceOnceMoved(const Poco::File& file, int walkedFolder,
                           const std::shared_ptr<const FileUtil::WalkedFolder>& walkedRecord, std::uint64_t device,
                           std::uint64_t inode)
{
    if (!FileUtil::IsFlushDeferred())
        return;
    struct stat named;
    if (::lstat(file.path().c_str(), &named) != 0 || !S_ISREG(named.st_mode))
        return;
    if ((device != 0 || inode != 0) &&
        (static_cast<std::uint64_t>(named.st_dev) != device || static_cast<std::uint64_t>(named.st_ino) != inode))
        return;
    if (walkedFolder >= 0)
    {
        struct stat walked;
        if (::fstatat(walkedFolder, Poco::Path(file.path()).getFileName().c_str(), &walked, AT_SYMLINK_NOFOLLOW) != 0 ||
            walked.st_dev != named.st_dev || walked.st_ino != named.st_ino)
            return;
    }
    FileUtil::DeferRemoval(walkedRecord, file.path(), static_cast<std::uint64_t>(named.st_dev), static_cast<std::uint64_t>(named.st_ino));
}

// Whether an error a walk meets fails its whole call, wherever it is met: the disk refusing a
// file (ThrowIfTheDiskRefuses), or an error of the database.
bool FailsTheWholeCall(const std::exception& error)
{
    if (const auto* system = dynamic_cast<const std::system_error*>(&error))
    {
        const int code = system->code().value();
        return code == ENOSPC || code == EDQUOT || code == EROFS;
    }
    return dynamic_cast<const Poco::Data::DataException*>(&error) != nullptr;
}

// Why a file could not be placed, for the skipped list.
std::string PlacingFailure(SoundLibrary::CopyOption copyOption, int error)
{
    if (error == EXDEV)
        return std::string("it or its folder was replaced while it was imported: nothing was ") +
               (copyOption == SoundLibrary::Move ? "moved" : "copied");
    return std::string(copyOption == SoundLibrary::Move ? "it could not be moved into the library"
                                                        : "it could not be copied into the library") +
           (error != 0 ? std::string(": ") + std::strerror(error) : std::string());
}

// A record whose list item holds ";" is refused (it would read back as two items); the item
// and the file are logged.
bool RefuseListSeparator(const VellProtocolMessage::ObjectInfo& info, const std::string& path, std::string& cause)
{
    std::string item;
    if (!SoundLibrary::FindItemWithListSeparator(info, item))
        return false;
    cause = "its list item \"" + StringUtil::RepairUtf8(item) + "\" holds \";\", which separates list items";
    Poco::Logger::get("Calliven.SoundLibrary")
        .warning("Import skips " + path + ": its list item \"" + item + "\" holds \";\", which separates list items");
    return true;
}

// The system calls would end the name at a NUL and act on another file than the one checked.
bool HasNul(const Poco::Path& path)
{
    return path.toString().find('\0') != std::string::npos;
}

// The real place of path (links, "." and ".." resolved); empty when it cannot be resolved.
std::string RealPlace(const std::string& path)
{
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : std::string();
}

// Whether path is place or lies below it (not "/ax" beside "/a").
bool IsAtOrBelow(const std::string& path, const std::string& place)
{
    return !place.empty()
           && (path == place || place == "/"
               || (path.size() > place.size() && path.compare(0, place.size(), place) == 0 && path[place.size()] == '/'));
}

// Whether the walk of the tree at realTree reaches place, a real place at or below it: the walk
// passes over hidden entries, so no name on the way down from the tree to the place is hidden.
bool WalkReaches(const std::string& realTree, const std::string& place)
{
    for (std::size_t at = realTree == "/" ? 1 : realTree.size() + 1; at < place.size();)
    {
        if (place[at] == '.')
            return false;
        const std::size_t slash = place.find('/', at);
        if (slash == std::string::npos)
            break;
        at = slash + 1;
    }
    return true;
}

// Whether the walk reaches the library's own folders or database at realPath from outside:
// a tree chosen inside the library (allowed internal imports) may walk what lies in it.
bool IsLibraryPlace(const SoundLibrary::ImportContext& context, const std::string& realPath)
{
    if (IsAtOrBelow(realPath, context.real_tree))
        return false;
    return std::any_of(context.library_places.begin(), context.library_places.end(),
                       [&](const std::string& place) { return IsAtOrBelow(realPath, place); });
}

std::string RootText(const Poco::Path& folder)
{
    const std::string text = folder.toString();
    return text == "/" ? std::string() : text;
}

// The row of the UUID into out. Asking for the row id alone costs far less than a whole-row
// read that finds nothing, so while the import's files are new (the previous file had no row)
// the id is asked first; while they are stored already, the row is read at once.
bool ReadRowOfUuid(SoundDatabase& database, const Poco::UUID& uuid, Record& out, bool& previousExisted)
{
    const std::string key = SQLiteUtil::UUIDToFieldString(uuid);
    if (!previousExisted && !database.HasRowWithUuidField(key))
        return false;
    previousExisted = database.ReadRecordWithKey(COLUMN_UUID, key, out);
    return previousExisted;
}

// A file of one message (no ObjectInfo) of the type at version 0, from its bytes when read.
bool ReadSingleMessage(const Poco::File& file, const SoundLibrary::FileImage* image,
                       google::protobuf::MessageLite& message, const std::string& typeName)
{
    if (image == nullptr)
        return StorableObjectBase::ReadFromFileStatic(file.path(), message, typeName, 0, nullptr);
    CodedStreamInput input;
    return input.OpenBuffer(image->bytes) &&
           StorableObjectBase::ReadFromStreamStatic(input, message, typeName, 0, nullptr);
}
// Why a path cannot be imported (the call is refused before anything is done): false with the
// failure noted in the result.
bool CheckImportPath(const SoundLibraryBase::ImportOption& option, bool allowInternal, bool folder,
                     SoundLibraryBase::ImportResult& result)
{
    const std::string text = option.path.toString();
    if (HasNul(option.path))
    {
        NoteFailure(result, SoundLibraryBase::ImportFailure::RefusedPath, text + ": the path holds a NUL character");
        return false;
    }
    if (!allowInternal && SoundLibrary::IsPathUnderFileSystem(option.path))
    {
        NoteFailure(result, SoundLibraryBase::ImportFailure::RefusedPath,
                    text + ": the path lies below the library's root (" +
                        FileSystem::GetInstance()->GetInternalRootPath().toString() + ")");
        return false;
    }
    struct stat info;
    if (::stat(text.c_str(), &info) != 0)
    {
        NoteFailure(result, SoundLibraryBase::ImportFailure::UnreadablePath, text + ": " + std::strerror(errno));
        return false;
    }
    if (folder != S_ISDIR(info.st_mode))
    {
        NoteFailure(result, SoundLibraryBase::ImportFailure::UnreadablePath,
                    text + (folder ? ": not a folder" : ": not a file"));
        return false;
    }
    return true;
}

bool CheckDatabase(const SoundLibrary& library, SoundLibraryBase::ImportResult& result)
{
    if (library.HasDatabase())
        return true;
    std::string text;
    const SoundLibraryBase::ImportFailure failure = library.GetOpenFailure(text);
    NoteFailure(result, failure != SoundLibraryBase::ImportFailure::None ? failure : SoundLibraryBase::ImportFailure::DatabaseError,
                text.empty() ? library.GetDatabaseFilePath().toString() + ": the sound database is not open" : text);
    return false;
}

// Renames of at least this many files take long enough to hide a WAL checkpoint meanwhile
// (CommitAndPublish): with 1,000 the copy still lengthened the call.
constexpr std::size_t kRenamesThatHideACheckpoint = 2048;
} // namespace

void (*SoundLibrary::sCallStepHook)(SoundLibrary::CallStep) = nullptr;
void (*SoundLibrary::sFolderListedHook)(const std::string&) = nullptr;

bool SoundLibrary::CommitAndPublish(SQLiteDatabase::ScopedTransaction& transaction, ImportContext& context,
                                    bool showFinalizing, bool commit, bool& ok)
{
    const std::string databasePath = mDatabaseFilePath.toString();
    long long call = 0;
    std::vector<long long> dropped;
    if (commit && !context.option.dry_run)
    {
        // A staged file a file worker could not write fails the call with its cause.
        std::string unwritten;
        int writeError = 0;
        if (FileUtil::TakeBackgroundWriteFailure(unwritten, writeError))
        {
            NoteException(context.result, std::system_error(writeError, std::generic_category(), unwritten),
                          databasePath);
            commit = false;
            ok = false;
        }
        // The staged files' data reaches the disk before the commit makes their rows count.
        // The flush runs while the renames are checked and journalled; a failure of its own is
        // the call's cause before theirs.
        FlushInBackground flush(commit, showFinalizing ? context.option.context : nullptr);
        // A rename that could no longer run (a folder now at a file's place) fails the call
        // before its commit, while everything can still be taken back.
        std::string blocked;
        const bool canRun = !commit || FileUtil::CanRunPendingRenames(blocked);
        std::exception_ptr journalFailure;
        try
        {
            if (commit && canRun)
            {
                dropped = DropPublishedJournalEntries();
                call = JournalPendingRenames();
            }
        }
        catch (const std::exception&)
        {
            journalFailure = std::current_exception();
        }
        int error = 0;
        commit = commit && flush.Wait(error);
        if (!commit && ok)
        {
            NoteFailure(context.result, ClassifyErrno(error),
                        mLibraryPath.toString() + ": the placed files could not be flushed" +
                            (error != 0 ? std::string(": ") + std::strerror(error) : std::string()));
        }
        if (commit && !canRun)
        {
            NoteFailure(context.result, ImportFailure::WriteFailed, blocked + ": the file cannot be put in place");
            commit = false;
        }
        if (commit && journalFailure)
        {
            try
            {
                std::rethrow_exception(journalFailure);
            }
            catch (const std::exception& e)
            {
                NoteException(context.result, e, databasePath);
            }
            commit = false;
        }
        if (!commit)
            ok = false;
    }
    // A dry run writes no rows but the rebuild's drop: it is always rolled back.
    transaction.mCommit = commit && !context.option.dry_run;
    // Held from before the commit until the files are in place: a writer committing after
    // this one (it holds the database's write lock by then) waits here for these renames, so
    // its own files cannot be overwritten by this call's older ones.
    PublishLock publishLock;
    if (transaction.mCommit)
    {
        std::string busy;
        if (!publishLock.Take(mLibraryPath, busy))
        {
            // Busy only when the wait ran out; a lock file that cannot be used stays so.
            NoteFailure(context.result,
                        publishLock.WasBusy() ? SoundLibraryBase::ImportFailure::DatabaseBusy
                                              : SoundLibraryBase::ImportFailure::WriteFailed,
                        busy);
            transaction.mCommit = false;
            ok = false;
        }
    }
    if (transaction.mCommit && sCallStepHook != nullptr)
        sCallStepHook(CallStep::Journalled);
    const bool committed = transaction.End();
    if (transaction.mCommit && !committed && transaction.GetFailure())
    {
        ok = false;
        try
        {
            std::rethrow_exception(transaction.GetFailure());
        }
        catch (const std::exception& e)
        {
            NoteException(context.result, e, databasePath);
        }
    }
    if (!committed)
        return false;
    if (transaction.mCommit)
    {
        mPublishedJournalCalls.erase(std::remove_if(mPublishedJournalCalls.begin(), mPublishedJournalCalls.end(),
                                                    [&](long long done) {
                                                        return std::find(dropped.begin(), dropped.end(), done) !=
                                                               dropped.end();
                                                    }),
                                     mPublishedJournalCalls.end());
    }
    if (transaction.mCommit && sCallStepHook != nullptr)
        sCallStepHook(CallStep::Committed);
    // Published: the staged files go into place. A rename that fails stays in the journal,
    // and the next start puts its file in place. The renames are not flushed here: until a
    // later flush has put them on disk the call's journal entries stay, and a start after a
    // crash finishes them from the staged files the flush before the commit made durable.
    // A call that places many files has its rows copied from the database's write-ahead log
    // into its file while the file workers rename them: otherwise the close of the database
    // (the end of the soundimport tool) or a later commit copies them, after these renames.
    // Only renames of that many files last long enough to hide the copy and its flush; a
    // smaller call leaves its rows to SQLite's own checkpoint, which copies them later.
    std::string failedPath;
    int error = 0;
    const SQLiteSession& session = mSoundDatabase->GetSession();
    std::function<void()> checkpoint;
    if (FileUtil::CountPendingRenames() >= kRenamesThatHideACheckpoint)
        checkpoint = [&session] { session.CheckpointPassive(); };
    const bool published = FileUtil::PublishPendingRenames(failedPath, error, checkpoint);
    publishLock.Release();
    // Sources of a move go once their files are in place; otherwise they stay. A source that
    // cannot be removed stays too, and the result says so. (A crash before the renames reach
    // the disk keeps each moved file under its staged name in the library, which the journal
    // entry still names.)
    std::vector<std::pair<std::string, std::string>> kept;
    if (published && FileUtil::HasPendingRemovals() && sCallStepHook != nullptr)
        sCallStepHook(CallStep::RemovingMovedSources);
    if (published && !FileUtil::RunPendingRemovals(&kept))
    {
        for (const auto& [path, why] : kept)
        {
            const std::string cause = path + ": the moved file could not be removed: " + why;
            Poco::Logger::get("Calliven.SoundLibrary").warning(cause);
            context.result.kept_source_file.push_back(RelativeImportPath(context.root_text, path));
            context.result.kept_source_cause.push_back(cause);
        }
    }
    if (!published)
    {
        context.result.files_pending = true;
        NoteFailure(context.result, ClassifyErrno(error),
                    failedPath + ": the file could not be put in place (" + std::strerror(error) +
                        "); the library places it at its next start");
        ok = false;
        return true;
    }
    if (transaction.mCommit && sCallStepHook != nullptr)
        sCallStepHook(CallStep::Published);
    // The entries go with the next call's commit, after its flush.
    if (call != 0)
        mPublishedJournalCalls.push_back(call);
    // Pooled objects reload from files now in place.
    auto lock = LockImportContext(context.option.context);
    for (const auto& [rowId, infoOnly] : context.pool_refreshes)
        NotifyRefreshObjectInPool(rowId, infoOnly);
    context.pool_refreshes.clear();
    return true;
}

bool SoundLibrary::ImportFilesFromFolder(const ImportOption& option, ImportResult& result)
{
    if (!CheckImportPath(option, option.allow_internal_path, true, result) || !CheckDatabase(*this, result))
        return false;
    ImportContext context(option, result);
    context.root_text = RootText(option.path);
    context.real_tree = RealPlace(option.path.toString());
    // A place not made yet cannot be reached through a link either.
    for (const Poco::Path& place : {mLibraryPath, mCollectionPath, mDatabaseFilePath})
    {
        const std::string real = RealPlace(place.toString());
        if (!real.empty())
            context.library_places.push_back(real);
    }
    // A move of the library's own stored files (the tree in the library, or holding it where
    // the walk reaches them) that asks for new UUIDs would store each sound again under a new
    // UUID and remove the file its row names. Refused before anything is done; without new
    // UUIDs such a move leaves each stored file where it is, and a copy with new UUIDs keeps
    // the stored ones. A tree that holds the library below a hidden folder (a home folder
    // holding the application's) is walked without it.
    if (option.move_files && option.make_unique && !context.real_tree.empty() &&
        std::any_of(context.library_places.begin(), context.library_places.end(), [&](const std::string& place) {
            return IsAtOrBelow(context.real_tree, place) ||
                   (IsAtOrBelow(place, context.real_tree) && WalkReaches(context.real_tree, place));
        }))
    {
        NoteFailure(result, ImportFailure::RefusedPath,
                    option.path.toString() +
                        ": a move with new UUIDs would take the library's own stored files away from their rows; "
                        "import them without moving, or keep their UUIDs");
        return false;
    }
    // The list is the library's, and the next import (on any thread) may clear it as soon as
    // this transaction ends: this import's banks are taken while it still holds it.
    std::vector<ImportedSampleLibrary> banks;
    return ImportInOneTransaction(
        *this, context, true,
        [&] {
            mImportedSampleLibraries.clear();
            const bool walked = DoImportFilesFromFolder(option.path, context, CopyOptionOf(option));
            banks = mImportedSampleLibraries;
            return walked;
        },
        // The banks' rows and files are in place now: their sizes and names can be read.
        // Listeners hear of the collections before the rows.
        [&] {
            for (const ImportedSampleLibrary& library : banks)
            {
                AddSampleCollection(library.uuid, true);
                SetSampleCollectionPreload(library.uuid, library.preload);
            }
        });
}

bool SoundLibrary::ImportFile(const ImportOption& option, ImportResult& result)
{
    if (!CheckImportPath(option, false, false, result) || !CheckDatabase(*this, result))
        return false;
    ImportContext context(option, result);
    // A moved file is taken from its folder as opened now, and its name removed through it.
    // The folder is only reached, never listed: one its user may search but not read (a drop
    // folder) gives its file up as any other.
    int folderFd = -1;
    if (option.move_files && !option.dry_run)
    {
        const std::string folderText = Poco::Path(option.path).parent().toString();
        do
            folderFd = ::open(folderText.empty() ? "." : folderText.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        while (folderFd < 0 && errno == EINTR);
        context.walk_folder = folderFd;
        context.walk_record = FileUtil::RecordWalkedFolder(nullptr, std::string(), folderFd);
    }
    struct FolderClosedAtEnd
    {
        int fd;
        ~FolderClosedAtEnd()
        {
            if (fd >= 0)
                ::close(fd);
        }
    } folderClosedAtEnd{folderFd};
    return ImportInOneTransaction(*this, context, true, [&] {
        if (!DoImportFile(Poco::File(option.path), context, CopyOptionOf(option)))
        {
            NoteFailure(result, ImportFailure::RefusedFile,
                        option.path.toString() + ": " +
                            (context.skip_cause.empty() ? std::string("not a sound file") : context.skip_cause));
            return false;
        }
        result.num_files_imported = 1;
        return true;
    });
}

bool SoundLibrary::RebuildDatabase(ImportOption& option, ImportResult& result)
{
    if (FileSystemBase::IsEmptyPath(mDatabaseFilePath))
        return CheckDatabase(*this, result);
    if (!mSoundDatabase)
        mSoundDatabase = std::make_unique<SoundDatabase>();
    // The database is dropped or moved aside under every other opener: only a library open
    // nowhere else is rebuilt.
    if (!option.dry_run && !TakeLibraryAlone())
    {
        NoteFailure(result, ImportFailure::LibraryInUse,
                    mDatabaseFilePath.toString() +
                        ": the library is open in another program; close it there, then rebuild");
        return false;
    }
    struct ShareAfterwards
    {
        SoundLibrary& library;
        bool share;
        ~ShareAfterwards()
        {
            if (share)
                library.ShareOpenerLock();
        }
    } shareAfterwards{*this, !option.dry_run};
    // A damaged file is moved aside and the rows come from the files alone; a dry run only
    // tells that it would be.
    bool damaged = false;
    if (HasDatabase())
    {
        std::string check;
        try
        {
            mSoundDatabase->GetSession().ExecuteInto("PRAGMA quick_check", check);
            damaged = check != "ok";
        }
        catch (const std::exception& e)
        {
            std::string text;
            damaged = ClassifyFailure(e, std::string(), text) == ImportFailure::DatabaseDamaged;
        }
    }
    else
    {
        std::string text;
        damaged = GetOpenFailure(text) == ImportFailure::DatabaseDamaged;
    }
    // A dry run changes nothing, so it does not finish what interrupted calls left: it says
    // that its counts (or its failure, on a damaged database) are those of the files before
    // that, when the rebuild's recovery would settle any, looked for as that recovery would
    // take them (under the session's lock, the journal read first). A damaged file that does
    // not open, or whose journal does not read, has no journal to finish: its rebuild keeps
    // the staged files (a later start removes them) and settles only what deletions set aside.
    if (option.dry_run)
        result.interrupted_call_pending =
            HasInterruptedCallsLeft(damaged ? RowsOfDeletions::Damaged : RowsOfDeletions::Readable);
    if (damaged && !option.dry_run)
    {
        // What killed calls left is settled before the file goes aside, as far as its journal
        // still reads; its rows cannot tell a deletion that committed from one that did not,
        // so every file set aside comes back to be rebuilt from, rather than being skipped as
        // a hidden name now and removed, with no row, at the next start. A journal that does
        // not read refuses nothing (the rebuild is its remedy), but a set-aside file that
        // cannot be put back (its folder may not be written) keeps the damaged file where it
        // is: rebuilt without it, its sound would be lost.
        // A folder of the layout it cannot list would hide such a file from the recovery, and
        // fail the rebuild only once the damaged file is aside: looked at first.
        int unlistedError = 0;
        const std::string unlisted = FirstUnlistedLayoutFolder(unlistedError);
        if (!unlisted.empty())
        {
            NoteFailure(result, ImportFailure::UnreadablePath,
                        unlisted + ": the folder cannot be read: " + std::strerror(unlistedError) +
                            "; the damaged database is left as it is, so the library is not rebuilt");
            return false;
        }
        ImportFailure putBackFailure = ImportFailure::None;
        std::string putBackText;
        FinishInterruptedCalls(nullptr, nullptr, RowsOfDeletions::Damaged, &putBackFailure, &putBackText);
        if (putBackFailure != ImportFailure::None)
        {
            NoteFailure(result, putBackFailure,
                        putBackText +
                            "; the damaged database is left as it is, so the library is not rebuilt");
            return false;
        }
        mSoundDatabase->ReleaseSession();
        const std::string path = mDatabaseFilePath.toString();
        // The first free name: no entry (a dangling link counts) under it or its journal's
        // name, and the rename itself never replaces one made meanwhile.
        std::string aside;
        int moved = -1;
        for (int n = 1; moved != 0 && n < 100000; ++n)
        {
            aside = path + ".damaged-" + std::to_string(n);
            struct stat existing;
            if (::lstat(aside.c_str(), &existing) == 0 || ::lstat((aside + "-wal").c_str(), &existing) == 0)
                continue;
            moved = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
            if (moved != 0 && errno != EEXIST)
                break;
        }
        if (moved != 0)
        {
            NoteFailure(result, ClassifyErrno(errno),
                        path + ": the damaged database cannot be moved aside: " + std::strerror(errno));
            return false;
        }
        // The journal of the damaged file goes with it; its shared-memory index is rebuilt.
        ::renameat2(AT_FDCWD, (path + "-wal").c_str(), AT_FDCWD, (aside + "-wal").c_str(), RENAME_NOREPLACE);
        ::unlink((path + "-shm").c_str());
        result.damaged_database_moved_to = aside;
        Poco::Logger::get("Calliven.SoundLibrary").warning("The damaged sound database " + path + " was moved to " + aside);
        InitializeDatabase(false);
    }
    if (!CheckDatabase(*this, result))
        return false;
    // What killed calls left is finished first, as a start with the library alone does: a
    // deletion that never committed has its files under hidden names, which the rebuild
    // skips, so their rows would go and the next start would remove the files.
    ImportFailure recoveryFailure = ImportFailure::None;
    std::string recoveryText;
    if (!option.dry_run && !damaged && !FinishInterruptedCalls(&recoveryFailure, &recoveryText))
    {
        NoteFailure(result,
                    recoveryFailure != ImportFailure::None ? recoveryFailure : ImportFailure::DatabaseError,
                    (recoveryText.empty() ? mDatabaseFilePath.toString() + ": " : recoveryText + "; ") +
                        "what interrupted calls left cannot be finished, so the library is not rebuilt");
        return false;
    }
    ImportContext context(option, result);
    context.every_folder_required = true;
    return ImportInOneTransaction(*this, context, false, [&] {
        // The table is dropped inside the transaction: a failed rebuild keeps its rows.
        mSoundDatabase->GetSession().Execute("DROP TABLE IF EXISTS \"" + mSoundDatabase->GetTableName() + "\"");
        mSoundDatabase->CreateTable(true);
        const bool libraryWalked = DoImportFilesFromFolder(mLibraryPath, context, InPlace);
        const bool collectionsWalked =
            !Poco::File(mCollectionPath).exists() || DoImportFilesFromFolder(mCollectionPath, context, InPlace);
        if (!libraryWalked || !collectionsWalked)
            NoteFailure(result, ImportFailure::UnreadablePath,
                        (libraryWalked ? mCollectionPath : mLibraryPath).toString() + ": the folder cannot be read");
        return libraryWalked && collectionsWalked;
    });
}

std::string SoundLibrary::FirstUnlistedLayoutFolder(int& error) const
{
    // Where the rebuild's walk goes, in its order: the library's folder, then the collections'
    // when they exist as it tells (a link that leads nowhere is none), through links to
    // folders, each folder once by its device and inode (a link back into the tree ends there),
    // past hidden names and entries whose target cannot be told. Only folders of the layout are
    // gone into: a failure below any other one is passed over by the walk.
    std::set<std::pair<dev_t, ino_t>> walked;
    std::vector<std::string> left;
    if (Poco::File(mCollectionPath).exists())
        left.push_back(mCollectionPath.toString());
    left.push_back(mLibraryPath.toString());
    while (!left.empty())
    {
        const std::string next = std::move(left.back());
        left.pop_back();
        int fd = -1;
        do
            fd = ::open(next.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
        DIR* const listing = fd < 0 ? nullptr : ::fdopendir(fd);
        if (listing == nullptr)
        {
            error = errno;
            if (fd >= 0)
                ::close(fd);
            return next;
        }
        struct ClosedAtEnd
        {
            DIR* listing;
            ~ClosedAtEnd() { ::closedir(listing); }
        } closedAtEnd{listing};
        struct stat own;
        if (::fstat(fd, &own) != 0)
        {
            error = errno;
            return next;
        }
        if (!walked.emplace(own.st_dev, own.st_ino).second)
            continue;
        const std::string prefix = next.back() == '/' ? next : next + "/";
        std::vector<std::string> below;
        for (;;)
        {
            errno = 0;
            const dirent* const entry = ::readdir(listing);
            if (entry == nullptr)
            {
                if (errno == 0)
                    break;
                error = errno;
                return next;
            }
            const std::string name = entry->d_name;
            if (name.empty() || name[0] == '.')
                continue;
            bool folder = entry->d_type == DT_DIR;
            if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN)
            {
                struct stat target;
                folder = ::fstatat(fd, name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode);
            }
            if (folder && CanHoldStoredFiles(prefix + name))
                below.push_back(prefix + name);
        }
        // The walk goes into the subfolders in listing order.
        left.insert(left.end(), below.rbegin(), below.rend());
    }
    return std::string();
}

bool SoundLibrary::CanHoldStoredFiles(const std::string& folderText) const
{
    const auto trimmed = [](std::string text) {
        while (text.size() > 1 && text.back() == '/')
            text.pop_back();
        return text;
    };
    const std::string folder = trimmed(folderText);
    const std::string sounds = trimmed(mSoundFilePath.toString());
    const std::string collections = trimmed(mCollectionPath.toString());
    if (folder == trimmed(mLibraryPath.toString()) || folder == sounds || folder == collections)
        return true;
    const auto split = [](const std::string& path, std::string& parent, std::string& name) {
        const std::size_t slash = path.find_last_of('/');
        if (slash == std::string::npos)
            return false;
        parent = path.substr(0, slash);
        name = path.substr(slash + 1);
        return true;
    };
    // Either case of hex digit: a folder is passed over only when no place can lie in it.
    const auto isHex = [](const std::string& text, std::size_t first, std::size_t count) {
        return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(first),
                           text.begin() + static_cast<std::ptrdiff_t>(first + count),
                           [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
    };
    const auto isTypeName = [](const std::string& name) {
        for (int type = 0; type < 256; ++type)
            if (VellUuid::GetCollectionTypeName(type) == name)
                return true;
        return false;
    };
    std::string parent;
    std::string name;
    if (!split(folder, parent, name))
        return false;
    // A hash folder of the sounds (UuidUtil::GetFilePathWithHashForUuid).
    if (parent == sounds)
        return name.size() == 2 && isHex(name, 0, 2);
    // A collection type's folder, and its vendor and bank folders "VV-BBBB"
    // (UuidUtil::GetFolderPathForCollectionUuid).
    if (parent == collections)
        return isTypeName(name);
    std::string grandparent;
    std::string typeName;
    return split(parent, grandparent, typeName) && grandparent == collections && isTypeName(typeName) &&
           name.size() == 7 && name[2] == '-' && isHex(name, 0, 2) && isHex(name, 3, 4);
}

bool SoundLibrary::DoImportFilesFromFolder(const Poco::Path& folder, ImportContext& context, CopyOption copyOption)
{
    ImportProgress progress(context.option.context);
    if (progress.GetContext() != nullptr)
    {
        // The tree is counted once; a folder reached through a link is counted when met.
        auto count = context.folder_counts.find(folder.toString());
        if (count == context.folder_counts.end())
        {
            FileUtil::CountFilesPerFolder(folder, context.folder_counts);
            count = context.folder_counts.find(folder.toString());
        }
        progress.Start("Importing Files In \"" + folder.getFileName() + "\"",
                       count != context.folder_counts.end() ? count->second : 0);
    }
    // The folder is opened from its parent's descriptor without following a link, so a folder
    // swapped for a link after its parent was listed is never taken for the one listed; the
    // chosen folder, and a folder the listing showed as a link, are opened by their path.
    const std::string folderText = folder.toString();
    // The chosen folder must be read; with every folder required (a rebuild), each one below
    // it that can hold stored files too.
    const bool required = folderText == context.option.path.toString() ||
                          (context.every_folder_required && CanHoldStoredFiles(folderText));
    const int parentFolder = context.walk_folder;
    const std::string parentReal = context.walk_real_place;
    bool linked = context.next_folder_linked;
    context.next_folder_linked = false;
    int folderFd = -1;
    if (parentFolder >= 0 && !linked)
    {
        do
            folderFd = ::openat(parentFolder, folder.getFileName().c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        while (folderFd < 0 && errno == EINTR);
        // A link in the place of the folder listed: its files are copied, never moved.
        linked = folderFd < 0 && (errno == ELOOP || errno == ENOTDIR);
    }
    if (folderFd < 0 && (parentFolder < 0 || linked))
        do
            folderFd = ::open(folderText.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        while (folderFd < 0 && errno == EINTR);
    if (folderFd < 0)
    {
        const int error = errno;
        if (required)
            NoteFailure(context.result, ImportFailure::UnreadablePath,
                        folderText + ": the folder cannot be read: " + std::strerror(error));
        return false;
    }
    struct ClosedAtEnd
    {
        ImportContext& context;
        int fd;
        int parent;
        const std::string& parentReal;
        std::shared_ptr<const FileUtil::WalkedFolder> parentRecord;
        ~ClosedAtEnd()
        {
            context.walk_folder = parent;
            context.walk_real_place = parentReal;
            context.walk_record = std::move(parentRecord);
            ::close(fd);
        }
    } closedAtEnd{context, folderFd, parentFolder, parentReal, context.walk_record};
    const std::string folderProcPath = "/proc/self/fd/" + std::to_string(folderFd);
    try
    {
        // A folder reached again through a link (a loop back into the tree) is not walked.
        struct stat folderStat
        {
        };
        if (::fstat(folderFd, &folderStat) != 0)
        {
            if (required)
                NoteFailure(context.result, ImportFailure::UnreadablePath,
                            folderText + ": the folder cannot be read: " + std::strerror(errno));
            return false;
        }
        if (!context.walked_folders.emplace(folderStat.st_dev, folderStat.st_ino).second)
            return true;
        const bool checkPlaces = copyOption != InPlace && !context.library_places.empty();
        std::string real;
        if (copyOption != InPlace)
        {
            // The library's own folders are never walked: a link into them would import
            // stored files onto themselves, or move them out of the library. The opened
            // folder's real place is the one the kernel knows it by now.
            real = parentFolder >= 0 && !linked && !parentReal.empty()
                       ? parentReal + (parentReal == "/" ? "" : "/") + folder.getFileName()
                       : RealPlace(folderProcPath);
            if (checkPlaces && (real.empty() || IsLibraryPlace(context, real)))
            {
                Poco::Logger::get("Calliven.SoundLibrary")
                    .warning("Import skips " + folderText + ": it lies in the sound library");
                context.result.skipped_file.push_back(RelativeImportPath(context.root_text, folderText));
                context.result.skipped_cause.push_back("the folder lies in the sound library");
                return true;
            }
            // A move takes files only out of the chosen tree; a folder elsewhere, or any folder
            // reached through a link, is copied from.
            if (copyOption == Move && (linked || !IsAtOrBelow(real, context.real_tree)))
                copyOption = Copy;
        }
        const bool copiedNotMoved = context.option.move_files && copyOption == Copy;
        // The moved files' names go after the commit through this folder as the walk reached
        // it: the chosen folder by a descriptor kept, a folder below by its name in its parent.
        std::shared_ptr<const FileUtil::WalkedFolder> record;
        const bool fromParent = parentFolder >= 0 && !linked;
        if (copyOption == Move && !context.option.dry_run && (!fromParent || closedAtEnd.parentRecord))
            record = FileUtil::RecordWalkedFolder(fromParent ? closedAtEnd.parentRecord : nullptr,
                                                  folder.getFileName(), folderFd);

        std::vector<Poco::File> files;
        std::vector<std::pair<Poco::Path, bool>> subfolders; // and whether listed as a link
        const std::string prefix = folderText.empty() || folderText.back() == '/' ? folderText : folderText + "/";
        std::vector<FileUtil::FolderEntry> entries;
        try
        {
            entries = FileUtil::ListFolder(folderProcPath);
        }
        catch (const std::exception& e)
        {
            // The folder's own failure: it cannot be read, whatever the error's type says.
            if (required)
            {
                std::string text;
                ClassifyFailure(e, folderText, text);
                NoteFailure(context.result, ImportFailure::UnreadablePath, text);
            }
            Poco::Logger::get("Calliven.SoundLibrary").error("Import of " + folderText + " failed: " + e.what());
            return false;
        }
        if (sFolderListedHook != nullptr)
            sFolderListedHook(folderText);
        for (const FileUtil::FolderEntry& entry : entries)
        {
            if (entry.name.empty() || entry.name[0] == '.')
                continue;
            const std::string path = prefix + entry.name;
            // The listing tells most entries' kind; a link, or an entry of a file system that
            // does not tell, is looked at (a dangling link is neither a file nor a folder).
            bool folderEntry = entry.kind == DT_DIR;
            bool fileEntry = entry.kind == DT_REG;
            bool linkedEntry = entry.kind == DT_LNK;
            if (entry.kind == DT_LNK || entry.kind == DT_UNKNOWN)
            {
                struct stat target;
                if (::fstatat(folderFd, entry.name.c_str(), &target, 0) != 0)
                    continue;
                folderEntry = S_ISDIR(target.st_mode);
                fileEntry = S_ISREG(target.st_mode);
                struct stat own;
                linkedEntry = linkedEntry || (::fstatat(folderFd, entry.name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 &&
                                              S_ISLNK(own.st_mode));
            }
            if (folderEntry)
            {
                // Named within the folder's path, never parsed again (a path read as text
                // would take a leading "~" for the home folder).
                Poco::Path subfolder(folder);
                subfolder.makeDirectory();
                subfolder.setFileName(entry.name);
                subfolders.emplace_back(std::move(subfolder), linkedEntry);
            }
            else if (fileEntry)
            {
                // A linked file whose target is a stored file of the library is not imported.
                if (copyOption != InPlace && !context.library_places.empty() && linkedEntry &&
                    IsLibraryPlace(context, RealPlace(path)))
                {
                    Poco::Logger::get("Calliven.SoundLibrary")
                        .warning("Import skips " + path + ": it leads into the sound library");
                    context.result.skipped_file.push_back(RelativeImportPath(context.root_text, path));
                    context.result.skipped_cause.push_back("the link leads into the sound library");
                    progress.Advance();
                    continue;
                }
                files.emplace_back(path);
            }
        }
        // The files are read ahead of their import on the file workers while this folder is
        // walked; the reads end before the listing goes.
        FilesReadAhead readAhead(files);
        struct ReadAheadOfTheWalk
        {
            ImportContext& context;
            FilesReadAhead* previous;
            ~ReadAheadOfTheWalk() { context.read_ahead = previous; }
        } readAheadOfTheWalk{context, context.read_ahead};
        context.read_ahead = &readAhead;
        context.walk_folder = folderFd;
        context.walk_real_place = real;
        context.walk_record = record;
        for (const Poco::File& file : files)
        {
            const std::string relative = RelativeImportPath(context.root_text, file.path());
            context.skip_cause.clear();
            if (DoImportFile(file, context, copyOption))
            {
                ++context.result.num_files_imported;
                if (copiedNotMoved)
                    context.result.copied_not_moved_file.push_back(relative);
            }
            else
            {
                context.result.skipped_file.push_back(relative);
                context.result.skipped_cause.push_back(context.skip_cause.empty() ? "not a sound file"
                                                                                  : context.skip_cause);
            }
            progress.Advance();
        }
        context.read_ahead = readAheadOfTheWalk.previous;
        for (const auto& [subfolder, listedAsLink] : subfolders)
        {
            context.next_folder_linked = listedAsLink;
            // A subfolder that cannot be read is passed over, unless every folder that can hold
            // stored files is required.
            if (!DoImportFilesFromFolder(subfolder, context, copyOption) && context.every_folder_required &&
                CanHoldStoredFiles(subfolder.toString()))
                return false;
            progress.Advance();
        }
        return true;
    }
    catch (const std::exception& e)
    {
        Poco::Logger::get("Calliven.SoundLibrary").error("Import of " + folder.toString() + " failed: " + e.what());
        // A full or read-only disk and an error of the database fail the whole call wherever
        // the walk meets them: the rest of the walk would meet them too, and the call must not
        // commit as a success without the files they stopped.
        if (!required && FailsTheWholeCall(e))
            throw;
        // Only the chosen folder's failure fails the call (any folder's, where every folder is
        // required); a subfolder's is passed over.
        if (required)
        {
            // An error of the database names the database; any other the folder.
            std::string text;
            const ImportFailure failure = ClassifyFailure(e, folder.toString(), text);
            const bool ofDatabase = failure == ImportFailure::DatabaseBusy || failure == ImportFailure::DatabaseDamaged ||
                                    failure == ImportFailure::DatabaseError;
            NoteException(context.result, e, ofDatabase ? mDatabaseFilePath.toString() : folder.toString());
        }
        return false;
    }
}

bool SoundLibrary::DoImportFile(const Poco::File& file, ImportContext& context, CopyOption copyOption)
{
    const ImportOption& option = context.option;
    // A file read ahead on the file workers was a plain file when read, and comes with its
    // bytes and its first payload's type.
    std::optional<FilesReadAhead::Read> ahead;
    if (context.read_ahead != nullptr)
        ahead = context.read_ahead->Take(file.path());
    const Poco::UUID uuid = UuidUtil::GetUuidFromFileText(file.path());
    // A move places the file at the path, not the bytes read: they count only while the path
    // still leads to the file they were read from (an editor saving by rename puts another
    // there), else the row would describe a file other than the one stored.
    if (ahead && copyOption == Move && !option.dry_run)
    {
        struct stat now;
        if (::stat(file.path().c_str(), &now) != 0 ||
            static_cast<std::uint64_t>(now.st_dev) != ahead->image.device ||
            static_cast<std::uint64_t>(now.st_ino) != ahead->image.inode ||
            static_cast<std::uint64_t>(now.st_size) != ahead->image.bytes.size())
            ahead.reset();
    }
    struct stat fileStat
    {
    };
    if (!ahead && ::stat(file.path().c_str(), &fileStat) != 0)
    {
        context.skip_cause = std::string("it cannot be read: ") + std::strerror(errno);
        return false;
    }
    if (!ahead && !S_ISREG(fileStat.st_mode))
    {
        context.skip_cause = "not a regular file";
        return false;
    }
    // What follows reads this file (a move takes only it).
    context.source_device = ahead ? ahead->image.device : static_cast<std::uint64_t>(fileStat.st_dev);
    context.source_inode = ahead ? ahead->image.inode : static_cast<std::uint64_t>(fileStat.st_ino);
    // Banks and collection files carry the collection's index (a bank's UUID is always
    // formed so); any other UUID, also one with a sample bank's type, names an ordinary sound.
    if (IsCollectionFileUuid(uuid))
    {
        const VellUuid vellUuid(uuid);
        ++context.result.num_pcm_bank_files_imported;
        if (option.dry_run)
            return true;
        return DoImportSampleCollection(file, vellUuid, vellUuid.GetType() == 1, context, copyOption);
    }

    if (option.dry_run)
    {
        // As the import would: a defaults file it refuses is imported, if at all, as a sound.
        if (DefaultsManager::IsImportableDefaultsFile(file.path()))
            return true;
    }
    else if (DefaultsManager::GetInstance()->ImportDefaultsFile(file.path(), true))
    {
        return true;
    }

    // A file small enough to be copied without progress is read once: its type, metadata,
    // digest and copy all come from these bytes.
    std::optional<FileImage> image;
    std::string payloadType;
    if (ahead)
    {
        if (!ahead->payload_read)
        {
            context.skip_cause = "not a sound file (no payload type can be read" +
                                 (ahead->info_error.empty() ? std::string(")") : ": " + ahead->info_error + ")");
            return false;
        }
        image = std::move(ahead->image);
        payloadType = std::move(ahead->payload_type);
    }
    else
    {
        if (fileStat.st_size <= kProgressThresholdBytes &&
            !ReadFileImage(file.path(), static_cast<std::size_t>(kProgressThresholdBytes), image))
        {
            context.skip_cause = std::string("it cannot be read: ") + std::strerror(errno);
            return false;
        }
        if (image)
        {
            context.source_device = image->device;
            context.source_inode = image->inode;
        }
        if (!(image ? StorableObjectBase::ReadFirstPayloadTypeFromBuffer(image->bytes, payloadType)
                    : StorableObjectBase::ReadFirstPayloadTypeFromFile(file.path(), payloadType)))
        {
            const std::string& cause = StorableObjectBase::GetLastReadError();
            context.skip_cause = "not a sound file (no payload type can be read" +
                                 (cause.empty() ? std::string(")") : ": " + cause + ")");
            return false;
        }
    }
    const FileImage* bytes = image ? &*image : nullptr;
    if (payloadType == "SoundList")
        return DoImportSoundList(file, context, bytes);
    if (payloadType == "ObjectInfo")
        return DoImportObjectInfo(file, context, bytes);
    if (payloadType == "PCM")
        ++context.result.num_pcm_bank_files_imported;
    return DoImportFileToDatabase(file, payloadType, context, copyOption, bytes, ahead ? &*ahead : nullptr);
}

bool SoundLibrary::DoImportSampleCollection(const Poco::File& file, const VellUuid& uuid, bool bank,
                                            ImportContext& context, CopyOption copyOption)
{
    const ImportOption& option = context.option;
    const bool preload = option.preload_imported_banks || GetSampleCollectionPreload(uuid);
    // A collection whose rows cannot be written whole, or whose file cannot be placed, leaves
    // no row and no bank to register: the rows before it come back.
    ImportRecordUndo undo(*mSoundDatabase, context, uuid);
    const std::size_t removedSets = context.removed_rows.size();
    const std::size_t pendingBanks = context.pending_banks.size();
    const bool indexed = bank ? DoImportFlatSampleBank(file, context) : DoImportCollectionFile(file, uuid, context);
    errno = 0;
    if (!indexed || !CopyOrMoveFile(option, copyOption, GetFilePathForUuid(uuid), file, context.walk_folder,
                                      context.walk_record, context.source_device, context.source_inode))
    {
        const int error = errno;
        ThrowIfTheDiskRefuses(GetFilePathForUuid(uuid).toString());
        context.skip_cause = !indexed ? std::string("not a sample bank or collection file the library can read")
                                      : PlacingFailure(copyOption, error);
        undo.TakeBack();
        context.removed_rows.resize(removedSets);
        context.pending_banks.resize(pendingBanks);
        return false;
    }
    undo.Keep();
    if (bank)
        mImportedSampleLibraries.push_back({uuid, preload});
    // The rebuild walks the library folder, which otherwise appears only with the first
    // stored sound: a library holding only collections must be rebuildable too.
    Poco::File(mLibraryPath).createDirectories();
    return true;
}

bool SoundLibrary::DoImportSoundList(const Poco::File& file, ImportContext& context, const FileImage* image)
{
    VellProtocolMessage::SoundList list;
    if (!ReadSingleMessage(file, image, list, "SoundList"))
    {
        context.skip_cause = "its sound list cannot be read";
        return false;
    }
    return DoImportFileToDatabase(file, "SoundList", context, Copy, image);
}

bool SoundLibrary::DoImportObjectInfo(const Poco::File& file, ImportContext& context, const FileImage* image)
{
    VellProtocolMessage::ObjectInfo info;
    if (!ReadSingleMessage(file, image, info, "ObjectInfo"))
    {
        context.skip_cause = "its ObjectInfo cannot be read";
        return false;
    }
    Poco::UUID uuid;
    UuidUtil::CopyFromBytes(info.uuid(), uuid);
    if (uuid.isNull())
    {
        context.skip_cause = "its ObjectInfo names no UUID";
        return false;
    }
    if (RefuseListSeparator(info, file.path(), context.skip_cause))
        return false;
    // A dry run counts the info without its row, which the same import may add. Otherwise
    // only an info whose row exists and whose file takes it counts; a skipped file does not.
    if (context.option.dry_run)
    {
        ++context.result.num_object_infos_updated;
        return true;
    }
    Record record;
    if (!mSoundDatabase->ReadRecordWithKey(COLUMN_UUID, SQLiteUtil::UUIDToFieldString(uuid), record))
    {
        context.skip_cause = "no stored sound has the UUID of its ObjectInfo";
        return false;
    }
    // A stored file that cannot take the info takes the row change back.
    ImportRecordUndo undo(*mSoundDatabase, context, uuid);
    context.changed_rows.AddRange({record.id(), record.id() + 1});
    *record.mutable_info() = info;
    mSoundDatabase->WriteRecord(record);
    if (record.data_type() != DATA_TYPE_SAMPLE && record.data_type() != DATA_TYPE_MULTISAMPLE)
    {
        if (!StorableObjectBase::WriteObjectInfoToFile(GetFilePathForUuid(uuid).toString(), info))
        {
            context.skip_cause = "the stored sound's file cannot take its ObjectInfo";
            undo.TakeBack();
            return false;
        }
        context.pool_refreshes.emplace_back(record.id(), true);
    }
    undo.Keep();
    ++context.result.num_object_infos_updated;
    return true;
}

namespace
{
/** The message each stored payload type with a message of its own is parsed as. Looked up by
    the names as written, not by the types' descriptors: building those costs a short import
    more than its parses. */
const google::protobuf::Message* FolderImportPrototypeOf(const std::string& type)
{
    namespace M = VellProtocolMessage;
    struct Entry
    {
        const char* name;
        const google::protobuf::Message* prototype;
    };
    static const std::array<Entry, 17> kPrototypes{{
        {"MultiSampleSet", &M::MultiSampleSet::default_instance()},
        {"Program", &M::Program::default_instance()},
        {"Performance", &M::Performance::default_instance()},
        {"ArpeggiatorPatternParams", &M::ArpeggiatorPatternParams::default_instance()},
        {"PmqPianoType", &M::PmqPianoType::default_instance()},
        {"Scale", &M::Scale::default_instance()},
        {"RhythmicStepGenerator", &M::RhythmicStepGenerator::default_instance()},
        {"WaveSequencer", &M::WaveSequencer::default_instance()},
        {"StepSequencer", &M::StepSequencer::default_instance()},
        {"ClassicVectorEG", &M::ClassicVectorEG::default_instance()},
        {"Effect", &M::Effect::default_instance()},
        {"RhythmicStepGeneratorMasterControl", &M::RhythmicStepGeneratorMasterControl::default_instance()},
        {"TimingLane", &M::TimingLane::default_instance()},
        {"RhythmicStepGeneratorLane", &M::RhythmicStepGeneratorLane::default_instance()},
        {"SoundList", &M::SoundList::default_instance()},
        {"MultiLaneStepSequencer", &M::MultiLaneStepSequencer::default_instance()},
        {"VormoPhysics", &M::VormoPhysics::default_instance()},
    }};
    for (const Entry& entry : kPrototypes)
        if (type == entry.name)
            return entry.prototype;
    return nullptr;
}

/** What the program and performance readers refuse beyond the parse. */
bool FolderImportCheckStoredForm(const google::protobuf::Message& message, std::string& error)
{
    if (const auto* program = dynamic_cast<const VellProtocolMessage::Program*>(&message))
        return SoundTreeLimits::CheckProgram(*program, error);
    if (const auto* performance = dynamic_cast<const VellProtocolMessage::Performance*>(&message))
        return SoundTreeLimits::CheckPerformance(*performance, error);
    return true;
}
} // namespace

const StoredPayloadCheck& SoundLibrary::GetImportedPayloadCheck()
{
    static const StoredPayloadCheck check{FolderImportPrototypeOf, FolderImportCheckStoredForm};
    return check;
}

bool SoundLibrary::DoImportFileToDatabase(const Poco::File& file, const std::string& payloadType,
                                          ImportContext& context, CopyOption copyOption, const FileImage* image,
                                          FilesReadAhead::Read* readAhead)
{
    const ImportOption& option = context.option;
    Record record;
    if (readAhead != nullptr && readAhead->info_read)
    {
        record.mutable_info()->Swap(&readAhead->info);
    }
    else if (readAhead != nullptr ||
             !(image != nullptr ? StorableObjectBase::ReadObjectInfoFromBuffer(image->bytes, *record.mutable_info(),
                                                                               nullptr, &GetImportedPayloadCheck())
                                : StorableObjectBase::ReadObjectInfoFromFile(file.path(), *record.mutable_info(),
                                                                             nullptr, &GetImportedPayloadCheck())))
    {
        // The metadata reader checks the file's lengths and its object message as the object
        // readers do: a file they refuse is no sound file, whatever its metadata says.
        const std::string& cause =
            readAhead != nullptr ? readAhead->info_error : StorableObjectBase::GetLastReadError();
        context.skip_cause = "not a sound file (it has no readable ObjectInfo" +
                             (cause.empty() ? std::string(")") : ": " + cause + ")");
        return false;
    }
    if (RefuseListSeparator(record.info(), file.path(), context.skip_cause))
        return false;
    const DataType type = GetDatabaseTypeForStoragePayloadType(payloadType);
    bool changed = false;
    const Poco::UUID uuid = UpdateUuidAndNameForImportRecord(type, *record.mutable_info(), context, changed);
    // Only a file named by it is placed at a bank or collection file's place.
    if (IsCollectionFileUuid(uuid))
    {
        context.skip_cause = "its UUID names a sample bank or collection file, and its name does not";
        return false;
    }
    Record stored;
    const bool existed = ReadRowOfUuid(*mSoundDatabase, uuid, stored, context.previous_file_had_row);
    // A payload without a row of its own ("PCM") never replaces the file of a stored sound.
    if (type == DATA_TYPE_UNKNOWN && existed)
    {
        context.skip_cause = "its payload has no row of its own and its UUID names a stored sound";
        return false;
    }

    FileDigest digest;
    if (option.ignore_rating && existed && stored.info().rating() != record.info().rating())
    {
        record.mutable_info()->set_rating(stored.info().rating());
        changed = true;
        std::string read;
        if (image == nullptr)
        {
            BinaryFileRead input;
            if (!input.OpenWithoutWaiting(file.path()) || !input.ReadEntireFile(read))
            {
                context.skip_cause = "it cannot be read";
                return false;
            }
        }
        std::string rewritten;
        if (!StorableObjectBase::WriteObjectInfoToBuffer(rewritten, image != nullptr ? image->bytes : read,
                                                         record.info()))
        {
            context.skip_cause = "its ObjectInfo cannot be rewritten";
            return false;
        }
        CheckBufferMD5(rewritten, digest.value);
        digest.known = true;
    }
    else if (readAhead != nullptr)
    {
        // Worked out with the read, from the same bytes.
        digest.value = readAhead->digest;
        digest.known = true;
    }
    else if (image != nullptr)
    {
        digest.bytes = &image->bytes;
    }
    else
    {
        CheckMD5(option.context, Poco::Path(file.path()), digest.value);
        digest.known = true;
    }

    // The row was read above: DoImportRecord does not read it again.
    const Record* storedRow = existed ? &stored : nullptr;
    if (copyOption == InPlace || option.dry_run)
    {
        DoImportRecord(payloadType, file.path(), record, context, &digest, storedRow);
        return true; // a declined record still counts as an imported file
    }
    // A file that cannot be placed takes its row change back: no row names a missing file.
    ImportRecordUndo undo(*mSoundDatabase, context, uuid);
    if (!DoImportRecord(payloadType, file.path(), record, context, &digest, storedRow))
    {
        undo.Keep();
        return true;
    }
    const std::string destination = GetFileTextForUuid(uuid);
    bool placed = false;
    errno = 0;
    if (changed)
    {
        // A file given a new UUID, name or rating is stored with them: its bytes with the new
        // ObjectInfo are written once (a move then removes its source like a copied one). One
        // whose ObjectInfo cannot be rewritten is taken back like a failed copy, nothing placed.
        std::string read;
        if (image == nullptr)
        {
            BinaryFileRead input;
            if (!input.OpenWithoutWaiting(file.path()) || !input.ReadEntireFile(read))
            {
                context.skip_cause = "it cannot be read";
                undo.TakeBack();
                return false;
            }
        }
        std::string rewritten;
        if (!StorableObjectBase::WriteObjectInfoToBuffer(rewritten, image != nullptr ? image->bytes : read,
                                                         record.info()))
        {
            context.skip_cause = "its ObjectInfo cannot be rewritten with the UUID and name it is stored under";
            undo.TakeBack();
            return false;
        }
        placed = WriteFileWithProgress(option.context, destination, rewritten);
        if (placed && copyOption == Move)
            RemoveSourceOnceMoved(file, context.walk_folder, context.walk_record, context.source_device,
                                  context.source_inode);
    }
    else if (copyOption == Move)
        placed = MoveFile(GetFilePathForUuid(uuid), file, context.walk_folder, context.walk_record,
                          context.source_device, context.source_inode);
    else if (image != nullptr)
        placed = CopyFileWithProgress(option.context, destination, *image, option.progress_item);
    else
        placed = CopyFileWithProgress(option.context, GetFilePathForUuid(uuid), file, option.progress_item,
                                      context.source_device, context.source_inode);
    if (!placed)
    {
        const int error = errno;
        ThrowIfTheDiskRefuses(destination);
        context.skip_cause = PlacingFailure(copyOption, error);
        undo.TakeBack();
        return false;
    }
    undo.Keep();
    context.pool_refreshes.emplace_back(record.id(), false);
    return true;
}
} // namespace Calliven
