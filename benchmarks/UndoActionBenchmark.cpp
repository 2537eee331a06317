// Undoable edits against the same work done directly: 10^4 user changes of one parameter in
// one transaction (one coalesced action) against 10^4 immediate internal changes, and
// deleting 100 storable children and undoing that against writing and reading their 100
// buffers directly.

#include "RoutingTestSupport.h"

#include "Parameter/DiscreteRange.h"
#include "Parameter/DiscreteRange.pb.h"
#include "Storage/StorableServerObject.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace Calliven::Testing
{
namespace
{
// Every run builds its own engine: a root that carries the undo manager, with a parameter owner
// and a group of ranges attached as children. The undo runs open a transaction, edit with
// UserAction, check the outcome with the clock stopped and then clear the history, so each
// iteration starts from the same tree and an empty history. The reference runs reach the same
// objects through InternalImmediate changes or plain buffer calls and open no transaction.
constexpr int kUndoBenchmarkChanges = 10000;
constexpr int kUndoBenchmarkChildren = 100;

const BasicParameterDescriptor& GetUndoBenchmarkDescriptor()
{
    // One static descriptor serves every range. Initialize receives only its address, so it has to
    // outlive all of them.
    static BasicParameterDescriptor descriptor("Undo Benchmark Note", 0, 127, nullptr,
                                               ParameterDescriptor::TypeNumericInt, nullptr, false, false);
    return descriptor;
}

/** A value set at once (no smoothing), so both sides store every change. */
class UndoBenchmarkStepDescriptor : public BasicParameterDescriptor
{
public:
    UndoBenchmarkStepDescriptor()
        : BasicParameterDescriptor("Undo Benchmark Step", 0, 127, nullptr, ParameterDescriptor::TypeNumericInt,
                                   nullptr, false, false)
    {
    }
    bool ShouldSmooth() const override { return false; }
};

class UndoBenchmarkOwner : public ServerObject
{
public:
    UndoBenchmarkOwner() : ServerObject("Owner")
    {
        static const UndoBenchmarkStepDescriptor descriptor;
        RegisterParameter(mLevel, "Level", &descriptor, ParameterValue(50), Enabled);
    }
    // Empties the child list while mLevel still exists: members are destroyed right after this
    // body, and the base class after them.
    ~UndoBenchmarkOwner() override { RemoveChildObject(0, GetNumChildObjects(), false); }
    IntParameter mLevel{"Level"};
};

class UndoBenchmarkRange : public StorableServerObject<VellProtocolMessage::DiscreteRange, DiscreteRange>
{
public:
    UndoBenchmarkRange() : StorableServerObject("Range") { Initialize("Low", "High", &GetUndoBenchmarkDescriptor()); }
    // The qualified name picks the DiscreteRange base's own Store, which takes a pointer where
    // this interface passes a reference.
    void Store(VellProtocolMessage::DiscreteRange& message) const override { DiscreteRange::Store(&message); }
    void Recall(const VellProtocolMessage::DiscreteRange& message) override { DiscreteRange::Recall(message); }
};

class UndoBenchmarkGroup : public DynamicSizeObjectGroupBase
{
public:
    UndoBenchmarkGroup() : DynamicSizeObjectGroupBase("Zones") {}
    // Has to happen in this destructor: once the base destructor runs, virtual calls no longer
    // reach the overrides of this class.
    ~UndoBenchmarkGroup() override { DeleteChildObjects(0, GetNumChildObjects(), InternalImmediate); }
    // The index is ignored, so all children have one type, which the static_cast in the engine's
    // constructor relies on.
    ServerObject* ConstructChildObject(int) override { return new UndoBenchmarkRange(); }
};

struct UndoBenchmarkEngine
{
    UndoBenchmarkEngine()
    {
        root.AddChildObject(&owner);
        root.AddChildObject(&group);
        group.CreateChildObjectsAt(0, kUndoBenchmarkChildren, Object::InternalImmediate);
        // Child 0 gets 0 and child 99 gets 99, so the children differ and stay within the
        // descriptor's 0 to 127.
        for (int i = 0; i < kUndoBenchmarkChildren; ++i)
            static_cast<UndoBenchmarkRange*>(group.GetMutableChildObject(i))
                ->mMin.SetValue(ParameterValue(i % 100), Object::InternalImmediate);
    }
    // The owner and the group are declared after the root and so die before it. Detaching them
    // first keeps the root from holding pointers to destroyed children.
    ~UndoBenchmarkEngine() { root.RemoveChildObject(0, root.GetNumChildObjects(), false); }

    Context context;
    TestContextRoot root{context, "Root"};
    UndoBenchmarkOwner owner;
    UndoBenchmarkGroup group;
};

void UserChangesInOneTransaction(benchmark::State& state)
{
    UndoBenchmarkEngine engine;
    for (auto _ : state)
    {
        engine.root.mUndoManager.BeginNewTransaction("Drag");
        // Neighbouring values always differ, also at the wrap from 99 to 0, so no call sets the
        // value already there.
        for (int i = 0; i < kUndoBenchmarkChanges; ++i)
            engine.owner.mLevel.SetValue(ParameterValue(i % 100), Object::UserAction);
        state.PauseTiming();
        const UndoManager::ActionSet* transaction = engine.root.mUndoManager.GetTransaction(0);
        // The last change is number 9999, so the level must end at 9999 % 100 = 99, and the whole
        // drag must have left a single action.
        if (transaction == nullptr || transaction->mActions.size() != 1 ||
            engine.owner.mLevel.GetRawValue() != (kUndoBenchmarkChanges - 1) % 100)
            state.SkipWithError("changes did not coalesce");
        engine.root.mUndoManager.ClearUndoHistory();
        state.ResumeTiming();
    }
}
BENCHMARK(UserChangesInOneTransaction)->Unit(benchmark::kMicrosecond);

void InternalChanges(benchmark::State& state)
{
    UndoBenchmarkEngine engine;
    for (auto _ : state)
        for (int i = 0; i < kUndoBenchmarkChanges; ++i)
            engine.owner.mLevel.SetValue(ParameterValue(i % 100), Object::InternalImmediate);
}
BENCHMARK(InternalChanges)->Unit(benchmark::kMicrosecond);

void UndoOfDeletingChildren(benchmark::State& state)
{
    UndoBenchmarkEngine engine;
    for (auto _ : state)
    {
        state.PauseTiming();
        engine.root.mUndoManager.BeginNewTransaction("Delete");
        // The deletion runs with the clock stopped; only the Undo call below is timed.
        engine.group.DeleteChildObjects(0, kUndoBenchmarkChildren, Object::UserAction);
        state.ResumeTiming();
        engine.root.mUndoManager.Undo();
        state.PauseTiming();
        // The next iteration deletes 100 children again, so a partial restore would change the
        // work measured.
        if (engine.group.GetNumChildObjects() != kUndoBenchmarkChildren)
            state.SkipWithError("undo did not restore the children");
        engine.root.mUndoManager.ClearUndoHistory();
        state.ResumeTiming();
    }
}
BENCHMARK(UndoOfDeletingChildren)->Unit(benchmark::kMicrosecond);

void WriteAndReadChildren(benchmark::State& state)
{
    UndoBenchmarkEngine engine;
    std::vector<std::string> buffers(kUndoBenchmarkChildren);
    for (auto _ : state)
    {
        // All children are written before the first is read, and each reads back its own buffer.
        for (int i = 0; i < kUndoBenchmarkChildren; ++i)
            engine.group.GetMutableChildObject(i)->WriteToBuffer(buffers[static_cast<std::size_t>(i)]);
        for (int i = 0; i < kUndoBenchmarkChildren; ++i)
            engine.group.GetMutableChildObject(i)->ReadFromBuffer(buffers[static_cast<std::size_t>(i)]);
    }
}
BENCHMARK(WriteAndReadChildren)->Unit(benchmark::kMicrosecond);
} // namespace
} // namespace Calliven::Testing

BENCHMARK_MAIN();
