// Lane types, lane slots and the lane list.
#include "LaneTestSupport.h"

#include "Parameter/NameStringParameterDescriptor.h"
#include "SubRate/Components/RhythmicStepGenerator/VolumeLane.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

using namespace Calliven;
using namespace Calliven::Testing;
using LaneMessage = VellProtocolMessage::RhythmicStepGeneratorLane;

// Covers the path from a lane type number to a working lane: the tables and descriptors that name
// and store the types, the slot that builds a lane for its type, and the list that limits and
// orders the slots. Most tests set the list's limits first, because a list without limits creates
// no slots, then add a slot, change its type and look at the lane it holds. Storing writes the
// lane as a member of a protobuf message, and recalling picks the slot's type from that member. A
// type the list refuses leaves the slot's type as it was.
TEST(LaneTypes, NamesStringsPrefixesAndStoredMembers)
{
    struct Row
    {
        int type;
        const char* name;
        const char* info;
        const char* prefix;
        // The number of the message member that stores the type, which is not the type number:
        // Sample is type 3 but is stored as 55.
        int storedCase;
    };
    // The rows stand in type order, and each row's type is the index into the three name tables.
    // Off, YR6 and QL7 share the volume lane's prefix because their slots hold a volume lane.
    const Row rows[] = {
        {0, "Off", "Off Lane", "Volume Lane ", 0},
        {1, "YR6", "YR6 Lane", "Volume Lane ", 50},
        {2, "QL7", "QL7 Lane", "Volume Lane ", 51},
        {3, "Sample", "Sample Lane", "Sample Lane ", 55},
        {4, "Pitch", "Pitch Lane", "Pitch Lane ", 56},
        {5, "Step Sequencer", "Step Seq Lane", "Step Sequence Lane ", 57},
        {6, "Vector EG", "Vector EG Lane", "Vector EG Lane ", 58},
        {7, "Volume", "Volume Lane", "Volume Lane ", 59},
        {8, "Gate", "Gate Lane", "Gate Lane ", 60},
        {9, "Shape", "Shape Lane", "Shape Lane ", 61},
        {10, "Fixed Mod Pitch", "Fixed Mod Pitch Lane", "Fixed Mod Pitch Lane ", 62},
        {11, "Fixed Mod Step Sequencer", "Fixed Mod Step Sequencer Lane", "Fixed Mod Step Sequence Lane ",
         63},
        {12, "Fixed Mod Zel 4100 Sequencer", "Fixed Mod Zel 4100 Sequencer Lane", "Zel 4100 Sequence Lane ",
         64},
        {13, "Fixed Mod Pitch Zel 4100", "Fixed Mod Pitch Zel 4100 Lane", "Fixed Mod Pitch Lane ", 65},
    };
    ValueLaneTypeParameterDescriptor descriptor("Lane Types");
    EXPECT_FALSE(descriptor.CanModulate());
    for (const Row& row : rows)
    {
        EXPECT_STREQ(RhythmicStepGeneratorLaneTypeNames[row.type], row.name);
        EXPECT_STREQ(LaneTypeString[row.type], row.info);
        EXPECT_STREQ(LaneTypeNamePrefix[row.type], row.prefix);
        EXPECT_EQ(descriptor.ConvertValueToText(ParameterValue(row.type)), row.name);
        EXPECT_EQ(descriptor.ConvertValueToStorage(ParameterValue(row.type)).GetInt(), row.storedCase)
            << row.name;
        // The way back has to undo the way out: Pitch goes from 4 to 56 and from 56 to 4 again.
        EXPECT_EQ(descriptor.ConvertValueFromStorage(ParameterValue(row.storedCase)).GetInt(), row.type)
            << row.name;
        // Every stored case is the number of the lane message's member (0: none).
        if (row.storedCase != 0)
        {
            EXPECT_NE(LaneMessage::descriptor()->FindFieldByNumber(row.storedCase), nullptr);
        }
    }
    // Numbers that name no member read as Off.
    for (int stored : {1, 52, 54, 66, -1})
        EXPECT_EQ(descriptor.ConvertValueFromStorage(ParameterValue(stored)).GetInt(), 0) << stored;
}

TEST(LaneTypes, ValidValuesFollowTheAllowedFlags)
{
    ValueLaneTypeParameterDescriptor descriptor("Lane Types");
    std::array<bool, kNumRhythmicStepGeneratorLaneTypes> allowed{};
    allowed[LaneTypeGate] = true;
    allowed[LaneTypeShape] = true;
    SetOfferedLaneTypes(descriptor, allowed);
    allowed[LaneTypeShape] = false;
    // The second call replaces the first set of flags instead of adding to it, so Shape is refused
    // below although it was offered a moment ago.
    SetOfferedLaneTypes(descriptor, allowed);
    struct Case
    {
        ParameterValue value;
        bool valid;
    };
    // Off is valid although its flag was never set. Type 5 exists but is not offered, and 14 is
    // one past the last type.
    const Case cases[] = {
        {ParameterValue(0), true},     {ParameterValue(8), true},
        {ParameterValue(9), false},    {ParameterValue(5), false},
        {ParameterValue(-1), false},   {ParameterValue(14), false},
        {ParameterValue(-100), false}, {ParameterValue(std::string("Gate")), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(descriptor.IsValidValue(c.value), c.valid) << c.value.GetInt();
}

TEST(LaneTypes, LaneLevelTransitionReadsUnknownNumbersAsTheStepsSetting)
{
    LaneLevelStepTransitionTypeParameterDescriptor descriptor;
    EXPECT_STREQ(descriptor.GetName(), "Types");
    EXPECT_FALSE(descriptor.CanModulate());
    const char* const names[] = {"Step", "Linear", "Exp", "Log", "Use Step's Setting"};
    for (int i = 0; i < 5; ++i)
    {
        EXPECT_EQ(descriptor.ConvertValueToText(ParameterValue(i)), names[i]);
        EXPECT_EQ(descriptor.ConvertValueToStorage(ParameterValue(i)).GetInt(), i);
    }
    // A number outside 0 to 4 becomes 4 and is not clamped to the nearest end: -1 gives 4, not 0.
    const std::pair<int, int> recalls[] = {{0, 0}, {3, 3}, {4, 4}, {5, 4}, {-1, 4}, {100, 4}};
    for (auto [stored, index] : recalls)
        EXPECT_EQ(descriptor.ConvertValueFromStorage(ParameterValue(stored)).GetInt(), index) << stored;
}

TEST(LaneSlot, StartsOffWithANamedStandInAndTakesTheTypesLaneClass)
{
    LaneListRig rig;
    // Up to six lanes of each type, enough for the six slots this test creates.
    rig.list.SetAllowedLanes(AllTypes(6));
    rig.list.CreateChildObjectsAt(0, 3, Object::InternalImmediate);
    DynamicRhythmicStepGeneratorLane& slot = *rig.list.GetSlot(2);
    ASSERT_EQ(slot.GetNumChildObjects(), 3);
    EXPECT_STREQ(slot.GetMutableChildObject(0)->GetName(), "Name");
    EXPECT_STREQ(slot.GetMutableChildObject(1)->GetName(), "Type");
    EXPECT_STREQ(slot.GetMutableChildObject(2)->GetName(), "Object");
    EXPECT_EQ(slot.GetDynamicType(), 0);
    // Names count from one while slots count from zero, so slot 2 is called 3.
    EXPECT_EQ(slot.GetNameParameter().GetValue().GetString(), "Volume Lane 3");
    // A default name does not count as set, which is why the name may follow the type when it
    // changes below.
    EXPECT_FALSE(slot.IsNameSet());
    EXPECT_EQ(slot.GetStorageTypeName(), "RhythmicStepGeneratorLane");
    EXPECT_EQ(rig.list.GetChildStorageTypeName(), "RhythmicStepGeneratorLane");
    const auto* types = slot.GetAssociatedDatabaseTypes();
    EXPECT_EQ(types[0], VellProtocolMessage::SoundDatabase::DATA_TYPE_RHYTHMIC_STEP_GENERATOR_VALUE_LANE);
    EXPECT_EQ(types[0], 15);
    // A zero ends the list of database types.
    EXPECT_EQ(types[1], 0);

    LaneListRig::SetType(slot, LaneTypeGate);
    auto* gate = dynamic_cast<PulseWidthLane*>(slot.GetLane());
    ASSERT_NE(gate, nullptr);
    EXPECT_EQ(slot.GetLaneForReading(), gate);
    EXPECT_EQ(gate->GetPositionSlot(), 2) << "the slot's index is the lane's position slot";
    EXPECT_EQ(slot.GetNameParameter().GetValue().GetString(), "Gate Lane 3");
    ASSERT_EQ(gate->GetNumChildObjects(), 2);
    EXPECT_STREQ(gate->GetMutableChildObject(0)->GetName(), "Sequence Control");
    EXPECT_STREQ(gate->GetMutableChildObject(1)->GetName(), "Step List");
    // The sequence control has to walk the step list of its own lane, so the two are compared by
    // address.
    EXPECT_EQ(gate->GetSequenceControl().GetStepList(), gate->GetSequenceControlledStepList());

    // A type change builds a fresh lane: nothing of the old one is carried over.
    gate->GetStepList().CreateChildObjectsAt(0, 4, Object::InternalImmediate);
    LaneListRig::SetType(slot, LaneTypeShape);
    LaneListRig::SetType(slot, LaneTypeGate);
    ASSERT_NE(slot.GetLane(), nullptr);
    EXPECT_EQ(slot.GetLane()->GetNumSteps(), 0);

    // A user's name stays through type changes.
    slot.GetNameParameter().SetValue(ParameterValue(std::string("Mine")), Object::InternalImmediate);
    LaneListRig::SetType(slot, LaneTypeStepSequencer);
    EXPECT_EQ(slot.GetNameParameter().GetValue().GetString(), "Mine");

    // Default names come from the lane and the slot's index + 1.
    rig.list.CreateChildObjectsAt(-1, 3, Object::InternalImmediate);
    DynamicRhythmicStepGeneratorLane& last = *rig.list.GetSlot(5);
    LaneListRig::SetType(last, LaneTypeStepSequencer);
    EXPECT_EQ(last.GetNameParameter().GetValue().GetString(), "Step Sequence Lane 6");
    EXPECT_EQ(last.GetDefaultName(), "Step Sequence Lane 6");
}

TEST(LaneList, StepSequencerLimitsDecideWhatEachSlotMayTake)
{
    LaneListRig rig;
    EXPECT_EQ(rig.list.GetNumCreatableChildObjects(10), 0) << "no limits set";
    EXPECT_EQ(rig.list.CreateChildObjectsAt(0, 1, Object::InternalImmediate), 0);

    rig.list.SetAllowedLanes(StepSequencerLimits());
    // Off has a limit of its own, but it adds nothing to the number of slots: only three can be
    // created.
    EXPECT_EQ(rig.list.GetLaneLimit(LaneTypeOff), 16);
    EXPECT_EQ(rig.list.GetNumCreatableChildObjects(10), 3);
    DynamicRhythmicStepGeneratorLane& first = rig.AddLane(LaneTypeStepSequencer);
    EXPECT_EQ(first.GetDynamicType(), LaneTypeStepSequencer);
    EXPECT_EQ(rig.list.GetNumCreatableChildObjects(10), 2);
    // The answer is the smaller of the number asked for and the room left, here 1 out of 2.
    EXPECT_EQ(rig.list.GetNumCreatableChildObjects(1), 1);

    // The slot is still created when its type is refused; it just stays Off.
    DynamicRhythmicStepGeneratorLane& second = rig.AddLane(LaneTypeStepSequencer);
    EXPECT_EQ(second.GetDynamicType(), LaneTypeOff) << "the one step-sequence lane is taken";
    EXPECT_EQ(LaneListRig::Allowed(second), "0 8 9");
    // A slot's own type stays in its list although the limit is used up. The other slot, which
    // does not hold type 5, loses it.
    EXPECT_EQ(LaneListRig::Allowed(first), "0 5 8 9");
    LaneListRig::SetType(second, LaneTypeGate);
    EXPECT_EQ(second.GetDynamicType(), LaneTypeGate);
    // The second slot now holds the one gate lane, so 8 disappears from the first slot's list.
    EXPECT_EQ(LaneListRig::Allowed(first), "0 5 9");
    EXPECT_EQ(rig.list.GetLaneCount(LaneTypeGate), 1);

    // Freed types become selectable again.
    LaneListRig::SetType(first, LaneTypeOff);
    EXPECT_EQ(LaneListRig::Allowed(second), "0 5 8 9");
    // Five are asked for and one is made, because two of the three slots exist. The first slot is
    // Off by now but still takes up a place.
    EXPECT_EQ(rig.list.CreateChildObjectsAt(-1, 5, Object::InternalImmediate), 1) << "three lanes in all";
}

TEST(LaneList, AZeroLimitKeepsAnExistingSlotsType)
{
    LaneListRig rig;
    rig.list.SetAllowedLanes(AllTypes(1));
    DynamicRhythmicStepGeneratorLane& pitch = rig.AddLane(LaneTypePitch);
    rig.AddLane(LaneTypeGate);
    // Tighter limits are set while the lanes exist. Pitch is no longer offered, yet the slot is
    // not forced to another type.
    rig.list.SetAllowedLanes(StepSequencerLimits());
    EXPECT_EQ(pitch.GetDynamicType(), LaneTypePitch);
    // Type 4 is listed only because this slot holds it.
    EXPECT_EQ(LaneListRig::Allowed(pitch), "0 4 5 8 9");
    LaneListRig::SetType(pitch, LaneTypeVolume);
    EXPECT_EQ(pitch.GetDynamicType(), LaneTypePitch) << "volume has no limit";
}

TEST(LaneList, RunsLanesByTypeAndRebuildsTheOrderOnlyOnAddRemoveOrUpdate)
{
    LaneListRig rig;
    rig.list.SetAllowedLanes(AllTypes(1));
    rig.list.CreateChildObjectsAt(0, 3, Object::InternalImmediate);
    // The types are given in the reverse of their running order, so slot order and running order
    // cannot be mistaken for each other.
    const int types[] = {LaneTypeVolume, LaneTypePitch, LaneTypeSample};
    for (int i = 0; i < 3; ++i)
        LaneListRig::SetType(*rig.list.GetSlot(i), types[i]);
    // The order string lists slot indexes, the first to run at the left.
    EXPECT_EQ(rig.Order(), "0 1 2") << "type changes alone keep the order";
    rig.list.UpdateActiveValueLaneExecutionOrderList();
    EXPECT_EQ(rig.Order(), "2 1 0") << "sample, pitch, volume";

    // This removes slot 2, the sample lane. The volume lane in slot 0 and the pitch lane in slot 1
    // keep their indexes, and the order is rebuilt without an explicit update.
    rig.list.DeleteChildObjects(2, 1, Object::InternalImmediate);
    EXPECT_EQ(rig.Order(), "1 0");

    // An Off slot given a type keeps its early place until the next add.
    rig.list.CreateChildObjectsAt(-1, 1, Object::InternalImmediate);
    // The new slot 2 is Off, and Off runs before the other types.
    EXPECT_EQ(rig.Order(), "2 1 0");
    LaneListRig::SetType(*rig.list.GetSlot(2), LaneTypeShape);
    EXPECT_EQ(rig.Order(), "2 1 0");
    rig.list.CreateChildObjectsAt(-1, 1, Object::InternalImmediate);
    // Adding slot 3 rebuilds the order, and only now does slot 2 move to the end, where its Shape
    // type belongs.
    EXPECT_EQ(rig.Order(), "3 1 0 2") << "off, pitch, volume, shape";

    // Ties keep slot order; the priorities decide, not the type numbers.
    rig.list.SetTypePriority(LaneTypeShape, -1);
    rig.list.UpdateActiveValueLaneExecutionOrderList();
    EXPECT_EQ(rig.Order(), "2 3 1 0");
}

TEST(LaneSlot, StoresAndRecallsItsLaneTypeNameAndSteps)
{
    LaneListRig rig;
    // Two lanes of each type are allowed, so the second slot can become a gate while the first one
    // still is.
    rig.list.SetAllowedLanes(AllTypes(2));
    DynamicRhythmicStepGeneratorLane& slot = rig.AddLane(LaneTypeGate);
    auto* gate = dynamic_cast<PulseWidthLane*>(slot.GetLane());
    ASSERT_NE(gate, nullptr);
    gate->GetStepList().CreateChildObjectsAt(0, 3, Object::InternalImmediate);
    // Only the middle step is changed, so its value must come back at the same index.
    gate->GetStepList().GetStep(1)->GetStepValue().SetValue(ParameterValue(40), Object::InternalImmediate);
    gate->GetSequenceControl().GetLoopRepeatCount().SetValue(ParameterValue(7), Object::InternalImmediate);

    LaneMessage stored;
    slot.Store(stored);
    EXPECT_EQ(stored.lane_case(), LaneMessage::kPulseWidth);
    EXPECT_EQ(stored.name(), "Gate Lane 1");
    ASSERT_EQ(stored.pulse_width().steps_size(), 3);
    EXPECT_EQ(stored.pulse_width().steps(1).value_unsigned_percent().value(), 40.0f);
    // The sequence control is stored beside the lane's member, not inside it.
    EXPECT_TRUE(stored.has_sequence_control());

    // Into an Off slot that may take Gate: a new gate lane with the stored steps and name.
    DynamicRhythmicStepGeneratorLane& other = rig.AddLane(LaneTypeOff);
    other.Recall(stored);
    EXPECT_EQ(other.GetDynamicType(), LaneTypeGate);
    auto* recalled = dynamic_cast<PulseWidthLane*>(other.GetLane());
    ASSERT_NE(recalled, nullptr);
    ASSERT_EQ(recalled->GetNumSteps(), 3);
    EXPECT_EQ(recalled->GetStepList().GetStep(1)->GetStepValue().GetRawValue(), 40);
    EXPECT_EQ(recalled->GetSequenceControl().GetLoopRepeatCount().GetRawValue(), 7);
    // The recalled lane is a new object, so its sequence control must point to the new step list
    // and not to the one of the lane that was stored.
    EXPECT_EQ(recalled->GetSequenceControl().GetStepList(), recalled->GetSequenceControlledStepList());
    EXPECT_EQ(other.GetNameParameter().GetValue().GetString(), "Gate Lane 1");
    // A recalled name counts as set, even when its text is the same as a default name.
    EXPECT_TRUE(other.IsNameSet());
    // Storing the recalled lane again must give the same bytes, which also covers step fields that
    // are not checked one by one above.
    LaneMessage again;
    other.Store(again);
    EXPECT_EQ(again.pulse_width().SerializeAsString(), stored.pulse_width().SerializeAsString());

    // An empty stored name leaves the slot with an empty name, named by the user.
    stored.clear_name();
    DynamicRhythmicStepGeneratorLane& third = rig.AddLane(LaneTypeOff);
    third.Recall(stored);
    EXPECT_EQ(third.GetNameParameter().GetValue().GetString(), "");
    EXPECT_TRUE(third.IsNameSet());
    LaneListRig::SetType(third, LaneTypeShape);
    // The name counts as set although it is empty, so the change to Shape does not put a default
    // name in its place.
    EXPECT_EQ(third.GetNameParameter().GetValue().GetString(), "");
}

TEST(LaneSlot, TypesWithoutAMemberAndRefusedTypes)
{
    LaneListRig rig;
    rig.list.SetAllowedLanes(AllTypes(3));
    // YR6 and QL7 store no member and come back Off; a lane without a class of its own
    // stores its empty member and comes back with its type.
    struct Case
    {
        int type;
        LaneMessage::LaneCase storedCase;
        int recalledType;
    };
    const Case cases[] = {
        {LaneTypeOff, LaneMessage::LANE_NOT_SET, 0},
        {LaneTypeYR6, LaneMessage::LANE_NOT_SET, 0},
        {LaneTypeQL7, LaneMessage::LANE_NOT_SET, 0},
        {LaneTypeShape, LaneMessage::kShape, LaneTypeShape},
        {LaneTypeFixedModPitchZel4100, LaneMessage::kFixedModZel4100Pitch, LaneTypeFixedModPitchZel4100}};
    for (const Case& c : cases)
    {
        DynamicRhythmicStepGeneratorLane& slot = rig.AddLane(c.type);
        ASSERT_EQ(slot.GetDynamicType(), c.type);
        LaneMessage stored;
        slot.Store(stored);
        EXPECT_EQ(stored.lane_case(), c.storedCase) << c.type;
        // The slot is a gate before the recall, so the type seen afterwards can only come from the
        // stored lane and not from how the slot started.
        LaneListRig::SetType(slot, LaneTypeGate);
        slot.Recall(stored);
        EXPECT_EQ(slot.GetDynamicType(), c.recalledType) << c.type;
        // The slot is deleted at the end of each pass, so every case starts with an empty list and
        // the limits never get in the way.
        rig.list.DeleteChildObjects(0, 1, Object::InternalImmediate);
    }

    // A stored type the slot may not take: the slot keeps its type and lane, and the lane is
    // recalled from its own member's default (no steps).
    rig.list.SetAllowedLanes(StepSequencerLimits());
    DynamicRhythmicStepGeneratorLane& gate = rig.AddLane(LaneTypeGate);
    dynamic_cast<PulseWidthLane&>(*gate.GetLane())
        .GetStepList()
        .CreateChildObjectsAt(0, 2, Object::InternalImmediate);
    // An empty pitch member is enough to select the type, and these limits do not offer Pitch.
    LaneMessage pitch;
    pitch.mutable_pitch();
    pitch.set_name("Pitch Lane 1");
    gate.Recall(pitch);
    EXPECT_EQ(gate.GetDynamicType(), LaneTypeGate);
    // The two steps are gone: the refusal protects the slot's type, not what its lane contained.
    EXPECT_EQ(gate.GetLane()->GetNumSteps(), 0);

    // A number that names no member reads as Off.
    // Field 52, length-delimited and empty: no member of the oneof.
    const std::string bytes("\xA2\x03\x00", 3);
    LaneMessage parsed;
    ASSERT_TRUE(parsed.ParseFromString(bytes));
    // Protobuf accepts a field number it does not know, so the parse succeeds and merely sets no
    // member.
    EXPECT_EQ(parsed.lane_case(), LaneMessage::LANE_NOT_SET);
    gate.Recall(parsed);
    // Off is a type each slot may take, so here the gate is given up, unlike with the refused
    // pitch lane above.
    EXPECT_EQ(gate.GetDynamicType(), LaneTypeOff);
}

// Off, YR6 and QL7 have no lane class of their own: the slot holds a volume lane for them,
// whose steps are there to edit but, like the type, store no member.
TEST(LaneSlot, OffYr6AndQl7SlotsHoldAVolumeLaneThatStoresNoMember)
{
    LaneListRig rig;
    rig.list.SetAllowedLanes(AllTypes(3));
    for (int type : {LaneTypeOff, LaneTypeYR6, LaneTypeQL7})
    {
        SCOPED_TRACE(type);
        DynamicRhythmicStepGeneratorLane& slot = rig.AddLane(type);
        auto* lane = dynamic_cast<VolumeLane*>(slot.GetLane());
        ASSERT_NE(lane, nullptr);
        EXPECT_EQ(slot.GetLaneForReading(), lane);
        EXPECT_EQ(lane->GetLaneTypeName(), "Volume Lane ");
        // The previous slot is deleted in every pass, so the new one is at index 0 each time.
        EXPECT_EQ(lane->GetPositionSlot(), 0);
        lane->GetStepList().CreateChildObjectsAt(0, 2, Object::InternalImmediate);
        EXPECT_EQ(lane->GetNumSteps(), 2);
        LaneMessage stored;
        slot.Store(stored);
        // The two steps just added are not written: with no member set, the message has no place
        // for them.
        EXPECT_EQ(stored.lane_case(), LaneMessage::LANE_NOT_SET);
        rig.list.DeleteChildObjects(0, 1, Object::InternalImmediate);
    }
}

TEST(LaneSlot, ObjectInfoCarriesTheTypeString)
{
    LaneListRig rig;
    rig.list.SetAllowedLanes(AllTypes(1));
    DynamicRhythmicStepGeneratorLane& slot = rig.AddLane(LaneTypeGate);
    VellProtocolMessage::ObjectInfo info;
    // An entry left from earlier must be replaced. If the slot only appended, there would be two.
    info.add_additional_type("stale");
    slot.UpdateManagedObjectInfo(info);
    ASSERT_EQ(info.additional_type_size(), 1);
    EXPECT_EQ(info.additional_type(0), "Gate Lane");
}

TEST(LaneSlot, NamesUseTheSharedObjectNameDescriptor)
{
    LaneListRig rig;
    rig.list.SetAllowedLanes(StepSequencerLimits());
    DynamicRhythmicStepGeneratorLane& slot = rig.AddLane(LaneTypeGate);
    // The addresses are compared, so the slot has to use the one shared descriptor and not an
    // equal one of its own.
    EXPECT_EQ(slot.GetNameParameter().GetParameterDescriptor(), &NameStringParameterDescriptor::Instance);

    // A stored name longer than a name may be is cut to 256 bytes, never inside a character.
    LaneMessage stored;
    slot.Store(stored);
    // 255 single bytes put the first two-byte character on bytes 256 and 257. A cut at 256 would
    // split it, so the name ends at 255.
    std::string longName(255, 'a');
    for (int i = 0; i < 100; ++i)
        longName += "\xC3\xA9"; // two bytes each
    stored.set_name(longName);
    slot.Recall(stored);
    EXPECT_EQ(slot.GetNameParameter().GetValue().GetString(), std::string(255, 'a'));
}

TEST(LaneSlot, HostileStoredLanesGiveAnAllowedTypeAndAWholeLane)
{
    // Each stored lane goes into an Off slot of a list that allows every type once; what the
    // slot holds afterwards, and its lane's steps.
    struct Case
    {
        const char* what;
        std::string bytes;
        int type;
        int steps;
    };
    // Builds the bytes of a gate lane with the given number of empty steps. With the sequence
    // control it also stores the largest int as the end step and the smallest as the loop's end
    // step, far outside any step list.
    auto gateWith = [](int steps, bool withSequence)
    {
        LaneMessage message;
        auto* gate = message.mutable_pulse_width();
        for (int i = 0; i < steps; ++i)
            gate->add_steps();
        if (withSequence)
        {
            message.mutable_sequence_control()->mutable_end_step()->set_value(std::numeric_limits<std::int32_t>::max());
            message.mutable_sequence_control()->mutable_loop_end_step()->set_value(std::numeric_limits<std::int32_t>::min());
        }
        return message.SerializeAsString();
    };
    LaneMessage yr6;
    yr6.mutable_yr6();
    LaneMessage zel;
    zel.mutable_fixed_mod_zel4100_pitch();
    const Case cases[] = {
        {"no fields at all", std::string(), LaneTypeOff, 0},
        {"unknown member 52", std::string("\xA2\x03\x00", 3), LaneTypeOff, 0},
        {"unknown member 70 with bytes", std::string("\xB2\x04\x02\x08\x01", 5), LaneTypeOff, 0},
        {"member 50 (YR6)", yr6.SerializeAsString(), LaneTypeYR6, 0},
        {"member 65 without a class yet", zel.SerializeAsString(), LaneTypeFixedModPitchZel4100, 0},
        {"gate without a sequence control", gateWith(2, false), LaneTypeGate, 2},
        {"gate with huge sequence bounds", gateWith(5, true), LaneTypeGate, 5},
        {"gate with 200 steps", gateWith(200, false), LaneTypeGate, 64},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        LaneListRig rig;
        rig.list.SetAllowedLanes(AllTypes(1));
        DynamicRhythmicStepGeneratorLane& slot = rig.AddLane(LaneTypeOff);
        LaneMessage parsed;
        // Each of the inputs is a well-formed message, so what is tested is how the slot reads it
        // and not how protobuf parses it.
        ASSERT_TRUE(parsed.ParseFromString(c.bytes));
        slot.Recall(parsed);
        EXPECT_EQ(slot.GetDynamicType(), c.type);
        ASSERT_NE(slot.GetLane(), nullptr);
        EXPECT_EQ(slot.GetLane()->GetNumSteps(), c.steps);
        // A lane with a step list walks exactly its steps, whatever bounds were stored.
        if (slot.GetLane()->GetSequenceControlledStepList() != nullptr)
        {
            EXPECT_EQ(slot.GetLane()->GetSequenceControl().GetNumSteps(), c.steps);
        }
        // Whatever came in, the slot stores a message that reads back the same.
        LaneMessage again;
        slot.Store(again);
        LaneMessage reparsed;
        ASSERT_TRUE(reparsed.ParseFromString(again.SerializeAsString()));
        EXPECT_EQ(reparsed.lane_case(), again.lane_case());
    }
}

TEST(LaneSlot, ALaneTheSlotCannotHoldSurvivesEditsOfTheSlotUntilItsTypeChanges)
{
    // The stored lane, of a type without a lane class or of one the list refuses, goes into a
    // slot; the slot is renamed and its loop type changed: the lane is written back with the
    // new name and loop type. A change of the slot's type drops it, also once the type is back.
    LaneMessage yr6;
    // The unknown field gives the otherwise empty member some content. It can only come back if
    // the slot keeps the member as it was read, since no lane class knows the field.
    yr6.mutable_yr6()->GetReflection()->MutableUnknownFields(yr6.mutable_yr6())->AddVarint(1999, 5);
    LaneMessage gate;
    gate.mutable_pulse_width()->add_steps();
    gate.mutable_pulse_width()->add_steps();
    struct Case
    {
        const char* what;
        // A reference to one of the two messages above, which therefore have to outlive the table.
        const LaneMessage& stored;
        int allowed;      ///< the one type the list allows besides Off
        int slotType;     ///< the slot's type before the recall
        int otherType;    ///< a type the slot changes to afterwards
    };
    const Case cases[] = {
        {"a type without a lane class", yr6, LaneTypeYR6, LaneTypeOff, LaneTypeOff},
        {"a type the list refuses, into an Off slot", gate, LaneTypeShape, LaneTypeOff, LaneTypeShape},
        {"a type the list refuses, into a slot of another type", gate, LaneTypeShape, LaneTypeShape, LaneTypeOff},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        LaneListRig rig;
        // All limits start at zero and one type is raised to 1, so a gate is refused in the cases
        // that allow only Shape.
        RhythmicStepGeneratorLaneList::Limits limits{};
        limits[static_cast<std::size_t>(c.allowed)] = 1;
        rig.list.SetAllowedLanes(limits);
        DynamicRhythmicStepGeneratorLane& slot = rig.AddLane(c.slotType);
        // A copy, because the name and loop type set next must not leak into the case that uses
        // the same message again.
        LaneMessage stored = c.stored;
        stored.set_name("Read");
        stored.mutable_sequence_control()->mutable_loop_type()->set_value(1);
        slot.Recall(stored);
        // The lane's member as bytes, taken before the edits. It must not be empty, or the
        // comparison after the edits would prove nothing.
        const std::string member = LaneListRig::StoredMember(stored);
        ASSERT_FALSE(member.empty());

        slot.GetNameParameter().SetValue(ParameterValue(std::string("Renamed")), Object::InternalImmediate);
        // The loop type goes from the stored 1 to 2, so the check below can tell the slot's
        // present value from the one that was read.
        slot.GetLane()->GetSequenceControl().GetLoopTypeParameter().SetValue(ParameterValue(2),
                                                                            Object::InternalImmediate);
        LaneMessage edited;
        slot.Store(edited);
        // The kept lane decides which member is written, even where the slot's own type is another
        // one, such as a stored gate in a Shape slot.
        EXPECT_EQ(edited.lane_case(), stored.lane_case());
        EXPECT_TRUE(LaneListRig::StoredMember(edited) == member) << "the lane comes back whole";
        EXPECT_EQ(edited.name(), "Renamed");
        EXPECT_EQ(edited.sequence_control().loop_type().value(), 2);

        // The type the slot really has after the recall, which is not the stored one where the
        // list refused it.
        const int held = slot.GetDynamicType();
        LaneListRig::SetType(slot, c.otherType == held ? LaneTypeOff : c.otherType);
        // The change must have been accepted. A refused one would leave the type alone, and the
        // kept lane with it, and the next check would test nothing.
        ASSERT_NE(slot.GetDynamicType(), held);
        LaneMessage changed;
        slot.Store(changed);
        EXPECT_NE(changed.lane_case(), stored.lane_case()) << "a new type replaces the lane";
        // Going back to the earlier type builds a new lane, so the slot stores what that type
        // gives by itself and not the lane it once read.
        LaneListRig::SetType(slot, held);
        ASSERT_EQ(slot.GetDynamicType(), held);
        LaneMessage back;
        slot.Store(back);
        EXPECT_NE(back.lane_case(), stored.lane_case()) << "and the old type brings it back no more";
    }
}
