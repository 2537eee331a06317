// The modulation matrix: rows following routings and selectors, their names, the target
// descriptor, and the undoable move of a routing to another target.
#include "RoutingTestSupport.h"
#include "../Support/EngineThreadsForEdits.h"

#include "SubRate/Modulation/Modulation.h"
#include "SubRate/Modulation/ModulationMatrix.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace Calliven::Testing
{
namespace
{
/** A level over min..max, whose routings' intensities range over +-(max - min). */
std::unique_ptr<BasicParameterDescriptor> MakeRange(const char* name, int min, int max)
{
    // Parameters are handed this descriptor as a raw pointer, so the returned owner must outlive
    // them. The tests declare it before the Targets object, which is then destroyed first.
    return std::make_unique<BasicParameterDescriptor>(name, min, max, nullptr, ParameterDescriptor::TypeNumericInt,
                                                      nullptr, true, false);
}

// Two parameters whose descriptors the test chooses, so that a routing can move between different
// ranges.
class Targets : public ServerObject
{
public:
    Targets(const ParameterDescriptor* a, const ParameterDescriptor* b) : ServerObject("Targets")
    {
        RegisterParameter(mA, "A", a, ParameterValue(0), Enabled);
        RegisterParameter(mB, "B", b, ParameterValue(0), Enabled);
    }
    // The children are the members mA and mB, which are destroyed after this body and before the
    // base class. Without the removal the base would be left with pointers to destroyed objects.
    ~Targets() override { RemoveChildObject(0, GetNumChildObjects(), false); }
    IntParameter mA{"A"};
    IntParameter mB{"B"};
};

class MatrixTest : public ::testing::Test
{
protected:
    // Runs before the members are destroyed. Objects local to a test die even earlier, so the
    // tests take them out of root themselves at their end.
    ~MatrixTest() override { root.RemoveChildObject(0, root.GetNumChildObjects(), false); }

    // Appends a routing, whose index is the child count before the call, and fills it in. The
    // parameter owns it, and the reference holds until the routing is deleted. These edits use
    // InternalImmediate outside a transaction, unlike MoveRow, and the undo test relies on that:
    // one Undo() after three added routings takes back just the move.
    Modulation& AddRouting(ParameterBase& parameter, ModulationSourceId id, int intensity, const char* notes = "")
    {
        const int index = parameter.GetNumChildObjects();
        EXPECT_EQ(parameter.CreateChildObjectsAt(index, 1, Object::InternalImmediate), 1);
        auto* routing = dynamic_cast<Modulation*>(parameter.GetMutableChildObject(index));
        routing->GetSourceSelector().SetValue(ParameterValue(id), Object::InternalImmediate);
        routing->GetIntensity().SetValue(ParameterValue(intensity), Object::InternalImmediate);
        routing->GetNotes().SetValue(ParameterValue(notes), Object::InternalImmediate);
        return *routing;
    }

    ModulationMatrix& Matrix() { return root.GetModulationMatrix(); }
    // The index must name an existing row, as the cast result is dereferenced at once. Rows are
    // looked up anew on each call because deleting a routing shifts the later ones.
    ModulationMatrix::Row& RowAt(int i) { return *dynamic_cast<ModulationMatrix::Row*>(Matrix().GetMutableChildObject(i)); }
    std::vector<std::string> RowNames()
    {
        std::vector<std::string> names;
        for (int i = 0; i < Matrix().GetNumChildObjects(); ++i)
            names.emplace_back(Matrix().GetMutableChildObject(i)->GetName());
        return names;
    }
    /** Sets the row's target as a user would: one undoable move. */
    void MoveRow(int row, const ParameterBase& to)
    {
        // A transaction of its own makes the whole move, the removal from one parameter and the
        // insertion in the other with a new intensity, a single step for Undo().
        root.mUndoManager.BeginNewTransaction("Move");
        // The target selector's value is the object id of the parameter, so writing another id is
        // what moves the routing.
        RowAt(row).GetTargetSelector().SetValue(ParameterValue(static_cast<long long>(to.GetObjectID())),
                                                Object::UserAction);
    }

    Context context;
    // Declared after context, which it is built on, so it is also destroyed before it.
    TestContextRoot root{context, "Root"};
};

TEST_F(MatrixTest, RowsFollowRoutingsAndKeepIndexNames)
{
    ParameterOwner owner("Owner");
    root.AddChildObject(&owner);
    std::vector<Modulation*> routings;
    // Routings 0 to 2 go to mLevel, 3 and 4 to mOther, with intensities 0, 10, 20, 30 and 40, so
    // the rows run across two parameters.
    for (int i = 0; i < 5; ++i)
        routings.push_back(&AddRouting(i < 3 ? owner.mLevel : owner.mOther, 4, 10 * i));
    EXPECT_EQ(RowNames(), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
    EXPECT_EQ(RowAt(3).GetModulationObject(), routings[3]);
    EXPECT_EQ(RowAt(3).GetTargetSelector().GetValue(), ParameterValue(static_cast<long long>(owner.mOther.GetObjectID())));
    EXPECT_EQ(RowAt(3).GetTargetSelector().ConvertValueToText(RowAt(3).GetTargetSelector().GetValue()), "Owner: Other");

    // The alias shows the routing's children.
    auto* alias = dynamic_cast<ObjectAlias*>(RowAt(1).GetMutableChildObject("Modulation"));
    ASSERT_NE(alias, nullptr);
    EXPECT_EQ(alias->GetNumChildObjects(), 4);
    EXPECT_STREQ(alias->GetMutableChildObject(1)->GetName(), "Intensity");
    // Resolving must give the routing itself and not a copy, so edits made through the row reach
    // the real object.
    EXPECT_EQ(alias->ResolveAlias().get(), routings[1]);

    // Deleting the routing of row 2 deletes that row; rows 3 and 4 become "2" and "3".
    owner.mLevel.DeleteChildObjects(2, 1, Object::InternalImmediate);
    EXPECT_EQ(RowNames(), (std::vector<std::string>{"0", "1", "2", "3"}));
    // The routings that remain keep their order while their rows take new names. routings[2] is
    // deleted by now and must not be used.
    EXPECT_EQ(RowAt(2).GetModulationObject(), routings[3]);
    EXPECT_EQ(RowAt(3).GetModulationObject(), routings[4]);

    // The owner leaves the tree before its remaining routings, two on each parameter, are deleted.
    // No row may be left after both steps, even though the parameters are no longer under root.
    root.RemoveChildObject(root.GetIndexOfChildObject(&owner), 1, false);
    owner.mLevel.DeleteChildObjects(0, 2, Object::InternalImmediate);
    owner.mOther.DeleteChildObjects(0, 2, Object::InternalImmediate);
    EXPECT_EQ(Matrix().GetNumChildObjects(), 0);
}

/** A patch-like part of the tree: a modulation context of its own, with its matrix, and
    routings on its own parameters, that lets its rows go before its parameters (as a patch
    does). Notes how many listeners a routing keeps once the rows are gone. */
class OwnMatrixPart : public ServerObject, public ModulationContext
{
public:
    // Its address goes to the ModulationContext base, which is constructed before the members, so
    // it is static.
    static constexpr ContextDescription kDescription{"Modulation Source Part", "Modulation Target Part"};

    OwnMatrixPart(Context& context, ModulationContext* parent)
        : ServerObject("Part"), ModulationContext(&context, parent, &kDescription)
    {
        AddChildObject(&GetModulationMatrix());
        AddChildObject(&mOwner);
    }
    // The order matters: first the context is shut down, then the listeners are counted while the
    // routing still lives in mOwner, then the children are detached, since mOwner is a member and
    // is destroyed after this body. Whoever sets mWatched must set mListenersLeft as well.
    ~OwnMatrixPart() override
    {
        UninitializeModulationContext();
        if (mWatched != nullptr)
            *mListenersLeft = mWatched->GetNumListenerEntries();
        RemoveChildObject(0, GetNumChildObjects(), false);
    }
    // Makes parameters below this part find its own context and matrix instead of the parent's;
    // the test sees this when the new routing's row appears in the part's matrix. The const_cast
    // is needed because the method is const but returns a mutable context.
    ModulationContext* GetModulationContext() const override { return const_cast<OwnMatrixPart*>(this); }
    Object* GetModulationContextOwnerObject() override { return this; }

    ParameterOwner mOwner{"Owner"};
    const Object* mWatched = nullptr;
    int* mListenersLeft = nullptr;
};

TEST_F(MatrixTest, RowsDeletedWithTheirPartStopListeningToRoutingsThatGoAfterThem)
{
    // The part goes through its parent's delete, which takes its subtree out of the object
    // map first: a row must still find its routing to stop listening to it, or the routing
    // would tell a deleted row that it goes.
    auto* part = new OwnMatrixPart(context, &root);
    // The part is on the heap because root's DeleteChildObjects destroys it below. The owners in
    // the other tests are locals and are detached instead.
    root.AddChildObject(part);
    Modulation& routing = AddRouting(part->mOwner.mLevel, 4, 10);
    ASSERT_EQ(part->GetModulationMatrix().GetNumChildObjects(), 1);
    // Starts at -1 so that a destructor that never ran, or never wrote its count, cannot pass for
    // zero listeners.
    int listenersLeft = -1;
    part->mWatched = &routing;
    part->mListenersLeft = &listenersLeft;
    ASSERT_TRUE(root.DeleteChildObjects(root.GetIndexOfChildObject(part), 1, Object::InternalImmediate));
    EXPECT_EQ(listenersLeft, 0) << "a deleted row still listens to its routing";
}

TEST_F(MatrixTest, SourceSelectorRowGoesWithItsSelector)
{
    auto selector = std::make_unique<ModulationSourceSelector>("Input", &root, -1);
    root.AddChildObject(selector.get());
    // This selector belongs to no routing, so it is registered with the matrix by hand, where
    // AddRouting gets its row without such a call. The row's target selector is disabled, as there
    // is no target to move.
    Matrix().RegisterSourceSelector(selector.get(), &root);
    ASSERT_EQ(Matrix().GetNumChildObjects(), 1);
    EXPECT_FALSE(RowAt(0).GetTargetSelector().IsEnabled());
    Object* alias = RowAt(0).GetMutableChildObjectByPath("Modulation|Source");
    ASSERT_NE(alias, nullptr);
    EXPECT_EQ(alias->ResolveAlias().get(), selector.get());
    // Deletes the selector without unregistering it first; the matrix must drop the row by itself.
    selector.reset();
    EXPECT_EQ(Matrix().GetNumChildObjects(), 0);
}

TEST_F(MatrixTest, TargetDescriptorAcceptsModulatableTargetsOnItsChain)
{
    ParameterOwner owner("Owner");
    root.AddChildObject(&owner);
    const ModulationTargetParameterDescriptor* targets = root.GetTargetDescriptor();
    EXPECT_TRUE(targets->IsValidValue(ParameterValue(static_cast<long long>(owner.mLevel.GetObjectID()))));
    EXPECT_FALSE(targets->IsValidValue(ParameterValue(0LL)));
    // The owner's id belongs to a live object, but that object is not a parameter, so existing is
    // not enough to be a target.
    EXPECT_FALSE(targets->IsValidValue(ParameterValue(static_cast<long long>(owner.GetObjectID()))));
    EXPECT_EQ(targets->GetAssociatedRootObject(), &root);

    // A parameter of another patch (a context not on this chain) is no target.
    TestContextRoot otherPatch(context, "Other Patch");
    // Built under a root that shares the same Context, so its place under another root is what
    // sets this parameter apart from owner.mLevel, which was accepted above.
    ParameterOwner elsewhere("Elsewhere");
    otherPatch.AddChildObject(&elsewhere);
    EXPECT_FALSE(targets->IsValidValue(ParameterValue(static_cast<long long>(elsewhere.mLevel.GetObjectID()))));
    // Text of an object that is gone is empty; any text reads as id 0.
    long long goneId = 0;
    {
        IntParameter gone("Gone", &GetLevelDescriptor());
        goneId = static_cast<long long>(gone.GetObjectID());
    }
    EXPECT_EQ(targets->ConvertValueToText(ParameterValue(goneId)), "");
    // The text has the very form the descriptor gives for a live target, but the conversion goes
    // one way: names are not looked up.
    EXPECT_EQ(targets->ConvertTextToValue("Owner: Level"), ParameterValue(0LL));
    otherPatch.RemoveChildObject(0, otherPatch.GetNumChildObjects(), false);
    root.RemoveChildObject(root.GetIndexOfChildObject(&owner), 1, false);
}

// The new intensity is the old one times the new span over the old span, rounded to the nearest
// integer with ties to even. A span is max - min, so -100..100 to -50..50 gives 150 * 100 / 200 =
// 75.
TEST_F(MatrixTest, MovingARoutingRescalesItsIntensity)
{
    struct Case
    {
        int fromMin, fromMax, toMin, toMax; // parameter ranges; intensities range over +-span
        int intensity;
        int expected;
    };
    const Case cases[] = {
        {-50, 50, -100, 100, 50, 100},  // +-100 -> +-200
        {-50, 50, -100, 100, -50, -100},
        {-50, 50, -100, 100, 0, 0},
        {0, 3, 0, 2, 1, 1},             // 0.667 rounds to 1
        {0, 4, 0, 2, 1, 0},             // 0.5 rounds to the even 0
        {0, 4, 0, 2, 3, 2},             // 1.5 rounds to the even 2
        {-100, 100, -50, 50, 150, 75},
        {0, 0, -50, 50, 0, 0},          // an old bound of 0 gives 0, not 0 / 0
    };
    for (const Case& c : cases)
    {
        auto from = MakeRange("From", c.fromMin, c.fromMax);
        auto to = MakeRange("To", c.toMin, c.toMax);
        Targets targets(from.get(), to.get());
        root.AddChildObject(&targets);
        AddRouting(targets.mA, 4, c.intensity);
        MoveRow(0, targets.mB);
        ASSERT_EQ(targets.mA.GetNumChildObjects(), 0);
        ASSERT_EQ(targets.mB.GetNumChildObjects(), 1);
        // The routing is fetched from its new parent; the reference AddRouting returned may no
        // longer be valid after a move.
        auto* moved = dynamic_cast<Modulation*>(targets.mB.GetMutableChildObject(0));
        EXPECT_EQ(moved->GetIntensity().GetValue(), ParameterValue(c.expected)) << c.intensity << " of " << c.fromMax;
        targets.mB.DeleteChildObjects(0, 1, Object::InternalImmediate);
        root.RemoveChildObject(root.GetIndexOfChildObject(&targets), 1, false);
        // The recorded move refers to parameters that are destroyed at the end of this pass, so
        // the history must not outlast them. Clearing it and the tree also makes the next routing
        // row 0 again.
        root.mUndoManager.ClearUndoHistory();
    }
}

TEST_F(MatrixTest, UndoOfAMovePutsTheRoutingBackWithIndexIntensityAndNotes)
{
    auto from = MakeRange("From", -50, 50);
    auto to = MakeRange("To", -100, 100);
    Targets targets(from.get(), to.get());
    root.AddChildObject(&targets);
    root.AddMember(0);
    AddRouting(targets.mA, 4, 10, "first");
    // The middle routing of three is the one moved, so undo has to insert it at index 1; putting
    // it back at the end would show.
    AddRouting(targets.mA, 587, -40, "keep me");
    AddRouting(targets.mA, 4, 30, "last");
    auto* middle = dynamic_cast<Modulation*>(targets.mA.GetMutableChildObject(1));
    middle->GetIntensityModSourceSelector().SetValue(ParameterValue(4), Object::InternalImmediate);

    MoveRow(1, targets.mB);
    ASSERT_EQ(targets.mB.GetNumChildObjects(), 1);
    auto* moved = dynamic_cast<Modulation*>(targets.mB.GetMutableChildObject(0));
    EXPECT_EQ(moved->GetSourceSelector().GetSourceId(), 587);
    EXPECT_EQ(moved->GetIntensityModSourceSelector().GetSourceId(), 4);
    // The span grows from 100 to 200, so -40 becomes -80. Undo must bring back -40 exactly.
    EXPECT_EQ(moved->GetIntensity().GetValue(), ParameterValue(-80));
    EXPECT_EQ(moved->GetNotes().GetValue(), ParameterValue("keep me"));
    EXPECT_EQ(targets.mA.GetNumChildObjects(), 2);
    // A move keeps the number of routings, so there are still three rows, named without a gap.
    EXPECT_EQ(RowNames(), (std::vector<std::string>{"0", "1", "2"}));

    ASSERT_TRUE(root.mUndoManager.Undo());
    EXPECT_EQ(targets.mB.GetNumChildObjects(), 0);
    ASSERT_EQ(targets.mA.GetNumChildObjects(), 3);
    // Looked up again, since the move and its undo may have replaced the object middle pointed to.
    auto* back = dynamic_cast<Modulation*>(targets.mA.GetMutableChildObject(1));
    EXPECT_EQ(back->GetSourceSelector().GetSourceId(), 587);
    EXPECT_EQ(back->GetIntensity().GetValue(), ParameterValue(-40));
    EXPECT_EQ(back->GetNotes().GetValue(), ParameterValue("keep me"));
    EXPECT_EQ(back->GetIntensityModSourceSelector().GetSourceId(), 4);
    EXPECT_EQ(dynamic_cast<Modulation*>(targets.mA.GetMutableChildObject(2))->GetNotes().GetValue(),
              ParameterValue("last"));

    ASSERT_TRUE(root.mUndoManager.Redo());
    EXPECT_EQ(targets.mB.GetNumChildObjects(), 1);

    // The new target is gone: undo fails and the history is emptied.
    targets.mB.DeleteChildObjects(0, 1, Object::InternalImmediate);
    EXPECT_FALSE(root.mUndoManager.Undo());
    EXPECT_FALSE(root.mUndoManager.CanUndo());
    // The two routings that were never moved are still here and are deleted before the locals go.
    targets.mA.DeleteChildObjects(0, targets.mA.GetNumChildObjects(), Object::InternalImmediate);
    root.RemoveChildObject(root.GetIndexOfChildObject(&targets), 1, false);
}
} // namespace
} // namespace Calliven::Testing

namespace Calliven::Testing
{
namespace
{
TEST_F(MatrixTest, MovesUndoneAndRedoneWhileTheSubrateThreadEvaluatesBothTargets)
{
    root.mPauseForEdits = true; // a sounding patch: lists and values change between ticks
    root.AddMember(0).mValue = FloatVectorBase(0.5f);
    auto narrow = MakeRange("Narrow", -50, 50);
    Targets targets(&GetLevelDescriptor(), narrow.get());
    root.AddChildObject(&targets);
    TestVoiceVector voices{&context};
    // Declared after the targets and voices it works on, so it is destroyed before them.
    TickEvaluator ticks(context, {&targets.mA, &targets.mB}, &voices);
    StartThreadsForEdits(context);
    for (int round = 0; round < 20; ++round)
    {
        // Even rounds use source 4, odd ones kFirstMemberId + 1 or + 3, with intensities from 0 to
        // 80.
        AddRouting(targets.mA, round % 2 == 0 ? 4 : kFirstMemberId + round % 4, 10 * (round % 9), "moved");
        MoveRow(Matrix().GetNumChildObjects() - 1, targets.mB);
        if (round % 3 == 0)
            root.mUndoManager.Undo();
        // Rounds 0 and 10 set the narrow range, 5 and 15 the level range, so mB's range changes
        // while its routings are being evaluated.
        if (round % 5 == 0)
            targets.mB.SetParameterDescriptor(round % 2 == 0 ? narrow.get() : &GetLevelDescriptor());
        // Deletes the first two routings once there are five or more, which keeps the list short
        // and also exercises deletion between ticks.
        if (targets.mB.GetNumChildObjects() > 4)
            targets.mB.DeleteChildObjects(0, 2, Object::InternalImmediate);
    }
    // The result is kept and checked after the threads have stopped, so no failed check can leave
    // them running on objects that are about to go.
    const bool ticked = ticks.WaitForMoreTicks(5);
    StopThreadsForEdits(context);
    EXPECT_TRUE(ticked);
    EXPECT_FALSE(ticks.mOutOfRange.load());
    // Whatever mix of moves, undos and deletions came before, there must be exactly one row for
    // each routing left.
    EXPECT_EQ(Matrix().GetNumChildObjects(), targets.mA.GetNumChildObjects() + targets.mB.GetNumChildObjects());
    targets.mA.DeleteChildObjects(0, targets.mA.GetNumChildObjects(), Object::InternalImmediate);
    targets.mB.DeleteChildObjects(0, targets.mB.GetNumChildObjects(), Object::InternalImmediate);
    root.RemoveChildObject(root.GetIndexOfChildObject(&targets), 1, false);
}
} // namespace
} // namespace Calliven::Testing
