// The clipboard the application context holds, and the object path message remote
// requests use to name an object.
#include "API/Message/ObjectPath.pb.h"
#include "API/Message/QueryResult.pb.h"
#include "Object/Clipboard.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace Calliven;

TEST(Clipboard, WithoutClientAndItemConstructsAndDestroysCleanly)
{
    auto clipboard = std::make_unique<Clipboard>(nullptr);
    EXPECT_EQ(clipboard->GetClient(), nullptr);
    EXPECT_FALSE(clipboard->HasItem());
    EXPECT_EQ(clipboard->GetItem(), nullptr);
    // Resetting by hand runs the destructor inside the test body, where both the client and the
    // item are null.
    clipboard.reset();
}

TEST(Clipboard, NewItemReplacesTheOldOneAndEverythingIsFreed)
{
    // Long strings live on the heap: the sanitizer build catches a leak or a double free.
    const std::string longText(200, 'x');
    Clipboard clipboard(nullptr);
    // The first round fills an empty clipboard; the second and third replace an item that is still
    // held, which is the case where the old one must be freed.
    for (int round = 0; round < 3; ++round)
    {
        auto item = std::make_unique<Clipboard::Item>();
        item->mTypeName = "Modulation";
        item->mNames = {longText, "b"};
        Clipboard::CopiedValue copied;
        copied.mValue = ParameterValue(longText);
        // The long string is read back below as mIntensity, so the check reaches the deepest level
        // of the item.
        copied.mModulations.push_back({ParameterValue(3), ParameterValue(longText), ParameterValue(std::int64_t{7})});
        // push_back copies, so the two entries own separate strings and each must be released
        // once.
        item->mValues.push_back(copied);
        item->mValues.push_back(copied);
        // Ownership moves to the clipboard; the local pointer must not be used after this line.
        clipboard.SetItem(std::move(item));
        // Fatal on failure, because the next lines dereference the item.
        ASSERT_TRUE(clipboard.HasItem());
        EXPECT_EQ(clipboard.GetItem()->mValues.size(), 2u);
        EXPECT_EQ(clipboard.GetItem()->mValues[1].mModulations[0].mIntensity.GetString(), longText);
    }
    // A null item is how the clipboard is emptied.
    clipboard.SetItem(nullptr);
    EXPECT_FALSE(clipboard.HasItem());
}

TEST(ObjectPath, KeepsOnlyTheFieldAssignedLast)
{
    VellProtocolMessage::ObjectPath path;
    EXPECT_EQ(path.object_path_type_case(), VellProtocolMessage::ObjectPath::OBJECT_PATH_TYPE_NOT_SET);

    // Both fields belong to one oneof, so setting the path clears the id set just before.
    path.set_id(42);
    path.set_path("|Performance|Track|0");
    EXPECT_EQ(path.object_path_type_case(), VellProtocolMessage::ObjectPath::kPath);
    EXPECT_FALSE(path.has_id());
    // An unset member reads as its default. A 0 here does not tell an absent id from an id of 0;
    // has_id() or the case value does.
    EXPECT_EQ(path.id(), 0);

    path.set_id(43);
    EXPECT_EQ(path.object_path_type_case(), VellProtocolMessage::ObjectPath::kId);
    EXPECT_FALSE(path.has_path());
    EXPECT_EQ(path.path(), "");

    // On the wire as well: the parsed copy holds only the id.
    VellProtocolMessage::ObjectPath parsed;
    ASSERT_TRUE(parsed.ParseFromString(path.SerializeAsString()));
    EXPECT_EQ(parsed.object_path_type_case(), VellProtocolMessage::ObjectPath::kId);
    EXPECT_EQ(parsed.id(), 43);

    // Two fields on the wire: the later one wins when parsing too.
    VellProtocolMessage::ObjectPath idThenPath;
    idThenPath.set_id(5);
    VellProtocolMessage::ObjectPath pathOnly;
    pathOnly.set_path("|Root");
    // Serialized protobuf messages may be joined end to end; the parser reads them as one message
    // holding the id first and the path second.
    const std::string both = idThenPath.SerializeAsString() + pathOnly.SerializeAsString();
    // ParseFromString clears the message first, so the id 43 left from the earlier parse plays no
    // part in the result.
    ASSERT_TRUE(parsed.ParseFromString(both));
    EXPECT_EQ(parsed.object_path_type_case(), VellProtocolMessage::ObjectPath::kPath);
    EXPECT_EQ(parsed.path(), "|Root");
}

TEST(QueryResult, ValuesAreTheWireNumbers)
{
    using namespace VellProtocolMessage;
    // The numbers are written out because both ends of a connection must agree on them: inserting
    // or reordering an enumerator would shift the later values and fail here.
    const std::pair<QueryResult, int> expected[] = {
        {RESULT_OK, 0},           {RESULT_NO_OBJECT, 1},         {RESULT_NOT_IMPLEMENTED, 2},
        {RESULT_FILE_IO_ERROR, 3}, {RESULT_FILE_VERSION_ERROR, 4}, {RESULT_FILE_CONTENT_ERROR, 5},
        {RESULT_MEMORY_ERROR, 6},  {RESULT_GENERIC_FAILURE, 7},  {RESULT_WRONG_PARAMETER, 8},
    };
    for (const auto& [value, number] : expected)
    {
        SCOPED_TRACE(QueryResult_Name(value));
        EXPECT_EQ(static_cast<int>(value), number);
    }
}
