// The steps of DatabaseObject<T> shared by every base class.

#include "Database/DatabaseObjectSupport.h"

#include "Database/SoundLibrary.h"
#include "Engine/Context.h"
#include "File/FileSystem.h"
#include "ProductBase/ProductBase.h"
#include "Util/UuidUtil.h"

#include <Poco/Timestamp.h>
#include <Poco/UUIDGenerator.h>

#include <climits>

namespace Calliven
{
namespace DatabaseObjectSupport
{
namespace
{
// The three statements share one name. SQLite applies RELEASE and ROLLBACK TO to the newest
// savepoint of that name, so scopes nested in one transaction each end their own.
const char* const kDatabaseObjectSavepoint = "SAVEPOINT DatabaseObjectWrite";
const char* const kDatabaseObjectRelease = "RELEASE DatabaseObjectWrite";
const char* const kDatabaseObjectRollback = "ROLLBACK TO DatabaseObjectWrite";
} // namespace

ContextLock::ContextLock(Context* context)
{
    SoundLibrary* library = SoundLibrary::GetInstanceIfExists();
    if (library != nullptr && library->HasDatabase())
        mSession = library->GetSoundDatabase().GetSession().Lock();
    if (context != nullptr)
        mContext = std::unique_lock<SharedRecursiveMutex>(context->GetLock());
}

ContextLock::~ContextLock() = default;

// The owns_lock tests allow a second call, or a call when no library or context supplied a lock:
// unlock() throws on a unique_lock that owns nothing. The destructor then finds nothing left to
// release.
void ContextLock::Unlock()
{
    if (mContext.owns_lock())
        mContext.unlock();
    if (mSession.owns_lock())
        mSession.unlock();
}

std::uint64_t GetWriteTimestamp(Context* context)
{
    ProductBase* product = ProductBase::sInstance;
    if (product == nullptr || !product->ShouldTimeStampDatabaseRecords(context))
        return 0;
    // Integer division drops the part of a second: 1,999,999 microseconds give 1.
    return static_cast<std::uint64_t>(Poco::Timestamp().epochMicroseconds() / 1000000);
}

Poco::UUID CreateUuid()
{
    return Poco::UUIDGenerator::defaultGenerator().createOne();
}

long long GetRowIdForUuid(const Poco::UUID& uuid)
{
    if (uuid.isNull())
        return 0;
    SoundLibrary* library = SoundLibrary::GetInstance();
    if (library == nullptr || !library->HasDatabase())
        return 0;
    long long rowId = 0;
    library->GetSoundDatabase().GetSingleFieldWithKey(VellProtocolMessage::SoundDatabase::COLUMN_UUID,
                                                      SQLiteUtil::UUIDToFieldString(uuid),
                                                      VellProtocolMessage::SoundDatabase::COLUMN_ID, rowId);
    return rowId;
}

bool GetCollectionEntry(const Poco::UUID& uuid, Poco::UUID& collection, int& entry)
{
    if (!UuidUtil::IsVellUuid(uuid))
        return false;
    std::string bytes;
    UuidUtil::CopyToBytes(uuid, bytes);
    std::uint32_t number = 0;
    // Byte 15 is the highest, so the loop runs downwards: with 05 01 00 00 in bytes 12 to 15,
    // number goes 0, 0, 1, 0x105, which is entry 261.
    for (int i = 15; i >= 12; --i)
        number = (number << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    // Tested before either output is written, so a refused UUID leaves collection and entry
    // untouched. The collection's own UUID, with FF in these four bytes, reads as 4294967295 and
    // is refused here too.
    if (number > static_cast<std::uint32_t>(INT_MAX))
        return false;
    for (std::size_t i = 12; i < 16; ++i)
        bytes[i] = static_cast<char>(0xFF);
    UuidUtil::CopyFromBytes(bytes, collection);
    entry = static_cast<int>(number);
    return true;
}

FilePlacement::FilePlacement()
{
    if (!FileUtil::IsFlushDeferred())
        mDeferred.emplace();
}

FilePlacement::~FilePlacement() = default;

bool FilePlacement::Place()
{
    // Without a deferral of its own there is nothing to place, and true lets the row change go
    // ahead.
    if (!mDeferred)
        return true;
    FileSystem& fileSystem = *FileSystem::GetInstance();
    // The second call to Synchronize covers the renames, which come after the first. A failing
    // step skips the ones behind it.
    return fileSystem.Synchronize() && FileUtil::CommitPendingRenames() && fileSystem.Synchronize();
}

void FilePlacement::Finish(bool keep)
{
    if (mDeferred)
        FileUtil::FinishPendingRenames(keep);
}

RowWriteScope::RowWriteScope(SQLiteDatabase& database) : mDatabase(database)
{
    // SQLite refuses BEGIN inside an open transaction, so there a savepoint marks where this
    // change starts.
    if (database.GetSession().IsInTransaction())
        database.GetSession().Execute(kDatabaseObjectSavepoint);
    else
        mTransaction = std::make_unique<SQLiteDatabase::ScopedTransaction>(&database);
}

RowWriteScope::~RowWriteScope()
{
    if (mEnded)
        return;
    try
    {
        if (mTransaction)
        {
            mTransaction->End(); // not marked for commit: rolled back
        }
        else
        {
            // ROLLBACK TO undoes the changes but leaves the savepoint on the stack; RELEASE then
            // removes it.
            mDatabase.GetSession().Execute(kDatabaseObjectRollback);
            mDatabase.GetSession().Execute(kDatabaseObjectRelease);
        }
    }
    catch (const std::exception&)
    {
    }
}

bool RowWriteScope::Commit()
{
    mEnded = true;
    if (!mTransaction)
    {
        // The released change becomes part of the outer transaction, so true is not yet final: a
        // rollback out there still undoes it.
        mDatabase.GetSession().Execute(kDatabaseObjectRelease);
        return true;
    }
    mTransaction->mCommit = true;
    return mTransaction->End();
}
bool RowWriteScope::CommitWithFile(FilePlacement& placement)
{
    SoundLibrary* library = SoundLibrary::GetInstanceIfExists();
    if (mTransaction && placement.OwnsDeferral() && library != nullptr && library->HasDatabase() &&
        &library->GetSoundDatabase() == &mDatabase)
    {
        mEnded = true;
        // The write holds the session (its ContextLock) until the staged file is in place or
        // gone: a recovery, or a dry run's look for what interrupted calls left, never meets
        // it in between.
        bool placed = false;
        const bool committed = library->CommitWithStagedFiles(*mTransaction, true, placed);
        if (!committed && SoundLibrary::sCallStepHook != nullptr)
            SoundLibrary::sCallStepHook(SoundLibrary::CallStep::CommitRefused);
        placement.Finish(committed);
        return committed;
    }
    // When Place() fails, Commit() is not called and the destructor takes the row change back.
    // When Commit() fails, Finish(false) brings the previous file back.
    const bool kept = placement.Place() && Commit();
    placement.Finish(kept);
    return kept;
}
} // namespace DatabaseObjectSupport
} // namespace Calliven
