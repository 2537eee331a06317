// Calliven::SoundLibraryBase: the interface through which the rest of the system reaches the
// sound library (views, imports, exports, edits, deletion, duplication, queries, sample
// collection preload, remapping), with what every implementation shares: the listener list,
// the table of known sample collections with their preload flags, the mapping from storage
// payload type names to data types, and the plain records of imports and duplicates.
// SoundLibrary is the one implementation.
#pragma once

#include "Database/SoundDatabaseRecord.pb.h"
#include "Database/SoundDatabaseSearchCondition.pb.h"
#include "Database/SoundDatabaseSortCondition.pb.h"
#include "Storage/ObjectInfo.pb.h"
#include "Util/ListenerList.h"
#include "Util/SparseSet.h"

#include <Poco/Path.h>
#include <Poco/UUID.h>

#include <google/protobuf/repeated_field.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Calliven
{
class Context;
class ProgressItem;
class SoundDatabaseViewBase;

class SoundLibraryBase
{
public:
    using Record = VellProtocolMessage::SoundDatabase::Record;
    using DataType = VellProtocolMessage::SoundDatabase::DataType;
    using RowIds = SparseSet<long long>;

    /** One known sample collection. */
    struct SampleCollectionInfo
    {
        std::string name;
        std::string vendor_name;
        std::uint64_t storage_size_bytes = 0;
        std::uint64_t ram_size_bytes = 0;
        bool preload = false;
    };

    /** What an import is asked to do. */
    struct ImportOption
    {
        Poco::Path path;
        std::string sound_list_name_to_create;
        Context* context = nullptr;             // its lock guards the import's progress items
        // Without a context: makes the engine context at the first sample bank the call
        // opens (its bank manager opens and then keeps the bank), for a caller that shows no
        // progress and rarely meets a bank; the call shows no progress either. May be empty.
        std::function<Context*()> make_bank_context;
        ProgressItem* progress_item = nullptr;  // advanced by kibibytes of file copies; may be null
        bool make_unique = false;
        bool ignore_rating = false;
        bool preload_imported_banks = false;
        bool dry_run = false;
        bool allow_internal_path = false;
        bool move_files = false;
    };

    /** One UUID met in an import. */
    struct ImportedRecord
    {
        ImportedRecord(const Poco::UUID& uuid, long long rowId, const std::string& name, const std::string& firstFile,
                       bool difference, bool alreadyExisted);
        ImportedRecord(const ImportedRecord&) = default;
        ImportedRecord& operator=(const ImportedRecord&) = default;
        // Moves cannot fail (Poco::UUID's copy only copies its fields): a growing list of
        // thousands of entries moves them instead of copying each one's file names.
        ImportedRecord(ImportedRecord&& other) noexcept;
        ImportedRecord& operator=(ImportedRecord&& other) noexcept;

        Poco::UUID uuid;
        long long row_id = 0;
        std::vector<std::string> file;
        std::vector<bool> file_difference;
        std::string name;
        bool has_variation = false;
        bool is_updated = false;
        bool already_existed = false;
    };

    /** Why an import call failed, by what the user can do about it. */
    enum class ImportFailure
    {
        None,            ///< the call succeeded (or failed without a known cause)
        RefusedPath,     ///< the path may not be imported (inside the library, a NUL)
        UnreadablePath,  ///< the path cannot be read (missing, no permission)
        DatabaseBusy,    ///< another writer held the database past the busy time-out
        DatabaseDamaged, ///< the database file is damaged
        NoSpace,         ///< the disk holding the library or its database is full
        ReadOnly,        ///< the library or its database cannot be written
        DatabaseError,   ///< any other error of the database (no database open, a newer table)
        WriteFailed,     ///< the placed files could not be flushed or put in place
        LibraryInUse,    ///< the call needs the library alone, and another program has it open
        RefusedFile,     ///< the one file to import is no sound file the library takes
    };

    /** What an import reports; counts of several calls on one result add up. */
    struct ImportResult
    {
        std::int32_t num_files_imported = 0;
        std::int32_t num_records_imported = 0;
        std::int32_t num_records_updated = 0;
        std::int32_t num_object_infos_updated = 0;
        std::int32_t num_pcm_bank_files_imported = 0;
        std::vector<std::string> skipped_file;
        // Why each skipped file was not taken (the cause alone), at the same index as
        // skipped_file.
        std::vector<std::string> skipped_cause;
        std::vector<ImportedRecord> imported_record;
        // A move's files reached through a link (a folder outside the chosen tree, or a link
        // put in the tree's place while it was walked): copied and left where they are, since
        // the move may only take files that lie in that tree.
        std::vector<std::string> copied_not_moved_file;
        // A move's files placed in the library whose source could not be removed afterwards
        // (a folder without write permission, an immutable file): the import stays, and each
        // source stays where it is, named as the skipped files are, with the cause and its
        // full path in kept_source_cause at the same index.
        std::vector<std::string> kept_source_file;
        std::vector<std::string> kept_source_cause;
        // The first failure of a call that returned false, with its cause and the path or file
        // it concerns in failure_text.
        ImportFailure failure = ImportFailure::None;
        std::string failure_text;
        // A rebuild that found the database damaged: where the damaged file was moved.
        std::string damaged_database_moved_to;
        // The call committed its rows, but a file could not be put in place after the commit
        // (failure_text says which and why): the call stays, and the library places the file
        // at its next start from its journal.
        bool files_pending = false;
        // A dry-run rebuild found files a call left below the library (staged, or set aside by
        // a deletion) that the rebuild's recovery would settle: one interrupted, or one still
        // running in another program that has the library open (a call of this process is
        // never mid-way during the look). A rebuild, or a start with the library alone,
        // settles them before it counts: the dry run's counts are those of the files before
        // that.
        bool interrupted_call_pending = false;
    };

    struct DuplicateOption
    {
        Context* context = nullptr;
        bool should_rename = false;
        bool should_clear_write_protect = false;
    };

    struct DuplicateResult
    {
        std::vector<long long> result_id;
        std::vector<long long> failed_id;
        std::vector<Poco::UUID> result_uuid;
    };

    /** An observer of the library. Callbacks run on the thread that made the change, with no
        lock of the library held; each does nothing unless overridden. A listener still
        registered when the library goes hears SoundLibraryDeleted and must then drop its
        pointer. Destroying a listener takes it out of the library's list when a library
        exists (it never creates one), waiting for a notice running on another thread; a
        listener whose callbacks use its own members leaves in its own destructor
        (SoundLibrary::RemoveListenerIfExists) before they go. */
    class Listener
    {
    public:
        virtual ~Listener();
        virtual void SoundLibrarySampleCollectionAdded(SoundLibraryBase*, const std::map<Poco::UUID, std::string>&) {}
        virtual void SoundLibrarySampleCollectionRemoved(SoundLibraryBase*, const std::map<Poco::UUID, std::string>&) {}
        virtual void SoundLibrarySampleCollectionPreloadChanged(SoundLibraryBase*, const Poco::UUID&, bool) {}
        virtual void SoundLibrarySoundAdded(SoundLibraryBase*, const RowIds&) {}
        virtual void SoundLibrarySoundRemoved(SoundLibraryBase*, const RowIds&) {}
        virtual void SoundLibrarySoundChanged(SoundLibraryBase*, const RowIds&) {}
        virtual void SoundLibraryDeleted(SoundLibraryBase*) {}
        virtual void SoundLibraryRefreshObjectInPool(SoundLibraryBase*, long long, bool) {}
    };

    /** Sends SoundLibraryDeleted to every listener still registered. */
    virtual ~SoundLibraryBase();

    SoundLibraryBase(const SoundLibraryBase&) = delete;
    SoundLibraryBase& operator=(const SoundLibraryBase&) = delete;

    // --- Operations, in slot order. The trailing ints are not used. ---------------------
    /** A new view of the whole table, owned by the caller (null when none can be made). */
    virtual SoundDatabaseViewBase* CreateView() = 0;
    virtual SoundDatabaseViewBase* CreateView(const google::protobuf::RepeatedField<int>& readColumns,
                                              const VellProtocolMessage::SoundDatabase::SortCondition& sort,
                                              const VellProtocolMessage::SoundDatabase::SearchCondition& search) = 0;
    virtual bool ImportFilesFromFolder(const ImportOption& option, ImportResult& result) = 0;
    virtual bool ImportFile(const ImportOption& option, ImportResult& result) = 0;
    virtual bool ImportFromBuffer(const std::string& buffer, const ImportOption& option, ImportResult& result) = 0;
    virtual bool UpdateObjectInfo(const VellProtocolMessage::ObjectInfo& info, long long& rowId) = 0;
    virtual bool ImportFromBuffers(const std::vector<std::string>& buffers, const ImportOption& option,
                                   ImportResult& result, int) = 0;
    virtual bool ExportToBuffers(const std::vector<long long>& rowIds, std::vector<std::string>* buffers,
                                 bool excludeRating, int) = 0;
    virtual bool UpdateObjectInfos(const std::vector<VellProtocolMessage::ObjectInfo>& infos, RowIds& updated, int) = 0;
    virtual bool DuplicateSounds(const std::vector<long long>& rowIds, const DuplicateOption& option,
                                 DuplicateResult& result, int) = 0;
    virtual bool DeleteSounds(const RowIds& rowIds) = 0;
    virtual bool DeleteSounds(const std::vector<long long>& rowIds, int) = 0;
    virtual bool DeleteAllSoundsForType(const std::vector<DataType>& types) = 0;
    virtual bool UpdateMetadata(const RowIds& rowIds, std::set<int> columns, const Record& example) = 0;
    virtual bool AddTag(const RowIds& rowIds, std::vector<std::string>& tags) = 0;
    virtual bool RemoveTag(const RowIds& rowIds, std::vector<std::string>& tags) = 0;
    virtual bool RebuildDatabase(ImportOption& option, ImportResult& result) = 0;
    virtual bool ReadRecord(long long rowId, Record& record) = 0;
    virtual bool ReadRecord(const Poco::UUID& uuid, Record& record) = 0;
    virtual bool ReadRecords(const RowIds& rowIds, google::protobuf::RepeatedPtrField<Record>& records) = 0;
    virtual bool GetExampleRecord(const RowIds& rowIds, std::set<int>& columns, Record& example) = 0;
    virtual bool GetIdsMatchingDataTypes(const std::vector<DataType>& types, RowIds& rowIds) = 0;
    virtual bool GetRowIdsForUuids(const std::vector<Poco::UUID>& uuids, std::vector<long long>& rowIds) = 0;
    virtual bool GetCollectionMultiSampleList(std::vector<std::pair<Poco::UUID, std::string>>& list,
                                              const std::set<std::string>& bankNames) = 0;
    /** The number of references changed. */
    virtual int RemapAllMultiSampleReferences(const std::map<Poco::UUID, std::string>& multiSamples,
                                              const std::set<std::string>& bankNames, std::string* log) = 0;
    virtual bool GetMultiSampleRemapTable(const std::map<Poco::UUID, std::string>& multiSamples,
                                          const std::set<std::string>& bankNames,
                                          std::map<Poco::UUID, Poco::UUID>* table, std::string* log) = 0;
    virtual bool GetCollectionNames(const std::vector<DataType>& types, std::vector<std::string>& names) = 0;
    virtual bool GetUniqueStringValues(int column, std::set<std::string>& values, DataType type) = 0;
    /** Base body: a collection with an entry takes the flag, and listeners hear of a change
        (SoundLibrarySampleCollectionPreloadChanged). True. Any thread. */
    virtual bool SetSampleCollectionPreload(const Poco::UUID& collection, bool preload);
    virtual std::uint64_t GetTotalTessoraDataSizeBytes() const = 0;
    virtual bool ExportToBuffer(long long rowId, std::string* buffer, bool excludeRating) = 0;
    virtual bool GetStorageSize(const RowIds& rowIds, std::uint64_t* totalBytes) = 0;

    // --- Shared members ---------------------------------------------------------------------
    /** The collection's preload flag; false without an entry. Any thread. */
    bool GetSampleCollectionPreload(const Poco::UUID& collection) const;

    /** Enters or replaces the entry of a known sample collection (the collection import
        registers them). Sends nothing. Any thread. */
    void SetSampleCollectionInfo(const Poco::UUID& collection, const SampleCollectionInfo& info);
    /** A copy of the table of known collections, in UUID order. Any thread. */
    std::map<Poco::UUID, SampleCollectionInfo> GetSampleCollectionInfo() const;

    /** The data type of a storage payload type name (exact, case-sensitive); DATA_TYPE_UNKNOWN
        for any other name, the empty one included. */
    static DataType GetDatabaseTypeForStoragePayloadType(const std::string& name);

    /** Listeners join and leave through the list's own operations; Add ignores a listener
        already present. */
    ListenerList<Listener> mListeners;

protected:
    SoundLibraryBase() = default;

    /** Guards mSampleCollectionInfo (imports, preload requests and Store run on several
        threads). Never held while listeners are called. */
    mutable std::mutex mSampleCollectionMutex;
    std::map<Poco::UUID, SampleCollectionInfo> mSampleCollectionInfo;
};
} // namespace Calliven
