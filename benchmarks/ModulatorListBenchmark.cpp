// Modulator slots and lists, beside a reference measured in the same run:
// - the type change of an active slot with the sub-rate thread running (pause, release and
//   resume transactions) against one bare AddTransactionAndWaitForCompletion round trip;
// - the recall of a 32-slot list from its stored messages against protobuf's own
//   ParseFromString of the same bytes.
#include "ModulatorListTestSupport.h"

#include "Engine/Context.h"

#include <benchmark/benchmark.h>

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

void BareTransactionRoundTrip(benchmark::State& state)
{
    ListBench bench;
    int counter = 0;
    for (auto _ : state)
        bench.context.GetSubrateTransactionFifo()->AddTransactionAndWaitForCompletion([&counter] { ++counter; });
    benchmark::DoNotOptimize(counter);
}
BENCHMARK(BareTransactionRoundTrip)->UseRealTime();

struct StoredSlots
{
    StoredSlots()
    {
        for (int i = 0; i < 32; ++i)
        {
            VellProtocolMessage::Modulator* message = messages.Add();
            message->set_name("Patch Num Generator " + std::to_string(i + 1));
            message->mutable_enable()->set_value(true);
            message->mutable_number_generator()->mutable_random()->set_value(i % 2 == 0);
        }
        for (const auto& message : messages)
            buffers.push_back(message.SerializeAsString());
    }
    ModulatorListBase::Messages messages;
    std::vector<std::string> buffers;
};

void RecallThirtyTwoSlots(benchmark::State& state)
{
    ListBench bench;
    StoredSlots stored;
    for (auto _ : state)
    {
        ModulatorListBase::Messages parsed;
        for (const std::string& bytes : stored.buffers)
            parsed.Add()->ParseFromString(bytes);
        bench.patch.GetModulatorList().Recall(parsed);
    }
}
BENCHMARK(RecallThirtyTwoSlots)->UseRealTime();

void ParseThirtyTwoSlots(benchmark::State& state)
{
    StoredSlots stored;
    for (auto _ : state)
    {
        ModulatorListBase::Messages parsed;
        for (const std::string& bytes : stored.buffers)
            parsed.Add()->ParseFromString(bytes);
        benchmark::DoNotOptimize(parsed);
    }
}
BENCHMARK(ParseThirtyTwoSlots)->UseRealTime();
} // namespace

BENCHMARK_MAIN();
