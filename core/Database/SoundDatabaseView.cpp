/*
 * Turns a view's search condition, sort condition and read columns into SQL, and serves the
 * matching rows as a list of row ids plus records read by page. The row id query decides
 * membership and order; a page read then takes a slice of those ids and fetches their records with
 * a second statement. A view made with a sound list that has items takes its ids from those items
 * instead and follows edits through the object notifications. Library notices and condition
 * changes mark the ids stale, and the next read runs the query again. The mutex guards ids,
 * statements and handlers shared between reading and editing threads.
 */
#include "Database/SoundDatabaseView.h"

#include "Database/SQLiteUtil.h"
#include "Database/SoundLibrary.h"
#include "Parameter/ParameterValue.h"

#include <Poco/Data/AbstractPreparator.h>

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace Calliven
{
namespace
{
using SearchConditionMessage = VellProtocolMessage::SoundDatabase::SearchCondition;
using SortConditionMessage = VellProtocolMessage::SoundDatabase::SortCondition;
namespace Db = VellProtocolMessage::SoundDatabase;

// The table columns each sort key orders by, most significant first.
std::vector<int> ColumnsOfSortKey(int key)
{
    // Two-column keys rely on the order in the list: the second column decides between rows equal
    // in the first. An unknown key gives an empty list, so MakeOrderClause adds nothing for it.
    switch (key)
    {
    case SortConditionMessage::KEY_DATA_TYPE: return {Db::COLUMN_DATA_TYPE};
    case SortConditionMessage::KEY_NAME: return {Db::COLUMN_NAME};
    case SortConditionMessage::KEY_INSTRUMENT_CATEGORY:
        return {Db::COLUMN_INSTRUMENT_MAIN_CATEGORY, Db::COLUMN_INSTRUMENT_SUB_CATEGORY};
    case SortConditionMessage::KEY_AUTHOR: return {Db::COLUMN_AUTHOR};
    case SortConditionMessage::KEY_SONG_TITLE: return {Db::COLUMN_SONG_TITLE};
    case SortConditionMessage::KEY_SONG_ARTIST: return {Db::COLUMN_SONG_ARTIST};
    case SortConditionMessage::KEY_CREATED_TIME: return {Db::COLUMN_CREATED_DATE_TIME};
    case SortConditionMessage::KEY_LAST_MODIFIED_TIME: return {Db::COLUMN_LAST_MODIFIED_DATE_TIME};
    case SortConditionMessage::KEY_LAST_ACCESSED_TIME: return {Db::COLUMN_LAST_ACCESSED_DATE_TIME};
    case SortConditionMessage::KEY_TOTAL_PLAY_TIME: return {Db::COLUMN_TOTAL_PLAY_TIME};
    case SortConditionMessage::KEY_RATING: return {Db::COLUMN_RATING};
    case SortConditionMessage::KEY_COLLECTION_AND_INDEX:
        return {Db::COLUMN_COLLECTION_NAME, Db::COLUMN_INDEX_IN_COLLECTION};
    case SortConditionMessage::KEY_COLOR: return {Db::COLUMN_COLOR};
    case SortConditionMessage::KEY_BANK_AND_PROGRAM: return {Db::COLUMN_IS_IN_PROGRAM_BANK, Db::COLUMN_BANK_AND_PROGRAM};
    case SortConditionMessage::KEY_PRODUCT: return {Db::COLUMN_PRODUCT};
    case SortConditionMessage::KEY_ADDITIONAL_TYPE: return {Db::COLUMN_ADDITIONAL_TYPE};
    case SortConditionMessage::KEY_WRITE_PROTECTED: return {Db::COLUMN_WRITE_PROTECTED};
    default: return {};
    }
}

const char* OperatorText(int comparisonOperator)
{
    // Equality is the fallback for the equal operator and for values not listed here, so the
    // result is a usable operator in each case. The spaces are part of the text because callers
    // join it directly to an identifier and a number.
    switch (comparisonOperator)
    {
    case SearchConditionMessage::INT_OPERATOR_NOT_EQUAL_TO: return " != ";
    case SearchConditionMessage::INT_OPERATOR_GREATER_THAN: return " > ";
    case SearchConditionMessage::INT_OPERATOR_LESS_THAN: return " < ";
    case SearchConditionMessage::INT_OPERATOR_GREATER_THAN_OR_EQUAL_TO: return " >= ";
    case SearchConditionMessage::INT_OPERATOR_LESS_THAN_OR_EQUAL_TO: return " <= ";
    default: return " == ";
    }
}

// Builds the condition expression: every outside text goes in as a bound parameter, with the
// LIKE pattern it would have had as a literal ("%" and "_" stay wildcards).
class ConditionWriter
{
public:
    // Holds the database by reference and uses it for column identifiers, so the writer must not
    // outlive it.
    explicit ConditionWriter(const SoundDatabase& database) : mDatabase(database) {}

    // " AND " before every condition but the first one written.
    void Begin()
    {
        // Tells the first condition from later ones by whether text exists yet, so mText must hold
        // nothing but conditions. The WHERE keyword is added by MakeStatements afterwards; placed
        // in here early, it would be followed by a stray AND.
        if (!mText.empty())
            mText += " AND ";
    }
    std::string Name(int column) const { return mDatabase.GetColumnDescriptor(column)->MakeIdentifier(); }
    void Like(int column, const std::string& pattern, const char* op = " LIKE ")
    {
        // The placeholder and its value are added together. SQLite matches plain question marks to
        // parameters by position, so anything that writes a placeholder must push its value in the
        // same order.
        mText += Name(column) + op + "?";
        mParameters.emplace_back(pattern);
    }
    // The column's list holds item: the item followed by the list separator, anywhere.
    void ListContains(int column, const std::string& item, bool negate = false)
    {
        Like(column, "%" + item + SQLiteUtil::ListSeparatorString + "%", negate ? " NOT LIKE " : " LIKE ");
    }
    template <typename Values>
    void DecimalList(int column, const Values& values)
    {
        // Numbers go in as literals and use up no parameter position. Callers check for a
        // non-empty list first: an empty IN list matches no row, whereas an empty filter is meant
        // to leave the rows unrestricted.
        mText += Name(column) + " IN (";
        SQLiteUtil::AppendLiteralList(values.begin(), values.end(), mText);
        mText += ")";
    }

    std::string mText;
    SQLiteSession::Parameters mParameters;

private:
    const SoundDatabase& mDatabase;
};

// One condition of a repeated field: "(", the entries that keep accepts written by write and
// joined by separator, ")"; nothing when no entry is kept. As a condition of its own (begin)
// it is preceded by " AND " when something precedes it.
template <typename Entries, typename Keep, typename Write>
void WriteGroup(ConditionWriter& w, const Entries& entries, const char* separator, Keep keep, Write write,
                bool begin = true)
{
    // Checked before Begin and before the parenthesis, so a group with nothing to write leaves
    // neither a dangling AND nor an empty pair of parentheses.
    if (std::none_of(entries.begin(), entries.end(), keep))
        return;
    // A nested group passes false, since its outer group has already written the separator;
    // another AND here would break the expression.
    if (begin)
        w.Begin();
    w.mText += "(";
    bool first = true;
    for (const auto& entry : entries)
    {
        if (!keep(entry))
            continue;
        // Depends on entries written so far, not on the entry's index: when the first entry is
        // skipped by keep, the second one must still come without a separator.
        if (!first)
            w.mText += separator;
        first = false;
        write(entry);
    }
    w.mText += ")";
}

// Conditions are joined by AND, so each one narrows the result, and a field left empty or unset
// adds no text. The parameters end up in the order in which the conditions are written here, which
// is the order of their placeholders.
void WriteConditions(const SoundDatabase& database, const SearchConditionMessage& search, ConditionWriter& w)
{
    if (search.data_type_size() > 0)
    {
        w.Begin();
        w.DecimalList(Db::COLUMN_DATA_TYPE, search.data_type());
    }
    if (!search.genre().empty())
    {
        w.Begin();
        w.ListContains(Db::COLUMN_GENRE, search.genre());
    }
    // An entry with neither category, and a tag group without tags, add nothing (an empty
    // pair of parentheses is not SQL).
    const auto hasCategory = [](const auto& entry) {
        return !entry.main_category().empty() || !entry.sub_category().empty();
    };
    // Entries are alternatives, while the two categories within an entry must both match. An entry
    // with both gives (main LIKE ? AND sub LIKE ?), one with just a sub category gives (sub LIKE
    // ?), and the two entries together are joined by OR inside the outer parentheses.
    WriteGroup(w, search.instrument(), " OR ", hasCategory, [&w](const auto& entry) {
        w.mText += "(";
        if (!entry.main_category().empty())
            w.ListContains(Db::COLUMN_INSTRUMENT_MAIN_CATEGORY, entry.main_category());
        if (!entry.main_category().empty() && !entry.sub_category().empty())
            w.mText += " AND ";
        if (!entry.sub_category().empty())
            w.ListContains(Db::COLUMN_INSTRUMENT_SUB_CATEGORY, entry.sub_category());
        w.mText += ")";
    });
    // Tests presence rather than value, so a rating of 0 that was set is still a condition.
    if (search.has_rating())
    {
        w.Begin();
        w.mText += w.Name(Db::COLUMN_RATING) + OperatorText(search.rating().comparison_operator());
        SQLiteUtil::AppendDecimal(w.mText, static_cast<long long>(search.rating().rating()));
    }
    const auto always = [](const auto&) { return true; };
    // A row needs at least one tag from each group. Groups {A, B} and {C} give ((tag LIKE ? OR tag
    // LIKE ?) AND (tag LIKE ?)) with three parameters in the order A, B, C. Groups without tags
    // are dropped by the keep test.
    WriteGroup(w, search.tag_group(), " AND ", [](const auto& group) { return group.tag_size() > 0; },
               [&w, &always](const auto& group) {
                   WriteGroup(w, group.tag(), " OR ", always,
                              [&w](const std::string& tag) { w.ListContains(Db::COLUMN_TAG, tag); }, false);
               });
    if (!search.keyword().empty())
    {
        w.Begin();
        const std::string& keyword = search.keyword();
        const int option = search.keyword_search_option();
        std::string pattern;
        // For the keyword kick the patterns are kick%, %kick and kick for the three named options,
        // and %kick% for any other value, which makes "contains" the default.
        if (option == SearchConditionMessage::KEYWORD_SEARCH_OPTION_STARTS_WITH)
            pattern = keyword + "%";
        else if (option == SearchConditionMessage::KEYWORD_SEARCH_OPTION_ENDS_WITH)
            pattern = "%" + keyword;
        else if (option == SearchConditionMessage::KEYWORD_SEARCH_OPTION_MATCHES_EXACTLY)
            pattern = keyword;
        else
            pattern = "%" + keyword + "%";
        const SQLiteDatabase::ColumnDescriptor* column = database.GetColumnDescriptor(search.column_to_search());
        // A column number without a descriptor, or a column not flagged as keyword searchable,
        // does not fail the search; it falls through to the search over all flagged columns.
        if (column != nullptr && (column->flags & SQLiteDatabase::ColumnFlagKeywordSearchable) != 0)
        {
            w.Like(search.column_to_search(), pattern,
                   option == SearchConditionMessage::KEYWORD_SEARCH_OPTION_MATCHES_EXACTLY ? " = " : " LIKE ");
        }
        else
        {
            // The parentheses keep the ORs together. AND binds tighter in SQL, so without them a
            // row matching the keyword in a later column would pass without meeting the conditions
            // written before.
            w.mText += "(";
            bool first = true;
            for (int c = 0; c < database.GetNumColumns(); ++c)
            {
                const SQLiteDatabase::ColumnDescriptor* d = database.GetColumnDescriptor(c);
                if (d == nullptr || (d->flags & SQLiteDatabase::ColumnFlagKeywordSearchable) == 0)
                    continue;
                if (!first)
                    w.mText += " OR ";
                first = false;
                // The pattern is bound once per searched column, because each column has its own
                // placeholder: four flagged columns mean four equal parameters.
                w.Like(c, pattern);
            }
            w.mText += ")";
        }
    }
    if (search.color_size() > 0)
    {
        w.Begin();
        w.DecimalList(Db::COLUMN_COLOR, search.color());
    }
    if (search.collection_name_size() > 0)
    {
        w.Begin();
        w.mText += w.Name(Db::COLUMN_COLLECTION_NAME) + " IN (";
        for (int i = 0; i < search.collection_name_size(); ++i)
        {
            // One placeholder per name, so three names give IN (?,?,?) with three parameters in
            // the same order.
            w.mText += i > 0 ? ",?" : "?";
            w.mParameters.emplace_back(search.collection_name(i));
        }
        w.mText += ")";
    }
    if (!search.product().empty())
    {
        w.Begin();
        // Compared with an equals sign instead of LIKE, so percent and underscore in a product
        // name are ordinary characters here.
        w.Like(Db::COLUMN_PRODUCT, search.product(), "=");
    }
    WriteGroup(w, search.additional_type(), " OR ", always,
               [&w](const std::string& type) { w.ListContains(Db::COLUMN_ADDITIONAL_TYPE, type); });
    // Joined by AND because a row must lack each excluded type. With OR, a row holding one of two
    // excluded types would still pass, as the test for the other one is true.
    WriteGroup(w, search.exclude_additional_type(), " AND ", always,
               [&w](const std::string& type) { w.ListContains(Db::COLUMN_ADDITIONAL_TYPE, type, true); });
    if (search.has_write_protected())
    {
        w.Begin();
        w.mText += w.Name(Db::COLUMN_WRITE_PROTECTED);
        // Not-equal is the one operator told apart here; any other value is taken as equality.
        // Not-equal with true therefore gives != 1.
        w.mText += search.write_protected().comparison_operator() == SearchConditionMessage::INT_OPERATOR_NOT_EQUAL_TO
                       ? " != "
                       : " == ";
        w.mText += search.write_protected().write_protected() ? "1" : "0";
    }
}

std::string MakeOrderClause(const SoundDatabase& database, const SortConditionMessage& sort)
{
    std::vector<std::pair<int, bool>> columns; // column, ascending
    for (const auto& entry : sort.sort_key_order())
    {
        const bool ascending = entry.order() != SortConditionMessage::ORDER_DESCENDING;
        // The program bank flag sorts descending whatever order was asked for, so rows with the
        // higher flag value come first both ways. The bank and program column after it follows the
        // request: ascending gives flag DESC, bank and program ASC, id ASC.
        for (int column : ColumnsOfSortKey(entry.key()))
            columns.emplace_back(column, column == Db::COLUMN_IS_IN_PROGRAM_BANK ? false : ascending);
    }
    // The id as last key breaks ties between rows equal in all other keys. That makes the order
    // total, which ReadRecords depends on: it sorts each page again with the same clause and must
    // get the order of the row id list. It also keeps the clause from being empty when no sort key
    // is given.
    columns.emplace_back(Db::COLUMN_ID, true);
    std::string clause = " ORDER BY ";
    for (size_t i = 0; i < columns.size(); ++i)
    {
        const SQLiteDatabase::ColumnDescriptor* d = database.GetColumnDescriptor(columns[i].first);
        if (i > 0)
            clause += ", ";
        clause += d->MakeIdentifier();
        // Text columns ignore ASCII case, so Bass and bass sort next to each other instead of all
        // capitals coming first.
        if (d->type == SQLiteDatabase::ColumnTypeVarchar)
            clause += " COLLATE NOCASE";
        clause += columns[i].second ? " ASC" : " DESC";
    }
    return clause;
}
} // namespace

// --- Extraction ------------------------------------------------------------------------------

SoundDatabaseView::RepeatedRecordExtraction::RepeatedRecordExtraction(Records& records, const Handlers& handlers)
    : Poco::Data::AbstractExtraction(Poco::Data::Limit::LIMIT_UNLIMITED, 0, false), mRecords(records),
      mHandlers(handlers)
{
}

// Called by POCO once per result row, and the return value is the number of rows taken. Handler i
// reads column pos + i, so the handlers must stand in the order of the selected columns.
std::size_t SoundDatabaseView::RepeatedRecordExtraction::extract(std::size_t pos)
{
    Record* record = mRecords.Add(); // reuses a cleared record the list still holds
    for (size_t i = 0; i < mHandlers.size(); ++i)
        mHandlers[i]->Extract(pos + i, getExtractor(), *record);
    return 1u;
}

Poco::Data::AbstractPreparation::Ptr
SoundDatabaseView::RepeatedRecordExtraction::createPreparation(PreparatorPtr& preparator, std::size_t pos)
{
    return new RecordPreparation(preparator, pos, mHandlers);
}

SoundDatabaseView::RecordPreparation::RecordPreparation(PreparatorPtr preparator, std::size_t position,
                                                        const Handlers& handlers)
    : Poco::Data::AbstractPreparation(preparator), mPosition(position), mHandlers(handlers)
{
}

void SoundDatabaseView::RecordPreparation::prepare()
{
    // Uses the same position for each handler as extract does, so that each column is prepared by
    // the handler that later reads it.
    for (size_t i = 0; i < mHandlers.size(); ++i)
        mHandlers[i]->Prepare(mPosition + i, preparation());
}

// --- Construction ----------------------------------------------------------------------------

SoundDatabaseView::SoundDatabaseView(SoundDatabase& database)
    : SoundDatabaseViewBase(ReadColumns(), SortCondition(), SearchCondition()), mDatabase(database)
{
    // These plain statements have neither a condition nor an order clause. While mOrderClause
    // stays empty, ReadRecords restores the order of the ids itself with PutInListOrder.
    mRowIdStatement = "SELECT rowid FROM " + database.GetTableName();
    mRecordStatement = "SELECT * FROM " + database.GetTableName() + " WHERE rowid IN ";
    UpdateTypeHandlers();
    if (SoundLibrary* library = SoundLibrary::GetInstance())
        library->mListeners.Add(this);
}

SoundDatabaseView::SoundDatabaseView(SoundDatabase& database, Object* soundList, const ReadColumns& readColumns,
                                     const SortCondition& sortCondition, const SearchCondition& searchCondition)
    : SoundDatabaseViewBase(readColumns, sortCondition, searchCondition), mDatabase(database),
      mAssociatedSoundList(soundList)
{
    if (soundList != nullptr)
    {
        // A list object without an items child leaves mItems null, and the view then behaves as an
        // unbound one that runs its SQL.
        mItems = soundList->GetMutableChildObject("Items");
        if (mItems != nullptr)
        {
            Watch(mItems);
            for (int i = 0; i < mItems->GetNumChildObjects(); ++i)
            {
                Object* item = mItems->GetMutableChildObject(i);
                Watch(item);
                // An item without a row id is stored as 0 instead of being skipped. Position i of
                // mRowIds must stay child i of the items object, because the child notifications
                // edit the list by child index.
                mRowIds.push_back(RowIdOf(item));
            }
            Watch(soundList);
        }
    }
    if (SoundLibrary* library = SoundLibrary::GetInstance())
        library->mListeners.Add(this);
    UpdateTypeHandlers();
    UpdateStatements();
}

SoundDatabaseView::~SoundDatabaseView()
{
    // Leaves before any member goes, waiting for a notice running on another thread.
    SoundLibrary::RemoveListenerIfExists(this);
    // Every object still listened to: the list object, the items object and every item met
    // since (also items removed from the list but not deleted).
    for (Object* object : mWatched)
        object->RemoveListener(this);
}

void SoundDatabaseView::Watch(Object* object)
{
    // Null is accepted, so callers can pass on the result of a child look-up unchecked. What is
    // recorded in mWatched is what the destructor detaches from.
    if (object == nullptr)
        return;
    object->AddListener(this);
    mWatched.insert(object);
}

long long SoundDatabaseView::RowIdOf(const Object* item)
{
    if (item == nullptr)
        return 0;
    // 0 stands for "no row": a missing item and a value of another type than a 64-bit integer both
    // give it.
    const ParameterValue value = item->GetValue();
    return value.GetType() == ParameterValue::Int64Type ? value.GetInt64() : 0;
}

// --- Statements ------------------------------------------------------------------------------

SoundDatabaseView::Statements SoundDatabaseView::MakeStatements() const
{
    Statements statements;
    ConditionWriter writer(mDatabase);
    WriteConditions(mDatabase, mSearchCondition, writer);
    statements.rowId = "SELECT rowid FROM " + mDatabase.GetTableName();
    // Without conditions the WHERE is left out and the query returns every row of the table.
    if (!writer.mText.empty())
        statements.rowId += " WHERE " + writer.mText;
    statements.orderClause = MakeOrderClause(mDatabase, mSortCondition);
    statements.rowId += statements.orderClause;
    // Taken from the same writer as the text. Statement and parameters belong together and must be
    // replaced as a pair, or values would meet the wrong placeholders.
    statements.rowIdParameters = std::move(writer.mParameters);

    std::string& record = statements.record;
    record = "SELECT ";
    if (mReadColumns.empty())
    {
        record += "*";
    }
    else
    {
        bool first = true;
        for (int column : mReadColumns)
        {
            // Only columns that have a handler are selected, so the selected columns and the
            // handler list always correspond.
            const SQLiteDatabase::ColumnDescriptor* d = mDatabase.GetColumnDescriptor(column);
            if (d == nullptr || SoundDatabase::GetColumnTypeHandler(column) == nullptr)
                continue;
            if (!first)
                record += ",";
            first = false;
            record += d->MakeIdentifier();
        }
        if (first)
            record += "*"; // nothing readable asked for: every column
    }
    // Left open on purpose: ReadRecords appends the page's ids in parentheses and then the order
    // clause.
    record += " FROM " + mDatabase.GetTableName() + " WHERE rowid IN";
    return statements;
}

SoundDatabaseView::Handlers SoundDatabaseView::MakeTypeHandlers() const
{
    // Walks mReadColumns in the same order as MakeStatements. When no column has a handler, both
    // fall back to all columns: the statement selects the star and this list holds the handlers
    // for columns 0 to 28.
    Handlers handlers;
    for (int column : mReadColumns)
        if (const SoundDatabase::ColumnTypeHandler* h = SoundDatabase::GetColumnTypeHandler(column))
            handlers.push_back(h);
    if (handlers.empty())
        for (int column = 0; column < SoundDatabase::kNumColumns; ++column)
            handlers.push_back(SoundDatabase::GetColumnTypeHandler(column));
    return handlers;
}

void SoundDatabaseView::InstallLocked(Statements&& statements)
{
    // The caller holds mMutex. All four values change under one lock, so a reader cannot combine
    // the text of one condition with the parameters or order of another.
    mRowIdStatement = std::move(statements.rowId);
    mRowIdParameters = std::move(statements.rowIdParameters);
    mRecordStatement = std::move(statements.record);
    mOrderClause = std::move(statements.orderClause);
}

void SoundDatabaseView::UpdateStatements()
{
    // Built before the lock is taken, so readers wait just for the moves.
    Statements statements = MakeStatements();
    std::lock_guard<std::mutex> lock(mMutex);
    InstallLocked(std::move(statements));
}

void SoundDatabaseView::UpdateTypeHandlers()
{
    Handlers handlers = MakeTypeHandlers();
    std::lock_guard<std::mutex> lock(mMutex);
    mTypeHandlers = std::move(handlers);
}

std::string SoundDatabaseView::GetRowIdStatement() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRowIdStatement;
}

std::string SoundDatabaseView::GetRecordStatement() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRecordStatement;
}

std::string SoundDatabaseView::GetOrderClause() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mOrderClause;
}

SQLiteSession::Parameters SoundDatabaseView::GetRowIdParameters() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRowIdParameters;
}

bool SoundDatabaseView::IsBound() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mItems != nullptr;
}

// --- Reading ---------------------------------------------------------------------------------

void SoundDatabaseView::RefreshLocked()
{
    // The caller holds mMutex, and the query below runs under it, so two readers cannot both
    // refill the list.
    if (!mNeedsRefresh)
        return;
    if (mItems != nullptr)
    {
        // The list follows every edit of the items (on their editing thread), so it already
        // is their copy; the items are not read here, on a reading thread.
        mNeedsRefresh = false;
        return;
    }
    mRowIds.clear();
    mDatabase.GetSession().ExecuteInto(mRowIdStatement, mRowIds, mRowIdParameters);
    // Cleared after the query, so if that throws, the flag stays set and the next read tries
    // again.
    mNeedsRefresh = false;
}

int SoundDatabaseView::CountResults()
{
    std::lock_guard<std::mutex> lock(mMutex);
    RefreshLocked();
    return int(mRowIds.size());
}

void SoundDatabaseView::ReadRecords(Records& records, int count, int first)
{
    // Clears every record and keeps it allocated; Add hands the cleared ones out again.
    records.Clear();

    std::vector<long long> ids;
    std::string sql;
    Handlers handlers;
    bool bound = false;
    bool ordered = true;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        RefreshLocked();
        // The records were already cleared, so a request outside the view leaves an empty result
        // and not the previous page.
        if (count <= 0 || first < 0 || first >= int(mRowIds.size()))
            return;
        // Added as size_t, so a very large count cannot overflow int. With 12 rows, first 10 and
        // count 5, the end is min(12, 15) = 12 and the page holds the ids at 10 and 11.
        const size_t end = std::min(mRowIds.size(), size_t(first) + size_t(count));
        ids.assign(mRowIds.begin() + first, mRowIds.begin() + long(end));
        bound = mItems != nullptr;
        if (!bound)
        {
            // Everything the query needs is copied here, so it can run after the lock is released
            // and a condition change meanwhile does not affect this page.
            sql.reserve(512);
            sql = mRecordStatement;
            sql += "(";
            SQLiteUtil::AppendLiteralList(ids.begin(), ids.end(), sql);
            sql += ")";
            sql += mOrderClause;
            ordered = !mOrderClause.empty();
            handlers = mTypeHandlers;
        }
    }
    if (bound)
    {
        for (long long id : ids)
        {
            // The record is added before the look-up, so record i belongs to list item first + i
            // even when no row has that id.
            Record* record = records.Add();
            mDatabase.ReadRecordWithKey(mDatabase.GetPrimaryKeyColumn(), id, *record);
        }
        return;
    }
    // An IN list does not set the order of the result, which is why the order clause was appended
    // to this statement too.
    mDatabase.GetSession().Execute(sql, new RepeatedRecordExtraction(records, handlers));
    if (!ordered)
        PutInListOrder(records, ids);
}

void SoundDatabaseView::PutInListOrder(Records& records, const std::vector<long long>& ids)
{
    // Without an order clause SQLite returns the rows in an order of its own (of the index
    // it picks); such a view reads every column, so each record carries its id.
    std::unordered_map<long long, size_t> position;
    position.reserve(ids.size());
    // For ids 9, 4, 7 the positions are 0, 1, 2. If SQLite returns 4, 7, 9, their keys are 1, 2, 0
    // and the sort gives 9, 4, 7 again. The pointer iterators move pointers, so no record is
    // copied.
    for (size_t i = 0; i < ids.size(); ++i)
        position.emplace(ids[i], i);
    const auto at = [&position](const Record* record) {
        const auto found = position.find(record->id());
        return found == position.end() ? position.size() : found->second;
    };
    std::stable_sort(records.pointer_begin(), records.pointer_end(),
                     [&at](const Record* a, const Record* b) { return at(a) < at(b); });
}

int SoundDatabaseView::GetIndexOfRowID(long long rowId)
{
    std::lock_guard<std::mutex> lock(mMutex);
    RefreshLocked();
    // A linear search giving the first match; a bound list may hold the same id at several places.
    const auto it = std::find(mRowIds.begin(), mRowIds.end(), rowId);
    return it == mRowIds.end() ? -1 : int(it - mRowIds.begin());
}

long long SoundDatabaseView::GetRowIDOfIndex(int index)
{
    std::lock_guard<std::mutex> lock(mMutex);
    RefreshLocked();
    // 0 answers an index outside the view, and in a bound view also an item that carries no row
    // id.
    return index >= 0 && index < int(mRowIds.size()) ? mRowIds[size_t(index)] : 0;
}

void SoundDatabaseView::GetRowIDOfIndex(const SparseSet<int>& indices, SparseSet<long long>& rowIds)
{
    std::vector<long long> ids;
    // This overload takes mMutex itself, so the lock must not be held here: std::mutex is not
    // recursive.
    GetRowIDOfIndex(indices, ids);
    // The ids arrive in view order, which follows the sort condition, while the set is filled in
    // ascending order. Ids already in rowIds are not cleared.
    std::sort(ids.begin(), ids.end());
    // The largest id names no row and no set can hold it (a run ends one past its last id).
    ids.erase(std::remove(ids.begin(), ids.end(), std::numeric_limits<long long>::max()), ids.end());
    for (long long id : ids)
        rowIds.AddSortedValue(id);
}

void SoundDatabaseView::GetRowIDOfIndex(const SparseSet<int>& indices, std::vector<long long>& rowIds)
{
    std::lock_guard<std::mutex> lock(mMutex);
    RefreshLocked();
    const int count = int(mRowIds.size());
    // Only the part of each run that lies inside the view is visited.
    for (int r = 0; r < indices.GetNumRanges(); ++r)
    {
        const Range<int> run = indices.GetRange(r);
        // For a run from -3 up to but excluding 5 in a view of 2 rows, this visits 0 and 1. The
        // ids are appended, so earlier entries in rowIds stay.
        for (int i = std::max(run.GetStart(), 0); i < std::min(run.GetEnd(), count); ++i)
            rowIds.push_back(mRowIds[size_t(i)]);
    }
}

Object* SoundDatabaseView::GetAssociatedSoundList()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mAssociatedSoundList;
}

SoundLibraryBase* SoundDatabaseView::GetSoundLibrary()
{
    return SoundLibrary::GetInstance();
}

// --- Hooks -----------------------------------------------------------------------------------

void SoundDatabaseView::ReadColumnsChanged()
{
    // Handlers and selected columns change together: a page read sees both old or both new.
    Handlers handlers = MakeTypeHandlers();
    Statements statements = MakeStatements();
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mTypeHandlers = std::move(handlers);
        InstallLocked(std::move(statements));
    }
    // Sent after the lock is released: a listener that reads the view back would otherwise lock
    // mMutex a second time on the same thread.
    NotifyUpdated();
}

void SoundDatabaseView::SortConditionChanged()
{
    Statements statements = MakeStatements();
    {
        std::lock_guard<std::mutex> lock(mMutex);
        InstallLocked(std::move(statements));
        // Other conditions can mean other rows or another order, so the ids must be queried again
        // before the next page.
        mNeedsRefresh = true;
    }
    NotifyUpdated();
}

void SoundDatabaseView::SearchConditionChanged()
{
    // Both conditions end up in the same set of statements, so a new search needs exactly the
    // steps of a new sort.
    SortConditionChanged();
}

void SoundDatabaseView::SetRefreshFlag()
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Just marks the ids stale; the query waits for the next read, so several notices in a row
    // cost one query.
    mNeedsRefresh = true;
}

// --- Library notifications -------------------------------------------------------------------

void SoundDatabaseView::SoundLibrarySoundAdded(SoundLibraryBase*, const SoundLibraryBase::RowIds&)
{
    // A bound view's rows are its list's: a new sound changes none of them. A view made with
    // a list that has (or keeps) no items runs its SQL, whose rows it may change.
    bool bound = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mNeedsRefresh = true;
        bound = mItems != nullptr;
    }
    if (!bound)
        NotifyUpdated();
}

void SoundDatabaseView::SoundLibrarySoundRemoved(SoundLibraryBase*, const SoundLibraryBase::RowIds&)
{
    // Unlike an added sound, this is passed on for a bound view too: its ids stay as the items
    // give them, but the records behind them may have changed or gone.
    SetRefreshFlag();
    NotifyUpdated();
}

void SoundDatabaseView::SoundLibrarySoundChanged(SoundLibraryBase* library, const SoundLibraryBase::RowIds& rows)
{
    SoundLibrarySoundRemoved(library, rows);
}

void SoundDatabaseView::SoundLibraryDeleted(SoundLibraryBase*)
{
}

// --- Object notifications --------------------------------------------------------------------

void SoundDatabaseView::ObjectDeleted(Object* object)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // The object is going away, so it must leave the set, or the destructor would call
    // RemoveListener on a deleted object.
    mWatched.erase(object);
    if (object == mAssociatedSoundList)
        mAssociatedSoundList = nullptr;
    if (object != nullptr && object == mItems)
    {
        // From here on the view is unbound. The flag makes the next read replace the ids copied
        // from the items with the result of the row id query.
        mItems = nullptr;
        mNeedsRefresh = true;
    }
}

void SoundDatabaseView::ObjectValueChanged(Object* object, Object::ChangeType)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Only the items' children stand in the list; a value change of the list object or of
        // the items object itself edits nothing.
        Object* parent = object->GetParentObject();
        if (mItems != nullptr && parent == mItems)
        {
            const int index = parent->GetIndexOfChildObject(object);
            // Replaced in place, so the other positions keep matching their child index.
            if (index >= 0 && index < int(mRowIds.size()))
                mRowIds[size_t(index)] = RowIdOf(object);
        }
    }
    NotifyUpdated();
}

void SoundDatabaseView::ChildChanged(Object* parent, int index, Object*)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (parent == nullptr || parent != mItems)
            return;
        Object* child = parent->GetMutableChildObject(index);
        // The new child must be watched for its later value changes to reach the list. The child
        // it replaces stays in mWatched until it is deleted or the view goes.
        Watch(child);
        if (index >= 0 && index < int(mRowIds.size()))
            mRowIds[size_t(index)] = RowIdOf(child);
    }
    NotifyUpdated();
}

void SoundDatabaseView::ChildAdded(Object* parent, int first, int count)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (parent == nullptr || parent != mItems)
            return;
        // Ascending order matters, because each insert shifts the later ids up by one. With ids
        // 10, 20 and two children added at 1, the inserts at 1 and 2 give 10, a, b, 20. An index
        // equal to the size appends.
        for (int i = first; i < first + count; ++i)
        {
            Object* child = parent->GetMutableChildObject(i);
            Watch(child);
            if (i >= 0 && i <= int(mRowIds.size()))
                mRowIds.insert(mRowIds.begin() + i, RowIdOf(child));
        }
    }
    NotifyUpdated();
}

void SoundDatabaseView::ChildRemoved(Object* parent, int first, int count)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (parent == nullptr || parent != mItems)
            return;
        // The range is erased whole or not at all. With ids 10, 20, 30, 40, first 1 and count 2,
        // the list becomes 10, 40.
        if (count > 0 && first >= 0 && size_t(first) + size_t(count) <= mRowIds.size())
            mRowIds.erase(mRowIds.begin() + first, mRowIds.begin() + first + count);
    }
    NotifyUpdated();
}

void SoundDatabaseView::ChildRearranged(Object* parent, const std::vector<int>& newIndices)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (parent == nullptr || parent != mItems)
            return;
        const int size = int(mRowIds.size());
        // Checked in full before anything moves, since the values are used as write positions
        // below. A list of another length or with an index out of range leaves the ids as they
        // are.
        const bool fits = newIndices.size() == mRowIds.size() &&
                          std::all_of(newIndices.begin(), newIndices.end(), [size](int i) { return i >= 0 && i < size; });
        if (fits)
        {
            std::vector<long long> moved(mRowIds.size(), 0);
            // Entry i of newIndices is the new place of the child that was at i, not the old place
            // of the one now there. Ids 10, 20, 30 with newIndices 2, 0, 1 become 20, 30, 10.
            for (size_t i = 0; i < newIndices.size(); ++i)
                moved[size_t(newIndices[i])] = mRowIds[i];
            mRowIds = std::move(moved);
        }
    }
    NotifyUpdated();
}
} // namespace Calliven
