// Identity, names, paths, children and listener rules of objects and server objects.
#include "Engine/Context.h"
#include "Engine/CpuInfo.h"
#include "Object/ObjectMap.h"
#include "Object/ServerObject.h"
#include "Object/UndoManager.h"
#include "Object/UndoableAction.h"
#include "TestObjects.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using namespace Calliven;
using namespace Calliven::Testing;
using Events = std::vector<std::string>;

TEST(ServerObject, IdsAreConsecutiveFromTwoAndNeverReused)
{
    auto a = std::make_unique<ServerObject>("a");
    auto b = std::make_unique<ServerObject>("b");
    // Only a lower bound can be checked, since objects made earlier in the same process have
    // already used up ids.
    EXPECT_GE(a->GetObjectID(), 2u);
    // This holds only while no other server object is constructed between the two; the same goes
    // for the third object below.
    EXPECT_EQ(b->GetObjectID(), a->GetObjectID() + 1);
    // Saved now because the object is gone by the time its id is looked up.
    const std::uint64_t idOfA = a->GetObjectID();
    a.reset();
    EXPECT_EQ(CurrentObjectMap::GetInstance()->Get(idOfA), nullptr);
    ServerObject c("c");
    // With ids 2 and 3 for the first two, this one gets 4, not the 2 that was freed. An old id can
    // therefore never lead to a newer object.
    EXPECT_EQ(c.GetObjectID(), b->GetObjectID() + 1);
    EXPECT_EQ(CurrentObjectMap::GetInstance()->Get(c.GetObjectID()), &c);
}

TEST(ServerObject, IdsStayUniqueWhenTheMapIsDeletedAtShutdownAndMadeAgain)
{
    // Held by pointer so that it can be destroyed after its map, the order that occurs at
    // shutdown.
    auto before = std::make_unique<ServerObject>("before");
    // The 7 marks the present instance; reading 0 at the end proves that another one has taken its
    // place.
    CpuInfo::GetInstance()->SetCpuBudget(7);
    DeletedAtShutdown::DeleteAllInstances();
    // GetExistingInstance only looks, whereas GetInstance would create a new map and hide the
    // deletion.
    EXPECT_EQ(CurrentObjectMap::GetExistingInstance(), nullptr);
    before.reset(); // its map is gone: nothing to remove it from

    ServerObject after("after");
    // The id counter outlives the map: the earlier object had at least 2, so this one must be
    // higher although its map is new.
    EXPECT_GT(after.GetObjectID(), 2u);
    EXPECT_EQ(CurrentObjectMap::GetInstance()->Get(after.GetObjectID()), &after);
    // The new map starts empty; objects registered in the old one are not carried over.
    EXPECT_EQ(CurrentObjectMap::GetInstance()->GetNumObjects(), 1u);
    EXPECT_EQ(CpuInfo::GetInstance()->GetCpuBudget(), 0); // a new, unmeasured instance
}

TEST(ServerObject, NamesAreCopiesOfTheCallersText)
{
    char text[16];
    std::strcpy(text, "Alpha");
    ServerObject object(text);
    // Overwriting the buffer exposes an object that kept the caller's pointer: it would now answer
    // "Beta".
    std::strcpy(text, "Beta");
    EXPECT_STREQ(object.GetName(), "Alpha");

    std::string temporary = "Gamma";
    object.SetName(temporary.c_str());
    temporary.assign(100, 'x'); // reallocates the caller's buffer
    EXPECT_STREQ(object.GetName(), "Gamma");

    // A null name is accepted and reads back as empty text, so GetName can be used without a null
    // check.
    ServerObject unnamed(nullptr);
    EXPECT_STREQ(unnamed.GetName(), "");
}

TEST(ServerObject, FullPaths)
{
    ServerObject unnamedRoot("");
    ServerObject c("C");
    unnamedRoot.AddChildObject(&c);
    EXPECT_EQ(unnamedRoot.GetFullPath(), "");
    EXPECT_EQ(c.GetFullPath(), "|C");

    ServerObject root("P");
    ServerObject child("C");
    ServerObject grandChild("G");
    root.AddChildObject(&child);
    child.AddChildObject(&grandChild);
    EXPECT_EQ(root.GetFullPath(), "|P");
    EXPECT_EQ(child.GetFullPath(), "|P|C");
    EXPECT_EQ(grandChild.GetFullPath(), "|P|C|G");
    // An unnamed object below the root keeps its separator, so the path of what is under it
    // stays distinct.
    ServerObject unnamedChild("");
    ServerObject below("Below");
    grandChild.AddChildObject(&unnamedChild);
    unnamedChild.AddChildObject(&below);
    EXPECT_EQ(unnamedChild.GetFullPath(), "|P|C|G|");
    EXPECT_EQ(below.GetFullPath(), "|P|C|G||Below");
    // The relation reaches over several levels but is strict: an object is not its own descendant.
    EXPECT_TRUE(grandChild.IsDescendantOf(&root));
    EXPECT_FALSE(root.IsDescendantOf(&root));
    EXPECT_TRUE(child.IsInitialized());
    EXPECT_FALSE(root.IsInitialized());
    // The children live on the stack, so they are detached with false, which leaves them alive.
    // The deeper levels need no call, as each object leaves its parent when it is destroyed.
    root.RemoveChildObject(0, 1, false);
    unnamedRoot.RemoveChildObject(0, 1, false);
}

namespace
{
/** An object of the tree that is no server object: it answers its own path and nothing else. */
class PlainParentObject : public Object
{
public:
    bool IsInitialized() const override { return false; }
    void SetNameInternal(const char*) override {}
    const char* GetName() const override { return "Plain"; }
    std::string GetFullPath() const override { return "|Plain"; }
    std::string GetHumanReadableRelativeLocation(const Object*) const override { return {}; }
    const VellProtocolMessage::SoundDatabase::DataType* GetAssociatedDatabaseTypes() const override { return nullptr; }
    Poco::UUID GetDatabaseUuid() const override { return {}; }
    std::int64_t WriteToDatabase(std::int64_t, const Poco::UUID*) override { return 0; }
    bool CopyFromDatabase(std::int64_t, ChangeType) override { return false; }
    int GetNumChildObjects() const override { return 0; }
    Object* GetMutableChildObject(int) const override { return nullptr; }
    bool HasDynamicChildren() const override { return false; }
    std::string GetChildStorageTypeName() const override { return {}; }
    bool CanCreateType(const std::string&) const override { return false; }
    int CreateChildObjectsAt(int, int, ChangeType) override { return 0; }
    bool DeleteChildObjects(int, int, ChangeType) override { return false; }
    void RearrangeChildObjects(const std::vector<int>&, ChangeType) override {}
    const ParameterDescriptor* GetParameterDescriptor() const override { return nullptr; }
    bool HasValue() const override { return false; }
    ParameterValue GetValue() const override { return {}; }
    void SetValue(const ParameterValue&, ChangeType) override {}
    void SetValueByRelativeSteps(int, bool, ChangeType) override {}
    void SuggestValue(const ParameterValue&) override {}
    bool IsValueEditable() const override { return false; }
    bool UndoableReadFromBuffer(const std::string&) override { return false; }
    bool UndoableRecallDefaultSettings() override { return false; }
    void CollectModulationTargets(std::vector<boost::intrusive_ptr<Object>>&) const override {}
    std::string ConvertValueToText(const ParameterValue&) const override { return {}; }
    UndoManagerBase* GetUndoManager() const override { return nullptr; }

protected:
    void SetValueInternal(ParameterValue&, ChangeType) override {}
    void SetParameterValueInternal(const ParameterValue&) override {}
    Object* GetChildObjectUnchecked(int) const override { return nullptr; }
    void DoRemoveChildObject(int, int, bool) override {}
    // A mutex cannot be copied, so the returned state refers to this object's own members and is
    // valid only as long as the object lives.
    ListenerState GetListenerState() const override { return {mMutex, mNotifications, mWaiting}; }
    Listener* GetGlobalListener() const override { return nullptr; }

private:
    // Mutable because GetListenerState is const but hands the members out for changing.
    mutable std::mutex mMutex;
    mutable int mNotifications = 0;
    mutable std::set<const Object*> mWaiting;
};
} // namespace

TEST(ServerObject, AFullPathBelowAnObjectThatIsNoServerObjectStartsWithThatObjectsPath)
{
    // The walk up the tree takes as server objects only the ancestors that are: the path of
    // what lies below another kind of object starts with that object's own path.
    PlainParentObject plain;
    ServerObject child("C");
    ServerObject grandChild("G");
    // This sets only the upward link. The plain parent reports no children and does not know of
    // this one, which is enough for building a path.
    child.SetParentObject(&plain);
    child.AddChildObject(&grandChild);
    EXPECT_EQ(child.GetFullPath(), "|Plain|C");
    EXPECT_EQ(grandChild.GetFullPath(), "|Plain|C|G");
    child.RemoveChildObject(0, 1, false);
    // The child was never in a list of the plain parent, so its upward link is cleared directly
    // rather than through RemoveChildObject.
    child.SetParentObject(nullptr);
}

TEST(ServerObject, PathLookup)
{
    ServerObject root("Root");
    ServerObject a("A");
    ServerObject b("B");
    ServerObject inner("Inner");
    root.AddChildObject(&a);
    root.AddChildObject(&b);
    a.AddChildObject(&inner);

    // Empty segments between separators are skipped, so "A||Inner" finds the same object as
    // "A|Inner". Two dots go up one level: "A|..|B" enters A, returns to the root and enters B.
    // Going above the root, or through a name that does not exist, ends the lookup with null.
    const struct
    {
        const char* path;
        const Object* expected;
    } cases[] = {
        {"A", &a},           {"A|..|B", &b},   {"||", &root},     {"", &root},         {"|A|", &a},
        {"A||Inner", &inner}, {"Missing", nullptr}, {"A|Missing|B", nullptr}, {"..", nullptr}, {"A|Inner|..|..", &root},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(root.GetMutableChildObjectByPath(c.path), c.expected);
    }
    // Both forms of the index search look at direct children only; Inner sits one level deeper and
    // gives -1.
    EXPECT_EQ(root.GetIndexOfChildObject("B"), 1);
    EXPECT_EQ(root.GetIndexOfChildObject("Inner"), -1);
    EXPECT_EQ(root.GetIndexOfChildObject(&inner), -1);
    // Indexes outside the list return null, so callers can probe for a child without checking the
    // count first.
    EXPECT_EQ(root.GetMutableChildObject(2), nullptr);
    EXPECT_EQ(root.GetMutableChildObject(-1), nullptr);
    a.RemoveChildObject(0, 1, false);
    root.RemoveChildObject(0, 2, false);
}

TEST(ServerObject, InsertingAppendsForIndexesOutsideTheList)
{
    ServerObject parent("P");
    RecordingListener listener;
    parent.AddListener(&listener);
    ServerObject c0("c0"), c1("c1"), c2("c2"), c3("c3");
    parent.AddChildObject(&c0, -1);
    // 7 is beyond the end of a list with one entry, so the child is appended at index 1, just as
    // -1 appends.
    parent.AddChildObject(&c1, 7);
    parent.AddChildObject(&c2, 1);
    Object* two[] = {&c3};
    parent.AddChildObjects(two, 1, 0);
    // The events carry the index where a child really landed: the request for 7 is reported as 1,
    // and the one for -1 as 0.
    EXPECT_EQ(listener.mEvents, (Events{"added P 0 1", "added P 1 1", "added P 1 1", "added P 0 1"}));
    // The list grows as c0, then c0 c1, then c0 c2 c1, and last c3 c0 c2 c1, because inserting
    // pushes the child at that index back.
    const char* expected[] = {"c3", "c0", "c2", "c1"};
    for (int i = 0; i < 4; ++i)
        EXPECT_STREQ(parent.GetMutableChildObject(i)->GetName(), expected[i]);
    EXPECT_EQ(c2.GetParentObject(), &parent);
    parent.RemoveListener(&listener);
    parent.RemoveChildObject(0, 4, false);
    // Detaching also clears the child's link to its parent, so no stale pointer remains.
    EXPECT_EQ(c2.GetParentObject(), nullptr);
}

TEST(ServerObject, RearrangeAcceptsOnlyAPermutationOfAllChildren)
{
    ServerObject parent("P");
    ServerObject a("a"), b("b"), c("c");
    Object* children[] = {&a, &b, &c};
    parent.AddChildObjects(children, 3, -1);
    RecordingListener listener;
    parent.AddListener(&listener);

    // In turn these have a position twice, a position past the end, too few entries, a negative
    // position and too many entries. Each call is refused as a whole, so no partial order can
    // appear.
    for (const std::vector<int>& bad : {std::vector<int>{0, 0, 1}, {0, 1, 3}, {0, 1}, {-1, 0, 1}, {0, 1, 2, 3}})
        parent.RearrangeChildObjects(bad, Object::InternalImmediate);
    EXPECT_TRUE(listener.mEvents.empty());
    EXPECT_EQ(parent.GetMutableChildObject(0), &a);

    // The child now at position i goes to position order[i].
    parent.RearrangeChildObjects({2, 0, 1}, Object::UserAction);
    // With 2, 0, 1 the child a goes to position 2, b to 0 and c to 1, which gives b, c, a. Reading
    // the list the other way round, as the old index for each new position, would give c, a, b.
    EXPECT_EQ(parent.GetMutableChildObject(0), &b);
    EXPECT_EQ(parent.GetMutableChildObject(1), &c);
    EXPECT_EQ(parent.GetMutableChildObject(2), &a);
    EXPECT_EQ(listener.mEvents, (Events{"rearranged P 2,0,1"}));
    parent.RemoveListener(&listener);
    parent.RemoveChildObject(0, 3, false);
}

TEST(ServerObject, DestroyingAParentDetachesWithoutDeletingAndAChildLeavesItsParent)
{
    // Declared before the block so that they outlive the parent destroyed inside it.
    ServerObject a("a"), b("b");
    {
        ServerObject parent("P");
        Object* children[] = {&a, &b};
        parent.AddChildObjects(children, 2, -1);
    }
    EXPECT_EQ(a.GetParentObject(), nullptr);
    EXPECT_EQ(b.GetParentObject(), nullptr);
    EXPECT_STREQ(a.GetName(), "a");

    ServerObject parent("P");
    RecordingListener listener;
    parent.AddListener(&listener);
    {
        // This child sits between the other two and is destroyed at the end of the block while
        // still attached, so its destructor has to take it out of the parent's list.
        ServerObject child("child");
        parent.AddChildObject(&a);
        parent.AddChildObject(&child);
        parent.AddChildObject(&b);
    }
    EXPECT_EQ(parent.GetNumChildObjects(), 2);
    // The child behind the gap moves up from index 2 to 1.
    EXPECT_EQ(parent.GetMutableChildObject(1), &b);
    // A child leaving by its own destruction is reported like any other removal, with the index it
    // had and a count of one.
    EXPECT_EQ(listener.mEvents.back(), "removed P 1 1");
    parent.RemoveListener(&listener);
    parent.RemoveChildObject(0, 2, false);
}

TEST(ServerObject, RemoveChildObjectRejectsBadRanges)
{
    ServerObject parent("P");
    ServerObject a("a"), b("b");
    Object* children[] = {&a, &b};
    parent.AddChildObjects(children, 2, -1);
    RecordingListener listener;
    parent.AddListener(&listener);
    // Each pair is a first index and a count: nothing to remove, a negative start, a start just
    // past the last child, one far past it, and a negative count.
    const int bad[][2] = {{0, 0}, {-1, 1}, {2, 1}, {5, 1}, {0, -3}};
    for (const auto& args : bad)
        EXPECT_FALSE(parent.RemoveChildObject(args[0], args[1], false));
    EXPECT_TRUE(listener.mEvents.empty());
    // The end of the range is clamped.
    EXPECT_TRUE(parent.RemoveChildObject(1, 10, false));
    EXPECT_EQ(parent.GetNumChildObjects(), 1);
    // The event repeats the count that was asked for, 10, although one child was removed, so a
    // listener must not take it as the number of children that went.
    EXPECT_EQ(listener.mEvents, (Events{"removed P 1 10"}));
    parent.RemoveListener(&listener);
    parent.RemoveChildObject(0, 1, false);
}

namespace
{
/** Removes itself on its first callback. */
class SelfRemovingListener : public Object::Listener
{
public:
    void ObjectRenamed(Object* o) override
    {
        ++mCalls;
        // The list is changed from inside the notification that is walking it, so the walk must
        // neither lose its place nor hold a lock that this call needs.
        o->RemoveListener(this);
    }
    int mCalls = 0;
};

/** Adds another listener on its first callback. */
class AddingListener : public Object::Listener
{
public:
    explicit AddingListener(Object::Listener* toAdd) : mToAdd(toAdd) {}
    void ObjectRenamed(Object* o) override
    {
        ++mCalls;
        // Runs at every rename, not just the first; later calls have no effect because a listener
        // already in the list is not added again.
        o->AddListener(mToAdd);
    }
    // Not owned: the listener pointed to must live as long as the object it gets attached to.
    Object::Listener* mToAdd;
    int mCalls = 0;
};

class CountingListener : public Object::Listener
{
public:
    void ObjectRenamed(Object*) override { ++mCalls; }
    int mCalls = 0;
};
} // namespace

TEST(ObjectListeners, RemovalAndAdditionDuringANotification)
{
    // Listeners first: they must outlive the object, which tells them it is deleted.
    CountingListener first, last, late;
    // Placed between two others, so that its removal during the walk would show up as a skipped
    // neighbour.
    SelfRemovingListener self;
    AddingListener adder(&late);
    ServerObject object("o");
    object.AddListener(&first);
    object.AddListener(&self);
    object.AddListener(&adder);
    object.AddListener(&last);
    object.AddListener(&first); // already there: one entry

    // The notification reaches the listeners in the list when it began: four calls go out although
    // one entry leaves and another joins on the way.
    object.SetName("p");
    EXPECT_EQ(first.mCalls, 1);
    EXPECT_EQ(self.mCalls, 1);
    EXPECT_EQ(adder.mCalls, 1);
    EXPECT_EQ(last.mCalls, 1);
    EXPECT_EQ(late.mCalls, 0); // added during the notification
    EXPECT_EQ(object.GetNumListenerEntries(), 4); // the removed entry is compacted away

    object.SetName("q");
    EXPECT_EQ(self.mCalls, 1);
    // The second rename reaches the late listener once, even though the adding listener tries to
    // add it again during the same walk.
    EXPECT_EQ(late.mCalls, 1);
    EXPECT_EQ(first.mCalls, 2);

    object.SetName("q"); // the same name sends nothing
    EXPECT_EQ(first.mCalls, 2);

    object.RemoveListener(&first);
    object.RemoveListener(&first); // not there any more: nothing happens
    object.SetName("r");
    EXPECT_EQ(first.mCalls, 2);
    // Three renames were sent, to p, q and r; setting q a second time does not count.
    EXPECT_EQ(last.mCalls, 3);
}

TEST(ObjectValues, UnitTextAndValueChecks)
{
    // A percent sign follows the number directly, other units are set off by a space, and without
    // a unit the number stands alone.
    const RangeDescriptor percent(0, 100, "%"), decibel(-10, 10, "dB"), plain(0, 5);
    IntValueObject p("p", &percent, 50), d("d", &decibel, -3), n("n", &plain, 2);
    EXPECT_EQ(p.ConvertValueToTextWithUnit(ParameterValue(7)), "7%");
    EXPECT_EQ(d.ConvertValueToTextWithUnit(ParameterValue(-3)), "-3 dB");
    EXPECT_EQ(n.ConvertValueToTextWithUnit(ParameterValue(4)), "4");
    // The argument decides whether the unit is appended to the current value.
    EXPECT_EQ(p.ValueToString(true), "50%");
    EXPECT_EQ(d.ValueToString(false), "-3");
    EXPECT_TRUE(n.HasValue());

    // A plain server object carries no value; reading it gives a null ParameterValue instead of
    // failing.
    ServerObject noValue("x");
    EXPECT_FALSE(noValue.HasValue());
    EXPECT_TRUE(noValue.GetValue().IsNull());
}

TEST(ObjectValues, SetValueNotifiesOnlyRealChangesAndTreatsUnknownTypesAsImmediate)
{
    const RangeDescriptor range(0, 10);
    IntValueObject object("v", &range, 3);
    RecordingListener listener;
    object.AddListener(&listener);

    object.SetValue(ParameterValue(3), Object::InternalImmediate);        // unchanged
    object.SetValue(ParameterValue("text"), Object::InternalImmediate);   // rejected
    EXPECT_TRUE(listener.mEvents.empty());

    // The limit is applied before the value is stored, so listeners are told of a change to 10,
    // not to 42.
    object.SetValue(ParameterValue(42), Object::InternalImmediate); // clipped to 10
    EXPECT_EQ(object.GetValue().GetInt(), 10);
    // 5 is no known change type; listeners receive it as 2, the same number that InternalImmediate
    // is reported with.
    object.SetValue(ParameterValue(4), static_cast<Object::ChangeType>(5));
    object.SetValue(ParameterValue(5), Object::Internal);
    // A user change under the default (history-less) manager acts as an immediate change.
    ASSERT_EQ(object.GetUndoManager(), &UndoManager::defaultInstance);
    object.SetValue(ParameterValue(6), Object::UserAction);
    // Four of the six calls change something, and each gives a pair: the announcement before the
    // value changes and the notice after it. The trailing number is the change type, so only the
    // plain Internal change shows 1.
    EXPECT_EQ(listener.mEvents, (Events{"about-to-change v", "changed v 2", "about-to-change v", "changed v 2",
                                        "about-to-change v", "changed v 1", "about-to-change v", "changed v 2"}));
    object.RemoveListener(&listener);
}

namespace
{
/** A root with an undo manager of its own. */
class RootWithUndo : public ServerObject
{
public:
    RootWithUndo() : ServerObject("Root"), mManager(1000, 10) {}
    // The children have no manager of their own; a user change on them uses the one their root
    // returns here.
    UndoManagerBase* GetUndoManager() const override { return &mManager; }
    // Mutable so that the const getter can return a pointer through which the history is changed.
    mutable UndoManager mManager;
};
} // namespace

TEST(ObjectValues, UserChangeOfAnObjectThatIsNotSoundingIsIgnored)
{
    RootWithUndo root;
    // The last argument of the second range switches undo off, which is what separates the two
    // objects below.
    const RangeDescriptor undoable(0, 10), notUndoable(0, 10, {}, false);
    IntValueObject a("a", &undoable, 1), b("b", &notUndoable, 1);
    root.AddChildObject(&a);
    root.AddChildObject(&b);
    a.SetValue(ParameterValue(2), Object::UserAction);
    EXPECT_EQ(a.GetValue().GetInt(), 1); // nothing sounds here, so the edit is dropped
    // A change that cannot be undone does not go through the history, so the rule that drops edits
    // on silent objects does not touch it.
    b.SetValue(ParameterValue(2), Object::UserAction);
    EXPECT_EQ(b.GetValue().GetInt(), 2); // undo not allowed: applied at once
    // Neither call leaves a history entry: the first was dropped and the second bypassed the
    // manager.
    EXPECT_FALSE(root.mManager.CanUndo());
    root.RemoveChildObject(0, 2, false);
}

namespace
{
/** A sounding engine root with an undo manager of its own; undo actions find their objects
    again through its context. */
class SoundingRootWithUndo : public Context::RootObject
{
public:
    // Registering with the context is needed for undo: an action that could not find its object
    // there could not restore the value.
    explicit SoundingRootWithUndo(Context& context) : RootObject(context, "Root") { context.AddRootObject(this); }
    // Answering true gets user changes past the check that drops edits on objects that are not
    // sounding.
    bool IsSounding() const override { return true; }
    UndoManagerBase* GetUndoManager() const override { return &mManager; }
    mutable UndoManager mManager{1000, 10};
};
} // namespace

TEST(ObjectValues, UserChangeThroughTheUndoActionFactoryIsUndoable)
{
    // The context must be declared before the root, which refers to it and has to be destroyed
    // first.
    Context context;
    SoundingRootWithUndo root(context);
    const RangeDescriptor undoable(0, 10);
    IntValueObject value("v", &undoable, 1);
    root.AddChildObject(&value);

    // The change from 1 to 2 runs as an action of the root's manager, which both applies it and
    // keeps it for Undo and Redo.
    value.SetValue(ParameterValue(2), Object::UserAction);
    EXPECT_EQ(value.GetValue().GetInt(), 2);
    ASSERT_TRUE(root.mManager.CanUndo());
    ASSERT_TRUE(root.mManager.Undo());
    EXPECT_EQ(value.GetValue().GetInt(), 1) << "undo restores the old value";
    ASSERT_TRUE(root.mManager.Redo());
    EXPECT_EQ(value.GetValue().GetInt(), 2) << "redo sets the new value again";
    root.RemoveChildObject(0, 1, false);
}

TEST(ServerObject, HumanReadableLocation)
{
    const RangeDescriptor typeRange(0, 9);
    ServerObject top("Top");
    ServerObject group("Modulators");
    ServerObject slot("1");
    IntValueObject type("Type", &typeRange, 4);
    ServerObject holder("Object");
    ServerObject leaf("Rate");
    top.AddChildObject(&group);
    group.AddChildObject(&slot);
    slot.AddChildObject(&type);
    slot.AddChildObject(&holder);
    holder.AddChildObject(&leaf);

    // The starting object is left out. The slot named "1" is shown counted from one as 2, followed
    // by 4, the value of its child "Type". The level named "Object" adds nothing for the reader
    // and is skipped.
    EXPECT_EQ(leaf.GetHumanReadableRelativeLocation(&top), "Modulators: 2: 4: Rate");
    // The value of "Type" belongs to the slot itself, so it also appears when the slot is the end
    // of the path.
    EXPECT_EQ(slot.GetHumanReadableRelativeLocation(&group), "2: 4");
    EXPECT_EQ(leaf.GetHumanReadableRelativeLocation(&leaf), "");
    // With null there is no starting object to leave out, so the text begins with the topmost one.
    EXPECT_EQ(leaf.GetHumanReadableRelativeLocation(nullptr), "Top: Modulators: 2: 4: Rate");

    // The tree is taken apart from the bottom up, each call detaching stack objects without
    // deleting them.
    holder.RemoveChildObject(0, 1, false);
    slot.RemoveChildObject(0, 2, false);
    group.RemoveChildObject(0, 1, false);
    top.RemoveChildObject(0, 1, false);
}

namespace
{
/** Remembers the suggestions its children pass up. */
class SuggestionTaker : public ServerObject
{
public:
    SuggestionTaker() : ServerObject("Taker") {}
    void HandleChildValueSuggested(Object* child, ParameterValue& value) override
    {
        // Stores name and value as one text, so a single comparison shows who made the suggestion
        // and what arrived after clipping.
        mSuggestions.push_back(std::string(child->GetName()) + "=" + value.ToString());
    }
    std::vector<std::string> mSuggestions;
};
} // namespace

TEST(ObjectValues, SuggestionsAndRelativeSteps)
{
    SuggestionTaker parent;
    const RangeDescriptor range(0, 10);
    IntValueObject value("v", &range, 2);
    parent.AddChildObject(&value);

    value.SuggestValue(ParameterValue(99)); // clipped, passed up, not stored
    value.SuggestValue(ParameterValue(2));  // the current value: nothing
    EXPECT_EQ(parent.mSuggestions, (std::vector<std::string>{"v=10"}));
    // A suggestion leaves the object's own value alone; whether to apply it is up to the parent.
    EXPECT_EQ(value.GetValue().GetInt(), 2);

    // Steps are added to the current value and the sum is kept in range: 2 plus 3 gives 5, and 5
    // minus 50 stops at the lower limit 0.
    value.SetValueByRelativeSteps(3, false, Object::InternalImmediate);
    EXPECT_EQ(value.GetValue().GetInt(), 5);
    value.SetValueByRelativeSteps(-50, false, Object::InternalImmediate);
    EXPECT_EQ(value.GetValue().GetInt(), 0);
}

TEST(ObjectValues, ModulationTargetsOfThisLevelComeFirst)
{
    // The last argument allows modulation; the second range leaves it at its default, so b must
    // not be collected.
    const RangeDescriptor modulatable(0, 10, {}, true, true), fixed(0, 10);
    ServerObject owner("Owner");
    IntValueObject a("a", &modulatable), b("b", &fixed), c("c", &modulatable);
    ServerObject group("Group"); // no value, same (no) modulation context
    IntValueObject inner("inner", &modulatable);
    owner.AddChildObject(&a);
    // The group is inserted between a and the other values on purpose, so that a plain depth-first
    // walk would list inner before c.
    owner.AddChildObject(&group);
    owner.AddChildObject(&b);
    owner.AddChildObject(&c);
    group.AddChildObject(&inner);

    // Declared after the objects so that the intrusive pointers are released before the stack
    // objects they refer to are destroyed.
    std::vector<boost::intrusive_ptr<Object>> targets;
    targets.emplace_back(&owner); // kept: the list is appended to, not cleared
    owner.CollectModulationTargets(targets);
    std::vector<std::string> names;
    for (const auto& t : targets)
        names.push_back(t->GetName());
    // The walk takes a and c from its own level first and only then goes into the group for inner.
    // The group has no value and is not listed itself.
    EXPECT_EQ(names, (std::vector<std::string>{"Owner", "a", "c", "inner"}));
}
