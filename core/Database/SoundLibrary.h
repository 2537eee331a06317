// Calliven::SoundLibrary: the process-wide sound library. It owns the sound database and
// knows the four places of the library on disk (the library folder the rebuild walks, the
// hashed folders of sound files inside it, the collection folder and the database file),
// places stored files by UUID, answers reads and queries, tells its listeners of changes,
// keeps the sample collections' preload flags in "SoundLibrary.preferences", and copies,
// moves and writes files into its folders with progress. Every operation runs on its
// caller's thread; the library starts no thread.
#pragma once

#include "Bank/PCM/SampleBankBase.h"
#include "Database/SoundDatabase.h"
#include "Database/SoundLibraryBase.h"
#include "Database/SoundLibraryPreferences.pb.h"
#include "DeletedAtShutdown.h"
#include "Storage/TypedStorableObjectBase.h"
#include "Util/FileUtil.h"
#include "Util/FileWorkers.h"
#include "Util/UuidUtil.h"
#include "Util/VellUuid.h"

#include <Poco/File.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

namespace Calliven
{
class SoundLibrary : public SoundLibraryBase,
                     public TypedStorableObjectBase<VellProtocolMessage::SoundLibraryPreferences, StorableObjectBase>,
                     public DeletedAtShutdown
{
public:
    /** How an imported file reaches the library. */
    enum CopyOption
    {
        InPlace = 0, ///< the file stays where it is
        Copy = 1,    ///< copied to its place (CopyFileWithProgress)
        Move = 2,    ///< moved to its place (MoveFile)
    };

    /** The steps of a call that places files once it commits, in order: its files staged and
        its renames journalled (not yet committed), its rows committed, its files in place
        (the journal not yet cleared). PublishLockBusy comes before Journalled, only when the
        publish lock is held by another writer and the call is about to wait for it. A deletion
        reports FileSetAside for each file it gives a hidden name before Journalled, and
        FileRemoved for each hidden name it removes between Committed and Published. A move
        with sources to remove reports RemovingMovedSources once its files are in place, right
        before it removes them (and before Published). A dry-run rebuild reports
        LookingForInterruptedCalls and LookedForInterruptedCalls right before and after it
        looks for what interrupted calls left, while it holds the session's lock as a
        recovery does. An engine object's write whose commit was refused reports
        CommitRefused, still holding the session's lock, right before it removes its staged
        file. */
    enum class CallStep
    {
        Journalled,
        Committed,
        Published,
        PublishLockBusy,
        FileSetAside,
        FileRemoved,
        RemovingMovedSources,
        LookingForInterruptedCalls,
        LookedForInterruptedCalls,
        CommitRefused,
    };
    /** Called on the calling thread as a call reaches each step; none unless a test sets one
        (before any call runs), to stop its process at a chosen step. */
    static void (*sCallStepHook)(CallStep step);
    /** Called on the calling thread once a folder import has listed a folder (its path as
        the walk names it), before its files are imported; none unless a test sets one (before
        any call runs), to change the tree at that moment. */
    static void (*sFolderListedHook)(const std::string& folder);
    /** How long a call waits for the publish lock before it rolls back, in milliseconds: the
        database's busy time-out. Tests shorten it (before any call runs). */
    static int sPublishLockWaitMilliseconds;

    /** A flat sample bank taken by the current import, with the preload flag to give it. */
    struct ImportedSampleLibrary
    {
        VellUuid uuid;
        bool preload = false;
    };

    /** Copies and writes of more than this many bytes show a "Copying file" progress item. */
    static constexpr std::int64_t kProgressThresholdBytes = 100000;
    /** The one buffer of a copy or write. */
    static constexpr std::size_t kCopyBufferBytes = 131072;

    /** A file an import has read whole (small files): its bytes, and the identity and
        permission bits of the file they were read from. */
    struct FileImage
    {
        std::string bytes;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::uint32_t mode = 0;
    };

    /** The library, created on first use (deleted at shutdown; the next call after that
        makes a fresh one with empty paths and no database). Null when asked from inside the
        library's own construction. Safe against several threads. */
    static SoundLibrary* GetInstance();
    /** The library when one exists; never creates one. Any thread. */
    static SoundLibrary* GetInstanceIfExists();
    /** Takes the listener out of the library's list when a library exists (never creates
        one); safe against the library's deletion on another thread. Any thread. */
    static void RemoveListenerIfExists(SoundLibraryBase::Listener* listener);

    /** Clears the instance, deletes the database, then the base tells the listeners. */
    ~SoundLibrary() override;

    // --- Set-up --------------------------------------------------------------------------
    /** Places the library below the file system's internal root: library folder
        "<internal>/SoundLibrary", sound files in its "Sounds" folder, collections in the file
        system's collections folder, the database "<internal>/SoundDatabase.db" (outside every
        folder the rebuild walks); creates the sound database and opens it (InitializeDatabase
        with false). False, and no database, when the internal root is empty or the file
        cannot be opened. Call before other threads use the library. */
    bool SetUp();
    /** Reads "SoundLibrary.preferences" (when it exists) into the preload flags; recalled
        flags only take effect for collections already known. False when the file exists
        and cannot be read, or when there is no internal root. */
    bool ReadPreferences();

    /** Reopens the table on the database file (drop: drop it and create it empty). False
        without a database object or when opening fails; the cause is then kept for
        GetOpenFailure. */
    bool InitializeDatabase(bool drop);
    /** Writes the calling thread's pending renames (FileUtil) into the database's journal of
        renames, inside the call's open transaction: they commit with the call's rows
        (DropJournalEntriesFor the same places first), followed by its pending removals of
        moved sources linked into the library (each the source's path, made absolute, behind a
        mark, and the stored file's place), which a start reports when a crash left them. The call's number for
        ClearRenameJournal; 0, and the table untouched, when nothing is pending. Raises on a
        database error. */
    long long JournalPendingRenames();
    /** Drops, inside the call's open transaction, the journal entries of this object's
        earlier calls whose files are all in place (mPublishedJournalCalls), and the table when
        nothing else is left in it. Only after a flush that followed those renames: the entries
        must not leave the disk before the renames reach it. Their numbers, to forget once the
        transaction commits. Raises on a database error. */
    std::vector<long long> DropPublishedJournalEntries();
    /** Whether the journal of renames is there: some call's renames are journalled, or were
        done and not yet flushed. */
    bool HasRenameJournal();
    /** Drops the journal entries of earlier calls that would put a file at one of the places
        (resolved write places), inside the call's open transaction: the call's rows supersede
        them. Raises on a database error. */
    void DropJournalEntriesFor(const std::vector<std::string>& places);
    /** Writes the removals of a deletion (each file's hidden name, its place) into the journal
        of renames inside the call's open transaction, as JournalPendingRenames writes renames:
        a start finds them committed and removes the hidden names. The call's number; 0, the
        table untouched, for none. Raises on a database error. */
    long long JournalRemovals(const std::vector<std::pair<std::string, std::string>>& removals);
    /** Removes the journal entries of a call whose renames are all done. */
    void ClearRenameJournal(long long call);
    /** Finishes what interrupted calls left, when this object opens the library alone (no
        other object of any process holds its opener lock, a flock of the database's folder): the
        journalled renames of committed calls are done (their sources still waiting), the
        file system flushed and the journal dropped (kept when the flush fails); then, once
        the journal is gone, hidden temporary files and kept second names of replaced files
        below the library and collection folders are removed (while it cannot be read or is
        kept, they stay: it may name them). The journal is checked as hostile input: an entry is finished only when its
        destination is a place below the library or collection folders (folders not linked
        out of them) and its source a temporary file beside it, renamed. An entry naming a
        moved file's source that was to go once its call's files were in place is never acted
        on: while that source is still another name of the stored file at its destination it
        is logged and listed (TakeMovedSourcesLeft). Any other entry is logged and dropped.
        With other openers nothing is done. Runs at SetUp, which then keeps the
        opener lock shared until the object ends; false when the journal cannot be read. */
    bool RecoverInterruptedCalls();
    /** The work of RecoverInterruptedCalls for an object that holds the opener lock alone
        (at SetUp, or a rebuild that has taken the library alone), under the session's lock;
        the opener lock is left as it is. False when the journal cannot be read or finished
        (the hidden files then stay), with the first cause (the journal's error, the flush's,
        the dropped journal's commit), its path in front, in failureText and its kind in failure
        when given (failure None on entry). False too when a file set aside for a deletion whose
        row stays cannot be put back at its free place: it stays set aside, never removed, and
        the first such file's cause (its path in front) is in putBackText and its kind in
        putBackFailure when given (None on entry), apart from the journal's. A
        file a deletion set aside goes for want of its
        row only while PRAGMA quick_check finds the database whole; otherwise the set-aside
        files stay for a rebuild. With rowsOf Damaged (the database may not even be
        open) the journal is finished where it still reads (its staged files then go even when
        the journal cannot be dropped: it goes aside with the file), and every file a deletion
        set aside and the journal did not remove is put back at its place while that is free,
        whatever the journal's outcome: a sound whose deletion committed may come back, none
        whose deletion did not is lost (one that cannot be put back is told in putBackFailure). */
    /** What the rows of the database can tell of deletions: Readable, the usual case; Damaged,
        a damaged file about to go aside, whose rows cannot tell a deletion that committed from
        one that did not. */
    enum class RowsOfDeletions
    {
        Readable,
        Damaged,
    };
    bool FinishInterruptedCalls(ImportFailure* failure = nullptr, std::string* failureText = nullptr,
                                RowsOfDeletions rowsOf = RowsOfDeletions::Readable,
                                ImportFailure* putBackFailure = nullptr, std::string* putBackText = nullptr);
    /** The sources of moves that the recoveries so far found left as second names of stored
        files (a call killed after its commit, before it removed them): each source's path and
        the stored file's place, taken from the list. They are reported, not removed: the
        journal keeps a source's path, not the folders the move walked to it, so a start cannot
        tell that the path still leads where the move took the file from. Any thread. */
    std::vector<std::pair<std::string, std::string>> TakeMovedSourcesLeft();
    /** Whether FinishInterruptedCalls with rowsOf would now settle files interrupted calls
        left below the library and collection folders (staged files, files a deletion set
        aside); looks only, following no link, and changes nothing. As the recovery, it holds
        the session's lock (when the database is open): no call of this object stages or sets
        aside files meanwhile, so a call still running is not taken for an interrupted one. A
        recovery whose journal does not read (or, the database not open, that has none) keeps
        the staged files, and then settles nothing at all unless rowsOf is Damaged, which still
        puts the set-aside files back. */
    bool HasInterruptedCallsLeft(RowsOfDeletions rowsOf) const;
    /** Opens the opener lock and tries to take it alone (sole); false when the file cannot be
        opened. */
    bool TakeOpenerLock(bool& sole);
    /** Holds the opener lock shared (waits while another opener recovers). */
    void ShareOpenerLock();
    /** When nothing lies at the database's path, makes the database whole under a hidden
        name and renames it there (SQLiteDatabase::MakeNewFile), holding the opener lock at
        least shared meanwhile (taken shared here when this object holds none yet, and given
        back when the making is over), so an opener that has the library alone may remove
        what a killed maker left. A file it
        could not make is left to the opening, which makes it in place. Raises when the
        folder cannot be flushed after the file was placed. */
    void MakeDatabaseIfMissing();
    /** Takes the opener lock alone for a call that replaces the database under every opener
        (a rebuild), without waiting; ShareOpenerLock gives it back. False, errno EWOULDBLOCK,
        while another object of any process has the library open (this object's shared hold
        is kept, taken again when the refused change gave it up). A folder that cannot be
        opened or locked at all (no library yet, a file system without locks) counts as alone. */
    bool TakeLibraryAlone();
    void ReleaseOpenerLock();
    /** The publish lock: a flock of its own file ("<library folder>/.PublishLock", found
        through the root-confined lookup without following links, made when missing), so it
        never shares its lock with the folder of the opener lock whatever the library's folder
        resolves to. A writer takes it exclusive right before the commit of rows whose files
        it then changes and holds it until those files are in place or removed, so the next
        writer's commit (which already holds the database's write lock) waits for them and
        rows and files change in commit order. A reader takes it shared from reading a row to
        opening that row's file, so it never finds a committed row whose file is not yet in
        place. Each holder opens its own descriptor, so two threads of one process exclude
        each other too. Released when destroyed. */
    class PublishLock
    {
    public:
        static constexpr const char* kFileName = ".PublishLock";

        PublishLock() = default;
        PublishLock(const PublishLock&) = delete;
        PublishLock& operator=(const PublishLock&) = delete;
        ~PublishLock();
        /** Waits up to sPublishLockWaitMilliseconds for the lock, exclusive; reports
            CallStep::PublishLockBusy before waiting. False with the cause in failure when the
            wait ran out or the lock file could not be reached (a library folder linked out of
            the root), opened or locked. */
        bool Take(const Poco::Path& libraryFolder, std::string& failure);
        /** The same wait for the lock shared; nothing is made. True without holding anything
            when the lock file cannot be opened (no writer can lock it either) or this thread
            holds it exclusive;
            false, with the cause in failure, only when the wait ran out. Take the sound
            table's session lock first: every writer holds it while it holds the lock. */
        bool TakeShared(const Poco::Path& libraryFolder, std::string& failure);
        void Release();
        /** Whether the last Take or TakeShared failed because the wait ran out (not because the
            lock file could not be reached, opened or locked). */
        bool WasBusy() const { return mBusy; }
        /** Makes the lock's file (and the library's folder) when missing, taking no lock;
            nothing when they cannot be made (a read-only root). */
        static void MakeFile(const Poco::Path& libraryFolder);

    private:
        bool TakeAs(const Poco::Path& libraryFolder, bool shared, std::string& failure);

        int mFd = -1;
        bool mExclusive = false;
        bool mBusy = false;
    };
    /** Takes the lock shared for a read of rows and their files (PublishLock::TakeShared),
        logging the cause when the wait runs out. Call with the session held. */
    bool WaitForPublishedFiles(PublishLock& lock) const;
    /** For a call that reads stored files in its write transaction, right after it begins
        (the database's write lock then keeps any other call from committing): waits until no
        call that committed earlier is still putting its files in place (the publish lock
        taken shared and let go), so each file the call reads is the one its row describes.
        False, with the cause in failure, when the wait runs out. Call with the session held. */
    bool WaitForEarlierCallsFiles(std::string& failure) const;
    /** Finishes one journalled rename after checking it (RecoverInterruptedCalls); true when
        a file was put in place. realFolders: the real places of the library and collection
        folders. */
    bool FinishJournalledRename(const std::string& source, const std::string& destination,
                                const std::vector<std::string>& realFolders);
    /** Lists a moved file's source that a journal entry names (TakeMovedSourcesLeft) when it is
        still another name of the stored file at destination, a place below realFolders;
        changes nothing. */
    void NoteMovedSourceLeft(const std::string& source, const std::string& destination,
                             const std::vector<std::string>& realFolders);
    /** Why the last SetUp or InitializeDatabase could not open the database, with the file's
        path in text; None after one that succeeded. */
    ImportFailure GetOpenFailure(std::string& text) const;
    /** The failure an error of the database or the file system stands for; its message, with
        subject (a path) in front, in text. */
    static ImportFailure ClassifyFailure(const std::exception& error, const std::string& subject, std::string& text);
    /** The failure a system error number stands for (ENOSPC: no space, EROFS or EACCES: read
        only; anything else: the write failed). */
    static ImportFailure ClassifyErrno(int error);
    /** The sound table. Only valid while HasDatabase(). */
    SoundDatabase& GetSoundDatabase() { return *mSoundDatabase; }
    /** True when a sound database exists and its table is open. */
    bool HasDatabase() const;

    const Poco::Path& GetLibraryPath() const { return mLibraryPath; }
    const Poco::Path& GetSoundFilePath() const { return mSoundFilePath; }
    const Poco::Path& GetCollectionPath() const { return mCollectionPath; }
    const Poco::Path& GetDatabaseFilePath() const { return mDatabaseFilePath; }

    /** Where the stored file of a sound lies: a maker collection UUID (magic, bytes 6-7 zero,
        and bytes 12-15 all FF or byte 9 = 4) below the collection path, any other UUID in the
        sound files' hash folder of its bytes, named by the UUID's text. */
    Poco::Path GetFilePathForUuid(const Poco::UUID& uuid) const;
    /** The same place as text (GetFilePathForUuid(uuid).toString()), made without a path. */
    std::string GetFileTextForUuid(const Poco::UUID& uuid) const;
    /** Whether a path lies below the file system's internal root: its text begins with the
        root's text, or its canonical form (links, "..", relative forms resolved) is the
        canonical root or below it. Every path counts while the root is empty. */
    static bool IsPathUnderFileSystem(const Poco::Path& path);
    /** Flushes the file system, with a "Finalizing" item while a context is given. */
    static bool SynchronizeFileSystemWithProgress(Context* context);

    // --- Notifications (on the calling thread) ---------------------------------------------
    void NotifySoundAdded(long long rowId);
    void NotifySoundChanged(long long rowId);
    /** Nothing for an empty set. */
    void NotifySoundAdded(const RowIds& rowIds);
    void NotifyRefreshObjectInPool(long long rowId, bool flag);

    // --- Placing files ---------------------------------------------------------------------
    /** Move: MoveFile; Copy: CopyFileWithProgress with the option's context and progress
        item; InPlace: true, nothing touched. */
    static bool CopyOrMoveFile(const ImportOption& option, CopyOption copyOption, const Poco::Path& destination,
                               const Poco::File& source, int sourceFolder = -1,
                               std::shared_ptr<const FileUtil::WalkedFolder> walked = nullptr,
                               std::uint64_t device = 0, std::uint64_t inode = 0);
    /** Copies source to destination (folders created) through one 131072-byte buffer; above
        100000 bytes with a "Copying file" item of the context; the parent item, when given,
        advances by kibibytes rounded up per chunk. The new content replaces the destination
        only when complete (a failure leaves the previous destination as it was), and takes
        the source's permission bits. A copy onto the same file (device and inode) is in
        place: true, nothing touched. False on any failure. The source is opened once and read
        through that descriptor; with device and inode (not both 0), those of the file the caller
        read, only that file is copied: another put under its name since fails the copy, errno
        EXDEV. */
    static bool CopyFileWithProgress(Context* context, const Poco::Path& destination, const Poco::File& source,
                                     ProgressItem* parentProgress, std::uint64_t device = 0,
                                     std::uint64_t inode = 0);
    /** The same copy from the source's bytes read before (its image): the source is not
        opened again. destination is a path's text, naming the file Poco::Path(destination)
        names ("~" expanded, "." and ".." folders taken away by name). */
    static bool CopyFileWithProgress(Context* context, const std::string& destination, const FileImage& source,
                                     ProgressItem* parentProgress);
    /** Reads a regular file of at most maxBytes whole into image (the size is the opened
        file's, so a file grown since an earlier look is not taken). True with image unset when
        the file is larger; false when it cannot be read. */
    static bool ReadFileImage(const std::string& path, std::size_t maxBytes, std::optional<FileImage>& image);
    /** Renames source to destination (folders created); across file systems copies, flushes
        and removes the source (permissions and modification time kept). False on failure,
        with the source still in place. With sourceFolder (a descriptor of the folder a walk
        opened, the source's name in it), the file moved is the one in that folder, whatever
        the source's path leads to now: a path that leads elsewhere (a folder on the way
        swapped for a link) fails the move, errno EXDEV, and nothing moves. While the flush is
        deferred the source's name goes only once the call's files are in place, through
        walked (the record of sourceFolder, FileUtil::RecordWalkedFolder); without it the
        source is kept and listed as kept. With device and inode (not both 0), those of the file
        the caller read (a link's target for a link), only that file moves: another put under
        its name since fails the move, errno EXDEV, and nothing moves. */
    static bool MoveFile(const Poco::Path& destination, const Poco::File& source, int sourceFolder = -1,
                         std::shared_ptr<const FileUtil::WalkedFolder> walked = nullptr, std::uint64_t device = 0,
                         std::uint64_t inode = 0);
    /** Writes the buffer as the destination's new content (folders created) in chunks of at
        most 131072 bytes, with a "Copying file" item above 100000 bytes; a failure leaves the
        previous destination as it was. destination is a path's text, read as for
        CopyFileWithProgress from an image. */
    static bool WriteFileWithProgress(Context* context, const std::string& destination, const std::string& buffer);

    // --- Operations of SoundLibraryBase ---------------------------------------------------
    // Operations that later parts of the library define answer false (null, 0) for now.
    /** A new whole-table view over the sound table, owned by the caller; null without an open
        database. */
    SoundDatabaseViewBase* CreateView() override;
    /** A new unbound view with these read columns and conditions, owned by the caller; null
        without an open database. */
    SoundDatabaseViewBase* CreateView(const google::protobuf::RepeatedField<int>& readColumns,
                                      const VellProtocolMessage::SoundDatabase::SortCondition& sort,
                                      const VellProtocolMessage::SoundDatabase::SearchCondition& search) override;
    /** Imports every file below the option's path (hidden entries skipped, files before
        subfolders) in one transaction; the file system is flushed before the commit and the
        added and changed rows are announced after it. False, nothing done, for a folder below
        the internal root unless allowed (allow_internal_path: the library's own files imported
        again, each onto itself), and for a move with make_unique of a tree in the library or
        holding it where the walk reaches it, through no hidden folder (RefusedPath: each stored
        file would go to a new UUID's place while its row stays); false, rows rolled back, when
        the top walk fails. */
    bool ImportFilesFromFolder(const ImportOption& option, ImportResult& result) override;
    /** Imports the one file of the option's path (never one below the internal root), in
        its own transaction; announces only after the commit. */
    bool ImportFile(const ImportOption& option, ImportResult& result) override;
    /** Drops and re-creates the sound table and imports the library and collection
        folders in place, all in one transaction: when a walk fails the transaction rolls back
        and the previous rows stay (false). Announces only after the commit. A database file
        that is damaged (it cannot be opened or read as one) is first moved aside, beside
        itself under the name given in the result, and the rebuild starts from a new file.
        A folder of the walk that can hold stored files (CanHoldStoredFiles) and cannot be
        opened or listed (a hash folder its user may not read) fails it as well (UnreadablePath,
        the folder's path first): its sounds' rows would go with it, and then a file a deletion
        set aside there would go at the next start. Any other such folder (lost+found) is
        passed over.
        Runs only with the library alone (LibraryInUse otherwise), and first finishes what
        interrupted calls left (FinishInterruptedCalls; a failure refuses the rebuild); a
        damaged file has that done before it goes aside, as far as its journal still reads,
        and every file a deletion set aside back at its place (RowsOfDeletions::Damaged; a
        journal that does not read refuses nothing, but a set-aside file that cannot be put
        back refuses the rebuild with its cause and kind, the damaged file left where it is:
        the rebuilt rows would skip it, and the next start remove it). A dry run does neither. */
    bool RebuildDatabase(ImportOption& option, ImportResult& result) override;
    /** The row of the id; false when there is none or no database. */
    bool ReadRecord(long long rowId, Record& record) override;
    /** The row of the UUID; false when there is none or no database. */
    bool ReadRecord(const Poco::UUID& uuid, Record& record) override;
    /** Appends the rows of the set (the output is not cleared); the read's result. */
    bool ReadRecords(const RowIds& rowIds, google::protobuf::RepeatedPtrField<Record>& records) override;
    /** The database query; true (false, empty, without a database). */
    bool GetIdsMatchingDataTypes(const std::vector<DataType>& types, RowIds& rowIds) override;
    /** One row id per UUID in order, 0 for a UUID without a row; true (false, empty, without
        a database). */
    bool GetRowIdsForUuids(const std::vector<Poco::UUID>& uuids, std::vector<long long>& rowIds) override;
    /** The database query; true (false, empty, without a database). */
    bool GetCollectionNames(const std::vector<DataType>& types, std::vector<std::string>& names) override;
    /** The distinct values of the column (among rows of the type unless it is
        DATA_TYPE_UNKNOWN); false for a column outside 0-28 or without a database. */
    bool GetUniqueStringValues(int column, std::set<std::string>& values, DataType type) override;
    /** The base body, then (outside a recall) the whole preferences file is written, changed
        or not; false when that write fails or the file has no place (no internal root). */
    bool SetSampleCollectionPreload(const Poco::UUID& collection, bool preload) override;
    std::uint64_t GetTotalTessoraDataSizeBytes() const override { return 0; }

    // --- Metadata, tags and object information (SoundLibraryMetadata.cpp). A sound's
    // metadata lives in its row and in the ObjectInfo payload of its stored file; these edits
    // write both. Files written by one call are flushed once at its end and put in place
    // together; pooled objects are told to reload only after that.
    /** Writes the columns of every row of the set from the example and gives each existing
        row's stored file the new values in its ObjectInfo (and, for COLUMN_NAME, in the stored
        object's own name), in one transaction; announces the rows as changed after it.
        Columns outside 0-28 are skipped. False, nothing written, without a database, for
        COLUMN_ID, COLUMN_UUID or COLUMN_DATA_TYPE (rows would then lead to other files), or
        when a chosen list column of the example holds an item containing ";" or a chosen
        text is not valid UTF-8 (its file could no longer be read). A sample's or
        multisample's row changes alone (its data lives in a bank). The rows and the files
        change together (CommitAndPublish), all or nothing: a stored file that cannot take its
        new ObjectInfo, or for COLUMN_NAME its new name (missing, unreadable, of another type or
        version, or its write refused), takes the whole call back, false with no row or file
        changed and nothing announced; when the rows cannot commit, no file changes. The
        cause of a failure is logged. */
    bool UpdateMetadata(const RowIds& rowIds, std::set<int> columns, const Record& example) override;
    /** The same, with the cause of a failure (the path it concerns first, where it concerns a
        file) in failure. False too, rows committed and announced, when a file could not be put
        in place after the commit: the next start places it. */
    bool UpdateMetadata(const RowIds& rowIds, std::set<int> columns, const Record& example, std::string& failure);
    /** The first row of the set into record; with several rows, columns keeps only those
        whose value every row of the set shares. False, columns cleared, for an empty set,
        a missing first row, a column outside 0-28 or no database. */
    bool GetExampleRecord(const RowIds& rowIds, std::set<int>& columns, Record& example) override;
    /** Adds each tag (once) to every existing row of the set and its stored file, in one
        transaction; announces the whole set as changed after the commit. False, nothing
        written, for a tag containing ";" or not valid UTF-8, or without a database; false, rows
        rolled back, when the files cannot be put in place or a stored file cannot take its
        tags (missing, or its ObjectInfo cannot be replaced; the cause is logged). A sample's
        or multisample's row changes alone (its data lives in a bank). */
    bool AddTag(const RowIds& rowIds, std::vector<std::string>& tags) override;
    /** Removes every entry equal to one of the tags, as AddTag otherwise. */
    bool RemoveTag(const RowIds& rowIds, std::vector<std::string>& tags) override;
    /** UpdateObjectInfos of the one info; its row's id in rowId. */
    bool UpdateObjectInfo(const VellProtocolMessage::ObjectInfo& info, long long& rowId) override;
    /** DoUpdateObjectInfo for each info in order into changed, in one transaction with the
        stored files staged in it (CommitWithStagedFiles); at the first failure the infos
        before it are still committed, and the result is false. False too when the rows cannot
        commit (nothing changed, rows nor files) or the files could not be put in place after
        the commit (the next start places them). The rows are announced only when every info
        was written. */
    bool UpdateObjectInfos(const std::vector<VellProtocolMessage::ObjectInfo>& infos, RowIds& changed, int) override;
    /** Replaces the whole ObjectInfo of the row of the info's UUID and, unless the row is a
        sample or multisample (whose data lives in a bank), of its stored file. Adds the row
        to changed. Pooled objects of a written file are told to reload: at once, or, when
        refreshes is given, by appending the row there for the caller to tell later. False
        for a UUID that is null, not 16 bytes or without a row, a text of the info that is not
        valid UTF-8 or a list item holding ";", or a file write that fails: nothing written
        (the file is written before the row). Inside a deferral the file waits for its owner. */
    bool DoUpdateObjectInfo(const VellProtocolMessage::ObjectInfo& info, RowIds& changed,
                            std::vector<long long>* refreshes = nullptr);
    /** Whether an item of a text list of the info (genres, categories, song titles and
        artists, tags, additional types) holds ";", which separates the items of its column:
        such a record is refused wherever it enters (imports, info updates, metadata edits),
        since it would read back as several items. The first such item in item. */
    static bool FindItemWithListSeparator(const VellProtocolMessage::ObjectInfo& info, std::string& item);
    /** Sets the name inside the stored object of the file, for the data types whose stored
        message carries one (read and written at the version their objects store, with its
        ObjectInfo, or info in its place when given); every other item of the file (extra
        payloads, of types no reader here knows too) is kept byte for byte and in its order
        (StorableObjectBase::ReadFromFileForEditStatic). True when set, and for any other data
        type (nothing to set). False, with the cause, and the file unchanged, when it is
        missing, refused as the object readers refuse it, of another type or version, or the
        write is refused (a name that makes the message larger than a reader takes) or fails. */
    static bool ChangeNameParameterInFile(int dataType, const Poco::Path& file, const std::string& name,
                                          std::string& cause, const VellProtocolMessage::ObjectInfo* info = nullptr);

    // --- Multisample remapping (SoundLibraryRemap.cpp). Reads rows, rewrites stored files in
    // place and appends lines to a log owned by the caller; tells no listener.
    /** Appends (UUID, name) of the multisamples of the banks (every multisample for an
        empty set). False without a database. */
    bool GetCollectionMultiSampleList(std::vector<std::pair<Poco::UUID, std::string>>& uuidNames,
                                      const std::set<std::string>& bankNames) override;
    /** Looks each source name up among the rows of the target banks (ascending source UUID)
        and enters the matches into the table (not cleared first), with one log line per
        source. False without a database or log or table. */
    bool GetMultiSampleRemapTable(const std::map<Poco::UUID, std::string>& sourceUuidNames,
                                  const std::set<std::string>& targetBankNames,
                                  std::map<Poco::UUID, Poco::UUID>* remapTable, std::string* log) override;
    /** Builds the table, then rewrites the stored performances, programs, multisample sets
        and piano types whose references it changes (files flushed once at the end). The
        number of references in files actually rewritten; 0 without a database or log. When
        the rewritten files cannot be put in place, every file stays as it was: 0, and each
        rewrite is logged with the line of a failed rewrite in place of its success line. */
    int RemapAllMultiSampleReferences(const std::map<Poco::UUID, std::string>& sourceUuidNames,
                                      const std::set<std::string>& targetBankNames, std::string* log) override;
    /** Remaps the stored file of one sound of message type T. */
    template <typename T>
    int RemapUuidMultiSampleReferences(const Poco::UUID& uuid, const std::map<Poco::UUID, Poco::UUID>& remapTable,
                                       std::string* log);

    // --- Imports of records, buffers, deletion and duplication (SoundLibraryImport.cpp,
    // SoundLibraryBuffers.cpp, SoundLibraryDelete.cpp). All run on the calling thread.
    /** The 16 bytes of an MD5 digest; a new one is all zero. */
    struct MD5Hash
    {
        std::array<unsigned char, 16> bytes{};
        bool operator==(const MD5Hash& other) const { return bytes == other.bytes; }
        bool operator!=(const MD5Hash& other) const { return bytes != other.bytes; }
    };

    /** The digest of an imported file's bytes, worked out only when it is needed: from bytes
        (which must outlive it) unless known was given. */
    struct FileDigest
    {
        const std::string* bytes = nullptr;
        MD5Hash value;
        bool known = false;
        const MD5Hash& Get();
    };

    /** Digests worked out on the file workers, 8 to a task, each into its place, which the
        calling thread reads, or frees, only after Wait. Where there are no workers, and for
        bytes over 1 MiB (never copied), Add works it out at once. Calling thread. */
    class DigestsOnWorkers
    {
    public:
        DigestsOnWorkers() = default;
        DigestsOnWorkers(const DigestsOnWorkers&) = delete;
        DigestsOnWorkers& operator=(const DigestsOnWorkers&) = delete;
        /** Waits for the digests handed to the workers; the others, which nothing reads any
            more, are never worked out. */
        ~DigestsOnWorkers();

        /** The digest of a copy of bytes into *into. */
        void Add(const std::string& bytes, MD5Hash* into);
        /** Until every digest added is in its place. */
        void Wait();

    private:
        void Post();

        std::vector<std::pair<std::string, MD5Hash*>> mBatch;
        std::size_t mBatchBytes = 0;
        bool mPosted = false;
        FileWorkGroup mGroup;
    };

    /** The small plain files of a folder's listing read ahead of their import on the file
        workers, in the listing's order, 16 to a task and at most 64 files read or on their way
        ahead of the next one taken (each of at most kProgressThresholdBytes): each one's bytes,
        as ReadFileImage reads them, and its first payload's type. Nothing is read where there
        are no workers. The listing must outlive the object. Calling thread. */
    class FilesReadAhead
    {
    public:
        struct Read
        {
            FileImage image;
            std::string payload_type;
            bool payload_read = false; // false: no payload type could be read from the bytes
            VellProtocolMessage::ObjectInfo info;
            bool info_read = false; // false: no ObjectInfo could be read from the bytes
            std::string info_error; // why the payload type or the ObjectInfo could not be read
            MD5Hash digest;         // of the bytes, when their ObjectInfo was read
        };

        explicit FilesReadAhead(const std::vector<Poco::File>& files);
        FilesReadAhead(const FilesReadAhead&) = delete;
        FilesReadAhead& operator=(const FilesReadAhead&) = delete;
        /** Waits for the reads on their way. */
        ~FilesReadAhead();

        /** What was read of path when it is the listing's next file not taken yet, was a plain
            file small enough and could be read; the caller then looks at nothing else of it. Else
            nothing (the caller reads the file itself). Either way path counts as taken. */
        std::optional<Read> Take(const std::string& path);

    private:
        // Hands the files up to end (at most the listing's) to the workers.
        void PostUpTo(std::size_t end);

        const std::vector<Poco::File>& mFiles;
        // The reads of the files read or on their way ahead, file i's at i modulo their count.
        std::vector<std::optional<Read>> mReads;
        std::size_t mNext = 0;
        std::size_t mPosted = 0;
        // Which files' reads have ended (read or not); guarded by mMutex.
        std::vector<bool> mEnded;
        std::mutex mMutex;
        std::condition_variable mReadEnded;
        FileWorkGroup mGroup;
    };

    /** The state of one import call: the request, the result being filled, the rows added
        and changed so far, the imported folder's text and, per UUID met, the MD5 of the file
        stored before the import (or of the first file of a new UUID, which the file workers
        may still be working out: digests.Wait before reading or erasing an entry). */
    struct ImportContext
    {
        ImportContext(const ImportOption& importOption, ImportResult& importResult);

        const ImportOption& option;
        ImportResult& result;
        RowIds added_rows;
        RowIds changed_rows;
        std::string root_text;
        std::unordered_map<Poco::UUID, MD5Hash, UuidUtil::PocoUuidHash> md5_by_uuid;
        // After md5_by_uuid: its digests are done before the map goes.
        DigestsOnWorkers digests;
        // Folders entered by the walk (device, inode): a linked folder leading back into the
        // tree is not walked again.
        std::set<std::pair<std::uint64_t, std::uint64_t>> walked_folders;
        // The real places (links resolved) of the chosen tree and of the library's own folders
        // and database: a copying or moving walk enters none of the latter, and moves only files
        // whose folder lies in the former. Empty for walks in place.
        std::string real_tree;
        std::vector<std::string> library_places;
        // The progress total of each folder of the walk (its files at any depth and its folders
        // of the first level), counted in one pass over the tree.
        std::unordered_map<std::string, int> folder_counts;
        // The folder being walked, opened from its parent's descriptor without following a link
        // (the chosen folder by its path), whose files a move takes from it; -1 outside a walk.
        int walk_folder = -1;
        // The record of walk_folder through which a move's sources are removed after the
        // commit (FileUtil::DeferRemoval); null where the walk moves nothing.
        std::shared_ptr<const FileUtil::WalkedFolder> walk_record;
        // walk_folder's real place, when the walk knows it (a deep tree is not resolved again
        // at each level: a folder opened from it without following a link lies at its place
        // and its name).
        std::string walk_real_place;
        // The file (device, inode; a link's target) whose bytes the import of the current file
        // read, both 0 when not known: a move takes only that file, never another renamed
        // under its name since.
        std::uint64_t source_device = 0;
        std::uint64_t source_inode = 0;
        // Set by a walk for the subfolder it enters next: the listing showed a link there.
        bool next_folder_linked = false;
        // Set by a rebuild: every folder of its walk that can hold stored files must be read
        // whole, since the rows of a folder left out would go with the rebuilt table; the first
        // that cannot be opened or listed fails the walk, its path and cause noted in the
        // result. Any other folder is passed over as an import passes over its subfolders.
        bool every_folder_required = false;
        // Why the last file that was not imported was refused, for the skipped list.
        std::string skip_cause;
        // Rows whose pooled objects must be reloaded (row id, metadata only), told once the
        // import's files are in place.
        std::vector<std::pair<long long, bool>> pool_refreshes;
        // Rows of sample collections deleted before they were indexed again, one set per
        // collection (possibly empty), told before the added rows.
        std::vector<RowIds> removed_rows;
        // Banks opened by the import, by their keys: registered once the import commits, so
        // a bank whose rows are taken back never replaces the one those rows came from.
        std::vector<std::pair<std::uint32_t, std::unique_ptr<SampleBankBase>>> pending_banks;
        // The option's context, else the one its make_bank_context made on the first call
        // (null when there is neither): the context whose bank manager opens and keeps banks.
        Context* BankContext();
        Context* made_bank_context = nullptr;
        // The files of the folder being walked read ahead of their import, or null.
        FilesReadAhead* read_ahead = nullptr;
        // Whether the last stored-sound file of the walk found its row: the next one then
        // reads its row at once instead of first asking whether there is one.
        bool previous_file_had_row = false;

        /** The first entry of the result's imported records with the UUID, or null. Entries
            appended since the last call are indexed on the way, so a search costs the same
            however many records the import has met. */
        ImportedRecord* FindImportedRecord(const Poco::UUID& uuid);
        /** Keeps the first count imported records of the result and drops the others. */
        void TruncateImportedRecords(std::size_t count);

    private:
        // Where the first entry of each UUID lies among the first mIndexedRecords entries of
        // result.imported_record.
        std::unordered_map<Poco::UUID, std::size_t, UuidUtil::PocoUuidHash> mRecordIndex;
        std::size_t mIndexedRecords = 0;
    };

    /** Ends a call's write transaction with the files it staged (FileUtil's pending renames
        of this thread): with commit (and outside a dry run) one flush, a check that every
        rename can still run and their journal entries (the entries of earlier calls whose
        renames that flush made durable dropped), then the commit: the one durable point of
        the call. After a commit the renames, and the pooled objects of the context's
        refreshes told to reload; the renames are made durable by the next call's flush (or
        finished from the journal at the next start), and the call's entries wait for that
        call. Any failure is noted in the result and clears ok; a rename failing after the
        commit stays journalled for the next start. The publish lock is held from before the
        commit until the renames are done; a call that cannot take it within its wait rolls
        back (ImportFailure::DatabaseBusy). True when committed. Call with the session held and
        the deferral of the staged files still open. */
    bool CommitAndPublish(SQLiteDatabase::ScopedTransaction& transaction, ImportContext& context, bool showFinalizing,
                          bool commit, bool& ok);
    /** CommitAndPublish for a call that imports nothing (tag and info edits, remaps, engine
        objects written as sounds): its staged files flushed, journalled, committed with its
        rows, then put in place. True when committed; placed is false when the flush or the
        commit failed or a file could not be put in place after the commit (its journal entry
        places it at the next start). Takes the session; call inside the deferral of the staged
        files. */
    bool CommitWithStagedFiles(SQLiteDatabase::ScopedTransaction& transaction, bool commit, bool& placed);
    /** A path of an import as its records and skipped list give it: cut after the root
        text and its separator (the whole path for an empty root). */
    static std::string RelativeImportPath(const std::string& rootText, const std::string& filePath);
    /** A maker UUID with the index FF FF FF FF: it names a bank or collection file of the
        collection folder, never a stored sound of its own. */
    static bool IsCollectionFileUuid(const Poco::UUID& uuid);

    /** The UUID an imported record is stored under: a new one (written into info, infoChanged
        set) when the info's UUID is null, or with make-unique for a sound that is not write
        protected; then a name already used by a row of the type is first made unique
        (not for a record that had no UUID). Otherwise the info's UUID, infoChanged cleared. */
    Poco::UUID UpdateUuidAndNameForImportRecord(DataType type, VellProtocolMessage::ObjectInfo& info,
                                                ImportContext& context, bool& infoChanged);
    /** Gives info a name "<stem>_<n>" that no row of the type has: the stem is the name
        without a trailing "_<digits>", n the smallest number from the name's number + 1 (or
        2) that no row "<stem>_<n>" uses. Suffixes stay in the int range. */
    void MakeUniqueName(DataType type, VellProtocolMessage::ObjectInfo& info);
    /** Writes (unless a dry run) the record of an imported object under its info's UUID, and
        counts it in the context: new, changed (by MD5 against the stored file, or the file of
        the same UUID met first in the call, when md5 is given, else always for an existing
        row) or unchanged. False for a null UUID, an unknown payload type (true for "PCM", no
        row), or a write-protected stored sound with a newer modification time (kept, listed
        as already existing). */
    bool DoImportRecord(const std::string& payloadType, const std::string& filePath, Record& record,
                        ImportContext& context, FileDigest* md5);
    /** The same with the row of the record's UUID already read by the caller (null: there is
        none), which is then not read again. */
    bool DoImportRecord(const std::string& payloadType, const std::string& filePath, Record& record,
                        ImportContext& context, FileDigest* md5, const Record* storedRow);
    /** Outside a dry run: SoundLibrarySoundRemoved with each set of a collection's removed
        rows (also an empty one), SoundLibrarySoundAdded with the added rows, then
        SoundLibrarySoundChanged with the changed rows (each only when not empty). */
    void NotifyChangesInImport(ImportContext& context);
    /** The MD5 of a file through one 128 KiB buffer, with a "Checking files" item of the
        context above 100000 bytes. False (hash untouched) when the file cannot be opened or
        reads short. */
    static bool CheckMD5(Context* context, const Poco::Path& path, MD5Hash& hash);
    static void CheckBufferMD5(const std::string& buffer, MD5Hash& hash);

    // --- Imports of files and folders (SoundLibraryFolderImport.cpp). Run them inside a
    // transaction of the sound table held by the calling thread.
    /** Walks one folder: its files in listing order, then its subfolders (whose failure is
        ignored, unless the context requires every folder and the subfolder can hold stored
        files), with an "Importing Files In" item. False when listing or a file throws. */
    bool DoImportFilesFromFolder(const Poco::Path& folder, ImportContext& context, CopyOption copyOption);
    /** Whether a stored file's place can lie in the folder or below it, by the library's layout:
        the library's and the collections' folders, the sounds' folder and its hash folders, a
        collection type's folder and its vendor and bank folders. Any other folder (a file
        system's lost+found, one of the user's own) holds no row's file. */
    bool CanHoldStoredFiles(const std::string& folderText) const;
    /** The first folder that the rebuild's walk (DoImportFilesFromFolder of the library's
        folder, then of the collections' when they exist) would fail on for want of listing it,
        with the cause in error: one of its start folders, or a folder of the library's layout
        (CanHoldStoredFiles) met as the walk meets it, through links to folders, each folder
        once, hidden names skipped. Empty when the walk would list every one. */
    std::string FirstUnlistedLayoutFolder(int& error) const;
    /** One file, dispatched by the UUID of its name and its first payload type. */
    bool DoImportFile(const Poco::File& file, ImportContext& context, CopyOption copyOption);
    /** A flat sample bank (bank) or collection file named by uuid: indexed, then placed at
        the UUID's place in the collection folder; a bank is noted for the folder import to
        announce. False, every row change of it taken back, when either step fails. */
    bool DoImportSampleCollection(const Poco::File& file, const VellUuid& uuid, bool bank, ImportContext& context,
                                  CopyOption copyOption);
    /** The three below take the file's bytes when the walk has read it whole (image not
        null): the file is then not opened again, and a copy writes those bytes. */
    bool DoImportSoundList(const Poco::File& file, ImportContext& context, const FileImage* image = nullptr);
    /** Replaces the ObjectInfo of the stored sound it names (row and stored file). */
    bool DoImportObjectInfo(const Poco::File& file, ImportContext& context, const FileImage* image = nullptr);
    /** How an import reads a stored sound's object message beside its metadata, as the
        object readers read it: parsed as the message its payload type names (types without
        a message here, "PCM" among them, are stepped over), programs and performances
        checked against the sound tree's limits. Any thread. */
    static const StoredPayloadCheck& GetImportedPayloadCheck();
    /** Row, MD5 comparison and placing of one stored-sound file. With readAhead, its
        ObjectInfo comes from there (taken) instead of from image. */
    bool DoImportFileToDatabase(const Poco::File& file, const std::string& payloadType, ImportContext& context,
                                CopyOption copyOption, const FileImage* image = nullptr,
                                FilesReadAhead::Read* readAhead = nullptr);

    // --- Sample collections (SoundLibraryCollections.cpp): flat sample banks and collection
    // files are indexed row by row while their data stays in the one file. Run the imports
    // inside a transaction of the sound table held by the calling thread.
    /** Opens the bank with the sample bank manager of the import's context, indexes its
        multisamples and keeps the bank in the context's pending banks, registered under its
        key (replacing one there) once the import commits. False, no row touched, without a
        context or when the file is not a good bank. */
    bool DoImportFlatSampleBank(const Poco::File& file, ImportContext& context);
    /** Removes the bank's old rows, then writes one "MultiSample" row per multisample (a
        user bank's rows are tagged "UserBank" and reference the bank position); announces
        the import's added rows so far. Texts of the bank that are not valid UTF-8 are
        repaired first. */
    void DoImportMultiSamplesForBank(SampleBankBase* bank, const std::string& path, ImportContext& context);
    /** Deletes the rows of a bank's multisamples: by the UUIDs of the registered bank when its
        multisamples carry UUIDs of their own, else by the bank's row prefix. Announces the
        deleted set (also empty). */
    void RemoveSampleCollectionRecords(Context* context, const VellUuid& bankUuid);
    /** Deletes the collection's rows (not announced) and writes one row per object from the
        ObjectInfo payloads of the file's payload pairs, with an "Importing <type>s" item per
        pair. Stops at a pair whose counts differ (true). Skips an item whose ObjectInfo does
        not parse or whose UUID is not of this collection. False, no row touched, when the
        file cannot be read as a collection; false when reading a pair throws (rows so far
        stay). */
    bool DoImportCollectionFile(const Poco::File& file, const VellUuid& collectionUuid, ImportContext& context);
    /** Fills the collection's entry: the name of its first multisample's row, the vendor
        name, the size of its folder on disk and, when it has a preload cache, its size and the
        requested preload flag (else preload off). */
    void AddBankToSampleCollectionInfo(const VellUuid& bankUuid, bool preload);
    /** AddBankToSampleCollectionInfo, then SoundLibrarySampleCollectionAdded with the
        collection and its name. */
    void AddSampleCollection(const VellUuid& bankUuid, bool preload);

    /** Imports one stored-sound file image; notifies the added and changed rows unless a dry
        run. False for a buffer that is not a whole object file with an "ObjectInfo" payload,
        whose UUID names a collection file, a "PCM" buffer whose UUID names a stored sound,
        or a buffer whose row or stored file cannot be written (then nothing of it stays:
        row, counts and previous file as before). */
    bool ImportFromBuffer(const std::string& buffer, const ImportOption& option, ImportResult& result) override;
    /** The buffers in order in one transaction, stopping after the first that fails; the
        ones before stay imported. Notifies (unless a dry run) also after a failure. The
        result of the last buffer imported; true for none. */
    bool ImportFromBuffers(const std::vector<std::string>& buffers, const ImportOption& option,
                           ImportResult& result, int) override;
    /** One buffer of an import call, counted in the context. Run it inside a transaction of
        the sound table held by the calling thread (ImportFromBuffers opens one): its row
        change sits in a savepoint that is rolled back when the file cannot be written. */
    bool DoImportFromBuffer(const std::string& buffer, ImportContext& context);
    /** The row's stored file as bytes (with excludeRating, an ObjectInfo rating other than 0
        becomes 0), the row read and the file opened under the publish lock shared. False when
        the row has no stored file, it cannot be read, or another process's call stays between
        its commit and its renames past the lock's wait. */
    bool ExportToBuffer(long long rowId, std::string* buffer, bool excludeRating) override;
    /** One buffer per row id (the vector is resized); false at the first row that fails. */
    bool ExportToBuffers(const std::vector<long long>& rowIds, std::vector<std::string>* buffers,
                         bool excludeRating, int) override;
    /** The sum of the sizes of the rows' stored files, under the publish lock shared; false at
        the first row without one (the sum so far kept), or past the lock's wait. */
    bool GetStorageSize(const RowIds& rowIds, std::uint64_t* totalBytes) override;

    /** Deletes the rows and their stored files, all or nothing, holding the sound table
        throughout (an import of the same UUID waits): each file is first given a hidden name
        beside its place (FileUtil::SetAsideForRemoval), then the flush, the rows' deletion and
        the journalled removals commit together; the hidden names are removed after the
        commit. A file that cannot be set aside puts back those that were and rolls back:
        false, nothing deleted, nothing announced. A start finishes a committed deletion
        killed part way and puts back the files of one killed before its commit. After the
        commit announces SoundLibrarySoundRemoved with the given set (also empty) and flushes
        the file system. The cause of a failure is logged. */
    bool DeleteSounds(const RowIds& rowIds) override;
    /** The same, with the cause of a failure (the path it concerns first) in failure. False
        too, rows deleted and announced, when a hidden name could not be removed after the
        commit: the next start removes it. */
    bool DeleteSounds(const RowIds& rowIds, std::string& failure);
    bool DeleteSounds(const std::vector<long long>& rowIds, int) override;
    /** Deletes every sound of the types; an empty list deletes every sound. */
    bool DeleteAllSoundsForType(const std::vector<DataType>& types) override;
    /** Copies each source's stored file under a new UUID with a new row (renamed and write
        protection cleared as asked); sources that cannot be copied, or whose new row cannot
        be written, are listed as failed and leave no copy.
        One transaction; the new rows are announced after it commits. Always true. */
    bool DuplicateSounds(const std::vector<long long>& rowIds, const DuplicateOption& option,
                         DuplicateResult& result, int) override;

    // --- Storable side: the preload preferences -------------------------------------------
    /** Appends one entry per known collection, in UUID order, with the fields of another
        writer its entry held when last recalled; then the entries last recalled that name no
        collection known now (a drive not mounted, a UUID not 16 bytes), as read, as many as
        keep the list within StoredListLimits::kEntriesPerList (those read first dropped); and
        the message's own fields of another writer. */
    void Store(VellProtocolMessage::SoundLibraryPreferences& preferences) const override;
    /** Sets the flags of the known collections named by the entries (entries whose UUID is
        not 16 bytes are skipped) and keeps the message for the next stores; writes no file. */
    void Recall(const VellProtocolMessage::SoundLibraryPreferences& preferences) override;

    /** "<internal root>/SoundLibrary.preferences"; empty without an internal root. */
    static Poco::Path GetPreferencesFilePath();

private:
    SoundLibrary();

    /** AddTag and RemoveTag: the edit applied to the tag list of every existing row of the
        set, rows and files written in one transaction, the set announced after the commit. */
    bool EditTags(const RowIds& rowIds, const std::function<void(google::protobuf::RepeatedPtrField<std::string>&)>& edit);

    // Set while Recall runs, with the thread that runs it: only the recall's own preload
    // calls skip the file write; another thread's call meanwhile still writes.
    std::atomic<bool> mIsRecallingPreferences{false};
    std::atomic<std::thread::id> mRecallingThread{};
    Poco::Path mLibraryPath;
    Poco::Path mSoundFilePath;
    std::string mSoundFileText; // mSoundFilePath's text, ending in "/"
    Poco::Path mCollectionPath;
    Poco::Path mDatabaseFilePath;
    std::unique_ptr<SoundDatabase> mSoundDatabase;
    // The opener lock (flock of the folder holding the database): shared while this object has
    // the library open, taken alone only to recover interrupted calls.
    int mOpenerLockFd = -1;
    // Calls of this object whose files are all in place but whose journal entries are still in
    // the table: the next call drops them in its transaction, after its own flush has made
    // their renames durable (CommitAndPublish). Under the sound table's session lock.
    std::vector<long long> mPublishedJournalCalls;
    ImportFailure mOpenFailure = ImportFailure::None;
    std::string mOpenFailureText;
    std::vector<ImportedSampleLibrary> mImportedSampleLibraries;
    // The moved sources that recoveries found left as second names of stored files, until taken.
    std::mutex mMovedSourcesMutex;
    std::vector<std::pair<std::string, std::string>> mMovedSourcesLeft;
    mutable std::mutex mMutex; // the preferences recall and store
    /** The preferences last recalled (under mMutex): what Store writes back of them. */
    VellProtocolMessage::SoundLibraryPreferences mKeptPreferences;
    // Serialises the preferences writes: each write takes its snapshot and replaces the file
    // before the next one starts, so the last file written holds every change made before it.
    std::mutex mPreferencesWriteMutex;
};
} // namespace Calliven
