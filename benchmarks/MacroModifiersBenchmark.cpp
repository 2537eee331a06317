// A program's macro modifiers with 32 assignable macros: the object's store (WriteToBuffer)
// and recall (ReadFromBuffer) of its message, beside protobuf's own SerializeToString and
// ParseFromString of the same message (the reference), in one run. Goal: at most 10 times
// the reference.
#include "Bank/MacroModifiers.h"

#include <benchmark/benchmark.h>

#include <string>

namespace
{
constexpr int kMacroCount = 32;

// Builds the same message for both benchmarks, so their times compare like with like. Macro values
// run from -96 (i = 0) to 90 (i = 31), and the types cycle through 0 to 3, eight macros each.
VellProtocolMessage::ProgramMacroModifiers MakeMessage()
{
    VellProtocolMessage::ProgramMacroModifiers message;
    message.mutable_filter_frequency_signed_percent()->set_value(25.0f);
    message.mutable_eg_attack_time_signed_percent()->set_value(-40.0f);
    message.mutable_pitch_lfo_frequency_signed_percent()->set_value(10.0f);
    for (int i = 0; i < kMacroCount; ++i)
    {
        VellProtocolMessage::AssignableMacroModifier* macro = message.add_assignable();
        macro->set_name("Macro " + std::to_string(i + 1));
        macro->mutable_value_signed_percent()->set_value(float(i * 6 - 96));
        macro->mutable_type()->set_value(i % 4);
    }
    return message;
}

void ProgramMacroModifiersStoreAndRecall(benchmark::State& state)
{
    Calliven::ProgramMacroModifiers macros;
    std::string buffer = MakeMessage().SerializeAsString();
    // The child count is looked at only if the read succeeded. After SkipWithError the timed loop
    // runs no iterations, so a failed recall reports an error and no time.
    if (!macros.ReadFromBuffer(buffer) || macros.mAssignable.GetNumChildObjects() != kMacroCount)
        state.SkipWithError("the message did not recall");
    for (auto _ : state)
    {
        // Each iteration stores into an emptied string and recalls from what it has just written,
        // so the time covers a full round trip.
        buffer.clear();
        benchmark::DoNotOptimize(macros.WriteToBuffer(buffer));
        benchmark::DoNotOptimize(macros.ReadFromBuffer(buffer));
    }
    // One item is one store plus one recall.
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(ProgramMacroModifiersStoreAndRecall)->Unit(benchmark::kMicrosecond);

// The message is built once, outside the loop. ParseFromString clears it before reading, so the
// assignable list stays at 32 entries instead of growing with each iteration.
void ProtobufSerializeAndParse(benchmark::State& state)
{
    VellProtocolMessage::ProgramMacroModifiers message = MakeMessage();
    std::string buffer;
    for (auto _ : state)
    {
        buffer.clear();
        benchmark::DoNotOptimize(message.SerializeToString(&buffer));
        benchmark::DoNotOptimize(message.ParseFromString(buffer));
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(ProtobufSerializeAndParse)->Unit(benchmark::kMicrosecond);
} // namespace

BENCHMARK_MAIN();
