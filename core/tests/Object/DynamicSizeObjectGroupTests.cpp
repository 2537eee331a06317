// Dynamic child groups: creation limits, index names after every structural change, and
// ownership of the children they create.
#include "Object/DynamicSizeObjectGroup.h"
#include "TestObjects.h"

#include <gtest/gtest.h>

using namespace Calliven;
using namespace Calliven::Testing;
using Events = std::vector<std::string>;

namespace
{
// Reads the names in child order, so comparing the result with "0", "1" and so on checks that each
// name equals its position.
std::vector<std::string> Names(const Object& group)
{
    std::vector<std::string> names;
    for (int i = 0; i < group.GetNumChildObjects(); ++i)
        names.push_back(group.GetMutableChildObject(i)->GetName());
    return names;
}

/** Records renames of the children it is attached to. */
class RenameRecorder : public Object::Listener
{
public:
    // The name is read during the callback, so the object must already carry its new name when it
    // notifies.
    void ObjectRenamed(Object* o) override { mRenamed.push_back(o->GetName()); }
    std::vector<std::string> mRenamed;
};
} // namespace

TEST(DynamicSizeObjectGroup, CreationIsCappedByTheMaximum)
{
    // The second template argument is the maximum number of children, here 5.
    DynamicSizeObjectGroup<ServerObject, 5> group("Steps");
    EXPECT_TRUE(group.HasDynamicChildren());
    EXPECT_EQ(group.CreateChildObjectsAt(-1, 4, Object::InternalImmediate), 4);
    EXPECT_TRUE(group.CanCreateChild());
    // A request that does not fit is cut rather than refused: three are asked for, one place is
    // left, one is created. Callers must use the returned count.
    EXPECT_EQ(group.CreateChildObjectsAt(-1, 3, Object::InternalImmediate), 1);
    EXPECT_EQ(group.GetNumChildObjects(), 5);
    EXPECT_FALSE(group.CanCreateChild());
    EXPECT_EQ(group.CreateChildObjectsAt(0, 1, Object::InternalImmediate), 0);
    EXPECT_EQ(group.CreateChildObjectsAt(0, 0, Object::InternalImmediate), 0);
    EXPECT_EQ(Names(group), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
    EXPECT_TRUE(group.CanCreateType(""));
    EXPECT_FALSE(group.CanCreateType("Modulation"));

    // The size setter works in both directions and obeys the same maximum: 2 drops three children,
    // and 9 stops at 5.
    group.SetNumChildObjects(2);
    EXPECT_EQ(Names(group), (std::vector<std::string>{"0", "1"}));
    group.SetNumChildObjects(9);
    EXPECT_EQ(group.GetNumChildObjects(), 5);
}

TEST(DynamicSizeObjectGroup, DeletingChildZeroOfThreeRenamesTheOthers)
{
    // A maximum of 0 means no limit; the test with 3002 children relies on this too.
    DynamicSizeObjectGroup<ServerObject, 0> group("Lanes");
    group.CreateChildObjectsAt(-1, 3, Object::InternalImmediate);
    RenameRecorder renames;
    RecordingListener onGroup;
    // The pointers are taken before the deletion because names and indexes shift afterwards; only
    // the address still identifies a child.
    Object* second = group.GetMutableChildObject(1);
    Object* third = group.GetMutableChildObject(2);
    second->AddListener(&renames);
    third->AddListener(&renames);
    group.AddListener(&onGroup);

    EXPECT_TRUE(group.DeleteChildObjects(0, 1, Object::InternalImmediate));
    EXPECT_EQ(Names(group), (std::vector<std::string>{"0", "1"}));
    // The second child goes from "1" to "0" and the third from "2" to "1", lowest position first
    // and without intermediate names.
    EXPECT_EQ(renames.mRenamed, (std::vector<std::string>{"0", "1"})); // one rename each
    // The group's own listener hears one removal at index 0 with count 1; the renames go to the
    // children's listeners and do not appear here.
    EXPECT_EQ(onGroup.mEvents, (Events{"removed Lanes 0 1"}));
    EXPECT_EQ(group.GetMutableChildObject(0), second);
    // The recorders are declared after the group and are destroyed before it, so they must be
    // taken off before the children announce their deletion.
    group.RemoveListener(&onGroup);
    second->RemoveListener(&renames);
    third->RemoveListener(&renames);
}

TEST(DynamicSizeObjectGroup, InsertionAndRearrangementKeepNamesEqualToPositions)
{
    DynamicSizeObjectGroup<ServerObject, 0> group("List");
    group.CreateChildObjectsAt(-1, 3, Object::InternalImmediate);
    Object* oldFirst = group.GetMutableChildObject(0);
    RenameRecorder renames;
    oldFirst->AddListener(&renames);

    // Two new children take positions 1 and 2, and the old ones there move on to 3 and 4 and are
    // renamed to match.
    EXPECT_EQ(group.CreateChildObjectsAt(1, 2, Object::InternalImmediate), 2);
    EXPECT_EQ(Names(group), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
    EXPECT_TRUE(renames.mRenamed.empty()); // child 0 kept its place

    // Entry i is the new position of child i, so the old first child goes to 4.
    group.RearrangeChildObjects({4, 3, 2, 1, 0}, Object::InternalImmediate);
    EXPECT_EQ(Names(group), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
    EXPECT_EQ(group.GetMutableChildObject(4), oldFirst);
    // One rename straight from "0" to "4" shows that names are assigned after the whole order is
    // in place, not at each move.
    EXPECT_EQ(renames.mRenamed, (std::vector<std::string>{"4"}));
    oldFirst->RemoveListener(&renames);
}

TEST(DynamicSizeObjectGroup, IndexesFromThreeThousandAreNamedBeyondTheTable)
{
    DynamicSizeObjectGroup<ServerObject, 0> group("Big");
    // 3002 children cover the last index with a name of its own, 2999, and two indexes past it.
    EXPECT_EQ(group.CreateChildObjectsAt(-1, 3002, Object::InternalImmediate), 3002);
    EXPECT_STREQ(group.GetMutableChildObject(0)->GetName(), "0");
    EXPECT_STREQ(group.GetMutableChildObject(2999)->GetName(), "2999");
    // Children from index 3000 on share one name, so a name no longer identifies a child there;
    // use the index or the pointer.
    EXPECT_STREQ(group.GetMutableChildObject(3000)->GetName(), ">2999");
    EXPECT_STREQ(group.GetMutableChildObject(3001)->GetName(), ">2999");
    EXPECT_STREQ(LiteralNumberStrings::sNumberStrings[1234], "1234");
}

TEST(DynamicSizeObjectGroup, DestroyingTheGroupDeletesItsChildren)
{
    // Declared outside the block so that it outlives the group and its children and can still
    // receive their deletion notices.
    RecordingListener listener;
    {
        DynamicSizeObjectGroup<ServerObject, 4> group("Owner");
        group.CreateChildObjectsAt(-1, 2, Object::InternalImmediate);
        group.GetMutableChildObject(0)->AddListener(&listener);
        group.GetMutableChildObject(1)->AddListener(&listener);
    }
    // The children are deleted in order, and their names can still be read while the listeners are
    // told.
    EXPECT_EQ(listener.mEvents, (Events{"deleted 0", "deleted 1"}));
}

TEST(DynamicSizeObjectGroup, UserCreationGoesThroughTheUndoManager)
{
    // The child-create action finds its parent through the engine context; without one it
    // fails and nothing is created.
    DynamicSizeObjectGroup<ServerObject, 4> group("Owner");
    // The same call with InternalImmediate creates children directly. A user action returns 0 on
    // failure, so the caller can tell that the group is unchanged.
    EXPECT_EQ(group.CreateChildObjectsAt(-1, 2, Object::UserAction), 0);
    EXPECT_EQ(group.GetNumChildObjects(), 0);
}
