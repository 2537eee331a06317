// The step generator's stored form end to end, against the real lanes and a real sample bank
// manager holding a bank written to a temporary folder: a generator is stored, serialised,
// parsed, recalled into another generator and stored again (a table of cases, some with the
// message edited on the way as another writer or a damaged file would leave it), its bytes are
// read by protoc, and multisample references of the wrong length come back as none.
#include "SampleStepWorld.h"

#include "Bank/PCM/SampleReferenceUtil.h"
#include "Parameter/Descriptors/LevelParameterDescriptors.h"
#include "ProtocRunner.h"
#include "RoutingTestSupport.h"
#include "SubRate/Components/RhythmicStepGenerator/FixedModPitchLanes.h"
#include "SubRate/Components/RhythmicStepGenerator/FixedModSequenceLanes.h"
#include "SubRate/Components/RhythmicStepGenerator/PitchLane.h"
#include "SubRate/Components/RhythmicStepGenerator/PitchLaneScales.h"
#include "SubRate/Components/RhythmicStepGenerator/PulseWidthLane.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGenerator.h"
#include "SubRate/Components/RhythmicStepGenerator/ShapeLane.h"
#include "SubRate/Components/RhythmicStepGenerator/StepSeqLane.h"
#include "SubRate/Components/RhythmicStepGenerator/VectorEGLane.h"
#include "SubRate/Components/RhythmicStepGenerator/VolumeLane.h"
#include "Util/VellUuid.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Calliven::Testing
{
namespace
{
using Message = VellProtocolMessage::RhythmicStepGenerator;
using LaneMessage = VellProtocolMessage::RhythmicStepGeneratorLane;
using Limits = RhythmicStepGeneratorLaneList::Limits;

// Fills first and clears afterwards, so Off and the refused types end at 0 whatever the limit is.
// EveryType(6, {LaneTypeYR6, LaneTypeQL7}) leaves 6 for types 3 to 13 and 0 for types 0, 1 and 2.
Limits EveryType(unsigned limit, std::initializer_list<int> refused = {})
{
    Limits limits{};
    limits.fill(limit);
    limits[LaneTypeOff] = 0;
    for (const int type : refused)
        limits[static_cast<std::size_t>(type)] = 0;
    return limits;
}

// The limits start out zeroed, so a type that is not listed is refused altogether; the cases use
// this to make a recall run into the limits.
Limits OneEach(std::initializer_list<int> types)
{
    Limits limits{};
    for (const int type : types)
        limits[static_cast<std::size_t>(type)] = 1;
    return limits;
}

/** A generator whose owner chooses the lane limits and whether it has a "Trigger". */
class StoredGenerator : public RhythmicStepGenerator
{
  public:
    // The lane list belongs to the base class, so its limits can be set only in the body, once the
    // base is built. They must be in place before the first Add, which sets types on the list's
    // slots.
    StoredGenerator(ServerObject* owner, bool withTrigger, const Limits& limits)
        : RhythmicStepGenerator("Generator", owner, 1, false, withTrigger, false)
    {
        GetLaneList().SetAllowedLanes(limits);
    }
    std::string GetModulatorTypeName() const override { return "Generator"; }
    int GetDatabaseType() const override { return 0; }
    int GetRSGType() const override { return 2; }

    /** Appends a slot of any type 0..13 with that many steps. */
    DynamicRhythmicStepGeneratorLane& Add(int type, int steps = 0)
    {
        RhythmicStepGeneratorLaneList& list = GetLaneList();
        list.CreateChildObjectsAt(-1, 1, Object::InternalImmediate);
        DynamicRhythmicStepGeneratorLane& slot = *list.GetSlot(list.GetNumChildObjects() - 1);
        Set(slot.GetTypeParameter(), type);
        // The type was set after the slot was created, so the execution order is rebuilt here to
        // take the new lane into account.
        list.UpdateActiveValueLaneExecutionOrderList();
        // With steps left at 0 neither the lane nor its step list is touched, which lets types
        // such as Off be added through the same method. A caller that asks for steps must name a
        // type that has a step list.
        if (steps > 0)
            static_cast<DynamicSizeObjectGroupBase*>(slot.GetLane()->GetStepListGroup())
                ->SetNumChildObjects(steps);
        return slot;
    }
    // The cast to a reference throws std::bad_cast when the slot holds another kind of lane, so a
    // wrong type ends the test there and is not read as the wrong class.
    template <typename L> L& Lane(int index)
    {
        return dynamic_cast<L&>(*GetLaneList().GetSlot(index)->GetLane());
    }
    // The step's type follows from the lane class, so callers reach the step's own parameters
    // without a cast. The step must exist, as the pointer is dereferenced unchecked.
    template <typename L> auto& StepOf(int lane, int step)
    {
        return *Lane<L>(lane).GetStepList().GetStep(step);
    }
    /** The slots' types in list order, e.g. "8 3". */
    std::string Types() const
    {
        std::string text;
        // The const is cast away just to reach the list accessor, which a const generator cannot
        // call; the list is only read here.
        const RhythmicStepGeneratorLaneList& list = const_cast<StoredGenerator*>(this)->GetLaneList();
        for (int i = 0; i < list.GetNumChildObjects(); ++i)
            text += (i == 0 ? "" : " ") + std::to_string(list.GetSlot(i)->GetDynamicType());
        return text;
    }
    // Stores into a new message each time, so a field found in the result was written by this
    // store and is not left from an earlier one.
    Message Stored() const
    {
        Message message;
        Store(message);
        return message;
    }
};

// Gives the value as the parameter's own descriptor words it, so checks can name an entry such as
// "Persian" or "Step" instead of its number. A parameter not derived from ParameterBase makes the
// cast throw.
std::string Text(const Object& parameter)
{
    const auto& base = dynamic_cast<const ParameterBase&>(parameter);
    return base.GetParameterDescriptor()->ConvertValueToText(base.GetValue());
}

// Looks the index up by name, so the cases that set a scale do not depend on its place in the
// table. An unknown name gives -1, which is no valid scale.
int ScaleIndex(const char* name)
{
    for (int i = 0; i < PitchLaneScales::kNumChromaticScaleTypes; ++i)
        if (std::string(ParameterDescriptorScaleTypes::ScaleTypeNames[i]) == name)
            return i;
    return -1;
}

/** One round trip: the source generator is built, stored and serialised; the bytes are parsed
    (and edited when the case says so) and recalled into the target generator, which is then
    stored again. A third generator recalls those bytes and must store them unchanged. */
struct RoundTripCase
{
    // The cases are brace lists that fill these members by position, so a member inserted in the
    // middle would shift the values after it. The members with defaults come last, which lets a
    // case leave them out.
    const char* name;
    // Null leaves the source without value lanes.
    std::function<void(StoredGenerator&)> build;
    /** Edits the parsed message before the recall; null: the bytes go back as stored. */
    std::function<void(Message&)> edit;
    /** The target's own lanes and settings before the recall; null: a new generator. */
    std::function<void(StoredGenerator&)> before;
    /** The recalled target, the first stored message and the message stored again. */
    std::function<void(StoredGenerator&, const Message&, const Message&)> check;
    /** Whether the target stores the very bytes the source stored. */
    bool sameBytes = true;
    bool sourceTrigger = true;
    bool targetTrigger = true;
    // Applies to the target and the third generator. The source is built with six of each type, so
    // it can store lanes that the target has to refuse.
    Limits targetLimits = EveryType(6);
};

// Keeps a modulation root with any number of generators under it. Each generator is owned by
// mGenerators and is also a child of mRoot, so both sides must be undone in the right order at the
// end.
class StepGeneratorStorageTest : public SampleStepWorld
{
  protected:
    void SetUp() override
    {
        // The base set-up comes first because the context used for the root is there only
        // afterwards. The bank is registered before any generator exists, so that multisample
        // references can be resolved when steps are set or recalled.
        SampleStepWorld::SetUp();
        mBank = RegisterBank(LaneBank());
        mRoot = std::make_unique<TestContextRoot>(*mContext, "Root");
    }
    void TearDown() override
    {
        // The root must let go of each generator before the unique_ptr deletes it; false leaves
        // the deletion to mGenerators. The index is looked up anew each time, since a removal
        // moves the children behind it.
        for (const auto& generator : mGenerators)
            mRoot->RemoveChildObject(mRoot->GetIndexOfChildObject(generator.get()), 1, false);
        mGenerators.clear();
        // The root goes before the base class tear-down because it was built on the base's
        // context.
        mRoot.reset();
        SampleStepWorld::TearDown();
    }

    StoredGenerator& MakeGenerator(bool withTrigger = true, const Limits& limits = EveryType(6))
    {
        // The vector holds pointers, so its growth does not move the generators and the references
        // returned earlier stay valid. Run relies on this when it makes a target and a third
        // generator while still using the source.
        mGenerators.push_back(std::make_unique<StoredGenerator>(mRoot.get(), withTrigger, limits));
        mRoot->AddChildObject(mGenerators.back().get());
        return *mGenerators.back();
    }

    // The ASSERT macros here return from this method alone, so a case that stops early does not
    // keep the later ones from running.
    void Run(const RoundTripCase& c)
    {
        SCOPED_TRACE(c.name);
        StoredGenerator& source = MakeGenerator(c.sourceTrigger);
        if (c.build)
            c.build(source);
        // Kept apart from the parsed copy: edits go to that copy, so a check still sees what the
        // source itself wrote.
        const Message stored = source.Stored();
        const std::string first = stored.SerializeAsString();

        Message parsed;
        ASSERT_TRUE(parsed.ParseFromString(first));
        if (c.edit)
            c.edit(parsed);
        StoredGenerator& target = MakeGenerator(c.targetTrigger, c.targetLimits);
        // The target is given lanes of its own before the recall, to show what a recall replaces
        // and what it leaves alone.
        if (c.before)
            c.before(target);
        target.Recall(parsed);
        const Message again = target.Stored();
        const std::string second = again.SerializeAsString();
        if (c.sameBytes)
        {
            // Compares with == inside EXPECT_TRUE so that a failure reports the two sizes and does
            // not print the raw bytes.
            EXPECT_TRUE(second == first) << "stored " << first.size() << " bytes, then " << second.size();
        }

        Message reparsed;
        ASSERT_TRUE(reparsed.ParseFromString(second));
        // The third generator skips the before step, so it starts without lanes. Matching bytes
        // mean that what the target stored does not depend on what the target held earlier, and
        // this is checked for edited messages too.
        StoredGenerator& third = MakeGenerator(c.targetTrigger, c.targetLimits);
        third.Recall(reparsed);
        EXPECT_TRUE(third.Stored().SerializeAsString() == second) << "not stable when stored again";
        // Runs last because a check may change the target: the yr6 and ql7 case sets new slot
        // types and stores again.
        if (c.check)
            c.check(target, stored, again);
    }

    // Names a multisample the registered bank can resolve; the tests confirm that a step set to it
    // reports a current multisample.
    Poco::UUID Strings() const { return VellUuid(2, 1, 5, 0); }

    SampleBankFlat* mBank = nullptr;
    std::unique_ptr<TestContextRoot> mRoot;
    std::vector<std::unique_ptr<StoredGenerator>> mGenerators;
};

TEST_F(StepGeneratorStorageTest, GeneratorsComeBackByteForByteThroughTheirStoredForm)
{
    // Copied to a local so that the lambdas capture the UUID by value and need no access to the
    // fixture.
    const Poco::UUID strings = Strings();
    const std::string zeroUuid(16, '\0');
    const std::vector<RoundTripCase> cases = {
        {"no value lanes; a message without lanes empties a generator that has some", nullptr, nullptr,
         [](StoredGenerator& g)
         {
             // The target starts with two lanes, as an empty target would pass even if a recall
             // without lanes did nothing.
             g.Add(LaneTypeGate, 2);
             g.Add(LaneTypePitch, 1);
         },
         [](StoredGenerator& g, const Message& stored, const Message& again)
         {
             EXPECT_EQ(stored.value_lanes_size(), 0);
             EXPECT_EQ(again.value_lanes_size(), 0);
             EXPECT_EQ(g.GetLaneList().GetNumChildObjects(), 0);
             // The execution order is kept apart from the slots, so it has to be emptied as well;
             // otherwise it would still name slots that are gone.
             EXPECT_EQ(g.GetLaneList().GetExecutionOrder().mCount, 0);
         }},
        {"Off, YR6 and QL7 lanes store no member and come back Off",
         [](StoredGenerator& g)
         {
             g.Add(LaneTypeOff);
             g.Add(LaneTypeYR6);
             g.Add(LaneTypeQL7);
         },
         nullptr, nullptr,
         [](StoredGenerator& g, const Message& stored, const Message&)
         {
             ASSERT_EQ(stored.value_lanes_size(), 3);
             for (int i = 0; i < 3; ++i)
             {
                 // A lane's type is recorded solely by which member is set. These three set none,
                 // so nothing distinguishes them on recall and all come back as type 0.
                 EXPECT_EQ(stored.value_lanes(i).lane_case(), LaneMessage::LANE_NOT_SET) << i;
                 // Sequence control and name lie outside the lane member and are written without
                 // one. The default name counts from 1, so slot 0 is "Volume Lane 1".
                 EXPECT_TRUE(stored.value_lanes(i).has_sequence_control()) << i;
                 EXPECT_EQ(stored.value_lanes(i).name(), "Volume Lane " + std::to_string(i + 1));
             }
             EXPECT_EQ(g.Types(), "0 0 0");
         }},
        {"a set yr6 or ql7 member gives its type where the list takes it, no content, and is written back "
         "as read until the slot changes",
         [](StoredGenerator& g)
         {
             // The source holds plain Off slots because its own yr6 and ql7 lanes would store no
             // member; the edit adds the members to slots 1 and 2, and slot 0 stays Off for
             // comparison.
             g.Add(LaneTypeOff);
             g.Add(LaneTypeOff);
             g.Add(LaneTypeOff);
         },
         [](Message& m)
         {
             m.mutable_value_lanes(1)->mutable_yr6()->add_steps()->mutable_osc1_waveform()->set_value(3);
             m.mutable_value_lanes(2)->mutable_ql7()->add_steps()->mutable_upper_drawbar_set()->set_value(5);
             m.mutable_value_lanes(2)->mutable_sequence_control()->mutable_loop_end_step()->set_value(4);
         },
         nullptr,
         [](StoredGenerator& g, const Message&, const Message& again)
         {
             EXPECT_EQ(g.Types(), "0 1 2");
             // The member's step does not become a step of the lane, yet it is found again in the
             // message stored afterwards. The slot therefore has to keep the member as read beside
             // its empty lane.
             EXPECT_EQ(g.GetLaneList().GetSlot(1)->GetLane()->GetNumSteps(), 0);
             ASSERT_EQ(again.value_lanes(1).yr6().steps_size(), 1);
             EXPECT_EQ(again.value_lanes(1).yr6().steps(0).osc1_waveform().value(), 3);
             ASSERT_EQ(again.value_lanes(2).ql7().steps_size(), 1);
             EXPECT_EQ(again.value_lanes(2).ql7().steps(0).upper_drawbar_set().value(), 5);
             // The loop end is 4 although the lane has no steps, so it must not be cut down to the
             // step count on the way.
             EXPECT_EQ(again.value_lanes(2).sequence_control().loop_end_step().value(), 4);
             // An edit of the slot is stored, not the member it replaced.
             g.GetLaneList().GetSlot(1)->GetTypeParameter().SetValue(ParameterValue(int(LaneTypeVolume)),
                                                                     Object::InternalImmediate);
             // Setting the type to Off has to drop the kept ql7 member as well, or the next store
             // would bring back a lane that was switched off.
             g.GetLaneList().GetSlot(2)->GetTypeParameter().SetValue(ParameterValue(int(LaneTypeOff)),
                                                                     Object::InternalImmediate);
             const Message edited = g.Stored();
             EXPECT_TRUE(edited.value_lanes(1).has_volume());
             EXPECT_EQ(edited.value_lanes(2).lane_case(), LaneMessage::LANE_NOT_SET);
         },
         false},
        {"yr6 and ql7 members are read as Off where the list does not take those types, and written back",
         [](StoredGenerator& g)
         {
             g.Add(LaneTypeOff);
             g.Add(LaneTypeOff);
         },
         [](Message& m)
         {
             // Empty members are enough, as it is their presence that names the type and has to
             // survive.
             m.mutable_value_lanes(0)->mutable_yr6();
             m.mutable_value_lanes(1)->mutable_ql7();
         },
         nullptr,
         [](StoredGenerator& g, const Message&, const Message& again)
         {
             // The target's limits for both types are 0, so the slots turn out Off, but the
             // members are still written back. A round trip through a generator that cannot use a
             // lane does not lose it.
             EXPECT_EQ(g.Types(), "0 0");
             EXPECT_TRUE(again.value_lanes(0).has_yr6());
             EXPECT_TRUE(again.value_lanes(1).has_ql7());
         },
         false, true, true, EveryType(6, {LaneTypeYR6, LaneTypeQL7})},
        {"a gate lane in pulse_width (60), a sample lane in nv3 (55)",
         [strings](StoredGenerator& g)
         {
             g.Add(LaneTypeGate, 2);
             Set(g.StepOf<PulseWidthLane>(0, 1).GetStepValue(), 60);
             Set(g.StepOf<PulseWidthLane>(0, 1).GetProbability(), 50);
             g.Add(LaneTypeSample, 1);
             g.StepOf<NV3Lane>(1, 0).GetMultiSample().SetValue(ParameterValue(strings),
                                                               Object::InternalImmediate);
         },
         nullptr, nullptr,
         [](StoredGenerator& g, const Message& stored, const Message&)
         {
             ASSERT_EQ(stored.value_lanes_size(), 2);
             // The case value of a protobuf oneof is the field number of the member set, so this
             // pins the numbers 60 and 55 used in stored data, which a renumbered field would
             // break.
             EXPECT_EQ(static_cast<int>(stored.value_lanes(0).lane_case()), 60);
             EXPECT_TRUE(stored.value_lanes(0).has_pulse_width());
             EXPECT_EQ(static_cast<int>(stored.value_lanes(1).lane_case()), 55);
             EXPECT_TRUE(stored.value_lanes(1).has_nv3());
             EXPECT_EQ(g.Types(), "8 3");
             EXPECT_EQ(g.StepOf<PulseWidthLane>(0, 1).GetStepValue().GetRawValue(), 60);
             EXPECT_EQ(g.StepOf<PulseWidthLane>(0, 1).GetProbability().GetRawValue(), 50);
             // A non-null result shows that the recalled UUID was looked up in the bank again and
             // not merely copied into the parameter.
             EXPECT_NE(g.StepOf<NV3Lane>(1, 0).GetCurrentMultiSample(), nullptr);
         }},
        {"a generator without a trigger stores none", nullptr, nullptr, nullptr,
         [](StoredGenerator&, const Message& stored, const Message& again)
         {
             EXPECT_FALSE(stored.has_trigger());
             EXPECT_FALSE(again.has_trigger());
         },
         true, false, false},
        {"a stored trigger read by a generator without one is ignored", nullptr, nullptr, nullptr,
         [](StoredGenerator& g, const Message& stored, const Message& again)
         {
             // The first check makes sure there was a trigger to ignore. The target has none to
             // store again, so the two byte strings differ and the case turns the byte comparison
             // off.
             EXPECT_TRUE(stored.has_trigger());
             EXPECT_EQ(g.GetTrigger(), nullptr);
             EXPECT_FALSE(again.has_trigger());
         },
         false, true, false},
        {"six lanes of six kinds keep their order and settings",
         [strings](StoredGenerator& g)
         {
             // Slots 0 to 5 get types 9, 3, 4, 8, 10 and 7. The numbers are out of order on
             // purpose of the check: a recall that sorted lanes by type would show in Types().
             g.Add(LaneTypeShape, 2);
             Set(g.StepOf<ShapeLane>(0, 1).GetShape(), 5);
             g.Add(LaneTypeSample, 2);
             NV3Step& sample = g.StepOf<NV3Lane>(1, 1);
             sample.GetMultiSample().SetValue(ParameterValue(strings), Object::InternalImmediate);
             Set(sample.GetOctave(), -1);
             Set(sample.GetTranspose(), 3);
             Set(sample.GetTune(), 12);
             Set(sample.GetProbability(), 70);
             Set(g.Lane<NV3Lane>(1).GetUsePitchLaneForSampleSelect(), 1);
             g.Add(LaneTypePitch, 3);
             Set(g.StepOf<PitchLane>(2, 2).GetTranspose(), -7);
             Set(g.StepOf<PitchLane>(2, 2).GetTune(), 350);
             Set(g.StepOf<PitchLane>(2, 2).GetStepTransitionType(), 2);
             Set(g.Lane<PitchLane>(2).GetUseShape(), 1);
             g.Add(LaneTypeGate, 1);
             g.Add(LaneTypeFixedModPitch, 2);
             Set(g.StepOf<FixedModPitchLane>(4, 0).GetTranspose(), 12);
             Set(g.Lane<FixedModPitchLane>(4).GetStepSmoothing(), 1);
             g.Add(LaneTypeVolume, 1);
             g.GetLaneList().GetSlot(5)->GetNameParameter().SetValue(ParameterValue(std::string("Swell")),
                                                                     Object::InternalImmediate);
             // Slot 3 is the gate lane with a single step, so 0 is the index of its last step.
             Set(g.GetLaneList().GetSlot(3)->GetLane()->GetSequenceControl().GetEndStep(), 0);
         },
         nullptr, nullptr,
         [](StoredGenerator& g, const Message& stored, const Message&)
         {
             EXPECT_EQ(g.Types(), "9 3 4 8 10 7");
             EXPECT_EQ(stored.value_lanes(5).name(), "Swell");
             EXPECT_EQ(g.StepOf<ShapeLane>(0, 1).GetShape().GetRawValue(), 5);
             EXPECT_EQ(g.StepOf<NV3Lane>(1, 1).GetTune().GetRawValue(), 12);
             EXPECT_EQ(g.StepOf<NV3Lane>(1, 1).GetProbability().GetRawValue(), 70);
             EXPECT_EQ(g.StepOf<PitchLane>(2, 2).GetTune().GetRawValue(), 350);
             EXPECT_EQ(g.StepOf<PitchLane>(2, 2).GetStepTransitionType().GetRawValue(), 2);
             EXPECT_EQ(g.Lane<FixedModPitchLane>(4).GetStepSmoothing().GetRawValue(), 1);
         }},
        {"the other five kinds keep their order and settings",
         [](StoredGenerator& g)
         {
             g.Add(LaneTypeStepSequencer, 2);
             Set(g.StepOf<StepSeqLane>(0, 1).GetStepValue(), -40);
             g.Add(LaneTypeVectorEG, 2);
             g.Add(LaneTypeFixedModStepSequencer, 2);
             Set(g.Lane<FixedModStepSeqLane>(2).GetUseShape(), 1);
             Set(g.StepOf<FixedModStepSeqLane>(2, 0).GetStepValue(), 25);
             g.Add(LaneTypeFixedModZel4100Sequencer, 1);
             // Smoothing 3 differs from the 4 that a new lane stores, so a lane that ignored the
             // stored field would be noticed.
             Set(g.Lane<FixedModZel4100SeqLane>(3).GetStepSmoothing(), 3);
             g.Add(LaneTypeFixedModPitchZel4100, 2);
             Set(g.StepOf<FixedModZel4100PitchLane>(4, 1).GetTune(), -99);
         },
         nullptr, nullptr,
         [](StoredGenerator& g, const Message&, const Message&)
         {
             EXPECT_EQ(g.Types(), "5 6 11 12 13");
             EXPECT_EQ(g.StepOf<StepSeqLane>(0, 1).GetStepValue().GetRawValue(), -40);
             EXPECT_EQ(g.Lane<FixedModStepSeqLane>(2).GetUseShape().GetRawValue(), 1);
             EXPECT_EQ(g.Lane<FixedModZel4100SeqLane>(3).GetStepSmoothing().GetRawValue(), 3);
             EXPECT_EQ(g.StepOf<FixedModZel4100PitchLane>(4, 1).GetTune().GetRawValue(), -99);
         }},
        {"lane order kept over a generator that holds the same lanes in another order",
         [](StoredGenerator& g)
         {
             // The source order is 9 8 5 and the target holds 5 9 8 with room for one of each.
             // Slot 0 needs Shape while slot 1 still has it, so handling the slots one by one
             // would run into the limit unless the types being replaced are given up first.
             g.Add(LaneTypeShape, 1);
             g.Add(LaneTypeGate, 2);
             Set(g.StepOf<PulseWidthLane>(1, 0).GetStepValue(), 30);
             g.Add(LaneTypeStepSequencer, 3);
         },
         nullptr,
         [](StoredGenerator& g)
         {
             g.Add(LaneTypeStepSequencer, 1);
             g.Add(LaneTypeShape, 1);
             g.Add(LaneTypeGate, 1);
         },
         [](StoredGenerator& g, const Message&, const Message&)
         {
             EXPECT_EQ(g.Types(), "9 8 5");
             // The gate lane has two steps in the message and had one in the target, so the
             // content must come from the message and not move along with the target's old lane.
             EXPECT_EQ(g.GetLaneList().GetSlot(1)->GetLane()->GetNumSteps(), 2);
         },
         true, true, true, OneEach({LaneTypeStepSequencer, LaneTypeGate, LaneTypeShape})},
        {"a slot whose stored type the list refuses keeps its own type, reads that type's default and "
         "writes the refused lane back as read",
         [](StoredGenerator& g)
         {
             // The source stores two shape lanes, while the target may hold one and already has it
             // in slot 1. Slot 0 cannot become a shape lane and stays at its gate type, 8.
             g.Add(LaneTypeShape, 1);
             g.Add(LaneTypeShape, 1);
         },
         nullptr,
         [](StoredGenerator& g)
         {
             g.Add(LaneTypeGate, 2);
             Set(g.StepOf<PulseWidthLane>(0, 1).GetStepValue(), 30);
             g.Add(LaneTypeShape, 1);
         },
         [](StoredGenerator& g, const Message&, const Message& again)
         {
             EXPECT_EQ(g.Types(), "8 9");
             // The two gate steps the target had are gone: the slot keeps its type but not its
             // content, because the message brought nothing for a gate lane.
             EXPECT_EQ(g.GetLaneList().GetSlot(0)->GetLane()->GetNumSteps(), 0);
             // Slot 0 is a gate lane now and still stores the shape member it was sent, so the
             // refused content survives another save.
             EXPECT_TRUE(again.value_lanes(0).has_shape());
         },
         false, true, true, OneEach({LaneTypeGate, LaneTypeShape})},
        {"a slot that gave its type up for a later lane takes it back when its own is refused",
         [](StoredGenerator& g)
         {
             g.Add(LaneTypeShape, 1);
             g.Add(LaneTypeShape, 1);
             g.Add(LaneTypeGate, 2);
         },
         nullptr,
         [](StoredGenerator& g)
         {
             // The messages ask for shape, shape and gate. Slot 0 gives up Gate so that slot 2 can
             // have it, but the single Shape goes to slot 1; slot 0 then takes Gate back and slot
             // 2 is left Off, giving 8 9 0.
             g.Add(LaneTypeGate, 1);
             g.Add(LaneTypeShape, 1);
         },
         [](StoredGenerator& g, const Message&, const Message&) { EXPECT_EQ(g.Types(), "8 9 0"); }, false,
         true, true, OneEach({LaneTypeGate, LaneTypeShape, LaneTypeStepSequencer})},
        {"more lanes than the list holds: the first six come back",
         [](StoredGenerator& g)
         {
             for (const int type : {LaneTypeGate, LaneTypeShape, LaneTypePitch, LaneTypeSample,
                                    LaneTypeVolume, LaneTypeVectorEG})
                 g.Add(type, 1);
         },
         [](Message& m)
         {
             // Appends copies of lanes 0 to 2, making nine lane messages; the surplus stands at
             // the end.
             for (int i = 0; i < 3; ++i)
                 *m.add_value_lanes() = m.value_lanes(i);
         },
         nullptr,
         [](StoredGenerator& g, const Message&, const Message& again)
         {
             // Dropping the three copies leaves exactly the source's lanes, so this case still
             // expects identical bytes although its message was edited.
             EXPECT_EQ(g.Types(), "8 9 4 3 7 6");
             EXPECT_EQ(again.value_lanes_size(), 6);
         }},
        {"more lanes than the owner's limits take",
         [](StoredGenerator& g)
         {
             g.Add(LaneTypeGate, 1);
             g.Add(LaneTypeShape, 1);
             g.Add(LaneTypePitch, 1);
             g.Add(LaneTypeGate, 1);
         },
         nullptr, nullptr,
         [](StoredGenerator& g, const Message&, const Message& again)
         {
             // The new target has no slots of its own to fall back on. Pitch has limit 0 and the
             // second gate is over its limit of 1, and neither leaves an Off slot behind: the list
             // ends with two slots.
             EXPECT_EQ(g.Types(), "8 9");
             EXPECT_EQ(again.value_lanes_size(), 2);
         },
         false, true, true, OneEach({LaneTypeGate, LaneTypeShape})},
        {"a lane message listing 70 steps recalls 64, from the first 64",
         [](StoredGenerator& g)
         {
             for (const int type : {LaneTypePitch, LaneTypeGate, LaneTypeSample, LaneTypeFixedModPitch,
                                    LaneTypeFixedModZel4100Sequencer})
                 g.Add(type, 1);
         },
         [](Message& m)
         {
             auto* pitch = m.mutable_value_lanes(0)->mutable_pitch()->mutable_steps();
             auto* gate = m.mutable_value_lanes(1)->mutable_pulse_width()->mutable_steps();
             auto* sample = m.mutable_value_lanes(2)->mutable_nv3()->mutable_steps();
             auto* fixed = m.mutable_value_lanes(3)->mutable_fixed_mod_pitch()->mutable_steps();
             auto* sequence = m.mutable_value_lanes(4)->mutable_fixed_mod_zel4100_seq()->mutable_steps();
             // Starts at 1 because each lane already stored one step, so the lists end with 70
             // entries and entry i holds the values worked out from i.
             for (int i = 1; i < 70; ++i)
             {
                 pitch->Add()->mutable_transpose()->set_value(i % 40 - 20);
                 gate->Add()->mutable_value_unsigned_percent()->set_value(static_cast<float>(i));
                 *sample->Add() = sample->Get(0);
                 // The entry just added has index i, so this changes the copy and not step 0 from
                 // which it was made.
                 sample->Mutable(i)->mutable_octave()->set_value(i % 5 - 2);
                 fixed->Add()->mutable_transpose()->set_value(i % 7);
                 sequence->Add()->mutable_value_signed_percent()->set_value(static_cast<float>(-i));
             }
         },
         nullptr,
         [](StoredGenerator& g, const Message&, const Message& again)
         {
             for (int lane = 0; lane < 5; ++lane)
                 EXPECT_EQ(g.GetLaneList().GetSlot(lane)->GetLane()->GetNumSteps(), 64) << lane;
             // Index 63 is the last step kept, and its values tell which entry it came from:
             // transpose 63 % 40 - 20 = 3, octave 63 % 5 - 2 = 1, fixed transpose 63 % 7 = 0 and
             // sequence value -63. Keeping the last 64 entries would give other numbers.
             EXPECT_EQ(g.StepOf<PitchLane>(0, 63).GetTranspose().GetRawValue(), 63 % 40 - 20);
             EXPECT_EQ(g.StepOf<PulseWidthLane>(1, 63).GetStepValue().GetRawValue(), 63);
             EXPECT_EQ(g.StepOf<NV3Lane>(2, 63).GetOctave().GetRawValue(), 63 % 5 - 2);
             EXPECT_EQ(g.StepOf<FixedModPitchLane>(3, 63).GetTranspose().GetRawValue(), 63 % 7);
             EXPECT_EQ(g.StepOf<FixedModZel4100SeqLane>(4, 63).GetStepValue().GetRawValue(), -63);
             EXPECT_EQ(again.value_lanes(0).pitch().steps_size(), 64);
             EXPECT_EQ(again.value_lanes(4).fixed_mod_zel4100_seq().steps_size(), 64);
         },
         false},
        {"gate steps at their default store 100 and read back 100",
         [](StoredGenerator& g) { g.Add(LaneTypeGate, 3); }, nullptr, nullptr,
         [](StoredGenerator& g, const Message& stored, const Message&)
         {
             const auto& steps = stored.value_lanes(0).pulse_width().steps();
             ASSERT_EQ(steps.size(), 3);
             for (const auto& step : steps)
             {
                 // The width has to be written even at its default, because a step message without
                 // a width is recalled as 0, a silent step, and not as 100.
                 EXPECT_TRUE(step.has_value_unsigned_percent());
                 EXPECT_EQ(step.value_unsigned_percent().value(), 100.0f);
             }
             EXPECT_EQ(g.StepOf<PulseWidthLane>(0, 2).GetStepValue().GetRawValue(), 100);
         }},
        {"scale names stored as their scale numbers",
         [](StoredGenerator& g)
         {
             g.Add(LaneTypePitch, 1);
             Set(g.Lane<PitchLane>(0).GetScaleType(), ScaleIndex("Hrmnic Maj"));
             g.Add(LaneTypePitch, 1);
             Set(g.Lane<PitchLane>(1).GetScaleType(), ScaleIndex("Whole Tone"));
             g.Add(LaneTypeFixedModPitch, 1);
             Set(g.Lane<FixedModPitchLane>(2).GetScaleType(), ScaleIndex("Persian"));
             g.Add(LaneTypeFixedModPitchZel4100, 1);
             Set(g.Lane<FixedModZel4100PitchLane>(3).GetScaleType(), ScaleIndex("Persian"));
         },
         nullptr, nullptr,
         [](StoredGenerator& g, const Message& stored, const Message&)
         {
             // The numbers are spelled out and not taken from ScaleIndex, which would follow a
             // reordered name table; such a change would alter the meaning of generators already
             // stored.
             EXPECT_EQ(stored.value_lanes(0).pitch().scale_type().value(), 20);
             EXPECT_EQ(stored.value_lanes(1).pitch().scale_type().value(), 25);
             EXPECT_EQ(stored.value_lanes(2).fixed_mod_pitch().scale_type().value(), 23);
             EXPECT_EQ(stored.value_lanes(3).fixed_mod_zel4100_pitch().scale_type().value(), 23);
             EXPECT_EQ(Text(g.Lane<PitchLane>(0).GetScaleType()), "Hrmnic Maj");
             EXPECT_EQ(Text(g.Lane<PitchLane>(1).GetScaleType()), "Whole Tone");
             EXPECT_EQ(Text(g.Lane<FixedModPitchLane>(2).GetScaleType()), "Persian");
             EXPECT_EQ(Text(g.Lane<FixedModZel4100PitchLane>(3).GetScaleType()), "Persian");
         }},
        {"without scale fields the pitch lane keeps its scale, the fixed-mod pitch lanes reset theirs",
         [](StoredGenerator& g)
         {
             g.Add(LaneTypePitch, 1);
             g.Add(LaneTypeFixedModPitch, 1);
             g.Add(LaneTypeFixedModPitchZel4100, 1);
         },
         [](Message& m)
         {
             // The pitch lane loses use_shape along with its three scale fields, as the two groups
             // are expected to behave differently when absent.
             auto* pitch = m.mutable_value_lanes(0)->mutable_pitch();
             pitch->clear_use_shape();
             pitch->clear_use_scale();
             pitch->clear_base_key();
             pitch->clear_scale_type();
             auto* fixed = m.mutable_value_lanes(1)->mutable_fixed_mod_pitch();
             fixed->clear_use_scale();
             fixed->clear_base_key();
             fixed->clear_scale_type();
             auto* zel = m.mutable_value_lanes(2)->mutable_fixed_mod_zel4100_pitch();
             zel->clear_use_scale();
             zel->clear_base_key();
             zel->clear_scale_type();
         },
         [](StoredGenerator& g)
         {
             g.Add(LaneTypePitch, 1);
             g.Add(LaneTypeFixedModPitch, 1);
             g.Add(LaneTypeFixedModPitchZel4100, 1);
             PitchLane& pitch = g.Lane<PitchLane>(0);
             // The target gets values other than the defaults, so a kept setting and a reset one
             // can be told apart after the recall.
             Set(pitch.GetUseShape(), 1);
             Set(pitch.GetUseScale(), 1);
             Set(pitch.GetBaseKey(), 7);
             Set(pitch.GetScaleType(), ScaleIndex("Persian"));
             for (FixedModPitchLane* fixed : {&g.Lane<FixedModPitchLane>(1)})
             {
                 Set(fixed->GetUseScale(), 1);
                 Set(fixed->GetBaseKey(), 7);
                 Set(fixed->GetScaleType(), ScaleIndex("Persian"));
             }
             FixedModZel4100PitchLane& zel = g.Lane<FixedModZel4100PitchLane>(2);
             Set(zel.GetUseScale(), 1);
             Set(zel.GetBaseKey(), 7);
             Set(zel.GetScaleType(), ScaleIndex("Persian"));
         },
         [](StoredGenerator& g, const Message&, const Message&)
         {
             PitchLane& pitch = g.Lane<PitchLane>(0);
             // An absent use_shape reads as off even in the pitch lane, which keeps its scale
             // switch, base key and scale type. Key 7 is seven semitones above C, hence "G".
             EXPECT_EQ(pitch.GetUseShape().GetRawValue(), 0);
             EXPECT_EQ(pitch.GetUseScale().GetRawValue(), 1);
             EXPECT_EQ(Text(pitch.GetBaseKey()), "G");
             EXPECT_EQ(Text(pitch.GetScaleType()), "Persian");
             FixedModPitchLane& fixed = g.Lane<FixedModPitchLane>(1);
             // The fixed-mod pitch lanes take absent scale fields as 0: scale off, key C and the
             // first scale, Major. Treating both kinds of lane alike would change how one of them
             // reads such messages.
             EXPECT_EQ(fixed.GetUseScale().GetRawValue(), 0);
             EXPECT_EQ(Text(fixed.GetBaseKey()), "C");
             EXPECT_EQ(Text(fixed.GetScaleType()), "Major");
             FixedModZel4100PitchLane& zel = g.Lane<FixedModZel4100PitchLane>(2);
             EXPECT_EQ(zel.GetUseScale().GetRawValue(), 0);
             EXPECT_EQ(Text(zel.GetBaseKey()), "C");
             EXPECT_EQ(Text(zel.GetScaleType()), "Major");
         },
         false},
        {"step smoothing: a new lane stores 4, a stored 9 reads 4, an absent one reads 0",
         [](StoredGenerator& g)
         {
             g.Add(LaneTypeFixedModPitch);
             g.Add(LaneTypeFixedModStepSequencer);
             g.Add(LaneTypeFixedModZel4100Sequencer);
             g.Add(LaneTypeFixedModPitchZel4100);
         },
         [](Message& m)
         {
             // Lanes 0 and 2 get numbers outside the list, one above and one below, and lanes 1
             // and 3 lose the field, so each kind of input is tried on two lane classes.
             m.mutable_value_lanes(0)
                 ->mutable_fixed_mod_pitch()
                 ->mutable_lane_level_step_transition_type()
                 ->set_value(9);
             m.mutable_value_lanes(1)->mutable_fixed_mod_step_seq()->clear_lane_level_step_transition_type();
             m.mutable_value_lanes(2)
                 ->mutable_fixed_mod_zel4100_seq()
                 ->mutable_lane_level_step_transition_type()
                 ->set_value(-1);
             m.mutable_value_lanes(3)
                 ->mutable_fixed_mod_zel4100_pitch()
                 ->clear_lane_level_step_transition_type();
         },
         nullptr,
         [](StoredGenerator& g, const Message& stored, const Message& again)
         {
             EXPECT_EQ(stored.value_lanes(0).fixed_mod_pitch().lane_level_step_transition_type().value(), 4);
             EXPECT_EQ(stored.value_lanes(1).fixed_mod_step_seq().lane_level_step_transition_type().value(),
                       4);
             EXPECT_EQ(
                 stored.value_lanes(2).fixed_mod_zel4100_seq().lane_level_step_transition_type().value(), 4);
             EXPECT_EQ(
                 stored.value_lanes(3).fixed_mod_zel4100_pitch().lane_level_step_transition_type().value(),
                 4);
             // Out of range and absent are not the same here: 9 and -1 fall back to entry 4, "Use
             // Step's Setting", while a missing field means entry 0, "Step".
             EXPECT_EQ(Text(g.Lane<FixedModPitchLane>(0).GetStepSmoothing()), "Use Step's Setting");
             EXPECT_EQ(Text(g.Lane<FixedModStepSeqLane>(1).GetStepSmoothing()), "Step");
             EXPECT_EQ(Text(g.Lane<FixedModZel4100SeqLane>(2).GetStepSmoothing()), "Use Step's Setting");
             EXPECT_EQ(Text(g.Lane<FixedModZel4100PitchLane>(3).GetStepSmoothing()), "Step");
             // The 0 read from the absent field is then written out, so the message stored next
             // carries the field that the parsed one lacked.
             EXPECT_EQ(again.value_lanes(1).fixed_mod_step_seq().lane_level_step_transition_type().value(),
                       0);
         },
         false},
        {"the Zel 4100 sequencer lane writes no use_shape and a stored one changes nothing",
         [](StoredGenerator& g) { g.Add(LaneTypeFixedModZel4100Sequencer, 1); },
         [](Message& m)
         { m.mutable_value_lanes(0)->mutable_fixed_mod_zel4100_seq()->mutable_use_shape()->set_value(true); },
         nullptr,
         [](StoredGenerator&, const Message& stored, const Message& again)
         {
             // The edited message did carry use_shape. The recall drops it, so the bytes stored
             // again equal the source's and this case keeps the byte comparison on.
             EXPECT_FALSE(stored.value_lanes(0).fixed_mod_zel4100_seq().has_use_shape());
             EXPECT_FALSE(again.value_lanes(0).fixed_mod_zel4100_seq().has_use_shape());
         }},
        {"a pitch-sequencer step's type 2 comes back 2",
         [](StoredGenerator& g)
         {
             g.Add(LaneTypeFixedModPitchZel4100, 2);
             // Only step 1 is changed; step 0 keeps type 0, which shows that the type is stored
             // for each step and not for the lane.
             g.StepOf<FixedModZel4100PitchLane>(0, 1).SetStepType(2);
         },
         nullptr, nullptr,
         [](StoredGenerator& g, const Message& stored, const Message&)
         {
             EXPECT_EQ(stored.value_lanes(0).fixed_mod_zel4100_pitch().steps(1).step_type().value(), 2);
             EXPECT_EQ(g.StepOf<FixedModZel4100PitchLane>(0, 1).GetStepType(), 2);
             EXPECT_EQ(g.StepOf<FixedModZel4100PitchLane>(0, 0).GetStepType(), 0);
         }},
        {"a sample step without a multisample stores 16 zero bytes",
         [](StoredGenerator& g) { g.Add(LaneTypeSample, 1); }, nullptr, nullptr,
         [zeroUuid](StoredGenerator& g, const Message& stored, const Message&)
         {
             // The reference is written even when no multisample is chosen, so its presence does
             // not tell whether a step plays anything.
             const auto& step = stored.value_lanes(0).nv3().steps(0);
             EXPECT_TRUE(step.has_multisample());
             EXPECT_EQ(step.multisample().uuid(), zeroUuid);
             EXPECT_TRUE(g.StepOf<NV3Lane>(0, 0).GetMultiSample().GetRawValue().isNull());
             EXPECT_EQ(g.StepOf<NV3Lane>(0, 0).GetCurrentMultiSample(), nullptr);
         }},
        {"\"Right\" goes into the reference, \"On + Pitch Lane\" stores 3",
         [strings](StoredGenerator& g)
         {
             g.Add(LaneTypeSample, 1);
             NV3Step& step = g.StepOf<NV3Lane>(0, 0);
             step.GetMultiSample().SetValue(ParameterValue(strings), Object::InternalImmediate);
             Set(step.GetChannelSelect(), 2);
             Set(step.GetFixedPitchParameter(), ParameterDescriptorFixedPitchSelect::OnPlusPitchLane);
         },
         nullptr, nullptr,
         [](StoredGenerator& g, const Message& stored, const Message&)
         {
             const auto& step = stored.value_lanes(0).nv3().steps(0);
             // The channel travels inside the multisample reference, and the step's own
             // channel_select field stays unset. Reading the step must therefore take the channel
             // from the reference to arrive at "Right".
             EXPECT_EQ(step.multisample().channel_select(), 2);
             EXPECT_FALSE(step.has_channel_select());
             EXPECT_EQ(static_cast<int>(step.fixed_pitch_select()), 3);
             EXPECT_EQ(Text(g.StepOf<NV3Lane>(0, 0).GetChannelSelect()), "Right");
             EXPECT_EQ(g.StepOf<NV3Lane>(0, 0).GetFixedPitch(),
                       ParameterDescriptorFixedPitchSelect::OnPlusPitchLane);
         }},
        {"numbers outside the lists read as their first entry; a silent trim stores -1000",
         [](StoredGenerator& g)
         {
             g.Add(LaneTypePitch, 1);
             g.Add(LaneTypeSample, 1);
             // Minus infinity is a marker value of the parameter. It is stored as the plain number
             // -1000 and has to turn back into the marker when read.
             Set(g.StepOf<NV3Lane>(1, 0).GetTrim(),
                 MinusInfinityGainDecibelParameterDescriptor::kMinusInfinity);
             g.Add(LaneTypeFixedModPitchZel4100, 1);
         },
         [](Message& m)
         {
             auto* pitch = m.mutable_value_lanes(0)->mutable_pitch();
             // Each number lies outside its list: scale 99 and -4, transition 7 and fixed pitch 9.
             // The cast is needed because 9 is not given by a named entry.
             pitch->mutable_scale_type()->set_value(99);
             pitch->mutable_steps(0)->mutable_step_transition_type()->set_value(7);
             auto* step = m.mutable_value_lanes(1)->mutable_nv3()->mutable_steps(0);
             step->set_fixed_pitch_select(static_cast<VellProtocolMessage::FixedPitchSelect>(9));
             m.mutable_value_lanes(2)->mutable_fixed_mod_zel4100_pitch()->mutable_scale_type()->set_value(-4);
         },
         [](StoredGenerator& g)
         {
             g.Add(LaneTypePitch, 1);
             // The target is set to other entries first, so reading "Major" and "Step" afterwards
             // shows that the bad numbers reset the parameters and were not just skipped.
             Set(g.Lane<PitchLane>(0).GetScaleType(), ScaleIndex("Blues"));
             Set(g.StepOf<PitchLane>(0, 0).GetStepTransitionType(), 3);
         },
         [](StoredGenerator& g, const Message& stored, const Message&)
         {
             EXPECT_EQ(stored.value_lanes(1).nv3().steps(0).trim_db().value(), -1000.0f);
             EXPECT_EQ(g.StepOf<NV3Lane>(1, 0).GetTrim().GetRawValue(),
                       MinusInfinityGainDecibelParameterDescriptor::kMinusInfinity);
             EXPECT_EQ(Text(g.Lane<PitchLane>(0).GetScaleType()), "Major");
             EXPECT_EQ(Text(g.StepOf<PitchLane>(0, 0).GetStepTransitionType()), "Step");
             EXPECT_EQ(g.StepOf<NV3Lane>(1, 0).GetFixedPitch(),
                       ParameterDescriptorFixedPitchSelect::Original);
             EXPECT_EQ(Text(g.Lane<FixedModZel4100PitchLane>(2).GetScaleType()), "Major");
         },
         false},
        {"a sample step without probability keeps it, without reverse turns it off",
         [](StoredGenerator& g)
         {
             g.Add(LaneTypeSample, 1);
             // Three different probabilities are in play: 30 in the source, cleared from the
             // message, and 40 in the target. Finding 40 at the end shows that the target's own
             // value was kept.
             Set(g.StepOf<NV3Lane>(0, 0).GetProbability(), 30);
         },
         [](Message& m)
         {
             auto* step = m.mutable_value_lanes(0)->mutable_nv3()->mutable_steps(0);
             step->clear_probability_unsigned_percent();
             step->clear_reverse();
         },
         [](StoredGenerator& g)
         {
             g.Add(LaneTypeSample, 1);
             Set(g.StepOf<NV3Lane>(0, 0).GetProbability(), 40);
             Set(g.StepOf<NV3Lane>(0, 0).GetReverse(), 1);
             // Checks before the recall that reverse is really on, as otherwise the 0 found
             // afterwards would prove nothing.
             EXPECT_EQ(g.StepOf<NV3Lane>(0, 0).GetReverse().GetRawValue(), 1);
         },
         [](StoredGenerator& g, const Message&, const Message&)
         {
             EXPECT_EQ(g.StepOf<NV3Lane>(0, 0).GetProbability().GetRawValue(), 40);
             EXPECT_EQ(g.StepOf<NV3Lane>(0, 0).GetReverse().GetRawValue(), 0);
         },
         false},
    };
    // Each case makes its own generators; those of earlier cases stay under the root until the
    // tear-down.
    for (const RoundTripCase& c : cases)
        Run(c);
}

// Has the stored bytes decoded from the .proto definition by a separate program, so a mistake that
// the store and recall code share would still be noticed.
TEST_F(StepGeneratorStorageTest, ProtocReadsTheLaneMembersInLaneOrder)
{
    StoredGenerator& generator = MakeGenerator();
    generator.Add(LaneTypeSample, 1);
    generator.StepOf<NV3Lane>(0, 0).GetMultiSample().SetValue(ParameterValue(Strings()),
                                                              Object::InternalImmediate);
    generator.Add(LaneTypePitch, 2);
    generator.Add(LaneTypeGate, 1);
    generator.Add(LaneTypeShape, 1);

    std::string text;
    ASSERT_EQ(CoreTestSupport::DecodeWithProtoc(
                  "VellProtocolMessage.RhythmicStepGenerator",
                  "SubRate/Components/RhythmicStepGenerator/RhythmicStepGenerator.proto",
                  generator.Stored().SerializeAsString(), text),
              0);
    // A lane member opens at the indentation of a value lane's own fields.
    std::size_t previous = 0;
    for (const char* member : {"nv3", "pitch", "pulse_width", "shape"})
    {
        // The line break, the two spaces and the brace tie the match to a lane's own member;
        // without them "shape" would also be found inside a field such as use_shape.
        const std::size_t at = text.find(std::string("\n  ") + member + " {");
        ASSERT_NE(at, std::string::npos) << member << "\n" << text;
        // The members must appear in the order in which the lanes were added: sample, pitch, gate,
        // shape. The first match is past 0 because the line opening its value lane comes before
        // it.
        EXPECT_GT(at, previous) << member << "\n" << text;
        previous = at;
    }
    EXPECT_EQ(text.find("\n  yr6"), std::string::npos);
}

TEST_F(StepGeneratorStorageTest, MultisampleReferencesOfTheWrongLengthReadAsNone)
{
    StoredGenerator& source = MakeGenerator();
    source.Add(LaneTypeSample, 1);
    source.StepOf<NV3Lane>(0, 0).GetMultiSample().SetValue(ParameterValue(Strings()),
                                                           Object::InternalImmediate);
    // Makes sure that the intact reference resolves, so that a missing multisample further down is
    // due to the changed length.
    ASSERT_NE(source.StepOf<NV3Lane>(0, 0).GetCurrentMultiSample(), nullptr);
    const std::string bytes = source.Stored().SerializeAsString();
    const std::string uuid = source.Stored().value_lanes(0).nv3().steps(0).multisample().uuid();
    // The two variants are built from this length: the prefix has 3 bytes and the extended one 16
    // + 24 = 40.
    ASSERT_EQ(uuid.size(), 16u);

    // A prefix of the right UUID, and the right UUID followed by more bytes.
    for (const std::string& damaged : {uuid.substr(0, 3), uuid + std::string(24, '\x5a')})
    {
        SCOPED_TRACE(damaged.size());
        Message message;
        // Parses the intact bytes anew for each length, so the second variant does not build on
        // the first.
        ASSERT_TRUE(message.ParseFromString(bytes));
        message.mutable_value_lanes(0)->mutable_nv3()->mutable_steps(0)->mutable_multisample()->set_uuid(
            damaged);
        const std::string stored = message.SerializeAsString();

        Message read;
        ASSERT_TRUE(read.ParseFromArray(stored.data(), static_cast<int>(stored.size())));
        const auto& reference = read.value_lanes(0).nv3().steps(0).multisample();
        // The message format carries a reference of any length unchanged, so the length has to be
        // judged where the UUID is read. The longer variant begins with a valid UUID and must
        // still count as none.
        EXPECT_EQ(reference.uuid().size(), damaged.size());
        EXPECT_TRUE(SampleReferenceUtil::GetMultiSampleUuid(reference).isNull());

        // Recalled over a step that plays the multisample: the step lets it go.
        StoredGenerator& target = MakeGenerator();
        // The intact generator is recalled first to give the step a multisample. In a new target
        // the null pointer checked below would be there without the second recall having done
        // anything.
        target.Recall(Message(source.Stored()));
        ASSERT_NE(target.StepOf<NV3Lane>(0, 0).GetCurrentMultiSample(), nullptr);
        target.Recall(read);
        NV3Step& step = target.StepOf<NV3Lane>(0, 0);
        EXPECT_TRUE(step.GetMultiSample().GetRawValue().isNull());
        EXPECT_EQ(step.GetCurrentMultiSample(), nullptr);
        // The reference of the wrong length is not kept for writing back, unlike a lane the list
        // refuses: the next store has a reference of the normal 16 bytes.
        EXPECT_EQ(target.Stored().value_lanes(0).nv3().steps(0).multisample().uuid(), std::string(16, '\0'));
    }
}
} // namespace
} // namespace Calliven::Testing
