// Undoable recalls and child creation and deletion, with the context's sub-rate thread
// running: saving drains its queue and tree changes pause it.

#include "RoutingTestSupport.h"
#include "../Support/EngineThreadsForEdits.h"

#include "Engine/SubratePauser.h"
#include "Object/ChildCreateAction.h"
#include "Object/ChildDeleteAction.h"
#include "Object/DynamicTypedObject.h"
#include "Object/RecallActionBase.h"
#include "Object/TypeChangeAction.h"
#include "Parameter/BasicParameterDescriptor.h"
#include "Parameter/DiscreteRange.h"
#include "Parameter/DiscreteRange.pb.h"
#include "Parameter/FixedStringListParameterDescriptor.h"
#include "Parameter/SlopedDiscreteRange.pb.h"
#include "Storage/StorableServerObject.h"
#include "SubRate/Modulation/Modulation.h"

#include "ProductBase/ProductBase.h"
#include "Storage/DefaultsManager.h"
#include "../Support/ScopedTestProduct.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include <string>
#include <vector>

namespace Calliven::Testing
{
namespace
{
// The descriptor is a function static, so the address handed to Initialize stays valid for as long
// as a range may live. Its bounds are also what a fresh note range shows: low 0, high 127.
const BasicParameterDescriptor& GetTreeActionNoteDescriptor()
{
    static BasicParameterDescriptor descriptor("Tree Action Note", 0, 127, nullptr,
                                               ParameterDescriptor::TypeNumericInt, nullptr, false, false);
    return descriptor;
}

/** A storable range; it also records database loads. */
class StoredRange : public StorableServerObject<VellProtocolMessage::DiscreteRange, DiscreteRange>
{
public:
    explicit StoredRange(const char* name) : StorableServerObject(name)
    {
        Initialize("Low", "High", &GetTreeActionNoteDescriptor());
    }
    // The storable interface passes a reference while the range's own Store takes a pointer, hence
    // the qualified forward.
    void Store(VellProtocolMessage::DiscreteRange& message) const override { DiscreteRange::Store(&message); }
    // The qualification matters: a plain Recall(message) would pick this override again and
    // recurse without end.
    void Recall(const VellProtocolMessage::DiscreteRange& message) override { DiscreteRange::Recall(message); }
    // No database is read. The row id becomes the low bound, so loading row 42 gives GetMin() ==
    // 42, and the recorded pair lets a test check which change type the action passed.
    bool CopyFromDatabase(std::int64_t rowId, ChangeType changeType) override
    {
        mLoadedRows.push_back({rowId, changeType});
        mMin.SetValue(ParameterValue(static_cast<int>(rowId)), InternalImmediate);
        return true;
    }
    std::vector<std::pair<std::int64_t, ChangeType>> mLoadedRows;
};

/** A storable holder of plain children that cannot be written one by one; its stored form
    keeps only their number (in "min"). It pauses the sub-rate thread around edits. */
class CountedGroup : public StorableServerObject<VellProtocolMessage::DiscreteRange, DynamicSizeObjectGroupBase>
{
public:
    explicit CountedGroup(const char* name) : StorableServerObject(name), mPauser(this) {}
    // The children go here rather than in the base destructor: in this body the overrides of this
    // class still apply and mPauser still exists.
    ~CountedGroup() override { DeleteChildObjects(0, GetNumChildObjects(), InternalImmediate); }

    ServerObject* ConstructChildObject(int) override { return new ServerObject("Plain"); }
    void PauseSubrateWhileRunningTask(const std::function<void()>& task) override
    {
        mPauser.PauseSubrateWhileRunningTask(task);
    }
    void Store(VellProtocolMessage::DiscreteRange& message) const override
    {
        // Three children are stored as min = 3 and nothing about the children themselves, so max
        // stays unset.
        message.mutable_min()->set_value(GetNumChildObjects());
    }
    void Recall(const VellProtocolMessage::DiscreteRange& message) override
    {
        // The old children are destroyed first and new ones built, so pointers to children taken
        // before a recall are invalid after it.
        DeleteChildObjects(0, GetNumChildObjects(), InternalImmediate);
        // The 64-bit count is clamped before it is narrowed to int, so a damaged message can
        // neither wrap nor ask for a huge group: -5 gives 0, 3 gives 3, 1000 gives 64.
        const int wanted = static_cast<int>(std::clamp<std::int64_t>(message.min().value(), 0, 64));
        CreateChildObjectsAt(0, wanted, InternalImmediate);
    }

    // Tests read its pause count after their edits; 0 means that each pause was matched by a
    // resume.
    SubratePauser<CountedGroup> mPauser;
};

/** A second kind of child: the same stored form over a narrower descriptor. */
const BasicParameterDescriptor& GetTreeActionVelocityDescriptor()
{
    // Both bounds differ from the note range's 0 and 127, so a test can tell fresh defaults of
    // this kind from values left over from the other.
    static BasicParameterDescriptor descriptor("Tree Action Velocity", 1, 50, nullptr,
                                               ParameterDescriptor::TypeNumericInt, nullptr, false, false);
    return descriptor;
}

// It inherits Store and Recall unchanged, which is why RangeHolder can treat both kinds of child
// as a StoredRange.
class NarrowRange : public StoredRange
{
public:
    NarrowRange() : StoredRange("Narrow")
    {
        // The base constructor has already run Initialize with the note descriptor. The children
        // from that run are detached first, without deletion because mMin and mMax are members,
        // and then Initialize runs again with the 1..50 bounds.
        RemoveChildObject(0, GetNumChildObjects(), false);
        Initialize("Low", "High", &GetTreeActionVelocityDescriptor());
    }
};

/** A named typed holder whose type (0: a note range, 1: a narrow range) is stored in
    min_curve_type and the child in range. */
class RangeHolder : public StorableServerObject<VellProtocolMessage::SlopedDiscreteRange,
                                                NamedDynamicTypedObject<DiscreteRange, int, TypeChangeAction>>
{
public:
    explicit RangeHolder(const char* name, const ParameterDescriptor* typeDescriptor = &sParamDescCurveType)
        : StorableServerObject(name)
    {
        // This runs in the constructor body because it builds the first child through
        // CreateObjectOfType: by now the override of this class is in effect and mConstructedTypes
        // is constructed. The list therefore starts with a 0.
        InitializeType(typeDescriptor, 0);
    }

    void Store(VellProtocolMessage::SlopedDiscreteRange& message) const override
    {
        message.mutable_min_curve_type()->set_value(GetType());
        // The static cast holds because CreateObjectOfType builds nothing but StoredRange and its
        // subclass NarrowRange. A new kind of child must keep to that or change this line.
        static_cast<const StoredRange*>(GetObject())->Store(*message.mutable_range());
    }
    void Recall(const VellProtocolMessage::SlopedDiscreteRange& message) override
    {
        // The type comes first because setting it replaces the child. Recalling the range before
        // it would fill a child that is then thrown away.
        mType.SetValueFromStorage(ParameterValue(static_cast<int>(message.min_curve_type().value())));
        GetObject()->Recall(message.range());
    }
    // The split between zero and nonzero matches CreateObjectOfType, so the default name follows
    // the kind of child.
    std::string GetDefaultName() const override { return GetType() == 0 ? "Keys" : "Velocities"; }

protected:
    DiscreteRange* CreateObjectOfType(int type) override
    {
        // Each construction is recorded in order, including those of types that are replaced at
        // once, so a test can see whether a change passed through types in between.
        mConstructedTypes.push_back(type);
        // Any nonzero type gives the narrow range, so a type descriptor with more than two values,
        // such as 0..3, works as well.
        return type != 0 ? new NarrowRange() : new StoredRange("Keys");
    }

public:
    std::vector<int> mConstructedTypes;
};

/** A group that is not storable and pauses around edits; its children are plain. */
class PausedInnerGroup : public DynamicSizeObjectGroupBase
{
public:
    PausedInnerGroup() : DynamicSizeObjectGroupBase("Inner"), mPauser(this) {}
    // As in CountedGroup, the children are deleted while mPauser and the overrides of this class
    // are still there.
    ~PausedInnerGroup() override { DeleteChildObjects(0, GetNumChildObjects(), InternalImmediate); }
    ServerObject* ConstructChildObject(int) override { return new ServerObject("Plain"); }
    void PauseSubrateWhileRunningTask(const std::function<void()>& task) override
    {
        mPauser.PauseSubrateWhileRunningTask(task);
    }
    SubratePauser<PausedInnerGroup> mPauser;
};

/** A storable owner of one inner group; its recall builds a new inner group (min: the
    number of inner groups, max: the children of the first). */
class RebuildingOuterGroup
    : public StorableServerObject<VellProtocolMessage::DiscreteRange, DynamicSizeObjectGroupBase>
{
public:
    RebuildingOuterGroup() : StorableServerObject("Outer") {}
    ~RebuildingOuterGroup() override { DeleteChildObjects(0, GetNumChildObjects(), InternalImmediate); }
    ServerObject* ConstructChildObject(int) override { return new PausedInnerGroup(); }
    void Store(VellProtocolMessage::DiscreteRange& message) const override
    {
        message.mutable_min()->set_value(GetNumChildObjects());
        // Child 0 may be asked for its count only when it exists, so an empty outer group stores
        // 0.
        message.mutable_max()->set_value(GetNumChildObjects() > 0 ? GetMutableChildObject(0)->GetNumChildObjects() : 0);
    }
    void Recall(const VellProtocolMessage::DiscreteRange& message) override
    {
        // This destroys the inner group together with its children. Whoever held a pointer to it
        // must fetch the new one from the outer group afterwards.
        DeleteChildObjects(0, GetNumChildObjects(), InternalImmediate);
        // Any positive min gives exactly one inner group, and it is filled only if its creation
        // reported one child. With min 1 and max 3 the result is one inner group holding three
        // plain children.
        if (CreateChildObjectsAt(0, std::clamp<std::int64_t>(message.min().value(), 0, 4) > 0 ? 1 : 0,
                                 InternalImmediate) == 1)
            GetMutableChildObject(0)->CreateChildObjectsAt(
                0, static_cast<int>(std::clamp<std::int64_t>(message.max().value(), 0, 64)), InternalImmediate);
    }
};

// Shared setup: an engine root with a parameter owner and a stored range below it, and the engine
// threads running for the whole test. Tests that attach a local object must detach it before it
// goes out of scope, because the root outlives it.
class TreeActionTest : public ::testing::Test
{
protected:
    TreeActionTest()
    {
        // With this set, CanPerformEditWithoutPausingSubrate returns false, so edits have to take
        // the pausing path. It is set, and the children are attached, before the threads start.
        root.mPauseForEdits = true;
        root.AddChildObject(&owner);
        root.AddChildObject(&range);
        StartThreadsForEdits(context);
    }
    ~TreeActionTest() override
    {
        // The threads stop before the tree is taken apart. The detaching is needed because members
        // are destroyed in reverse order: range and owner die before the root, which would
        // otherwise still list them.
        StopThreadsForEdits(context);
        root.RemoveChildObject(root.GetIndexOfChildObject(&owner), 1, false);
        root.RemoveChildObject(root.GetIndexOfChildObject(&range), 1, false);
    }

    UndoManager& Manager() { return root.mUndoManager; }

    /** The routings of the level as their buffers, in order. */
    std::vector<std::string> RoutingBuffers() const
    {
        std::vector<std::string> buffers;
        for (int i = 0; i < owner.mLevel.GetNumChildObjects(); ++i)
        {
            buffers.emplace_back();
            // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
            // returns a value. A failed write is reported and the list goes on.
            EXPECT_TRUE(owner.mLevel.GetMutableChildObject(i)->WriteToBuffer(buffers.back()));
        }
        return buffers;
    }

    // The index must be that of an existing routing. The reference lasts as long as that child, so
    // it has to be fetched again after an undo or redo that rebuilds the routings.
    Modulation& Routing(int index) { return *dynamic_cast<Modulation*>(owner.mLevel.GetMutableChildObject(index)); }

    std::string RangeBytes() const
    {
        std::string bytes;
        EXPECT_TRUE(range.WriteToBuffer(bytes));
        return bytes;
    }

    // The order of the members matters: the root takes the context in its constructor and gives
    // itself back in its destructor, so the context must come first and die last.
    Context context;
    TestContextRoot root{context, "Root"};
    ParameterOwner owner{"Owner"};
    StoredRange range{"Range"};
};

TEST_F(TreeActionTest, DeletedRoutingsComeBackByteForByteAtTheirPositions)
{
    ASSERT_EQ(owner.mLevel.CreateChildObjectsAt(0, 4, Object::InternalImmediate), 4);
    for (int i = 0; i < 4; ++i)
        Routing(i).GetIntensity().SetValue(ParameterValue(10 * (i + 1)), Object::InternalImmediate);
    // The intensities 10, 20, 30 and 40 make the four buffers differ, so a routing restored at the
    // wrong position would show in the comparison.
    const std::vector<std::string> before = RoutingBuffers();

    Manager().BeginNewTransaction("Delete");
    // Removes indices 1 and 2, the routings with 20 and 30, and leaves 10 and 40 as neighbours.
    ASSERT_TRUE(owner.mLevel.DeleteChildObjects(1, 2, Object::UserAction));
    EXPECT_EQ(RoutingBuffers(), (std::vector<std::string>{before[0], before[3]}));
    ASSERT_TRUE(Manager().Undo());
    EXPECT_EQ(RoutingBuffers(), before);
    // Redo saves the children again (they might have changed since).
    Routing(1).GetIntensity().SetValue(ParameterValue(-7), Object::InternalImmediate);
    // Index 1 now holds -7 instead of 20. The last undo must bring back -7, which works only if
    // the redo saved the children afresh instead of keeping the bytes of the first deletion.
    std::vector<std::string> changed = RoutingBuffers();
    ASSERT_TRUE(Manager().Redo());
    EXPECT_EQ(owner.mLevel.GetNumChildObjects(), 2);
    ASSERT_TRUE(Manager().Undo());
    EXPECT_EQ(RoutingBuffers(), changed);
}

TEST_F(TreeActionTest, ChildrenThatCannotBeWrittenAreRestoredThroughTheirStorableAncestor)
{
    CountedGroup group("Group");
    root.AddChildObject(&group);
    ASSERT_EQ(group.CreateChildObjectsAt(0, 3, Object::InternalImmediate), 3);
    Manager().BeginNewTransaction("Delete");
    // A plain child gives no bytes of its own, so the undo has to go through the group's stored
    // count: Recall builds three new children.
    ASSERT_TRUE(group.DeleteChildObjects(1, 1, Object::UserAction));
    EXPECT_EQ(group.GetNumChildObjects(), 2);
    ASSERT_TRUE(Manager().Undo());
    EXPECT_EQ(group.GetNumChildObjects(), 3);
    ASSERT_TRUE(Manager().Redo());
    EXPECT_EQ(group.GetNumChildObjects(), 2);
    // Deletion, undo and redo have each ended their pauses, so the sub-rate thread is not left
    // held.
    EXPECT_EQ(group.mPauser.GetPauseCount(), 0);
    root.RemoveChildObject(root.GetIndexOfChildObject(&group), 1, false);
}

TEST_F(TreeActionTest, CreationAndReadInOneTransactionRedoWithTheSameBytes)
{
    ASSERT_EQ(owner.mLevel.CreateChildObjectsAt(0, 1, Object::InternalImmediate), 1);
    Routing(0).GetIntensity().SetValue(ParameterValue(33), Object::InternalImmediate);
    const std::string stored = RoutingBuffers()[0];
    // The routing was built just to obtain its bytes. Removing it again lets the transaction start
    // from an empty list.
    owner.mLevel.DeleteChildObjects(0, 1, Object::InternalImmediate);

    Manager().BeginNewTransaction("Add");
    ASSERT_EQ(owner.mLevel.CreateChildObjectsAt(0, 1, Object::UserAction), 1);
    ASSERT_TRUE(Routing(0).UndoableReadFromBuffer(stored));
    ASSERT_EQ(Manager().GetNumTransactions(), 1);
    // The read has merged into the creation, so one action carries both. Without the bytes in it,
    // the redo would give a routing with default settings instead of intensity 33.
    ASSERT_EQ(Manager().GetTransaction(0)->mActions.size(), 1u);
    EXPECT_NE(dynamic_cast<ChildCreateAction*>(Manager().GetTransaction(0)->mActions[0].get()), nullptr);

    ASSERT_TRUE(Manager().Undo());
    EXPECT_EQ(owner.mLevel.GetNumChildObjects(), 0);
    ASSERT_TRUE(Manager().Redo());
    EXPECT_EQ(RoutingBuffers(), std::vector<std::string>{stored});
}

TEST_F(TreeActionTest, AFailedReadIntoACreatedChildTakesTheChildBack)
{
    // A creation merged with a read whose bytes the child refuses: the redo must leave the
    // parent as it was, not with a default child.
    ChildCreateAction create(owner.mLevel, 0, 1);
    // The actions are performed directly and not through the undo manager, so the test controls
    // each step and the history is not involved.
    ASSERT_TRUE(create.Perform());
    ASSERT_EQ(owner.mLevel.GetNumChildObjects(), 1);
    ReadFromBufferAction read(Routing(0), std::string("\xff\xff\xff\xff", 4));
    // The merge is made while the child still exists, because the read action needs a live routing
    // to refer to. The read itself is never performed on its own.
    std::unique_ptr<UndoableAction> merged(create.CreateCoalescedAction(&read));
    ASSERT_NE(merged, nullptr);
    // Undoing the plain creation empties the list, so the merged action starts from the state a
    // redo would find.
    ASSERT_TRUE(create.Undo());
    ASSERT_EQ(owner.mLevel.GetNumChildObjects(), 0);

    EXPECT_FALSE(merged->Perform());
    EXPECT_EQ(owner.mLevel.GetNumChildObjects(), 0);
}

/** A group of ranges that refuse every read while mRefuse is set. */
class RefusingRangeGroup : public DynamicSizeObjectGroupBase
{
public:
    class Range : public StoredRange
    {
    public:
        explicit Range(const RefusingRangeGroup& group) : StoredRange("Range"), mGroup(group) {}
        // The flag is tested before the base read, so a refused read leaves the range's values
        // untouched.
        bool ReadFromBuffer(const std::string& buffer) override
        {
            return !mGroup.mRefuse && StoredRange::ReadFromBuffer(buffer);
        }
        // Held by reference, so setting the flag on the group also applies to ranges that a later
        // undo constructs.
        const RefusingRangeGroup& mGroup;
    };

    RefusingRangeGroup() : DynamicSizeObjectGroupBase("Ranges") {}
    ~RefusingRangeGroup() override { DeleteChildObjects(0, GetNumChildObjects(), InternalImmediate); }
    ServerObject* ConstructChildObject(int) override { return new Range(*this); }
    bool mRefuse = false;
};

TEST_F(TreeActionTest, AnUndoneDeletionWhoseReadFailsLeavesNoChildBehind)
{
    RefusingRangeGroup group;
    root.AddChildObject(&group);
    ASSERT_EQ(group.CreateChildObjectsAt(0, 3, Object::InternalImmediate), 3);
    ChildDeleteAction remove(group, 1, 2);
    ASSERT_TRUE(remove.Perform());
    ASSERT_EQ(group.GetNumChildObjects(), 1);

    group.mRefuse = true;
    // The undo creates two ranges again and then fails to fill them. It must report the failure
    // and take both back, so the count stays at 1 and not 3.
    EXPECT_FALSE(remove.Undo());
    EXPECT_EQ(group.GetNumChildObjects(), 1);
    root.RemoveChildObject(root.GetIndexOfChildObject(&group), 1, false);
}

TEST_F(TreeActionTest, ChildActionsOfARemovedParentFailUntouched)
{
    CountedGroup group("Group");
    root.AddChildObject(&group);
    ASSERT_EQ(group.CreateChildObjectsAt(0, 2, Object::InternalImmediate), 2);
    // Both actions are made while the group is still in the tree, so the later failures come from
    // its removal and not from how they were built.
    ChildCreateAction create(group, 0, 1);
    ChildDeleteAction remove(group, 0, 1);
    ASSERT_TRUE(create.Perform());
    ASSERT_TRUE(remove.Perform());
    // Two children plus one created minus one deleted.
    ASSERT_EQ(group.GetNumChildObjects(), 2);
    root.RemoveChildObject(root.GetIndexOfChildObject(&group), 1, false);

    // The group object still exists here but no longer belongs to a root. The actions must notice
    // that and fail without changing the children or leaving a pause behind.
    EXPECT_FALSE(remove.Undo());
    EXPECT_FALSE(create.Undo());
    EXPECT_FALSE(ChildCreateAction(group, 0, 1).Perform()); // made while the group had no context
    EXPECT_EQ(group.GetNumChildObjects(), 2);
    EXPECT_EQ(group.mPauser.GetPauseCount(), 0);
}

TEST_F(TreeActionTest, SeveralCreatedChildrenDoNotMergeWithARead)
{
    ASSERT_EQ(owner.mLevel.CreateChildObjectsAt(0, 1, Object::InternalImmediate), 1);
    Routing(0).GetIntensity().SetValue(ParameterValue(12), Object::InternalImmediate);
    const std::string stored = RoutingBuffers()[0];
    owner.mLevel.DeleteChildObjects(0, 1, Object::InternalImmediate);

    Manager().BeginNewTransaction("Add three");
    ASSERT_EQ(owner.mLevel.CreateChildObjectsAt(0, 3, Object::UserAction), 3);
    ASSERT_TRUE(Routing(0).UndoableReadFromBuffer(stored));
    // Contrast with the single creation, where the read is absorbed: with three new children the
    // read stays an action of its own. The undo must then revert two actions to reach the empty
    // list.
    EXPECT_EQ(Manager().GetTransaction(0)->mActions.size(), 2u);
    ASSERT_TRUE(Manager().Undo());
    EXPECT_EQ(owner.mLevel.GetNumChildObjects(), 0);

    // Nothing to delete: success without touching the parent.
    ChildDeleteAction none(owner.mLevel, 0, 0);
    EXPECT_TRUE(none.Perform());
    EXPECT_TRUE(none.Undo());
}

TEST_F(TreeActionTest, ReadUndoRedoAndUndoAgainGiveTheSameStates)
{
    const std::string original = RangeBytes();
    VellProtocolMessage::DiscreteRange message;
    message.mutable_min()->set_value(5);
    message.mutable_max()->set_value(9);
    const std::string read = message.SerializeAsString();

    Manager().BeginNewTransaction("Read");
    ASSERT_TRUE(range.UndoableReadFromBuffer(read));
    const std::string after = RangeBytes();
    EXPECT_EQ(range.GetMin(), 5);
    ASSERT_TRUE(Manager().Undo());
    EXPECT_EQ(RangeBytes(), original);
    ASSERT_TRUE(Manager().Redo());
    EXPECT_EQ(RangeBytes(), after);
    // The second undo shows that the saved original is still right after a full undo and redo
    // round.
    ASSERT_TRUE(Manager().Undo());
    EXPECT_EQ(RangeBytes(), original);
}

TEST_F(TreeActionTest, FailedRecallsEmptyTheHistoryAndBadBytesChangeNothing)
{
    // A low bound of 3 differs from the default, so a range that was reset instead of left alone
    // would be noticed.
    range.mMin.SetValue(ParameterValue(3), Object::InternalImmediate);
    Manager().BeginNewTransaction("Earlier");
    range.mMax.SetValue(ParameterValue(50), Object::UserAction);
    ASSERT_TRUE(Manager().CanUndo());

    // No defaults held for the type.
    EXPECT_FALSE(range.UndoableRecallDefaultSettings());
    // The failure drops the whole history, including the unrelated earlier transaction.
    EXPECT_EQ(Manager().GetNumTransactions(), 0);

    const std::string before = RangeBytes();
    VellProtocolMessage::DiscreteRange message;
    message.mutable_min()->set_value(7);
    const std::string whole = message.SerializeAsString();
    // The first entry is a valid message without its last byte, so its nested message is shorter
    // than the length written before it.
    for (const std::string& bad : {whole.substr(0, whole.size() - 1), std::string("\xff\xff\xff\xff", 4),
                                   std::string("\x0a\x7f\x08", 3)})
    {
        Manager().BeginNewTransaction("Bad");
        EXPECT_FALSE(range.UndoableReadFromBuffer(bad));
        EXPECT_EQ(RangeBytes(), before);
        EXPECT_EQ(Manager().GetNumTransactions(), 0);
    }

    // The object is gone before the action runs.
    ReadFromBufferAction orphan(range, whole);
    root.RemoveChildObject(root.GetIndexOfChildObject(&range), 1, false);
    EXPECT_FALSE(orphan.Perform());
    EXPECT_FALSE(orphan.Undo());
    // Put back because the fixture's destructor looks the range up among the root's children.
    root.AddChildObject(&range);
}

TEST_F(TreeActionTest, DatabaseLoadIsAnInternalChangeUndoneFromTheSavedState)
{
    const std::string original = RangeBytes();
    Manager().BeginNewTransaction("Load");
    // The manager takes over the action made with new, so the test does not delete it.
    ASSERT_TRUE(Manager().Perform(new CopyFromDatabaseAction(range, 42), "Load"));
    ASSERT_EQ(range.mLoadedRows.size(), 1u);
    // The load must arrive as Internal although it was performed as an undoable action.
    EXPECT_EQ(range.mLoadedRows[0], (std::pair<std::int64_t, Object::ChangeType>{42, Object::Internal}));
    EXPECT_EQ(range.GetMin(), 42);
    // The undo restores the bytes saved before the load; the recorded row plays no part in it.
    ASSERT_TRUE(Manager().Undo());
    EXPECT_EQ(RangeBytes(), original);
}

TEST_F(TreeActionTest, TwoTypeChangesInATransactionUndoToTheFirstTypeAndItsChild)
{
    RangeHolder holder("Holder");
    root.AddChildObject(&holder);
    EXPECT_EQ(holder.GetNameParameter().GetValue(), ParameterValue(std::string("Keys")));
    holder.GetObject()->mMin.SetValue(ParameterValue(5), Object::InternalImmediate);
    holder.GetObject()->mMax.SetValue(ParameterValue(9), Object::InternalImmediate);
    std::string before;
    ASSERT_TRUE(holder.WriteToBuffer(before));

    Manager().BeginNewTransaction("Type");
    holder.GetTypeParameter().SetValue(ParameterValue(1), Object::UserAction);
    ASSERT_NE(dynamic_cast<NarrowRange*>(holder.GetObject()), nullptr);
    // The range was constructed with the name "Narrow", so the name seen here was given by the
    // holder.
    EXPECT_EQ(holder.GetObject()->GetName(), std::string("Object"));
    EXPECT_EQ(holder.GetObject()->GetMin(), 1); // the new kind's defaults, nothing carried over
    EXPECT_EQ(holder.GetObject()->GetMax(), 50);
    EXPECT_EQ(holder.GetNameParameter().GetValue(), ParameterValue(std::string("Velocities")));
    holder.GetTypeParameter().SetValue(ParameterValue(0), Object::UserAction);
    EXPECT_EQ(holder.GetObject()->GetMin(), 0);
    std::string performed;
    ASSERT_TRUE(holder.WriteToBuffer(performed));
    // The changes 0 to 1 and 1 to 0 have merged into one action, which keeps the state from before
    // the first of them.
    ASSERT_EQ(Manager().GetTransaction(0)->mActions.size(), 1u);
    EXPECT_EQ(holder.GetSubratePauseCount(), 0);

    ASSERT_TRUE(Manager().Undo());
    std::string after;
    ASSERT_TRUE(holder.WriteToBuffer(after));
    EXPECT_EQ(after, before);
    EXPECT_EQ(holder.GetObject()->GetMax(), 9);
    // The merged change goes from type 0 to type 0: its redo still gives the fresh child.
    ASSERT_TRUE(Manager().Redo());
    EXPECT_EQ(holder.GetType(), 0);
    std::string redone;
    ASSERT_TRUE(holder.WriteToBuffer(redone));
    EXPECT_EQ(redone, performed);
    // The high bound is back at the default 127 and not at 9: the redo builds a fresh child even
    // though the type is 0 on both sides.
    EXPECT_EQ(holder.GetObject()->GetMax(), 127);

    // A name the user gave stays across type changes.
    holder.GetNameParameter().SetValue(ParameterValue(std::string("Split")), Object::InternalImmediate);
    holder.GetTypeParameter().SetValue(ParameterValue(1), Object::InternalImmediate);
    EXPECT_EQ(holder.GetNameParameter().GetValue(), ParameterValue(std::string("Split")));
    root.RemoveChildObject(root.GetIndexOfChildObject(&holder), 1, false);
}

TEST_F(TreeActionTest, ATypeChangeNeverGlidesEvenWhereTheTypeDescriptorSmooths)
{
    ScopedTestProduct product;
    // The last argument is true here and false in the other descriptors. The range 0..3 leaves the
    // types 1 and 2 between start and target, where a gliding change would be caught.
    static const BasicParameterDescriptor smoothedTypes("Tree Action Smoothed Type", 0, 3, nullptr,
                                                        ParameterDescriptor::TypeNumericInt, nullptr, false, true);
    RangeHolder holder("Holder", &smoothedTypes);
    root.AddChildObject(&holder);
    // Drops the 0 recorded by the holder's constructor, so the list shows what the change itself
    // constructs.
    holder.mConstructedTypes.clear();

    Manager().BeginNewTransaction("Type");
    ASSERT_TRUE(Manager().Perform(new TypeChangeAction(holder.GetTypeParameter(), holder, ParameterValue(3)), "Type"));
    // Set at once: one child of the new type, none of the types in between.
    EXPECT_EQ(holder.GetType(), 3);
    EXPECT_EQ(holder.mConstructedTypes, std::vector<int>{3});
    EXPECT_NE(dynamic_cast<NarrowRange*>(holder.GetObject()), nullptr);
    ASSERT_TRUE(Manager().Undo());
    EXPECT_EQ(holder.GetType(), 0);
    EXPECT_EQ(holder.GetSubratePauseCount(), 0);
    root.RemoveChildObject(root.GetIndexOfChildObject(&holder), 1, false);
}

TEST_F(TreeActionTest, TypeChangeOfADeletedHolderFailsUntouched)
{
    RangeHolder holder("Holder");
    root.AddChildObject(&holder);
    // Made while the holder is attached; the removal that follows is what makes both Perform and
    // Undo fail.
    TypeChangeAction action(holder.GetTypeParameter(), holder, ParameterValue(1));
    root.RemoveChildObject(root.GetIndexOfChildObject(&holder), 1, false);
    EXPECT_FALSE(action.Perform());
    EXPECT_EQ(holder.GetType(), 0);
    EXPECT_FALSE(action.Undo());
}

TEST_F(TreeActionTest, RecallOfHeldDefaultsUndoesToTheEarlierTypeAndChild)
{
    RangeHolder holder("Holder");
    root.AddChildObject(&holder);
    holder.GetTypeParameter().SetValue(ParameterValue(1), Object::InternalImmediate);
    holder.GetObject()->mMax.SetValue(ParameterValue(30), Object::InternalImmediate);
    // The process id in the name keeps test processes that run at the same time out of each
    // other's folder.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("tree-action-defaults-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string file = (folder / "holder.defaults").string();
    ASSERT_TRUE(holder.WriteToFile(file, nullptr));
    ASSERT_TRUE(DefaultsManager::GetInstance()->LoadDefaultsFromFilePath(holder.GetStorageTypeName(), file));
    // The file is gone before the recall, so the recall must work from the defaults that the
    // manager holds in memory.
    std::filesystem::remove_all(folder);

    // The state now differs from the held defaults in type and in child: type 0 with low bound 4
    // against type 1 with high bound 30. The recall and its undo must therefore change both.
    holder.GetTypeParameter().SetValue(ParameterValue(0), Object::InternalImmediate);
    holder.GetObject()->mMin.SetValue(ParameterValue(4), Object::InternalImmediate);
    std::string before;
    ASSERT_TRUE(holder.WriteToBuffer(before));

    Manager().BeginNewTransaction("Defaults");
    ASSERT_TRUE(holder.UndoableRecallDefaultSettings());
    EXPECT_EQ(holder.GetType(), 1);
    EXPECT_EQ(holder.GetObject()->GetMax(), 30);
    ASSERT_TRUE(Manager().Undo());
    std::string after;
    ASSERT_TRUE(holder.WriteToBuffer(after));
    EXPECT_EQ(after, before);
    EXPECT_EQ(holder.GetObject()->GetMin(), 4);
    root.RemoveChildObject(root.GetIndexOfChildObject(&holder), 1, false);
}

TEST_F(TreeActionTest, UndoThroughAnAncestorThatReplacesTheParent)
{
    RebuildingOuterGroup outer;
    root.AddChildObject(&outer);
    ASSERT_EQ(outer.CreateChildObjectsAt(0, 1, Object::InternalImmediate), 1);
    // This pointer is good until the undo, whose recall destroys the group it points to. The later
    // checks ask the outer group for its child again.
    Object* inner = outer.GetMutableChildObject(0);
    ASSERT_EQ(inner->CreateChildObjectsAt(0, 3, Object::InternalImmediate), 3);

    Manager().BeginNewTransaction("Delete");
    // Neither the inner group nor its plain children are storable, so the state is kept by the
    // outer group: one inner group with three children.
    ASSERT_TRUE(inner->DeleteChildObjects(1, 1, Object::UserAction));
    EXPECT_EQ(inner->GetNumChildObjects(), 2);
    ASSERT_TRUE(Manager().Undo()); // the recall deletes the old inner group
    ASSERT_EQ(outer.GetNumChildObjects(), 1);
    EXPECT_EQ(outer.GetMutableChildObject(0)->GetNumChildObjects(), 3);
    // The redo must find the parent by its place in the tree, since the group it first deleted
    // from no longer exists. It takes the new group from three children to two.
    ASSERT_TRUE(Manager().Redo());
    EXPECT_EQ(outer.GetMutableChildObject(0)->GetNumChildObjects(), 2);
    root.RemoveChildObject(root.GetIndexOfChildObject(&outer), 1, false);
}
} // namespace
} // namespace Calliven::Testing
