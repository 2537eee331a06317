// Reading and storing large stored messages through their objects, beside protobuf's own parse
// and serialisation of the same bytes, with the most memory the object's read and store hold at
// once; and the refusal of a message one entry past the list-entry limit of a whole message.
// A large message here carries most of its bytes in fields the objects do not interpret (an
// unknown field at the top, inside a kept modulator, a track's common settings, a lane or a
// step), which they keep and write back, or in many entries that each store a known number
// field again and again (the parse keeps the last).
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

/** The bytes of an unknown field inside a lane or a step: 8 MiB, 1 MiB in the quick check. */
std::size_t LaneBytes()
{
    return BenchmarkTiming::QuickMode() ? (1u << 20) : (8u << 20);
}

/** Modulators of each of 64 tracks' programs whose entries repeat a known number field. */
constexpr int kRepeatingTracks = 64;

/** The bytes of each modulator that repeats a known number field: 240, of which the parse
    keeps one value. */
constexpr std::size_t kRepeatingModulatorBytes = 240;

/** Modulator.id = 1 (a one-byte value), 300 (two bytes) or 16,384 (three). */
const std::string kIdOfOneByte("\x10\x01", 2);
const std::string kIdOfTwoBytes("\x10\xAC\x02", 3);
const std::string kIdOfThreeBytes("\x10\x80\x80\x01", 4);

/** A modulator whose slot id (a known number field, not a list) is stored again and again,
    each time as the given field bytes. */
std::string RepeatingModulator(const std::string& id)
{
    std::string body;
    while (body.size() < kRepeatingModulatorBytes)
        body += id;
    return body;
}

/** A performance of 64 instrument tracks whose programs hold `perTrack` modulators with the
    given body each, built as bytes, and whose tracks' common settings are the given bytes. */
std::string TracksOfModulators(int perTrack, const std::string& modulatorBody, const std::string& common = {})
{
    const std::string modulator = NestedListBytes::Field(ProgramMessage::kModulatorFieldNumber, modulatorBody);
    std::string bytes;
    for (int t = 0; t < kRepeatingTracks; ++t)
    {
        std::string program;
        program.reserve(modulator.size() * static_cast<std::size_t>(perTrack));
        for (int m = 0; m < perTrack; ++m)
            program += modulator;
        std::string instrument =
            NestedListBytes::Field(VellProtocolMessage::InstrumentTrack::kProgramFieldNumber, program);
        if (!common.empty())
            instrument += NestedListBytes::Field(VellProtocolMessage::InstrumentTrack::kCommonFieldNumber, common);
        bytes += NestedListBytes::Field(
            PerformanceMessage::kTrackFieldNumber,
            NestedListBytes::Field(VellProtocolMessage::Track::kInstrumentTrackFieldNumber, instrument));
    }
    return bytes;
}

/** 64 tracks' programs of `perTrack` modulators each repeating their id (protobuf would store
    each id once). */
std::string RepeatingModulators(int perTrack, const std::string& id = kIdOfOneByte)
{
    return TracksOfModulators(perTrack, RepeatingModulator(id));
}

/** 64 tracks of `perTrack` empty modulators each, whose common settings repeat a known number
    field numbered 20 (a tag of two bytes) with one-byte values, as many bytes as the modulators
    of RepeatingModulators take. */
std::string TwoByteTagsInCommonSettings(int perTrack)
{
    const std::string field("\xA0\x01\x01", 3); // TrackCommon.deprecated = true
    std::string common;
    const std::size_t bytes = kRepeatingModulatorBytes * static_cast<std::size_t>(perTrack);
    common.reserve(bytes);
    while (common.size() < bytes)
        common += field;
    return TracksOfModulators(perTrack, std::string(), common);
}

/** A performance whose only modulator is a step sequencer with one step-sequence lane of one
    step (objects that keep their own unknown fields); the blob is an unknown field of the
    lane (where) 0 or of the step 1. */
std::string PerformanceWithLaneBlob(int where, const std::string& blob)
{
    PerformanceMessage message;
    message.set_name("Lane");
    VellProtocolMessage::Modulator* modulator = message.add_modulator();
    modulator->set_name("Step Sequencer");
    VellProtocolMessage::StepSeqLane* lane = modulator->mutable_step_sequencer()
                                                 ->mutable_rhythmic_step_generator()
                                                 ->add_value_lanes()
                                                 ->mutable_step_seq();
    VellProtocolMessage::StepSeqStep* step = lane->add_steps();
    step->mutable_value_signed_percent()->set_value(25.0f);
    AddUnknown(where == 0 ? static_cast<google::protobuf::Message&>(*lane) : *step, blob);
    return message.SerializeAsString();
}

/** The large messages by argument: a program, a performance, a performance whose only
    modulator holds the bytes (kept by the modulator's slot), 258,048 modulators in 64 tracks'
    programs that repeat their id field (4,032 a track, 63 in the quick check), a performance
    whose one track holds the bytes in its common settings, and a performance whose step
    sequencer holds them in a lane (5) or a step (6). */
std::string LargeMessage(int kind)
{
    if (kind == 3)
        return RepeatingModulators(BenchmarkTiming::QuickMode() ? 63 : 4032);
    if (kind == 5 || kind == 6)
        return PerformanceWithLaneBlob(kind - 5, std::string(LaneBytes(), 'u'));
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
    else if (kind == 4)
    {
        AddUnknown(*message.add_track()->mutable_instrument_track()->mutable_common(), blob);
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

/** Both in turns within one loop, so a busy machine slows both alike, each writing into a new
    buffer (a save has no buffer of the last save's size to reuse). Counters: the time ratio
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
    // What a store must give back at least: protobuf's own serialisation of the bytes (a field
    // stored many times is written once).
    ParseAndSerialize<MessageType>(bytes, serialized);
    const std::size_t whole = serialized.size();
    Clock::duration ours{};
    Clock::duration theirs{};
    double peak = 0;
    bool oursFirst = false;
    for (auto _ : state)
    {
        oursFirst = !oursFirst;
        if (!oursFirst)
        {
            serialized = std::string(); // into a new buffer, as our store writes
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
            if (!done || stored.size() < whole)
            {
                state.SkipWithError("the large message did not come back whole");
                break;
            }
        }
        if (oursFirst)
        {
            serialized = std::string();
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
BENCHMARK(PerformanceReadAndStoreLarge)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Arg(5)->Arg(6)->Unit(benchmark::kMillisecond);

/** 64 tracks' programs of `perTrack` modulators each repeating their id (240 bytes) in widths
    that defeat a pattern: `mode` 0, each id one to ten bytes at random; 1, one byte in one
    modulator and two in the next; 2, each one or two bytes at random; 3, one byte and two in
    turn every 12 bytes (runs of four to six fields); 4 to 6, one to ten bytes at random with
    the modulator's name between the ids now and then: 4, empty, before one id in 20; 5, of
    one letter, before one in 20; 6, of one letter, before one in 4; 7 and 8, as 4 and 6 with
    every id's last byte 0x0A, the byte of the name's tag; 9, ids of one to three bytes, each
    after a name of one letter, one in 60 ending in the name's tag. */
std::string ModulatorsOfMixedIdWidths(int perTrack, int mode)
{
    std::uint32_t seed = 12345;
    std::string bytes;
    for (int t = 0; t < kRepeatingTracks; ++t)
    {
        std::string program;
        for (int m = 0; m < perTrack; ++m)
        {
            std::string body;
            while (body.size() < kRepeatingModulatorBytes)
            {
                seed = seed * 1664525u + 1013904223u;
                const int width = mode == 9                ? 1 + static_cast<int>(seed >> 28) % 3
                                  : mode == 0 || mode >= 4 ? 1 + static_cast<int>(seed >> 28) % 10
                                  : mode == 1              ? 1 + (m & 1)
                                  : mode == 2              ? 1 + static_cast<int>(seed >> 31)
                                                           : 1 + static_cast<int>(body.size() / 12 % 2);
                if (mode == 9 || (mode >= 4 && (seed >> 8) % (mode == 6 || mode == 8 ? 4u : 20u) == 0))
                    body += mode == 4 || mode == 7 ? std::string("\x0a\x00", 2) : std::string("\x0a\x01x", 3);
                body += '\x10';
                for (int i = 1; i < width; ++i)
                    body += '\x81';
                const bool endsInTheNamesTag = mode == 7 || mode == 8 || (mode == 9 && (seed >> 12) % 60 == 0);
                body += endsInTheNamesTag ? '\x0a' : '\x01';
            }
            program += NestedListBytes::Field(ProgramMessage::kModulatorFieldNumber, body);
        }
        bytes += NestedListBytes::Field(
            PerformanceMessage::kTrackFieldNumber,
            NestedListBytes::Field(VellProtocolMessage::Track::kInstrumentTrackFieldNumber,
                                   NestedListBytes::Field(VellProtocolMessage::InstrumentTrack::kProgramFieldNumber,
                                                          program)));
    }
    return bytes;
}

/** The refused messages by argument, each past the entries a whole message may hold: empty
    unknown fields of a program (one entry past), empty modulators in the programs of 64
    tracks of a performance (one entry past, each list within its own limit), a program's
    lists three deep, 10 x 512 x 512 entries, each list within its own limit, and 262,144
    modulators in 64 tracks' programs (with the tracks, 64 entries past), each storing its id
    field again and again (63.7 MB): 3, 120 times in one byte; 4, 80 times in two; 5, 60 times
    in three; and 6, as many empty modulators whose tracks' common settings hold as many bytes
    of a field numbered 20 (a tag of two bytes) stored again and again; 7 to 13, the modulators
    of 3 with ids of mixed widths (ModulatorsOfMixedIdWidths 0 to 9: 7 to 16). */
std::string PastTheEntryLimit(int kind)
{
    constexpr int kLimit = StoredListLimits::kEntriesPerMessage;
    constexpr int kPerTrack = kLimit / kRepeatingTracks;
    if (kind == 3)
        return RepeatingModulators(kPerTrack);
    if (kind == 4)
        return RepeatingModulators(kPerTrack, kIdOfTwoBytes);
    if (kind == 5)
        return RepeatingModulators(kPerTrack, kIdOfThreeBytes);
    if (kind == 6)
        return TwoByteTagsInCommonSettings(kPerTrack);
    if (kind == 7)
        return ModulatorsOfMixedIdWidths(kPerTrack, 0);
    if (kind == 8)
        return ModulatorsOfMixedIdWidths(kPerTrack, 1);
    if (kind == 9)
        return ModulatorsOfMixedIdWidths(kPerTrack, 2);
    if (kind == 10)
        return ModulatorsOfMixedIdWidths(kPerTrack, 3);
    if (kind >= 11 && kind <= 16)
        return ModulatorsOfMixedIdWidths(kPerTrack, kind - 7);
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
        kind == 0 || kind == 2 ? static_cast<StorableObjectBase&>(program) : static_cast<StorableObjectBase&>(performance);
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
BENCHMARK(RefusalPastTheEntryLimit)->DenseRange(0, 16)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
