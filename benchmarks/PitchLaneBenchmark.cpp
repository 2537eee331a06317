// The pitch lane's per-tick path with "Use Shape" and "Use Scale" (the current step's offset
// times a changing shape level, quantised by the scale table, written into the played voice's
// pitch offset) beside a straightforward version of the same tick that finds the nearest scale
// degree by scanning the scale's semitones in floating point. Both read the same steps through
// the same lookups and write the same entry.
#include "PitchLaneSupport.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace
{
using namespace Calliven;
using namespace Calliven::Testing;

constexpr int kSteps = 8;
constexpr int kLevels = 256;

/** The scale's semitones (degrees with no offset) as floats. */
std::vector<float> ScaleSemitones(int scale)
{
    std::vector<float> semitones;
    for (int degree = 0; degree < PitchLaneScales::kNumDegrees; ++degree)
        if (PitchLaneScales::GetOffset(scale, degree) == 0)
            semitones.push_back(static_cast<float>(degree));
    return semitones;
}

/** The straightforward offset: semitones in floating point times the shape level, then, with a
    scale, the nearest of the scale's semitones to the nearest semitone by a scan. */
float ScanToScale(int transpose, int tuneCents, float shape, const std::vector<float>* scale, int baseKey, int note)
{
    float semitones = (static_cast<float>(transpose) + static_cast<float>(tuneCents) / 100.0f) * shape;
    if (scale == nullptr)
        return semitones;
    const float nearest = std::round(semitones);
    const float key = nearest + static_cast<float>(note - baseKey);
    const float degree = key - 12.0f * std::floor(key / 12.0f);
    float best = 0.0f;
    float bestDistance = 1.0e9f;
    for (float candidate : *scale)
        for (float octave : {-12.0f, 0.0f, 12.0f})
        {
            const float distance = std::fabs(candidate + octave - degree);
            if (distance < bestDistance)
            {
                bestDistance = distance;
                best = candidate + octave;
            }
        }
    return semitones + (best - degree);
}

// Each benchmark keeps its bench on the heap, as the fixed-mod lane benchmark does its rig:
// with the rig on the stack, the compiler's -O3 (Release) build of this file treated the first
// parameter change of the rig's constructor as unreachable and the program crashed there.
struct Bench
{
    Bench()
    {
        PitchLane& lane = rig.AddPitchLane({7, -11, 3, 24, -24, 5, 0, -6});
        mLane = &lane;
        TimingRig::Set(lane.GetUseShape(), 1);
        TimingRig::Set(lane.GetUseScale(), 1);
        TimingRig::Set(lane.GetScaleType(), PitchLaneScales::ScaleBlues);
        TimingRig::Set(lane.GetBaseKey(), 5);
        for (int i = 0; i < kSteps; ++i)
            TimingRig::Set(lane.GetStepList().GetStep(i)->GetTune(), 37 * i - 120);
        rig.PlayVoice(1, 64);
        rig.Begin();
        std::mt19937 random(49);
        std::uniform_real_distribution<float> level(0.0f, 1.0f);
        for (float& value : mLevels)
            value = level(random);
        for (int scale = 0; scale < PitchLaneScales::kNumChromaticScaleTypes; ++scale)
            scales[static_cast<std::size_t>(scale)] = ScaleSemitones(scale);
    }

    WaveSequencerSubRateParams* block() { return &rig.wave; }

    /** Moves the lane's position and the shape level on, as the other lanes would. */
    void Move(int i)
    {
        rig.wave.GetPosition(mLane->GetPositionSlot())->mStepIndex = i % kSteps;
        rig.wave.mShapeLevel = mLevels[static_cast<std::size_t>(i % kLevels)];
    }

    PitchRig rig;
    PitchLane* mLane = nullptr;
    std::array<float, kLevels> mLevels{};
    std::array<std::vector<float>, PitchLaneScales::kNumChromaticScaleTypes> scales;
};

void PitchLaneTick(benchmark::State& state)
{
    const auto owned = std::make_unique<Bench>();
    Bench& bench = *owned;
    int i = 0;
    for (auto _ : state)
    {
        bench.Move(i++);
        bench.mLane->ProcessSubRate(&bench.rig.voices, 0, bench.block());
        benchmark::DoNotOptimize(bench.rig.patch.mPitch.mStepGeneratorPitchOffset);
    }
}

void StraightforwardScanningTick(benchmark::State& state)
{
    const auto owned = std::make_unique<Bench>();
    Bench& bench = *owned;
    PitchLane& lane = *bench.mLane;
    PitchRig& rig = bench.rig;
    int i = 0;
    for (auto _ : state)
    {
        bench.Move(i++);
        // The same checks and lookups as the lane's tick.
        WaveSequencerSubRateParams* block = &rig.wave;
        const ModulationSourceData* data = &rig.voices;
        if (lane.UsesShape() && block->IsWaveSequencerBlock())
        {
            const Voice* voice = block->GetCurrentVoice();
            const int mapped = lane.GetCurrentMappedStepLookupOnly(data, 0, block);
            const PitchStep* step = mapped >= 0 ? lane.GetStepList().GetStep(mapped) : nullptr;
            ProgramPatchBase* patch = voice != nullptr ? voice->GetProgramPatch() : nullptr;
            VoicePitchModSubRateParams* pitch =
                patch != nullptr ? patch->AccessVoicePitchModSubRateParams(voice) : nullptr;
            if (step != nullptr && pitch != nullptr && voice->GetInitialState() != nullptr &&
                rig.generator.FindConstLaneForReading(LaneTypeSample) == nullptr)
            {
                const float semitones = ScanToScale(
                    step->GetTransposeForVoice(data, 0), step->GetTuneForVoice(data, 0), block->mShapeLevel,
                    lane.UsesScale() ? &bench.scales[static_cast<std::size_t>(lane.GetScaleType().GetRawValue())]
                                     : nullptr,
                    lane.GetBaseKey().GetRawValue(), voice->GetInitialState()->mNoteOn.GetNoteNumber());
                pitch->mStepGeneratorPitchOffset.SetLane(voice->GetLane(), semitones);
            }
        }
        benchmark::DoNotOptimize(rig.patch.mPitch.mStepGeneratorPitchOffset);
    }
}

/** The offset arithmetic alone over 4096 prepared inputs: the lane's table lookup... */
struct Inputs
{
    Inputs()
    {
        std::mt19937 random(4904);
        std::uniform_int_distribution<int> transpose(-24, 24), tune(-1200, 1200), key(0, 11), note(0, 127),
            scale(0, PitchLaneScales::kNumChromaticScaleTypes - 1);
        std::uniform_real_distribution<float> level(0.0f, 1.0f);
        for (std::size_t i = 0; i < kCount; ++i)
            entries[i] = {transpose(random), tune(random), level(random), scale(random), key(random), note(random)};
        for (int s = 0; s < PitchLaneScales::kNumChromaticScaleTypes; ++s)
            scales[static_cast<std::size_t>(s)] = ScaleSemitones(s);
    }
    static constexpr std::size_t kCount = 4096;
    struct Entry
    {
        int transpose, tune;
        float shape;
        int scale, baseKey, note;
    };
    std::array<Entry, kCount> entries{};
    std::array<std::vector<float>, PitchLaneScales::kNumChromaticScaleTypes> scales;
};

void OffsetByTable(benchmark::State& state)
{
    const Inputs inputs;
    for (auto _ : state)
    {
        float sum = 0.0f;
        for (const Inputs::Entry& e : inputs.entries)
            sum += PitchLane::CalculatePitchOffset(e.transpose, e.tune, true, e.shape, true, e.scale, e.baseKey, e.note);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(Inputs::kCount));
}

/** ...and the straightforward scan. */
void OffsetByScan(benchmark::State& state)
{
    const Inputs inputs;
    for (auto _ : state)
    {
        float sum = 0.0f;
        for (const Inputs::Entry& e : inputs.entries)
            sum += ScanToScale(e.transpose, e.tune, e.shape, &inputs.scales[static_cast<std::size_t>(e.scale)],
                               e.baseKey, e.note);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(Inputs::kCount));
}
} // namespace

BENCHMARK(PitchLaneTick);
BENCHMARK(StraightforwardScanningTick);
BENCHMARK(OffsetByTable);
BENCHMARK(OffsetByScan);

BENCHMARK_MAIN();
