// The questions the voice side asks while tracks sound, and a performance's object file.
//
// SoundingVoices: the voice count over a performance of 16 sounding instrument tracks.
// UnisonAndChord: a sounding program's unison and chord summary over 4 active patches.
// Both count the heap allocations (operator new, counter "allocations") and the mutex and
// read-write lock acquisitions (counter "locks") their loops make: both must stay 0.
// PerformanceFileRead: the object-file read with recall of a performance of 16 tracks
// (instrument tracks with programs and arpeggiators, audio tracks, channels) beside
// protobuf's own ParseFromArray of the same message, in turns within one loop; goal: at most
// 10 times protobuf's.
#include "Bank/SoundingTrackData.h"
#include "Bank/Track.pb.h"
#include "Engine/Context.h"
#include "ModulationTestSupport.h"
#include "Storage/CodedStream.h"
#include "Storage/ObjectInfo.pb.h"
#include "SubRate/VoiceModels/ProgramPatchBase.h"
#include "Util/VellUuid.h"

#include "BenchmarkTiming.h"

#include <benchmark/benchmark.h>
#include <google/protobuf/util/message_differencer.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace
{
std::atomic<std::uint64_t> sLockCount{0};

template <typename Function>
Function Next(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}
} // namespace

// Every lock taken through the threads library is counted, then taken as usual.
extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex)
{
    static const auto next = Next<int (*)(pthread_mutex_t*)>("pthread_mutex_lock");
    sLockCount.fetch_add(1, std::memory_order_relaxed);
    return next(mutex);
}
extern "C" int pthread_mutex_trylock(pthread_mutex_t* mutex)
{
    static const auto next = Next<int (*)(pthread_mutex_t*)>("pthread_mutex_trylock");
    sLockCount.fetch_add(1, std::memory_order_relaxed);
    return next(mutex);
}
extern "C" int pthread_rwlock_rdlock(pthread_rwlock_t* lock)
{
    static const auto next = Next<int (*)(pthread_rwlock_t*)>("pthread_rwlock_rdlock");
    sLockCount.fetch_add(1, std::memory_order_relaxed);
    return next(lock);
}
extern "C" int pthread_rwlock_wrlock(pthread_rwlock_t* lock)
{
    static const auto next = Next<int (*)(pthread_rwlock_t*)>("pthread_rwlock_wrlock");
    sLockCount.fetch_add(1, std::memory_order_relaxed);
    return next(lock);
}

namespace
{
using namespace Calliven;
using Clock = std::chrono::steady_clock;

constexpr int kNumTracks = 16;
constexpr int kNumPatches = 4;

std::string Bytes(const VellUuid& uuid)
{
    return std::string(uuid.GetBytes().begin(), uuid.GetBytes().end());
}

/** 16 tracks: instrument tracks with a 4-patch program (chord, unison, arpeggiator) and every
    fourth an audio track; 2 input and 2 output channels. */
VellProtocolMessage::Performance MakePerformance(Context& context)
{
    Performance defaults("Defaults", &context);
    defaults.mTracks.SetNumChildObjects(kNumTracks);
    for (int i = 0; i < kNumTracks; ++i)
        defaults.GetTrackHolder(i)->GetTypeParameter().SetValue(
            ParameterValue(int(i % 4 == 3 ? TrackType::Audio : TrackType::Instrument)), ServerObject::InternalImmediate);
    defaults.mAudioInputChannels.SetNumChildObjects(2);
    defaults.mAudioOutputChannels.SetNumChildObjects(2);
    VellProtocolMessage::Performance message;
    defaults.Store(message);
    message.set_name("Benchmark Set");
    for (int i = 0; i < kNumTracks; ++i)
    {
        VellProtocolMessage::Track* track = message.mutable_track(i);
        track->set_name("Track " + std::to_string(i + 1));
        if (!track->has_instrument_track())
            continue;
        VellProtocolMessage::Program* program = track->mutable_instrument_track()->mutable_program();
        program->set_name("Program " + std::to_string(i + 1));
        for (int layer = 0; layer < kNumPatches; ++layer)
        {
            VellProtocolMessage::VoiceModelPatch* patch = program->add_patch();
            patch->set_type_uuid(Bytes(VellUuid::VoiceModel(0)));
            patch->set_data(std::string(64, char('a' + layer)));
        }
        program->mutable_voice_assignment_settings()->mutable_num_unison_voices()->set_value(3);
        VellProtocolMessage::ProgramChordProcessor* chord =
            program->mutable_voice_assignment_settings()->mutable_chord_processor();
        chord->mutable_enable()->set_value(true);
        for (int note : {0, 4, 7})
        {
            VellProtocolMessage::NoteAndVelocity* entry = chord->add_note_and_velocity();
            entry->mutable_note()->set_value(note);
            entry->mutable_note()->mutable_modulation_list();
            entry->mutable_velocity()->set_value(100);
            entry->mutable_velocity()->mutable_modulation_list();
        }
        track->mutable_instrument_track()
            ->mutable_arpeggiator()
            ->mutable_arpeggiator_standard()
            ->mutable_sync_notes()
            ->set_value(1);
    }
    message.add_modulator()->set_name("Perf LFO");
    message.mutable_tempo()->set_value(120.0f);
    return message;
}

/** A recalled performance whose instrument tracks sound, each reporting its voices. */
struct SoundingPerformance
{
    explicit SoundingPerformance(Context& context) : mPerformance("Performance", &context)
    {
        mPerformance.Recall(MakePerformance(context));
        for (int i = 0; i < kNumTracks; ++i)
        {
            Track* track = mPerformance.GetTrackHolder(i)->GetObject();
            std::unique_ptr<SoundingTrackData> data;
            if (auto* instrument = dynamic_cast<InstrumentTrack*>(track))
            {
                data = std::make_unique<SoundingInstrumentTrackData>(&context, *instrument);
                for (int p = 0; p < instrument->mProgram.GetNumPatches(); ++p)
                    instrument->mProgram.GetPatch(p)->SetActivationState(2);
            }
            else
                data = std::make_unique<SoundingTrackData>(&context, *track);
            data->SetNumSoundingVoices(i % 5);
            track->SetSoundingTrackData(data.get());
            mData.push_back(std::move(data));
        }
    }
    ~SoundingPerformance()
    {
        for (int i = 0; i < kNumTracks; ++i)
            mPerformance.GetTrackHolder(i)->GetObject()->SetSoundingTrackData(nullptr);
    }

    Performance mPerformance;
    std::vector<std::unique_ptr<SoundingTrackData>> mData;
};

/** Times the pass; counts what 10,000 passes outside the benchmark's own machinery (which
    takes locks of its own around the timed loop) allocate and lock. */
template <typename Pass>
void CountAllocationsAndLocks(benchmark::State& state, Pass pass)
{
    const std::uint64_t allocations = Calliven::Testing::GetAllocationCount();
    const std::uint64_t locks = sLockCount.load();
    for (int i = 0; i < 10000; ++i)
        pass();
    state.counters["allocations"] = double(Calliven::Testing::GetAllocationCount() - allocations);
    state.counters["locks"] = double(sLockCount.load() - locks);
    for (auto _ : state)
        pass();
}

void SoundingVoices(benchmark::State& state)
{
    Context context;
    SoundingPerformance sounding(context);
    std::int32_t total = 0;
    CountAllocationsAndLocks(state, [&] {
        total = sounding.mPerformance.GetNumSoundingVoicesForActiveTracks(false);
        benchmark::DoNotOptimize(total);
    });
    if (total != 0 + 1 + 2 + 3 + 4 + 0 + 1 + 2 + 3 + 4 + 0 + 1 + 2 + 3 + 4 + 0)
        state.SkipWithError("wrong voice count");
}
BENCHMARK(SoundingVoices);

void UnisonAndChord(benchmark::State& state)
{
    Context context;
    SoundingPerformance sounding(context);
    const Program& program = static_cast<InstrumentTrack*>(sounding.mPerformance.GetTrackHolder(0)->GetObject())->mProgram;
    ProgramUnisonAndChordInfo info;
    CountAllocationsAndLocks(state, [&] {
        info = program.GetUnisonAndChordInfo();
        benchmark::DoNotOptimize(info);
    });
    if (program.GetNumPatches() != kNumPatches || info != ProgramUnisonAndChordInfo{3, 3, true})
        state.SkipWithError("wrong summary");
}
BENCHMARK(UnisonAndChord);

void PerformanceFileRead(benchmark::State& state)
{
    Context context;
    Performance performance("Performance", &context);
    performance.Recall(MakePerformance(context));
    // The form the system writes (its modulation objects store their whole fields, where the
    // hand-made message names only a modulator): a read must give exactly these bytes back.
    VellProtocolMessage::Performance message;
    performance.Store(message);
    const std::string bytes = message.SerializeAsString();
    VellProtocolMessage::ObjectInfo info;
    info.set_name("Benchmark Set");
    std::string image;
    {
        CodedStreamOutput output;
        output.Open(&image);
        performance.WriteHeader(output, &info);
        performance.WriteToCodedStream(output);
        output.WriteSizedMessage(info);
        output.Close();
    }

    VellProtocolMessage::ObjectInfo readInfo;
    Clock::duration ourRead{}, theirRead{};
    bool failed = false;
    for (auto _ : state)
    {
        auto start = Clock::now();
        failed |= !performance.ReadFromFileBuffer(image, &readInfo);
        auto end = Clock::now();
        ourRead += end - start;

        start = Clock::now();
        VellProtocolMessage::Performance parsed;
        failed |= !parsed.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
        end = Clock::now();
        theirRead += end - start;
    }
    VellProtocolMessage::Performance again;
    performance.Store(again);
    if (failed)
        state.SkipWithError("a read failed");
    else if (again.SerializeAsString() != bytes)
    {
        std::string report;
        google::protobuf::util::MessageDifferencer differ;
        differ.ReportDifferencesToString(&report);
        differ.Compare(message, again);
        state.SkipWithError(("the read changed the performance: " + report.substr(0, 600)).c_str());
    }
    const auto n = state.iterations();
    state.counters["read_us"] = BenchmarkTiming::MicrosecondsPer(ourRead, n);
    state.counters["parse_us"] = BenchmarkTiming::MicrosecondsPer(theirRead, n);
    state.counters["read_ratio"] = double(ourRead.count()) / double(theirRead.count());
    state.counters["message_bytes"] = double(bytes.size());
}
BENCHMARK(PerformanceFileRead)->Unit(benchmark::kMicrosecond);
} // namespace

BENCHMARK_MAIN();
