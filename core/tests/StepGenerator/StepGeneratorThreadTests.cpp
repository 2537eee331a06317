// A step sequencer recalled over and over (lane counts and types changing) while the started
// sub-rate thread runs its vector tick, and the tick of six lanes without an allocation.
#include "StepGeneratorSupport.h"

#include "../Support/EngineThreadsForEdits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <vector>

using namespace Calliven;
using namespace Calliven::Testing;

namespace
{
using SequencerRig = GeneratorRig<StepSequencer>;

/** Lets every type into the list (two of each) and appends the types, each with steps. */
void AddLanes(StepSequencer& kind, std::initializer_list<int> types, int steps)
{
    // The limits are raised before lanes are added, because the kind's own limits would refuse a
    // second step sequence lane and the types it does not offer. Two of each type are allowed, and
    // Off gets none.
    RhythmicStepGeneratorLaneList::Limits limits{};
    limits.fill(2);
    limits[LaneTypeOff] = 0;
    kind.GetLaneList().SetAllowedLanes(limits);
    for (const int type : types)
    {
        kind.AddLane(static_cast<RhythmicStepGeneratorLaneType>(type));
        RhythmicStepGeneratorLaneList& list = kind.GetLaneList();
        // AddLane appends, so the last slot is the one just made. Its steps are set at once,
        // before another lane takes that place.
        SequencerRig::WalkLane(*list.GetSlot(list.GetNumChildObjects() - 1)->GetLane(), steps);
    }
}

/** The stored form of a step sequencer with these lanes (after its own step-sequence lane). */
VellProtocolMessage::StepSequencer Stored(std::initializer_list<int> types, int steps, bool withoutLanes = false)
{
    SequencerRig rig;
    rig.TimeSteps(3, 7);
    AddLanes(rig.kind, types, steps);
    VellProtocolMessage::StepSequencer message;
    rig.kind.Store(message);
    // The lanes are cleared from the finished message, which leaves a generator with its timing
    // lane but no value lanes. An empty message, used below, lacks the generator altogether.
    if (withoutLanes)
        message.mutable_rhythmic_step_generator()->clear_value_lanes();
    return message;
}

TEST(StepGeneratorThreads, RecallsChangingLanesWhileTheSubrateThreadTicksTheGenerator)
{
    // Neighbouring messages differ sharply in size, from none to six value lanes and from one step
    // to 64, so successive recalls keep growing and shrinking the lists the tick walks.
    std::vector<VellProtocolMessage::StepSequencer> messages;
    messages.push_back(Stored({LaneTypeGate, LaneTypeShape}, 4));
    messages.push_back(Stored({}, 0, true));
    messages.push_back(Stored({LaneTypeShape, LaneTypeVectorEG, LaneTypeGate, LaneTypeVolume, LaneTypeStepSequencer}, 64));
    messages.push_back(Stored({LaneTypeGate}, 1));
    messages.push_back(VellProtocolMessage::StepSequencer());

    SequencerRig rig;
    rig.TimeSteps(2, 3);
    AddLanes(rig.kind, {LaneTypeGate}, 2);
    rig.block.mActiveLanes.SetLane(0, true);
    std::atomic<int> ticks{0};
    rig.context.SetSubrateTickHandler(
        [&]
        {
            // Relaxed order is enough because the number is only a count and guards no other data.
            // The handler alone uses it to space out the triggers, the first of which comes on
            // tick 0.
            const int tick = ticks.fetch_add(1, std::memory_order_relaxed);
            if (tick % 97 == 0)
                rig.kind.Trigger(&rig.voices, rig.block, 0);
            rig.Tick();
        });
    rig.root.mPauseForEdits = true;
    StartThreadsForEdits(rig.context);
    // The limit is 120 seconds times the factor, but never above 240, so a factor of 3 still gives
    // 240. Running out of time ends the loop early, and the recall count checked afterwards then
    // fails instead of the test hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::min(120 * PELVANA_TEST_TIME_FACTOR, 240));
    int recalls = 0;
    for (; recalls < 250 && std::chrono::steady_clock::now() < deadline; ++recalls)
    {
        rig.kind.Recall(messages[static_cast<std::size_t>(recalls) % messages.size()]);
        if (recalls % 25 == 24 && rig.kind.GetLaneList().GetNumChildObjects() > 1)
            rig.kind.GetLaneList().DeleteChildObjects(0, 1, Object::InternalImmediate);
    }
    StopThreadsForEdits(rig.context);
    rig.context.SetSubrateTickHandler(nullptr);
    rig.root.mPauseForEdits = false;

    EXPECT_EQ(recalls, 250);
    EXPECT_GT(ticks.load(), 0);
    // Each pause must have been matched by its end. A count left above zero would keep the
    // generator from ticking.
    EXPECT_EQ(rig.kind.GetSubratePauseCount(), 0);
    // The last recall was the fifth message: no value lanes.
    EXPECT_EQ(rig.kind.GetLaneList().GetNumChildObjects(), 0);
    // Position slots stay distinct after slots were taken from the front.
    rig.kind.Recall(messages[2]);
    unsigned used = 0;
    for (int i = 0; i < rig.kind.GetLaneList().GetNumChildObjects(); ++i)
        used |= 1u << rig.kind.GetLaneList().GetSlot(i)->GetIndex();
    // Six lanes must fill the six lowest bits. Combining the bits hides a repeat, but a repeat
    // would leave one of the six clear and the value would differ.
    EXPECT_EQ(used, 0x3fu);
}

TEST(StepGeneratorThreads, EnvelopeRecallsWithChangingLoopsAndLanesWhileTheSubrateThreadTicksAndReleases)
{
    // The envelope's own settings are recalled after its lanes and move both loop controls;
    // the sub-rate thread meanwhile triggers, ticks and sends note-offs.
    using VectorRig = GeneratorRig<ClassicVectorEG>;
    std::vector<VellProtocolMessage::ClassicVectorEG> messages;
    // The variants use loop types 1 to 4 with repeat counts 0, 40, 80 and 120. The odd ones add a
    // gate and a shape lane, so lanes and loop settings change together from one recall to the
    // next.
    for (int variant = 0; variant < 4; ++variant)
    {
        VectorRig source;
        VectorRig::Set(source.kind.GetLoopType(), variant + 1);
        VectorRig::Set(source.kind.GetLoopRepeatCount(), variant * 40);
        if (variant % 2 == 1)
        {
            source.kind.AddLane(LaneTypeGate);
            source.kind.AddLane(LaneTypeShape);
        }
        // Only the last variant loses its vector lane, so its loop settings find just the timing
        // lane to go to.
        if (variant == 3)
            source.kind.GetLaneList().GetSlot(0)->GetTypeParameter().SetValue(ParameterValue(int(LaneTypeOff)),
                                                                            Object::InternalImmediate);
        messages.emplace_back();
        source.kind.Store(messages.back());
    }

    VectorRig rig;
    rig.block.mActiveLanes.SetLane(0, true);
    // A minimal voice that hands back the rig's own voice data, so the note-off works with the
    // same clock as the trigger and the tick.
    class Voice : public ModulatorVoice
    {
      public:
        explicit Voice(const ModulationSourceData* data) : mData(data) {}
        int GetVoiceIndex() const override { return 0; }
        const ModulationSourceData* GetSoundingVoiceVectorData() const override { return mData; }
        const ModulationSourceData* mData;
    } voice(&rig.voices);
    std::atomic<int> ticks{0};
    rig.context.SetSubrateTickHandler(
        [&]
        {
            // Each cycle has 89 ticks: a trigger at 0 and a note-off at 40, leaving 49 ticks in
            // which recalls can meet a released envelope.
            const int tick = ticks.fetch_add(1, std::memory_order_relaxed);
            if (tick % 89 == 0)
                rig.kind.Trigger(&rig.voices, rig.block, 0);
            else if (tick % 89 == 40)
                rig.kind.ProcessNoteOff(voice, rig.block);
            rig.Tick();
        });
    rig.root.mPauseForEdits = true;
    StartThreadsForEdits(rig.context);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::min(120 * PELVANA_TEST_TIME_FACTOR, 240));
    int recalls = 0;
    for (; recalls < 400 && std::chrono::steady_clock::now() < deadline; ++recalls)
        rig.kind.Recall(messages[static_cast<std::size_t>(recalls) % messages.size()]);
    StopThreadsForEdits(rig.context);
    rig.context.SetSubrateTickHandler(nullptr);
    rig.root.mPauseForEdits = false;

    EXPECT_EQ(recalls, 400);
    EXPECT_GT(ticks.load(), 0);
    EXPECT_EQ(rig.kind.GetSubratePauseCount(), 0);
    // The last message: loop type 4, gate and shape lanes, the vector slot switched off.
    EXPECT_EQ(rig.kind.GetLoopType().GetRawValue(), 4);
    // A slot that is switched off stays in the list, so the count is three although only two of
    // the slots have a lane.
    EXPECT_EQ(rig.kind.GetLaneList().GetNumChildObjects(), 3);
    EXPECT_EQ(rig.kind.GetTimingLane().GetSequenceControl().GetLoopStartStep().GetRawValue(), 1);
}

TEST(StepGeneratorThreads, ATriggerOrNoteOffDuringAPauseWaitsForTheNextVectorTick)
{
    GeneratorRig<ClassicVectorEG> rig;
    GeneratorRig<ClassicVectorEG>::Set(rig.kind.GetTimingLane().GetXFadeType(), TimingStepLane::CrossfadeOff);
    // All points last 100 ticks and crossfading is off, so the one step change expected below
    // falls on a tick that can be worked out.
    for (int i = 0; i < ClassicVectorEG::kNumPoints; ++i)
        GeneratorRig<ClassicVectorEG>::Set(rig.kind.GetTimingLane().GetStepList().GetStep(i)->GetDurationTime(), 100);
    rig.root.mPauseForEdits = true;
    StartThreadsForEdits(rig.context);
    // The block is the test's own: the sub-rate thread only runs the pause's transactions.
    rig.kind.PauseSubrateWhileRunningTask(
        [&]
        {
            EXPECT_EQ(rig.kind.GetSubratePauseCount(), 1);
            rig.Begin();
            rig.Tick();
            // The tick inside the pause moves the clock but does not act on the trigger, which
            // stays pending in the block.
            EXPECT_FALSE(rig.block.mStarted);
        });
    rig.Tick();
    EXPECT_TRUE(rig.block.mStarted);
    // The paused tick was number 1. The first point's 100 ticks are counted after it, so the
    // change comes at 101 and not at 100, and the next would fall beyond this run.
    EXPECT_EQ(rig.Run(150), "1/1@101");

    class Voice : public ModulatorVoice
    {
      public:
        explicit Voice(const ModulationSourceData* data) : mData(data) {}
        int GetVoiceIndex() const override { return 4; }
        const ModulationSourceData* GetSoundingVoiceVectorData() const override { return mData; }
        const ModulationSourceData* mData;
    } voice(&rig.voices);
    rig.kind.PauseSubrateWhileRunningTask(
        [&]
        {
            rig.kind.ProcessNoteOff(voice, rig.block);
            // The note-off is noted but moves nothing while the pause lasts. The next tick outside
            // it takes both lanes straight from point 1 to the release point.
            EXPECT_EQ(rig.ValueStep(), 1);
        });
    rig.Tick();
    EXPECT_EQ(rig.ValueStep(), ClassicVectorEG::kReleasePoint);
    EXPECT_EQ(rig.TimingStep(), ClassicVectorEG::kReleasePoint);
    StopThreadsForEdits(rig.context);
    rig.root.mPauseForEdits = false;
}

TEST(StepGeneratorThreads, SlotsBuiltAfterARemovalWalkPositionsNoOtherSlotUses)
{
    SequencerRig rig;
    AddLanes(rig.kind, {LaneTypeGate, LaneTypeShape}, 2);
    RhythmicStepGeneratorLaneList& list = rig.kind.GetLaneList();
    // The indexes 0, 1 and 2 lose the middle one. The two new slots then take 1 and 3, the free
    // positions, giving "0213". Numbering by the slot count would have handed out 2 a second time.
    list.DeleteChildObjects(1, 1, Object::InternalImmediate);
    list.CreateChildObjectsAt(-1, 2, Object::InternalImmediate);
    std::string indexes;
    std::set<std::string> defaultNames;
    for (int i = 0; i < list.GetNumChildObjects(); ++i)
    {
        indexes += std::to_string(list.GetSlot(i)->GetIndex());
        defaultNames.insert(list.GetSlot(i)->GetDefaultName());
    }
    EXPECT_EQ(indexes, "0213");
    // The default names count the same index, so no two slots share one either.
    EXPECT_EQ(defaultNames.size(), 4u);
}

TEST(StepGeneratorThreads, TenThousandTicksOfSixLanesAllocateNothing)
{
    SequencerRig rig;
    rig.TimeSteps(3, 5);
    AddLanes(rig.kind, {LaneTypeGate, LaneTypeShape, LaneTypeVectorEG, LaneTypeVolume, LaneTypeStepSequencer}, 4);
    ASSERT_EQ(rig.kind.GetLaneList().GetNumChildObjects(), 6);
    rig.Begin();
    // These ticks run before the count is read, so anything set up on the first passes is not
    // charged to the measured stretch.
    for (int i = 0; i < 100; ++i)
        rig.Tick();
    const std::uint64_t before = GetAllocationCount();
    for (int i = 0; i < 10000; ++i)
    {
        // Ten triggers fall inside the measured stretch, so restarting the lanes must not allocate
        // either.
        if (i % 1000 == 999)
            rig.kind.Trigger(&rig.voices, rig.block, 0);
        rig.Tick();
    }
    EXPECT_EQ(GetAllocationCount() - before, 0u);
    // Steps of five ticks give about 2000 changes in 10000 ticks. The bound shows that the lanes
    // were really advancing while nothing was allocated, with some slack for the restarts.
    EXPECT_GT(rig.block.mStepChangeCount, 1900);
}
} // namespace
