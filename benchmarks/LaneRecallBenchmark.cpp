// Recalling a step generator's six value lanes of 64 steps each from their stored bytes (the
// slot's own buffer read: parse, type check, step values, sequence control) beside protobuf's
// own ParseFromString of the same bytes. Two sets of bytes alternate so that every recall
// changes values.
#include "LaneTestSupport.h"

#include <benchmark/benchmark.h>

#include <array>
#include <string>

namespace
{
using namespace Calliven;
using LaneMessage = VellProtocolMessage::RhythmicStepGeneratorLane;

constexpr int kLanes = 6;
constexpr int kSteps = 64;

/** Six stored gate lanes of 64 steps; variant shifts the widths and probabilities. */
std::array<std::string, kLanes> StoredLanes(int variant)
{
    std::array<std::string, kLanes> bytes;
    for (int lane = 0; lane < kLanes; ++lane)
    {
        LaneMessage message;
        message.set_name("Gate Lane " + std::to_string(lane + 1));
        auto* gate = message.mutable_pulse_width();
        for (int i = 0; i < kSteps; ++i)
        {
            auto* step = gate->add_steps();
            step->mutable_value_unsigned_percent()->set_value(
                static_cast<float>((i * 7 + variant * 13 + lane) % 101));
            step->mutable_probability_unsigned_percent()->set_value(
                static_cast<float>(50 + (i + variant) % 51));
        }
        auto* sequence = message.mutable_sequence_control();
        sequence->mutable_end_step()->set_value(kSteps - 1);
        sequence->mutable_loop_end_step()->set_value(kSteps - 1 - variant);
        bytes[static_cast<std::size_t>(lane)] = message.SerializeAsString();
    }
    return bytes;
}

void RecallSixLanes(benchmark::State& state)
{
    Testing::LaneListRig rig;
    rig.list.SetAllowedLanes(Testing::AllTypes(kLanes));
    rig.list.CreateChildObjectsAt(0, kLanes, Object::InternalImmediate);
    const std::array<std::string, kLanes> stored[2] = {StoredLanes(0), StoredLanes(1)};
    int variant = 0;
    for (auto _ : state)
    {
        for (int lane = 0; lane < kLanes; ++lane)
            benchmark::DoNotOptimize(
                rig.list.GetSlot(lane)->ReadFromBuffer(stored[variant][static_cast<std::size_t>(lane)]));
        variant ^= 1;
    }
    if (rig.list.GetSlot(5)->GetLane()->GetNumSteps() != kSteps)
        state.SkipWithError("the lanes were not recalled");
}
BENCHMARK(RecallSixLanes);

void ParseSixLanes(benchmark::State& state)
{
    const std::array<std::string, kLanes> stored[2] = {StoredLanes(0), StoredLanes(1)};
    int variant = 0;
    for (auto _ : state)
    {
        for (int lane = 0; lane < kLanes; ++lane)
        {
            LaneMessage message;
            benchmark::DoNotOptimize(
                message.ParseFromString(stored[variant][static_cast<std::size_t>(lane)]));
        }
        variant ^= 1;
    }
}
BENCHMARK(ParseSixLanes);
} // namespace

BENCHMARK_MAIN();
