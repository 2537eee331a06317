// Calliven::SQLiteSession: the one shared connection to one SQLite database file. Every table
// of a file holds a handle to its session (registry keyed by the absolute path); statements
// are built per call, run at once, and take their outside values as bound parameters, except
// the few a bulk call runs once per row, which the session prepares once and keeps (the
// ...Kept operations).
//
// Threads: any thread may use a session. A per-session lock is held for each statement (and
// each row-set operation), and by a transaction from BeginTransaction to EndTransaction, so one
// thread's statements never join or get rolled back with another thread's transaction; a
// second thread's transaction waits for the first to end. Lock() holds it across several
// statements (a write and its row id). Another process's lock is waited for up to the busy
// time-out (10 s), after which the statement fails with POCO's SQLite exception.
//
// Lock order: a session's lock, then the registry of sessions (opening a file or releasing a
// session's last handle while holding another session), never the other way round.
#pragma once

#include "Util/Range.h"
#include "Util/SparseSet.h"

#include <Poco/Data/Binding.h>
#include <Poco/Data/Extraction.h>
#include <Poco/Data/Session.h>
#include <Poco/Data/TypeHandler.h>
#include <Poco/Path.h>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3_stmt;

namespace Poco
{
namespace Data
{
// Row ids are long long; POCO's binder and extractor know them as Poco::Int64 (long here).
template <>
class TypeHandler<long long> : public AbstractTypeHandler
{
public:
    static std::size_t size() { return 1u; }
    static void bind(std::size_t pos, const long long& obj, AbstractBinder::Ptr binder,
                     AbstractBinder::Direction dir)
    {
        const Poco::Int64 value = obj;
        binder->bind(pos, value, dir);
    }
    static void extract(std::size_t pos, long long& obj, const long long& defVal,
                        AbstractExtractor::Ptr extractor)
    {
        Poco::Int64 value = 0;
        obj = extractor->extract(pos, value) ? value : defVal;
    }
    static void prepare(std::size_t pos, const long long& obj, AbstractPreparator::Ptr preparator)
    {
        const Poco::Int64 value = obj;
        preparator->prepare(pos, value);
    }
};
} // namespace Data
} // namespace Poco

namespace Calliven
{
class SQLiteSession
{
public:
    using Handle = boost::shared_ptr<SQLiteSession>;
    using Extraction = Poco::Data::AbstractExtraction::Ptr;
    // A value bound to one "?" of a statement, in order.
    using Parameter = std::variant<long long, std::string>;
    using Parameters = std::vector<Parameter>;

    // The session of the file; relative and absolute forms of one path share it (links are
    // not resolved). Always a live session: when the last handle of the file's previous session
    // has just gone, a new one is opened. Opening errors are POCO's exceptions. Any thread.
    static Handle GetInstanceForFile(const Poco::Path& path);
    // A session of a file that no other connection reaches yet (one being built under a name
    // of its own): no journal and no flush (PRAGMA journal_mode=OFF, synchronous=OFF), so a
    // crash or a failed statement leaves the file in any state; its maker flushes it, or
    // drops it. Registered as GetInstanceForFile's are. Opening errors are POCO's exceptions.
    static Handle GetInstanceForUnsharedFile(const Poco::Path& path);

    // Unregisters the session (only its own entry) and closes the file; the last session of
    // the process unregisters POCO's SQLite connector.
    virtual ~SQLiteSession();

    SQLiteSession(const SQLiteSession&) = delete;
    SQLiteSession& operator=(const SQLiteSession&) = delete;

    // Sets the 10 s busy time-out and, when mode is not null, the journal mode. A failing
    // journal-mode statement prints three warning lines on standard output and is not raised.
    // Holds the session's lock.
    void SetupSessionParams(const char* journalMode);

    // Run sql at once, with its "?" bound to parameters in order and its rows (if any) going to
    // the extraction. Always true; SQL errors are raised (Poco::Data::SQLite exceptions).
    bool Execute(const std::string& sql) const;
    bool Execute(const std::string& sql, const Extraction& extraction,
                 const Parameters& parameters = {}) const;
    bool Execute(const std::string& sql, const Poco::Data::AbstractBinding::Ptr& binding) const;

    // Rows into out: containers (and SparseSet) are cleared first; a single value keeps its
    // value when no row comes back and raises "value already extracted" at a second row.
    template <typename T>
    bool ExecuteInto(const std::string& sql, T& out, const Parameters& parameters = {}) const
    {
        ClearOutput(out);
        return Execute(sql, Poco::Data::Keywords::into(out), parameters);
    }
    // Raises Poco::RangeException for a row id of 2^63 - 1 (see CheckRowId).
    bool ExecuteInto(const std::string& sql, SparseSet<long long>& out,
                     const Parameters& parameters = {}) const;

    // Raises Poco::RangeException for the largest 64-bit row id, which SQLite allows but no
    // row set can hold (a run ends one past its last id); no table of ours counts that far,
    // so such a row comes from a damaged or foreign file.
    static void CheckRowId(long long id);

    // The input's values (a record through its POCO type handler) bound in column order.
    template <typename T>
    bool ExecuteUsing(const std::string& sql, const T& input) const
    {
        // An input binding only reads the value.
        return Execute(sql, Poco::Data::Keywords::useRef(const_cast<T&>(input)));
    }

    // A statement the session keeps for its caller, who runs it without naming its text again
    // (see KeepStatement). Owned by the session: valid as long as the caller holds a handle of
    // this session.
    using KeptStatement = sqlite3_stmt*;

    // Sets the "?" of a kept statement through SQLite's own calls, in the stored forms POCO's
    // binder gives them: NULL, a 64-bit integer, a text. A text is bound without a copy.
    // Raises POCO's SQLite exception of a refused value.
    class StatementBinder
    {
    public:
        StatementBinder(const StatementBinder&) = delete;
        StatementBinder& operator=(const StatementBinder&) = delete;

        void BindNull(int position) const;
        void BindInteger(int position, long long value) const;
        // text must stay as it is until the statement has run.
        void BindText(int position, const std::string& text) const;
        // A text made for this run: the binder keeps it until the statement has run.
        void BindOwnText(int position, std::string text);

    private:
        friend class SQLiteSession;
        explicit StatementBinder(sqlite3_stmt* statement);

        sqlite3_stmt* mStatement;
        // Reserved once for every "?", so that a kept text never moves.
        std::vector<std::string> mTexts;
    };

    // The kept statement of sql (as the ...Kept operations keep it), for a caller that runs it
    // once per row and would otherwise build and look up its text each time. SQLite prepares
    // it again by itself after a schema change. Preparation errors are raised as by
    // ExecuteKept. Holds the session's lock.
    KeptStatement KeepStatement(const std::string& sql) const;

    // The input's values bound in column order and the statement run, through a kept
    // statement: for the statements a bulk call runs once per row (a row write), whose
    // preparation is most of their cost. A type handler with a static
    // bindStatement(StatementBinder&, const T&) binds through SQLite's calls, any other
    // through POCO's binder. The statement is reset and its values unbound after each run
    // (also a failed one), so it holds no lock and points at no value between runs; errors
    // are raised as by Execute. Holds the session's lock.
    template <typename T>
    bool ExecuteUsingKept(KeptStatement statement, const T& input) const
    {
        std::lock_guard<std::recursive_mutex> lock(mUseMutex);
        const UnbindAtEnd unbind{statement};
        if constexpr (HasStatementBinding<T>::value)
        {
            StatementBinder binder(statement);
            Poco::Data::TypeHandler<T>::bindStatement(binder, input);
            RunKeptStatement(statement);
        }
        else
        {
            Poco::Data::TypeHandler<T>::bind(1, input, MakeBinder(statement), Poco::Data::AbstractBinder::PD_IN);
            RunKeptStatement(statement);
        }
        return true;
    }
    // The same through the kept statement of sql (KeepStatement).
    template <typename T>
    bool ExecuteUsingKept(const std::string& sql, const T& input) const
    {
        std::lock_guard<std::recursive_mutex> lock(mUseMutex);
        return ExecuteUsingKept(GetKeptStatement(sql), input);
    }

    // As Execute(sql), through a statement prepared at the text's first use and kept by the
    // session until it closes, for the statements a bulk call runs once per row (a savepoint,
    // a look-up): preparing them is most of their cost. sql must be a fixed text whose values
    // are all bound (a kept statement per distinct text). A statement is reset after each run,
    // so it holds no lock between runs; errors are raised as by Execute. Holds the session's
    // lock.
    bool ExecuteKept(const std::string& sql) const;
    // With its "?" bound to parameters in order (rows, if any, are dropped).
    bool ExecuteKept(const std::string& sql, const Parameters& parameters) const;
    // Rows into out (cleared first) as ExecuteInto, through a kept statement: for the look-ups
    // a bulk call makes once per row.
    template <typename T>
    bool ExecuteIntoKept(const std::string& sql, std::vector<T>& out, const Parameters& parameters = {}) const
    {
        std::lock_guard<std::recursive_mutex> lock(mUseMutex);
        out.clear();
        sqlite3_stmt* statement = GetKeptStatement(sql);
        const UnbindAtEnd unbind{statement};
        BindParameters(statement, parameters);
        Poco::Data::AbstractExtractor::Ptr extractor = MakeExtractor(statement);
        RunKeptStatement(statement, [&] {
            // POCO's extractor remembers which columns of the row were NULL.
            extractor->reset();
            T value{};
            Poco::Data::TypeHandler<T>::extract(0, value, T{}, extractor);
            out.push_back(std::move(value));
        });
        return true;
    }

    // Runs a kept statement with its "?" set by bind(StatementBinder&), calling
    // onRow(sqlite3_stmt*) at each row it gives (read with sqlite3_column_*), for the look-ups
    // a bulk call makes once per row. Reset and unbound as by ExecuteUsingKept; errors are
    // raised as by Execute. Holds the session's lock.
    template <typename Bind, typename OnRow>
    void RunKept(KeptStatement statement, Bind&& bind, OnRow&& onRow) const
    {
        std::lock_guard<std::recursive_mutex> lock(mUseMutex);
        const UnbindAtEnd unbind{statement};
        StatementBinder binder(statement);
        bind(binder);
        RunKeptStatement(statement, [&] { onRow(statement); });
    }

    // The row id of the last row this session's connection inserted (SQLite's
    // last_insert_rowid()); call it under Lock() with the insert.
    long long GetLastInsertRowId() const;
    // Copies what the write-ahead log holds into the database file, as far as no reader of
    // another connection still needs it (a passive checkpoint: it waits for no one), so that
    // closing the database or a later commit has that much less to copy. False when it could
    // not; that changes nothing, the log keeps its rows. Never throws. Holds the session's
    // lock.
    bool CheckpointPassive() const noexcept;

    // Runs sql once per batch with " WHERE rowid ..." appended, so that the runs together
    // cover exactly the set: runs of rangeThreshold ids or more as BETWEEN at once, shorter
    // runs gathered into IN lists run when listBatchSize ids are pending, and at the end. The
    // extraction collects the rows of every batch in execution order. False (nothing run) for
    // an empty set. The batches run under the session lock, one after another.
    bool ExecuteForRows(const std::string& sql, const Extraction& extraction,
                        const SparseSet<long long>& rows, int rangeThreshold, int listBatchSize,
                        const Parameters& parameters = {}) const;
    // sql + " WHERE rowid IN (" + ids joined by "," + ")".
    bool ExecuteForRows(const std::string& sql, const Extraction& extraction,
                        const std::vector<long long>& ids, const Parameters& parameters = {}) const;
    // sql + " WHERE rowid BETWEEN " + begin + " AND " + (end - 1).
    bool ExecuteForRows(const std::string& sql, const Extraction& extraction,
                        const Range<long long>& run, const Parameters& parameters = {}) const;

    // Begins a write transaction (BEGIN IMMEDIATE: the file's write lock is taken at once, so
    // another process's writer is waited for up to the busy time-out instead of failing at the
    // first write) and holds the session for the calling thread until EndTransaction on the
    // same thread; other threads' statements and transactions wait. A second begin on the same
    // thread is refused by SQLite (raised, nothing held).
    void BeginTransaction();
    // Commits (true) or rolls back (false) the calling thread's transaction and releases the
    // session. A failed commit is rolled back and its error raised. Raises
    // Poco::InvalidAccessException when the calling thread has no open transaction.
    void EndTransaction(bool commit);
    // True when the calling thread holds an open transaction of this session.
    bool IsInTransaction() const;

    // Holds the session for the calling thread across several statements.
    std::unique_lock<std::recursive_mutex> Lock() const { return std::unique_lock<std::recursive_mutex>(mUseMutex); }

    const Poco::Path& GetPath() const { return mPath; }

    // The POCO session, for diagnostics such as statement tracing. Statements go through the
    // Execute operations, which hold the session's lock.
    Poco::Data::Session& GetPocoSession() const { return *mSession; }

private:
    // Whether the type handler of T binds through a StatementBinder.
    template <typename T, typename = void>
    struct HasStatementBinding : std::false_type
    {
    };
    template <typename T>
    struct HasStatementBinding<T, std::void_t<decltype(Poco::Data::TypeHandler<T>::bindStatement(
                                      std::declval<StatementBinder&>(), std::declval<const T&>()))>>
        : std::true_type
    {
    };

    // Unbinds a kept statement's values when a run ends, however it ends: a text bound without
    // a copy is gone after the run.
    struct UnbindAtEnd
    {
        sqlite3_stmt* statement;
        ~UnbindAtEnd();
    };

    // Runs under the registry mutex, which is taken under sessions' locks (a thread holding
    // one session opens or releases another): the new session, reachable by no other thread
    // yet, is set up without its lock, so no session lock is ever taken under that mutex.
    SQLiteSession(const Poco::Path& absolutePath, bool unshared);
    static Handle GetInstance(const Poco::Path& path, bool unshared);

    // SetupSessionParams and Execute without the session's lock.
    void ApplySessionParams(const char* journalMode);
    void ExecuteUnlocked(const std::string& sql, const Extraction& extraction, const Parameters& parameters) const;
    // The kept statement of the text, prepared now at its first use. Under the session's lock.
    sqlite3_stmt* GetKeptStatement(const std::string& sql) const;
    static Poco::Data::AbstractBinder::Ptr MakeBinder(sqlite3_stmt* statement);
    void BindParameters(sqlite3_stmt* statement, const Parameters& parameters) const;
    // An extractor of the statement's current row (reset it before each row).
    static Poco::Data::AbstractExtractor::Ptr MakeExtractor(sqlite3_stmt* statement);
    // Steps the statement through its rows (onRow at each) and resets it, also when onRow
    // raises; raises POCO's SQLite exception of the error that ended it.
    void RunKeptStatement(sqlite3_stmt* statement, const std::function<void()>& onRow = {}) const;
    void FinalizeKeptStatements();

    template <typename T>
    static void ClearOutput(T&)
    {
    }
    template <typename T>
    static void ClearOutput(std::vector<T>& out)
    {
        out.clear();
    }
    template <typename T>
    static void ClearOutput(std::set<T>& out)
    {
        out.clear();
    }

    Poco::Path mPath;
    std::unique_ptr<Poco::Data::Session> mSession;
    mutable std::recursive_mutex mUseMutex;
    // The kept statements by their text; finalized before the connection closes. Each run
    // unbinds its values at its end, so that a statement holds none between runs.
    mutable std::map<std::string, sqlite3_stmt*> mKeptStatements;
    std::atomic<std::thread::id> mTransactionThread{}; // set and cleared under mUseMutex
};
} // namespace Calliven
