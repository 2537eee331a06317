// Every repeated entry and shared table of a stored form has a limit (ARCHITECTURE.md, "Limits
// of stored forms"). A form at ten times a limit is refused with an error naming the limit,
// before anything it describes is built: the refusal holds little memory and makes few
// allocations, far fewer than the entries it refuses. (How fast: the benchmarks.)
#include "NestedListBytes.h"
#include "PeakAllocationCounter.h"
#include "SampleBankTestSupport.h"

#include "Bank/Performance.h"
#include "Bank/Program.h"
#include "Bank/SoundTreeLimits.h"
#include "API/Message/SoundLibraryMessages.pb.h"
#include "Database/SoundList.pb.h"
#include "Engine/Context.h"
#include "Engine/SystemPreferences.pb.h"
#include "File/TemporaryFolder.h"
#include "Object/UndoManager.h"
#include "Storage/CodedStream.h"
#include "Storage/StoredListLimits.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Calliven;

namespace
{
namespace fb = VellFlatSampleBank;

constexpr std::size_t kMaxHeldBytes = 16u << 20;
// Blocks a refusal may allocate: its error text, the reader's few objects. The lists refused
// here hold ten times a limit of at least 4096 entries, and building them would allocate at
// least one block per entry.
constexpr std::size_t kMaxRefusalAllocations = 4096;
// A bank's verification also records each distinct multisample, key-zone vector and category
// vector it meets once (their number is bounded by the multisample limit, checked first); the
// tables refused here hold millions of entries.
constexpr std::size_t kMaxBankRefusalAllocations = kMaxRefusalAllocations + 3 * SampleBankLimits::kMultiSamples;

std::string Finish(flatbuffers::FlatBufferBuilder& builder, flatbuffers::Offset<fb::Bank> bank)
{
    fb::FinishBankBuffer(builder, bank);
    return std::string(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize());
}

template <typename T>
flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<T>>> Repeated(flatbuffers::FlatBufferBuilder& builder,
                                                                           flatbuffers::Offset<T> entry,
                                                                           std::size_t count)
{
    return builder.CreateVector(std::vector<flatbuffers::Offset<T>>(count, entry));
}

/** A bank of `multiSamples` uses of one multisample table, made by `multiSample`, and of
    `samples` uses of one sample table, made by `sample` (null: a sample without data). */
std::string BankOf(std::size_t multiSamples,
                   const std::function<flatbuffers::Offset<fb::MultiSample>(flatbuffers::FlatBufferBuilder&)>& multiSample,
                   std::size_t samples,
                   const std::function<flatbuffers::Offset<fb::Sample>(flatbuffers::FlatBufferBuilder&)>& sample)
{
    flatbuffers::FlatBufferBuilder builder;
    const auto multiTable = multiSample(builder);
    const auto multiVector = Repeated(builder, multiTable, multiSamples);
    const auto sampleTable = sample ? sample(builder) : fb::SampleBuilder(builder).Finish();
    const auto sampleVector = Repeated(builder, sampleTable, samples);
    return Finish(builder, fb::CreateBank(builder, 0, 0, 0, builder.CreateString("Hostile"), multiVector, sampleVector));
}

flatbuffers::Offset<fb::MultiSample> PlainMultiSample(flatbuffers::FlatBufferBuilder& builder)
{
    return fb::CreateMultiSample(builder, builder.CreateString("M"),
                                 builder.CreateVector(std::vector<flatbuffers::Offset<fb::KeyZone>>()));
}

/** A multisample of `zones` uses of one key zone on sample 0. */
std::function<flatbuffers::Offset<fb::MultiSample>(flatbuffers::FlatBufferBuilder&)> WithZones(std::size_t zones)
{
    return [zones](flatbuffers::FlatBufferBuilder& builder) {
        const auto zone = fb::CreateKeyZone(builder, fb::CreateSampleReference(builder, 0), 0, 127, 60);
        return fb::CreateMultiSample(builder, builder.CreateString("M"), Repeated(builder, zone, zones));
    };
}

/** A multisample with `categories` entries that all point at one empty text. */
std::function<flatbuffers::Offset<fb::MultiSample>(flatbuffers::FlatBufferBuilder&)> WithCategories(std::size_t categories)
{
    return [categories](flatbuffers::FlatBufferBuilder& builder) {
        const auto text = builder.CreateString("");
        const auto entries = Repeated(builder, text, categories);
        return fb::CreateMultiSample(builder, builder.CreateString("M"),
                                     builder.CreateVector(std::vector<flatbuffers::Offset<fb::KeyZone>>()), 0, 0, 0,
                                     entries);
    };
}

/** A bank of `multiSamples` distinct multisample tables that all share one vector of
    `categories` entries naming one empty text. */
std::string DistinctMultiSamplesSharingCategories(std::size_t multiSamples, std::size_t categories)
{
    flatbuffers::FlatBufferBuilder builder;
    const auto text = builder.CreateString("");
    const auto shared = Repeated(builder, text, categories);
    const auto zones = builder.CreateVector(std::vector<flatbuffers::Offset<fb::KeyZone>>());
    const auto name = builder.CreateString("M");
    std::vector<flatbuffers::Offset<fb::MultiSample>> tables;
    tables.reserve(multiSamples);
    for (std::size_t m = 0; m < multiSamples; ++m)
        tables.push_back(fb::CreateMultiSample(builder, name, zones, static_cast<std::int8_t>(m % 8), 0, 0, shared));
    const auto multiVector = builder.CreateVector(tables);
    const auto sampleVector = builder.CreateVector(std::vector<flatbuffers::Offset<fb::Sample>>());
    return Finish(builder, fb::CreateBank(builder, 0, 0, 0, builder.CreateString("Hostile"), multiVector, sampleVector));
}

/** A sample with its own data whose data source has `caches` uses of one start cache. */
std::function<flatbuffers::Offset<fb::Sample>(flatbuffers::FlatBufferBuilder&)> WithStartCaches(std::size_t caches)
{
    return [caches](flatbuffers::FlatBufferBuilder& builder) {
        const auto cache = fb::CreateSampleStartCache(builder, 0, 0, 255);
        const auto ranges = Repeated(builder, cache, caches);
        const auto source = fb::CreateSampleDataSource(builder, 0, 0, 1000, 44100, 2, 1, 0, 0, 0, 0.0f, ranges);
        return fb::CreateSample(builder, fb::SampleData_SampleDataSource, source.Union());
    };
}

struct Refusal
{
    std::string error;
    std::size_t allocations;
    std::size_t heldBytes;
};

// The list count builds a field table for each message type the first time it meets the type,
// once per process: the read runs once before it is measured, so what is counted is the
// refusal's own work, which must not grow with the lists it refuses.
template <typename Read>
Refusal Measure(Read&& read)
{
    Refusal refusal;
    std::string firstError;
    read(firstError);
    Testing::PeakAllocationScope scope;
    const bool accepted = read(refusal.error);
    refusal.allocations = scope.GetAllocations();
    refusal.heldBytes = scope.GetPeakBytes();
    EXPECT_FALSE(accepted);
    return refusal;
}

void ExpectEarlyRefusal(const Refusal& refusal, const std::string& expectedError,
                        std::size_t maxAllocations = kMaxRefusalAllocations)
{
    EXPECT_NE(refusal.error.find(expectedError), std::string::npos) << "error: " << refusal.error;
    EXPECT_LT(refusal.allocations, maxAllocations) << refusal.allocations << " allocations";
    EXPECT_LT(refusal.heldBytes, kMaxHeldBytes) << refusal.heldBytes << " bytes held";
}

struct BankCase
{
    const char* name;
    std::function<std::string()> bytes;
    const char* error;
};

using Limits = SampleBankLimits;
const auto kNoSample = std::function<flatbuffers::Offset<fb::Sample>(flatbuffers::FlatBufferBuilder&)>();
} // namespace

TEST(StoredFormLimits, BankTablesFarBeyondTheirLimitsAreRefusedWithoutBuildingThem)
{
    // Ten times each limit. The bank total of start caches cannot reach ten times its limit
    // within the verifier's million tables (samples are verified at every use): that refusal
    // comes first for it. Shared multisample tables are verified once, so their totals are
    // refused by count.
    const BankCase cases[] = {
        {"multisamples", [] { return BankOf(10 * Limits::kMultiSamples, PlainMultiSample, 0, kNoSample); },
         "Bank has multisamples: 655360, more than 65536"},
        {"samples", [] { return BankOf(0, PlainMultiSample, 10 * Limits::kSamples, kNoSample); },
         "Bank has samples: 655360, more than 65536"},
        {"zones of one multisample", [] { return BankOf(1, WithZones(10 * Limits::kZonesPerMultiSample), 1, kNoSample); },
         "MultiSample 0 has key zones: 10240, more than 1024"},
        {"zones of the bank",
         [] {
             return BankOf(10 * Limits::kZonesPerBank / Limits::kZonesPerMultiSample,
                           WithZones(Limits::kZonesPerMultiSample), 1, kNoSample);
         },
         "MultiSample 256: the bank's key zones up to here number 263168, more than 262144"},
        {"categories of one multisample", [] { return BankOf(1, WithCategories(10 * Limits::kCategoriesPerMultiSample), 0, kNoSample); },
         "MultiSample 0 has categories: 640, more than 64"},
        // Many multisamples sharing one table of categories that all name one empty text.
        {"categories of the bank",
         [] {
             return BankOf(10 * Limits::kCategoriesPerBank / Limits::kCategoriesPerMultiSample,
                           WithCategories(Limits::kCategoriesPerMultiSample), 0, kNoSample);
         },
         "MultiSample 4096: the bank's categories up to here number 262208, more than 262144"},
        {"categories of the bank, shared by distinct multisamples",
         [] {
             return DistinctMultiSamplesSharingCategories(10 * Limits::kCategoriesPerBank / Limits::kCategoriesPerMultiSample,
                                                          Limits::kCategoriesPerMultiSample);
         },
         "MultiSample 4096: the bank's categories up to here number 262208, more than 262144"},
        // About 80 KB: 2,000 multisamples sharing one vector of 10,000 entries.
        {"one long category vector shared by distinct multisamples",
         [] { return DistinctMultiSamplesSharingCategories(2000, 10000); },
         "MultiSample 0 has categories: 10000, more than 64"},
        {"start caches of one sample",
         [] { return BankOf(0, PlainMultiSample, 1, WithStartCaches(10 * Limits::kStartCachesPerSample)); },
         "Sample 0: SampleDataSource has start caches: 640, more than 64"},
        {"start caches of the bank",
         [] {
             return BankOf(0, PlainMultiSample, 10 * Limits::kStartCachesPerBank / Limits::kStartCachesPerSample,
                           WithStartCaches(Limits::kStartCachesPerSample));
         },
         "failed verification"},
    };
    for (const BankCase& bankCase : cases)
    {
        SCOPED_TRACE(bankCase.name);
        const std::string bytes = bankCase.bytes();
        ExpectEarlyRefusal(Measure([&](std::string& error) { return BankTestSupport::BuildBank(bytes, &error) != nullptr; }),
                           bankCase.error, kMaxBankRefusalAllocations);
    }
}

TEST(StoredFormLimits, BankTotalsJustPastTheirLimitsNameTheTableWhereTheyPassedIt)
{
    const BankCase cases[] = {
        {"zones of the bank",
         [] { return BankOf(Limits::kZonesPerBank / Limits::kZonesPerMultiSample + 1, WithZones(Limits::kZonesPerMultiSample), 1, kNoSample); },
         "MultiSample 256: the bank's key zones up to here number 263168, more than 262144"},
        {"start caches of the bank",
         [] {
             return BankOf(0, PlainMultiSample, Limits::kStartCachesPerBank / Limits::kStartCachesPerSample + 1,
                           WithStartCaches(Limits::kStartCachesPerSample));
         },
         "Sample 4096: SampleDataSource: the bank's start caches up to here number 262208, more than 262144"},
    };
    for (const BankCase& bankCase : cases)
    {
        SCOPED_TRACE(bankCase.name);
        std::string error;
        EXPECT_EQ(BankTestSupport::BuildBank(bankCase.bytes(), &error), nullptr);
        EXPECT_NE(error.find(bankCase.error), std::string::npos) << "error: " << error;
    }
}

TEST(StoredFormLimits, BankAtEveryLimitIsBuilt)
{
    // One multisample at the zone and category limits, one sample at the start-cache limit,
    // and the bank totals reached exactly by shared tables.
    const struct
    {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"zones", BankOf(Limits::kZonesPerBank / Limits::kZonesPerMultiSample, WithZones(Limits::kZonesPerMultiSample), 1,
                         WithStartCaches(1))},
        {"categories", BankOf(Limits::kCategoriesPerBank / Limits::kCategoriesPerMultiSample,
                              WithCategories(Limits::kCategoriesPerMultiSample), 0, kNoSample)},
        {"start caches", BankOf(0, PlainMultiSample, Limits::kStartCachesPerBank / Limits::kStartCachesPerSample,
                                WithStartCaches(Limits::kStartCachesPerSample))},
    };
    for (const auto& bankCase : cases)
    {
        SCOPED_TRACE(bankCase.name);
        std::string error;
        const auto bank = BankTestSupport::BuildBank(bankCase.bytes, &error);
        EXPECT_NE(bank, nullptr) << error;
    }
}

namespace
{
using ProgramMessage = VellProtocolMessage::Program;
using PerformanceMessage = VellProtocolMessage::Performance;

ProgramMessage ProgramWithPatches(int patches)
{
    ProgramMessage program;
    for (int i = 0; i < patches; ++i)
        program.add_patch();
    return program;
}

/** A performance of `tracks` instrument tracks, each with an empty program. */
PerformanceMessage PerformanceWithTracks(int tracks)
{
    PerformanceMessage performance;
    for (int i = 0; i < tracks; ++i)
        performance.add_track()->mutable_instrument_track()->mutable_program();
    return performance;
}

struct TreeCase
{
    const char* name;
    std::function<std::string()> bytes;
    bool performance; // read by a performance, else by a program
    const char* error;
};
} // namespace

TEST(StoredFormLimits, ProgramAndPerformanceListsFarBeyondTheirLimitsAreRefusedBeforeRecall)
{
    namespace L = SoundTreeLimits;
    const TreeCase cases[] = {
        {"patches", [] { return ProgramWithPatches(10 * L::kPatchesPerProgram).SerializeAsString(); }, false,
         "patches: 640, more than 64"},
        {"assignable macros",
         [] {
             ProgramMessage program = ProgramWithPatches(1);
             for (int i = 0; i < 10 * L::kAssignableMacrosPerProgram; ++i)
                 program.mutable_macro_modifiers()->add_assignable();
             return program.SerializeAsString();
         },
         false, "assignable macros: 320, more than 32"},
        {"tracks", [] { return PerformanceWithTracks(10 * L::kTracksPerPerformance).SerializeAsString(); }, true,
         "tracks: 2560, more than 256"},
        {"audio input channels",
         [] {
             PerformanceMessage performance = PerformanceWithTracks(1);
             for (int i = 0; i < 10 * L::kAudioChannelsPerPerformance; ++i)
                 performance.add_audio_input_channel();
             return performance.SerializeAsString();
         },
         true, "audio input channels: 640, more than 64"},
        {"audio output channels",
         [] {
             PerformanceMessage performance = PerformanceWithTracks(1);
             for (int i = 0; i < 10 * L::kAudioChannelsPerPerformance; ++i)
                 performance.add_audio_output_channel();
             return performance.SerializeAsString();
         },
         true, "audio output channels: 640, more than 64"},
        {"assignable macros of a performance",
         [] {
             PerformanceMessage performance = PerformanceWithTracks(1);
             for (int i = 0; i < 10 * L::kAssignableMacrosPerProgram; ++i)
                 performance.add_assignable_macro_modifier();
             return performance.SerializeAsString();
         },
         true, "assignable macros: 320, more than 32"},
        {"sends of a track",
         [] {
             PerformanceMessage performance = PerformanceWithTracks(4);
             auto* common = performance.mutable_track(3)->mutable_instrument_track()->mutable_common();
             for (int i = 0; i < 10 * L::kSendsPerTrack; ++i)
                 common->add_send();
             return performance.SerializeAsString();
         },
         true, "track 3: sends: 640, more than 64"},
        {"sends of an audio track",
         [] {
             PerformanceMessage performance = PerformanceWithTracks(1);
             auto* common = performance.add_track()->mutable_audio_track()->mutable_common();
             for (int i = 0; i < 10 * L::kSendsPerTrack; ++i)
                 common->add_send();
             return performance.SerializeAsString();
         },
         true, "track 1: sends: 640, more than 64"},
        {"patches of all tracks",
         [] {
             PerformanceMessage performance = PerformanceWithTracks(10 * L::kPatchesPerPerformance / L::kPatchesPerProgram);
             for (auto& track : *performance.mutable_track())
                 *track.mutable_instrument_track()->mutable_program() = ProgramWithPatches(L::kPatchesPerProgram);
             return performance.SerializeAsString();
         },
         true, "track 16: patches of the tracks up to here: 1088, more than 1024"},
        {"patches of a track's program",
         [] {
             PerformanceMessage performance = PerformanceWithTracks(6);
             *performance.mutable_track(5)->mutable_instrument_track()->mutable_program() =
                 ProgramWithPatches(10 * L::kPatchesPerProgram);
             return performance.SerializeAsString();
         },
         true, "track 5: patches: 640, more than 64"},
    };
    Context context;
    for (const TreeCase& treeCase : cases)
    {
        SCOPED_TRACE(treeCase.name);
        const std::string bytes = treeCase.bytes();
        Program program("Program", &context);
        Performance performance("Performance", &context);
        ASSERT_TRUE(program.ReadFromBuffer(ProgramWithPatches(2).SerializeAsString()));
        ASSERT_TRUE(performance.ReadFromBuffer(PerformanceWithTracks(2).SerializeAsString()));
        ExpectEarlyRefusal(Measure([&](std::string& error) {
                               const bool read = treeCase.performance ? performance.ReadFromBuffer(bytes)
                                                                      : program.ReadFromBuffer(bytes);
                               error = StorableObjectBase::GetLastReadError();
                               return read;
                           }),
                           treeCase.error);
        // Nothing of the refused message was recalled.
        EXPECT_EQ(program.GetNumPatches(), 2);
        EXPECT_EQ(performance.GetNumTracks(), 2);
    }
}

namespace
{
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using NestedListBytes::Field;
using NestedListBytes::ListPath;
using NestedListBytes::Nested;
} // namespace

TEST(StoredFormLimits, KeptListsFarBeyondTheirLimitsAreRefusedBeforeTheyAreParsed)
{
    // Lists that no object limit covers (modulators, routings, effects, entries kept as read)
    // are counted on the bytes.
    namespace K = StoredListLimits;
    const Descriptor* program = ProgramMessage::descriptor();
    const auto routings = [] {
        ProgramMessage message;
        auto* list = message.mutable_voice_assignment_settings()->mutable_unison_detune_cents()->mutable_modulation_list();
        for (int i = 0; i < 10 * K::kEntriesPerList; ++i)
            list->add_modulation();
        return message.SerializeAsString();
    };
    // A field that is not a list, stored again and again: the parse merges its copies, and
    // with them the lists inside. Ten copies of a program, or of its settings, each with a
    // full list of routings.
    const auto copies = [](int count) {
        ProgramMessage message;
        auto* list = message.mutable_voice_assignment_settings()->mutable_unison_detune_cents()->mutable_modulation_list();
        for (int i = 0; i < K::kEntriesPerList; ++i)
            list->add_modulation();
        std::string programs, settings;
        for (int i = 0; i < count; ++i)
        {
            programs += message.SerializeAsString();
            settings += message.voice_assignment_settings().SerializeAsString();
        }
        return std::make_pair(programs, Field(ProgramMessage::kVoiceAssignmentSettingsFieldNumber, settings));
    };
    const auto modulators = [] {
        PerformanceMessage message;
        for (int i = 0; i < 10 * K::kEntriesPerList; ++i)
            message.add_modulator();
        return message.SerializeAsString();
    };
    // Three lists deep, each within its own limit, ten times the entries of a message in all.
    const std::vector<const FieldDescriptor*> deep = ListPath(program, 3);
    ASSERT_EQ(std::count_if(deep.begin(), deep.end(), [](const FieldDescriptor* f) { return f->is_repeated(); }), 3);
    const std::vector<int> spread = {10, 512, 512};
    ASSERT_GE(spread[0] * spread[1] * spread[2], 10 * K::kEntriesPerMessage);
    // Fields no version knows (field 15 of a program, and of its voice-assignment settings),
    // each kept by the parse as an entry of its own: empty texts, and empty groups.
    ASSERT_EQ(program->FindFieldByNumber(15), nullptr);
    const auto unknown = [](const std::string& one) {
        std::string all;
        for (int i = 0; i < 10 * K::kEntriesPerMessage; ++i)
            all += one;
        return all;
    };
    const std::string emptyText("\x7a\x00", 2);
    const std::string emptyGroup("\x7b\x7c", 2);
    const struct
    {
        const char* name;
        std::string bytes;
        bool performance;
        std::string error;
    } cases[] = {
        {"routings of a parameter", routings(), false,
         "the list VellProtocolMessage.ModulationList.modulation holds more than 4096 entries"},
        {"routings of ten copies of a program", copies(10).first, false,
         "the list VellProtocolMessage.ModulationList.modulation holds more than 4096 entries"},
        {"routings of ten copies of a program's settings", copies(10).second, false,
         "the list VellProtocolMessage.ModulationList.modulation holds more than 4096 entries"},
        {"modulators of a performance", modulators(), true,
         "the list VellProtocolMessage.Performance.modulator holds more than 4096 entries"},
        {"entries of all lists of a program", Nested(deep, spread), false, "more than 262144 list entries in all"},
        {"unknown fields of a program", unknown(emptyText), false,
         "the stored VellProtocolMessage.Program holds more than 262144 list entries in all (at unknown field 15)"},
        {"unknown groups in a program's settings",
         Field(ProgramMessage::kVoiceAssignmentSettingsFieldNumber, unknown(emptyGroup)), false,
         "holds more than 262144 list entries in all (at unknown field 15)"},
    };
    Context context;
    for (const auto& listCase : cases)
    {
        SCOPED_TRACE(listCase.name);
        Program reader("Program", &context);
        Performance performanceReader("Performance", &context);
        ExpectEarlyRefusal(Measure([&](std::string& error) {
                               const bool read = listCase.performance ? performanceReader.ReadFromBuffer(listCase.bytes)
                                                                      : reader.ReadFromBuffer(listCase.bytes);
                               error = StorableObjectBase::GetLastReadError();
                               return read;
                           }),
                           listCase.error);

        // The same bytes as an object file's payload: counted before the payload is parsed.
        FileTestSupport::TemporaryFolder folder;
        const std::string path = folder / "hostile";
        StorableObjectBase& writer = listCase.performance ? static_cast<StorableObjectBase&>(performanceReader)
                                                          : static_cast<StorableObjectBase&>(reader);
        ASSERT_TRUE(writer.WriteToFile(path, nullptr));
        std::string image;
        {
            std::ifstream file(path, std::ios::binary);
            image.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        }
        std::string payload;
        ASSERT_TRUE(writer.WriteToBuffer(payload));
        ASSERT_GE(image.size(), payload.size() + 4);
        image.resize(image.size() - payload.size() - 4);
        const std::uint32_t length = static_cast<std::uint32_t>(listCase.bytes.size());
        image.append(reinterpret_cast<const char*>(&length), 4);
        image += listCase.bytes;
        {
            std::ofstream file(path, std::ios::binary | std::ios::trunc);
            file.write(image.data(), static_cast<std::streamsize>(image.size()));
        }
        ExpectEarlyRefusal(Measure([&](std::string& error) {
                               const bool read = writer.ReadFromFile(path, nullptr);
                               error = StorableObjectBase::GetLastReadError();
                               return read;
                           }),
                           listCase.error);
        // And read as a bare message, as the sound library does to rename or remap a file.
        ExpectEarlyRefusal(Measure([&](std::string& error) {
                               StorableObjectBase::SetLastReadError({});
                               ProgramMessage program;
                               PerformanceMessage performance;
                               google::protobuf::Message& message =
                                   listCase.performance ? static_cast<google::protobuf::Message&>(performance)
                                                        : static_cast<google::protobuf::Message&>(program);
                               const bool read = StorableObjectBase::ReadFromFileStatic(
                                   path, message, writer.GetStorageTypeName(), writer.GetStorageVersion(), nullptr);
                               error = StorableObjectBase::GetLastReadError();
                               return read;
                           }),
                           listCase.error);
    }
}

TEST(StoredFormLimits, AnObjectFilesMetadataFarBeyondItsListLimitIsRefusedBeforeItIsParsed)
{
    // The metadata beside a stored sound (read alone by the sound library, and with the sound)
    // with ten times the most entries a list may hold: empty tags.
    VellProtocolMessage::ObjectInfo info;
    for (int i = 0; i < 10 * StoredListLimits::kEntriesPerList; ++i)
        info.add_tag();
    FileTestSupport::TemporaryFolder folder;
    const std::string path = folder / "tagged";
    Context context;
    Program program("Program", &context);
    ProgramMessage message;
    program.Store(message);
    // No writer writes such metadata, so the file is written with one tag and its last item,
    // the metadata (a 32-bit length and the message), is then swapped for the long one.
    EXPECT_FALSE(StorableObjectBase::WriteToFileStatic(path, message, program.GetStorageTypeName(),
                                                       program.GetStorageVersion(), &info, false));
    VellProtocolMessage::ObjectInfo oneTag;
    oneTag.add_tag();
    ASSERT_TRUE(StorableObjectBase::WriteToFileStatic(path, message, program.GetStorageTypeName(),
                                                      program.GetStorageVersion(), &oneTag, false));
    std::string image;
    {
        std::ifstream file(path, std::ios::binary);
        image.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    const std::string oneTagBytes = oneTag.SerializeAsString();
    ASSERT_GE(image.size(), oneTagBytes.size() + 4);
    ASSERT_EQ(image.compare(image.size() - oneTagBytes.size(), oneTagBytes.size(), oneTagBytes), 0);
    image.resize(image.size() - oneTagBytes.size() - 4);
    const std::string infoBytes = info.SerializeAsString();
    const std::uint32_t infoLength = static_cast<std::uint32_t>(infoBytes.size());
    image.append(reinterpret_cast<const char*>(&infoLength), 4);
    image += infoBytes;
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(image.data(), static_cast<std::streamsize>(image.size()));
    }
    const std::function<bool()> reads[] = {
        [&] {
            VellProtocolMessage::ObjectInfo read;
            return StorableObjectBase::ReadObjectInfoFromFile(path, read);
        },
        [&] {
            VellProtocolMessage::ObjectInfo read;
            ProgramMessage sound;
            return StorableObjectBase::ReadFromFileStatic(path, sound, program.GetStorageTypeName(),
                                                          program.GetStorageVersion(), &read);
        },
    };
    for (const auto& read : reads)
        ExpectEarlyRefusal(Measure([&](std::string& error) {
                               const bool accepted = read();
                               error = StorableObjectBase::GetLastReadError();
                               return accepted;
                           }),
                           "more than 4096 entries");
}

TEST(StoredFormLimits, ListCountsPassAtTheirLimitAndAreRefusedOneAbove)
{
    // The count on the bytes, at each limit and one entry beyond: a list of one message, the
    // unknown fields of a message (in the total), a list of texts, and the entries of a list
    // interleaved with those of another.
    namespace K = StoredListLimits;
    using Bytes = std::function<std::string(int)>;
    const Bytes modulators = [](int count) {
        PerformanceMessage message;
        for (int i = 0; i < count; ++i)
            message.add_modulator();
        return message.SerializeAsString();
    };
    const Bytes unknownFields = [](int count) {
        std::string bytes;
        for (int i = 0; i < count; ++i)
            bytes += std::string("\x7a\x00", 2); // field 15, which a program does not have
        return bytes;
    };
    const Bytes interleaved = [](int count) {
        PerformanceMessage message;
        for (int i = 0; i < count; ++i)
        {
            message.add_modulator();
            message.add_bus();
        }
        return message.SerializeAsString();
    };
    const Bytes splitRoutings = [](int count) {
        // Half the routings in one copy of a parameter, the rest in a second copy of its
        // settings: the parse merges both into one list.
        std::string bytes;
        for (const int part : {count / 2, count - count / 2})
        {
            ProgramMessage message;
            auto* list =
                message.mutable_voice_assignment_settings()->mutable_unison_detune_cents()->mutable_modulation_list();
            for (int i = 0; i < part; ++i)
                list->add_modulation();
            bytes += message.SerializeAsString();
        }
        return bytes;
    };
    const Bytes settingsCopies = [](int count) {
        // Each copy of a field that is not a list beyond the first is kept until the walk
        // of its message ends: the copies count in the total.
        std::string bytes;
        for (int i = 0; i <= count; ++i)
            bytes += Field(ProgramMessage::kVoiceAssignmentSettingsFieldNumber, "");
        return bytes;
    };
    const Bytes texts = [](int count) {
        // Empty entries of a list of texts (a retired field, which a stored file may still hold).
        std::string bytes;
        for (int i = 0; i < count; ++i)
            bytes += Field(VellProtocolMessage::SystemPreferences::kPreloadCollectionUuidFieldNumber, "");
        return bytes;
    };
    const struct
    {
        const char* name;
        Bytes bytes;
        const Descriptor* type;
        int limit;
        const char* error;
    } cases[] = {
        {"modulators of a performance", modulators, PerformanceMessage::descriptor(), K::kEntriesPerList,
         "the list VellProtocolMessage.Performance.modulator holds more than 4096 entries"},
        {"unknown fields of a program", unknownFields, ProgramMessage::descriptor(), K::kEntriesPerMessage,
         "holds more than 262144 list entries in all (at unknown field 15)"},
        {"modulators between buses", interleaved, PerformanceMessage::descriptor(), K::kEntriesPerList,
         "the list VellProtocolMessage.Performance.modulator holds more than 4096 entries"},
        {"texts of a list", texts, VellProtocolMessage::SystemPreferences::descriptor(), K::kEntriesPerList,
         "preload_collection_uuid holds more than 4096 entries"},
        {"copies of a program's settings", settingsCopies, ProgramMessage::descriptor(), K::kEntriesPerMessage,
         "holds more than 262144 list entries in all (at another copy of "
         "VellProtocolMessage.Program.voice_assignment_settings)"},
        {"routings in two copies of their settings", splitRoutings, ProgramMessage::descriptor(), K::kEntriesPerList,
         "the list VellProtocolMessage.ModulationList.modulation holds more than 4096 entries"},
    };
    for (const auto& limitCase : cases)
    {
        SCOPED_TRACE(limitCase.name);
        std::string error;
        const std::string atLimit = limitCase.bytes(limitCase.limit);
        EXPECT_TRUE(K::Check(atLimit.data(), atLimit.size(), limitCase.type, error)) << error;
        const std::string beyond = limitCase.bytes(limitCase.limit + 1);
        EXPECT_FALSE(K::Check(beyond.data(), beyond.size(), limitCase.type, error));
        EXPECT_NE(error.find(limitCase.error), std::string::npos) << error;
    }
}

/** Runs the checks with each way of stepping over runs of number fields 64 bytes at a time
    that this processor has (each must give the same count), the widest last and kept. */
template <typename Checks>
void ForEachBlockSteps(Checks&& checks)
{
    using StoredListLimits::BlockSteps;
    for (const BlockSteps most : {BlockSteps::Words, BlockSteps::Sse2, BlockSteps::Wide})
    {
        if (StoredListLimits::UseBlockSteps(most) != most)
            continue; // not on this processor
        SCOPED_TRACE(most == BlockSteps::Words ? "steps by words" : most == BlockSteps::Sse2 ? "steps by SSE2"
                                                                                            : "steps by AVX2");
        checks();
    }
    StoredListLimits::UseBlockSteps(BlockSteps::Wide);
}

TEST(StoredFormLimits, RunsOfKnownNumberFieldsAreSteppedOverWithoutHidingAnEntry)
{
    // The count steps over known fields of numbers and single texts in bulk: entries and
    // unknown fields among them, around them and inside the messages that hold them still count,
    // whatever the run's values (one byte, several, four), its tags (one byte or two), however
    // many fields repeat together and however it ends.
    ForEachBlockSteps([] {
        namespace K = StoredListLimits;
        using Bytes = std::function<std::string(int)>;
        const auto repeated = [](const std::string& field, int times) {
            std::string bytes;
            for (int i = 0; i < times; ++i)
                bytes += field;
            return bytes;
        };
        const std::string id = std::string("\x10\x01", 2);          // Modulator.id = 1
        const std::string wideId = std::string("\x10\xAC\x02", 3); // Modulator.id = 300
        const std::string name = std::string("\x0A\x01x", 3);       // Modulator.name = "x"
        // Modulator.id in nine and ten bytes (the most a number takes).
        const std::string longIds = std::string("\x10\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01", 10) +
                                    std::string("\x10\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01", 11);
        const std::string emptyName = std::string("\x0A\x00", 2);   // Program.name = ""
        const std::string value = std::string("\x0D\x00\x00\x80\x3F", 5); // FloatParameter.value = 1
        // Modulator.id in three, five and ten bytes.
        const std::string id3 = std::string("\x10\x80\x80\x01", 4);
        const std::string id5 = std::string("\x10\xFF\xFF\xFF\xFF\x0F", 6);
        const std::string id10 = std::string("\x10\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01", 11);
        // TrackCommon.deprecated, numbered 20 (a tag of two bytes), in one and in two bytes; with the
        // wire type of four bytes it is no known field.
        const std::string flag = std::string("\xA0\x01\x01", 3);
        const std::string wideFlag = std::string("\xA0\x01\xAC\x02", 4);
        const std::string unknownFlag = std::string("\xA5\x01\x00\x00\x00\x00", 6);
        const Bytes modulators = [&](int count) {
            // Each modulator repeats its id between a wide one and its name; the program's name
            // comes between the modulators.
            std::string bytes;
            for (int i = 0; i < count; ++i)
                bytes += repeated(emptyName, 3) +
                         Field(ProgramMessage::kModulatorFieldNumber,
                               repeated(id, 7) + wideId + name + repeated(id, 5 + i % 4) + wideId +
                                   repeated(emptyName + id, 1 + i % 3) + emptyName + repeated(longIds, 1 + i % 2) +
                                   repeated(wideId, 3));
            return bytes;
        };
        const Bytes wideRuns = [&](int count) {
            // Runs of one id of every width, and of two or three fields repeated together, each as
            // long as a few of its words or one field more or less.
            std::string bytes;
            for (int i = 0; i < count; ++i)
                bytes += Field(ProgramMessage::kModulatorFieldNumber,
                               repeated(wideId, 7 + i % 11) + repeated(id3, 8 + i % 7) + name + repeated(id5, 7 + i % 3) +
                                   repeated(id10, 8 + i % 2) + repeated(wideId + name, 7 + i % 5) +
                                   repeated(id3 + emptyName + id, 8 + i % 3) + repeated(id, 1 + i % 2) + wideId);
            return bytes;
        };
        const Bytes sendsAmongFlags = [&](int count) {
            // The sends of a track's common settings between runs of a field of a two-byte tag.
            std::string bytes;
            for (int i = 0; i < count; ++i)
                bytes += repeated(flag, 7 + i % 10) + Field(VellProtocolMessage::TrackCommon::kSendFieldNumber, "") +
                         repeated(wideFlag + flag, 8 + i % 3);
            return bytes;
        };
        const Bytes unknownAmongFlags = [&](int count) {
            std::string bytes;
            for (int i = 0; i < count; ++i)
                bytes += repeated(flag, 8 + i % 3) + unknownFlag;
            return bytes;
        };
        const Bytes unknownTagsLikeTheFlags = [&](int count) {
            // After a run of field 20 (tag A0 01), fields numbered 36 (A0 02), which the settings
            // lack: the same first tag byte and values, an unknown field each.
            std::string bytes = repeated(flag, 9);
            for (int i = 0; i < count; ++i)
                bytes += (i % 4 == 0 ? flag : std::string()) + std::string("\xA0\x02\x01", 3);
            return bytes;
        };
        const Bytes sameBytesInTheProgram = [&](int count) {
            // A modulator's run of its name and id, then the same bytes in the program, where the
            // id's number is the list of modulators with another wire type: an unknown field each.
            return Field(ProgramMessage::kModulatorFieldNumber, repeated(emptyName + wideId, 9)) +
                   repeated(emptyName + wideId, count - 1);
        };
        const Bytes routings = [&](int count) {
            // The routings of a parameter, each in a copy of its list among the parameter's
            // values: the parse merges the copies into one list.
            std::string parameter;
            for (int i = 0; i < count; ++i)
                parameter += repeated(value, 2 + i % 3) + Field(2, Field(1, ""));
            return Field(ProgramMessage::kRandomPitchRangeFieldNumber, parameter);
        };
        const Bytes unknownAmongIds = [&](int count) {
            // The id with the wire type of four bytes is no known field: each is an entry of the
            // whole message, as is the one modulator holding them.
            std::string modulator;
            for (int i = 1; i < count; ++i)
                modulator += repeated(id, 3) + wideId + std::string("\x15\x00\x00\x00\x00", 5);
            return Field(ProgramMessage::kModulatorFieldNumber, modulator + repeated(id, 3));
        };
        const Bytes tracks = [&](int count) {
            // 64 tracks' programs with the rest of the entries in modulators that repeat their id.
            constexpr int kTracks = 64;
            const std::string modulator = Field(ProgramMessage::kModulatorFieldNumber, repeated(id, 4));
            std::string bytes;
            const int rest = count - kTracks;
            for (int t = 0; t < kTracks; ++t)
            {
                const int mine = rest / kTracks + (t < rest % kTracks ? 1 : 0);
                const std::string program = repeated(modulator, mine);
                bytes += Field(PerformanceMessage::kTrackFieldNumber,
                               Field(VellProtocolMessage::Track::kInstrumentTrackFieldNumber,
                                     Field(VellProtocolMessage::InstrumentTrack::kProgramFieldNumber, program)));
            }
            return bytes;
        };
        const struct
        {
            const char* name;
            Bytes bytes;
            const Descriptor* type;
            int limit;
            const char* error;
        } cases[] = {
            {"modulators among runs of ids and names", modulators, ProgramMessage::descriptor(), K::kEntriesPerList,
             "the list VellProtocolMessage.Program.modulator holds more than 4096 entries"},
            {"modulators among runs of ids of every width", wideRuns, ProgramMessage::descriptor(), K::kEntriesPerList,
             "the list VellProtocolMessage.Program.modulator holds more than 4096 entries"},
            {"sends among runs of a two-byte tag", sendsAmongFlags, VellProtocolMessage::TrackCommon::descriptor(),
             K::kEntriesPerList, "the list VellProtocolMessage.TrackCommon.send holds more than 4096 entries"},
            {"unknown fields among runs of a two-byte tag", unknownAmongFlags, VellProtocolMessage::TrackCommon::descriptor(),
             K::kEntriesPerMessage, "holds more than 262144 list entries in all (at unknown field 20)"},
            {"unknown fields whose tags start as a run's", unknownTagsLikeTheFlags,
             VellProtocolMessage::TrackCommon::descriptor(), K::kEntriesPerMessage,
             "holds more than 262144 list entries in all (at unknown field 36)"},
            {"a modulator's run repeated in the program", sameBytesInTheProgram, ProgramMessage::descriptor(),
             K::kEntriesPerMessage, "holds more than 262144 list entries in all (at unknown field 2)"},
            {"routings among a parameter's values", routings, ProgramMessage::descriptor(), K::kEntriesPerList,
             "the list VellProtocolMessage.ModulationList.modulation holds more than 4096 entries"},
            {"unknown fields among ids", unknownAmongIds, ProgramMessage::descriptor(), K::kEntriesPerMessage,
             "holds more than 262144 list entries in all (at unknown field 2)"},
            {"modulators of 64 tracks repeating their ids", tracks, PerformanceMessage::descriptor(),
             K::kEntriesPerMessage, "holds more than 262144 list entries in all (at VellProtocolMessage.Program.modulator)"},
        };
        for (const auto& runCase : cases)
        {
            SCOPED_TRACE(runCase.name);
            std::string error;
            const std::string atLimit = runCase.bytes(runCase.limit);
            EXPECT_TRUE(K::Check(atLimit.data(), atLimit.size(), runCase.type, error)) << error;
            const std::string beyond = runCase.bytes(runCase.limit + 1);
            error.clear();
            EXPECT_FALSE(K::Check(beyond.data(), beyond.size(), runCase.type, error));
            EXPECT_NE(error.find(runCase.error), std::string::npos) << error;
            // What the count passes, the parse takes: a run that hid an entry would let more through.
            const std::unique_ptr<google::protobuf::Message> parsed(
                google::protobuf::MessageFactory::generated_factory()->GetPrototype(runCase.type)->New());
            EXPECT_TRUE(parsed->ParseFromString(atLimit));
        }
        // A run cut inside its last value: the walk ends there quietly (the parse refuses it).
        const std::string cut = modulators(K::kEntriesPerList) + std::string("\x0A\x05" "ab", 4);
        std::string error;
        EXPECT_TRUE(K::Check(cut.data(), cut.size(), ProgramMessage::descriptor(), error)) << error;
        // Runs that reach the end of the bytes, whole or cut inside their last tag or value, or whose
        // last value runs past ten bytes, after the sends: those are counted all the same.
        const std::string ends[] = {
            "", std::string("\xA0", 1), std::string("\xA0\x01", 2), std::string("\xA0\x01\xAC", 3),
            std::string("\xA0\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01", 13)};
        for (const std::string& last : ends)
            for (const int runs : {1, 7, 8, 9, 64, 65})
            {
                SCOPED_TRACE("a run of " + std::to_string(runs) + " ending in " + std::to_string(last.size()) + " bytes");
                for (const int sends : {K::kEntriesPerList, K::kEntriesPerList + 1})
                {
                    const std::string bytes = sendsAmongFlags(sends) + repeated(wideFlag, runs) + last;
                    error.clear();
                    EXPECT_EQ(K::Check(bytes.data(), bytes.size(), VellProtocolMessage::TrackCommon::descriptor(), error),
                              sends == K::kEntriesPerList)
                        << error;
                }
            }
    });
}

TEST(StoredFormLimits, ARunOfOneFieldWithValuesOfRandomWidthsHidesNothing)
{
    // A run of one number field whose values take one to ten bytes at random repeats no period;
    // it is stepped over 64 bytes at a time. Whatever ends the run at whatever distance from the
    // start of a block (an entry, an unknown field, a value beyond ten bytes, the end of the
    // bytes cut inside a value), the count is the field-by-field walk's: an entry hidden, or one
    // counted behind bytes the parse refuses, changes the answer at the limit.
    ForEachBlockSteps([] {
        namespace K = StoredListLimits;
        std::mt19937 random(20261216);
        // The field numbered 2 (tag 0x10, a number in a sound list and in a modulator), its value
        // in one to ten bytes.
        const auto number = [&random] {
            const int width = std::uniform_int_distribution<int>(1, 10)(random);
            std::string bytes(1, '\x10');
            for (int i = 1; i < width; ++i)
                bytes += static_cast<char>(0x80 | std::uniform_int_distribution<int>(0, 127)(random));
            bytes += static_cast<char>(std::uniform_int_distribution<int>(0, width == 10 ? 1 : 127)(random));
            return bytes;
        };
        // A run of at least `bytes` bytes (0: none).
        const auto run = [&number](std::size_t bytes) {
            std::string fields;
            while (fields.size() < bytes)
                fields += number();
            return fields;
        };
        const auto lengthUpTo = [&random](int most) {
            return static_cast<std::size_t>(std::uniform_int_distribution<int>(0, most)(random));
        };
        const std::string item = Field(VellProtocolMessage::SoundList::kItemFieldNumber, "");
        // Unknown fields of a modulator: the id with the wire type of four bytes, and a number
        // field numbered 256, whose tag's second byte is the id's tag.
        const std::string unknownFields[] = {std::string("\x15\x00\x00\x00\x00", 5), std::string("\x80\x10\x05", 3)};
        std::string error;

        for (const int extra : {0, 1})
        {
            SCOPED_TRACE(extra == 0 ? "at the limits" : "one entry past them");
            // A sound list's items among runs of its flag of every length up to five blocks.
            std::string list;
            for (int i = 0; i < K::kEntriesPerList + extra; ++i)
                list += run(lengthUpTo(320)) + item;
            list += run(lengthUpTo(200));
            error.clear();
            EXPECT_EQ(K::Check(list.data(), list.size(), VellProtocolMessage::SoundList::descriptor(), error), extra == 0)
                << error;
            if (extra == 1)
                EXPECT_NE(error.find("the list VellProtocolMessage.SoundList.item holds more than 4096"), std::string::npos)
                    << error;
            else
                EXPECT_TRUE(VellProtocolMessage::SoundList().ParseFromString(list));
            // One modulator whose run of ids holds unknown fields (each an entry of the whole
            // message, as is the modulator), the runs between them up to two blocks long.
            std::string modulator;
            for (int i = 1; i < K::kEntriesPerMessage + extra; ++i)
                modulator += run(lengthUpTo(128)) + unknownFields[i % 2];
            const std::string program = Field(ProgramMessage::kModulatorFieldNumber, modulator + run(100));
            error.clear();
            EXPECT_EQ(K::Check(program.data(), program.size(), ProgramMessage::descriptor(), error), extra == 0) << error;
            if (extra == 1)
                EXPECT_NE(error.find("list entries in all (at unknown field 2)"), std::string::npos) << error;
            else
                EXPECT_TRUE(ProgramMessage().ParseFromString(program));
        }

        // Runs of several number fields in any order, with values of any widths, between a list
        // of texts (whose tag is below 0x80 too, but is no number field's): every text counts.
        {
            using VellProtocolMessage::ImportFolderResponse;
            const char numberTags[] = {0x10, 0x18, 0x20, 0x28, 0x30, 0x60, 0x68};
            const auto mixedRun = [&](std::size_t bytes) {
                std::string fields;
                while (fields.size() < bytes)
                {
                    std::string field = number();
                    field[0] = numberTags[std::uniform_int_distribution<int>(0, 6)(random)];
                    fields += field;
                }
                return fields;
            };
            const std::string text = Field(ImportFolderResponse::kSkippedFileFieldNumber, "x");
            for (const int extra : {0, 1})
            {
                std::string response;
                for (int i = 0; i < K::kEntriesPerList + extra; ++i)
                    response += mixedRun(lengthUpTo(320)) + text;
                response += mixedRun(lengthUpTo(200));
                error.clear();
                EXPECT_EQ(K::Check(response.data(), response.size(), ImportFolderResponse::descriptor(), error), extra == 0)
                    << error;
                if (extra == 0)
                {
                    EXPECT_TRUE(ImportFolderResponse().ParseFromString(response));
                }
            }
        }

        // Past the limit only behind what ends the walk of the list: a value of eleven bytes, or a
        // value cut at the end, at every distance from where the run starts. The entry after it is
        // not counted, as the parse refuses the bytes there anyway.
        const std::string full = [&] {
            std::string bytes;
            for (int i = 0; i < K::kEntriesPerList; ++i)
                bytes += item;
            return bytes;
        }();
        // Values whose last byte is the tag byte itself read as a run of fields in either phase;
        // only the block before tells which bytes are tags. A run whose first value takes one to
        // ten bytes, then one-byte values, puts a tag or a value's end at the end of each block;
        // read out of phase, the run would end inside the field before the entry that follows it.
        {
            for (int width = 1; width <= 10; ++width)
                for (int ones = 60; ones <= 130; ++ones)
                {
                    SCOPED_TRACE("a first value of " + std::to_string(width) + " bytes, then " + std::to_string(ones) +
                                 " of one");
                    std::string runThenEntry(1, '\x10');
                    runThenEntry.append(static_cast<std::size_t>(width - 1), '\x80');
                    runThenEntry += '\x10';
                    for (int i = 0; i < ones; ++i)
                        runThenEntry += std::string("\x10\x10", 2);
                    const std::string bytes = full + runThenEntry + item;
                    error.clear();
                    EXPECT_FALSE(K::Check(bytes.data(), bytes.size(), VellProtocolMessage::SoundList::descriptor(), error));
                    EXPECT_NE(error.find("holds more than 4096"), std::string::npos) << error;
                }
        }

        // A value that starts in one block and takes more than ten bytes ends the walk of the list
        // at its field's tag, not where the block starts: read from there, its last ten bytes are an
        // entry's tag written long (0x22 in ten bytes) and the entry's length.
        for (std::size_t before = 1; before <= 9; ++before)
        {
            SCOPED_TRACE(std::to_string(before) + " bytes of the value in the block before");
            const std::size_t tagAt = 63 - before;
            const std::size_t firstWidth = tagAt % 2 == 1 ? 2 : 3; // fields of two bytes fill the rest
            std::string runBytes(1, '\x10');
            runBytes.append(firstWidth - 1, '\x80');
            runBytes += '\x01';
            while (runBytes.size() < tagAt)
                runBytes += std::string("\x10\x01", 2);
            ASSERT_EQ(runBytes.size(), tagAt);
            runBytes += '\x10';
            runBytes.append(before, '\x80');
            runBytes += std::string("\xA2\x80\x80\x80\x80\x80\x80\x80\x80\x00\x00", 11);
            const std::string bytes = full + runBytes;
            error.clear();
            EXPECT_TRUE(K::Check(bytes.data(), bytes.size(), VellProtocolMessage::SoundList::descriptor(), error)) << error;
        }

        const std::string tooLong = std::string("\x10\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01", 12);
        for (std::size_t before = 0; before < 200; before += 1 + before / 16)
        {
            SCOPED_TRACE("after a run of " + std::to_string(before) + " bytes or more");
            const std::string lead = run(before);
            const std::string bad = full + lead + tooLong + run(lengthUpTo(100)) + item;
            error.clear();
            EXPECT_TRUE(K::Check(bad.data(), bad.size(), VellProtocolMessage::SoundList::descriptor(), error)) << error;
            // The same run whole, then an entry: counted.
            const std::string good = full + lead + run(lengthUpTo(100)) + item;
            error.clear();
            EXPECT_FALSE(K::Check(good.data(), good.size(), VellProtocolMessage::SoundList::descriptor(), error));
            // Cut inside its last value, or after a tag alone: the walk ends at the end.
            for (const std::string& last : {std::string("\x10", 1), std::string("\x10\x80\x80", 3)})
            {
                const std::string cut = full + lead + last;
                error.clear();
                EXPECT_TRUE(K::Check(cut.data(), cut.size(), VellProtocolMessage::SoundList::descriptor(), error)) << error;
            }
        }
    });
}

/** Bytes copied so that they end where readable memory ends: the page after them is
    unreadable, so a read at or past their end stops the program. */
class BytesBeforeAnUnreadablePage
{
public:
    explicit BytesBeforeAnUnreadablePage(const std::string& bytes)
    {
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        mLength = (bytes.size() + page - 1) / page * page + page;
        void* const memory = mmap(nullptr, mLength, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED)
            throw std::runtime_error("no memory for the bytes");
        mMemory = static_cast<char*>(memory);
        if (mprotect(mMemory + mLength - page, page, PROT_NONE) != 0)
        {
            munmap(mMemory, mLength);
            throw std::runtime_error("the page after the bytes stays readable");
        }
        mData = mMemory + mLength - page - bytes.size();
        std::memcpy(mData, bytes.data(), bytes.size());
        mSize = bytes.size();
    }
    ~BytesBeforeAnUnreadablePage() { munmap(mMemory, mLength); }
    BytesBeforeAnUnreadablePage(const BytesBeforeAnUnreadablePage&) = delete;
    BytesBeforeAnUnreadablePage& operator=(const BytesBeforeAnUnreadablePage&) = delete;

    const char* data() const { return mData; }
    std::size_t size() const { return mSize; }

private:
    char* mMemory = nullptr;
    std::size_t mLength = 0;
    char* mData = nullptr;
    std::size_t mSize = 0;
};

TEST(StoredFormLimits, TheCountReadsNoBytePastTheEndOfTheMessage)
{
    // Runs of number fields that end the bytes, of every length up to three blocks of 64 and
    // with values of any widths, whole or cut inside the last value, at the top level and at the
    // end of an entry that ends the message: the walk reads up to the last byte and no further
    // (the last part of a run, shorter than a block, is read within the bytes).
    ForEachBlockSteps([] {
        namespace K = StoredListLimits;
        std::mt19937 random(1216);
        const auto runOf = [&random](std::size_t bytes) {
            std::string fields;
            while (fields.size() < bytes)
            {
                const std::size_t left = bytes - fields.size();
                int width = std::uniform_int_distribution<int>(1, static_cast<int>(std::min<std::size_t>(left - 1, 10)))(random);
                if (left - static_cast<std::size_t>(width) - 1 == 1) // no room for a field after it
                    width += width > 1 ? -1 : 1;
                fields += '\x10';
                for (int i = 1; i < width; ++i)
                    fields += static_cast<char>(0x80 | std::uniform_int_distribution<int>(0, 127)(random));
                fields += static_cast<char>(std::uniform_int_distribution<int>(0, 1)(random));
            }
            return fields;
        };
        const std::string item = Field(VellProtocolMessage::SoundList::kItemFieldNumber, "");
        std::string full;
        for (int i = 0; i < K::kEntriesPerList; ++i)
            full += item;
        std::string modulators;
        for (int i = 1; i < K::kEntriesPerList; ++i)
            modulators += Field(ProgramMessage::kModulatorFieldNumber, "");
        std::string error;
        for (std::size_t runBytes = 2; runBytes <= 3 * 64; ++runBytes)
        {
            SCOPED_TRACE("a run of " + std::to_string(runBytes) + " bytes");
            const std::string run = runOf(runBytes);
            ASSERT_EQ(run.size(), runBytes);
            const std::string cut = run + std::string("\x10\x80\x80", 3);
            for (const std::string* last : {&run, &cut})
            {
                const BytesBeforeAnUnreadablePage list(full + *last);
                error.clear();
                EXPECT_TRUE(K::Check(list.data(), list.size(), VellProtocolMessage::SoundList::descriptor(), error))
                    << error;
                // The same run inside a modulator, the last entry of a program.
                const BytesBeforeAnUnreadablePage program(modulators + Field(ProgramMessage::kModulatorFieldNumber, *last));
                error.clear();
                EXPECT_TRUE(K::Check(program.data(), program.size(), ProgramMessage::descriptor(), error)) << error;
            }
        }
    });
}

TEST(StoredFormLimits, TextsAmongARunOfNumbersHideNothing)
{
    // A text (or bytes) of a one-byte tag inside a run of number fields of random widths is
    // stepped over where the run's 64-byte step meets it, and the step goes on after it. Its
    // bytes are never fields: they are filled here with what reads as entries of the list
    // (0x22 0x00, an empty item) among other bytes below and above 0x80. Texts of every length
    // up to 127 at every distance from the run's start up to two blocks, texts whose length
    // takes two bytes, texts cut by the end of the bytes and values too long after a text: the
    // count is what a walk field by field gives (an entry hidden or one read inside a text
    // changes the answer at the limit), and no byte past the end is read.
    ForEachBlockSteps([] {
        namespace K = StoredListLimits;
        using VellProtocolMessage::SoundList;
        std::mt19937 random(20261217);
        const auto pick = [&random](int most) { return std::uniform_int_distribution<int>(0, most)(random); };
        // The flag (field 2, tag 0x10) in one to ten bytes; a run of exactly `bytes` of them.
        const auto number = [&](int width) {
            std::string bytes(1, '\x10');
            for (int i = 1; i < width; ++i)
                bytes += static_cast<char>(0x80 | pick(127));
            bytes += static_cast<char>(pick(width == 10 ? 1 : 127));
            return bytes;
        };
        const auto runOf = [&](std::size_t bytes) {
            std::string fields;
            while (fields.size() < bytes)
            {
                const std::size_t left = bytes - fields.size();
                int width = 1 + pick(static_cast<int>(std::min<std::size_t>(left - 1, 10)) - 1);
                if (left - static_cast<std::size_t>(width) - 1 == 1) // no room for a field after it
                    width += width > 1 ? -1 : 1;
                fields += number(width);
            }
            return fields;
        };
        // The bytes of a text: mostly empty items, with bytes that are tags, ends and inner bytes
        // of numbers among them.
        const auto textBytes = [&](std::size_t length) {
            static const char kOthers[] = {'\x10', '\x01', '\x2A', '\x0A', '\x7F', '\x80', '\xFF', '\x00'};
            std::string bytes;
            while (bytes.size() < length)
                bytes += pick(1) == 0 ? std::string("\x22\x00", 2) : std::string(1, kOthers[pick(7)]);
            bytes.resize(length);
            return bytes;
        };
        // The list's uuid (field 5, bytes) and copied_from_uuid (6), their length in one byte or
        // in two (128 and up).
        const auto text = [&](std::size_t length) {
            std::string bytes(1, pick(1) == 0 ? '\x2A' : '\x32');
            if (length < 128)
                bytes += static_cast<char>(length);
            else
                bytes += std::string{static_cast<char>(0x80 | (length & 0x7F)), static_cast<char>(length >> 7)};
            return bytes + textBytes(length);
        };
        const std::string item = Field(SoundList::kItemFieldNumber, "");
        const auto items = [&item](int count) {
            std::string bytes;
            for (int i = 0; i < count; ++i)
                bytes += item;
            return bytes;
        };
        const std::string full = items(K::kEntriesPerList);
        const std::string oneShort = items(K::kEntriesPerList - 1);
        const auto check = [](const std::string& bytes, std::string& error) {
            error.clear();
            return K::Check(bytes.data(), bytes.size(), SoundList::descriptor(), error);
        };
        std::string error;

        // A text of every length at every distance from the run's start, then more numbers (or
        // none) and an entry: that entry is counted (past the limit after a full list; at it after
        // one short), and none inside the text.
        for (std::size_t before = 0; before <= 2 * 64 + 2; before += before == 0 ? 2 : 1)
            for (std::size_t length = 0; length <= 127; ++length)
            {
                SCOPED_TRACE("a text of " + std::to_string(length) + " bytes after " + std::to_string(before) +
                             " bytes of numbers");
                const std::size_t after = static_cast<std::size_t>(pick(50));
                const std::string run = runOf(before) + text(length) + runOf(after == 1 ? 0 : after) + item;
                EXPECT_FALSE(check(full + run, error));
                EXPECT_NE(error.find("SoundList.item holds more than 4096"), std::string::npos) << error;
                EXPECT_TRUE(check(oneShort + run, error)) << error;
            }

        // Texts whose length takes two bytes, and several texts back to back: the same.
        for (std::size_t before = 0; before <= 2 * 64 + 2; before += before == 0 ? 2 : 1)
        {
            SCOPED_TRACE("texts after " + std::to_string(before) + " bytes of numbers");
            const std::string longText = runOf(before) + text(128 + static_cast<std::size_t>(pick(200))) + runOf(20) + item;
            const std::string backToBack =
                runOf(before) + text(static_cast<std::size_t>(pick(127))) + text(static_cast<std::size_t>(pick(3))) +
                text(static_cast<std::size_t>(pick(127))) + runOf(30) + text(0) + item;
            for (const std::string* run : {&longText, &backToBack})
            {
                EXPECT_FALSE(check(full + *run, error));
                EXPECT_TRUE(check(oneShort + *run, error)) << error;
            }
        }

        // A text cut by the end of the bytes (its tag alone, its length alone, its bytes short of
        // the length by one or all), or ending the bytes whole: the walk ends quietly at the end and
        // reads nothing past it, whatever the bytes of numbers before it.
        for (std::size_t before = 2; before <= 2 * 64 + 2; ++before)
        {
            SCOPED_TRACE("a text at the end after " + std::to_string(before) + " bytes of numbers");
            const std::size_t length = static_cast<std::size_t>(pick(127));
            const std::string whole = text(length);
            const std::string run = runOf(before);
            for (const std::size_t kept : {std::size_t{1}, std::size_t{2}, std::size_t{2} + length / 2,
                                           whole.size() - 1, whole.size()})
            {
                if (kept > whole.size())
                    continue;
                const BytesBeforeAnUnreadablePage bytes(full + run + whole.substr(0, kept));
                error.clear();
                EXPECT_TRUE(K::Check(bytes.data(), bytes.size(), SoundList::descriptor(), error)) << error;
            }
            // The same whole text with a last number after it, ending the bytes.
            const BytesBeforeAnUnreadablePage bytes(full + run + whole + number(1 + pick(9)));
            error.clear();
            EXPECT_TRUE(K::Check(bytes.data(), bytes.size(), SoundList::descriptor(), error)) << error;
        }

        // A value beyond ten bytes right after a text (or after one more number): the walk ends
        // there, so the entry behind it is not counted, as the parse refuses the bytes anyway.
        const std::string tooLong = std::string("\x10\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01", 12);
        for (std::size_t before = 2; before <= 2 * 64 + 2; before += 3)
        {
            SCOPED_TRACE("a value too long after a text after " + std::to_string(before) + " bytes of numbers");
            const std::string lead = runOf(before) + text(static_cast<std::size_t>(pick(127)));
            EXPECT_TRUE(check(full + lead + tooLong + runOf(20) + item, error)) << error;
            EXPECT_TRUE(check(full + lead + number(1 + pick(9)) + tooLong + item, error)) << error;
        }

        // A field of a two-byte tag right after a text (unknown field 256, 80 10: its second byte
        // is the run's tag): the step ends there and the field counts in the message's total, as
        // field by field; read as bytes between fields it would be hidden.
        const std::string unknown = std::string("\x38\x00", 2); // field 7, which the list lacks
        std::string unknownsOneShort;
        for (int i = 0; i < K::kEntriesPerMessage - 1; ++i)
            unknownsOneShort += unknown;
        const std::string longerTag = std::string("\x80\x10\x01", 3);
        for (std::size_t before = 2; before <= 64 + 2; ++before)
        {
            SCOPED_TRACE("a field of a two-byte tag after a text after " + std::to_string(before) +
                         " bytes of numbers");
            const std::string run =
                runOf(before) + text(static_cast<std::size_t>(pick(40))) + longerTag + runOf(20) + text(0);
            EXPECT_TRUE(check(unknownsOneShort + run, error)) << error;
            EXPECT_FALSE(check(unknownsOneShort + unknown + run, error));
            EXPECT_NE(error.find("in all (at unknown field 256)"), std::string::npos) << error;
        }

        // Numbers whose last byte is a text's tag, among texts whose bytes hold it too: such a
        // byte is a text's tag only where a tag is due, which the fields before it decide (a
        // text of an odd number of bytes below 0x80 turns which bytes are tags after it). Runs
        // of several blocks, such numbers thick in some parts and missing from others (the step
        // reads blocks another way once it has met them, and turns back after blocks without):
        // the count is still the walk's.
        const auto endingInATextsTag = [&](int width) {
            std::string bytes = number(width);
            bytes.back() = pick(1) == 0 ? '\x2A' : '\x32';
            return bytes;
        };
        const auto mixed = [&](std::size_t bytes, int tagEnded) {
            std::string fields;
            while (fields.size() < bytes)
                fields += pick(5) == 0     ? text(static_cast<std::size_t>(pick(pick(1) == 0 ? 3 : 60)))
                          : pick(9) < tagEnded ? endingInATextsTag(1 + pick(8))
                                               : number(1 + pick(9));
            return fields;
        };
        for (int round = 0; round < 60; ++round)
        {
            SCOPED_TRACE("numbers ending in a text's tag, round " + std::to_string(round));
            const std::string run = mixed(static_cast<std::size_t>(pick(1500)), 1 + pick(8)) +
                                    mixed(static_cast<std::size_t>(pick(2500)), 0) +
                                    mixed(static_cast<std::size_t>(pick(600)), 9) + item;
            EXPECT_FALSE(check(full + run, error));
            EXPECT_NE(error.find("SoundList.item holds more than 4096"), std::string::npos) << error;
            EXPECT_TRUE(check(oneShort + run, error)) << error;
            EXPECT_TRUE(SoundList().ParseFromString(oneShort + run));
        }

        // Lists whose items each follow a run of numbers and texts mixed at random: the count at
        // the limit and one past it, and what passes parses.
        for (const int extra : {0, 1})
        {
            std::string list;
            for (int i = 0; i < K::kEntriesPerList + extra; ++i)
            {
                const int fields = pick(40);
                for (int f = 0; f < fields; ++f)
                    list += pick(4) == 0   ? text(static_cast<std::size_t>(pick(pick(1) == 0 ? 3 : 127)))
                            : pick(3) == 0 ? endingInATextsTag(1 + pick(8))
                                           : number(1 + pick(9));
                list += item;
            }
            EXPECT_EQ(check(list, error), extra == 0) << error;
            if (extra == 0)
            {
                EXPECT_TRUE(SoundList().ParseFromString(list));
            }
        }
    });
}

/** The entries a walk field by field meets in bytes of a SoundList, as the count and the parse
    read them: each field's tag and value in turn (a tag's and a length's bits beyond 32
    dropped, at most ten bytes to a varint), the walk of a message ending at its end or at the
    first bytes that are no field. */
struct EntriesByWalk
{
    int items = 0;    ///< of SoundList.item
    int unknowns = 0; ///< unknown fields at every depth, each field of an unknown group too
};

EntriesByWalk SoundListEntriesFieldByField(const std::string& bytes)
{
    using WFL = google::protobuf::internal::WireFormatLite;
    EntriesByWalk entries;
    const std::uint8_t* at = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto varint32 = [&at](const std::uint8_t* end, std::uint32_t& value) {
        value = 0;
        for (int i = 0; i < 10; ++i)
        {
            if (at == end)
                return false;
            const std::uint8_t byte = *at++;
            if (i < 5)
                value |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
            if (byte < 0x80)
                return true;
        }
        return false;
    };
    // The value of a field stepped over (an unknown group's fields counted); false where it is none.
    std::function<bool(const std::uint8_t*, std::uint32_t, int)> skip = [&](const std::uint8_t* end,
                                                                            std::uint32_t tag, int depth) {
        std::uint32_t value = 0;
        switch (WFL::GetTagWireType(tag))
        {
        case WFL::WIRETYPE_VARINT:
            return varint32(end, value);
        case WFL::WIRETYPE_FIXED64:
            return end - at >= 8 ? (at += 8, true) : false;
        case WFL::WIRETYPE_FIXED32:
            return end - at >= 4 ? (at += 4, true) : false;
        case WFL::WIRETYPE_LENGTH_DELIMITED:
            if (!varint32(end, value) || value > 0x7FFFFFFFu || static_cast<std::uint32_t>(end - at) < value)
                return false;
            at += value;
            return true;
        case WFL::WIRETYPE_START_GROUP:
            if (depth >= 100)
                return false;
            for (;;)
            {
                std::uint32_t inner = 0;
                if (!varint32(end, inner) || inner == 0)
                    return false;
                if (WFL::GetTagWireType(inner) == WFL::WIRETYPE_END_GROUP)
                    return WFL::GetTagFieldNumber(inner) == WFL::GetTagFieldNumber(tag);
                ++entries.unknowns;
                if (!skip(end, inner, depth + 1))
                    return false;
            }
        default:
            return false;
        }
    };
    // A SoundList (its fields 1 to 6: texts, a flag and the items) or an item (its text, field 1).
    std::function<void(const std::uint8_t*, bool)> walk = [&](const std::uint8_t* end, bool list) {
        while (at != end)
        {
            std::uint32_t tag = 0;
            if (!varint32(end, tag) || tag == 0)
                return;
            const std::uint32_t number = WFL::GetTagFieldNumber(tag);
            const bool known = list ? number >= 1 && number <= 6 : number == 1;
            const auto wireType = number == 2 ? WFL::WIRETYPE_VARINT : WFL::WIRETYPE_LENGTH_DELIMITED;
            if (!known || WFL::GetTagWireType(tag) != wireType)
            {
                ++entries.unknowns;
                if (!skip(end, tag, 1))
                    return;
                continue;
            }
            if (list && number == VellProtocolMessage::SoundList::kItemFieldNumber)
            {
                std::uint32_t length = 0;
                if (!varint32(end, length) || length > 0x7FFFFFFFu || static_cast<std::uint32_t>(end - at) < length)
                    return;
                ++entries.items;
                const std::uint8_t* const itemEnd = at + length;
                walk(itemEnd, false);
                at = itemEnd;
                continue;
            }
            if (!skip(end, tag, 1))
                return;
        }
    };
    walk(at + bytes.size(), true);
    return entries;
}

TEST(StoredFormLimits, RunsOfNumbersAndTextsOfEveryShapeCountAsFieldByField)
{
    // Bytes of a list shaped at random around the ways the 64-byte step reads texts among
    // numbers: numbers of one to ten bytes whose last byte is often a text's tag, texts of
    // every tag of the type whose bytes hold such tags and an odd or even number of bytes
    // below 0x80, texts past a block's end or ending the bytes, items between runs (the step
    // keeps how it read the runs before), and now and then bytes that end a run or the walk
    // (a value beyond ten bytes, a field of a two-byte tag, an unknown field, a text whose
    // length takes two bytes, a cut). Entries of the list and unknown fields before them bring
    // the counts a walk field by field gives to the limits of the list and of the message: the
    // check passes those bytes and refuses them with one entry more of either, and reads no
    // byte past the end.
    namespace K = StoredListLimits;
    const std::string item = Field(VellProtocolMessage::SoundList::kItemFieldNumber, "");
    const std::string unknown = std::string("\x38\x00", 2); // field 7, which the list lacks
    std::string unknowns;
    for (int i = 0; i < K::kEntriesPerMessage; ++i)
        unknowns += unknown;
    ForEachBlockSteps([&] {
        std::mt19937 random(20261218);
        const auto pick = [&random](int most) { return std::uniform_int_distribution<int>(0, most)(random); };
        static const char kTextTags[] = {'\x0A', '\x1A', '\x2A', '\x32'};
        static const std::string kBreaks[] = {std::string("\x10\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01", 12),
                                              std::string("\x80\x10\x01", 3), unknown, std::string("\x0A\x81\x01", 3)};
        for (int shape = 0; shape < 100; ++shape)
        {
            // How this shape's bytes lean.
            const int tagEnded = pick(10);    // of 10 numbers, those ending in a text's tag
            const int textsIn = 1 + pick(12); // of 40 fields, the texts
            const int longTexts = pick(3);    // of 10 texts, those up to 70 bytes (else up to 4)
            const int textTags = pick(3);     // the texts' tags: 0x0A only, or more of them
            const int breaks = pick(3);       // of 200 fields, bytes that end a run or the walk
            const std::size_t size = static_cast<std::size_t>(16 + pick(pick(1) == 0 ? 200 : 1500));
            const auto textTag = [&] { return kTextTags[pick(textTags)]; };
            std::string run;
            while (run.size() < size)
            {
                const int kind = pick(199);
                if (kind < breaks)
                {
                    // Most right after a text, where the step goes on from the byte after it.
                    if (pick(2) != 0)
                        run += {textTag(), '\x01', '\x10'};
                    run += kBreaks[pick(3)];
                }
                else if (kind < 3)
                {
                    run += item;
                }
                else if (kind % 40 < textsIn)
                {
                    const std::size_t length = static_cast<std::size_t>(pick(9) < longTexts ? pick(70) : pick(4));
                    run += textTag();
                    run += static_cast<char>(length);
                    for (std::size_t i = 0; i < length; ++i)
                    {
                        const int b = pick(5);
                        run += b == 0   ? textTag()
                               : b == 1 ? '\x10'
                               : b == 2 ? static_cast<char>(pick(127))
                                        : static_cast<char>(0x80 | pick(127));
                    }
                }
                else
                {
                    const int width = 1 + pick(pick(1) == 0 ? 2 : 9);
                    run += '\x10';
                    for (int i = 1; i < width; ++i)
                        run += static_cast<char>(0x80 | pick(127));
                    run += pick(9) < tagEnded ? textTag() : static_cast<char>(pick(127));
                }
            }
            if (pick(3) == 0)
                run.resize(run.size() - static_cast<std::size_t>(pick(8)));
            else
                run += item;
            const EntriesByWalk walked = SoundListEntriesFieldByField(run);
            SCOPED_TRACE("shape " + std::to_string(shape) + ", " + std::to_string(run.size()) + " bytes, " +
                         std::to_string(walked.items) + " items and " + std::to_string(walked.unknowns) +
                         " unknown fields by a walk field by field");
            std::string atLimits;
            for (int i = walked.items; i < K::kEntriesPerList; ++i)
                atLimits += item;
            atLimits += unknowns.substr(0, unknown.size() * static_cast<std::size_t>(K::kEntriesPerMessage -
                                                                                      K::kEntriesPerList - walked.unknowns));
            std::string itemsPast;
            for (int i = walked.items; i <= K::kEntriesPerList; ++i)
                itemsPast += item;
            const std::string cases[] = {atLimits + run, unknown + atLimits + run, itemsPast + run};
            const char* const errors[] = {"", "in all", "SoundList.item holds more than 4096"};
            for (int c = 0; c < 3; ++c)
            {
                const BytesBeforeAnUnreadablePage bytes(cases[c]);
                std::string error;
                EXPECT_EQ(K::Check(bytes.data(), bytes.size(), VellProtocolMessage::SoundList::descriptor(), error),
                          c == 0)
                    << error;
                EXPECT_NE(error.find(errors[c]), std::string::npos) << c << ": " << error;
            }
        }
    });
}

TEST(StoredFormLimits, ACountDoesNotDependOnHowTheTagsAreWritten)
{
    // The parse reads a tag written in more bytes than it needs (0x90 0x00 for 0x10) as the
    // same field, so the count must too: the same programs, their one-byte tags written in two
    // bytes (which no table of tag bytes knows), pass or are refused alike with the same text.
    // Each holds 2,048 modulators of 127 unknown fields each, at the limit of the whole message
    // or one entry past it, so an entry hidden or counted twice changes the answer; runs
    // of known number and text fields of any width end at every distance from the end of their
    // entry, before unknown fields, the program's own fields, other entries, and values cut
    // short or beyond ten bytes; runs of one field of one width (two, three, five, ten bytes)
    // and of two fields together, long or short.
    namespace K = StoredListLimits;
    constexpr int kModulators = 2048;
    constexpr int kUnknownPerModulator = K::kEntriesPerMessage / kModulators - 1;
    const auto build = [](unsigned seed, bool wide) {
        std::mt19937 random(seed);
        const auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
        const auto varint = [](std::string& bytes, std::uint64_t value) {
            for (; value >= 0x80; value >>= 7)
                bytes += static_cast<char>(value | 0x80);
            bytes += static_cast<char>(value);
        };
        const auto tag = [&](std::string& bytes, int number, int wireType) {
            const int value = number << 3 | wireType;
            if (wide && value < 0x80)
                bytes += {static_cast<char>(value | 0x80), '\0'};
            else
                varint(bytes, static_cast<std::uint64_t>(value));
        };
        // The bytes of a number: one, or as many as the width (ten at most; 0: a width of its own).
        const auto number = [&](std::string& bytes, int width = 0) {
            if (width == 0)
                width = pick(3) == 0 ? 1 + pick(10) : 1;
            for (int i = 1; i < width; ++i)
                bytes += static_cast<char>(0x80 | pick(128));
            bytes += static_cast<char>(pick(128));
        };
        // Runs are written with values of one width (2, 3, 5 and 10 bytes among them) or of any.
        const auto runWidth = [&] {
            constexpr int kWidths[] = {0, 1, 2, 3, 5, 10};
            return kWidths[pick(6)];
        };
        // Known fields; Modulator.enable only once (another copy of it would be an entry).
        const auto known = [&](std::string& body, bool enableToo) {
            switch (pick(enableToo ? 5 : 4))
            {
            case 0:
            case 1:
            {
                const int width = runWidth();
                for (int run = pick(4) == 0 ? 8 + pick(60) : 1 + pick(20); run > 0; --run)
                {
                    tag(body, 2, 0); // Modulator.id
                    number(body, width);
                }
                break;
            }
            case 2:
            {
                // The id and the name repeated together.
                const int width = runWidth();
                const bool empty = pick(2) == 0;
                for (int run = 1 + pick(30); run > 0; --run)
                {
                    tag(body, 2, 0);
                    number(body, width);
                    tag(body, 1, 2);
                    body += empty ? std::string(1, '\0') : std::string("\x02xy", 3);
                }
                break;
            }
            case 3:
                tag(body, 1, 2); // Modulator.name
                body += pick(2) == 0 ? std::string(1, '\0') : std::string("\x02xy", 3);
                break;
            default:
            {
                std::string enable; // Modulator.enable, a message of its own
                tag(enable, 1, 0);
                number(enable);
                tag(body, 3, 2);
                varint(body, enable.size());
                body += enable;
                break;
            }
            }
        };
        const auto modulator = [&] {
            std::string body;
            for (int unknown = 0; unknown < kUnknownPerModulator; ++unknown)
            {
                if (pick(3) == 0)
                    known(body, false);
                tag(body, 2, 5); // the id with four bytes: an unknown field
                body += std::string(4, '\0');
            }
            if (pick(2) == 0)
                known(body, true);
            if (pick(8) == 0)
            {
                // The last id cut short or beyond ten bytes: the walk of the entry ends there.
                tag(body, 2, 0);
                body += std::string(pick(2) == 0 ? 1 + pick(9) : 11, '\xFF');
            }
            return body;
        };
        std::string program;
        const int extra = pick(2); // 0: at the limit; 1: one entry past it
        const int extraAt = pick(kModulators);
        for (int entry = 0; entry < kModulators; ++entry)
        {
            const std::string body = modulator();
            tag(program, ProgramMessage::kModulatorFieldNumber, 2);
            varint(program, body.size());
            program += body;
            for (int name = pick(4) == 0 ? 1 + pick(9) : 0; name > 0; --name)
            {
                tag(program, ProgramMessage::kNameFieldNumber, 2);
                program += '\0';
            }
            if (extra == 1 && entry == extraAt)
            {
                tag(program, 1000 + pick(1000), 0); // an unknown field of the program
                number(program);
            }
        }
        return program;
    };
    int passed = 0;
    int refused = 0;
    for (unsigned seed = 1; seed <= 8; ++seed)
    {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const std::string narrow = build(seed, false);
        const std::string wide = build(seed, true);
        ASSERT_NE(narrow, wide);
        std::string narrowError;
        std::string wideError;
        const bool narrowPasses = K::Check(narrow.data(), narrow.size(), ProgramMessage::descriptor(), narrowError);
        const bool widePasses = K::Check(wide.data(), wide.size(), ProgramMessage::descriptor(), wideError);
        EXPECT_EQ(narrowPasses, widePasses);
        EXPECT_EQ(narrowError, wideError);
        ++(narrowPasses ? passed : refused);
    }
    // Both answers are met: the programs sit on either side of the limit.
    EXPECT_GT(passed, 0);
    EXPECT_GT(refused, 0);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
namespace
{
// A program within every limit whose recall cannot be done in the address space a child is
// left: its 48 MiB name parses, and the program's copies of it need as much again.
constexpr std::size_t kBlob = 48u << 20;

std::string ProgramBeyondTheMemoryLeft()
{
    ProgramMessage message = ProgramWithPatches(1);
    message.set_name(std::string(kBlob, 'x'));
    return message.SerializeAsString();
}

/** Limits this process's address space to what it maps now and extra bytes more. */
void LimitAddressSpaceTo(std::size_t extra)
{
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max =
        static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + extra;
    ::setrlimit(RLIMIT_AS, &limit);
}

/** Runs body in a child process, whose address space it may limit, and returns the child's
    exit code: body's result, or 1 when an exception left it. */
int ExitCodeOfChild(const std::function<int()>& body)
{
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0)
    {
        int code = 1;
        try
        {
            code = body();
        }
        catch (...)
        {
        }
        ::_exit(code);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

/** An engine root with an undo manager of its own: undoable reads find their objects again
    through its context. */
class RootWithUndo : public Context::RootObject
{
public:
    explicit RootWithUndo(Context& context) : RootObject(context, "Root") { context.AddRootObject(this); }
    ~RootWithUndo() override { GetContext()->RemoveRootObject(this); }
    UndoManagerBase* GetUndoManager() const override { return &mManager; }
    mutable UndoManager mManager{1000, 10};
};
} // namespace
#endif

TEST(StoredFormLimits, RunningOutOfMemoryWhileRecallingIsARefusedReadNotAnException)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve address space beyond any address-space limit";
#else
    const std::string bytes = ProgramBeyondTheMemoryLeft();
    // Exit codes: 0 refused with the reason, 1 an exception left the read, 2 accepted,
    // 3 refused for another reason.
    EXPECT_EQ(ExitCodeOfChild([&] {
                  Context context;
                  Program program("Program", &context);
                  LimitAddressSpaceTo(kBlob + kBlob / 2);
                  if (program.ReadFromBuffer(bytes))
                      return 2;
                  return StorableObjectBase::GetLastReadError().find("out of memory") != std::string::npos ? 0 : 3;
              }),
              0)
        << "1: an exception left the read; 2: the read was accepted; 3: another refusal; -1: the child died";
#endif
}

// A read refused for want of memory leaves the object in a stated state, never holding part of
// the refused message: an undoable read puts back what the object held (undo needs it); a
// plain read, which takes no snapshot (that would cost every read a store), leaves what a read
// of an empty stored form leaves (defaults, empty lists).
TEST(StoredFormLimits, AReadThatRunsOutOfMemoryLeavesTheObjectAsItWasOrAsAnEmptyFormLeavesIt)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve address space beyond any address-space limit";
#else
    const std::string bytes = ProgramBeyondTheMemoryLeft();
    // What the program holds before: with a field of another writer, which it keeps.
    std::string held;
    {
        ProgramMessage message = ProgramWithPatches(3);
        message.set_name("Held");
        message.GetReflection()->MutableUnknownFields(&message)->AddLengthDelimited(900, "another writer's");
        held = message.SerializeAsString();
    }
    for (const bool undoable : {true, false})
    {
        SCOPED_TRACE(undoable ? "undoable read: the state before" : "plain read: an empty form's state");
        // Exit codes: 0 refused and the program stores the expected state, 1 an exception left
        // the read, 2 accepted, 3 refused for another reason, 4 the program holds another
        // state, 5 no start.
        const int code = ExitCodeOfChild([&] {
            Context context;
            std::string expected;
            if (!undoable)
            {
                Program fresh("Program", &context);
                if (!fresh.ReadFromBuffer(held) || !fresh.ReadFromBuffer(std::string()) || !fresh.WriteToBuffer(expected))
                    return 5;
            }
            Program program("Program", &context);
            RootWithUndo root(context);
            root.AddChildObject(&program);
            if (!program.ReadFromBuffer(held) || (undoable && !program.WriteToBuffer(expected)))
                return 5;
            // The undoable read holds a copy of the bytes as well.
            LimitAddressSpaceTo((undoable ? 2 * kBlob : kBlob) + kBlob / 2);
            const bool read = undoable ? program.UndoableReadFromBuffer(bytes) : program.ReadFromBuffer(bytes);
            std::string after;
            int result = 0;
            if (read)
                result = 2;
            else if (StorableObjectBase::GetLastReadError().find("out of memory recalling") == std::string::npos)
                result = 3;
            else if (!program.WriteToBuffer(after) || after != expected)
                result = 4;
            root.RemoveChildObject(0, root.GetNumChildObjects(), false);
            return result;
        });
        EXPECT_EQ(code, 0) << "1: an exception left the read; 2: accepted; 3: another refusal; "
                              "4: the program holds another state; 5: no start; -1: the child died";
    }
#endif
}

TEST(StoredFormLimits, ListsAtTheirLimitsAreRecalledAndStoredWhole)
{
    namespace L = SoundTreeLimits;
    Context context;
    Program program("Program", &context);
    ProgramMessage full = ProgramWithPatches(L::kPatchesPerProgram);
    for (int i = 0; i < L::kAssignableMacrosPerProgram; ++i)
        full.mutable_macro_modifiers()->add_assignable();
    ASSERT_TRUE(program.ReadFromBuffer(full.SerializeAsString())) << StorableObjectBase::GetLastReadError();
    ProgramMessage stored;
    program.Store(stored);
    EXPECT_EQ(stored.patch_size(), L::kPatchesPerProgram);
    EXPECT_EQ(stored.macro_modifiers().assignable_size(), L::kAssignableMacrosPerProgram);

    Performance performance("Performance", &context);
    PerformanceMessage wide = PerformanceWithTracks(L::kTracksPerPerformance);
    for (int i = 0; i < L::kAudioChannelsPerPerformance; ++i)
    {
        wide.add_audio_input_channel();
        wide.add_audio_output_channel();
    }
    ASSERT_TRUE(performance.ReadFromBuffer(wide.SerializeAsString())) << StorableObjectBase::GetLastReadError();
    PerformanceMessage written;
    performance.Store(written);
    EXPECT_EQ(written.track_size(), L::kTracksPerPerformance);
    EXPECT_EQ(written.audio_input_channel_size(), L::kAudioChannelsPerPerformance);
    EXPECT_EQ(written.audio_output_channel_size(), L::kAudioChannelsPerPerformance);
}

TEST(StoredFormLimits, ObjectFilePayloadFarBeyondTheMessageLimitIsRefusedBeforeItIsRead)
{
    // A program file whose payload claims ten times the limit, and holds it: the file is sparse
    // beyond its first bytes, so it costs no disk.
    FileTestSupport::TemporaryFolder folder;
    const std::string path = folder / "big.program";
    Context context;
    Program written("Program", &context);
    ASSERT_TRUE(written.ReadFromBuffer(ProgramWithPatches(1).SerializeAsString()));
    ASSERT_TRUE(written.WriteToFile(path, nullptr));
    std::string image;
    {
        std::ifstream file(path, std::ios::binary);
        image.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    std::string payload;
    ASSERT_TRUE(written.WriteToBuffer(payload));
    ASSERT_GE(image.size(), payload.size() + 4);
    const std::size_t lengthAt = image.size() - payload.size() - 4;
    const std::uint32_t claimed = 10 * CodedStreamInput::kMaxMessageBytes;
    std::memcpy(&image[lengthAt], &claimed, 4);
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(image.data(), static_cast<std::streamsize>(image.size()));
    }
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(lengthAt + 4 + claimed)), 0);

    Program program("Program", &context);
    ExpectEarlyRefusal(Measure([&](std::string& error) {
                           const bool read = program.ReadFromFile(path, nullptr);
                           error = StorableObjectBase::GetLastReadError();
                           return read;
                       }),
                       "a stored message of 671088640 bytes, more than the 67108864 a message may have");
}

TEST(StoredFormLimits, BufferBeyondTheMessageSizeIsRefusedBeforeItIsParsed)
{
    // Buffers come from the sound database and from undo as well as from files: the same most
    // bytes apply. The bytes are a valid program (one patch, then one long name), so only the
    // size can refuse them.
    ProgramMessage message = ProgramWithPatches(1);
    message.set_name(std::string(CodedStreamInput::kMaxMessageBytes, 'n'));
    const std::string bytes = message.SerializeAsString();
    ASSERT_GT(bytes.size(), CodedStreamInput::kMaxMessageBytes);
    Context context;
    Program program("Program", &context);
    ExpectEarlyRefusal(Measure([&](std::string& error) {
                           const bool read = program.ReadFromBuffer(bytes);
                           error = StorableObjectBase::GetLastReadError();
                           return read;
                       }),
                       "bytes, more than the 67108864 a message may have");
    EXPECT_EQ(program.GetNumPatches(), 0);
}

TEST(StoredFormLimits, KeptUnknownFieldsAreMovedNotCopiedWhenReadAndStored)
{
    // A message within the size limit whose bytes are mostly one field no version knows, at the
    // top of a program or performance, or inside a performance's modulator (kept by its slot).
    // The object keeps it (one copy of its bytes is its state); a read that copied it on the way
    // in, or a store that copied it into the message it writes, would hold twice its size.
    constexpr std::size_t kBlob = 8u << 20;
    const auto withBlob = [](google::protobuf::Message& message) {
        message.GetReflection()->MutableUnknownFields(&message)->AddLengthDelimited(1999, std::string(kBlob, 'u'));
    };
    ProgramMessage program;
    withBlob(program);
    PerformanceMessage performance;
    withBlob(performance);
    PerformanceMessage modulator;
    modulator.add_modulator()->mutable_lfo();
    withBlob(*modulator.mutable_modulator(0));
    // Inside a parameter of a modulator slot, a track's common settings, a step sequencer's
    // lane and one of its steps: each kept by its own object or its owner, at depth.
    PerformanceMessage parameter;
    parameter.add_modulator()->mutable_lfo();
    withBlob(*parameter.mutable_modulator(0)->mutable_enable());
    PerformanceMessage common;
    withBlob(*common.add_track()->mutable_instrument_track()->mutable_common());
    // Inside an audio track, an aux track, a track's output path and one of its sends, and a
    // routing of the output path's volume: each kept by its own object.
    PerformanceMessage audioTrack;
    withBlob(*audioTrack.add_track()->mutable_audio_track());
    PerformanceMessage auxTrack;
    withBlob(*auxTrack.add_track()->mutable_aux_track());
    PerformanceMessage output;
    withBlob(*output.add_track()->mutable_instrument_track()->mutable_common()->mutable_output());
    PerformanceMessage send;
    withBlob(*send.add_track()->mutable_instrument_track()->mutable_common()->add_send());
    PerformanceMessage routing;
    withBlob(*routing.add_track()
                  ->mutable_instrument_track()
                  ->mutable_common()
                  ->mutable_output()
                  ->mutable_volume_db()
                  ->mutable_modulation_list()
                  ->add_modulation());
    ProgramMessage lane;
    VellProtocolMessage::StepSeqLane* stepSeq = lane.add_modulator()
                                                    ->mutable_step_sequencer()
                                                    ->mutable_rhythmic_step_generator()
                                                    ->add_value_lanes()
                                                    ->mutable_step_seq();
    stepSeq->add_steps()->mutable_value_signed_percent()->set_value(25.0f);
    ProgramMessage step(lane);
    PerformanceMessage laneObject;
    laneObject.add_modulator()->CopyFrom(lane.modulator(0));
    PerformanceMessage stepObject(laneObject);
    withBlob(*laneObject.mutable_modulator(0)
                  ->mutable_step_sequencer()
                  ->mutable_rhythmic_step_generator()
                  ->mutable_value_lanes(0)
                  ->mutable_step_seq());
    withBlob(*stepObject.mutable_modulator(0)
                  ->mutable_step_sequencer()
                  ->mutable_rhythmic_step_generator()
                  ->mutable_value_lanes(0)
                  ->mutable_step_seq()
                  ->mutable_steps(0));
    withBlob(*lane.mutable_modulator(0)
                  ->mutable_step_sequencer()
                  ->mutable_rhythmic_step_generator()
                  ->mutable_value_lanes(0)
                  ->mutable_step_seq());
    withBlob(*step.mutable_modulator(0)
                  ->mutable_step_sequencer()
                  ->mutable_rhythmic_step_generator()
                  ->mutable_value_lanes(0)
                  ->mutable_step_seq()
                  ->mutable_steps(0));
    // The length of the unknown field where each case put it, in stored bytes; 0 when it is
    // not there whole.
    const auto blobLength = [](const google::protobuf::Message& message) -> std::size_t {
        const google::protobuf::UnknownFieldSet& fields = message.GetReflection()->GetUnknownFields(message);
        return fields.field_count() == 1 && fields.field(0).number() == 1999 ? fields.field(0).length_delimited().size() : 0;
    };
    using Where = std::function<std::size_t(const std::string&)>;
    const Where inProgram = [&](const std::string& bytes) {
        ProgramMessage read;
        return read.ParseFromString(bytes) ? blobLength(read) : 0;
    };
    const Where inPerformance = [&](const std::string& bytes) {
        PerformanceMessage read;
        return read.ParseFromString(bytes) ? blobLength(read) : 0;
    };
    const Where inModulator = [&](const std::string& bytes) {
        PerformanceMessage read;
        return read.ParseFromString(bytes) && read.modulator_size() == 1 ? blobLength(read.modulator(0)) : 0;
    };
    const Where inParameter = [&](const std::string& bytes) {
        PerformanceMessage read;
        return read.ParseFromString(bytes) && read.modulator_size() == 1 ? blobLength(read.modulator(0).enable()) : 0;
    };
    const Where inCommon = [&](const std::string& bytes) {
        PerformanceMessage read;
        return read.ParseFromString(bytes) && read.track_size() == 1 ? blobLength(read.track(0).instrument_track().common())
                                                                     : 0;
    };
    const Where inAudioTrack = [&](const std::string& bytes) {
        PerformanceMessage read;
        return read.ParseFromString(bytes) && read.track_size() == 1 ? blobLength(read.track(0).audio_track()) : 0;
    };
    const Where inAuxTrack = [&](const std::string& bytes) {
        PerformanceMessage read;
        return read.ParseFromString(bytes) && read.track_size() == 1 ? blobLength(read.track(0).aux_track()) : 0;
    };
    const Where inOutput = [&](const std::string& bytes) {
        PerformanceMessage read;
        return read.ParseFromString(bytes) && read.track_size() == 1
                   ? blobLength(read.track(0).instrument_track().common().output())
                   : 0;
    };
    const Where inSend = [&](const std::string& bytes) {
        PerformanceMessage read;
        return read.ParseFromString(bytes) && read.track_size() == 1 &&
                       read.track(0).instrument_track().common().send_size() == 1
                   ? blobLength(read.track(0).instrument_track().common().send(0))
                   : 0;
    };
    const Where inRouting = [&](const std::string& bytes) {
        PerformanceMessage read;
        if (!read.ParseFromString(bytes) || read.track_size() != 1)
            return std::size_t{0};
        const VellProtocolMessage::ModulationList& list =
            read.track(0).instrument_track().common().output().volume_db().modulation_list();
        return list.modulation_size() == 1 ? blobLength(list.modulation(0)) : 0;
    };
    const auto stepSeqLane = [](const auto& read) -> const VellProtocolMessage::StepSeqLane* {
        if (read.modulator_size() != 1 || read.modulator(0).step_sequencer().rhythmic_step_generator().value_lanes_size() < 1)
            return nullptr;
        return &read.modulator(0).step_sequencer().rhythmic_step_generator().value_lanes(0).step_seq();
    };
    const Where inLane = [&](const std::string& bytes) {
        ProgramMessage read;
        return read.ParseFromString(bytes) && stepSeqLane(read) != nullptr ? blobLength(*stepSeqLane(read)) : 0;
    };
    const Where inLaneObject = [&](const std::string& bytes) {
        PerformanceMessage read;
        return read.ParseFromString(bytes) && stepSeqLane(read) != nullptr ? blobLength(*stepSeqLane(read)) : 0;
    };
    const Where inStepObject = [&](const std::string& bytes) {
        PerformanceMessage read;
        return read.ParseFromString(bytes) && stepSeqLane(read) != nullptr && stepSeqLane(read)->steps_size() >= 1
                   ? blobLength(stepSeqLane(read)->steps(0))
                   : 0;
    };
    const Where inStep = [&](const std::string& bytes) {
        ProgramMessage read;
        return read.ParseFromString(bytes) && stepSeqLane(read) != nullptr && stepSeqLane(read)->steps_size() >= 1
                   ? blobLength(stepSeqLane(read)->steps(0))
                   : 0;
    };
    const struct
    {
        const char* name;
        std::string bytes;
        bool performance;
        Where blob;
        /** Copies of the field the store makes: none for a top-level field (written after the
            message's own bytes), one for a field inside (in the message it writes). */
        std::size_t storeCopies;
    } cases[] = {
        {"program", program.SerializeAsString(), false, inProgram, 0},
        {"performance", performance.SerializeAsString(), true, inPerformance, 0},
        {"modulator of a performance", modulator.SerializeAsString(), true, inModulator, 1},
        {"parameter of a modulator", parameter.SerializeAsString(), true, inParameter, 1},
        {"track's common settings", common.SerializeAsString(), true, inCommon, 1},
        {"audio track", audioTrack.SerializeAsString(), true, inAudioTrack, 1},
        {"aux track", auxTrack.SerializeAsString(), true, inAuxTrack, 1},
        {"track's output path", output.SerializeAsString(), true, inOutput, 1},
        {"track's send", send.SerializeAsString(), true, inSend, 1},
        {"routing of a track output's volume", routing.SerializeAsString(), true, inRouting, 1},
        {"lane of a program's step sequencer", lane.SerializeAsString(), false, inLane, 1},
        {"step of a program's lane", step.SerializeAsString(), false, inStep, 1},
        {"lane object of a performance's step sequencer", laneObject.SerializeAsString(), true, inLaneObject, 1},
        {"step object of a performance's lane", stepObject.SerializeAsString(), true, inStepObject, 1},
    };
    Context context;
    for (const auto& keptCase : cases)
    {
        SCOPED_TRACE(keptCase.name);
        Program programObject("Program", &context);
        Performance performanceObject("Performance", &context);
        StorableObjectBase& object = keptCase.performance ? static_cast<StorableObjectBase&>(performanceObject)
                                                          : static_cast<StorableObjectBase&>(programObject);
        std::size_t readPeak = 0;
        {
            Testing::PeakAllocationScope scope;
            ASSERT_TRUE(object.ReadFromBuffer(keptCase.bytes)) << StorableObjectBase::GetLastReadError();
            readPeak = scope.GetPeakBytes();
        }
        std::string stored;
        std::size_t storePeak = 0;
        {
            Testing::PeakAllocationScope scope;
            ASSERT_TRUE(object.WriteToBuffer(stored));
            storePeak = scope.GetPeakBytes();
        }
        EXPECT_EQ(keptCase.blob(stored), kBlob);
        // The parsed message holds the bytes once, and the object takes them over.
        EXPECT_LT(readPeak, kBlob * 3 / 2) << readPeak << " bytes held while reading";
        // The stored bytes themselves, and the message written.
        EXPECT_LT(storePeak, stored.size() + keptCase.storeCopies * kBlob + kBlob / 2)
            << storePeak << " bytes held while storing";
        // Through an object file too: its payload is written the same way.
        FileTestSupport::TemporaryFolder folder;
        const std::string path = folder / "kept";
        ASSERT_TRUE(object.WriteToFile(path, nullptr));
        ASSERT_TRUE(object.ReadFromFile(path, nullptr)) << StorableObjectBase::GetLastReadError();
        std::string again;
        ASSERT_TRUE(object.WriteToBuffer(again));
        EXPECT_TRUE(again == stored) << "the object file's round trip changed the stored form";
    }
}

// A child process per failure point (ExitCodeOfChild, not built under a sanitizer).
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
namespace
{
/** Has protobuf resolve every field's type below the type now: it does so lazily on first use,
    which is no part of a count (nor safe to interrupt). */
void ResolveFieldTypes(const google::protobuf::Descriptor* type, std::vector<const google::protobuf::Descriptor*>& seen)
{
    if (std::find(seen.begin(), seen.end(), type) != seen.end())
        return;
    seen.push_back(type);
    for (int i = 0; i < type->field_count(); ++i)
        if (type->field(i)->type() == google::protobuf::FieldDescriptor::TYPE_MESSAGE)
            ResolveFieldTypes(type->field(i)->message_type(), seen);
}

/** In a process that has counted no list yet: counts a performance of too many modulators in a
    child process that runs out of memory at one allocation, each in turn, and counts it again
    there with memory enough. Returns 0 when every count with memory enough refuses the list. */
int RefusalsAfterACountRanOutOfMemory()
{
    PerformanceMessage stored;
    for (int i = 0; i <= StoredListLimits::kEntriesPerList; ++i)
        stored.add_modulator();
    const std::string bytes = stored.SerializeAsString();
    const google::protobuf::Descriptor* type = PerformanceMessage::descriptor();
    std::vector<const google::protobuf::Descriptor*> seen;
    ResolveFieldTypes(type, seen);
    constexpr int kRefused = 0;
    constexpr int kPassed = 1;
    constexpr int kNoneRanOut = 2;
    // Each allocation of the first few, then fewer as they go (a process each).
    for (long after = 0;; after += 1 + after / 16)
    {
        const int code = ExitCodeOfChild([&] {
            bool ranOut = false;
            {
                Testing::FailingAllocationScope failing(after);
                try
                {
                    std::string error;
                    StoredListLimits::Check(bytes.data(), bytes.size(), type, error);
                }
                catch (const std::bad_alloc&)
                {
                }
                ranOut = failing.Failed();
            }
            std::string error;
            if (StoredListLimits::Check(bytes.data(), bytes.size(), type, error))
                return kPassed;
            return ranOut ? kRefused : kNoneRanOut;
        });
        if (code == kNoneRanOut)
            return 0;
        if (code != kRefused)
        {
            std::fprintf(stderr, "after running out at allocation %ld, the next count %s\n", after,
                         code == kPassed ? "passed the list" : "did not end");
            return 1;
        }
    }
}
} // namespace

TEST(StoredFormLimits, ACountThatRanOutOfMemoryLeavesLaterCountsWhole)
{
    // What a count learns of a message type is kept for the process from its first count, so
    // the case needs a process that has counted nothing, started afresh.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(RefusalsAfterACountRanOutOfMemory()), ::testing::ExitedWithCode(0), "");
}
#endif

