// The steps of DatabaseObject<T> that do not depend on its base class: the context lock, the
// time stamp of a write, new UUIDs, row lookups by UUID, the collection entry a maker UUID
// names, and the scope in which a row and its file are written together.
#pragma once

#include "Database/SQLiteDatabase.h"
#include "Util/FileUtil.h"

#include <Poco/UUID.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace Calliven
{
class Context;
class SharedRecursiveMutex;
class SoundDatabase;

namespace DatabaseObjectSupport
{
/** The locks around a database object's write and its copied-from notices: the session of
    the library's database (when there is one), then the context's shared recursive lock
    (none without a context). The library holds its session through an import and takes the
    import context's lock inside it (progress items, refresh notices), and object listeners
    may read rows: in this order neither side waits for the other in a circle. */
class ContextLock
{
public:
    explicit ContextLock(Context* context);
    ~ContextLock();
    ContextLock(const ContextLock&) = delete;
    ContextLock& operator=(const ContextLock&) = delete;

    /** Releases both before the end of the scope: the context's lock, then the session. */
    void Unlock();

private:
    std::unique_lock<std::recursive_mutex> mSession;
    std::unique_lock<SharedRecursiveMutex> mContext;
};

/** The time stamp of a write: whole seconds since 1970-01-01 UTC when the product stamps
    database records for this context, else 0 (also without a product). */
std::uint64_t GetWriteTimestamp(Context* context);

/** A new UUID (time-based, or random where no network adapter address is known). */
Poco::UUID CreateUuid();

/** The id of the row whose UUID column holds the UUID; 0 for none, for the null UUID and
    when the library has no database. */
long long GetRowIdForUuid(const Poco::UUID& uuid);

/** For a maker UUID: the UUID of the collection file it is an entry of (bytes 12-15 set to
    FF) and the entry number (bytes 12-15, little-endian). False for any other UUID and for
    entry numbers beyond the int range. */
bool GetCollectionEntry(const Poco::UUID& uuid, Poco::UUID& collection, int& entry);

/** The file of a write held under its temporary name until the row change is about to be
    kept. Unless the calling thread already defers its file replacements (its owner then places
    the files), the write's file replacement waits: Place() flushes it and puts it at its place
    (false, with every file as it was, when that fails); Finish(keep) keeps it or brings the
    previous file back (also when the scope ends unfinished). */
class FilePlacement
{
public:
    FilePlacement();
    ~FilePlacement();
    FilePlacement(const FilePlacement&) = delete;
    FilePlacement& operator=(const FilePlacement&) = delete;

    bool Place();
    void Finish(bool keep);
    /** Whether this placement holds the file's deferral (no owner above it places the file). */
    bool OwnsDeferral() const { return mDeferred.has_value(); }

private:
    std::optional<FileUtil::ScopedDeferredFlush> mDeferred;
};

/** A row change and the file that goes with it, kept or taken back together: a transaction
    of the calling thread, or a savepoint inside the one it already holds. Taken back unless
    Commit() succeeded. The constructor raises POCO's SQLite exception when it cannot begin. */
class RowWriteScope
{
public:
    explicit RowWriteScope(SQLiteDatabase& database);
    ~RowWriteScope();
    RowWriteScope(const RowWriteScope&) = delete;
    RowWriteScope& operator=(const RowWriteScope&) = delete;

    /** Keeps the change; false when the commit failed (the change is then gone). */
    bool Commit();
    /** Keeps the change with the file of placement. A transaction of its own that writes the
        library's table commits with the file staged, flushed and journalled, and puts it in
        place after the commit (SoundLibrary::CommitWithStagedFiles): a process killed at any
        point leaves row and file agreeing after the next start. Otherwise the file is placed
        first and taken back when the change cannot be kept. False when the change is gone.
        The caller holds the library's session (ContextLock) until this returns, so no
        recovery or dry-run look meets the staged file between a refused commit and its
        removal. */
    bool CommitWithFile(FilePlacement& placement);

private:
    SQLiteDatabase& mDatabase;
    std::unique_ptr<SQLiteDatabase::ScopedTransaction> mTransaction;
    bool mEnded = false;
};
} // namespace DatabaseObjectSupport
} // namespace Calliven
