// Test support of the view tests: a 60-row sound table of varied metadata, a sound-list
// object tree ("List" with the child "Items" whose children hold 64-bit row ids), and a view
// listener that counts what it hears.
#pragma once

#include "Database/SoundDatabaseView.h"
#include "Object/ServerObject.h"
#include "Parameter/ParameterDescriptor.h"
#include "Parameter/ParameterValue.h"
#include "SoundLibraryTestSupport.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace SoundViewTestSupport
{
using Record = Calliven::SoundLibraryBase::Record;

// The fixture's row i (1-based; the row id is i).
Record MakeFixtureRow(int i);
// Writes rows 1 .. count in one transaction.
void WriteFixtureRows(Calliven::SoundDatabase& database, int count);

// Accepts 64-bit integers (and everything else) unchanged.
class RowIdDescriptor : public Calliven::ParameterDescriptor
{
public:
    RowIdDescriptor() : Calliven::ParameterDescriptor("Row Id") {}
    ParameterType GetParameterType() const override { return TypeDatabaseSelector; }
    bool AllowUndo() const override { return false; }
    Calliven::ParameterValue ConvertTextToValue(const std::string& text) const override
    {
        return Calliven::ParameterValue(std::stoll(text));
    }
    std::string ConvertValueToText(const Calliven::ParameterValue& value) const override { return value.ToString(); }
};

// One list item: a server object holding a row id (or any other value).
class RowIdObject : public Calliven::ServerObject
{
public:
    explicit RowIdObject(const Calliven::ParameterValue& value);
    const Calliven::ParameterDescriptor* GetParameterDescriptor() const override;
    Calliven::ParameterValue GetValue() const override { return mValue; }

protected:
    void SetParameterValueInternal(const Calliven::ParameterValue& value) override { mValue = value; }

private:
    Calliven::ParameterValue mValue;
};

// "List" with the child "Items" (unless withItems is false) holding one RowIdObject per id.
// Deletes the whole tree (a server object only detaches its children).
class ListTree
{
public:
    explicit ListTree(const std::vector<long long>& ids, bool withItems = true);
    ~ListTree();
    ListTree(const ListTree&) = delete;
    ListTree& operator=(const ListTree&) = delete;

    Calliven::ServerObject* GetList() const { return mList; }
    Calliven::ServerObject* GetItems() const { return mItems; }
    Calliven::Object* GetItem(int index) const { return mItems->GetMutableChildObject(index); }
    void Append(long long id, int index = -1);
    // Deletes the "Items" child; its children stay owned by the tree.
    void DeleteItems();

private:
    Calliven::ServerObject* mList;
    Calliven::ServerObject* mItems = nullptr;
    std::vector<Calliven::Object*> mOrphans;
};

class CountingViewListener : public Calliven::SoundDatabaseViewBase::Listener
{
public:
    void SoundDatabaseViewUpdated(Calliven::SoundDatabaseViewBase*) override { ++mCount; }
    std::atomic<int> mCount{0};
};

// The row ids of the view in view order.
std::vector<long long> ViewRows(Calliven::SoundDatabaseViewBase& view);
// The row ids printed by the sqlite3 shell for a query, one per line.
std::vector<long long> ShellRows(const std::string& file, const std::string& query);
} // namespace SoundViewTestSupport
