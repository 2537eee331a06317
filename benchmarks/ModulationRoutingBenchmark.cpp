// GetValueWithModulationsInteger of one parameter with 0, 1, 8 and 31 routings over 24 voice
// vectors (the engine's 96 voices), against a plain loop that sums intensity x source value
// from arrays for each voice. Reports the time of one pass, its share of a 1.333 ms sub-rate
// tick (750 ticks per second), the heap allocations made in the timed loop (the program
// counts operator new) and the voices whose values differ.
//
// Every routing reads one of eight counting sources, all of one class, so the source's call
// has one target. With a Constant Max source on every third routing the call alternated
// between two targets, and how well the processor foresaw that depended on where the linker
// put the code: the same engine code took 2.9-3.7 us for 31 routings in six builds and
// 6.0-7.6 us in another, while the plain loop, which calls nothing, kept 1.4-2.0 us.
#include "MeasureAllocations.h"
#include "RoutingTestSupport.h"

#include "SubRate/Modulation/Modulation.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

namespace
{
using namespace Calliven;
using namespace Calliven::Testing;

constexpr int kCounts[] = {0, 1, 8, 31};

class Owner : public ServerObject
{
public:
    Owner() : ServerObject("Owner")
    {
        for (int i = 0; i < 4; ++i)
            RegisterParameter(mParameters[i], "P", &GetLevelDescriptor(), ParameterValue(10 * i - 15), Enabled);
    }
    ~Owner() override { RemoveChildObject(0, GetNumChildObjects(), false); }
    std::array<IntParameter, 4> mParameters{IntParameter("P0"), IntParameter("P1"), IntParameter("P8"),
                                            IntParameter("P31")};
};

/** The same sums from arrays: per routing an intensity and, per voice, a source value. */
struct PlainRoutings
{
    float mBase = 0.0f;
    std::vector<float> mIntensities;
    std::vector<std::array<float, kNumVoices>> mSourceValues;
};

struct Engine
{
    Engine()
    {
        root.AddChildObject(&owner);
        for (int m = 0; m < 8; ++m)
        {
            CountingSource& member = root.AddMember(m);
            member.mValue = FloatVectorBase(0.1f * m, -0.05f * m, 0.3f, -0.2f + 0.07f * m);
        }
        for (int i = 0; i < kNumVoiceVectors; ++i)
            vectors.push_back(std::make_unique<TestVoiceVector>(&context));
        for (int p = 0; p < 4; ++p)
        {
            IntParameter& parameter = owner.mParameters[p];
            PlainRoutings& plain = plainRoutings[p];
            plain.mBase = parameter.GetNormalizedValue();
            for (int r = 0; r < kCounts[p]; ++r)
            {
                parameter.CreateChildObjectsAt(r, 1, Object::InternalImmediate);
                auto* routing = dynamic_cast<Modulation*>(parameter.GetMutableChildObject(r));
                const ModulationSourceId id = kFirstMemberId + 4 * (r % 8) + (r % 4);
                routing->GetSourceSelector().SetValue(ParameterValue(id), Object::InternalImmediate);
                routing->GetIntensity().SetValue(ParameterValue((r * 37) % 121 - 60), Object::InternalImmediate);
                plain.mIntensities.push_back(routing->GetNormalizedIntensity());
                std::array<float, kNumVoices> values{};
                const ModulationSource* source = routing->GetSourceSelector().GetCachedSource();
                for (int v = 0; v < kNumVoiceVectors; ++v)
                    source->GetValueVector(vectors[v].get(), GetModulationSourceOutputIndex(id)).Store(&values[4 * v]);
                plain.mSourceValues.push_back(values);
            }
        }
    }
    ~Engine() { root.RemoveChildObject(0, root.GetNumChildObjects(), false); }

    Context context;
    TestContextRoot root{context, "Root"};
    Owner owner;
    std::vector<std::unique_ptr<TestVoiceVector>> vectors;
    std::array<PlainRoutings, 4> plainRoutings;
};

Engine& GetEngine()
{
    static Engine engine;
    return engine;
}

void RunParameter(const Engine& engine, int which, std::int32_t* out)
{
    const IntParameter& parameter = engine.owner.mParameters[which];
    for (int v = 0; v < kNumVoiceVectors; ++v)
    {
        const IntLanes lanes = parameter.GetValueWithModulationsInteger(engine.vectors[v].get());
        for (int lane = 0; lane < 4; ++lane)
            out[4 * v + lane] = lanes[lane];
    }
}

// What a plain per-voice loop over arrays computes.
void RunPlain(const Engine& engine, int which, std::int32_t* out)
{
    const PlainRoutings& plain = engine.plainRoutings[which];
    const std::size_t n = plain.mIntensities.size();
    for (int voice = 0; voice < kNumVoices; ++voice)
    {
        float sum = 0.0f;
        for (std::size_t r = 0; r < n; ++r)
            sum += plain.mIntensities[r] * plain.mSourceValues[r][voice];
        const float clamped = std::fmin(std::fmax(plain.mBase + sum, -1.0f), 1.0f);
        out[voice] = n == 0 ? engine.owner.mParameters[which].GetRawValue()
                            : static_cast<std::int32_t>(std::floor(clamped * 100.0f + 0.5f));
    }
}

template <typename Pass>
void Measure(benchmark::State& state, Pass pass)
{
    alignas(16) std::array<std::int32_t, kNumVoices> out{};
    MeasureAllocations(state, out, pass);
    std::array<std::int32_t, kNumVoices> ours{}, plain{};
    RunParameter(GetEngine(), int(state.range(0)), ours.data());
    RunPlain(GetEngine(), int(state.range(0)), plain.data());
    state.counters["mismatched_voices"] = CountDifferences(ours, plain);
}

void ParameterWithModulations(benchmark::State& state)
{
    const int which = int(state.range(0));
    Measure(state, [which](std::int32_t* out) { RunParameter(GetEngine(), which, out); });
}

void PlainLoop(benchmark::State& state)
{
    const int which = int(state.range(0));
    Measure(state, [which](std::int32_t* out) { RunPlain(GetEngine(), which, out); });
}

BENCHMARK(ParameterWithModulations)->DenseRange(0, 3);
BENCHMARK(PlainLoop)->DenseRange(0, 3);
} // namespace

int main(int argc, char** argv)
{
    GetEngine(); // the sources, routings and voice data exist before anything is timed
    benchmark::Initialize(&argc, argv);
    benchmark::AddCustomContext("tick_ns", std::to_string(kTickNanoseconds));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
