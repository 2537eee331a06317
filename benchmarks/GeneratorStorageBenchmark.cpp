// Storing and recalling a whole step generator (64 timing steps, six value lanes of 64 steps:
// gate, pitch, sample, shape, step sequence and fixed-mod pitch) beside protobuf's own
// SerializeToString and ParseFromArray of the same message, in one run. Both go the way every
// stored object is written and read: store is the object to bytes (Store into a message on the
// local write arena, then SerializeToString), recall is bytes to the object (ParseFromArray
// into a message on the local read arena, then Recall); protobuf's parse alone uses the same
// arena. Two generators' bytes alternate so that every recall changes values.
#include "TimingLaneSupport.h"

#include "Storage/TypedStorableObjectBase.h"
#include "SubRate/Components/RhythmicStepGenerator/FixedModPitchLanes.h"
#include "SubRate/Components/RhythmicStepGenerator/NV3Lane.h"
#include "SubRate/Components/RhythmicStepGenerator/PitchLane.h"
#include "SubRate/Components/RhythmicStepGenerator/PulseWidthLane.h"
#include "SubRate/Components/RhythmicStepGenerator/ShapeLane.h"
#include "SubRate/Components/RhythmicStepGenerator/StepSeqLane.h"

#include <benchmark/benchmark.h>

#include <string>

namespace
{
using namespace Calliven;
using namespace Calliven::Testing;
using Message = VellProtocolMessage::RhythmicStepGenerator;

constexpr int kSteps = 64;

class BenchGenerator : public RhythmicStepGenerator
{
  public:
    explicit BenchGenerator(ServerObject* owner)
        : RhythmicStepGenerator("Generator", owner, 1, false, true, false)
    {
        RhythmicStepGeneratorLaneList::Limits limits{};
        limits.fill(1);
        limits[LaneTypeOff] = 0;
        GetLaneList().SetAllowedLanes(limits);
    }
    std::string GetModulatorTypeName() const override { return "Generator"; }
    int GetDatabaseType() const override { return 0; }
    int GetRSGType() const override { return 2; }
};

void Set(Object& parameter, int value)
{
    parameter.SetValue(ParameterValue(value), Object::InternalImmediate);
}

template <typename L> L& LaneOf(BenchGenerator& generator, int type)
{
    return *dynamic_cast<L*>(generator.FindLane(type));
}

/** The generator of the benchmark; variant shifts every step's values. */
void Fill(BenchGenerator& generator, int variant)
{
    TimingStepList& timing = generator.GetTimingLane().GetStepList();
    timing.SetNumChildObjects(kSteps);
    for (const int type : {LaneTypeGate, LaneTypePitch, LaneTypeSample, LaneTypeShape, LaneTypeStepSequencer,
                           LaneTypeFixedModPitch})
    {
        generator.AddLane(static_cast<RhythmicStepGeneratorLaneType>(type));
        static_cast<DynamicSizeObjectGroupBase*>(generator.FindLane(type)->GetStepListGroup())
            ->SetNumChildObjects(kSteps);
    }
    for (int i = 0; i < kSteps; ++i)
    {
        const int v = i + variant;
        Set(timing.GetStep(i)->GetDurationTime(), 100 + v % 50);
        Set(LaneOf<PulseWidthLane>(generator, LaneTypeGate).GetStepList().GetStep(i)->GetStepValue(),
            v % 101);
        PitchStep& pitch = *LaneOf<PitchLane>(generator, LaneTypePitch).GetStepList().GetStep(i);
        Set(pitch.GetTranspose(), v % 49 - 24);
        Set(pitch.GetTune(), v * 7 % 200 - 100);
        NV3Step& sample = *LaneOf<NV3Lane>(generator, LaneTypeSample).GetStepList().GetStep(i);
        Set(sample.GetOctave(), v % 5 - 2);
        Set(sample.GetTune(), v % 99);
        Set(LaneOf<ShapeLane>(generator, LaneTypeShape).GetStepList().GetStep(i)->GetShape(), v % 50);
        Set(LaneOf<StepSeqLane>(generator, LaneTypeStepSequencer).GetStepList().GetStep(i)->GetStepValue(),
            v % 200 - 100);
        Set(LaneOf<FixedModPitchLane>(generator, LaneTypeFixedModPitch)
                .GetStepList()
                .GetStep(i)
                ->GetTranspose(),
            v % 25 - 12);
    }
}

struct StorageRig
{
    StorageRig()
    {
        root.AddChildObject(&generator);
        root.AddChildObject(&other);
        Fill(generator, 0);
        Fill(other, 1);
        generator.Store(messages[0]);
        other.Store(messages[1]);
        bytes[0] = messages[0].SerializeAsString();
        bytes[1] = messages[1].SerializeAsString();
    }
    ~StorageRig() { root.RemoveChildObject(0, root.GetNumChildObjects(), false); }

    Context context;
    TestContextRoot root{context, "Root"};
    BenchGenerator generator{&root};
    BenchGenerator other{&root};
    Message messages[2];
    std::string bytes[2];
};

void StoreGenerator(benchmark::State& state)
{
    StorageRig rig;
    std::string out;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(StorageDetail::StoreForWrite<Message>(
            [&](Message& message) {
                rig.generator.Store(message);
                return static_cast<const google::protobuf::UnknownFieldSet*>(nullptr);
            },
            [&](const Message& message, const google::protobuf::UnknownFieldSet* after) {
                return StorageDetail::SerializeWithUnknownFieldsAfter(message, after, out);
            }));
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(StoreGenerator);

void SerializeToStringOnly(benchmark::State& state)
{
    StorageRig rig;
    std::string out;
    for (auto _ : state)
    {
        rig.messages[0].SerializeToString(&out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(SerializeToStringOnly);

/** Parses the two generators' bytes in turn on the local read arena and hands each message to
    use; returns the variant parsed last. */
template <typename Use> int ParseInTurn(benchmark::State& state, const StorageRig& rig, Use&& use)
{
    int variant = 0;
    for (auto _ : state)
    {
        const std::string& bytes = rig.bytes[variant];
        benchmark::DoNotOptimize(StorageDetail::ParseForRecall<Message>(
            [&](Message& message)
            { return message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())); },
            use));
        variant ^= 1;
    }
    return variant ^ 1;
}

void RecallGenerator(benchmark::State& state)
{
    StorageRig rig;
    const int last = ParseInTurn(state, rig, [&](const Message& message)
                                 {
                                     rig.generator.Recall(message);
                                     return true;
                                 });
    // The last recall must have given that generator back whole.
    Message check;
    rig.generator.Store(check);
    if (check.SerializeAsString() != rig.bytes[last])
        state.SkipWithError("the recall did not give the stored generator back");
}
BENCHMARK(RecallGenerator);

void ParseFromArrayOnly(benchmark::State& state)
{
    StorageRig rig;
    ParseInTurn(state, rig, [](const Message& message)
                {
                    benchmark::DoNotOptimize(&message);
                    return true;
                });
}
BENCHMARK(ParseFromArrayOnly);
} // namespace

BENCHMARK_MAIN();
