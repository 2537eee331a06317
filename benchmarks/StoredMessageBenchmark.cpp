// Reading and storing large stored messages through their objects, beside protobuf's own parse
// and serialisation of the same bytes, with the most memory the object's read and store hold at
// once; and the refusal of a message one entry past the list-entry limit of a whole message.
// A large message here carries most of its bytes in fields the objects do not interpret (an
// unknown field, at the top or inside a kept modulator), which they keep and write back.
#include "Bank/Performance.h"
#include "Bank/Program.h"
#include "Engine/Context.h"
#include "Storage/StoredListLimits.h"

#include "BenchmarkTiming.h"
#include "NestedListBytes.h"
#include "PeakAllocationCounter.h"

#include <google/protobuf/unknown_field_set.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace
{
using namespace Calliven;
using Clock = std::chrono::steady_clock;
using ProgramMessage = VellProtocolMessage::Program;
using PerformanceMessage = VellProtocolMessage::Performance;

/** A field number no stored message uses. */
constexpr int kUnknownNumber = 1999;

/** The bytes of a large message: 60 MiB of a 64 MiB cap, 1 MiB in the script's quick check. */
std::size_t LargeBytes()
{
    return BenchmarkTiming::QuickMode() ? (1u << 20) : (60u << 20);
}

void AddUnknown(google::protobuf::Message& message, const std::string& bytes)
{
    message.GetReflection()->MutableUnknownFields(&message)->AddLengthDelimited(kUnknownNumber, bytes);
}

/** The large messages by argument: a program, a performance, and a performance whose only
    modulator holds the bytes (kept by the modulator's slot). */
std::string LargeMessage(int kind)
{
    const std::string blob(LargeBytes(), 'u');
    if (kind == 0)
    {
        ProgramMessage message;
        message.set_name("Large");
        AddUnknown(message, blob);
        return message.SerializeAsString();
    }
    PerformanceMessage message;
    message.set_name("Large");
    if (kind == 1)
    {
        AddUnknown(message, blob);
    }
    else
    {
        VellProtocolMessage::Modulator* modulator = message.add_modulator();
        modulator->set_name("LFO");
        modulator->mutable_lfo();
        AddUnknown(*modulator, blob);
    }
    return message.SerializeAsString();
}

/** Reads the bytes into the object and stores it again; false when either fails. peak: the
    most bytes held at once beyond what was held before, the read's and the store's apart. */
bool ReadAndStore(StorableObjectBase& object, const std::string& bytes, std::string& stored, std::size_t (&peak)[2])
{
    stored.clear();
    bool done = false;
    {
        Testing::PeakAllocationScope scope;
        done = object.ReadFromBuffer(bytes);
        peak[0] = scope.GetPeakBytes();
    }
    Testing::PeakAllocationScope scope;
    done = done && object.WriteToBuffer(stored);
    peak[1] = scope.GetPeakBytes();
    return done;
}

template <typename MessageType>
void ParseAndSerialize(const std::string& bytes, std::string& serialized)
{
    MessageType message;
    message.ParseFromString(bytes);
    serialized.clear();
    message.SerializeToString(&serialized);
}

/** Both in turns within one loop, so a busy machine slows both alike. Counters: the time ratio
    (ours over protobuf's), and the most bytes held at once beyond the bytes themselves, over
    the message's size: by the read beyond the bytes read (the object's kept copy included, the
    bytes it replaced not subtracted), and by the store beyond the bytes stored. */
template <typename Object, typename MessageType>
void ReadAndStoreLarge(benchmark::State& state)
{
    Context context;
    Object object("Large", &context);
    const std::string bytes = LargeMessage(static_cast<int>(state.range(0)));
    std::string stored;
    std::string serialized;
    Clock::duration ours{};
    Clock::duration theirs{};
    double peak = 0;
    bool oursFirst = false;
    for (auto _ : state)
    {
        oursFirst = !oursFirst;
        if (!oursFirst)
        {
            const auto start = Clock::now();
            ParseAndSerialize<MessageType>(bytes, serialized);
            theirs += Clock::now() - start;
        }
        {
            // The stored bytes of the iteration before are freed first: they are not this one's.
            stored = std::string();
            std::size_t held[2] = {};
            const auto start = Clock::now();
            const bool done = ReadAndStore(object, bytes, stored, held);
            ours += Clock::now() - start;
            peak = std::max({peak, double(held[0]), double(held[1]) - double(stored.size())});
            if (!done || stored.size() < bytes.size())
            {
                state.SkipWithError("the large message did not come back whole");
                break;
            }
        }
        if (oursFirst)
        {
            const auto start = Clock::now();
            ParseAndSerialize<MessageType>(bytes, serialized);
            theirs += Clock::now() - start;
        }
    }
    const double size = double(bytes.size());
    state.counters["message_mib"] = size / double(1u << 20);
    state.counters["ours_ms"] = std::chrono::duration<double, std::milli>(ours).count() / double(state.iterations());
    state.counters["protobuf_ms"] = std::chrono::duration<double, std::milli>(theirs).count() / double(state.iterations());
    state.counters["ratio"] = theirs.count() > 0 ? double(ours.count()) / double(theirs.count()) : 0.0;
    state.counters["peak_beyond_bytes"] = peak / size;
}

void ProgramReadAndStoreLarge(benchmark::State& state)
{
    ReadAndStoreLarge<Program, ProgramMessage>(state);
}
BENCHMARK(ProgramReadAndStoreLarge)->Arg(0)->Unit(benchmark::kMillisecond);

void PerformanceReadAndStoreLarge(benchmark::State& state)
{
    ReadAndStoreLarge<Performance, PerformanceMessage>(state);
}
BENCHMARK(PerformanceReadAndStoreLarge)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

/** The refused messages by argument, each past the entries a whole message may hold: empty
    unknown fields of a program (one entry past), empty modulators in the programs of 64
    tracks of a performance (one entry past, each list within its own limit), and a program's
    lists three deep, 10 x 512 x 512 entries, each list within its own limit. */
std::string PastTheEntryLimit(int kind)
{
    constexpr int kLimit = StoredListLimits::kEntriesPerMessage;
    if (kind == 0)
    {
        std::string bytes;
        for (int i = 0; i <= kLimit; ++i)
            bytes += std::string("\x7a\x00", 2); // field 15, which a program does not have
        return bytes;
    }
    if (kind == 2)
        return NestedListBytes::Nested(NestedListBytes::ListPath(ProgramMessage::descriptor(), 3), {10, 512, 512});
    constexpr int kTracks = 64;
    PerformanceMessage message;
    for (int t = 0; t < kTracks; ++t)
    {
        ProgramMessage* program = message.add_track()->mutable_instrument_track()->mutable_program();
        const int modulators = kLimit / kTracks - 1 + (t == 0 ? 1 : 0);
        for (int m = 0; m < modulators; ++m)
            program->add_modulator();
    }
    return message.SerializeAsString();
}

/** The time of one refused read of an object from its buffer. */
void RefusalPastTheEntryLimit(benchmark::State& state)
{
    Context context;
    const int kind = static_cast<int>(state.range(0));
    const std::string bytes = PastTheEntryLimit(kind);
    Program program("Program", &context);
    Performance performance("Performance", &context);
    StorableObjectBase& object =
        kind == 1 ? static_cast<StorableObjectBase&>(performance) : static_cast<StorableObjectBase&>(program);
    for (auto _ : state)
    {
        if (object.ReadFromBuffer(bytes))
        {
            state.SkipWithError("the message past the limit was read");
            break;
        }
    }
    if (StorableObjectBase::GetLastReadError().find("list entries in all") == std::string::npos)
        state.SkipWithError(("refused for another reason: " + StorableObjectBase::GetLastReadError()).c_str());
    state.counters["message_kib"] = double(bytes.size()) / 1024.0;
}
BENCHMARK(RefusalPastTheEntryLimit)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
