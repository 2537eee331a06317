// Calliven::SoundLibrary: the process-wide sound library. It owns the sound database and
// knows the four places of the library on disk (the library folder the rebuild walks, the
// hashed folders of sound files inside it, the collection folder and the database file),
// places stored files by UUID, answers reads and queries, tells its listeners of changes,
// keeps the sample collections' preload flags in "SoundLibrary.preferences", and copies,
// moves and writes files into its folders with progress. Every operation runs on its
// caller's thread; the library starts no thread.
#pragma once

#include "Database/SoundDatabase.h"
#include "Database/SoundLibraryBase.h"
#include "Database/SoundLibraryPreferences.pb.h"
#include "DeletedAtShutdown.h"
#include "Storage/TypedStorableObjectBase.h"
#include "Util/VellUuid.h"

#include <Poco/File.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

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

    /** The library, created on first use (deleted at shutdown; the next call after that
        makes a fresh one with empty paths and no database). Null when asked from inside the
        library's own construction. Safe against several threads. */
    static SoundLibrary* GetInstance();
    /** The library when one exists; never creates one. Any thread. */
    static SoundLibrary* GetInstanceIfExists();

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
        and cannot be read. */
    bool ReadPreferences();

    /** Reopens the table on the database file (drop: drop it and create it empty). False
        without a database object or when opening fails. */
    bool InitializeDatabase(bool drop);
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
    /** Whether a path lies below the file system's internal root: its text begins with the
        root's text, or its canonical form (links, "..", relative forms resolved) is the
        canonical root or below it. Every path counts while the root is empty. */
    static bool IsPathUnderFileSystem(const Poco::Path& path);
    /** Flushes the file system, with a "Finalizing" item while a context is given. */
    static void SynchronizeFileSystemWithProgress(Context* context);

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
                               const Poco::File& source);
    /** Copies source to destination (folders created) through one 131072-byte buffer; above
        100000 bytes with a "Copying file" item of the context; the parent item, when given,
        advances by kibibytes rounded up per chunk. The new content replaces the destination
        only when complete (a failure leaves the previous destination as it was), and takes
        the source's permission bits. A copy onto the same file (device and inode) is in
        place: true, nothing touched. False on any failure. */
    static bool CopyFileWithProgress(Context* context, const Poco::Path& destination, const Poco::File& source,
                                     ProgressItem* parentProgress);
    /** Renames source to destination (folders created); across file systems copies, flushes
        and removes the source (permissions and modification time kept). False on failure,
        with the source still in place. */
    static bool MoveFile(const Poco::Path& destination, const Poco::File& source);
    /** Writes the buffer as the destination's new content (folders created) in chunks of at
        most 131072 bytes, with a "Copying file" item above 100000 bytes; a failure leaves the
        previous destination as it was. */
    static bool WriteFileWithProgress(Context* context, const Poco::Path& destination, const std::string& buffer);

    // --- Operations of SoundLibraryBase ---------------------------------------------------
    // Operations that later parts of the library define answer false (null, 0) for now.
    SoundDatabaseViewBase* CreateView() override { return nullptr; }
    SoundDatabaseViewBase* CreateView(const google::protobuf::RepeatedField<int>&,
                                      const VellProtocolMessage::SoundDatabase::SortCondition&,
                                      const VellProtocolMessage::SoundDatabase::SearchCondition&) override
    {
        return nullptr;
    }
    bool ImportFilesFromFolder(const ImportOption&, ImportResult&) override { return false; }
    bool ImportFile(const ImportOption&, ImportResult&) override { return false; }
    bool ImportFromBuffer(const std::string&, const ImportOption&, ImportResult&) override { return false; }
    bool UpdateObjectInfo(const VellProtocolMessage::ObjectInfo&, long long&) override { return false; }
    bool ImportFromBuffers(const std::vector<std::string>&, const ImportOption&, ImportResult&, int) override
    {
        return false;
    }
    bool ExportToBuffers(const std::vector<long long>&, std::vector<std::string>*, bool, int) override { return false; }
    bool UpdateObjectInfos(const std::vector<VellProtocolMessage::ObjectInfo>&, RowIds&, int) override { return false; }
    bool DuplicateSounds(const std::vector<long long>&, const DuplicateOption&, DuplicateResult&, int) override
    {
        return false;
    }
    bool DeleteSounds(const RowIds&) override { return false; }
    bool DeleteSounds(const std::vector<long long>&, int) override { return false; }
    bool DeleteAllSoundsForType(const std::vector<DataType>&) override { return false; }
    bool UpdateMetadata(const RowIds&, std::set<int>, const Record&) override { return false; }
    bool AddTag(const RowIds&, std::vector<std::string>&) override { return false; }
    bool RemoveTag(const RowIds&, std::vector<std::string>&) override { return false; }
    bool RebuildDatabase(ImportOption&, ImportResult&) override { return false; }
    /** The row of the id; false when there is none or no database. */
    bool ReadRecord(long long rowId, Record& record) override;
    /** The row of the UUID; false when there is none or no database. */
    bool ReadRecord(const Poco::UUID& uuid, Record& record) override;
    /** Appends the rows of the set (the output is not cleared); the read's result. */
    bool ReadRecords(const RowIds& rowIds, google::protobuf::RepeatedPtrField<Record>& records) override;
    bool GetExampleRecord(const RowIds&, std::set<int>&, Record&) override { return false; }
    /** The database query; true (false, empty, without a database). */
    bool GetIdsMatchingDataTypes(const std::vector<DataType>& types, RowIds& rowIds) override;
    /** One row id per UUID in order, 0 for a UUID without a row; true (false, empty, without
        a database). */
    bool GetRowIdsForUuids(const std::vector<Poco::UUID>& uuids, std::vector<long long>& rowIds) override;
    bool GetCollectionMultiSampleList(std::vector<std::pair<Poco::UUID, std::string>>&,
                                      const std::set<std::string>&) override
    {
        return false;
    }
    int RemapAllMultiSampleReferences(const std::map<Poco::UUID, std::string>&, const std::set<std::string>&,
                                      std::string*) override
    {
        return 0;
    }
    bool GetMultiSampleRemapTable(const std::map<Poco::UUID, std::string>&, const std::set<std::string>&,
                                  std::map<Poco::UUID, Poco::UUID>*, std::string*) override
    {
        return false;
    }
    /** The database query; true (false, empty, without a database). */
    bool GetCollectionNames(const std::vector<DataType>& types, std::vector<std::string>& names) override;
    /** The distinct values of the column (among rows of the type unless it is
        DATA_TYPE_UNKNOWN); false for a column outside 0-28 or without a database. */
    bool GetUniqueStringValues(int column, std::set<std::string>& values, DataType type) override;
    /** The base body, then (outside a recall) the whole preferences file is written, changed
        or not; false when that write fails. */
    bool SetSampleCollectionPreload(const Poco::UUID& collection, bool preload) override;
    std::uint64_t GetTotalTessoraDataSizeBytes() const override { return 0; }
    bool ExportToBuffer(long long, std::string*, bool) override { return false; }
    bool GetStorageSize(const RowIds&, std::uint64_t*) override { return false; }

    // --- Storable side: the preload preferences -------------------------------------------
    /** Appends one entry per known collection, in UUID order. */
    void Store(VellProtocolMessage::SoundLibraryPreferences& preferences) const override;
    /** Sets the flags of the known collections named by the entries (entries whose UUID is
        not 16 bytes are skipped); writes no file. */
    void Recall(const VellProtocolMessage::SoundLibraryPreferences& preferences) override;

    /** "<internal root>/SoundLibrary.preferences". */
    static Poco::Path GetPreferencesFilePath();

private:
    SoundLibrary();

    // Set while Recall runs, with the thread that runs it: only the recall's own preload
    // calls skip the file write; another thread's call meanwhile still writes.
    std::atomic<bool> mIsRecallingPreferences{false};
    std::atomic<std::thread::id> mRecallingThread{};
    Poco::Path mLibraryPath;
    Poco::Path mSoundFilePath;
    Poco::Path mCollectionPath;
    Poco::Path mDatabaseFilePath;
    std::unique_ptr<SoundDatabase> mSoundDatabase;
    std::vector<ImportedSampleLibrary> mImportedSampleLibraries;
    mutable std::mutex mMutex; // the preferences recall and store
    // Serialises the preferences writes: each write takes its snapshot and replaces the file
    // before the next one starts, so the last file written holds every change made before it.
    std::mutex mPreferencesWriteMutex;
};
} // namespace Calliven
