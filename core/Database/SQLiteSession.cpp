// The shared SQLite sessions: registry by absolute path, connection set-up, statements with
// bound parameters, row-set batching and per-thread transactions.
#include "Database/SQLiteSession.h"

#include "Database/SQLiteUtil.h"

#include <Poco/Data/SQLite/Binder.h>
#include <Poco/Data/SQLite/Connector.h>
#include <Poco/Data/SQLite/Extractor.h>
#include <Poco/Data/SQLite/SQLiteException.h>
#include <Poco/Data/SQLite/Utility.h>
#include <Poco/Data/Statement.h>
#include <Poco/Exception.h>

#include <boost/thread/mutex.hpp>

#include <sqlite3.h>

#include <cerrno>
#include <iostream>
#include <limits>
#include <map>
#include <system_error>

namespace Calliven
{
namespace
{
// POCO tries a failed open again every 10 ms until the login time-out has passed. Opening
// takes no lock (statements meet other connections, through the busy time-out), so what makes
// an open fail (a read-only disk or folder, a missing folder, no permission) does not pass with
// time: one attempt, and its failure goes to the caller at once.
constexpr std::size_t kLoginTimeoutSeconds = 0;
constexpr std::size_t kBusyTimeoutSeconds = 10;

// The registry of open sessions. An entry keeps the session's address beside its weak handle,
// so that a session replaced while it was being destroyed removes only its own entry.
struct Registry
{
    struct Entry
    {
        SQLiteSession* session;
        boost::weak_ptr<SQLiteSession> handle;
    };
    boost::mutex mutex;
    std::map<std::string, Entry> instances;
    int numSessions = 0; // live sessions, new or being destroyed; the connector follows it
};

// Never destroyed: sessions held by objects that outlive static destruction still find it.
Registry& GetRegistry()
{
    static Registry* registry = new Registry;
    return *registry;
}

Poco::Data::AbstractBinding::Ptr MakeBinding(const SQLiteSession::Parameter& parameter)
{
    if (const auto* number = std::get_if<long long>(&parameter))
        return Poco::Data::Keywords::bind(*number);
    return Poco::Data::Keywords::bind(std::get<std::string>(parameter));
}
} // namespace

SQLiteSession::Handle SQLiteSession::GetInstanceForFile(const Poco::Path& path)
{
    return GetInstance(path, false);
}

SQLiteSession::Handle SQLiteSession::GetInstanceForUnsharedFile(const Poco::Path& path)
{
    return GetInstance(path, true);
}

SQLiteSession::Handle SQLiteSession::GetInstance(const Poco::Path& path, bool unshared)
{
    Registry& registry = GetRegistry();
    boost::mutex::scoped_lock lock(registry.mutex);
    Poco::Path absolute = path;
    absolute.makeAbsolute();
    const std::string key = absolute.toString();
    auto found = registry.instances.find(key);
    if (found != registry.instances.end())
    {
        if (Handle live = found->second.handle.lock())
            return live;
        // The last handle has gone but the destructor has not run yet: a new session
        // replaces the entry, and the old one's destructor leaves the new entry alone.
    }
    Handle session(new SQLiteSession(absolute, unshared));
    registry.instances[key] = Registry::Entry{session.get(), session};
    return session;
}

SQLiteSession::SQLiteSession(const Poco::Path& absolutePath, bool unshared) : mPath(absolutePath)
{
    // Runs inside GetInstanceForFile, under the registry mutex.
    if (sqlite3_threadsafe() == 0)
        throw Poco::IllegalStateException("the SQLite library is built without thread support");
    Registry& registry = GetRegistry();
    if (registry.numSessions == 0)
        Poco::Data::SQLite::Connector::registerConnector();
    try
    {
        mSession = std::make_unique<Poco::Data::Session>(Poco::Data::SQLite::Connector::KEY,
                                                         mPath.toString(), kLoginTimeoutSeconds);
        // Not SetupSessionParams: no session's lock under the registry mutex (see the header).
        if (unshared)
        {
            // Not through ApplySessionParams, which only warns when a mode is refused.
            mSession->setConnectionTimeout(kBusyTimeoutSeconds);
            ExecuteUnlocked("PRAGMA synchronous=OFF", Extraction(), {});
            ExecuteUnlocked("PRAGMA journal_mode=OFF", Extraction(), {});
        }
        else
        {
            ApplySessionParams("WAL");
        }
    }
    catch (...)
    {
        mSession.reset();
        if (registry.numSessions == 0)
            Poco::Data::SQLite::Connector::unregisterConnector();
        throw;
    }
    ++registry.numSessions;
}

SQLiteSession::~SQLiteSession()
{
    Registry& registry = GetRegistry();
    boost::mutex::scoped_lock lock(registry.mutex);
    auto found = registry.instances.find(mPath.toString());
    if (found != registry.instances.end() && found->second.session == this)
        registry.instances.erase(found);
    // A connection with statements left open would not close.
    FinalizeKeptStatements();
    mSession.reset();
    if (--registry.numSessions == 0)
        Poco::Data::SQLite::Connector::unregisterConnector();
}

void SQLiteSession::SetupSessionParams(const char* journalMode)
{
    std::lock_guard<std::recursive_mutex> lock(mUseMutex);
    ApplySessionParams(journalMode);
}

void SQLiteSession::ApplySessionParams(const char* journalMode)
{
    mSession->setConnectionTimeout(kBusyTimeoutSeconds);
    if (journalMode == nullptr)
        return;
    std::string sql;
    sql.reserve(32);
    sql = "PRAGMA journal_mode=";
    sql += journalMode;
    try
    {
        ExecuteUnlocked(sql, Extraction(), {});
    }
    catch (const Poco::Data::SQLite::SQLiteException& e)
    {
        std::cout << "Failed to set WAL journal mode: " << e.displayText() << "\n"
                  << "\tThe filesystem may not be compatible.\n"
                  << "\tSee also: https://www.sqlite.org/wal.html\n";
    }
}

bool SQLiteSession::Execute(const std::string& sql) const
{
    return Execute(sql, Extraction(), {});
}

bool SQLiteSession::Execute(const std::string& sql, const Extraction& extraction,
                            const Parameters& parameters) const
{
    std::lock_guard<std::recursive_mutex> lock(mUseMutex);
    ExecuteUnlocked(sql, extraction, parameters);
    return true;
}

void SQLiteSession::ExecuteUnlocked(const std::string& sql, const Extraction& extraction,
                                    const Parameters& parameters) const
{
    Poco::Data::Statement statement(*mSession);
    statement << sql;
    for (const Parameter& parameter : parameters)
        statement.addBind(MakeBinding(parameter));
    if (!extraction.isNull())
        statement.addExtract(extraction);
    statement.execute();
}

bool SQLiteSession::ExecuteKept(const std::string& sql) const
{
    std::lock_guard<std::recursive_mutex> lock(mUseMutex);
    RunKeptStatement(GetKeptStatement(sql));
    return true;
}

bool SQLiteSession::ExecuteKept(const std::string& sql, const Parameters& parameters) const
{
    std::lock_guard<std::recursive_mutex> lock(mUseMutex);
    sqlite3_stmt* statement = GetKeptStatement(sql);
    const UnbindAtEnd unbind{statement};
    BindParameters(statement, parameters);
    RunKeptStatement(statement);
    return true;
}

long long SQLiteSession::GetLastInsertRowId() const
{
    std::lock_guard<std::recursive_mutex> lock(mUseMutex);
    return static_cast<long long>(sqlite3_last_insert_rowid(Poco::Data::SQLite::Utility::dbHandle(*mSession)));
}

bool SQLiteSession::CheckpointPassive() const noexcept
{
    try
    {
        std::lock_guard<std::recursive_mutex> lock(mUseMutex);
        return sqlite3_wal_checkpoint_v2(Poco::Data::SQLite::Utility::dbHandle(*mSession), nullptr,
                                         SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) == SQLITE_OK;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

SQLiteSession::KeptStatement SQLiteSession::KeepStatement(const std::string& sql) const
{
    std::lock_guard<std::recursive_mutex> lock(mUseMutex);
    return GetKeptStatement(sql);
}

sqlite3_stmt* SQLiteSession::GetKeptStatement(const std::string& sql) const
{
    auto found = mKeptStatements.find(sql);
    if (found != mKeptStatements.end())
        return found->second;
    sqlite3* database = Poco::Data::SQLite::Utility::dbHandle(*mSession);
    sqlite3_stmt* statement = nullptr;
    const int result = sqlite3_prepare_v3(database, sql.c_str(), static_cast<int>(sql.size()),
                                          SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    if (result != SQLITE_OK || statement == nullptr)
    {
        sqlite3_finalize(statement);
        Poco::Data::SQLite::Utility::throwException(database, result != SQLITE_OK ? result : SQLITE_MISUSE,
                                                    "in statement: " + sql);
    }
    mKeptStatements.emplace(sql, statement);
    return statement;
}

SQLiteSession::UnbindAtEnd::~UnbindAtEnd()
{
    sqlite3_clear_bindings(statement);
}

SQLiteSession::StatementBinder::StatementBinder(sqlite3_stmt* statement) : mStatement(statement)
{
    mTexts.reserve(static_cast<size_t>(sqlite3_bind_parameter_count(statement)));
}

// As POCO's binder: a NULL is bound unchecked, a refused value raises the connection's error.
void SQLiteSession::StatementBinder::BindNull(int position) const
{
    sqlite3_bind_null(mStatement, position);
}

void SQLiteSession::StatementBinder::BindInteger(int position, long long value) const
{
    const int result = sqlite3_bind_int64(mStatement, position, static_cast<sqlite3_int64>(value));
    if (result != SQLITE_OK)
        Poco::Data::SQLite::Utility::throwException(sqlite3_db_handle(mStatement), result);
}

void SQLiteSession::StatementBinder::BindText(int position, const std::string& text) const
{
    const int result =
        sqlite3_bind_text(mStatement, position, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    if (result != SQLITE_OK)
        Poco::Data::SQLite::Utility::throwException(sqlite3_db_handle(mStatement), result);
}

void SQLiteSession::StatementBinder::BindOwnText(int position, std::string text)
{
    if (mTexts.size() == mTexts.capacity())
    {
        // More texts than "?" (a position bound twice): a copy for SQLite keeps the others in place.
        const int result = sqlite3_bind_text(mStatement, position, text.data(), static_cast<int>(text.size()),
                                             SQLITE_TRANSIENT);
        if (result != SQLITE_OK)
            Poco::Data::SQLite::Utility::throwException(sqlite3_db_handle(mStatement), result);
        return;
    }
    mTexts.push_back(std::move(text));
    BindText(position, mTexts.back());
}

Poco::Data::AbstractBinder::Ptr SQLiteSession::MakeBinder(sqlite3_stmt* statement)
{
    return new Poco::Data::SQLite::Binder(statement);
}

void SQLiteSession::BindParameters(sqlite3_stmt* statement, const Parameters& parameters) const
{
    int index = 1;
    for (const Parameter& parameter : parameters)
    {
        int result = SQLITE_OK;
        if (const long long* number = std::get_if<long long>(&parameter))
        {
            result = sqlite3_bind_int64(statement, index, static_cast<sqlite3_int64>(*number));
        }
        else
        {
            const std::string& text = std::get<std::string>(parameter);
            result = sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        }
        if (result != SQLITE_OK)
            Poco::Data::SQLite::Utility::throwException(Poco::Data::SQLite::Utility::dbHandle(*mSession), result);
        ++index;
    }
}

Poco::Data::AbstractExtractor::Ptr SQLiteSession::MakeExtractor(sqlite3_stmt* statement)
{
    return new Poco::Data::SQLite::Extractor(statement);
}

void SQLiteSession::RunKeptStatement(sqlite3_stmt* statement, const std::function<void()>& onRow) const
{
    int result = SQLITE_ROW;
    try
    {
        while ((result = sqlite3_step(statement)) == SQLITE_ROW)
            if (onRow)
                onRow();
    }
    catch (...)
    {
        sqlite3_reset(statement);
        throw;
    }
    if (result != SQLITE_DONE)
    {
        // The exception takes the connection's error text, which the reset would not keep.
        try
        {
            Poco::Data::SQLite::Utility::throwException(Poco::Data::SQLite::Utility::dbHandle(*mSession), result);
        }
        catch (...)
        {
            sqlite3_reset(statement);
            throw;
        }
    }
    sqlite3_reset(statement);
}

void SQLiteSession::FinalizeKeptStatements()
{
    for (auto& [sql, statement] : mKeptStatements)
        sqlite3_finalize(statement);
    mKeptStatements.clear();
}

bool SQLiteSession::Execute(const std::string& sql, const Poco::Data::AbstractBinding::Ptr& binding) const
{
    std::lock_guard<std::recursive_mutex> lock(mUseMutex);
    Poco::Data::Statement statement(*mSession);
    statement << sql;
    statement.addBind(binding);
    statement.execute();
    return true;
}

bool SQLiteSession::ExecuteInto(const std::string& sql, SparseSet<long long>& out,
                                const Parameters& parameters) const
{
    std::vector<long long> ids;
    ExecuteInto(sql, ids, parameters);
    out.Clear();
    for (long long id : ids)
    {
        CheckRowId(id);
        out.AddSortedValue(id);
    }
    return true;
}

void SQLiteSession::CheckRowId(long long id)
{
    if (id == std::numeric_limits<long long>::max())
        throw Poco::RangeException("row id " + std::to_string(id) + " is out of range");
}

bool SQLiteSession::ExecuteForRows(const std::string& sql, const Extraction& extraction,
                                   const SparseSet<long long>& rows, int rangeThreshold,
                                   int listBatchSize, const Parameters& parameters) const
{
    if (rows.IsEmpty())
        return false;
    std::lock_guard<std::recursive_mutex> lock(mUseMutex);
    std::vector<long long> pending;
    for (int i = 0; i < rows.GetNumRanges(); ++i)
    {
        const Range<long long> run = rows.GetRange(i);
        const long long begin = run.GetStart();
        const long long end = run.GetEnd() < begin ? begin : run.GetEnd();
        // Unsigned: the length of a run over most of the 64-bit range does not overflow.
        const unsigned long long length = static_cast<unsigned long long>(end) - static_cast<unsigned long long>(begin);
        if (rangeThreshold <= 0 || length >= static_cast<unsigned long long>(rangeThreshold))
        {
            ExecuteForRows(sql, extraction, Range<long long>(begin, end), parameters);
            continue;
        }
        // A short run: fewer than rangeThreshold ids, so the list stays bounded.
        for (long long id = begin; id < end; ++id)
            pending.push_back(id);
        if (pending.size() >= static_cast<size_t>(listBatchSize > 0 ? listBatchSize : 1))
        {
            ExecuteForRows(sql, extraction, pending, parameters);
            pending.clear();
        }
    }
    if (!pending.empty())
        ExecuteForRows(sql, extraction, pending, parameters);
    return true;
}

bool SQLiteSession::ExecuteForRows(const std::string& sql, const Extraction& extraction,
                                   const std::vector<long long>& ids, const Parameters& parameters) const
{
    std::string statement;
    statement.reserve(sql.size() + 64 + ids.size() * 8);
    statement = sql;
    statement += " WHERE rowid IN (";
    SQLiteUtil::AppendLiteralList(ids.begin(), ids.end(), statement);
    statement += ")";
    return Execute(statement, extraction, parameters);
}

bool SQLiteSession::ExecuteForRows(const std::string& sql, const Extraction& extraction,
                                   const Range<long long>& run, const Parameters& parameters) const
{
    std::string statement;
    statement.reserve(sql.size() + 32);
    statement = sql;
    statement += " WHERE rowid BETWEEN ";
    SQLiteUtil::AppendDecimal(statement, run.GetStart());
    statement += " AND ";
    SQLiteUtil::AppendDecimal(statement, run.GetEnd() - 1);
    return Execute(statement, extraction, parameters);
}

void SQLiteSession::BeginTransaction()
{
    mUseMutex.lock();
    try
    {
        // A deferred BEGIN would take the write lock only at the first write; when another
        // connection holds it then, SQLite answers BUSY without calling the busy handler.
        ExecuteUnlocked("BEGIN IMMEDIATE", Extraction(), {});
    }
    catch (...)
    {
        mUseMutex.unlock();
        throw;
    }
    mTransactionThread = std::this_thread::get_id();
}

void SQLiteSession::EndTransaction(bool commit)
{
    // Waits while another thread's transaction is open; then that one has ended and the
    // check below refuses the call.
    std::lock_guard<std::recursive_mutex> lock(mUseMutex);
    if (mTransactionThread != std::this_thread::get_id())
        throw Poco::InvalidAccessException("no transaction of this thread is open on " + mPath.toString());
    // SQLite keeps a transaction whose commit failed open; nothing of it may stay.
    const auto rollBackAfterFailedCommit = [&] {
        if (!commit)
            return;
        try
        {
            mSession->rollback();
        }
        catch (...)
        {
        }
    };
    std::exception_ptr failure;
    // SQLite says only "disk I/O error" when a commit's write or flush fails; the system's
    // error behind it (a database or its journal made immutable, a disk gone) is what tells
    // why. SQLite does not keep it for a commit (sqlite3_system_errno stays 0), so it is the
    // errno the failing call left, cleared first so that an older one is never taken for it.
    errno = 0;
    try
    {
        if (commit)
            mSession->commit();
        else
            mSession->rollback();
    }
    catch (const Poco::Data::SQLite::IOErrorException& error)
    {
        // Before the rollback, which may replace it; only a cause a write or a flush gives
        // (a look-up on the way may have left another).
        const int systemError = errno;
        const bool writeCause = systemError == EPERM || systemError == EROFS || systemError == ENOSPC ||
                                systemError == EDQUOT || systemError == EIO || systemError == EFBIG ||
                                systemError == ENODEV || systemError == ENXIO;
        failure = writeCause ? std::make_exception_ptr(
                                   std::system_error(systemError, std::generic_category(), error.displayText()))
                             : std::current_exception();
        rollBackAfterFailedCommit();
    }
    catch (...)
    {
        failure = std::current_exception();
        rollBackAfterFailedCommit();
    }
    mTransactionThread = std::thread::id();
    mUseMutex.unlock(); // the hold taken by BeginTransaction
    if (failure)
        std::rethrow_exception(failure);
}

bool SQLiteSession::IsInTransaction() const
{
    return mTransactionThread == std::this_thread::get_id();
}

} // namespace Calliven
