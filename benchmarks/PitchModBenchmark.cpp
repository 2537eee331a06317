// VoicePitchMod::ProcessSubRate over the engine's 24 voice vectors, without and with its two
// built-in tune modulations (each driven by a source), beside a straightforward scalar loop
// of the same formula over the same inputs (parameter values and the voice data's accessors
// read once per voice vector through the same interfaces, every lane computed with std::min /
// std::max). Both write 96 pitches; the counter
// "allocations" counts operator new during the loop (goal 0), "differing voices" the pitches
// that differ from the scalar loop's by more than 1e-4 semitone.
#include "MeasureAllocations.h"
#include "SoundComponentTestSupport.h"

#include "Bank/VoiceVariationSettings.h"
#include "Engine/SystemPreferences.h"
#include "SubRate/Components/PitchMod/PitchModBase.h"
#include "SubRate/Components/PitchMod/SystemMasterTune.h"
#include "SubRate/Modulation/ChannelValues.h"
#include "SubRate/Modulation/Modulation.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

namespace
{
using namespace Calliven;
using namespace Calliven::Testing;

/** An engine with a voice pitch modulator and 24 voice vectors of varied state. */
struct PitchBenchmarkEngine
{
    // Builds the inputs both loops share. builtIns decides whether the two modulations get sources
    // and are handed to the pitch modulator; the other values are set either way, so the two
    // variants differ only in the modulations and what depends on them.
    explicit PitchBenchmarkEngine(bool builtIns)
    {
        pitch.GetOctave().SetValue(ParameterValue(1), Object::InternalImmediate);
        pitch.GetTranspose().SetValue(ParameterValue(-3), Object::InternalImmediate);
        pitch.GetTune().SetValue(ParameterValue(37), Object::InternalImmediate);
        pitch.GetPitchBendRangeUp().SetValue(ParameterValue(12), Object::InternalImmediate);
        pitch.GetPitchBendRangeDown().SetValue(ParameterValue(-2), Object::InternalImmediate);
        channel.SetPitchBend(0.3);
        context.GetSystemPreferences().GetMasterTuneParameter().SetValue(ParameterValue(10), Object::InternalImmediate);
        CountingSource& lfo = root.AddMember(0);
        lfo.mValue = FloatVectorBase(0.5f, -0.25f, 1.0f, 0.0f);
        CountingSource& eg = root.AddMember(1);
        eg.mValue = FloatVectorBase(0.75f);
        if (builtIns)
        {
            // PitchScalarLoop pairs first with mMembers[0] and second with mMembers[1], so these
            // two ids have to select those same sources for the results to agree.
            first.GetSourceSelector().SetValue(ParameterValue(kFirstMemberId), Object::InternalImmediate);
            first.GetIntensity().SetValue(ParameterValue(1200), Object::InternalImmediate);
            second.GetSourceSelector().SetValue(ParameterValue(kFirstMemberId + 4), Object::InternalImmediate);
            second.GetIntensity().SetValue(ParameterValue(-300), Object::InternalImmediate);
            pitch.SetBuiltInModulations(&first, &second);
        }
        // The fixed seed gives each engine the same inputs. C++ leaves open in which order the
        // four calls within one constructor fill the lanes, but both loops read the stored
        // vectors, so their comparison does not depend on it.
        std::mt19937 random(33);
        std::uniform_real_distribution<float> note(-24.0f, 24.0f);
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
        for (int v = 0; v < kNumVoiceVectors; ++v)
        {
            auto& p = params[v];
            p.mBasePitch = FloatVectorBase(note(random), note(random), note(random), note(random));
            p.mPitchOffset = FloatVectorBase(0.0f);
            p.mSecondInput = FloatVectorBase(0.0f);
            p.mStepGeneratorPitchOffset = FloatVectorBase(0.5f);
            p.mVoiceVariation = FloatVectorBase(unit(random), unit(random), unit(random), unit(random));
        }
        // voices holds pointers into this same object, so an engine has to stay where it was
        // constructed; a copy would still point to the members of the first one.
        voices.mSettings = &settings;
        voices.mModifiers = &modifiers;
        for (int lane = 0; lane < 4; ++lane)
            voices.mTables[lane] = {table, 11};
    }

    // Members are constructed in this order, and later ones use earlier ones: root needs context,
    // attached needs root and pitch, and both modulations take the tune parameter and root.
    Context context;
    TestContextRoot root{context, "Root"};
    VoicePitchMod pitch{"Pitch"};
    ScopedChild attached{root, pitch};
    ModulationBase first{"Tune LFO", &pitch.GetTune(), &root, -1};
    ModulationBase second{"Tune EG", &pitch.GetTune(), &root, -1};
    ChannelValues channel{&context};
    VoiceVariationSettings settings;
    VoiceModifiers modifiers{60, 0.4f};
    std::int16_t table[11] = {0, 800, -400, 1200, 300, -900, 100, 0, 700, -200, 50};
    PitchTestVoiceVector voices{&context, &channel};
    std::array<VoicePitchModSubRateParams, kNumVoiceVectors> params{};
};

// out needs room for four floats per voice vector: vector v fills out[4 * v] to out[4 * v + 3],
// the layout PitchScalarLoop uses too.
void PitchProcessSubRate(PitchBenchmarkEngine& engine, float* out)
{
    const BoolVectorBase all(true);
    for (int v = 0; v < kNumVoiceVectors; ++v)
    {
        engine.pitch.ProcessSubRate(&engine.voices, &engine.params[v], all);
        engine.params[v].mPitch.Store(out + 4 * v);
    }
}

/** The same formula, lane by lane, over the same inputs read the same way (parameter values
    and the voice data's accessors once per voice vector, each voice's table per lane). */
void PitchScalarLoop(PitchBenchmarkEngine& engine, float* out)
{
    VoicePitchMod& pitch = engine.pitch;
    // Engine code knows a voice vector only by its interface: keep the compiler from seeing
    // the stand-in's type (and inlining its accessors), as it cannot inside ProcessSubRate.
    const PitchModVoiceData* voices = &engine.voices;
    benchmark::DoNotOptimize(voices);
    for (int v = 0; v < kNumVoiceVectors; ++v)
    {
        const PitchModVoiceData& data = *voices;
        const VoicePitchModSubRateParams& p = engine.params[v];
        const VoiceVariationSettings* settings = data.GetVoiceVariationSettings();
        // k scales how far a voice's own variation moves f away from 1. A normalized value of 0.5
        // and a master of 100 give 0.01, so a variation of -1 makes f 0.99. Without settings k is
        // 0 and f is 1 in all lanes.
        const float k = settings != nullptr ? settings->GetPitch().GetNormalizedValue() *
                                                  float(settings->GetMaster().GetRawValue()) * 0.0002f
                                            : 0.0f;
        // Tune counts in hundredths of a semitone: 37, one octave and -3 semitones give 0.37 + 12
        // - 3 = 9.37.
        const float interval = float(pitch.GetTune().GetRawValue()) * 0.01f +
                               float(pitch.GetOctave().GetRawValue() * 12 + pitch.GetTranspose().GetRawValue());
        const float tune = GetSystemMasterTune(data.GetContext()) + data.GetSoundingTrackTune();
        const ChannelValues* channel = data.GetChannelValues();
        const float bend = channel != nullptr ? float(channel->GetPitchBend()) : 0.0f;
        // The downward range is stored as a negative number, -2 here, hence the minus sign. With
        // the bend of 0.3 the upward range of 12 applies, which gives 3.6 semitones before f.
        const float range = bend >= 0.0f ? float(pitch.GetPitchBendRangeUp().GetRawValue())
                                         : -float(pitch.GetPitchBendRangeDown().GetRawValue());
        const VoiceModifiers* modifiers = data.GetVoiceModifiers();
        // The source selection tells the variants apart, since the constructor sets it only with
        // built-in modulations.
        const bool builtIns = engine.first.GetSourceSelector().GetSourceId() != 0;
        float lfo[4] = {}, eg[4] = {};
        if (builtIns)
        {
            engine.root.mMembers[0]->GetValueVector(&data, 0).Store(lfo);
            engine.root.mMembers[1]->GetValueVector(&data, 0).Store(eg);
        }
        const float bound = 7200.0f * 0.01f;
        for (int lane = 0; lane < 4; ++lane)
        {
            const float f = k * p.mVoiceVariation.GetLane(lane) + 1.0f;
            float u = 0.0f;
            const PitchVariationTable t = data.GetVoicePitchVariationTable(lane);
            // x can reach 9, and the interpolation then reads entry 10 as well, so a table needs
            // 11 entries; with a shorter one, or without modifiers, u stays 0.
            if (modifiers != nullptr && t.mEntries != nullptr && t.mNumEntries >= 11)
            {
                const float x = std::min(std::max(9.0f * modifiers->mVariationPosition, 0.0f), 9.0f);
                const int i = int(x);
                // For position 0.4, x is 3.6: the entries 1200 and 300 interpolate to 660, and 60
                // percent of 660 / 16384 is about 0.024.
                u = (t.mEntries[i] + (t.mEntries[i + 1] - t.mEntries[i]) * (x - float(i))) / 16384.0f *
                    float(modifiers->mPitchVariationAmountPercent) / 100.0f;
            }
            float value = p.mBasePitch.GetLane(lane) + p.mPitchOffset.GetLane(lane) + tune + u * f;
            if (builtIns)
            {
                value += lfo[lane] * engine.first.GetNormalizedIntensity() * f * bound;
                value += eg[lane] * engine.second.GetNormalizedIntensity() * f * bound;
                value += f * bend * range;
            }
            // The limits apply before the step generator's offset is added, so the written pitch
            // can pass them by f times that offset. Moving the clamp to the end would change the
            // result near the limits.
            value = std::min(std::max(value + interval, PitchModBase::kMinPitch), pitch.GetMaxPitch());
            out[4 * v + lane] = value + f * p.mStepGeneratorPitchOffset.GetLane(lane);
        }
    }
}

int PitchDifferences(const std::array<float, kNumVoices>& a, const std::array<float, kNumVoices>& b)
{
    int differences = 0;
    for (int i = 0; i < kNumVoices; ++i)
        differences += std::fabs(a[i] - b[i]) > 1e-4f;
    return differences;
}

void VoicePitchModTick(benchmark::State& state)
{
    auto engine = std::make_unique<PitchBenchmarkEngine>(state.range(0) != 0);
    std::array<float, kNumVoices> out{}, reference{};
    PitchScalarLoop(*engine, reference.data());
    MeasureAllocations(state, out, [&](float* pitches) { PitchProcessSubRate(*engine, pitches); });
    state.counters["differing voices"] = PitchDifferences(out, reference);
    // A constant for the reader of the results, not a measurement; the actual ratio comes from
    // comparing this benchmark's time with that of ScalarPitchLoop.
    state.counters["time ratio goal"] = 1.0;
}

void ScalarPitchLoop(benchmark::State& state)
{
    auto engine = std::make_unique<PitchBenchmarkEngine>(state.range(0) != 0);
    std::array<float, kNumVoices> out{};
    MeasureAllocations(state, out, [&](float* pitches) { PitchScalarLoop(*engine, pitches); });
}
} // namespace

// Any argument other than 0 turns the built-in modulations on; 2 is their number.
BENCHMARK(VoicePitchModTick)->Arg(0)->Arg(2);
BENCHMARK(ScalarPitchLoop)->Arg(0)->Arg(2);
BENCHMARK_MAIN();
