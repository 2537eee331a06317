// A program with two patches, a chord, macros, scales, an effect rack and a modulator: the
// object's object-file write (store, header, payload, info, into a memory image) and read
// (header checks, parse and recall into the program), beside protobuf's own SerializeToString
// and ParseFromArray of the same message. Both pairs run in turns within one loop, so a busy
// machine slows both alike; the counters give microseconds per operation and the ratios.
// Goal: write at most 8 times (it also fills the message), read at most 10 times protobuf's.
#include "Bank/Program.h"
#include "Engine/Context.h"
#include "Storage/CodedStream.h"
#include "Storage/ObjectInfo.pb.h"

#include "BenchmarkProgram.h"
#include "BenchmarkTiming.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace
{
using namespace Calliven;
using Clock = std::chrono::steady_clock;

VellProtocolMessage::Program MakeProgram(Context& context)
{
    VellProtocolMessage::Program message;
    Program("Defaults", &context).Store(message);
    message.set_name("Benchmark Pad");
    BenchmarkProgram::AddParts(message);
    message.mutable_random_pitch_range()->set_value(12.3f);
    return message;
}

void ProgramFileAgainstProtobuf(benchmark::State& state)
{
    Context context;
    const VellProtocolMessage::Program message = MakeProgram(context);
    const std::string bytes = message.SerializeAsString();
    Program program("Program", &context);
    program.Recall(message);
    VellProtocolMessage::ObjectInfo info;
    info.set_name("Benchmark Pad");

    std::string image;
    std::string serialized;
    VellProtocolMessage::ObjectInfo readInfo;
    Clock::duration ourWrite{}, ourRead{}, theirWrite{}, theirRead{};
    bool failed = false;
    for (auto _ : state)
    {
        auto start = Clock::now();
        image.clear();
        {
            CodedStreamOutput output;
            output.Open(&image);
            program.WriteHeader(output, &info);
            program.WriteToCodedStream(output);
            output.WriteSizedMessage(info);
            output.Close();
        }
        auto end = Clock::now();
        ourWrite += end - start;

        start = Clock::now();
        serialized.clear();
        benchmark::DoNotOptimize(message.SerializeToString(&serialized));
        end = Clock::now();
        theirWrite += end - start;

        start = Clock::now();
        failed |= !program.ReadFromFileBuffer(image, &readInfo);
        end = Clock::now();
        ourRead += end - start;

        start = Clock::now();
        VellProtocolMessage::Program parsed;
        failed |= !parsed.ParseFromArray(serialized.data(), static_cast<int>(serialized.size()));
        end = Clock::now();
        theirRead += end - start;
    }
    if (failed || serialized != bytes)
        state.SkipWithError("a write or read failed");
    const auto n = state.iterations();
    state.counters["write_us"] = BenchmarkTiming::MicrosecondsPer(ourWrite, n);
    state.counters["serialize_us"] = BenchmarkTiming::MicrosecondsPer(theirWrite, n);
    state.counters["read_us"] = BenchmarkTiming::MicrosecondsPer(ourRead, n);
    state.counters["parse_us"] = BenchmarkTiming::MicrosecondsPer(theirRead, n);
    state.counters["write_ratio"] = double(ourWrite.count()) / double(theirWrite.count());
    state.counters["read_ratio"] = double(ourRead.count()) / double(theirRead.count());
    state.counters["message_bytes"] = double(bytes.size());
}
BENCHMARK(ProgramFileAgainstProtobuf)->Unit(benchmark::kMicrosecond);
} // namespace

BENCHMARK_MAIN();
