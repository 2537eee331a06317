// Modulator slots and lists, beside a reference measured in the same run:
// - the type change of an active slot with the sub-rate thread running against one bare
//   AddTransactionAndWaitForCompletion round trip: under a root that asks for pauses (the
//   pause, which also ends the slot's active period, and the resume) and under one that, as
//   the engine's roots do, edits without (the swap of the new kind, which ends it too);
// - the recall of a 32-slot list from its stored messages (29 to 32 slots change their kind) into
//   an active list of the running engine, against that round trip, and with the engine's
//   threads stopped, against protobuf's own ParseFromString of the same bytes; the same for
//   32 number generators recalled again and again (small messages, no kind changes);
// - the recall of a program of eight patches with eight modulators each into the running
//   engine.
#include "ModulatorListTestSupport.h"

#include "Engine/Context.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
using namespace Calliven;
using namespace Calliven::Testing;

struct ListBench
{
    ListBench()
    {
        root.mPauseForEdits = true;
        root.AddChildObject(&patch);
        patch.GetModulatorList().CreateChildObjectsAt(0, 32, Object::InternalImmediate);
        patch.GetModulatorList().SetActiveData(&data);
        context.StartThreads();
    }
    ~ListBench()
    {
        context.GetSubrateTransactionFifo()->AddTransactionAndWaitForCompletion(
            [this] { patch.GetModulatorList().Deactivate(); });
        context.StopThreads();
        root.RemoveChildObject(root.GetIndexOfChildObject(&patch), 1, false);
    }
    void Activate(DynamicCommonModulator& slot)
    {
        context.GetSubrateTransactionFifo()->AddTransactionAndWaitForCompletion([&slot] {
            if (slot.IsActivationDelayComplete())
                slot.CompleteActivation();
        });
    }

    Context context;
    TestContextRoot root{context, "Root"};
    ListTestPatch patch{context, &root};
    TestVoiceVector data{&context};
};

void ActiveSlotTypeChange(benchmark::State& state)
{
    ListBench bench;
    DynamicCommonModulator& slot = bench.patch.Slot(0);
    int type = CommonModulatorTypeNumberGenerator;
    for (auto _ : state)
    {
        state.PauseTiming();
        bench.Activate(slot);
        state.ResumeTiming();
        slot.GetTypeParameter().SetValue(ParameterValue(type), Object::UserAction);
        type = type == CommonModulatorTypeOff ? CommonModulatorTypeNumberGenerator : CommonModulatorTypeOff;
    }
}
BENCHMARK(ActiveSlotTypeChange)->UseRealTime();

// The same under a root that, as the engine's roots do, answers that edits need no pause.
void ActiveSlotTypeChangeEngineRoot(benchmark::State& state)
{
    ListBench bench;
    bench.root.mPauseForEdits = false;
    DynamicCommonModulator& slot = bench.patch.Slot(0);
    int type = CommonModulatorTypeNumberGenerator;
    for (auto _ : state)
    {
        state.PauseTiming();
        bench.Activate(slot);
        state.ResumeTiming();
        slot.GetTypeParameter().SetValue(ParameterValue(type), Object::UserAction);
        type = type == CommonModulatorTypeOff ? CommonModulatorTypeNumberGenerator : CommonModulatorTypeOff;
    }
}
BENCHMARK(ActiveSlotTypeChangeEngineRoot)->UseRealTime();

void BareTransactionRoundTrip(benchmark::State& state)
{
    ListBench bench;
    int counter = 0;
    for (auto _ : state)
        bench.context.GetSubrateTransactionFifo()->AddTransactionAndWaitForCompletion([&counter] { ++counter; });
    benchmark::DoNotOptimize(counter);
}
BENCHMARK(BareTransactionRoundTrip)->UseRealTime();

/** Stored lists that differ in almost every slot's kind from one to the next, so that each
    recall builds: every kind in turn, then all number generators, then every kind again offset
    by five (29 of 32 slots change their kind at each step, all 32 back to the first list); a
    third of the slots switched off, different ones in each. */
struct StoredLists
{
    explicit StoredLists(int slots)
    {
        for (int list = 0; list < 3; ++list)
        {
            std::vector<std::string> bytes;
            for (int i = 0; i < slots; ++i)
            {
                VellProtocolMessage::Modulator message;
                const int type = list == 1 ? CommonModulatorTypeNumberGenerator
                                           : (i + (list == 2 ? 5 : 0)) % (kNumCommonModulatorTypes - 1) + 1;
                message.set_name("Patch Modulator " + std::to_string(i + 1));
                message.mutable_enable()->set_value((i + list) % 3 != 0);
                const ModulatorKind& kind = GetModulatorKindTable()[static_cast<std::size_t>(type)];
                // The kind's stored member, with its defaults: the slot stores what it holds.
                DynamicCommonModulator slot("Slot", nullptr);
                slot.GetTypeParameter().SetValue(ParameterValue(type), Object::InternalImmediate);
                if (kind.mStore != nullptr)
                    kind.mStore(*slot.GetModulator(), message);
                bytes.push_back(message.SerializeAsString());
            }
            lists.push_back(std::move(bytes));
        }
    }
    /** The next list's messages, parsed from its bytes. */
    void ParseNext(ModulatorListBase::Messages& parsed)
    {
        parsed.Clear();
        for (const std::string& bytes : lists[next])
            parsed.Add()->ParseFromString(bytes);
        next = (next + 1) % lists.size();
    }

    std::vector<std::vector<std::string>> lists;
    std::size_t next = 0;
};

// A patch of the running engine: its list active, the sub-rate thread ticking.
void RecallThirtyTwoSlots(benchmark::State& state)
{
    ListBench bench;
    StoredLists stored(32);
    ModulatorListBase::Messages parsed;
    for (auto _ : state)
    {
        stored.ParseNext(parsed);
        bench.patch.GetModulatorList().Recall(parsed);
    }
}
BENCHMARK(RecallThirtyTwoSlots)->UseRealTime();

// The same with the engine's threads stopped: a program loaded before it sounds.
void RecallThirtyTwoSlotsStopped(benchmark::State& state)
{
    Context context;
    TestContextRoot root{context, "Root"};
    ListTestPatch patch{context, &root};
    root.mPauseForEdits = true;
    root.AddChildObject(&patch);
    StoredLists stored(32);
    ModulatorListBase::Messages parsed;
    for (auto _ : state)
    {
        stored.ParseNext(parsed);
        patch.GetModulatorList().Recall(parsed);
    }
    root.RemoveChildObject(root.GetIndexOfChildObject(&patch), 1, false);
}
BENCHMARK(RecallThirtyTwoSlotsStopped)->UseRealTime();

void ParseThirtyTwoSlots(benchmark::State& state)
{
    StoredLists stored(32);
    ModulatorListBase::Messages parsed;
    for (auto _ : state)
    {
        stored.ParseNext(parsed);
        benchmark::DoNotOptimize(parsed);
    }
}
BENCHMARK(ParseThirtyTwoSlots)->UseRealTime();

/** The list this benchmark recalled first: 32 number generators, every one enabled, alternately
    random, the same list at every recall (no slot changes its kind after the first). */
struct StoredNumberGenerators
{
    StoredNumberGenerators()
    {
        for (int i = 0; i < 32; ++i)
        {
            VellProtocolMessage::Modulator message;
            message.set_name("Patch Num Generator " + std::to_string(i + 1));
            message.mutable_enable()->set_value(true);
            message.mutable_number_generator()->mutable_random()->set_value(i % 2 == 0);
            buffers.push_back(message.SerializeAsString());
        }
    }
    std::vector<std::string> buffers;
};

// Small messages: the parse is short, so that any wait for the tick would weigh far more.
void RecallThirtyTwoNumberGenerators(benchmark::State& state)
{
    ListBench bench;
    StoredNumberGenerators stored;
    for (auto _ : state)
    {
        ModulatorListBase::Messages parsed;
        for (const std::string& bytes : stored.buffers)
            parsed.Add()->ParseFromString(bytes);
        bench.patch.GetModulatorList().Recall(parsed);
    }
}
BENCHMARK(RecallThirtyTwoNumberGenerators)->UseRealTime();

void RecallThirtyTwoNumberGeneratorsStopped(benchmark::State& state)
{
    Context context;
    TestContextRoot root{context, "Root"};
    ListTestPatch patch{context, &root};
    root.mPauseForEdits = true;
    root.AddChildObject(&patch);
    StoredNumberGenerators stored;
    for (auto _ : state)
    {
        ModulatorListBase::Messages parsed;
        for (const std::string& bytes : stored.buffers)
            parsed.Add()->ParseFromString(bytes);
        patch.GetModulatorList().Recall(parsed);
    }
    root.RemoveChildObject(root.GetIndexOfChildObject(&patch), 1, false);
}
BENCHMARK(RecallThirtyTwoNumberGeneratorsStopped)->UseRealTime();

void ParseThirtyTwoNumberGenerators(benchmark::State& state)
{
    StoredNumberGenerators stored;
    for (auto _ : state)
    {
        ModulatorListBase::Messages parsed;
        for (const std::string& bytes : stored.buffers)
            parsed.Add()->ParseFromString(bytes);
        benchmark::DoNotOptimize(parsed);
    }
}
BENCHMARK(ParseThirtyTwoNumberGenerators)->UseRealTime();

// A program of eight patches with eight modulators each, recalled into the running engine
// with every patch's list active.
void RecallProgramOfEightPatches(benchmark::State& state)
{
    ListBench bench;
    std::vector<std::unique_ptr<ListTestPatch>> patches;
    for (int i = 0; i < 8; ++i)
    {
        patches.push_back(std::make_unique<ListTestPatch>(bench.context, &bench.root));
        bench.root.AddChildObject(patches.back().get());
        patches.back()->GetModulatorList().SetActiveData(&bench.data);
    }
    StoredLists stored(8);
    ModulatorListBase::Messages parsed;
    for (auto _ : state)
        for (auto& patch : patches)
        {
            stored.ParseNext(parsed);
            patch->GetModulatorList().Recall(parsed);
        }
    for (auto& patch : patches)
    {
        bench.context.GetSubrateTransactionFifo()->AddTransactionAndWaitForCompletion(
            [&patch] { patch->GetModulatorList().Deactivate(); });
        bench.root.RemoveChildObject(bench.root.GetIndexOfChildObject(patch.get()), 1, false);
    }
}
BENCHMARK(RecallProgramOfEightPatches)->UseRealTime();
} // namespace

BENCHMARK_MAIN();
