// Views of the sound table: statement texts, searches and sorts against the sqlite3 shell over
// a 60-row table, pages, lazy refresh, and views that follow a sound-list object.
#include "Database/SoundDatabaseView.h"
#include "DatabaseTestSupport.h"
#include "SoundLibraryTestSupport.h"
#include "SoundViewTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <limits>
#include <memory>
#include <set>

using namespace Calliven;
using namespace SoundViewTestSupport;
using DatabaseTestSupport::StatementTrace;
namespace Db = VellProtocolMessage::SoundDatabase;
using Search = Db::SearchCondition;
using Sort = Db::SortCondition;
using ReadColumns = SoundDatabaseViewBase::ReadColumns;

namespace
{
// Fixture for tests that need a library with a filled sound table. Helpers here create views and
// capture the SQL that a view's refresh runs. Tests then compare a view's row ids with what the
// sqlite3 shell reads from the same file, or with a fixed list.
class SoundViewTest : public SoundLibraryTestSupport::SoundLibraryTest
{
protected:
    void SetUp() override
    {
        // The base set-up must run first, since Database() goes through mLibrary.
        SoundLibraryTest::SetUp();
        // Ids run from 1 to 60, so in a view ordered by ID the row at index i has id i + 1. Counts
        // elsewhere depend on this content: 12 rows of data type 4 and 20 rows with product Alpha.
        WriteFixtureRows(Database(), 60);
    }
    SoundDatabase& Database() { return mLibrary->GetSoundDatabase(); }
    /** How many times a listener of the view hears of one sound added to the library. */
    int NoticesOfAnAddedSound(SoundDatabaseView& view)
    {
        CountingViewListener listener;
        view.mListeners.Add(&listener);
        // Only the notice is sent and no row is written; id 5 is already in the table. The count
        // therefore shows whether the view passes the notice on, not whether its rows changed.
        mLibrary->NotifySoundAdded(5);
        // The view was given the address of a local object, so the listener has to leave the list
        // before this function returns.
        view.mListeners.Remove(&listener);
        return listener.mCount;
    }
    // The shell opens this file on its own connection, so it sees only what the library has
    // already committed.
    std::string File() const { return mLibrary->GetDatabaseFilePath().toString(); }
    // Takes the search first because most tests vary only that; CreateView expects the reverse
    // order of columns, sort, search.
    std::unique_ptr<SoundDatabaseView> MakeView(const Search& search = {}, const Sort& sort = {},
                                                const ReadColumns& columns = {})
    {
        // CreateView hands back a base pointer that the caller must delete. The cast is unchecked
        // but keeps null as null, so a closed database would give an empty pointer here.
        return std::unique_ptr<SoundDatabaseView>(
            static_cast<SoundDatabaseView*>(mLibrary->CreateView(columns, sort, search)));
    }
    // The row-id statement as SQLite ran it, bound texts written as literals.
    std::string RanRowIdStatement(SoundDatabaseView& view)
    {
        // The trace has to exist before CountResults, because the refresh runs inside that call.
        // The view must still be due for a refresh: one that has already counted its rows runs no
        // statement and gives "<0 statements>".
        StatementTrace trace(Database().GetSession());
        view.CountResults();
        const auto statements = trace.GetStatementsBeginningWith("SELECT rowid");
        // A wrong number of statements comes back as text, so the caller's EXPECT_EQ prints it
        // beside the expected SQL instead of reading a missing element.
        return statements.size() == 1 ? statements.front() : "<" + std::to_string(statements.size()) + " statements>";
    }
};

// Builds a sort condition whose first pair is the leading key. Keys are plain ints so that tests
// can loop over key numbers and pass one that does not exist, such as 99.
Sort SortBy(std::initializer_list<std::pair<int, Sort::Order>> keys)
{
    Sort sort;
    for (const auto& key : keys)
    {
        auto* entry = sort.add_sort_key_order();
        entry->set_key(Sort::Key(key.first));
        entry->set_order(key.second);
    }
    return sort;
}

// Leaving the column at COLUMN_ID does not search the id: the view then looks in twelve text
// columns joined by OR, as the expected statements below show.
Search Keyword(const std::string& keyword, Search::KeywordSearchOption option, Db::Column column = Db::COLUMN_ID)
{
    Search search;
    search.set_keyword(keyword);
    search.set_keyword_search_option(option);
    search.set_column_to_search(column);
    return search;
}
} // namespace

// --- Statement texts -------------------------------------------------------------------------

TEST_F(SoundViewTest, DefaultAndWholeTableStatements)
{
    // Empty conditions passed explicitly still give an ID order, while the CreateView call without
    // arguments further down gives a statement with no ORDER BY at all.
    auto view = MakeView();
    EXPECT_EQ(RanRowIdStatement(*view), "SELECT rowid FROM Sounds ORDER BY ID ASC");
    EXPECT_EQ(view->GetRecordStatement(), "SELECT * FROM Sounds WHERE rowid IN");

    std::unique_ptr<SoundDatabaseView> whole(static_cast<SoundDatabaseView*>(mLibrary->CreateView()));
    EXPECT_EQ(RanRowIdStatement(*whole), "SELECT rowid FROM Sounds");
    // The table's own order, whatever SQLite chooses for the statement.
    const auto rows = ViewRows(*whole);
    EXPECT_EQ(rows, ShellRows(File(), "SELECT rowid FROM Sounds;"));
    // Starts after ViewRows has refreshed the view, so the trace holds only the record statement
    // of the page read below.
    StatementTrace trace(Database().GetSession());
    SoundDatabaseViewBase::Records records;
    // The arguments after the container are the largest number of records and then the first
    // index, so this reads indices 0 and 1. Their row ids appear as literals in the IN list.
    whole->ReadRecords(records, 2, 0);
    EXPECT_EQ(trace.GetStatements(), (std::vector<std::string>{"SELECT * FROM Sounds WHERE rowid IN (" +
                                                               std::to_string(rows[0]) + "," +
                                                               std::to_string(rows[1]) + ")"}));
    ASSERT_EQ(records.size(), 2);
    // Each record is looked up in the fixture by its own id, so this loop checks contents and
    // leaves the order of the page to the next test.
    for (const auto& record : records)
        EXPECT_EQ(record.info().name(), MakeFixtureRow(int(record.id())).info().name());
}

TEST_F(SoundViewTest, WholeTablePagesFollowTheViewOrder)
{
    // Its statements carry no order clause, so SQLite returns a page's rows in an order of
    // its own; the page still holds the rows at its indices in index order.
    std::unique_ptr<SoundDatabaseView> whole(static_cast<SoundDatabaseView*>(mLibrary->CreateView()));
    const auto rows = ViewRows(*whole);
    ASSERT_EQ(rows.size(), 60u);
    SoundDatabaseViewBase::Records records;
    // Sixty is not a multiple of seven, so the last page is a short one: it starts at 56 and holds
    // four rows, because min(56 + 7, 60) is 60.
    for (int first = 0; first < 60; first += 7)
    {
        // The same container serves each page, so the comparison below also fails if a read
        // appends to the earlier records instead of replacing them.
        whole->ReadRecords(records, 7, first);
        std::vector<long long> ids;
        for (const auto& record : records)
            ids.push_back(record.id());
        EXPECT_EQ(ids, std::vector<long long>(rows.begin() + first, rows.begin() + std::min(first + 7, 60)))
            << "page at " << first;
    }
}

TEST_F(SoundViewTest, ExpandedStatementTexts)
{
    // The keyword is set first here but comes last in the expected text: the order of the
    // conditions is fixed by the view, not by the order in which the fields were filled.
    Search typed = Keyword("pad", Search::KEYWORD_SEARCH_OPTION_STARTS_WITH, Db::COLUMN_NAME);
    typed.add_data_type(Db::DataType(4));
    typed.add_data_type(Db::DataType(5));
    typed.mutable_rating()->set_rating(3);
    typed.mutable_rating()->set_comparison_operator(Search::INT_OPERATOR_GREATER_THAN_OR_EQUAL_TO);
    // An entry with only a sub category yields a single comparison, yet keeps both pairs of
    // parentheses, one for the entry and one for the list of entries.
    Search subOnly;
    subOnly.add_instrument()->set_sub_category("Analog");
    Search additionalOnly;
    additionalOnly.add_additional_type("Layer");
    Search emptyEntries; // an entry without categories and a group without tags add nothing
    emptyEntries.add_instrument();
    emptyEntries.add_tag_group();
    emptyEntries.set_genre("Rock");

    // Each expected text is compared character by character. ID ASC closes each order, even after
    // a descending key, so that ties have one defined order. The bank key puts IsInProgramBank
    // DESC first, and the unknown key 99 is dropped so that Name leads. An apostrophe is doubled
    // inside the literal.
    const struct
    {
        Search search;
        Sort sort;
        std::string expected;
    } cases[] = {
        {typed, SortBy({{Sort::KEY_NAME, Sort::ORDER_ASCENDING}}),
         "SELECT rowid FROM Sounds WHERE DataType IN (4,5) AND Rating >= 3 AND Name LIKE 'pad%' "
         "ORDER BY Name COLLATE NOCASE ASC, ID ASC"},
        {{}, SortBy({{Sort::KEY_BANK_AND_PROGRAM, Sort::ORDER_ASCENDING}}),
         "SELECT rowid FROM Sounds ORDER BY IsInProgramBank DESC, BankAndProgram ASC, ID ASC"},
        {{}, SortBy({{Sort::KEY_COLLECTION_AND_INDEX, Sort::ORDER_DESCENDING}}),
         "SELECT rowid FROM Sounds ORDER BY Collection COLLATE NOCASE DESC, IndexInCollection DESC, ID ASC"},
        {{}, SortBy({{99, Sort::ORDER_ASCENDING}, {Sort::KEY_NAME, Sort::ORDER_DESCENDING}}),
         "SELECT rowid FROM Sounds ORDER BY Name COLLATE NOCASE DESC, ID ASC"},
        {subOnly, {}, "SELECT rowid FROM Sounds WHERE ((InstrumentSubCategory LIKE '%Analog;%')) ORDER BY ID ASC"},
        {additionalOnly, {}, "SELECT rowid FROM Sounds WHERE (AdditionalType LIKE '%Layer;%') ORDER BY ID ASC"},
        {emptyEntries, {}, "SELECT rowid FROM Sounds WHERE Genre LIKE '%Rock;%' ORDER BY ID ASC"},
        {Keyword("it's", Search::KEYWORD_SEARCH_OPTION_MATCHES_EXACTLY), {},
         "SELECT rowid FROM Sounds WHERE (Name LIKE 'it''s' OR Genre LIKE 'it''s' OR InstrumentMainCategory LIKE "
         "'it''s' OR InstrumentSubCategory LIKE 'it''s' OR Author LIKE 'it''s' OR SongTitle LIKE 'it''s' OR "
         "SongArtist LIKE 'it''s' OR Tag LIKE 'it''s' OR Collection LIKE 'it''s' OR Note LIKE 'it''s' OR Product "
         "LIKE 'it''s' OR AdditionalType LIKE 'it''s') ORDER BY ID ASC"},
    };
    for (const auto& c : cases)
    {
        // A new view per case is required, since RanRowIdStatement can only capture the refresh of
        // a view that has not yet counted its rows.
        auto view = MakeView(c.search, c.sort);
        EXPECT_EQ(RanRowIdStatement(*view), c.expected);
        std::cout << "[ statement ] " << c.expected << "\n";
    }
}

TEST_F(SoundViewTest, ReadColumnsChooseSelectedColumnsAndIgnoreUnknownNumbers)
{
    ReadColumns columns;
    columns.Add(Db::COLUMN_NAME);
    columns.Add(77); // no such column: neither selected nor extracted
    columns.Add(-1);
    columns.Add(Db::COLUMN_RATING);
    auto view = MakeView({}, {}, columns);
    EXPECT_EQ(view->GetRecordStatement(), "SELECT Name,Rating FROM Sounds WHERE rowid IN");
    SoundDatabaseViewBase::Records records;
    // Starts at index 4 in ID order, so the two records are fixture rows 5 and 6. The checks must
    // go by position, because the ID column is not read and the records carry no id.
    view->ReadRecords(records, 2, 4);
    ASSERT_EQ(records.size(), 2);
    EXPECT_EQ(records.Get(0).info().name(), MakeFixtureRow(5).info().name());
    EXPECT_EQ(records.Get(1).info().rating(), MakeFixtureRow(6).info().rating());
    // Only the read columns are filled.
    EXPECT_EQ(records.Get(0).id(), 0);
    EXPECT_EQ(records.Get(0).data_type(), 0);
    EXPECT_EQ(records.Get(0).info().genre_size(), 0);
    EXPECT_TRUE(records.Get(0).info().author().empty());
}

// --- Searches and sorts against the shell --------------------------------------------------

TEST_F(SoundViewTest, SearchesMatchTheSameQueryInTheShell)
{
    // Fills a condition inside an expression, so that each case of the table below can be written
    // as one initializer.
    auto search = [](auto fill) {
        Search s;
        fill(s);
        return s;
    };
    // Pairs a condition with a hand-written WHERE clause that the sqlite3 shell runs by itself, so
    // the expected rows do not come from the code under test. List columns end each entry with a
    // semicolon: '%Rock;%' finds "Modern Rock;", whereas '%Jazz' finds nothing in "Jazz;".
    const struct
    {
        // More than a label: a name containing "never" tells the loop below to expect no rows, so
        // a case must not be renamed without regard to that word.
        const char* what;
        Search search;
        const char* where;
    } cases[] = {
        {"types", search([](Search& s) { s.add_data_type(Db::DataType(4)); s.add_data_type(Db::DataType(6)); }),
         "DataType IN (4,6)"},
        {"genre Rock also matches Modern Rock", search([](Search& s) { s.set_genre("Rock"); }),
         "Genre LIKE '%Rock;%'"},
        {"instruments", search([](Search& s) {
             // Both categories of one entry have to match, while separate entries are
             // alternatives: a sound qualifies as Synth with Digital, or as any Organ.
             auto* a = s.add_instrument();
             a->set_main_category("Synth");
             a->set_sub_category("Digital");
             s.add_instrument()->set_main_category("Organ");
         }),
         "((InstrumentMainCategory LIKE '%Synth;%' AND InstrumentSubCategory LIKE '%Digital;%') OR "
         "(InstrumentMainCategory LIKE '%Organ;%'))"},
        {"rating <", search([](Search& s) {
             s.mutable_rating()->set_rating(2);
             s.mutable_rating()->set_comparison_operator(Search::INT_OPERATOR_LESS_THAN);
         }),
         "Rating < 2"},
        {"tags", search([](Search& s) {
             // Tags nest the other way round from instruments: one tag of a group is enough, but
             // each group has to be satisfied. A sound needs Hard and also either Dark or Soft.
             auto* g = s.add_tag_group();
             g->add_tag("Dark");
             g->add_tag("Soft");
             s.add_tag_group()->add_tag("Hard");
         }),
         "((Tag LIKE '%Dark;%' OR Tag LIKE '%Soft;%') AND (Tag LIKE '%Hard;%'))"},
        {"colors", search([](Search& s) { s.add_color(1); s.add_color(3); }), "Color IN (1,3)"},
        {"collections with an apostrophe",
         search([](Search& s) { s.add_collection_name("user's bank"); s.add_collection_name("None"); }),
         "Collection IN ('user''s bank','None')"},
        {"product", search([](Search& s) { s.set_product("Alpha"); }), "Product = 'Alpha'"},
        {"additional types", search([](Search& s) { s.add_additional_type("Split"); s.add_additional_type("Drum"); }),
         "(AdditionalType LIKE '%Split;%' OR AdditionalType LIKE '%Drum;%')"},
        {"excluded types", search([](Search& s) { s.add_exclude_additional_type("Drum Kit"); }),
         "(AdditionalType NOT LIKE '%Drum Kit;%')"},
        {"write protected, greater-than compares equal", search([](Search& s) {
             // The column holds only a flag, so the view turns greater-than into equality; "> 1"
             // would find nothing for a flag of 0 or 1.
             s.mutable_write_protected()->set_write_protected(true);
             s.mutable_write_protected()->set_comparison_operator(Search::INT_OPERATOR_GREATER_THAN);
         }),
         "WriteProtected == 1"},
        {"write protected !=", search([](Search& s) {
             s.mutable_write_protected()->set_write_protected(true);
             s.mutable_write_protected()->set_comparison_operator(Search::INT_OPERATOR_NOT_EQUAL_TO);
         }),
         "WriteProtected != 1"},
        // The keyword's four options in one column and over all columns.
        {"contains in Name", Keyword("pad", Search::KEYWORD_SEARCH_OPTION_CONTAINS, Db::COLUMN_NAME),
         "Name LIKE '%pad%'"},
        {"starts with in Name", Keyword("pad", Search::KEYWORD_SEARCH_OPTION_STARTS_WITH, Db::COLUMN_NAME),
         "Name LIKE 'pad%'"},
        {"ends with in Name", Keyword("pad 4", Search::KEYWORD_SEARCH_OPTION_ENDS_WITH, Db::COLUMN_NAME),
         "Name LIKE '%pad 4'"},
        {"exact in Name is case-sensitive", Keyword("pad", Search::KEYWORD_SEARCH_OPTION_MATCHES_EXACTLY, Db::COLUMN_NAME),
         "Name = 'pad'"},
        {"contains everywhere", Keyword("warm", Search::KEYWORD_SEARCH_OPTION_CONTAINS),
         "(Name LIKE '%warm%' OR Genre LIKE '%warm%' OR InstrumentMainCategory LIKE '%warm%' OR "
         "InstrumentSubCategory LIKE '%warm%' OR Author LIKE '%warm%' OR SongTitle LIKE '%warm%' OR SongArtist LIKE "
         "'%warm%' OR Tag LIKE '%warm%' OR Collection LIKE '%warm%' OR Note LIKE '%warm%' OR Product LIKE '%warm%' "
         "OR AdditionalType LIKE '%warm%')"},
        {"starts with everywhere", Keyword("b", Search::KEYWORD_SEARCH_OPTION_STARTS_WITH),
         "(Name LIKE 'b%' OR Genre LIKE 'b%' OR InstrumentMainCategory LIKE 'b%' OR InstrumentSubCategory LIKE 'b%' "
         "OR Author LIKE 'b%' OR SongTitle LIKE 'b%' OR SongArtist LIKE 'b%' OR Tag LIKE 'b%' OR Collection LIKE "
         "'b%' OR Note LIKE 'b%' OR Product LIKE 'b%' OR AdditionalType LIKE 'b%')"},
        {"ends with never matches inside a list column", Keyword("Jazz", Search::KEYWORD_SEARCH_OPTION_ENDS_WITH),
         "(Name LIKE '%Jazz' OR Genre LIKE '%Jazz' OR InstrumentMainCategory LIKE '%Jazz' OR InstrumentSubCategory "
         "LIKE '%Jazz' OR Author LIKE '%Jazz' OR SongTitle LIKE '%Jazz' OR SongArtist LIKE '%Jazz' OR Tag LIKE "
         "'%Jazz' OR Collection LIKE '%Jazz' OR Note LIKE '%Jazz' OR Product LIKE '%Jazz' OR AdditionalType LIKE "
         "'%Jazz')"},
        {"exact everywhere ignores case", Keyword("ALPHA", Search::KEYWORD_SEARCH_OPTION_MATCHES_EXACTLY),
         "(Name LIKE 'ALPHA' OR Genre LIKE 'ALPHA' OR InstrumentMainCategory LIKE 'ALPHA' OR InstrumentSubCategory "
         "LIKE 'ALPHA' OR Author LIKE 'ALPHA' OR SongTitle LIKE 'ALPHA' OR SongArtist LIKE 'ALPHA' OR Tag LIKE "
         "'ALPHA' OR Collection LIKE 'ALPHA' OR Note LIKE 'ALPHA' OR Product LIKE 'ALPHA' OR AdditionalType LIKE "
         "'ALPHA')"},
        {"apostrophe in a keyword", Keyword("O'Brien", Search::KEYWORD_SEARCH_OPTION_STARTS_WITH, Db::COLUMN_NAME),
         "Name LIKE 'O''Brien%'"},
        {"% in a keyword stays a wildcard", Keyword("a%pad", Search::KEYWORD_SEARCH_OPTION_CONTAINS, Db::COLUMN_NOTE),
         "Note LIKE '%a%pad%'"},
        {"_ in a keyword stays a wildcard", Keyword("plain_", Search::KEYWORD_SEARCH_OPTION_STARTS_WITH, Db::COLUMN_NOTE),
         "Note LIKE 'plain_%'"},
        {"all kinds at once", search([](Search& s) {
             // This assignment replaces the whole condition, so it has to come before the other
             // setters or it would wipe what they stored.
             s = Keyword("pad", Search::KEYWORD_SEARCH_OPTION_CONTAINS);
             s.set_genre("Rock");
             s.mutable_rating()->set_rating(1);
             s.mutable_rating()->set_comparison_operator(Search::INT_OPERATOR_GREATER_THAN_OR_EQUAL_TO);
             s.add_exclude_additional_type("Drum Kit");
         }),
         "Genre LIKE '%Rock;%' AND Rating >= 1 AND (Name LIKE '%pad%' OR Genre LIKE '%pad%' OR "
         "InstrumentMainCategory LIKE '%pad%' OR InstrumentSubCategory LIKE '%pad%' OR Author LIKE '%pad%' OR "
         "SongTitle LIKE '%pad%' OR SongArtist LIKE '%pad%' OR Tag LIKE '%pad%' OR Collection LIKE '%pad%' OR Note "
         "LIKE '%pad%' OR Product LIKE '%pad%' OR AdditionalType LIKE '%pad%') AND (AdditionalType NOT LIKE "
         "'%Drum Kit;%')"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto view = MakeView(c.search);
        // The view gets no sort condition and therefore lists by ID, which is why the shell query
        // needs the same order for the two lists to be equal element by element.
        const auto expected = ShellRows(File(), std::string("SELECT rowid FROM Sounds WHERE ") + c.where + " ORDER BY ID;");
        EXPECT_EQ(ViewRows(*view), expected);
        const bool expectsNone = std::string(c.what).find("never") != std::string::npos;
        // Two empty results would agree without proving anything, so a case must find rows unless
        // its name says otherwise.
        EXPECT_EQ(expected.empty(), expectsNone) << "the fixture gives every other case some rows";
        std::cout << "[ search ] " << c.what << ": " << expected.size() << " rows\n";
    }

    // The statements above hold these facts about the fixture.
    auto rows = [this](const Search& s) {
        // Returns the rows as a std::set because std::includes needs both ranges sorted, and a
        // view's own order need not be ascending by id.
        auto view = MakeView(s);
        const auto list = ViewRows(*view);
        return std::set<long long>(list.begin(), list.end());
    };
    // True when a holds each id of b. An empty b also gives true, so the tests for non-empty sets
    // around these calls are needed to give the result meaning.
    const auto includes = [](const std::set<long long>& a, const std::set<long long>& b) {
        return std::includes(a.begin(), a.end(), b.begin(), b.end());
    };
    Search rock;
    rock.set_genre("Rock");
    Search modernRock;
    modernRock.set_genre("Modern Rock");
    EXPECT_FALSE(rows(modernRock).empty());
    EXPECT_TRUE(includes(rows(rock), rows(modernRock)));
    EXPECT_TRUE(rows(Keyword("Jazz", Search::KEYWORD_SEARCH_OPTION_ENDS_WITH, Db::COLUMN_GENRE)).empty());
    // With one named column an exact keyword is compared by "=", which respects case, so "Pad" and
    // "pad" find different rows. Over all columns it is compared by LIKE, which ignores ASCII
    // case, so that result contains both sets.
    const auto upper = rows(Keyword("Pad", Search::KEYWORD_SEARCH_OPTION_MATCHES_EXACTLY, Db::COLUMN_NAME));
    const auto lower = rows(Keyword("pad", Search::KEYWORD_SEARCH_OPTION_MATCHES_EXACTLY, Db::COLUMN_NAME));
    const auto anyCase = rows(Keyword("pad", Search::KEYWORD_SEARCH_OPTION_MATCHES_EXACTLY));
    EXPECT_FALSE(upper.empty());
    EXPECT_FALSE(lower.empty());
    EXPECT_FALSE(includes(upper, lower));
    EXPECT_TRUE(includes(anyCase, upper));
    EXPECT_TRUE(includes(anyCase, lower));
}

TEST_F(SoundViewTest, EverySortKeyBothWaysMatchesTheShell)
{
    // Indexed by the key's number, so the entries must stay in the order of the Sort::Key values
    // up to KEY_WRITE_PROTECTED. Each {} stands for the direction; IsInProgramBank has a fixed
    // DESC because sounds in a program bank come first in both directions.
    const char* const orderOfKey[] = {
        "DataType {}",
        "Name COLLATE NOCASE {}",
        "InstrumentMainCategory COLLATE NOCASE {}, InstrumentSubCategory COLLATE NOCASE {}",
        "Author COLLATE NOCASE {}",
        "SongTitle COLLATE NOCASE {}",
        "SongArtist COLLATE NOCASE {}",
        "CreatedDateTime {}",
        "LastModifiedDateTime {}",
        "LastAccessedDateTime {}",
        "TotalPlayTime {}",
        "Rating {}",
        "Collection COLLATE NOCASE {}, IndexInCollection {}",
        "Color {}",
        "IsInProgramBank DESC, BankAndProgram {}",
        "Product COLLATE NOCASE {}",
        "AdditionalType COLLATE NOCASE {}",
        "WriteProtected {}",
    };
    for (int key = 0; key <= Sort::KEY_WRITE_PROTECTED; ++key)
    {
        for (const bool descending : {false, true})
        {
            SCOPED_TRACE("key " + std::to_string(key) + (descending ? " descending" : " ascending"));
            std::string order = orderOfKey[key];
            // Repeats until no placeholder is left, since the instrument and collection texts
            // contain two. It ends because neither ASC nor DESC contains "{}".
            for (size_t at; (at = order.find("{}")) != std::string::npos;)
                order.replace(at, 2, descending ? "DESC" : "ASC");
            // The ascending pass sends ORDER_DEFAULT, which shows that an order left at its
            // default sorts upwards. ORDER_ASCENDING itself is covered by the two-key check below.
            auto view = MakeView({}, SortBy({{key, descending ? Sort::ORDER_DESCENDING : Sort::ORDER_DEFAULT}}));
            // The lists are compared in order, so rows with equal keys need the ID tie-break on
            // both sides; without it SQLite could return them in either order.
            EXPECT_EQ(ViewRows(*view), ShellRows(File(), "SELECT rowid FROM Sounds ORDER BY " + order + ", ID ASC;"));
        }
    }
    // Two keys: the first decides, the second breaks its ties.
    auto view = MakeView({}, SortBy({{Sort::KEY_RATING, Sort::ORDER_DESCENDING}, {Sort::KEY_NAME, Sort::ORDER_ASCENDING}}));
    EXPECT_EQ(ViewRows(*view),
              ShellRows(File(), "SELECT rowid FROM Sounds ORDER BY Rating DESC, Name COLLATE NOCASE ASC, ID ASC;"));
}

// --- Pages -----------------------------------------------------------------------------------

TEST_F(SoundViewTest, PagesFollowTheViewOrder)
{
    Search search;
    search.add_data_type(Db::DataType(4));
    auto view = MakeView(search, SortBy({{Sort::KEY_NAME, Sort::ORDER_DESCENDING}}));
    const auto rows = ViewRows(*view);
    // The numbers below rest on this count: index 12 is the first one past the end, and index 9
    // leaves three rows.
    ASSERT_EQ(rows.size(), 12u);
    SoundDatabaseViewBase::Records records;

    view->ReadRecords(records, 5, 3);
    ASSERT_EQ(records.size(), 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(records.Get(i).id(), rows[size_t(3 + i)]);

    {
        // The block limits the trace to reads that must not reach the database. The container
        // still holds five records from the previous read, so the size checks also show that an
        // empty page clears it.
        StatementTrace trace(Database().GetSession());
        view->ReadRecords(records, 5, 12); // first equal to the count: nothing, no query
        EXPECT_EQ(records.size(), 0);
        view->ReadRecords(records, 0, 0);
        view->ReadRecords(records, 5, -1);
        EXPECT_EQ(records.size(), 0);
        EXPECT_TRUE(trace.GetStatements().empty());
    }

    view->ReadRecords(records, 100, 9); // past the end: the rest
    ASSERT_EQ(records.size(), 3);
    EXPECT_EQ(records.Get(2).id(), rows[11]);

    // A row deleted since the refresh is missing from its page.
    SparseSet<long long> gone;
    // A run is given as its first value and one past its last, so this one holds the single id
    // rows[10].
    gone.AddRange({rows[10], rows[10] + 1});
    Database().DeleteRecords(gone);
    view->ReadRecords(records, 100, 9);
    // The deleted row leaves no placeholder: the page closes up to rows[9] and rows[11]. A view
    // bound to a list differs and returns a cleared record for a row that is gone.
    ASSERT_EQ(records.size(), 2);
    EXPECT_EQ(records.Get(0).id(), rows[9]);
    EXPECT_EQ(records.Get(1).id(), rows[11]);
}

TEST_F(SoundViewTest, IndexLookUps)
{
    Search search;
    search.add_data_type(Db::DataType(5));
    auto view = MakeView(search, SortBy({{Sort::KEY_RATING, Sort::ORDER_ASCENDING}}));
    const auto rows = ViewRows(*view);
    ASSERT_FALSE(rows.empty());
    // The last row id maps to the last index, so the two look-ups are inverse within the view.
    // Outside it, -1 means no such row and 0 means no such index.
    EXPECT_EQ(view->GetIndexOfRowID(rows.back()), int(rows.size()) - 1);
    EXPECT_EQ(view->GetIndexOfRowID(1000), -1);
    EXPECT_EQ(view->GetRowIDOfIndex(0), rows[0]);
    EXPECT_EQ(view->GetRowIDOfIndex(int(rows.size())), 0);
    EXPECT_EQ(view->GetRowIDOfIndex(-1), 0);

    // A peer's sets may be huge: only the view's rows are visited.
    SparseSet<int> indices;
    // The run covers four billion indices, far too many to step through one by one.
    indices.AddRange({-2000000000, 2000000000});
    SparseSet<long long> ids;
    view->GetRowIDOfIndex(indices, ids);
    EXPECT_EQ(ids.GetNumValues(), (long long)rows.size());
    SparseSet<long long> everything;
    // This run spans 2^63 ids, one more than a signed 64-bit count can express, so the look-up
    // cannot depend on the length of the run.
    everything.AddRange({-(1LL << 62), 1LL << 62});
    SparseSet<int> found;
    view->GetIndexOfRowID(everything, found);
    EXPECT_EQ(found.GetNumValues(), (long long)rows.size());
    SparseSet<long long> all;
    view->GetAllRowIDs(all);
    EXPECT_EQ(all, ids);

    // The shared single-index form, through the set form, at the ends of the index range.
    for (const int index : {std::numeric_limits<int>::max(), std::numeric_limits<int>::min(), -1})
        EXPECT_EQ(view->SoundDatabaseViewBase::GetRowIDOfIndex(index), 0) << index;
    // The qualified name calls the base class version directly, without virtual dispatch. The
    // largest int above is its hard case: a run for that one index would have to end at a value
    // that int cannot hold.
    EXPECT_EQ(view->SoundDatabaseViewBase::GetRowIDOfIndex(0), rows[0]);
}

// --- Lazy refresh ----------------------------------------------------------------------------

TEST_F(SoundViewTest, ManyNoticesCostOneQuery)
{
    auto view = MakeView();
    CountingViewListener listener;
    view->mListeners.Add(&listener);
    // Counting first leaves the view fresh, so the traced part starts with no refresh pending.
    EXPECT_EQ(view->CountResults(), 60);
    StatementTrace trace(Database().GetSession());
    // The ids go from 1 to 60 and then from 1 to 40 again. A notice only marks the rows as stale,
    // so none of the hundred runs a statement.
    for (int i = 0; i < 100; ++i)
        mLibrary->NotifySoundChanged(1 + i % 60);
    EXPECT_TRUE(trace.GetStatements().empty());
    EXPECT_EQ(view->CountResults(), 60);
    EXPECT_EQ(view->CountResults(), 60);
    // The first count after the notices refreshes and the second reuses its result. Listeners are
    // not merged in the same way: they hear each notice.
    EXPECT_EQ(trace.GetStatements().size(), 1u);
    EXPECT_EQ(listener.mCount, 100);
    view->mListeners.Remove(&listener);
}

TEST_F(SoundViewTest, ConditionChangesRebuildTheStatements)
{
    auto view = MakeView();
    CountingViewListener listener;
    view->mListeners.Add(&listener);
    EXPECT_EQ(view->CountResults(), 60);
    Search search;
    search.set_product("Alpha");
    // A new condition makes the current rows stale, so the next count uses the new statement and
    // finds the 20 Alpha rows instead of 60.
    view->SetSearchCondition(search);
    EXPECT_EQ(view->CountResults(), 20);
    view->SetSortCondition(SortBy({{Sort::KEY_NAME, Sort::ORDER_ASCENDING}}));
    EXPECT_EQ(ViewRows(*view), ShellRows(File(), "SELECT rowid FROM Sounds WHERE Product='Alpha' ORDER BY Name "
                                                 "COLLATE NOCASE, ID;"));
    ReadColumns columns;
    columns.Add(Db::COLUMN_ID);
    StatementTrace trace(Database().GetSession());
    view->SetReadColumns(columns); // the rows stay: no query
    EXPECT_TRUE(trace.GetStatements().empty());
    // One notice for each of the three setters, including SetReadColumns: its row ids stay valid,
    // but records read earlier may hold other columns.
    EXPECT_EQ(listener.mCount, 3);
    view->mListeners.Remove(&listener);
}

TEST_F(SoundViewTest, AnInstalledCacheIsResetByNotifications)
{
    auto view = MakeView();
    auto cache = std::make_unique<SoundDatabaseViewBase::Cache>();
    // Sets a page size of 50 and two pages. The fields filled next get values unlike the reset
    // state, so that the reset can be seen.
    cache->Initialize(50, 2);
    cache->mCachedCount = 60;
    cache->mPageMap.insert({7, cache->mPages[0].get()});
    // Ownership moves to the view on the next line; this plain pointer stays usable only while the
    // view keeps that cache.
    SoundDatabaseViewBase::Cache* raw = cache.get();
    view->SetCache(std::move(cache));
    mLibrary->NotifySoundAdded(5);
    // The notice discards what was cached, the count and the page map, but keeps the page size and
    // page count, so the cache can be filled again without a new Initialize.
    EXPECT_EQ(raw->mCachedCount, -1);
    EXPECT_EQ(raw->GetPageSize(), 50);
    EXPECT_EQ(raw->GetPageCount(), 2);
    EXPECT_TRUE(raw->mPageMap.empty());
    EXPECT_EQ(raw->mSecondPosition, -1);
}

TEST_F(SoundViewTest, CreateViewNeedsAnOpenDatabase)
{
    // With the session released, both forms of CreateView have to return null instead of a view
    // that could not run its statements.
    mLibrary->GetSoundDatabase().ReleaseSession();
    EXPECT_EQ(mLibrary->CreateView(), nullptr);
    EXPECT_EQ(mLibrary->CreateView({}, {}, {}), nullptr);
}

// --- Views that follow a sound list ----------------------------------------------------------

TEST_F(SoundViewTest, ABoundViewListsTheItemsInListOrder)
{
    ListTree list({7, 3, 7});
    // The keyword is there to be ignored: while the view is bound, its rows are the list's items,
    // so the search filters nothing and all three items are counted.
    SoundDatabaseView view(Database(), list.GetList(), {}, {}, Keyword("nothing", Search::KEYWORD_SEARCH_OPTION_CONTAINS));
    EXPECT_TRUE(view.IsBound());
    EXPECT_EQ(view.GetAssociatedSoundList(), list.GetList());
    StatementTrace trace(Database().GetSession());
    EXPECT_EQ(view.CountResults(), 3);
    EXPECT_TRUE(trace.GetStatementsBeginningWith("SELECT rowid").empty());
    SoundDatabaseViewBase::Records records;
    view.ReadRecords(records, 10, 0);
    // Id 7 is in the list twice and gives two records, although an SQL IN list would return its
    // row only once. An index in the page therefore always matches the item's index in the list.
    ASSERT_EQ(records.size(), 3);
    EXPECT_EQ(records.Get(0).id(), 7);
    EXPECT_EQ(records.Get(1).id(), 3);
    EXPECT_EQ(records.Get(2).id(), 7);
    EXPECT_EQ(records.Get(1).info().name(), MakeFixtureRow(3).info().name()); // every column
    // For an id that occurs more than once, the first index is returned.
    EXPECT_EQ(view.GetIndexOfRowID(7), 0);

    // An item that holds no row id, and one whose row is gone, read as cleared records.
    list.Append(99);
    // Item 3 now holds a text, which counts as row id 0. Item 4 holds 1000, an id that no fixture
    // row has.
    list.GetItem(3)->SetValue(ParameterValue("text"), Object::InternalImmediate);
    list.Append(1000);
    view.ReadRecords(records, 2, 3);
    // Both items keep their place as cleared records, so later records of a page would not shift
    // against the list.
    ASSERT_EQ(records.size(), 2);
    EXPECT_EQ(records.Get(0).id(), 0);
    EXPECT_EQ(records.Get(1).id(), 0);
    EXPECT_EQ(view.GetRowIDOfIndex(3), 0);
}

TEST_F(SoundViewTest, AnItemHoldingTheLargestIdStaysOutOfRowSets)
{
    // An item's value is whatever the list's editor set; no row has the largest 64-bit id and
    // no row set can hold it (a run ends one past its last id).
    const long long largest = std::numeric_limits<long long>::max();
    ListTree list({7, largest, 3});
    SoundDatabaseView view(Database(), list.GetList(), {}, {}, {});
    // The look-up of a single index returns the item's value unchanged; only the set forms leave
    // this id out.
    EXPECT_EQ(view.GetRowIDOfIndex(1), largest);
    SparseSet<long long> all;
    view.GetAllRowIDs(all);
    // Boundaries are pairs of a first id and one past the last, so these are the runs [3,4) and
    // [7,8). Both ordinary ids are present and the largest one was skipped.
    EXPECT_EQ(all.GetBoundaries(), (std::vector<long long>{3, 4, 7, 8}));
    SparseSet<long long> held;
    // This is the highest id a set can hold, and its run ends exactly at the largest value. The
    // item with that value must not be taken for a member, so only index 0, which holds 7, is
    // found.
    held.AddSortedValue(largest - 1);
    held.AddSortedValue(7);
    SparseSet<int> indices;
    view.GetIndexOfRowID(held, indices);
    EXPECT_EQ(indices.GetBoundaries(), (std::vector<int>{0, 1}));
}

TEST_F(SoundViewTest, ABoundViewFollowsEditsOfTheList)
{
    ListTree list({7, 3, 7});
    SoundDatabaseView view(Database(), list.GetList(), {}, {}, {});
    CountingViewListener listener;
    view.mListeners.Add(&listener);

    list.Append(5, 1); // added
    EXPECT_EQ(ViewRows(view), (std::vector<long long>{7, 5, 3, 7}));
    // Removes two items starting at index 2, which leaves 7 and 5.
    list.GetItems()->DeleteChildObjects(2, 2, Object::InternalImmediate); // removed
    EXPECT_EQ(ViewRows(view), (std::vector<long long>{7, 5}));
    list.Append(9);
    // Entry i gives the new index of the item now at i. From 7, 5, 9 the values 2, 0, 1 send 7 to
    // the end, 5 to the front and 9 to the middle, giving 5, 9, 7.
    list.GetItems()->RearrangeChildObjects({2, 0, 1}, Object::InternalImmediate); // rearranged
    EXPECT_EQ(ViewRows(view), (std::vector<long long>{5, 9, 7}));
    list.GetItem(1)->SetValue(ParameterValue(11LL), Object::InternalImmediate); // changed
    EXPECT_EQ(ViewRows(view), (std::vector<long long>{5, 11, 7}));
    const int heard = listener.mCount;
    // Only a lower bound is required for real edits; the exact check below counts from this value.
    EXPECT_GE(heard, 4);

    // Positions that do not fit leave the list alone and still notify.
    view.ChildAdded(list.GetItems(), 10, 1);
    // These calls go straight to the view while the list keeps its three items. Here five items
    // are to go from index 2, where just one exists; the first order below has two entries for
    // three items, and the second names index 5.
    view.ChildRemoved(list.GetItems(), 2, 5);
    view.ChildRearranged(list.GetItems(), {0, 1});
    view.ChildRearranged(list.GetItems(), {0, 5, 1});
    EXPECT_EQ(ViewRows(view), (std::vector<long long>{5, 11, 7}));
    EXPECT_EQ(listener.mCount, heard + 4);

    // Value changes of the list object or of the items object edit nothing.
    view.ObjectValueChanged(list.GetItems(), Object::InternalImmediate);
    EXPECT_EQ(ViewRows(view), (std::vector<long long>{5, 11, 7}));
    view.mListeners.Remove(&listener);
}

TEST_F(SoundViewTest, SoundAddedNotifiesOnlyUnboundViews)
{
    ListTree list({2});
    SoundDatabaseView bound(Database(), list.GetList(), {}, {}, {});
    auto unbound = MakeView();
    CountingViewListener boundListener;
    CountingViewListener unboundListener;
    bound.mListeners.Add(&boundListener);
    unbound->mListeners.Add(&unboundListener);
    // Id 61 is in neither the table nor the list. A bound view's rows change only with its list,
    // so the news concerns just the unbound view.
    mLibrary->NotifySoundAdded(61);
    EXPECT_EQ(boundListener.mCount, 0);
    EXPECT_EQ(unboundListener.mCount, 1);
    EXPECT_EQ(bound.CountResults(), 1);
    // Unlike an added sound, a changed one can alter a record that the bound view shows, so its
    // listener is told.
    mLibrary->NotifySoundChanged(2);
    EXPECT_EQ(boundListener.mCount, 1);
    // The listeners were declared after the views and are destroyed before them, so they have to
    // be removed while both still exist.
    bound.mListeners.Remove(&boundListener);
    unbound->mListeners.Remove(&unboundListener);
}

TEST_F(SoundViewTest, DeletingTheItemsUnbindsTheView)
{
    ListTree list({7, 3});
    Search search;
    // The search has no effect as long as the items exist. It is kept for the moment the view
    // becomes unbound, when the count goes from the two items to the 20 Alpha rows.
    search.set_product("Alpha");
    SoundDatabaseView view(Database(), list.GetList(), {}, {}, search);
    EXPECT_EQ(view.CountResults(), 2);
    list.DeleteItems();
    EXPECT_FALSE(view.IsBound());
    // Being associated and being bound are separate states: the view still knows its list object
    // but no longer takes rows from it.
    EXPECT_EQ(view.GetAssociatedSoundList(), list.GetList());
    StatementTrace trace(Database().GetSession());
    EXPECT_EQ(view.CountResults(), 20);
    // Losing the items also made the old rows stale, so the count ran the row-id statement once.
    EXPECT_EQ(trace.GetStatementsBeginningWith("SELECT rowid").size(), 1u);

    // Unbound now: an added sound is news to its listeners.
    EXPECT_EQ(NoticesOfAnAddedSound(view), 1);
}

TEST_F(SoundViewTest, AListWithoutItemsLeavesTheViewUnbound)
{
    // The second argument creates the list object without an items object. The view can then
    // remember the list but has nothing to follow, so it works as an unbound view over the whole
    // table.
    ListTree list({}, false);
    SoundDatabaseView view(Database(), list.GetList(), {}, {}, {});
    EXPECT_FALSE(view.IsBound());
    EXPECT_EQ(view.GetAssociatedSoundList(), list.GetList());
    StatementTrace trace(Database().GetSession());
    EXPECT_EQ(view.CountResults(), 60);
    EXPECT_EQ(trace.GetStatementsBeginningWith("SELECT rowid").size(), 1u);

    // Its rows come from its SQL, so an added sound is news to its listeners.
    EXPECT_EQ(NoticesOfAnAddedSound(view), 1);
}

TEST_F(SoundViewTest, AViewOutlivesItsListAndTheLibrary)
{
    // Both objects are held by pointer so that the test can choose the order of destruction: list,
    // library, view.
    auto list = std::make_unique<ListTree>(std::vector<long long>{4});
    auto bound = std::make_unique<SoundDatabaseView>(Database(), list->GetList(), ReadColumns(), Sort(), Search());
    list.reset(); // the list object goes first: the view forgets it
    EXPECT_EQ(bound->GetAssociatedSoundList(), nullptr);
    EXPECT_FALSE(bound->IsBound());
    // With the list gone, the view falls back to its own statement, and its empty search finds all
    // 60 rows.
    EXPECT_EQ(bound->CountResults(), 60);

    delete mLibrary; // the view's destructor must not make a new library
    // The fixture's pointer would otherwise still refer to the deleted library. From here on the
    // helpers that use mLibrary must not be called.
    mLibrary = nullptr;
    // Runs the view's destructor with no library alive; the check below would find an instance if
    // the destructor had asked for one in a way that creates it.
    bound.reset();
    EXPECT_EQ(SoundLibrary::GetInstanceIfExists(), nullptr);
}
