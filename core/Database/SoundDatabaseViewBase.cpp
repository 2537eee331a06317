#include "Database/SoundDatabaseViewBase.h"

#include <boost/thread/locks.hpp>

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace Calliven
{
void SoundDatabaseViewBase::Cache::Initialize(int pageSize, int pageCount)
{
    boost::lock_guard<boost::mutex> lock(mMutex);
    mCachedCount = -1;
    mPageSize = pageSize;
    mPageMap.clear();
    const size_t wanted = size_t(std::max(pageCount, 0));
    if (mPages.size() > wanted)
        mPages.resize(wanted);
    while (mPages.size() < wanted)
        mPages.push_back(std::make_unique<Page>());
    mFirstPosition = 0;
    mSecondPosition = -1;
}

SoundDatabaseViewBase::SoundDatabaseViewBase(const ReadColumns& readColumns, const SortCondition& sortCondition,
                                             const SearchCondition& searchCondition)
    : mReadColumns(readColumns), mSortCondition(sortCondition), mSearchCondition(searchCondition)
{
}

SoundDatabaseViewBase::~SoundDatabaseViewBase() = default;

long long SoundDatabaseViewBase::GetRowIDOfIndex(int index)
{
    // The largest int is no index of any view, and its one-value run would end past int.
    if (index < 0 || index == std::numeric_limits<int>::max())
        return 0;
    SparseSet<int> indices;
    indices.AddRange({index, index + 1});
    SparseSet<long long> rowIds;
    GetRowIDOfIndex(indices, rowIds);
    return rowIds.GetNumValues() == 1 ? rowIds.GetRange(0).GetStart() : 0;
}

void SoundDatabaseViewBase::GetIndexOfRowID(const SparseSet<long long>& rowIds, SparseSet<int>& indices)
{
    // Asking the view id by id would walk every id of the set, which a peer may make as large
    // as it likes; one pass over the view's rows finds the first index of each held id.
    const int count = CountResults();
    if (count < 1 || rowIds.IsEmpty())
        return;
    SparseSet<int> all;
    all.AddRange({0, count});
    std::vector<long long> viewRows;
    GetRowIDOfIndex(all, viewRows);
    std::unordered_set<long long> seen;
    for (size_t i = 0; i < viewRows.size(); ++i)
    {
        const long long id = viewRows[i];
        if (rowIds.Contains(id) && seen.insert(id).second)
            indices.AddSortedValue(int(i));
    }
}

void SoundDatabaseViewBase::GetAllRowIDs(SparseSet<long long>& rowIds)
{
    const int count = CountResults();
    if (count < 1)
        return;
    SparseSet<int> indices;
    indices.AddRange({0, count});
    GetRowIDOfIndex(indices, rowIds);
}

void SoundDatabaseViewBase::SetReadColumns(const ReadColumns& readColumns)
{
    mReadColumns = readColumns;
    ReadColumnsChanged();
}

void SoundDatabaseViewBase::SetSortCondition(const SortCondition& sortCondition)
{
    mSortCondition = sortCondition;
    SortConditionChanged();
}

void SoundDatabaseViewBase::SetSearchCondition(const SearchCondition& searchCondition)
{
    mSearchCondition = searchCondition;
    SearchConditionChanged();
}

void SoundDatabaseViewBase::NotifyUpdated()
{
    if (mCache)
        mCache->Initialize(mCache->GetPageSize(), mCache->GetPageCount());
    mListeners.Notify([this](Listener* listener) { listener->SoundDatabaseViewUpdated(this); });
}
} // namespace Calliven
