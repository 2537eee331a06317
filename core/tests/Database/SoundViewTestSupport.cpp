/*
 * Produces the data the view tests run on and reads results back in a comparable form. Sound
 * records are computed from a row number and written in one transaction, so a test can predict the
 * table's content. ListTree builds and owns a small object tree whose items carry row ids,
 * including items whose parent was deleted during a test. ViewRows and ShellRows both return plain
 * row id lists in result order, which lets a view be checked against a query run by the sqlite3
 * shell.
 */
#include "SoundViewTestSupport.h"

#include "DatabaseTestSupport.h"

#include <sstream>

namespace SoundViewTestSupport
{
using namespace Calliven;
namespace Db = VellProtocolMessage::SoundDatabase;

// Each field depends on i alone. Row 12, for example, has data type 12 % 5 + 3 = 5, the name "Warm
// Pad" without a suffix, and the genres "Rock" and "Jazz".
Record MakeFixtureRow(int i)
{
    static const char* const genres[] = {"Rock", "Modern Rock", "Jazz", "Pop", "Rock and Roll", "Ambient"};
    static const std::pair<const char*, const char*> instruments[] = {
        {"Synth", "Analog"}, {"Synth", "Digital"}, {"Keys", "Clav"}, {"Bass", "Analog"}, {"Organ", ""}};
    static const char* const tags[] = {"Dark", "Bright", "Soft", "Hard"};
    static const char* const names[] = {"Pad", "pad", "Warm Pad", "Lead", "O'Brien Pad", "Bass Pad",
                                        "Keys", "Padding", "Bell", "Brass"};
    Record r;
    r.set_id(i);
    r.set_data_type(Db::DataType(i % 5 + 3)); // 3 .. 7
    auto* info = r.mutable_info();
    info->set_name(std::string(names[i % 10]) + (i % 3 == 0 ? "" : " " + std::to_string(i % 7)));
    info->add_genre(genres[i % 6]);
    if (i % 4 == 0)
        info->add_genre("Jazz");
    const auto& instrument = instruments[i % 5];
    info->add_instrument_main_category(instrument.first);
    if (*instrument.second != '\0')
        info->add_instrument_sub_category(instrument.second);
    info->set_author(i % 2 == 0 ? "Ann" : "bob");
    info->add_song_title("Song " + std::to_string(i % 4));
    info->add_song_artist(i % 3 == 0 ? "Zed" : "amy");
    // 37 and 50 share no factor, so rows 1 to 50 get distinct times in scrambled order; row 51
    // repeats the time of row 1.
    info->set_created_unix_time(1000 + (i * 37) % 50);
    info->set_last_modified_unix_time(2000 + (i * 11) % 13);
    info->set_last_accessed_unix_time(3000 + (i * 7) % 17);
    info->set_total_play_second(uint32_t((i * 13) % 9));
    info->add_tag(tags[i % 4]);
    // The second tag can equal the first: row 9 carries "Bright" twice.
    if (i % 3 == 0)
        info->add_tag(tags[(i / 5) % 4]);
    info->set_rating(uint32_t(i % 6));
    info->set_collection_name(i % 5 == 0 ? "" : (i % 2 == 0 ? "Factory" : "user's bank"));
    // Runs against the row id and reaches 0 at row 60; a larger i would wrap to a huge unsigned
    // number.
    info->set_index_in_collection(uint32_t(60 - i));
    info->set_color_ahsv(uint32_t(i % 4));
    info->set_note(i % 7 == 0 ? "a warm pad, 100% analog" : "plain_note");
    info->set_is_in_program_bank(i % 4 == 1);
    info->set_bank_and_program(uint32_t((i * 5) % 11));
    info->set_product(i % 3 == 0 ? "Alpha" : "alpha");
    info->add_additional_type(i % 2 == 0 ? "Layer" : "Split");
    if (i % 5 == 0)
        info->add_additional_type("Drum Kit");
    info->set_write_protected(i % 3 == 1);
    return r;
}

void WriteFixtureRows(SoundDatabase& database, int count)
{
    SQLiteDatabase::ScopedTransaction transaction(&database);
    for (int i = 1; i <= count; ++i)
        database.WriteRecord(MakeFixtureRow(i));
    transaction.mCommit = true;
}

const ParameterDescriptor* RowIdObject::GetParameterDescriptor() const
{
    static const RowIdDescriptor descriptor;
    return &descriptor;
}

RowIdObject::RowIdObject(const ParameterValue& value) : ServerObject("Item"), mValue(value)
{
}

ListTree::ListTree(const std::vector<long long>& ids, bool withItems) : mList(new ServerObject("List"))
{
    // Without items mItems stays null, so Append, GetItem and DeleteItems must not be called on
    // such a tree.
    if (!withItems)
    {
        mList->AddChildObject(new ServerObject("Other"));
        return;
    }
    mItems = new ServerObject("Items");
    mList->AddChildObject(mItems);
    for (long long id : ids)
        Append(id);
}

namespace
{
void DeleteSubtree(Object* object)
{
    // The children are collected first, because the object cannot be asked for them once it is
    // deleted.
    std::vector<Object*> children;
    for (int i = 0; i < object->GetNumChildObjects(); ++i)
        children.push_back(object->GetMutableChildObject(i));
    delete object;
    for (Object* child : children)
        DeleteSubtree(child);
}
} // namespace

ListTree::~ListTree()
{
    DeleteSubtree(mList);
    for (Object* orphan : mOrphans)
        DeleteSubtree(orphan);
}

void ListTree::Append(long long id, int index)
{
    mItems->AddChildObject(new RowIdObject(ParameterValue(id)), index);
}

void ListTree::DeleteItems()
{
    // The items are saved before their parent goes, since nothing else would lead the destructor
    // to them.
    for (int i = 0; i < mItems->GetNumChildObjects(); ++i)
        mOrphans.push_back(mItems->GetMutableChildObject(i));
    mList->DeleteChildObjects(mList->GetIndexOfChildObject(mItems), 1, Object::InternalImmediate);
    mItems = nullptr;
}

std::vector<long long> ViewRows(SoundDatabaseViewBase& view)
{
    std::vector<long long> rows;
    const int count = view.CountResults();
    if (count < 1)
        return rows;
    SparseSet<int> indices;
    indices.AddRange({0, count});
    view.GetRowIDOfIndex(indices, rows);
    return rows;
}

std::vector<long long> ShellRows(const std::string& file, const std::string& query)
{
    std::istringstream lines(DatabaseTestSupport::RunShell(file, query));
    std::vector<long long> rows;
    std::string line;
    // stoll reads the leading number and ignores what follows, so the query should print the id
    // first.
    while (std::getline(lines, line))
        rows.push_back(std::stoll(line)); // an error message fails here, loudly
    return rows;
}
} // namespace SoundViewTestSupport
