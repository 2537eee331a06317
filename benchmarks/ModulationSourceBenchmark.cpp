// GetValueVector of three built-in modulation sources (a controller, the aftertouch and
// Exp.Velocity) over 24 voice vectors (the engine's 96 voices), against a straightforward
// scalar loop over the 96 voices that gives the same values. Reports the time of one pass,
// its share of a 1.333 ms sub-rate tick (750 ticks per second), the heap allocations made in
// the timed loop (the program counts operator new) and the lanes that differ.
#include "Engine/Context.h"
#include "MIDI/ControlChangeDescriptorTable.h"
#include "MeasureAllocations.h"
#include "ModulationTestSupport.h"
#include "SubRate/Modulation/ChannelModulationSources.h"
#include "SubRate/Modulation/ModulationScaling.h"

#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <vector>

namespace
{
using namespace Calliven;
using namespace Calliven::Testing;

// RunScalar reads this controller directly and kIds derives its source id from it, so both sides
// follow a change here.
constexpr int kController = 74;

// The values double as indices into kIds and as the benchmark arguments, so they must stay in step
// with the order of that array.
enum Which
{
    Controller = 0,
    Aftertouch = 1,
    ExpVelocity = 2,
};
// Indexed by Which. The first entry follows kController: 6 + 74 - 1 = 79.
constexpr ModulationSourceId kIds[] = {6 + kController - 1, 247, 257};

// Input shared by both loops. All vectors point at the same context and channel, so controller and
// channel aftertouch are equal for every voice, while velocity and poly aftertouch vary by lane.
struct Engine
{
    Engine()
    {
        // Setting 3 selects the sum of channel and poly aftertouch in RunScalar, so both inputs
        // affect the result.
        context.SetAftertouchSource(3);
        channel.SetControllerValue(kController, 90);
        channel.SetChannelAftertouch(100.0);
        for (int i = 0; i < kNumVoiceVectors; ++i)
        {
            vectors.push_back(std::make_unique<TestVoiceVector>(&context, &channel));
            for (int lane = 0; lane < 4; ++lane)
            {
                const int voice = 4 * i + lane;
                // The range is -5 to 134: voice 0 gets -5 and voice 15 gets 555 % 140 - 5 = 130,
                // so both ends of the clamp are exercised.
                vectors.back()->mVelocities[lane] = (voice * 37) % 140 - 5; // a few outside 0..128
                // 53 and 128 share no factor, so the 96 voices get 96 different values within
                // 0..127; voice 3 gets 159 % 128 = 31.
                vectors.back()->mPolyAftertouch[lane] = float((voice * 53) % 128);
            }
        }
    }

    // Declared before the channel and the vectors, which keep its address, so it is built first
    // and destroyed last.
    Context context;
    ChannelValues channel{&context};
    std::vector<std::unique_ptr<TestVoiceVector>> vectors;
};

Engine& GetEngine()
{
    static Engine engine;
    return engine;
}

// Needs room for kNumVoices floats in out. Vector i fills four of them from 4 * i, so vector 5
// writes out[20] to out[23].
void RunSources(const Engine& engine, const ModulationSource* source, float* out)
{
    for (int i = 0; i < kNumVoiceVectors; ++i)
        source->GetValueVector(engine.vectors[i].get(), 0).Store(out + 4 * i);
}

// What a plain per-voice loop over the same data computes.
void RunScalar(const Engine& engine, Which which, float* out)
{
    for (int voice = 0; voice < kNumVoices; ++voice)
    {
        // Undoes the numbering used when filling the vectors: voice 22 is lane 2 of vector 5.
        const TestVoiceVector& vector = *engine.vectors[voice / 4];
        const int lane = voice % 4;
        const ChannelValues& channel = *vector.mChannel;
        switch (which)
        {
        case Controller:
            // A controller that has not been received yields its descriptor's default, stored
            // without scaling.
            out[voice] = channel.HasReceivedController(kController)
                             ? ModulationScaling::GetUnipolar(float(channel.GetControllerValue(kController)))
                             : ControlChangeDescriptorTable::GetInstance()
                                   ->GetDescriptor(kController)
                                   .mUnipolarDefault;
            break;
        case Aftertouch:
        {
            const float channelValue = ModulationScaling::GetUnipolar(float(channel.GetChannelAftertouch()));
            const float polyValue = ModulationScaling::GetUnipolar(vector.mPolyAftertouch[lane]);
            switch (engine.context.GetAftertouchSource())
            {
            case 0:
                out[voice] = 0.0f;
                break;
            case 2:
                out[voice] = polyValue;
                break;
            case 3:
                // The two values are scaled separately and their sum is not clamped.
                out[voice] = channelValue + polyValue;
                break;
            // Takes 1 and any setting not listed above.
            default:
                out[voice] = channelValue;
                break;
            }
            break;
        }
        case ExpVelocity:
        {
            const int velocity = vector.mVelocities[lane];
            // Velocity is clamped to 0..128 before the lookup, so -5 reads entry 0 and 130 reads
            // entry 128.
            out[voice] = ModulationSourceExpVelocity::VelocityExpTable[velocity < 0     ? 0
                                                                       : velocity > 128 ? 128
                                                                                        : velocity];
            break;
        }
        }
    }
}

template <typename Pass> void Measure(benchmark::State& state, Pass pass)
{
    // Each vector stores 16 bytes, so aligning the array to 16 aligns every group of four lanes.
    alignas(16) std::array<float, kNumVoices> out{};
    MeasureAllocations(state, out, pass);
}

// Runs both loops once more into fresh arrays after the timed loop, so the comparison adds nothing
// to the measured time and either benchmark reports the same check.
void SetCommonCounters(benchmark::State& state, Which which)
{
    const Engine& engine = GetEngine();
    const ModulationSource* source =
        ChannelModulationSources::GetInstance()->GetModulationSource(kIds[which]);
    alignas(16) std::array<float, kNumVoices> vectorOut{}, scalarOut{};
    RunSources(engine, source, vectorOut.data());
    RunScalar(engine, which, scalarOut.data());
    state.counters["mismatched_lanes"] = CountDifferences(vectorOut, scalarOut);
}

void SourceGetValueVector(benchmark::State& state)
{
    const Which which = Which(state.range(0));
    const Engine& engine = GetEngine();
    // Looked up once outside the pass, so the timing covers the value calls and not the search for
    // the source.
    const ModulationSource* source =
        ChannelModulationSources::GetInstance()->GetModulationSource(kIds[which]);
    Measure(state, [&](float* out) { RunSources(engine, source, out); });
    SetCommonCounters(state, which);
}

void ScalarLoop(benchmark::State& state)
{
    const Which which = Which(state.range(0));
    const Engine& engine = GetEngine();
    Measure(state, [&](float* out) { RunScalar(engine, which, out); });
    SetCommonCounters(state, which);
}

// Both benchmarks take the same three arguments, so each vector row has a scalar row to compare
// with.
BENCHMARK(SourceGetValueVector)->Arg(Controller)->Arg(Aftertouch)->Arg(ExpVelocity);
BENCHMARK(ScalarLoop)->Arg(Controller)->Arg(Aftertouch)->Arg(ExpVelocity);
} // namespace

int main(int argc, char** argv)
{
    GetEngine(); // the sources, the table and the voice data exist before anything is timed
    ChannelModulationSources::GetInstance();
    benchmark::Initialize(&argc, argv);
    // Must precede the run, because the context is printed at the head of the report.
    benchmark::AddCustomContext("tick_ns", std::to_string(kTickNanoseconds));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
