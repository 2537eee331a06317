// The PCM oscillator's control-rate phase increments over the engine's 24 voice vectors
// (PcmOsc::ProcessPhaseInc, fixed-point tables; once with every lane's pitch changed, once on
// a steady tick) against std::exp2 of each lane's pitch on every tick; and
// streaming buffer hand-out and release (StreamingManager, atomic state words) against a free
// list of buffer indices behind a std::mutex. Counts heap allocations per pass (both engine
// paths must make none).

#include "MeasureAllocations.h"
#include "SubRate/Components/PcmOsc/PcmOsc.h"
#include "SubRate/Streaming/StreamingManager.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace
{
struct Lanes
{
    Calliven::PcmOscSubRateParams sub;
    Calliven::PcmOscAudioRateParams audio;
};

/** Two alternating pitch sets, so every pass converts every lane. */
float PitchOf(int vector, int lane, int pass)
{
    return 36.0f + float((vector * 4 + lane) % 60) + (pass & 1) * 0.37f;
}

/** Passes over 24 voice vectors; with changePitch every lane's pitch moves between two values,
    otherwise the pitches stay (the usual tick: every lane keeps its increment). */
void RunPhaseIncPasses(benchmark::State& state, bool changePitch)
{
    Calliven::PcmOsc osc;
    std::array<Lanes, kNumVoiceVectors> vectors;
    const int notes[4] = {60, 60, 60, 60};
    for (int v = 0; v < kNumVoiceVectors; ++v)
    {
        for (int lane = 0; lane < 4; ++lane)
            vectors[v].sub.mLanePitchOffset[lane] = (lane - 2) * 65536 / 3;
        vectors[v].sub.mPitch = Calliven::FloatVectorBase(PitchOf(v, 0, 0), PitchOf(v, 1, 0), PitchOf(v, 2, 0),
                                                          PitchOf(v, 3, 0));
        osc.ProcessPhaseInc(notes, vectors[v].sub, vectors[v].audio, true);
    }
    std::array<std::int32_t, kNumVoices> out{};
    int pass = 0;
    MeasureAllocations(state, out, [&](std::int32_t* result) {
        ++pass;
        for (int v = 0; v < kNumVoiceVectors; ++v)
        {
            Lanes& lanes = vectors[v];
            if (changePitch)
                lanes.sub.mPitch = Calliven::FloatVectorBase(PitchOf(v, 0, pass), PitchOf(v, 1, pass),
                                                             PitchOf(v, 2, pass), PitchOf(v, 3, pass));
            osc.ProcessPhaseInc(notes, lanes.sub, lanes.audio, false);
            for (int lane = 0; lane < 4; ++lane)
                result[v * 4 + lane] = lanes.audio.mPhaseIncrement[lane];
        }
    });
    state.SetItemsProcessed(state.iterations() * kNumVoices);
}

void ProcessPhaseIncPass(benchmark::State& state)
{
    RunPhaseIncPasses(state, true);
}
BENCHMARK(ProcessPhaseIncPass);

void ProcessPhaseIncSteadyPass(benchmark::State& state)
{
    RunPhaseIncPasses(state, false);
}
BENCHMARK(ProcessPhaseIncSteadyPass);

void Exp2PhaseIncPass(benchmark::State& state)
{
    std::array<Lanes, kNumVoiceVectors> vectors;
    for (int v = 0; v < kNumVoiceVectors; ++v)
        for (int lane = 0; lane < 4; ++lane)
            vectors[v].sub.mLanePitchOffset[lane] = (lane - 2) * 65536 / 3;
    std::array<std::int32_t, kNumVoices> out{};
    int pass = 0;
    MeasureAllocations(state, out, [&](std::int32_t* result) {
        ++pass;
        for (int v = 0; v < kNumVoiceVectors; ++v)
            for (int lane = 0; lane < 4; ++lane)
            {
                const double semitones =
                    double(PitchOf(v, lane, pass)) - 69.0 + vectors[v].sub.mLanePitchOffset[lane] / 65536.0;
                result[v * 4 + lane] = static_cast<std::int32_t>(std::exp2(semitones / 12.0) * 67108864.0);
            }
    });
    state.SetItemsProcessed(state.iterations() * kNumVoices);
}
BENCHMARK(Exp2PhaseIncPass);

class TempSource : public Calliven::StreamingDataSource
{
public:
    TempSource()
    {
        char path[] = "/tmp/pcm-bench-XXXXXX";
        mHandle = mkstemp(path);
        unlink(path);
    }
    ~TempSource() { close(mHandle); }
    int GetFileHandle() const override { return mHandle; }
    int GetSampleSizeBytes() const override { return 2; }
    int GetNumChannels() const override { return 2; }
    int GetCompressionType() const override { return 0; }

private:
    int mHandle;
};

constexpr int kNumBuffers = 96;

void StreamingPrepareFreePass(benchmark::State& state)
{
    Calliven::StreamingManager manager(kNumBuffers, 4096);
    TempSource source;
    std::array<Calliven::StreamingBuffer*, kNumBuffers> held{};
    std::array<std::int32_t, 1> out{};
    MeasureAllocations(state, out, [&](std::int32_t* result) {
        for (int i = 0; i < kNumBuffers; ++i)
            held[i] = manager.PrepareBuffer(&source, i, 100000, (i & 1) != 0, 0, false);
        for (int i = kNumBuffers - 1; i >= 0; --i)
            manager.FreeBuffer(held[i]);
        result[0] = manager.GetNumBuffersInUse();
    });
    state.SetItemsProcessed(state.iterations() * kNumBuffers);
}
BENCHMARK(StreamingPrepareFreePass);

/** The straightforward form: the same buffers on a free list behind a mutex, each prepared with
    the same request when it is taken. */
void MutexFreeListPass(benchmark::State& state)
{
    std::vector<std::unique_ptr<Calliven::StreamingBuffer>> buffers;
    for (int i = 0; i < kNumBuffers; ++i)
        buffers.push_back(std::make_unique<Calliven::StreamingBuffer>(4096, i));
    TempSource source;
    std::mutex mutex;
    std::vector<Calliven::StreamingBuffer*> freeList;
    freeList.reserve(kNumBuffers);
    for (int i = kNumBuffers - 1; i >= 0; --i)
        freeList.push_back(buffers[i].get());
    std::array<Calliven::StreamingBuffer*, kNumBuffers> held{};
    std::array<std::int32_t, 1> out{};
    MeasureAllocations(state, out, [&](std::int32_t* result) {
        for (int i = 0; i < kNumBuffers; ++i)
        {
            const std::lock_guard<std::mutex> lock(mutex);
            held[i] = freeList.back();
            freeList.pop_back();
            held[i]->Prepare(&source, i, 100000, (i & 1) != 0, 0, false);
        }
        for (int i = kNumBuffers - 1; i >= 0; --i)
        {
            const std::lock_guard<std::mutex> lock(mutex);
            freeList.push_back(held[i]);
        }
        result[0] = static_cast<std::int32_t>(freeList.size());
    });
    state.SetItemsProcessed(state.iterations() * kNumBuffers);
}
BENCHMARK(MutexFreeListPass);
} // namespace

BENCHMARK_MAIN();
