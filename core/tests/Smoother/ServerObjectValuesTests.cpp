// How ServerObject::SetValue routes a change: by change type, undo, editability, sounding and
// smoothing, into an undo action, the smoother or an immediate store, and when the listeners
// hear ObjectValueAboutToChange and ObjectValueChanged.

#include "SmootherTestObjects.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace Calliven;
using namespace Calliven::Testing;

namespace
{
// One row of the routing table: the conditions under which SetValue(500) is called on a parameter
// holding 0, then what must be seen. Rows are filled by position, so a new field must go in the
// same place here and in every row of kRoutes.
struct Route
{
    const char* name;
    // Held as an int and cast at the call, so a row can also pass 3.
    int changeType;
    bool allowUndo;
    // Inverted into TestRoot::mOwnUndoManager: true makes the root hand out
    // UndoManager::defaultInstance instead of its own manager.
    bool defaultUndoManager;
    bool editable;
    bool sounding;
    bool productSmoothing;
    bool descriptorSmooth;
    bool synthesis;
    // expected
    bool undoFiled;
    // Compared with "exactly one active smoother", so false means that the count is not one.
    bool smootherStarted;
    const char* atOnce;       // events during SetValue, separated by "; "
    const char* afterwards;   // events once the smoother ran and the edit queue was pumped
    int finalValue;
};

// The separator goes before each event but the first, so no events give "" and a single event
// stands alone; the table's strings rely on this.
std::string Join(const std::vector<std::string>& events)
{
    std::ostringstream text;
    for (size_t i = 0; i < events.size(); ++i)
        text << (i ? "; " : "") << events[i];
    return text.str();
}

// The number after "changed P" follows the route, not the change type passed in. An undoable user
// change ends in 1, because ValueChangeAction sets the value as Internal; a user change that files
// no undo but is carried out ends in 2, like the immediate rows. A refused change has empty event
// strings and leaves the value at 0.
const Route kRoutes[] = {
    // name                          ct undo  dflt  edit  sound prod  desc  synth  undo   smooth  at once                         afterwards     value
    {"user change, undoable",        0, true, false, true, true, true, true, true, true, true, "about-to-change P", "changed P 1", 500},
    {"user change, not editable",    0, true, false, false, true, true, true, true, false, false, "", "", 0},
    {"user change, not sounding",    0, true, false, true, false, true, true, true, false, false, "", "", 0},
    {"user change, undo not allowed",0, false, false, true, true, true, true, true, false, false, "about-to-change P; changed P 2", "", 500},
    {"user change, default manager", 0, true, true, true, true, true, true, true, false, false, "about-to-change P; changed P 2", "", 500},
    {"user change, undoable, no smoothing", 0, true, false, true, true, false, true, true, true, false, "about-to-change P; changed P 1", "", 500},
    {"internal, smoothed",           1, true, false, true, true, true, true, true, false, true, "about-to-change P", "changed P 1", 500},
    {"internal, product says no",    1, true, false, true, true, false, true, true, false, false, "about-to-change P; changed P 1", "", 500},
    {"internal, descriptor says no", 1, true, false, true, true, true, false, true, false, false, "about-to-change P; changed P 1", "", 500},
    {"internal, not a synth param",  1, true, false, true, true, true, true, false, false, false, "about-to-change P; changed P 1", "", 500},
    {"internal, not sounding",       1, true, false, true, false, true, true, true, false, false, "about-to-change P; changed P 1", "", 500},
    {"internal, not editable",       1, true, false, false, true, true, true, true, false, true, "about-to-change P", "changed P 1", 500},
    {"immediate",                    2, true, false, true, true, true, true, true, false, false, "about-to-change P; changed P 2", "", 500},
    {"type 3 acts as immediate",     3, true, false, true, true, true, true, true, false, false, "about-to-change P; changed P 2", "", 500},
};
} // namespace

// Runs each row in two phases: what SetValue does before it returns, then what follows once the
// smoother and the edit queue are driven by hand.
TEST(ServerObjectValues, SetValueRoutesEachChangeAsTheTableSays)
{
    for (const Route& r : kRoutes)
    {
        SCOPED_TRACE(r.name);
        // Product, context, root and parameter are built anew for each row, so an undo action or
        // smoother of one row cannot count in the next.
        ScopedTestProduct product;
        product.mSmoothing = r.productSmoothing;
        SmoothedDescriptor descriptor(0, 1000, r.descriptorSmooth, r.allowUndo);
        Context context;
        TestRoot root(context, "Root");
        root.mSounding = r.sounding;
        root.mOwnUndoManager = !r.defaultUndoManager;
        SynthParameter parameter("P", &descriptor, 0);
        parameter.mEditable = r.editable;
        parameter.mSynthesis = r.synthesis;
        root.AddChildObject(&parameter);
        // Attached after the parameter is set up and in the tree, so the recorded events come from
        // SetValue alone.
        RecordingListener listener;
        parameter.AddListener(&listener);

        parameter.SetValue(ParameterValue(500), static_cast<Object::ChangeType>(r.changeType));
        EXPECT_EQ(Join(listener.mEvents), r.atOnce);
        // Looks at the root's own manager, so an action filed with the default instance would not
        // show here.
        EXPECT_EQ(root.mUndoManager.CanUndo(), r.undoFiled);
        EXPECT_EQ(context.GetParameterSmoother()->GetNumActiveSmoothers() == 1, r.smootherStarted);

        // Emptied so that the second comparison sees late events only: a smoothed change is
        // announced here, not during SetValue.
        listener.mEvents.clear();
        // The smoother must finish before the queue is pumped, since reaching the target is what
        // leads to the announcement. Rows without a smoother take no steps here.
        RunSmootherToEnd(context);
        context.PumpEditThread();
        EXPECT_EQ(Join(listener.mEvents), r.afterwards);
        EXPECT_EQ(parameter.GetValue().GetInt(), r.finalValue);
        // The listener is declared after the parameter and so is destroyed first; it must be
        // unhooked before that.
        parameter.RemoveListener(&listener);
    }
}

// Setting the value already held, or text that is no number, must leave no event, undo action or
// smoother. The checks after the loop cover all six calls together, since nothing is reset between
// change types.
TEST(ServerObjectValues, UnchangedOrRejectedValuesAreSilent)
{
    ScopedTestProduct product;
    SmoothedDescriptor descriptor(0, 1000, true, true);
    Context context;
    TestRoot root(context, "Root");
    SynthParameter parameter("P", &descriptor, 7);
    root.AddChildObject(&parameter);
    RecordingListener listener;
    parameter.AddListener(&listener);
    for (int changeType : {0, 1, 2})
    {
        SCOPED_TRACE(changeType);
        parameter.SetValue(ParameterValue(7), static_cast<Object::ChangeType>(changeType));
        parameter.SetValue(ParameterValue("not a number"), static_cast<Object::ChangeType>(changeType));
    }
    EXPECT_TRUE(listener.mEvents.empty());
    EXPECT_FALSE(root.mUndoManager.CanUndo());
    EXPECT_EQ(context.GetParameterSmoother()->GetNumActiveSmoothers(), 0);
    parameter.RemoveListener(&listener);
}

// ValueChangeAction::Undo sets the old value as an internal change, so undoing takes the smoothed
// route too: 100 glides to 900, then back to 100.
TEST(ServerObjectValues, UndoOfASmoothedUserChangeSmoothsBack)
{
    ScopedTestProduct product;
    SmoothedDescriptor descriptor(0, 1000, true, true);
    Context context;
    TestRoot root(context, "Root");
    SynthParameter parameter("P", &descriptor, 100);
    root.AddChildObject(&parameter);

    parameter.SetValue(ParameterValue(900), Object::UserAction);
    // The first glide has to end here; otherwise the count of 1 after Undo could be that glide
    // still running.
    RunSmootherToEnd(context);
    EXPECT_EQ(parameter.GetValue().GetInt(), 900);
    ASSERT_TRUE(root.mUndoManager.Undo());
    EXPECT_EQ(context.GetParameterSmoother()->GetNumActiveSmoothers(), 1);
    RunSmootherToEnd(context);
    EXPECT_EQ(parameter.GetValue().GetInt(), 100);
}
