// Calliven::SoundDatabaseViewBase: what every view of the sound table shares: the read
// columns, the search and sort conditions, the view's listeners, an optional page cache and
// the index mappings that follow from the single-row operations. A view is an ordered, paged
// window on the table's rows (SoundDatabaseView); the library hands them out.
//
// Threads: any thread may read a view; listeners are called on the thread that changed it.
#pragma once

#include "Database/SoundDatabaseRecord.pb.h"
#include "Database/SoundDatabaseSearchCondition.pb.h"
#include "Database/SoundDatabaseSortCondition.pb.h"
#include "Util/ListenerList.h"
#include "Util/SparseSet.h"

#include <boost/bimap.hpp>
#include <boost/thread/mutex.hpp>

#include <google/protobuf/repeated_field.h>

#include <memory>
#include <vector>

namespace Calliven
{
class Object;
class SoundLibraryBase;

class SoundDatabaseViewBase
{
public:
    using Record = VellProtocolMessage::SoundDatabase::Record;
    using Records = google::protobuf::RepeatedPtrField<Record>;
    using ReadColumns = google::protobuf::RepeatedField<int>;
    using SortCondition = VellProtocolMessage::SoundDatabase::SortCondition;
    using SearchCondition = VellProtocolMessage::SoundDatabase::SearchCondition;

    /** Told that the view's rows or their contents may have changed. */
    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void SoundDatabaseViewUpdated(SoundDatabaseViewBase* /*view*/) {}
    };

    /** A page cache that a view may own. NotifyUpdated resets it; filling and using it is the
        owner's business. */
    class Cache
    {
    public:
        using Page = Records;
        using PageMap = boost::bimap<int, Page*>;

        virtual ~Cache() = default;

        /** Under the cache's lock: count unknown (-1), the page size, pageCount page buffers
            (new ones empty, surplus ones destroyed), the page map emptied, positions 0, -1. */
        void Initialize(int pageSize, int pageCount);

        int GetPageSize() const { return mPageSize; }
        int GetPageCount() const { return int(mPages.size()); }

        int mPageSize = 0;
        int mCachedCount = -1;
        std::vector<std::unique_ptr<Page>> mPages;
        PageMap mPageMap;
        int mFirstPosition = 0;
        int mSecondPosition = -1;
        boost::mutex mMutex;
    };

    SoundDatabaseViewBase(const ReadColumns& readColumns, const SortCondition& sortCondition,
                          const SearchCondition& searchCondition);
    virtual ~SoundDatabaseViewBase();

    SoundDatabaseViewBase(const SoundDatabaseViewBase&) = delete;
    SoundDatabaseViewBase& operator=(const SoundDatabaseViewBase&) = delete;

    /** The sound-list object the view was made with; null when none or once deleted. */
    virtual Object* GetAssociatedSoundList() = 0;
    /** The number of rows. */
    virtual int CountResults() = 0;
    /** Replaces the contents of records by the rows first .. first + count - 1 of the view. */
    virtual void ReadRecords(Records& records, int count, int first) = 0;
    /** The index of the first row with this id; -1 when the view does not hold it. */
    virtual int GetIndexOfRowID(long long rowId) = 0;
    /** The row id at index; 0 outside the view. Here: through the set form. */
    virtual long long GetRowIDOfIndex(int index);
    /** Adds the first index of every row id of the set that the view holds to indices. Walks
        the view's rows once, so a set of any size costs one pass over the view. */
    virtual void GetIndexOfRowID(const SparseSet<long long>& rowIds, SparseSet<int>& indices);
    /** Adds the row ids at the indices inside the view (set form / appended in index order). */
    virtual void GetRowIDOfIndex(const SparseSet<int>& indices, SparseSet<long long>& rowIds) = 0;
    virtual void GetRowIDOfIndex(const SparseSet<int>& indices, std::vector<long long>& rowIds) = 0;
    /** Adds every row id of the view to rowIds. */
    virtual void GetAllRowIDs(SparseSet<long long>& rowIds);
    virtual SoundLibraryBase* GetSoundLibrary() = 0;

    /** Hooks after a change of the read columns or conditions; empty here. */
    virtual void ReadColumnsChanged() {}
    virtual void SortConditionChanged() {}
    virtual void SearchConditionChanged() {}

    /** Store the new value and call the matching hook. Call them from one thread at a time
        (the thread that owns the view's settings). */
    void SetReadColumns(const ReadColumns& readColumns);
    void SetSortCondition(const SortCondition& sortCondition);
    void SetSearchCondition(const SearchCondition& searchCondition);

    const ReadColumns& GetReadColumns() const { return mReadColumns; }
    const SortCondition& GetSortCondition() const { return mSortCondition; }
    const SearchCondition& GetSearchCondition() const { return mSearchCondition; }

    /** Installs (replaces) the page cache; null removes it. */
    void SetCache(std::unique_ptr<Cache> cache) { mCache = std::move(cache); }
    Cache* GetCache() const { return mCache.get(); }

    /** Resets an installed cache, then tells every listener (the list's lock released around
        each call). */
    void NotifyUpdated();

    ListenerList<Listener> mListeners;

protected:
    ReadColumns mReadColumns;
    SortCondition mSortCondition;
    SearchCondition mSearchCondition;
    std::unique_ptr<Cache> mCache;
};
} // namespace Calliven
