// Calliven::SoundDatabaseView: a view over the local sound table. Unbound, it runs SQL built
// from its conditions: the search condition selects rows (every outside text a bound
// parameter), the sort condition orders them (column names only from the table's
// descriptors), the read columns choose what a page carries. Bound to a sound-list object, its
// rows are the 64-bit row ids held by the children of that object's child "Items", in list
// order, and the conditions play no part.
//
// The row list is rebuilt lazily: library notifications only set a flag, and the next read
// runs one query. Pages are read with one "rowid IN (...)" statement each.
//
// Threads: reads (count, pages, index look-ups) from any thread. The view's lock covers the
// refresh flag, the rebuild, the statement texts with their handlers and every edit of the row
// list, so no reader sees a half-edited list or statement. A page read runs its SQL outside
// the lock; a refresh runs its row-id query under it, so the view's lock comes before the
// session's: while holding the session's lock or an open transaction, do not read a view,
// announce added, removed or changed sounds, or edit a list a view follows. Object
// notifications arrive on the thread that edits the list object; the view reads that object
// only there (and in its constructor and destructor), never on a reading thread, since the
// object tree belongs to its editing thread.
#pragma once

#include "Database/SoundDatabase.h"
#include "Database/SoundDatabaseViewBase.h"
#include "Database/SoundLibraryBase.h"
#include "Object/Object.h"

#include <Poco/Data/AbstractExtraction.h>
#include <Poco/Data/AbstractPreparation.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Calliven
{
class SoundDatabaseView : public SoundDatabaseViewBase, public SoundLibraryBase::Listener, public Object::Listener
{
public:
    using Handlers = std::vector<const SoundDatabase::ColumnTypeHandler*>;

    /** Reads result rows into records, one column handler per selected column. */
    class RepeatedRecordExtraction : public Poco::Data::AbstractExtraction
    {
    public:
        RepeatedRecordExtraction(Records& records, const Handlers& handlers);
        std::size_t numOfColumnsHandled() const override { return mHandlers.size(); }
        std::size_t numOfRowsHandled() const override { return std::size_t(mRecords.size()); }
        std::size_t numOfRowsAllowed() const override { return getLimit(); }
        /** Appends one record (reusing a cleared one the list holds) and fills its columns
            from result columns pos, pos + 1, ... Answers the one row extracted. */
        std::size_t extract(std::size_t pos) override;
        Poco::Data::AbstractPreparation::Ptr createPreparation(PreparatorPtr& preparator, std::size_t pos) override;

    private:
        Records& mRecords;
        const Handlers& mHandlers;
    };

    class RecordPreparation : public Poco::Data::AbstractPreparation
    {
    public:
        RecordPreparation(PreparatorPtr preparator, std::size_t position, const Handlers& handlers);
        void prepare() override;

    private:
        std::size_t mPosition;
        const Handlers& mHandlers;
    };

    /** The whole-table view: all columns, every row in the table's own order, no sound list.
        Joins the sound library's listeners (creating the library when there is none). */
    explicit SoundDatabaseView(SoundDatabase& database);
    /** A view with conditions; bound when soundList has a child "Items". */
    SoundDatabaseView(SoundDatabase& database, Object* soundList, const ReadColumns& readColumns,
                      const SortCondition& sortCondition, const SearchCondition& searchCondition);
    /** Leaves the library's listeners (only when a library exists) and every list object. */
    ~SoundDatabaseView() override;

    Object* GetAssociatedSoundList() override;
    int CountResults() override;
    void ReadRecords(Records& records, int count, int first) override;
    int GetIndexOfRowID(long long rowId) override;
    long long GetRowIDOfIndex(int index) override;
    void GetRowIDOfIndex(const SparseSet<int>& indices, SparseSet<long long>& rowIds) override;
    void GetRowIDOfIndex(const SparseSet<int>& indices, std::vector<long long>& rowIds) override;
    using SoundDatabaseViewBase::GetIndexOfRowID;
    SoundLibraryBase* GetSoundLibrary() override;

    void ReadColumnsChanged() override;
    void SortConditionChanged() override;
    void SearchConditionChanged() override;

    // --- SoundLibraryBase::Listener ---------------------------------------------------------
    void SoundLibrarySoundAdded(SoundLibraryBase*, const SoundLibraryBase::RowIds&) override;
    void SoundLibrarySoundRemoved(SoundLibraryBase*, const SoundLibraryBase::RowIds&) override;
    void SoundLibrarySoundChanged(SoundLibraryBase*, const SoundLibraryBase::RowIds&) override;
    void SoundLibraryDeleted(SoundLibraryBase*) override;

    // --- Object::Listener --------------------------------------------------------------------
    void ObjectDeleted(Object* object) override;
    void ObjectValueChanged(Object* object, Object::ChangeType changeType) override;
    void ChildChanged(Object* parent, int index, Object* oldChild) override;
    void ChildAdded(Object* parent, int first, int count) override;
    void ChildRemoved(Object* parent, int first, int count) override;
    void ChildRearranged(Object* parent, const std::vector<int>& newIndices) override;

    /** The current statement texts (for diagnostics): row ids, records by id, order clause. */
    std::string GetRowIdStatement() const;
    std::string GetRecordStatement() const;
    std::string GetOrderClause() const;
    /** The values bound to the row-id statement's "?" in order. */
    SQLiteSession::Parameters GetRowIdParameters() const;
    bool IsBound() const;

private:
    struct Statements
    {
        std::string rowId;
        SQLiteSession::Parameters rowIdParameters;
        std::string record;
        std::string orderClause;
    };

    /** The statement texts built from the read columns and conditions. */
    Statements MakeStatements() const;
    /** The handler list of the read columns. */
    Handlers MakeTypeHandlers() const;
    /** Under mMutex: the texts become the view's. */
    void InstallLocked(Statements&& statements);
    /** Rebuilds the statement texts from the read columns and conditions. */
    void UpdateStatements();
    /** Rebuilds the handler list from the read columns. */
    void UpdateTypeHandlers();
    /** Under mMutex: rebuilds the row list when the flag is set. */
    void RefreshLocked();
    void SetRefreshFlag();
    /** Puts a page read without an order clause in the order of its ids. */
    static void PutInListOrder(Records& records, const std::vector<long long>& ids);
    /** Listens to the object and remembers it until it is deleted. */
    void Watch(Object* object);
    static long long RowIdOf(const Object* item);

    Object* mItems = nullptr;
    std::string mRowIdStatement;
    SQLiteSession::Parameters mRowIdParameters;
    std::string mRecordStatement;
    std::string mOrderClause;
    Handlers mTypeHandlers;
    std::vector<long long> mRowIds;
    bool mNeedsRefresh = true;
    SoundDatabase& mDatabase;
    Object* mAssociatedSoundList = nullptr;
    mutable std::mutex mMutex;
    std::set<Object*> mWatched;
};
} // namespace Calliven
