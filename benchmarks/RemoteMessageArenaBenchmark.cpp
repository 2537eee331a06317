// The object service's largest answer: a deep digest of 10,000 objects, parsed and serialised
// with the message on a protobuf arena and on the heap, side by side. A client parses such an
// answer whenever it mirrors a whole tree; the arena saves the per-digest allocations.
#include "API/Message/ObjectMessages.pb.h"

#include <benchmark/benchmark.h>
#include <google/protobuf/arena.h>

#include <string>

namespace
{
using VellProtocolMessage::GetDeepDigestResponse;

// Object ids run from 2 to 10001 and child ids from 20000 to 59999, so the four children of each
// digest are distinct and never coincide with an object's id.
void FillDigest(GetDeepDigestResponse& response)
{
    for (int i = 0; i < 10000; ++i)
    {
        auto* digest = response.add_digest();
        digest->set_object_id(2 + i);
        digest->set_name("Parameter " + std::to_string(i));
        digest->mutable_value()->set_int_value(i % 128);
        digest->set_value_as_text(std::to_string(i % 128) + " %");
        digest->set_value_editable(true);
        digest->set_value_descriptor_id(1000 + i % 50);
        digest->set_enabled(true);
        for (int child = 0; child < 4; ++child)
            digest->add_child_id(20000 + 4 * i + child);
        digest->set_undo_manager_id(1);
        digest->set_is_storable(true);
        digest->set_storage_type_name("IntParameter");
        digest->set_child_storage_type_name("Modulation");
        for (int parent = 0; parent < 3; ++parent)
            digest->add_parent_id(2 + parent);
        digest->set_full_path("|Performance|Program|Timbre 1|Parameter " + std::to_string(i));
    }
}

const std::string& Bytes()
{
    // Filled once, on the first call, and shared by both parse benchmarks, which fetch it before
    // their loops so that building it is not timed.
    static const std::string bytes = [] {
        GetDeepDigestResponse response;
        FillDigest(response);
        return response.SerializeAsString();
    }();
    return bytes;
}

void ParseOnHeap(benchmark::State& state)
{
    const std::string& bytes = Bytes();
    for (auto _ : state)
    {
        // A new message per iteration puts its allocations and its destruction into the measured
        // time.
        GetDeepDigestResponse response;
        benchmark::DoNotOptimize(response.ParseFromString(bytes));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(ParseOnHeap);

void ParseOnArena(benchmark::State& state)
{
    const std::string& bytes = Bytes();
    for (auto _ : state)
    {
        // The arena is created anew for each iteration as well, so setting it up and freeing its
        // blocks count too. It owns the message, which must not be deleted separately.
        google::protobuf::Arena arena;
        auto* response = google::protobuf::Arena::CreateMessage<GetDeepDigestResponse>(&arena);
        benchmark::DoNotOptimize(response->ParseFromString(bytes));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(ParseOnArena);

void SerializeFromHeap(benchmark::State& state)
{
    GetDeepDigestResponse response;
    FillDigest(response);
    for (auto _ : state)
    {
        // A fresh string each time makes the allocation of the output buffer part of the
        // measurement.
        std::string bytes;
        response.SerializeToString(&bytes);
        benchmark::DoNotOptimize(bytes.data());
    }
}
BENCHMARK(SerializeFromHeap);

void SerializeFromArena(benchmark::State& state)
{
    // The arena has to outlive the loop, since the message and what it allocates there live in it;
    // filling the message stays outside the timing.
    google::protobuf::Arena arena;
    auto* response = google::protobuf::Arena::CreateMessage<GetDeepDigestResponse>(&arena);
    FillDigest(*response);
    for (auto _ : state)
    {
        std::string bytes;
        response->SerializeToString(&bytes);
        benchmark::DoNotOptimize(bytes.data());
    }
}
BENCHMARK(SerializeFromArena);
} // namespace

BENCHMARK_MAIN();
